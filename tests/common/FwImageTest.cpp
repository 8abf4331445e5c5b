/*
 * Tests how the firmware image's identity is read from its bytes, and the text of the about box.
 * PrepareFwImageFrom reads the type and version from a tag inside the image and appends the
 * version to a caption; PrepareFwImage does this for the embedded image and fills the global
 * sFwImageInfo. ParseFwIdTag and FindBytes are also tested directly, with small images made from
 * strings. The about tests split the finished text into lines and compare them one by one.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "common/AboutUnit.h"
#include "common/GlobalsUnit.h"

namespace {

// Goes by the string's length, not by a terminator, so zero bytes inside an image survive.
std::vector<std::uint8_t> Bytes(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

TEST(FwImage, EmbeddedImageParsesAndExtendsTheCaption) {
  std::string caption = "Загрузить ПО датчиков высева";
  std::string shown;
  ASSERT_TRUE(PrepareFwImage(caption, [&](const std::string& m) { shown = m; }));
  EXPECT_EQ(shown, "");
  EXPECT_EQ(sFwImageInfo.Size, 15968);
  EXPECT_EQ(sFwImageInfo.DevId, 0x0600);
  EXPECT_EQ(sFwImageInfo.Version, 0x0016);
  EXPECT_EQ(sFwImageInfo.Data, EmbeddedFwData());
  EXPECT_EQ(caption, "Загрузить ПО датчиков высева версии: 0.22 (0x0016)");
  // Looks like firmware, not an erased flash.
  int ff = 0;
  // Each comparison adds 0 or 1. With 15968 bytes the count of 0xFF must stay below 3992.
  for (int i = 0; i < sFwImageInfo.Size; ++i) ff += sFwImageInfo.Data[i] == 0xFF;
  EXPECT_LT(ff, sFwImageInfo.Size / 4);
}

TEST(FwImage, VersionIsShownAsMajorMinorAndUpperCaseHex) {
  // The tag sits after two other bytes and is ended by a zero byte. Version 0x0a05 splits into
  // 0x0A = 10 and 0x05 = 5, shown without padding as 10.5, while the hexadecimal form is padded
  // and in capitals.
  const auto img = Bytes(std::string("\x01\x02") + "IDSTRING DEVID:0x0600 VERSION:0x0a05" + std::string(1, 0) + "zz");
  std::string caption = "C";
  ASSERT_TRUE(PrepareFwImageFrom(img.data(), static_cast<std::int32_t>(img.size()), caption, nullptr));
  EXPECT_EQ(caption, "C версии: 10.5 (0x0A05)");
}

// One image and what ParseFwIdTag must return for it. PrintTo makes gtest show the case's name in
// its messages instead of the raw bytes of the struct.
struct TagCase {
  const char* name;
  friend void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }
  std::string image;
  int result;
  std::uint16_t devId, version;
};

class TagParse : public ::testing::TestWithParam<TagCase> {};

TEST_P(TagParse, Reads) {
  const auto img = Bytes(GetParam().image);
  // No case expects 0xEEEE, so an output left unwritten by a successful parse would be noticed.
  // After a failure the outputs are not checked, and the zeros in those rows are only fillers.
  std::uint16_t id = 0xEEEE, ver = 0xEEEE;
  EXPECT_EQ(ParseFwIdTag(img.data(), static_cast<std::int32_t>(img.size()), id, ver), GetParam().result);
  if (GetParam().result == 0) {
    EXPECT_EQ(id, GetParam().devId);
    EXPECT_EQ(ver, GetParam().version);
  }
}

// A string object is needed for the zero: appending the literal "\0" would add nothing, since a C
// string ends there.
const std::string Z(1, '\0');
// The tag runs from "IDSTRING " with its blank to the first zero byte or the end of the image. A
// field behind that zero does not count: NoDevId gives -6 although DEVID follows it. -5 means no
// marker and -7 no version. Fields may come in either order, and 0x600 reads as 0x0600, but 1536,
// the same number in decimal, is refused. The names become part of the test names, so they must be
// unique and without blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, TagParse,
    ::testing::Values(
        TagCase{"AtFirstByte", "IDSTRING DEVID:0x0600 VERSION:0x0016" + Z + "rest", 0, 0x0600, 0x0016},
        TagCase{"EndsWithLastByte", "code" + Z + "IDSTRING DEVID:0x0601 VERSION:0x0017", 0, 0x0601, 0x0017},
        TagCase{"MarkerCutOff", "code IDSTRING", -5, 0, 0},
        TagCase{"NoMarker", "DEVID:0x0600 VERSION:0x0016", -5, 0, 0},
        TagCase{"FirstOfTwoCounts",
                "IDSTRING DEVID:0x0001 VERSION:0x0002" + Z + "IDSTRING DEVID:0x0003 VERSION:0x0004", 0, 1, 2},
        TagCase{"VersionFirst", "IDSTRING VERSION:0x0016 DEVID:0x0600" + Z, 0, 0x0600, 0x0016},
        TagCase{"ShortFieldEndedByZero", "IDSTRING VERSION:0x0016 DEVID:0x600" + Z + "xx", 0, 0x0600, 0x0016},
        TagCase{"DecimalWithBlankFails", "IDSTRING DEVID:1536 VERSION:0x0016" + Z, kTagBadNumber, 0, 0},
        TagCase{"NoDevId", "IDSTRING VERSION:0x0016" + Z + "DEVID:0x0600", -6, 0, 0},
        TagCase{"NoVersion", "IDSTRING DEVID:0x0600" + Z + "VERSION:0x0016", -7, 0, 0},
        TagCase{"HighIdKeeps16Bits", "IDSTRING DEVID:0xF00D VERSION:0x0100" + Z, 0, 0xF00D, 0x0100},
        TagCase{"LetterAfterDigits", "IDSTRING DEVID:0x06Z0 VERSION:0x0016" + Z, kTagBadNumber, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FwImage, UnreadableTagFailsThePreparationAndKeepsTheCaption) {
  // Loading sensors with a made-up type identifier would be worse than not starting.
  const std::string images[] = {"no tag at all", "IDSTRING VERSION:0x0016", "IDSTRING DEVID:0x0600",
                                "IDSTRING DEVID:1536 VERSION:0x0016"};
  // The four images lack the marker, the type, the version and a readable number in turn. The
  // parser tells them apart by code, but the caller gets the same message for each.
  for (const auto& s : images) {
    const auto img = Bytes(s);
    std::string caption = "C", shown;
    EXPECT_FALSE(PrepareFwImageFrom(img.data(), static_cast<std::int32_t>(img.size()), caption,
                                    [&](const std::string& m) { shown = m; }))
        << s;
    EXPECT_EQ(shown, "Firmware prepare exception") << s;
    EXPECT_EQ(caption, "C") << s;
  }
}

TEST(FindBytes, Positions) {
  const auto hay = Bytes("abcabcd");
  const auto abcd = Bytes("abcd"), c = Bytes("c"), x = Bytes("x"), longer = Bytes("abcabcdX");
  // Arguments are the bytes, the pattern, then their two lengths. At 0 the pattern fails on its
  // fourth byte, a against d, so the match is at 3.
  EXPECT_EQ(FindBytes(hay.data(), abcd.data(), 7, 4), 3);
  EXPECT_EQ(FindBytes(hay.data(), c.data(), 7, 1), 2);
  EXPECT_EQ(FindBytes(hay.data(), x.data(), 7, 1), -1);
  // The pattern has 8 bytes and the text 7, so it cannot fit even though the first 7 agree.
  EXPECT_EQ(FindBytes(hay.data(), longer.data(), 7, 8), -1);
  EXPECT_EQ(FindBytes(hay.data(), abcd.data(), 6, 4), -1);  // the match would pass the given length
}

TEST(FindBytes, NonPositiveLengthsFindNothingAndReadNothing) {
  const auto hay = Bytes("abcabcd");
  struct Case {
    // The byte count and the pattern length. Checking only their difference would not do: -5 and
    // -7 leave 2, and INT32_MIN twice leaves 0, which both look like room for a match.
    std::int32_t n, m;
  } cases[] = {{7, 0}, {7, -1}, {0, 0}, {-5, 1}, {-5, -7}, {INT32_MIN, INT32_MIN}, {0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " " + std::to_string(c.m));
    // The pattern is the start of the bytes, so a search that read it would report 0.
    EXPECT_EQ(FindBytes(hay.data(), hay.data(), c.n, c.m), -1);
  }
  EXPECT_EQ(FindBytes(nullptr, hay.data(), 7, 1), -1);
  EXPECT_EQ(FindBytes(hay.data(), nullptr, 7, 1), -1);
}

// Splits at each line feed and keeps empty lines: "a\n\nb" gives "a", "" and "b". Text after the
// last line feed is always added, so a text ending in one yields a final empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
  lines.push_back(text.substr(at));
  return lines;
}

// The about box's form: title, version, an empty line, the maker, an empty line, the contacts:
// all six when all are given; what is not given left out rather than six lines of "не указан".
TEST(About, TitleVersionMakerAndTheContactsGiven) {
  const sAboutInfo all{"1.00", "ООО «Сеялка»", "+7 111", "+7 222", "+7 333", "+7 444", "a@b.ru", "b.ru"};
  // Three ways of not giving a contact: an empty text, the words "не указан" and blanks only. Each
  // must drop its line.
  sAboutInfo partly = all;
  partly.PhoneFax2 = "";
  partly.Mobile1 = "не указан";  // an older build's configuration
  partly.Mobile2 = "  ";
  partly.Web = "";
  sAboutInfo twice = all;
  twice.PhoneFax2 = twice.PhoneFax1;
  const struct {
    const char* what;
    sAboutInfo info;
    std::vector<std::string> contacts;
  } cases[] = {
      {"all given", all,
       {"Тел./факс: +7 111", "Тел./факс: +7 222", "Моб. тел.: +7 333", "Моб. тел.: +7 444", "E-mail: a@b.ru",
        "Сайт: b.ru"}},
      {"some given", partly, {"Тел./факс: +7 111", "E-mail: a@b.ru"}},
      {"one number twice", twice,
       {"Тел./факс: +7 111", "Моб. тел.: +7 333", "Моб. тел.: +7 444", "E-mail: a@b.ru", "Сайт: b.ru"}},
      {"nothing given", {"1.00", "", "", "", "", "", "", ""}, {"Контакты изготовителя не указаны"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> lines = Lines(AboutTextOf(c.info));
    // Five fixed lines come before the contacts; with nothing given, one line saying so takes
    // their place, which makes six. The assertion also guards the indexes below.
    ASSERT_EQ(lines.size(), 5 + c.contacts.size()) << AboutTextOf(c.info);
    EXPECT_EQ(lines[0], "Утилита для загрузки ПО датчиков высева");
    EXPECT_EQ(lines[1], "Версия: 1.00");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], c.info.Maker.empty() ? "Изготовитель не указан" : c.info.Maker);
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()), c.contacts);
  }
}

// This build's box: its version, no line twice, and no word about source files.
TEST(About, ThisBuildsBox) {
  const std::string text = AboutText();
  const std::vector<std::string> lines = Lines(text);
  ASSERT_GE(lines.size(), 6u) << text;
  EXPECT_EQ(lines[1], "Версия: 1.00");
  // Compares each line with those after it. Empty lines are exempt because the form uses them as
  // separators.
  for (std::size_t i = 0; i < lines.size(); ++i)
    for (std::size_t j = i + 1; j < lines.size(); ++j)
      EXPECT_TRUE(lines[i].empty() || lines[i] != lines[j]) << "twice: " << lines[i] << "\n" << text;
  for (const char* word : {"README", "Лицензия", "seedflash", "example", "000-00"})
    EXPECT_EQ(text.find(word), std::string::npos) << word;
  EXPECT_FALSE(UtilityVersion().empty());
  EXPECT_NE(UtilityVersion(), "0.0");  // the build's own version, not the fallback
}

}  // namespace
