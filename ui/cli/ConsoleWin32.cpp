// Windows console: UTF-8 output code page for the Russian log, virtual-terminal mode for
// colours where the console has it, Ctrl-C through the console control handler.
#include "ui/cli/ConsoleUnit.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "common/PlatformWin32.h"
#include "link/ComPortUnit.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace {
UINT gOldOutputCp = 0;
std::atomic<int>* gInterrupts = nullptr;
void (*gWriteWhatIsKnown)() = nullptr;

// The console's code page outlives the program: give the old one back.
void RestoreCodePage() {
  if (gOldOutputCp != 0) ::SetConsoleOutputCP(gOldOutputCp);
}

// True when h is a console that now takes escape sequences.
bool EnableVt(HANDLE h) {
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || h == nullptr || !::GetConsoleMode(h, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

BOOL WINAPI OnConsoleCtrl(DWORD type) {
  // A closed console window: the system allows a few seconds, enough to write what is known.
  const bool closing = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && !closing) return FALSE;
  if (gInterrupts && (++*gInterrupts >= 2 || closing)) {
    ReleasePortsForExit();
    if (gWriteWhatIsKnown) gWriteWhatIsKnown();
    std::fputs("\nseedflash-cli: stopped\n", stderr);
    std::fflush(stdout);
    RestoreCodePage();
    ::_exit(130);
  }
  return TRUE;
}
}  // namespace

sConsole PrepareConsole() {
  if (gOldOutputCp == 0) {
    const UINT cp = ::GetConsoleOutputCP();  // 0 without a console
    if (cp != 0 && cp != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
      gOldOutputCp = cp;
      std::atexit(RestoreCodePage);
    }
  }
  sConsole c;
  c.Color = EnableVt(::GetStdHandle(STD_OUTPUT_HANDLE)) && !std::getenv("NO_COLOR");
  c.Bar = EnableVt(::GetStdHandle(STD_ERROR_HANDLE));
  return c;
}

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wargv) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(WideToUtf8(wargv[i]));
  ::LocalFree(wargv);
  return args;
}

void WatchInterrupts(std::atomic<int>& interrupts, void (*writeWhatIsKnown)()) {
  gInterrupts = &interrupts;
  gWriteWhatIsKnown = writeWhatIsKnown;
  ::SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);
}

const char* PortNameExamples() { return "COM1 ... COM256, \\\\.\\COM12"; }
