#pragma once
// The Windows console writer behind ConsoleWrite, on one handle, so that it can be tried on a
// console buffer of its own.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <string>

#include "common/LogUnit.h"

struct sConsoleStream {
  HANDLE Handle = INVALID_HANDLE_VALUE;
  bool Console = false;  // a console buffer: text through WriteConsoleW
  bool Vt = false;       // the console acts on escape sequences
  WORD Attributes = 0;   // the console's own colours, given back after each coloured piece
};

// Looks at h: a console buffer (GetConsoleMode answers) or a file or pipe. With tryVt, asks
// the console for escape sequences and keeps them only where they are acted on (Windows 10
// and later); a console that takes the mode but prints the sequences (Wine) gets attributes.
sConsoleStream OpenConsoleStream(HANDLE h, bool tryVt);

// UTF-8 text: wide characters to a console, the bytes themselves to a file or a pipe.
bool WriteConsoleText(const sConsoleStream& s, const std::string& utf8);
// Text in the terminal's look of a log kind, with escape sequences or text attributes; plain on
// a file or a pipe.
bool WriteConsoleColored(const sConsoleStream& s, const std::string& utf8, eLogKind kind);
// Empties the cursor's line and puts the cursor at its start.
void ClearConsoleLine(const sConsoleStream& s);

// The text attributes for a log kind, keeping the background of base.
WORD ConsoleAttributesFor(eLogKind kind, WORD base);
