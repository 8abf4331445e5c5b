// Windows console: text through the wide-character calls (a console shows UTF-8 bytes as its
// code page, whatever chcp says, under Wine and on older Windows), colours with escape
// sequences where the console acts on them and with text attributes elsewhere, Ctrl-C through
// the console control handler. Redirected output stays UTF-8 bytes.
#include "ui/cli/ConsoleUnit.h"
#include "ui/cli/ConsoleWin32.h"

#include <shellapi.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/LogUnit.h"
#include "common/PlatformWin32.h"
#include "link/ComPortUnit.h"
#include "ui/cli/TerminalLog.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
// Older SDK headers do not define this mode bit.
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace {
// The code page to give back at the end; 0 means that PrepareConsole changed nothing.
UINT gOldOutputCp = 0;
// Set by WatchInterrupts and used by OnConsoleCtrl, which the system calls on a thread of its own;
// hence the atomic counter.
std::atomic<int>* gInterrupts = nullptr;
void (*gWriteWhatIsKnown)() = nullptr;
// Filled by PrepareConsole. Until then Console is false in both, and ConsoleWrite sends plain
// bytes through stdio.
sConsoleStream gOut, gErr;

// The console's code page outlives the program: give the old one back.
void RestoreCodePage() {
  // Reached in two ways: through atexit on a normal end, and directly from OnConsoleCtrl, whose
  // _exit runs no atexit handlers.
  if (gOldOutputCp != 0) ::SetConsoleOutputCP(gOldOutputCp);
}

// Whether this console acts on escape sequences: a sequence written to a buffer of its own
// with the mode on must leave the cursor where it was.
bool ConsoleActsOnVt() {
  // The probe buffer is never made the active one, so nothing of the test shows on the user's
  // screen.
  const HANDLE probe = ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                   nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return false;
  bool acts = false;
  DWORD mode = 0;
  CONSOLE_SCREEN_BUFFER_INFO before{}, after{};
  // Each call here has to succeed before the test means anything; if one fails, acts stays false
  // and the caller falls back to text attributes.
  if (::GetConsoleMode(probe, &mode) &&
      ::SetConsoleMode(probe, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) &&
      ::GetConsoleScreenBufferInfo(probe, &before)) {
    DWORD written = 0;
    const wchar_t seq[] = L"\x1b[0m";
    // The sequence is four characters long and only resets the look. A console that prints it
    // instead moves the cursor to the right, so the two positions differ and the answer is false.
    acts = ::WriteConsoleW(probe, seq, 4, &written, nullptr) && ::GetConsoleScreenBufferInfo(probe, &after) &&
           after.dwCursorPosition.X == before.dwCursorPosition.X &&
           after.dwCursorPosition.Y == before.dwCursorPosition.Y;
  }
  ::CloseHandle(probe);
  return acts;
}

std::wstring ToWide(const std::string& utf8) {
  if (utf8.empty()) return {};
  // The first call only counts the wide characters, the second fills the string. The length is
  // passed explicitly, so no terminator is counted: the two bytes of one Cyrillic letter give n =
  // 1.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

// Any stream other than stderr is taken for stdout.
const sConsoleStream& StreamOf(std::FILE* f) { return f == stderr ? gErr : gOut; }

BOOL WINAPI OnConsoleCtrl(DWORD type) {
  // A closed console window: the system allows a few seconds, enough to write what is known.
  const bool closing = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
  // FALSE passes an event not dealt with here on to the next handler.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && !closing) return FALSE;
  // The increment stands first, so each event is counted, a closing one too. A first Ctrl+C makes
  // the count 1 and falls through to TRUE, which keeps the system from ending the program; the
  // second makes it 2 and stops here.
  if (gInterrupts && (++*gInterrupts >= 2 || closing)) {
    ReleasePortsForExit();
    if (gWriteWhatIsKnown) gWriteWhatIsKnown();
    ConsoleWrite(stderr, "\nseedflash-cli: stopped\n");
    // _exit flushes no stdio buffers and runs no atexit handlers, so both the flush and the code
    // page are seen to by hand.
    std::fflush(stdout);
    RestoreCodePage();
    ::_exit(130);
  }
  return TRUE;
}
}  // namespace

sConsoleStream OpenConsoleStream(HANDLE h, bool tryVt) {
  sConsoleStream s;
  s.Handle = h;
  DWORD mode = 0;
  // GetConsoleMode fails on a file or a pipe; such a handle is returned with Console false and
  // gets raw bytes from WriteConsoleText.
  if (h == INVALID_HANDLE_VALUE || h == nullptr || !::GetConsoleMode(h, &mode)) return s;
  s.Console = true;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  // Without an answer the usual light grey on black stands in, so that coloured pieces still have
  // attributes to return to.
  s.Attributes = ::GetConsoleScreenBufferInfo(h, &info) ? info.wAttributes
                                                        : FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
  if (tryVt) {
    // The mode bit alone proves nothing, as a console may accept it and still print the sequences;
    // the probe decides even when the bit is already on.
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) {
      s.Vt = ConsoleActsOnVt();
    } else if (ConsoleActsOnVt()) {
      // Vt becomes true only if the mode was really set on this handle, since the probe tested
      // another buffer.
      s.Vt = ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    }
  }
  return s;
}

bool WriteConsoleText(const sConsoleStream& s, const std::string& utf8) {
  if (utf8.empty()) return true;
  if (!s.Console) {
    DWORD written = 0;
    // A write that took only part of the bytes counts as a failure.
    return ::WriteFile(s.Handle, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) &&
           written == utf8.size();
  }
  const std::wstring w = ToWide(utf8);
  // A console takes a limited amount per call on old Windows: write in pieces.
  std::size_t done = 0;
  // done counts wide characters, not bytes. 20000 of them go out as 8192, 8192 and 3616 when each
  // call takes its whole piece; after a shorter write the next piece starts where that one
  // stopped. A call that reports success but writes nothing ends the loop, which would otherwise
  // never finish.
  while (done < w.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(w.size() - done, 8192));
    DWORD written = 0;
    if (!::WriteConsoleW(s.Handle, w.data() + done, chunk, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

WORD ConsoleAttributesFor(eLogKind kind, WORD base) {
  const WORD color = TermLookOf(kind).ConsoleColor;
  // The low four bits are the text colour, the next four the background. With base 0x1F and
  // Failure's 0xC the result is 0x10 | 0x0C = 0x1C: bright red on the same blue. Colour 0 means
  // the console's own look, so base comes back whole.
  return color ? static_cast<WORD>((base & 0xF0) | color) : base;
}

bool WriteConsoleColored(const sConsoleStream& s, const std::string& utf8, eLogKind kind) {
  if (!s.Console) return WriteConsoleText(s, utf8);
  if (s.Vt) {
    const std::string on = AnsiFor(kind);
    // Sequence, text and reset are joined first and go through a single WriteConsoleText call.
    return on.empty() ? WriteConsoleText(s, utf8) : WriteConsoleText(s, on + utf8 + "\033[0m");
  }
  const WORD attr = ConsoleAttributesFor(kind, s.Attributes);
  // Kinds without a colour of their own need no attribute calls.
  if (attr == s.Attributes) return WriteConsoleText(s, utf8);
  ::SetConsoleTextAttribute(s.Handle, attr);
  const bool ok = WriteConsoleText(s, utf8);
  ::SetConsoleTextAttribute(s.Handle, s.Attributes);
  // The console's own attributes are put back before the result is returned, also when the write
  // failed.
  return ok;
}

void ClearConsoleLine(const sConsoleStream& s) {
  if (!s.Console) {
    WriteConsoleText(s, "\r");
    return;
  }
  if (s.Vt) {
    WriteConsoleText(s, "\r\033[K");
    return;
  }
  CONSOLE_SCREEN_BUFFER_INFO info{};
  // Without the cursor's position there is no telling which row to empty, so nothing is touched.
  if (!::GetConsoleScreenBufferInfo(s.Handle, &info)) return;
  // The two fills cover the full buffer width of this row, characters and attributes alike, so no
  // coloured cells stay behind. Filling does not move the cursor, so it is set to column 0
  // separately.
  const COORD start{0, info.dwCursorPosition.Y};
  DWORD done = 0;
  ::FillConsoleOutputCharacterW(s.Handle, L' ', static_cast<DWORD>(info.dwSize.X), start, &done);
  ::FillConsoleOutputAttribute(s.Handle, s.Attributes, static_cast<DWORD>(info.dwSize.X), start, &done);
  ::SetConsoleCursorPosition(s.Handle, start);
}

sConsole PrepareConsole() {
  // A second call must not take the UTF-8 page set by the first for the user's own, nor register
  // the atexit handler twice.
  if (gOldOutputCp == 0) {
    // For anything written past ConsoleWrite; ours goes through the wide calls.
    const UINT cp = ::GetConsoleOutputCP();  // 0 without a console
    if (cp != 0 && cp != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
      gOldOutputCp = cp;
      std::atexit(RestoreCodePage);
    }
  }
  gOut = OpenConsoleStream(::GetStdHandle(STD_OUTPUT_HANDLE), true);
  gErr = OpenConsoleStream(::GetStdHandle(STD_ERROR_HANDLE), true);
  sConsole c;
  // Being a console is enough for colours, whether or not it acts on sequences: without Vt,
  // WriteConsoleColored uses text attributes.
  c.Color = gOut.Console && !std::getenv("NO_COLOR");
  c.Bar = gErr.Console;
  return c;
}

void ConsoleWrite(std::FILE* stream, const std::string& text) {
  const sConsoleStream& s = StreamOf(stream);
  if (!s.Console) {
    std::fwrite(text.data(), 1, text.size(), stream);
    // The C runtime buffers a redirected stderr here: what is written there must be seen at
    // once (a watcher waits for the first lines before it sends Ctrl-C).
    if (stream == stderr) std::fflush(stream);
    return;
  }
  // WriteConsoleText goes straight to the handle, past stdio's buffer. Text still waiting in that
  // buffer would otherwise appear after this one.
  std::fflush(stream);
  WriteConsoleText(s, text);
}

void ConsolePrintf(std::FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The counting pass uses up args, so the pass that writes needs a copy taken beforehand.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    // vsnprintf also writes a terminating zero, which n leaves out: five characters need a buffer
    // of six, and the resize below cuts it back to five. An empty result or a format error (n <=
    // 0) writes nothing.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<std::size_t>(n));
    ConsoleWrite(stream, text);
  }
  va_end(again);
}

void ConsoleWriteColored(std::FILE* stream, const std::string& text, eLogKind kind) {
  const sConsoleStream& s = StreamOf(stream);
  if (!s.Console) {
    ConsoleWrite(stream, text);
    return;
  }
  std::fflush(stream);
  WriteConsoleColored(s, text, kind);
}

void ConsoleClearLine(std::FILE* stream) {
  const sConsoleStream& s = StreamOf(stream);
  if (!s.Console) {
    // Only a carriage return goes to a file or a pipe, where an erase sequence would stay as stray
    // characters.
    std::fputs("\r", stream);
    return;
  }
  std::fflush(stream);
  ClearConsoleLine(s);
}

void ConsoleClearLinesAbove(std::FILE* stream, int n) {
  const sConsoleStream& s = StreamOf(stream);
  // In a file or a pipe there are no earlier lines to go back to.
  if (!s.Console) return;
  std::fflush(stream);
  if (s.Vt) {
    for (int i = 0; i < n; ++i) WriteConsoleText(s, "\033[A\r\033[K");
    return;
  }
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(s.Handle, &info)) return;
  // Clamped at the buffer's first row: cursor row 10 with n = 3 gives 7, row 2 with n = 5 gives 0.
  const SHORT top = static_cast<SHORT>(info.dwCursorPosition.Y > n ? info.dwCursorPosition.Y - n : 0);
  const COORD start{0, top};
  // The fill runs on from row to row, so one call covers them all: 80 columns and rows 7 to 9 make
  // 240 cells. The cursor's own row is not included.
  const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwCursorPosition.Y - top);
  DWORD done = 0;
  ::FillConsoleOutputCharacterW(s.Handle, L' ', cells, start, &done);
  ::FillConsoleOutputAttribute(s.Handle, s.Attributes, cells, start, &done);
  ::SetConsoleCursorPosition(s.Handle, start);
}

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  // If the wide command line cannot be split, the narrow arguments are used as they came.
  if (!wargv) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  // Like argv, the list begins with the program's name.
  for (int i = 0; i < n; ++i) args.push_back(WideToUtf8(wargv[i]));
  ::LocalFree(wargv);
  return args;
}

void WatchInterrupts(std::atomic<int>& interrupts, void (*writeWhatIsKnown)()) {
  // Both globals are set before the handler is installed, so an event arriving at once already
  // finds them.
  gInterrupts = &interrupts;
  gWriteWhatIsKnown = writeWhatIsKnown;
  ::SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);
}

bool UserLanguageRussian() { return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_RUSSIAN; }

// Printed, the second form reads \\.\COM12; the other backslashes are C++ escapes.
const char* PortNameExamples() { return "COM1 ... COM256, \\\\.\\COM12"; }

// Ctrl+C and Ctrl+Break come as console events; closing the console window (or logging off)
// stops at once.
const sCliHelpWords& CliHelpWords(bool russian) {
  // Filled by position in the order of sCliHelpWords; a comma ends each field, while neighbouring
  // literals join into one text.
  static const sCliHelpWords english = {
      "Ctrl+C (or Ctrl+Break) finishes the address in progress and stops; a second one,\n"
      "or closing the console window, stops at once: the report is still written (the\n"
      "address in progress failed or not_run, the rest not_run) and the trace ends with\n"
      "the last request sent.\n",
      "130 stopped by Ctrl+C, Ctrl+Break or a closed console window (the addresses after\n"
      "the one in progress were not touched).\n",
      "--trace FILE writes one file per port, named after it: trace.txt and COM3 give\n"
      "trace-COM3.txt.\n",
      "\nSettings: config.ini beside seedflash-cli.exe when its folder is writable,\n"
      "otherwise %APPDATA%\\seedflash\\config.ini.\n",
  };
  static const sCliHelpWords russianWords = {
      "Ctrl+C (или Ctrl+Break) завершает текущий адрес и останавливает загрузку; второй\n"
      "Ctrl+C или закрытое окно консоли останавливают сразу: отчёт всё равно пишется\n"
      "(текущий адрес - failed или not_run, остальные - not_run), а трасса кончается\n"
      "последним отправленным запросом.\n",
      "130 остановлено Ctrl+C, Ctrl+Break или закрытием окна консоли (адреса после\n"
      "текущего не тронуты).\n",
      "--trace ФАЙЛ пишет по файлу на порт, с его именем: trace.txt и COM3 дают\n"
      "trace-COM3.txt.\n",
      "\nНастройки: config.ini рядом с seedflash-cli.exe, если в её папку можно писать,\n"
      "иначе %APPDATA%\\seedflash\\config.ini.\n",
  };
  return russian ? russianWords : english;
}
