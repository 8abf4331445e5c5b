#pragma once
// Several buses at once: a run (or census) per bus, each on a thread of its own with its own
// view, line, trace, cancel and journal. The calling thread stays the user-interface thread:
// it serves the workers' log hand-offs of every bus.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "run/CensusUnit.h"
#include "run/RunRecordUnit.h"
#include "run/UpgradeRunUnit.h"

// One piece of the log as a view takes it.
struct sBlockPiece {
  std::string Text;
  eLogKind Kind = eLogKind::Info;
};

// A log that hands on whole address blocks: everything from one address's start to the next
// (the run's start before the first, its summary after the last), so that the blocks of
// several buses never interleave. Any thread may write it.
class CBlockLog : public ILogView {
public:
  using Sink = std::function<void(const std::vector<sBlockPiece>&)>;
  explicit CBlockLog(Sink sink) : sink_(std::move(sink)) {}
  void AppendAtEnd(const std::string& text, eLogKind kind) override;
  // An address is taken up: what came before is a whole block.
  void StartBlock();
  // Hands on what is left.
  void Finish();

private:
  std::mutex m_;
  Sink sink_;
  std::vector<sBlockPiece> block_;
};

// One bus of a set: what the caller gives (the run's port, settings, image, trace and checksum
// book; its view) and what the run gives back. The cancel and the journal are the job's own.
struct sBusJob {
  sRunBus Bus;
  IRunView* View = nullptr;
  // This bus's own addresses (a second pass over a report of several buses): run instead of the
  // set's range or list, with this pass.
  std::vector<int> List;
  sRunPass Pass;
  std::atomic<bool> Cancel{false};
  CRunJournal Journal;
  std::atomic<bool> Done{false};
  sRunOutcome Run;
  sCensusOutcome Census;
};

// Runs the same range or list (or census of the range) on every bus at once, each with what its
// job gives (a job's own list instead of them), and returns when all have ended; pump is called on this thread about every pollMs
// meanwhile (progress, Ctrl-C). tries: the census's, as RunBusCensus takes it.
void RunOnBuses(std::vector<std::unique_ptr<sBusJob>>& jobs, bool census, int first, int last, bool serial,
                const std::vector<int>& list, int tries, const sRunTiming& timing, const std::function<void()>& pump);

// One rule for one bus and several. A run: 3 its port could not be opened or went away, 1 an
// address failed, 0 otherwise. A census: 3 likewise, 1 when not every address answered.
int BusExitStatus(const sRunOutcome& out);
int BusExitStatus(const sCensusOutcome& out);

// The summary after every bus has ended: its heading, a line per port (in the jobs' order), and
// for a load the total; each line whole with its kind. Worst: the worst port's BusExitStatus.
struct sBusSetSummary {
  std::vector<sBlockPiece> Lines;
  int Worst = 0;
};
sBusSetSummary BusSetSummary(const std::vector<std::unique_ptr<sBusJob>>& jobs, bool census);

// The trace file of one port: the given name with the port's name before its extension
// ("trace.txt" and COM5: "trace-COM5.txt"; /dev/ttyUSB0: "trace-dev-ttyUSB0.txt").
std::string TracePathForPort(const std::string& trace, const std::string& port);
