#pragma once
// A frame trace for one run or census: its header, where its file goes, and its life.
#include <string>
#include <vector>

#include "common/LogUnit.h"
#include "proto/FrameTraceUnit.h"
#include "run/RunSessionUnit.h"

// Utility version, firmware identity, port and the settings in force, all of the run the trace
// is for; what: "load run" or "bus census"; triesOverride > 0: the attempts per request this
// run uses instead of its settings' PROTO_TRY_CNT.
std::vector<std::string> TraceHeader(const std::string& what, const sRunBus& run, int triesOverride = 0);

// seedflash-trace-YYYYMMDD-HHMMSS.txt beside the executable; in the user's settings folder when
// the executable's folder cannot be written, in the temporary folder when neither can.
std::string TraceFilePathForNow();

class CTraceSession {
public:
  CTraceSession() = default;
  ~CTraceSession() { Finish(); }
  CTraceSession(const CTraceSession&) = delete;
  CTraceSession& operator=(const CTraceSession&) = delete;

  // Creates the file, its header describing run. With a log, the line saying where it goes
  // (or that it could not be created) is for the run to write after its start marker.
  bool Start(const std::string& path, const std::string& what, ILogView* log, const sRunBus& run,
             int triesOverride = 0);
  // The trace, if one was started, and the line about it, into the run.
  void HandTo(sRunBus& run);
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
  std::string note_;
  eLogKind noteKind_ = eLogKind::Info;
};
