#pragma once
// The run's log on a terminal: the same texts and line breaks as the window, coloured when
// asked to (see ConsoleWriteColored).
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/LogUnit.h"

class TerminalLog : public ILogView {
public:
  TerminalLog(std::FILE* out, bool color) : out_(out), color_(color) {}
  void AppendAtEnd(const std::string& text, eLogKind kind) override;
  // Called before a piece is written, e.g. to clear a progress bar on the same terminal.
  void (*BeforeWrite)(void*) = nullptr;
  void* BeforeWriteArg = nullptr;

private:
  std::FILE* out_;
  bool color_;
};

// How a terminal shows a kind, the window's looks as near as a terminal gets: the escape
// sequence's codes ("1;31"; empty: the terminal's own look) and, for a console that acts on no
// escape sequences, the colour bits of its text attributes (1 blue, 2 green, 4 red, 8 bright;
// 0: the console's own colour).
struct sTermLook {
  const char* Sgr;
  std::uint8_t ConsoleColor;
};
sTermLook TermLookOf(eLogKind kind);

// The escape sequence that selects a kind's look; empty for the default look.
std::string AnsiFor(eLogKind kind);
