#pragma once
// The run's log on a terminal: the same texts and line breaks as the window, coloured when
// asked to (see ConsoleWriteColored).
#include <cstdio>
#include "common/LogUnit.h"

class TerminalLog : public ILogView {
public:
  TerminalLog(std::FILE* out, bool color) : out_(out), color_(color) {}
  void AppendAtEnd(const std::string& text, std::uint32_t color, int size, std::uint8_t style) override;
  // Called before a piece is written, e.g. to clear a progress bar on the same terminal.
  void (*BeforeWrite)(void*) = nullptr;
  void* BeforeWriteArg = nullptr;

private:
  std::FILE* out_;
  bool color_;
};

// The escape sequence that selects a colour and style; empty for the default look.
std::string AnsiFor(std::uint32_t color, std::uint8_t style);
