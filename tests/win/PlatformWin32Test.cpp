// The Windows platform layer: UTF-8 paths through the wide calls (a Cyrillic folder such as
// C:\Users\Иван\), the executable's folder, the settings folder, the worker's priority.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>

#include "common/GlobalsUnit.h"
#include "common/PlatformUnit.h"
#include "common/PlatformWin32.h"

namespace {

const std::string kIvan = "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD";  // "Иван" in UTF-8
const std::wstring kIvanW = L"\u0418\u0432\u0430\u043D";

TEST(PlatformWin32Text, Utf8AndWideRoundTrip) {
  EXPECT_EQ(Utf8ToWide(kIvan), kIvanW);
  EXPECT_EQ(WideToUtf8(kIvanW), kIvan);
  EXPECT_EQ(Utf8ToWide(""), L"");
  EXPECT_EQ(WideToUtf8(Utf8ToWide("C:\\a\\" + kIvan + "\\config.ini")), "C:\\a\\" + kIvan + "\\config.ini");
}

// A fresh folder under the temporary one, named in Cyrillic.
class CyrillicFolder : public testing::Test {
protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH + 1];
    ASSERT_GT(::GetTempPathW(MAX_PATH + 1, tmp), 0u);
    // GetTempPathW ends its path with a backslash, so the name follows directly. The process id
    // keeps test programs running at once out of each other's folder.
    dirW_ = std::wstring(tmp) + L"seedflash-" + kIvanW + L"-" + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(dirW_.c_str(), nullptr);
    // The folder itself is checked, not the result of creating it: one left by an earlier run with
    // the same id will do.
    ASSERT_NE(::GetFileAttributesW(dirW_.c_str()), INVALID_FILE_ATTRIBUTES);
    // Unlike dirW_, this one ends with a backslash, so tests append bare file names to it.
    dir_ = WideToUtf8(dirW_) + "\\";
    // sProtoSettings is shared by the whole process; it is reset before and after each test so
    // that no values leak between tests.
    ResetProtoSettings();
  }
  void TearDown() override {
    // A folder can be removed only when empty, so a test that creates a file under another name
    // must add it here. Attributes go back to normal first because Windows refuses to delete a
    // read-only file.
    for (const wchar_t* f : {L"config.ini", L"a.txt", L"b.txt"}) {
      const std::wstring p = dirW_ + L"\\" + f;
      ::SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
      ::DeleteFileW(p.c_str());
    }
    ::RemoveDirectoryW(dirW_.c_str());
    ResetProtoSettings();
  }
  // Whether the file exists under its real wide name, asked without our layer.
  bool ExistsW(const wchar_t* name) const {
    return ::GetFileAttributesW((dirW_ + L"\\" + name).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  void WriteText(const std::string& name, const char* text) {
    std::FILE* f = OpenFile(dir_ + name, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  }
  std::string ReadText(const std::string& name) {
    std::FILE* f = OpenFile(dir_ + name, "rb");
    // A missing file gives a text no test writes, so a comparison fails with a readable value.
    if (!f) return "<missing>";
    char buf[256];
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    return std::string(buf, n);
  }
  std::wstring dirW_;
  std::string dir_;
};

TEST_F(CyrillicFolder, ConfigIsSavedAndReadBack) {
  EXPECT_TRUE(IsDirWritable(dir_));
  sProtoSettings.ComPort = "COM12";
  sProtoSettings.ProtoTryCnt = 7;
  sProtoSettings.ModbusEofTimeout = 35;
  // Starts non-empty to show that a successful save clears the text.
  std::string error = "untouched";
  ASSERT_TRUE(SaveProtoSettingsTo(dir_ + "config.ini", &error));
  EXPECT_EQ(error, "");
  EXPECT_TRUE(ExistsW(L"config.ini"));
  EXPECT_TRUE(FileExists(dir_ + "config.ini"));

  // Wipes the values just saved, so those checked below can only have come from the file.
  ResetProtoSettings();
  ASSERT_TRUE(ReadProtoSettingsFile(dir_ + "config.ini"));
  EXPECT_EQ(sProtoSettings.ComPort, "COM12");
  EXPECT_EQ(sProtoSettings.ProtoTryCnt, 7);
  EXPECT_EQ(sProtoSettings.ModbusEofTimeout, 35);
}

TEST_F(CyrillicFolder, ReplaceRemoveAndReadOnly) {
  WriteText("a.txt", "new");
  WriteText("b.txt", "old");
  const std::wstring b = dirW_ + L"\\b.txt";
  ::SetFileAttributesW(b.c_str(), FILE_ATTRIBUTE_HIDDEN);

  ASSERT_TRUE(MoveFileOver(dir_ + "a.txt", dir_ + "b.txt"));
  EXPECT_FALSE(ExistsW(L"a.txt"));
  EXPECT_EQ(ReadText("b.txt"), "new");
  EXPECT_TRUE(::GetFileAttributesW(b.c_str()) & FILE_ATTRIBUTE_HIDDEN);  // the target's attributes kept
  // The first move consumed a.txt, so this call has no source; b.txt must survive the failure.
  EXPECT_FALSE(MoveFileOver(dir_ + "a.txt", dir_ + "b.txt"));              // no source: nothing changes
  EXPECT_EQ(ReadText("b.txt"), "new");

  ::SetFileAttributesW(b.c_str(), FILE_ATTRIBUTE_READONLY);
  ClearReadOnly(dir_ + "b.txt");
  EXPECT_FALSE(::GetFileAttributesW(b.c_str()) & FILE_ATTRIBUTE_READONLY);
  // Opening for append needs write access, so this proves the file is writable again beyond its
  // attribute bits.
  std::FILE* f = OpenFile(dir_ + "b.txt", "ab");
  ASSERT_NE(f, nullptr);
  std::fclose(f);

  EXPECT_TRUE(RemoveFile(dir_ + "b.txt"));
  EXPECT_FALSE(FileExists(dir_ + "b.txt"));
  EXPECT_FALSE(RemoveFile(dir_ + "b.txt"));
  EXPECT_FALSE(IsDirWritable(dir_ + "no-such-folder"));
}

TEST(PlatformWin32Paths, ExeDirHoldsThisProgram) {
  const std::string dir = ExeDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '\\');
  wchar_t self[MAX_PATH * 4];
  // The returned length leaves out the terminating null, so the string below is built from exactly
  // n characters.
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  ASSERT_GT(n, 0u);
  const std::string full = WideToUtf8(std::wstring(self, n));
  EXPECT_EQ(full.substr(0, dir.size()), dir);
  EXPECT_TRUE(FileExists(full));
  EXPECT_EQ(ConfigFilePath(), dir + "config.ini");
}

// New text files (the saved log, config.ini) as Notepad expects them.
TEST(PlatformWin32Paths, TextFilesEndTheirLinesWithCrLf) { EXPECT_STREQ(NativeLineEnd(), "\r\n"); }

TEST(PlatformWin32Paths, UserConfigDirFollowsAppData) {
  // Large enough for the longest value Windows allows a variable, 32767 characters with its null.
  wchar_t saved[32768];
  const DWORD n = ::GetEnvironmentVariableW(L"APPDATA", saved, 32768);
  // The variable is set with a trailing backslash, while the expected folder has none:
  // UserConfigDir has to drop it. Unset, it gives an empty string.
  const std::wstring appData = L"C:\\Users\\" + kIvanW + L"\\AppData\\Roaming";
  ::SetEnvironmentVariableW(L"APPDATA", (appData + L"\\").c_str());
  EXPECT_EQ(UserConfigDir(), "C:\\Users\\" + kIvan + "\\AppData\\Roaming");
  ::SetEnvironmentVariableW(L"APPDATA", nullptr);
  EXPECT_EQ(UserConfigDir(), "");
  ::SetEnvironmentVariableW(L"APPDATA", n ? saved : nullptr);
}

TEST(PlatformWin32Threads, WorkerGetsTimeCriticalPriority) {
  int priority = 0;
  // Raised on a thread of its own, so the test's thread keeps its priority; the join makes the
  // result ready to read.
  std::thread([&] {
    RaiseCurrentThreadPriority();
    priority = ::GetThreadPriority(::GetCurrentThread());
  }).join();
  EXPECT_EQ(priority, THREAD_PRIORITY_TIME_CRITICAL);
}

TEST(PlatformWin32Time, TickFollowsSleepAndTimeOfDayIsInRange) {
  CFineTimerScope fine;
  const std::uint32_t t0 = GetTickCountMs();
  SleepMs(30);
  // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0x0000000E gives
  // 30.
  const std::uint32_t dt = GetTickCountMs() - t0;
  EXPECT_GE(dt, 20u);  // only a lower bound: a loaded machine may sleep much longer
  const sTimeOfDay t = NowTimeOfDay();
  // Second may be 60, which leaves room for a leap second.
  EXPECT_TRUE(t.Hour >= 0 && t.Hour < 24 && t.Minute >= 0 && t.Minute < 60 && t.Second >= 0 && t.Second < 61 &&
              t.Millisecond >= 0 && t.Millisecond < 1000);
}

}  // namespace
