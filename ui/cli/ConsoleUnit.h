#pragma once
// The terminal under seedflash-cli. One source file per platform (ConsolePosix.cpp,
// ConsoleWin32.cpp); CMake picks it.
#include <atomic>
#include <string>
#include <vector>

struct sConsole {
  bool Color = false;  // colour the log on stdout
  bool Bar = false;    // draw the progress bar on stderr ("\r" and erase-line escapes work there)
};

// Gets stdout and stderr ready for the UTF-8 log and tells what they can show. NO_COLOR turns
// colours off.
sConsole PrepareConsole();

// The program's arguments as UTF-8 (on Windows from the wide command line, so Cyrillic file
// names survive).
std::vector<std::string> ProgramArgs(int argc, char** argv);

// Ctrl-C and the system's polite stop requests each add one to interrupts; the second one, a
// hang-up (SIGHUP) or a closed console ends the program at once with status 130 after
// "\nseedflash-cli: stopped\n" on stderr, having called writeWhatIsKnown (on the thread that
// took the signal) so that the report and the trace reach the disk.
void WatchInterrupts(std::atomic<int>& interrupts, void (*writeWhatIsKnown)());

// How port names are written here, for the help text.
const char* PortNameExamples();
