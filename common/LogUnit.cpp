/*
 * Builds the text of log entries and picks how each kind looks. Text, stamped with the current
 * time or left as it is, goes to the given ILogView together with its kind; a window can then look
 * up that kind's style and turn its colour into RGB. Worker lines are returned as strings, for the
 * caller to deliver.
 */
#include "common/LogUnit.h"

#include <cstdio>

#include "common/PlatformUnit.h"

std::uint32_t ColorToRgb(std::uint32_t color) {
  if ((color & 0xFF000000u) == 0xFF000000u) {
    // System colours in their customary look.
    switch (color & 0xFF) {
      case 15: return 0xF0F0F0;  // button face
      case 16: return 0xA0A0A0;  // button shadow
      case 8: return 0x000000;   // window text
      default: return 0x808080;
    }
  }
  // Swaps the red and blue bytes: clBlue, 0xFF0000, becomes 0x0000FF.
  return ((color & 0xFF) << 16) | (color & 0xFF00) | ((color >> 16) & 0xFF);
}

sLogLook LogLookOf(eLogKind kind) {
  switch (kind) {
    case eLogKind::Info:
    case eLogKind::Request: return {clBlack, 8, 0};
    case eLogKind::Step: return {clBtnShadow, 8, 0};
    case eLogKind::Success: return {clGreen, 8, 0};
    case eLogKind::Failure: return {clRed, 8, 0};
    case eLogKind::Urgent: return {clRed, 8, fsBold};
    case eLogKind::Note: return {clBlue, 8, 0};
    case eLogKind::Heading:
    case eLogKind::Summary: return {clBlack, 10, fsBold};
    case eLogKind::SummaryGood: return {clGreen, 10, fsBold};
    case eLogKind::SummaryOther:
    case eLogKind::PortHeading: return {clBlue, 10, fsBold};
    case eLogKind::SummaryBad: return {clRed, 10, fsBold};
  }
  // Reached for a value outside the enum: plain black, 8 points.
  return {};
}

void LogStamped(ILogView& view, const std::string& text, eLogKind kind) {
  view.AppendAtEnd(FormatTimeOfDay(NowTimeOfDay()) + " " + text + "\n", kind);
}

void LogPlain(ILogView& view, const std::string& text, eLogKind kind) { view.AppendAtEnd(text, kind); }

std::string WorkerLogLine(const std::string& text) {
  return WorkerLogLineAt(NowTimeOfDay(), text);  // one moment for the time and its milliseconds
}

std::string WorkerLogLineAt(const sTimeOfDay& t, const std::string& text) {
  char ms[8];
  // 0 to 999 takes five characters and the terminator: 42 gives ".042 ".
  std::snprintf(ms, sizeof ms, ".%03d ", t.Millisecond);
  return FormatTimeOfDay(t) + ms + text + "\n";
}
