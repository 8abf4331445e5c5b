// POSIX terminal: isatty decides colours and the bar; signals are taken by a thread of their own.
#include "ui/cli/ConsoleUnit.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "link/ComPortUnit.h"

sConsole PrepareConsole() {
  sConsole c;
  c.Color = ::isatty(STDOUT_FILENO) && !std::getenv("NO_COLOR");
  c.Bar = ::isatty(STDERR_FILENO);
  return c;
}

std::vector<std::string> ProgramArgs(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void WatchInterrupts(std::atomic<int>& interrupts) {
  // SIGINT and SIGTERM are blocked everywhere else (threads started later inherit the mask).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, &interrupts] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (++interrupts >= 2) {
        ReleasePortsForExit();
        std::fputs("\nseedflash-cli: stopped\n", stderr);
        std::fflush(stdout);
        ::_exit(130);
      }
    }
  }).detach();
}

const char* PortNameExamples() { return "/dev/ttyUSB0, ttyUSB0, COM1 = /dev/ttyS0"; }
