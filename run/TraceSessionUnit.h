#pragma once
// A frame trace for one run or census: its header, where its file goes, and its life.
#include <string>
#include <vector>

#include "common/LogUnit.h"
#include "proto/FrameTraceUnit.h"


// Utility version, firmware identity, port and the settings in force; what: "load run" or
// "bus census"; triesOverride > 0: the attempts per request this run uses instead of
// PROTO_TRY_CNT.
// port: the bus's, when not the settings' COMPORT.
std::vector<std::string> TraceHeader(const std::string& what, int triesOverride = 0, const std::string& port = {});

// seedflash-trace-YYYYMMDD-HHMMSS.txt beside the executable; in the user's settings folder when
// the executable's folder cannot be written, in the temporary folder when neither can.
std::string TraceFilePathForNow();

// Writes the line a trace session started with a log keeps waiting, once; nothing otherwise.
void LogTraceNote(ILogView& log);

class CTraceSession {
public:
  CTraceSession() = default;
  ~CTraceSession() { Finish(); }
  CTraceSession(const CTraceSession&) = delete;
  CTraceSession& operator=(const CTraceSession&) = delete;

  // Creates the file. With a log, the line saying where it goes
  // (or that it could not be created) waits for LogTraceNote, so that it follows the run's
  // start marker.
  bool Start(const std::string& path, const std::string& what, ILogView* log, int triesOverride = 0,
             const std::string& port = {});
  // Writes the rest and stops tracing. False when any write to the file failed; with the log
  // of Start, says so there.
  bool Finish();
  const std::string& Path() const { return trace_.Path(); }
  // The trace to hand to the run or census; null when none was started.
  CFrameTrace* Trace() { return active_ ? &trace_ : nullptr; }
  // Whether a write to the file has failed so far.
  bool Failed() const { return trace_.Failed(); }

private:
  CFrameTrace trace_;
  ILogView* log_ = nullptr;
  bool active_ = false;
};
