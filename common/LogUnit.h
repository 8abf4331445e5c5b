#pragma once
// The progress log: pieces of text with colour, size and style, always appended at the end.
#include <cstdint>
#include <string>

#include "common/PlatformUnit.h"

// Colours as 0x00BBGGRR, or 0xFF0000nn for system colour nn.
constexpr std::uint32_t clBlack = 0x000000;
constexpr std::uint32_t clRed = 0x0000FF;
constexpr std::uint32_t clGreen = 0x008000;
constexpr std::uint32_t clBlue = 0xFF0000;
constexpr std::uint32_t clBtnShadow = 0xFF000010;

// Style bits.
constexpr std::uint8_t fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8;

// The RGB a colour value stands for (system colours resolved to their usual look).
std::uint32_t ColorToRgb(std::uint32_t color);  // 0x00RRGGBB

class ILogView {
public:
  virtual ~ILogView() = default;
  // Appends text (UTF-8, "\n" ends a paragraph) at the very end with these attributes,
  // whatever the caret or selection, then scrolls to the end.
  virtual void AppendAtEnd(const std::string& text, std::uint32_t color, int size, std::uint8_t style) = 0;
};

// time, " ", text, "\n"
void LogStamped(ILogView& view, const std::string& text, std::uint32_t color, int size, std::uint8_t style);
// text unchanged
void LogPlain(ILogView& view, const std::string& text, std::uint32_t color, int size, std::uint8_t style);
// A worker's line: time, ".", three-digit milliseconds, " ", text, "\n"
std::string WorkerLogLine(const std::string& text);
// The same for a given moment.
std::string WorkerLogLineAt(const sTimeOfDay& t, const std::string& text);
