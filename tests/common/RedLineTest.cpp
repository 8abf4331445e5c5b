// Every red line the product can log is explained in the technician's manual (help/index.html),
// and nothing logs red but through the table of red lines, so the table is the whole list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/LogUnit.h"
#include "common/RedLineUnit.h"
#include "run/RetryUnit.h"

namespace {

namespace fs = std::filesystem;

// A pattern: characters, and kAny where anything (or nothing) may stand.
constexpr char32_t kAny = 0x110000;
using Pattern = std::u32string;

std::u32string Decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t v = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (int k = 1; k < n && i + k < s.size(); ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += v;
    i += static_cast<std::size_t>(n);
  }
  return out;
}

std::string Encode(const Pattern& p) {
  std::string out;
  for (char32_t c : p) {
    if (c == kAny) {
      out += "⟨…⟩";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Runs of white space as one space, none at either end; neighbouring kAny as one.
Pattern Tidy(const std::u32string& in) {
  Pattern out;
  for (char32_t c : in) {
    const bool space = c == U' ' || c == U'\n' || c == U'\r' || c == U'\t' || c == 0xA0;
    if (space) {
      if (!out.empty() && out.back() != U' ') out += U' ';
    } else if (!(c == kAny && !out.empty() && out.back() == kAny)) {
      out += c;
    }
  }
  while (!out.empty() && out.back() == U' ') out.pop_back();
  if (!out.empty() && out.front() == U' ') out.erase(0, 1);
  return out;
}

// A line of the table: "{}" is anything.
Pattern FromTemplate(std::string_view t) {
  std::u32string s;
  for (std::size_t at = 0;;) {
    const std::size_t hole = t.find("{}", at);
    s += Decode(t.substr(at, hole == std::string_view::npos ? std::string_view::npos : hole - at));
    if (hole == std::string_view::npos) break;
    s += kAny;
    at = hole + 2;
  }
  return Tidy(s);
}

// An entry of the manual: <var>...</var> and "…" are anything, other tags go, entities are read.
Pattern FromHelp(std::string_view html) {
  std::string text;
  for (std::size_t i = 0; i < html.size();) {
    if (html.compare(i, 5, "<var>") == 0) {
      const std::size_t end = html.find("</var>", i);
      text += "\x01";
      i = end == std::string_view::npos ? html.size() : end + 6;
    } else if (html[i] == '<') {
      const std::size_t end = html.find('>', i);
      i = end == std::string_view::npos ? html.size() : end + 1;
    } else if (html[i] == '&') {
      static const std::pair<const char*, const char*> kEntities[] = {
          {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}, {"&quot;", "\""}, {"&nbsp;", " "}};
      bool known = false;
      for (const auto& [name, ch] : kEntities)
        if (html.compare(i, std::strlen(name), name) == 0) {
          text += ch;
          i += std::strlen(name);
          known = true;
          break;
        }
      if (!known) text += html[i++];
    } else {
      text += html[i++];
    }
  }
  std::u32string s = Decode(text);
  for (char32_t& c : s)
    if (c == U'\x01' || c == U'…') c = kAny;
  return Tidy(s);
}

// How many characters of a text that matches both patterns are literal in both; -1 where no
// text matches both.
int Aligned(const Pattern& a, const Pattern& b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<int> d((n + 1) * (m + 1), -1);
  auto at = [&](std::size_t i, std::size_t j) -> int& { return d[i * (m + 1) + j]; };
  for (std::size_t i = n + 1; i-- > 0;)
    for (std::size_t j = m + 1; j-- > 0;) {
      if (i == n && j == m)
        at(i, j) = 0;
      else if (i < n && a[i] == kAny)
        at(i, j) = std::max(at(i + 1, j), j < m ? at(i, j + 1) : -1);
      else if (j < m && b[j] == kAny)
        at(i, j) = std::max(at(i, j + 1), i < n ? at(i + 1, j) : -1);
      else if (i < n && j < m && a[i] == b[j] && at(i + 1, j + 1) >= 0)
        at(i, j) = at(i + 1, j + 1) + 1;
    }
  return at(0, 0);
}

std::size_t Literal(const Pattern& p) { return static_cast<std::size_t>(std::count_if(p.begin(), p.end(), [](char32_t c) { return c != kAny; })); }

// Some text matches both, and in it the words of one of them are all literal in the other: the
// manual may give an example for a value, or cut a long line short with "…", but not both at
// once, so a value at one's start and a cut at the other's end do not make a match of anything.
bool Overlap(const Pattern& a, const Pattern& b) {
  const int aligned = Aligned(a, b);
  return aligned >= 0 && (static_cast<std::size_t>(aligned) == Literal(a) || static_cast<std::size_t>(aligned) == Literal(b));
}

std::size_t Letters(const Pattern& p) {
  std::size_t n = 0;
  for (char32_t c : p) n += c != kAny && c != U' ';
  return n;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The manual's red entries: the cells and spans it shows in the log's red.
std::vector<Pattern> HelpRedEntries(const std::string& html) {
  std::vector<Pattern> entries;
  for (const char* tag : {"td", "span"}) {
    const std::string open = std::string("<") + tag + " class=\"", close = std::string("</") + tag + ">";
    for (std::size_t at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
      const std::size_t classEnd = html.find('"', at + open.size());
      std::istringstream classes(html.substr(at + open.size(), classEnd - at - open.size()));
      bool red = false;
      for (std::string c; classes >> c;) red = red || c == "red";
      const std::size_t body = html.find('>', classEnd) + 1, end = html.find(close, body);
      if (red && end != std::string::npos) entries.push_back(FromHelp(std::string_view(html).substr(body, end - body)));
    }
  }
  return entries;
}

class RedLines : public testing::Test {
protected:
  static void SetUpTestSuite() {
    const std::string html = ReadFile(fs::path(SEEDFLASH_SOURCE_DIR) / "help" / "index.html");
    ASSERT_FALSE(html.empty()) << "help/index.html not read";
    entries_ = HelpRedEntries(html);
  }
  static bool Explained(const Pattern& line) {
    for (const Pattern& e : entries_)
      if (Overlap(line, e)) return true;
    return false;
  }
  static std::vector<Pattern> entries_;
};
std::vector<Pattern> RedLines::entries_;

// The matching itself: loose only where the manual or the table says so.
TEST(RedLinePatterns, MatchOnlyWhereBothAllowIt) {
  const struct {
    const char* line;  // a line of the table
    const char* help;  // a manual's entry
    bool match;
  } cases[] = {
      {" COM-порт «{}»{} открылся, но не принял настройки линии (код {}).",
       "COM-порт «<var>COM3</var>» открылся, но не принял настройки линии (код <var>4</var>).", true},
      {" Датчик № {}, вероятно, остался в загрузчике.", "Датчик № <var>N</var>, вероятно, остался в загрузчике.", true},
      {" Ответы приходили позже таймаута: увеличьте таймауты.", "Ответы приходили позже таймаута: …", true},
      {" [ Сбой  ]", "[ Сбой  ]", true},
      {"  Не обработаны: {}\n", "Не обработаны: <var>3 / 4 /</var>", true},
      {"Порт <COM3> {}", "Порт &lt;COM3&gt; <code>не</code> <var>открылся</var>", true},
      // An example value in the manual stands for the table's value.
      {" Датчик № {} остался в загрузчике.", "Датчик № 5 остался в загрузчике.", true},
      // A word changed, a tail on either side, an example where the table has words.
      {" Датчик № {} остался в загрузчике.", "Датчик № <var>N</var> остался в загрузке.", false},
      {" Не удалось сохранить странцу прошивки!", "Не удалось сохранить страницу прошивки!", false},
      {" Сбой! Нет связи. Проверьте линию.", "Сбой! Нет связи.", false},
      {" Сбой! Нет связи.", "Сбой! Нет связи. Проверьте линию.", false},
      {" По адресу 1 отвечают два датчика.", "По адресу <var>N</var> отвечают три датчика.", false},
      {"  {}: загружено {}, не удалось {}", "Ответы приходили позже таймаута: …", false},
      {" Датчик № {}, вероятно, остался в загрузчике; повторите.", "Датчик № 5, вероятно, …", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Overlap(FromTemplate(c.line), FromHelp(c.help)), c.match) << c.line << " | " << c.help;
}

// The fault this guards: a red line the technician meets with nothing in the manual on it.
TEST_F(RedLines, EveryLineOfTheTableIsInTheManual) {
  ASSERT_GT(entries_.size(), 20u);
  for (const Pattern& e : entries_) EXPECT_GE(Letters(e), 5u) << "a manual's red entry of almost nothing: " << Encode(e);
  for (int i = 0; i < kRedLines; ++i) {
    const auto line = static_cast<eRedLine>(i);
    const Pattern p = FromTemplate(RedLineTemplate(line));
    EXPECT_GE(Letters(p), 5u) << "a red line of almost nothing: " << RedLineTemplate(line);
    EXPECT_TRUE(Explained(p)) << "help/index.html has no red entry for line " << i << ": «" << Encode(p) << "»";
  }
  EXPECT_FALSE(Explained(FromTemplate("Такой строки нет в справке: {}.")));
}

// And the other way: a red entry of the manual that no line of the table matches is a line the
// product no longer writes (or never wrote as the manual has it).
TEST_F(RedLines, EveryRedEntryOfTheManualIsALineOfTheTable) {
  std::vector<Pattern> lines;
  for (int i = 0; i < kRedLines; ++i) lines.push_back(FromTemplate(RedLineTemplate(static_cast<eRedLine>(i))));
  for (const Pattern& e : entries_) {
    const bool written = std::any_of(lines.begin(), lines.end(), [&](const Pattern& l) { return Overlap(l, e); });
    EXPECT_TRUE(written) << "help/index.html explains a red line nothing logs: «" << Encode(e) << "»";
  }
}

// Every line of the table shows red, and is written in the log's character set (the Windows
// log is Tahoma in Windows-1251: a character outside it is drawn as something else).
TEST(RedLineTable, RedAndInTheLogsCharacterSet) {
  const std::u32string cp1251Upper =
      U"ЂЃ‚ѓ„…†‡€‰Љ‹ЊЌЋЏђ‘’“”•–—™љ›њќћџ\u00A0ЎўЈ¤Ґ¦§Ё©Є«¬\u00AD®Ї°±Ііґµ¶·ё№є»јЅѕї"
      U"АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюя";
  auto inCp1251 = [&](std::string_view text) {
    for (char32_t c : Decode(text))
      if (c >= 0x80 && cp1251Upper.find(c) == std::u32string::npos) return false;
    return true;
  };
  for (int i = 0; i < kRedLines; ++i) {
    const auto line = static_cast<eRedLine>(i);
    EXPECT_EQ(LogLookOf(RedLineKind(line)).Color, clRed) << RedLineTemplate(line);
    EXPECT_TRUE(inCp1251(RedLineTemplate(line))) << RedLineTemplate(line);
  }
  // The windows' offer of a second pass: it once pointed with an arrow drawn as a dash.
  EXPECT_TRUE(inCp1251(kRetryAvailableText)) << kRetryAvailableText;
  EXPECT_FALSE(inCp1251("Меню → Повторить"));
}

TEST(RedLineTable, ValuesFillTheirPlacesInOrder) {
  EXPECT_EQ(RedText(eRedLine::PortSettingsRefused, {"COM3", "", "4"}),
            " COM-порт «COM3» открылся, но не принял настройки линии (код 4).");
  EXPECT_EQ(RedText(eRedLine::PortMissing, {"COM9", " (/dev/ttyS8)"}),
            " COM-порт «COM9» (/dev/ttyS8) не найден: такого порта в системе нет.");
  // A census line and its record's reason share the head; the hint is the log's alone.
  EXPECT_EQ(RedText(eRedLine::CensusErrors, {"неверная контрольная сумма", "01 03"}),
            "Отвечает с ошибками: неверная контрольная сумма (получено: 01 03). Проверьте линию и разъёмы.");
  EXPECT_EQ(RedHead(eRedLine::CensusErrors, {"неверная контрольная сумма", "01 03"}),
            "Отвечает с ошибками: неверная контрольная сумма (получено: 01 03).");
  EXPECT_EQ(RedHead(eRedLine::NoConnection), RedText(eRedLine::NoConnection));
}

// The kinds a window shows in red, by the windows' own table of looks.
std::vector<std::string> RedKindNames() {
  const std::pair<eLogKind, const char*> kinds[] = {
      {eLogKind::Info, "Info"},
      {eLogKind::Request, "Request"},
      {eLogKind::Step, "Step"},
      {eLogKind::Success, "Success"},
      {eLogKind::Failure, "Failure"},
      {eLogKind::Urgent, "Urgent"},
      {eLogKind::Note, "Note"},
      {eLogKind::Heading, "Heading"},
      {eLogKind::Summary, "Summary"},
      {eLogKind::SummaryGood, "SummaryGood"},
      {eLogKind::SummaryOther, "SummaryOther"},
      {eLogKind::SummaryBad, "SummaryBad"},
      {eLogKind::PortHeading, "PortHeading"},
  };
  EXPECT_EQ(std::size(kinds), static_cast<std::size_t>(kLogKinds)) << "a kind missing here";
  std::vector<std::string> red;
  for (const auto& [kind, name] : kinds)
    if (LogLookOf(kind).Color == clRed) red.push_back(name);
  return red;
}

// The table is the whole list only while nothing else logs red: a red kind named anywhere in the
// product but in the tables of looks and the table of red lines is a line the manual may miss.
TEST(RedLineTable, NothingElseInTheProductLogsRed) {
  const std::vector<std::string> red = RedKindNames();
  ASSERT_EQ(red, (std::vector<std::string>{"Failure", "Urgent", "SummaryBad"}));
  const fs::path root = SEEDFLASH_SOURCE_DIR;
  const std::vector<std::string> allowed = {"common/LogUnit.cpp", "common/RedLineUnit.cpp", "ui/cli/TerminalLog.cpp"};
  int files = 0;
  for (const char* top : {"common", "link", "proto", "workers", "run", "ui", "sim", "bench"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      ++files;
      const std::string rel = fs::relative(entry.path(), root).generic_string();
      if (std::find(allowed.begin(), allowed.end(), rel) != allowed.end()) continue;
      const std::string text = ReadFile(entry.path());
      for (const std::string& name : red) {
        const std::string token = "eLogKind::" + name;
        for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) {
          const char next = at + token.size() < text.size() ? text[at + token.size()] : ' ';
          if (std::isalnum(static_cast<unsigned char>(next)) || next == '_') continue;
          const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
          ADD_FAILURE() << rel << ":" << line << " logs " << token
                        << " itself: add the line to common/RedLineUnit and log it from there";
        }
      }
    }
  }
  EXPECT_GT(files, 50);
}

}  // namespace
