// The command line's console writer on a real console buffer: Russian text reaches the cells as
// the characters themselves (not as UTF-8 bytes in another code page), the log's colours as the
// cells' attributes, never as escape sequences; a file gets the UTF-8 bytes and no colours.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "common/LogUnit.h"
#include "ui/cli/CliHelp.h"
#include "ui/cli/ConsoleWin32.h"

namespace {

// "ПО загружено" in UTF-8, and as the console holds it.
const std::string kLoaded = "\xD0\x9F\xD0\x9E \xD0\xB7\xD0\xB0\xD0\xB3\xD1\x80\xD1\x83\xD0\xB6\xD0\xB5\xD0\xBD\xD0\xBE";
const std::wstring kLoadedW = L"\u041F\u041E \u0437\u0430\u0433\u0440\u0443\u0436\u0435\u043D\u043E";
constexpr WORD kPlain = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;

// A console buffer of the test's own (a console is made for the process when it has none).
class ConsoleBuffer : public testing::Test {
protected:
  void SetUp() override {
    // Started with its output in files (ctest, the Windows stage) the process may have no
    // console, or one that cannot make buffers: a console of its own then.
    HANDLE probe = ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                               nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
      ::FreeConsole();
      ::AllocConsole();
    } else {
      ::CloseHandle(probe);
    }
    buffer_ = ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          CONSOLE_TEXTMODE_BUFFER, nullptr);
    ASSERT_NE(buffer_, INVALID_HANDLE_VALUE) << "no console buffer, error " << ::GetLastError();
    ASSERT_TRUE(::SetConsoleTextAttribute(buffer_, kPlain)) << "error " << ::GetLastError();
  }
  void TearDown() override {
    if (buffer_ != INVALID_HANDLE_VALUE) ::CloseHandle(buffer_);
  }
  std::wstring Row(SHORT y, DWORD length) const {
    std::wstring text(length, L'\0');
    DWORD read = 0;
    ::ReadConsoleOutputCharacterW(buffer_, text.data(), length, COORD{0, y}, &read);
    text.resize(read);
    return text;
  }
  std::wstring RowTrimmed(SHORT y) const {
    std::wstring text = Row(y, 80);
    text.erase(text.find_last_not_of(L' ') + 1);
    return text;
  }
  WORD AttributeAt(SHORT x, SHORT y) const {
    WORD attr = 0;
    DWORD read = 0;
    ::ReadConsoleOutputAttribute(buffer_, &attr, 1, COORD{x, y}, &read);
    return read == 1 ? attr : 0xFFFF;
  }
  HANDLE buffer_ = INVALID_HANDLE_VALUE;
};

TEST_F(ConsoleBuffer, RussianTextReachesTheCells) {
  const sConsoleStream s = OpenConsoleStream(buffer_, false);
  ASSERT_TRUE(s.Console);
  EXPECT_FALSE(s.Vt);
  ASSERT_TRUE(WriteConsoleText(s, kLoaded + "\n" + "\xE2\x84\x96 2\n"));  // "№ 2"
  EXPECT_EQ(RowTrimmed(0), kLoadedW);
  EXPECT_EQ(RowTrimmed(1), L"\u2116 2");
}

// Colours as attributes, with or without asking for escape sequences: wherever the console
// does not act on them (Wine, Windows before 10) none may land in the cells.
TEST_F(ConsoleBuffer, ColoursBecomeAttributesNeverRawSequences) {
  struct Case {
    eLogKind kind;
    WORD foreground;
  };
  const Case cases[] = {{eLogKind::SummaryBad, FOREGROUND_RED},
                        {eLogKind::SummaryGood, FOREGROUND_GREEN},
                        {eLogKind::SummaryOther, FOREGROUND_BLUE}};
  for (bool tryVt : {false, true}) {
    SCOPED_TRACE(tryVt ? "escape sequences asked for" : "attributes");
    ASSERT_TRUE(::SetConsoleCursorPosition(buffer_, COORD{0, 0}));
    const sConsoleStream s = OpenConsoleStream(buffer_, tryVt);
    ASSERT_TRUE(s.Console);
    SHORT y = 0;
    for (const Case& c : cases) {
      ASSERT_TRUE(WriteConsoleColored(s, kLoaded, c.kind));
      ASSERT_TRUE(WriteConsoleText(s, " ok\n"));
      EXPECT_EQ(Row(y, static_cast<DWORD>(kLoadedW.size() + 3)), kLoadedW + L" ok");
      const WORD coloured = AttributeAt(0, y), after = AttributeAt(static_cast<SHORT>(kLoadedW.size() + 1), y);
      EXPECT_TRUE(coloured & c.foreground) << std::hex << coloured;
      EXPECT_NE(coloured & 0x0F, kPlain) << std::hex << coloured;
      // The console's own colour comes back after the piece.
      EXPECT_EQ(after & 0x0F, kPlain) << std::hex << after;
      ++y;
    }
    // Black text keeps the console's own colour.
    ASSERT_TRUE(WriteConsoleColored(s, "plain", eLogKind::Info));
    EXPECT_EQ(Row(y, 5), L"plain");
    EXPECT_EQ(AttributeAt(0, y) & 0x0F, kPlain);
    ASSERT_TRUE(WriteConsoleText(s, "\n"));
  }
}

// The progress bar's line is emptied and the cursor goes back to its start.
TEST_F(ConsoleBuffer, ClearLineEmptiesTheBarsLine) {
  const sConsoleStream s = OpenConsoleStream(buffer_, true);
  ASSERT_TRUE(WriteConsoleText(s, "\r[#####.....]  50%"));
  ClearConsoleLine(s);
  EXPECT_EQ(RowTrimmed(0), L"");
  ASSERT_TRUE(WriteConsoleText(s, kLoaded));
  EXPECT_EQ(RowTrimmed(0), kLoadedW);
}

// Redirected: the UTF-8 bytes as they are, colours left out.
TEST(ConsoleRedirected, FileGetsUtf8BytesWithoutColours) {
  wchar_t dir[MAX_PATH + 1], path[MAX_PATH + 1];
  ASSERT_GT(::GetTempPathW(MAX_PATH + 1, dir), 0u);
  ASSERT_NE(::GetTempFileNameW(dir, L"con", 0, path), 0u);
  HANDLE f = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  const sConsoleStream s = OpenConsoleStream(f, true);
  EXPECT_FALSE(s.Console);
  EXPECT_FALSE(s.Vt);
  EXPECT_TRUE(WriteConsoleColored(s, kLoaded, eLogKind::SummaryGood));
  EXPECT_TRUE(WriteConsoleText(s, "\n"));
  ::CloseHandle(f);
  std::string bytes;
  f = ::CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  char buf[256];
  DWORD n = 0;
  while (::ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) bytes.append(buf, n);
  ::CloseHandle(f);
  ::DeleteFileW(path);
  EXPECT_EQ(bytes, kLoaded + "\n");
}

TEST(ConsoleAttributes, BackgroundKept) {
  const WORD blueBackground = BACKGROUND_BLUE | kPlain;
  EXPECT_EQ(ConsoleAttributesFor(eLogKind::Failure, blueBackground) & 0xF0, BACKGROUND_BLUE);
  EXPECT_EQ(ConsoleAttributesFor(eLogKind::Info, blueBackground), blueBackground);
}

// seedflash-cli --help on Windows speaks of Windows only: config.ini beside the .exe or under
// %APPDATA%, COM ports, Ctrl+C and the console window; no Linux folder, device or signal.
TEST(CliHelpOnWindows, SpeaksOfWindowsOnly) {
  for (const bool russian : {false, true}) {
    const std::string help = CliUsageText(russian) + CliConfigPathText(russian);
    for (const char* word : {"%APPDATA%\\seedflash\\config.ini", "seedflash-cli.exe", "COM3", "COM12", "Ctrl+C",
                             "Ctrl+Break"})
      EXPECT_NE(help.find(word), std::string::npos) << russian << " " << word << "\n" << help;
    for (const char* word : {"$XDG", "XDG_CONFIG_HOME", "~/.config", "/dev/", "ttyUSB", "SIGHUP", "SIGTERM", "terminal",
                             "терминал"})
      EXPECT_EQ(help.find(word), std::string::npos) << russian << " " << word << "\n" << help;
  }
}

}  // namespace
