#include "ui/cli/TerminalLog.h"

#include "ui/cli/ConsoleUnit.h"

sTermLook TermLookOf(eLogKind kind) {
  switch (kind) {
    case eLogKind::Info:
    case eLogKind::Request: return {"", 0};  // black shows as the terminal's own text colour
    case eLogKind::Step: return {"90", 0x8};
    case eLogKind::Success: return {"32", 0xA};
    case eLogKind::Failure: return {"31", 0xC};
    case eLogKind::Urgent: return {"1;31", 0xC};
    // Plain blue is hard to read on a console's black: cyan there.
    case eLogKind::Note: return {"34", 0xB};
    case eLogKind::Heading:
    case eLogKind::Summary: return {"1", 0};
    case eLogKind::SummaryGood: return {"1;32", 0xA};
    case eLogKind::SummaryOther:
    case eLogKind::PortHeading: return {"1;34", 0xB};
    case eLogKind::SummaryBad: return {"1;31", 0xC};
  }
  return {"", 0};
}

std::string AnsiFor(eLogKind kind) {
  const std::string codes = TermLookOf(kind).Sgr;
  return codes.empty() ? "" : "\033[" + codes + "m";
}

void TerminalLog::AppendAtEnd(const std::string& text, eLogKind kind) {
  if (BeforeWrite) BeforeWrite(BeforeWriteArg);
  if (!color_) {
    ConsoleWrite(out_, text);
  } else {
    // Colour each line separately so a line end never carries a colour into the next line.
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t nl = text.find('\n', pos);
      const std::size_t end = nl == std::string::npos ? text.size() : nl;
      if (end > pos) ConsoleWriteColored(out_, text.substr(pos, end - pos), kind);
      if (nl == std::string::npos) break;
      ConsoleWrite(out_, "\n");
      pos = nl + 1;
    }
  }
  std::fflush(out_);
}
