#pragma once
// A log view that keeps each piece with its kind, for assertions.
#include <mutex>
#include <string>
#include <vector>
#include "common/LogUnit.h"

struct LogPiece {
  std::string text;
  eLogKind kind;
};

class RecordingLog : public ILogView {
public:
  void AppendAtEnd(const std::string& text, eLogKind kind) override;
  std::vector<LogPiece> pieces() const;
  // The whole text as written.
  std::string text() const;
  // Text of each piece with the time stamp ("H:MM:SS " or "H:MM:SS.mmm ") and the final
  // "\n" cut off; handy for comparing sequences.
  std::vector<std::string> bodies() const;
  void clear();

private:
  mutable std::mutex m_;
  std::vector<LogPiece> pieces_;
};

// Strips a leading "H:MM:SS " or "H:MM:SS.mmm " stamp; returns the text unchanged without one.
std::string StripStamp(const std::string& line);
