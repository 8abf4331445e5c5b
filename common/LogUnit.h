#pragma once
// The progress log: pieces of text, each of a kind, always appended at the end. The core says
// what a line is; each front end gives the kinds their looks.
#include <cstdint>
#include <string>

#include "common/PlatformUnit.h"

// What a piece of the log is to its reader.
enum class eLogKind : std::uint8_t {
  Info,          // the course of the work: a line of its own, an address's heading
  Request,       // a worker's request, its verdict to follow
  Step,          // a worker's step, or a detail of the work in progress
  Success,       // it worked
  Failure,       // it failed, or the technician has something to do
  Urgent,        // a sensor left in its bootloader: to be restored first
  Note,          // a completion code; a sensor of another type found by a census
  Heading,       // the lines that open and close a run or a census
  Summary,       // a summary line with nothing to flag
  SummaryGood,   // a summary line of what went well
  SummaryOther,  // a summary line of sensors of another type
  SummaryBad,    // a summary line of what went wrong or was left
  PortHeading,   // the port a block of the log comes from (several buses at once)
};
constexpr int kLogKinds = static_cast<int>(eLogKind::PortHeading) + 1;

// Colours as 0x00BBGGRR, or 0xFF0000nn for system colour nn.
constexpr std::uint32_t clBlack = 0x000000;
constexpr std::uint32_t clRed = 0x0000FF;
constexpr std::uint32_t clGreen = 0x008000;
constexpr std::uint32_t clBlue = 0xFF0000;
constexpr std::uint32_t clBtnShadow = 0xFF000010;

// Style bits.
constexpr std::uint8_t fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8;

// How a window shows a piece: colour, size in points, style bits.
struct sLogLook {
  std::uint32_t Color = clBlack;
  int Size = 8;
  std::uint8_t Style = 0;
  bool operator==(const sLogLook&) const = default;
};
// The windows' look of each kind (both windows and the saved log use it).
sLogLook LogLookOf(eLogKind kind);

// The RGB a colour value stands for (system colours resolved to their usual look).
std::uint32_t ColorToRgb(std::uint32_t color);  // 0x00RRGGBB

class ILogView {
public:
  virtual ~ILogView() = default;
  // Appends text (UTF-8, "\n" ends a paragraph) of this kind at the very end, whatever the
  // caret or selection, then scrolls to the end.
  virtual void AppendAtEnd(const std::string& text, eLogKind kind) = 0;
};

// time, " ", text, "\n"
void LogStamped(ILogView& view, const std::string& text, eLogKind kind);
// text unchanged
void LogPlain(ILogView& view, const std::string& text, eLogKind kind);
// A worker's line: time, ".", three-digit milliseconds, " ", text, "\n"
std::string WorkerLogLine(const std::string& text);
// The same for a given moment.
std::string WorkerLogLineAt(const sTimeOfDay& t, const std::string& text);
