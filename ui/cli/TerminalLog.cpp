#include "ui/cli/TerminalLog.h"

#include "ui/cli/ConsoleUnit.h"

std::string AnsiFor(std::uint32_t color, std::uint8_t style) {
  std::string codes;
  if (style & fsBold) codes += "1;";
  if (style & fsItalic) codes += "3;";
  if (style & fsUnderline) codes += "4;";
  if (style & fsStrikeOut) codes += "9;";
  switch (color) {
    case clRed: codes += "31;"; break;
    case clGreen: codes += "32;"; break;
    case clBlue: codes += "34;"; break;
    case clBtnShadow: codes += "90;"; break;
    default: break;  // black shows as the terminal's own text colour
  }
  if (codes.empty()) return "";
  codes.pop_back();
  return "\033[" + codes + "m";
}

void TerminalLog::AppendAtEnd(const std::string& text, std::uint32_t color, int, std::uint8_t style) {
  if (BeforeWrite) BeforeWrite(BeforeWriteArg);
  if (!color_) {
    ConsoleWrite(out_, text);
  } else {
    // Colour each line separately so a line end never carries a colour into the next line.
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t nl = text.find('\n', pos);
      const std::size_t end = nl == std::string::npos ? text.size() : nl;
      if (end > pos) ConsoleWriteColored(out_, text.substr(pos, end - pos), color, style);
      if (nl == std::string::npos) break;
      ConsoleWrite(out_, "\n");
      pos = nl + 1;
    }
  }
  std::fflush(out_);
}
