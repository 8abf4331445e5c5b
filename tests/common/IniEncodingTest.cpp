// config.ini in the encodings a technician's editor may leave it in: read, saved back in the
// same encoding, and every line the save does not change kept byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/GlobalsUnit.h"
#include "common/IniFileUnit.h"
#include "testkit/FwFiles.h"

namespace fs = std::filesystem;

// A literal's bytes, zeros included.
#define BYTES(lit) std::string(lit, sizeof(lit) - 1)

namespace {

enum class eEnc { Utf8, Utf8Bom, Utf16Le, Utf16Be };

// UTF-8 text (BMP only) in the file's encoding, mark included.
std::string Encode(const std::string& utf8, eEnc enc) {
  if (enc == eEnc::Utf8) return utf8;
  if (enc == eEnc::Utf8Bom) return "\xEF\xBB\xBF" + utf8;
  const bool be = enc == eEnc::Utf16Be;
  std::string out = be ? "\xFE\xFF" : "\xFF\xFE";
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    unsigned u;
    if (c < 0x80) {
      u = c;
      i += 1;
    } else if (c < 0xE0) {
      u = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      i += 2;
    } else {
      u = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 6) |
          (static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu);
      i += 3;
    }
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += be ? hi : lo;
    out += be ? lo : hi;
  }
  return out;
}

class IniEncoding : public ::testing::TestWithParam<eEnc> {
protected:
  void SetUp() override {
    ResetProtoSettings();
    // A folder of this process's own: suites run side by side.
    path_ = dir_.Path("encoding-" + std::to_string(static_cast<int>(GetParam())) + ".ini");
  }
  void TearDown() override {
    fs::remove(path_);
    ResetProtoSettings();
  }
  void Write(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  TempFwDir dir_;
  std::string path_;
};

TEST_P(IniEncoding, ReadAndSavedBackInTheFilesOwnEncoding) {
  const std::string before =
      "; настройки участка №3\r\n"
      "[Прочее]\r\n"
      "Имя=Линия «Север»\r\n"
      "\r\n"
      "[PROTO_SETTINGS]\r\n"
      "COMPORT=COM5\r\n"
      "PROTO_TRY_CNT=5\r\n"
      "LOG_DEBUG=1\r\n";
  Write(Encode(before, GetParam()));
  LoadProtoSettingsFrom(path_);
  EXPECT_EQ(sProtoSettings.ComPort, "COM5");
  EXPECT_EQ(sProtoSettings.ProtoTryCnt, 5);
  EXPECT_TRUE(sProtoSettings.LogDebug);

  sProtoSettings.ComPort = "COM7";
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
  const std::string after =
      "; настройки участка №3\r\n"
      "[Прочее]\r\n"
      "Имя=Линия «Север»\r\n"
      "\r\n"
      "[PROTO_SETTINGS]\r\n"
      "COMPORT=COM7\r\n"
      "PROTO_TRY_CNT=5\r\n"
      "LOG_DEBUG=1\r\n"
      "MODBUS_END_OF_FRAME_TIMEOUT=50\r\n"
      "BOOTLOADER_END_OF_FRAME_TIMEOUT=50\r\n"
      "PROTO_DEFAULT_TIMEOUT=200\r\n"
      "PROTO_WRITE_PROG_MEM_TIMEOUT=2000\r\n"
      "PROTO_CALC_FW_CRC_TIMEOUT=4000\r\n";
  EXPECT_EQ(Read(), Encode(after, GetParam()));

  // Read again from what was written, and a second save changes nothing.
  ResetProtoSettings();
  LoadProtoSettingsFrom(path_);
  EXPECT_EQ(sProtoSettings.ComPort, "COM7");
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
  EXPECT_EQ(Read(), Encode(after, GetParam()));
}

std::string EncName(const ::testing::TestParamInfo<eEnc>& info) {
  const char* names[] = {"Utf8", "Utf8Bom", "Utf16Le", "Utf16Be"};
  return names[static_cast<int>(info.param)];
}
INSTANTIATE_TEST_SUITE_P(Encodings, IniEncoding,
                         ::testing::Values(eEnc::Utf8, eEnc::Utf8Bom, eEnc::Utf16Le, eEnc::Utf16Be), EncName);

// Units that are not well-formed text, lone line ends and a last line without one, in lines
// the save does not touch, come back exactly as they were.
TEST(IniUtf16, UntouchedLinesKeepTheirExactUnits) {
  const TempFwDir dir;
  const std::string path = dir.Path("utf16-raw.ini");
  // "; x<lone high surrogate>y\r\r\n[PROTO_SETTINGS]\nCOMPORT=COM5\r\n[Z]\r\nA=<U+1F600>" in UTF-16 LE.
  const std::string units[] = {
      BYTES("\xFF\xFE"),
      BYTES(";\0 \0x\0\x01\xD8y\0\r\0\r\0\n\0"),
      BYTES("[\0P\0R\0O\0T\0O\0_\0S\0E\0T\0T\0I\0N\0G\0S\0]\0\n\0"),
      BYTES("C\0O\0M\0P\0O\0R\0T\0=\0C\0O\0M\0" "5\0\r\0\n\0"),
      BYTES("[\0Z\0]\0\r\0\n\0"),
      BYTES("A\0=\0\x3D\xD8\x00\xDE"),
  };
  std::string before;
  for (const std::string& u : units) before += u;
  std::ofstream(path, std::ios::binary) << before;

  CIniFile ini(path);
  EXPECT_EQ(ini.ReadString("PROTO_SETTINGS", "COMPORT", ""), "COM5");
  EXPECT_EQ(ini.ReadString("Z", "A", ""), "\xF0\x9F\x98\x80");
  ini.SetString("PROTO_SETTINGS", "COMPORT", "COM12");
  ASSERT_TRUE(ini.UpdateFile());
  std::stringstream ss;
  {
    std::ifstream in(path, std::ios::binary);  // closed before the file is removed (Windows)
    ss << in.rdbuf();
  }
  // The changed line takes the line end it had; every other unit stays.
  const std::string changed = BYTES("C\0O\0M\0P\0O\0R\0T\0=\0C\0O\0M\0" "1\0" "2\0\r\0\n\0");
  EXPECT_EQ(ss.str(), units[0] + units[1] + units[2] + changed + units[4] + units[5]);
  std::error_code ec;
  fs::remove(path, ec);
}

// A file made by a save takes the platform's line end (CRLF on Windows, for Notepad); a file
// that has its own keeps it for every line, the added ones included.
TEST(IniLineEnds, NewFileTakesThePlatformsAndAnOldFileKeepsItsOwn) {
#ifdef _WIN32
  const std::string native = "\r\n";
#else
  const std::string native = "\n";
#endif
  const TempFwDir dir;
  const fs::path path = dir.Path("line-ends.ini");
  auto read = [&] {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  struct Case {
    const char* before;  // nullptr: no file
    std::string after;
  };
  const Case cases[] = {
      {nullptr, "[PROTO_SETTINGS]" + native + "COMPORT=COM3" + native},
      {"[PROTO_SETTINGS]\nLOG_DEBUG=0\n", "[PROTO_SETTINGS]\nLOG_DEBUG=0\nCOMPORT=COM3\n"},
      {"[PROTO_SETTINGS]\r\nLOG_DEBUG=0\r\n", "[PROTO_SETTINGS]\r\nLOG_DEBUG=0\r\nCOMPORT=COM3\r\n"},
      {"; notes\n[PROTO_SETTINGS]\r\nLOG_DEBUG=0", "; notes\n[PROTO_SETTINGS]\r\nLOG_DEBUG=0\r\nCOMPORT=COM3\r\n"},
  };
  for (const Case& c : cases) {
    fs::remove(path);
    if (c.before) std::ofstream(path, std::ios::binary) << c.before;
    CIniFile ini(path.string());
    ini.SetString("PROTO_SETTINGS", "COMPORT", "COM3");
    ASSERT_TRUE(ini.UpdateFile());
    EXPECT_EQ(read(), c.after) << (c.before ? c.before : "(no file)");
  }
  fs::remove(path);
}

}  // namespace
