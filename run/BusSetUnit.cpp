/*
 * Starts a thread per bus job and keeps the calling thread serving synchronised calls and the
 * caller's pump until every job has set its Done flag. Results stay in the jobs, so the summary
 * may be built only after the run function has returned. Each outcome is reduced to an exit
 * status, and the highest one becomes the status of the whole set. A mutex-guarded log buffer and
 * the naming of trace files per port complete it.
 */
#include "run/BusSetUnit.h"

#include <algorithm>
#include <thread>

#include "common/RedLineUnit.h"
#include "common/ThreadUnit.h"

void CBlockLog::AppendAtEnd(const std::string& text, eLogKind kind) {
  std::lock_guard<std::mutex> lock(m_);
  block_.push_back({text, kind});
}

void CBlockLog::StartBlock() { Finish(); }

void CBlockLog::Finish() {
  std::vector<sBlockPiece> whole;
  {
    std::lock_guard<std::mutex> lock(m_);
    // Swapping empties the block under the lock, while the sink runs after its release: a slow
    // sink holds up no writer, and one that logs here again does not deadlock.
    whole.swap(block_);
  }
  if (!whole.empty()) sink_(whole);
}

namespace {
constexpr int kBusPollMs = 100;
}  // namespace

void RunOnBuses(std::vector<std::unique_ptr<sBusJob>>& jobs, bool census, int first, int last, bool serial,
                const std::vector<int>& list, int tries, const sRunTiming& timing, const std::function<void()>& pump) {
  // A bus's own thread pumps no window: it only hands its worker's progress on, which a person
  // reads ten times a second at most. Its steps still follow each other at once: a worker's
  // end ends the wait.
  sRunTiming busTiming = timing;
  // A PollMs of 20 becomes 100, one of 250 stays; the calling thread's loop below keeps the
  // caller's own value.
  busTiming.PollMs = std::max(timing.PollMs, kBusPollMs);
  std::vector<std::thread> threads;
  for (auto& job : jobs) {
    sBusJob* j = job.get();
    // The references stay valid because every thread is joined before this function returns; j is
    // copied since the loop variable moves on.
    threads.emplace_back([=, &busTiming, &list] {
      const sRunTiming& timing = busTiming;
      sRunBus bus = j->Bus;
      bus.Cancel = &j->Cancel;
      bus.Journal = &j->Journal;
      // A bus's own addresses (a second pass) before the set's.
      const std::vector<int>& addresses = j->List.empty() ? list : j->List;
      // A census always covers first to last and ignores both lists; a load falls back to that
      // range only when both lists are empty.
      if (census)
        j->Census = RunBusCensus(*j->View, first, last, tries, timing, bus);
      else if (!addresses.empty())
        j->Run = RunAddressList(*j->View, addresses, timing, bus, j->Pass);
      else
        j->Run = RunSerialUpgrade(*j->View, first, last, serial, timing, bus, j->Pass);
      // Set last, after the result is stored, since the waiting loop takes it as the end of the
      // job.
      j->Done = true;
    });
  }
  // The workers of every bus hand their log lines to this thread.
  for (;;) {
    CheckSynchronize();
    if (pump) pump();
    bool all = true;
    for (auto& job : jobs) all = all && job->Done.load();
    if (all) break;
    WaitForSyncCall(static_cast<std::uint32_t>(timing.PollMs));
  }
  // Joining only now matters: a thread joined earlier would leave the workers' hand-offs unserved.
  // The call after it takes what was queued since the loop's last round.
  for (auto& t : threads) t.join();
  CheckSynchronize();
}

int BusExitStatus(const sRunOutcome& out) {
  // Port trouble outranks failed addresses: a lost port with two failures gives 3, not 1.
  if (out.PortFailed || out.PortLost) return 3;
  return out.Failed > 0 ? 1 : 0;
}

int BusExitStatus(const sCensusOutcome& out) {
  if (out.PortFailed || out.PortLost) return 3;
  return out.AllAnswered() ? 0 : 1;
}

namespace {
int NotRun(const std::vector<sAddressRecord>& records) {
  int n = 0;
  for (const auto& r : records) n += r.Outcome == eAddrOutcome::NotRun;
  return n;
}
}  // namespace

sBusSetSummary BusSetSummary(const std::vector<std::unique_ptr<sBusJob>>& jobs, bool census) {
  sBusSetSummary out;
  int loaded = 0, skipped = 0, failed = 0, notRun = 0;
  out.Lines.push_back({"---------- Итог по портам ----------\n", eLogKind::Heading});
  for (const auto& j : jobs) {
    const bool lost = census ? j->Census.PortLost : j->Run.PortLost;
    const bool unusable = census ? j->Census.PortFailed : j->Run.PortFailed;
    const int rc = census ? BusExitStatus(j->Census) : BusExitStatus(j->Run);
    // When both flags are set, the lost port is the one named.
    const char* const port = lost ? "; порт пропал" : unusable ? "; порт не открылся" : "";
    const eRedLine red = census ? eRedLine::BusCensusSummary : eRedLine::BusLoadSummary;
    std::string line;
    if (census) {
      const sCensusOutcome& c = j->Census;
      line = RedText(red, {j->Bus.Port, std::to_string(c.Found), std::to_string(c.Matching), std::to_string(c.Errors),
                            std::to_string(c.Silent), port});
    } else {
      const sRunOutcome& r = j->Run;
      const int nr = NotRun(r.Records);
      line = RedText(red, {j->Bus.Port, std::to_string(r.Loaded), std::to_string(r.Skipped), std::to_string(r.Failed),
                            std::to_string(nr), port});
      loaded += r.Loaded;
      skipped += r.Skipped;
      failed += r.Failed;
      notRun += nr;
    }
    out.Worst = std::max(out.Worst, rc);
    out.Lines.push_back({line + "\n", rc == 0 ? eLogKind::SummaryGood : RedLineKind(red)});
  }
  if (!census)
    out.Lines.push_back({RedText(eRedLine::BusTotal, {std::to_string(loaded), std::to_string(skipped),
                                                      std::to_string(failed), std::to_string(notRun)}) +
                             "\n",
                         out.Worst == 0 ? eLogKind::SummaryGood : RedLineKind(eRedLine::BusTotal)});
  return out;
}

std::string TracePathForPort(const std::string& trace, const std::string& port) {
  std::string name;
  for (char c : port) {
    // A run of other characters becomes one dash, and none is left at either end: "/dev/ttyUSB0"
    // gives "dev-ttyUSB0".
    const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (keep) name += c;
    else if (!name.empty() && name.back() != '-') name += '-';
  }
  while (!name.empty() && name.back() == '-') name.pop_back();
  const std::size_t slash = trace.find_last_of("/\\");
  const std::size_t dot = trace.find_last_of('.');
  // A dot counts only inside the file name and not as its first character after a slash:
  // "runs.d/trace" with COM5 becomes "runs.d/trace-COM5".
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return hasExt ? trace.substr(0, dot) + "-" + name + trace.substr(dot) : trace + "-" + name;
}
