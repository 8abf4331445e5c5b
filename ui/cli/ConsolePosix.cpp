// POSIX terminal: isatty decides colours and the bar; signals are taken by a thread of their own.
#include "ui/cli/ConsoleUnit.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "link/ComPortUnit.h"
#include "ui/cli/TerminalLog.h"

sConsole PrepareConsole() {
  sConsole c;
  // Colour follows stdout and the bar follows stderr, so "seedflash-cli > log.txt" typed in a
  // terminal gives Color false and Bar true. getenv tests only presence: NO_COLOR set to an empty
  // string turns colours off too.
  c.Color = ::isatty(STDOUT_FILENO) && !std::getenv("NO_COLOR");
  c.Bar = ::isatty(STDERR_FILENO);
  return c;
}

void ConsoleWrite(std::FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

void ConsolePrintf(std::FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stream, format, args);
  va_end(args);
}

void ConsoleWriteColored(std::FILE* stream, const std::string& text, eLogKind kind) {
  const std::string on = AnsiFor(kind);
  // Kinds with the default look have no sequence, so neither codes nor a reset are written for
  // them.
  if (on.empty()) {
    ConsoleWrite(stream, text);
    return;
  }
  // The reset follows the text at once, so whatever is written next starts in the terminal's own
  // look: a Failure goes out as "\033[31m", the text, "\033[0m".
  std::fprintf(stream, "%s%s\033[0m", on.c_str(), text.c_str());
}

void ConsoleClearLine(std::FILE* stream) { std::fputs("\r\033[K", stream); }

void ConsoleClearLinesAbove(std::FILE* stream, int n) {
  // Each step goes up one line, to its first column, and erases to the end. With n = 2 the cursor
  // ends two lines higher; zero or a negative n writes nothing.
  for (int i = 0; i < n; ++i) std::fputs("\033[A\r\033[K", stream);
}

std::vector<std::string> ProgramArgs(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

// Call this before starting other threads: one started earlier keeps its own signal mask, and a
// signal delivered there would take its default action and end the process with no report. The
// counter must live as long as the process, since the detached thread holds a reference to it.
void WatchInterrupts(std::atomic<int>& interrupts, void (*writeWhatIsKnown)()) {
  // A reader gone from a pipe must not end a load half way: writes to it just fail.
  ::signal(SIGPIPE, SIG_IGN);
  // SIGINT, SIGTERM and SIGHUP are blocked everywhere else (threads started later inherit the
  // mask).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Blocking comes before the thread starts, because sigwait needs its signals blocked in the
  // thread that waits, and the new thread inherits this mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The set is copied into the lambda because the local one is gone once this function returns.
  std::thread([set, &interrupts, writeWhatIsKnown] {
    for (;;) {
      int sig = 0;
      // sigwait hands the signal over in ordinary thread code, not in a signal handler, so the
      // steps below may allocate, lock and use stdio. A first SIGINT only raises the counter to 1,
      // and the loop waits again.
      if (sigwait(&set, &sig) != 0) continue;
      // A hang-up (the terminal closed) leaves nobody to see a summary: stop at once.
      if (++interrupts >= 2 || sig == SIGHUP) {
        ReleasePortsForExit();
        if (writeWhatIsKnown) writeWhatIsKnown();
        std::fputs("\nseedflash-cli: stopped\n", stderr);
        // _exit skips the flushing of stdio buffers, so log text still held for stdout would be
        // lost without this.
        std::fflush(stdout);
        ::_exit(130);
      }
    }
  }).detach();
}

bool UserLanguageRussian() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    // The first variable that is set and not empty decides, even against the later ones: LC_ALL=C
    // with LANG=ru_RU.UTF-8 gives false.
    if (v && *v) return std::strncmp(v, "ru", 2) == 0;
  }
  return false;
}

const char* PortNameExamples() { return "/dev/ttyUSB0, ttyUSB0, COM1 = /dev/ttyS0"; }

const sCliHelpWords& CliHelpWords(bool russian) {
  // The strings fill sCliHelpWords by position: Stop, StopStatus, TraceNames, Settings.
  // Neighbouring literals join, so only the commas separate the fields. Being static, the object
  // outlives the returned reference.
  static const sCliHelpWords english = {
      "Ctrl-C (or SIGTERM) finishes the address in progress and stops; a second one, SIGHUP\n"
      "or a closed terminal stops at once: the report is still written (the address in\n"
      "progress failed or not_run, the rest not_run) and the trace ends with the last\n"
      "request sent.\n",
      "130 stopped by Ctrl-C, SIGTERM or SIGHUP (the addresses after the one in progress\n"
      "were not touched).\n",
      "--trace FILE writes one file per port, named after it: trace.txt and /dev/ttyUSB0\n"
      "give trace-dev-ttyUSB0.txt, COM5 gives trace-COM5.txt.\n",
      "\nSettings: config.ini beside the program when its folder is writable, otherwise\n"
      "$XDG_CONFIG_HOME/seedflash/config.ini (~/.config/seedflash/config.ini).\n",
  };
  static const sCliHelpWords russianWords = {
      "Ctrl-C (или SIGTERM) завершает текущий адрес и останавливает загрузку; второй\n"
      "Ctrl-C, SIGHUP или закрытое окно останавливают сразу: отчёт всё равно пишется\n"
      "(текущий адрес - failed или not_run, остальные - not_run), а трасса кончается\n"
      "последним отправленным запросом.\n",
      "130 остановлено Ctrl-C, SIGTERM или SIGHUP (адреса после текущего не тронуты).\n",
      "--trace ФАЙЛ пишет по файлу на порт, с его именем: trace.txt и /dev/ttyUSB0 дают\n"
      "trace-dev-ttyUSB0.txt, COM5 - trace-COM5.txt.\n",
      "\nНастройки: config.ini рядом с программой, если в её папку можно писать, иначе\n"
      "$XDG_CONFIG_HOME/seedflash/config.ini (~/.config/seedflash/config.ini).\n",
  };
  return russian ? russianWords : english;
}
