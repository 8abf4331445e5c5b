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
  return ((color & 0xFF) << 16) | (color & 0xFF00) | ((color >> 16) & 0xFF);
}

void LogStamped(ILogView& view, const std::string& text, std::uint32_t color, int size, std::uint8_t style) {
  view.AppendAtEnd(FormatTimeOfDay(NowTimeOfDay()) + " " + text + "\n", color, size, style);
}

void LogPlain(ILogView& view, const std::string& text, std::uint32_t color, int size, std::uint8_t style) {
  view.AppendAtEnd(text, color, size, style);
}

std::string WorkerLogLine(const std::string& text) {
  return WorkerLogLineAt(NowTimeOfDay(), text);  // one moment for the time and its milliseconds
}

std::string WorkerLogLineAt(const sTimeOfDay& t, const std::string& text) {
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03d ", t.Millisecond);
  return FormatTimeOfDay(t) + ms + text + "\n";
}
