#pragma once
// The terminal under seedflash-cli. One source file per platform (ConsolePosix.cpp,
// ConsoleWin32.cpp); CMake picks it.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/LogUnit.h"

struct sConsole {
  bool Color = false;  // colour the log on stdout
  bool Bar = false;    // draw the progress bar on stderr (a terminal that can rewrite its line)
};

// Gets stdout and stderr ready for the UTF-8 log and tells what they can show. NO_COLOR and a
// redirected stdout turn colours off.
sConsole PrepareConsole();

// Writes UTF-8 text to stdout or stderr so that it reads right: the bytes as they are on a
// POSIX terminal and to a file or a pipe; the console's wide-character calls on a Windows
// console, whatever its code page.
void ConsoleWrite(std::FILE* stream, const std::string& text);
// printf into ConsoleWrite.
void ConsolePrintf(std::FILE* stream, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
// Writes text (no line end in it) in the terminal's look of a log kind (TermLookOf): escape
// sequences, or the console's text attributes where a Windows console takes no escape sequences.
void ConsoleWriteColored(std::FILE* stream, const std::string& text, eLogKind kind);
// Empties the line the cursor is on and puts the cursor at its start (the progress bar's line).
void ConsoleClearLine(std::FILE* stream);
// Goes up n lines from the start of the line the cursor is on, emptying each (the progress
// lines of several ports).
void ConsoleClearLinesAbove(std::FILE* stream, int n);

// The program's arguments as UTF-8 (on Windows from the wide command line, so Cyrillic file
// names survive).
std::vector<std::string> ProgramArgs(int argc, char** argv);

// Ctrl-C and the system's polite stop requests each add one to interrupts; the second one, a
// hang-up (SIGHUP) or a closed console ends the program at once with status 130 after
// "\nseedflash-cli: stopped\n" on stderr, having called writeWhatIsKnown (on the thread that
// took the signal) so that the report and the trace reach the disk.
void WatchInterrupts(std::atomic<int>& interrupts, void (*writeWhatIsKnown)());

// The user's language is Russian: the Windows UI language; on POSIX the first of LC_ALL,
// LC_MESSAGES and LANG that is set. The help and the run's first lines follow it.
bool UserLanguageRussian();

// How port names are written here, for the help text.
const char* PortNameExamples();

// The help's words that belong to this platform, in the user's language; each ends in "\n".
struct sCliHelpWords {
  const char* Stop;        // what Ctrl-C and its like do, and what is still written
  const char* StopStatus;  // exit status 130: what stops the program
  const char* TraceNames;  // how --trace names one file per port, with this platform's ports
  const char* Settings;    // which config.ini is read, beginning with an empty line
};
const sCliHelpWords& CliHelpWords(bool russian);
