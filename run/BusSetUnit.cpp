#include "run/BusSetUnit.h"

#include <algorithm>
#include <thread>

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
  busTiming.PollMs = std::max(timing.PollMs, kBusPollMs);
  std::vector<std::thread> threads;
  for (auto& job : jobs) {
    sBusJob* j = job.get();
    threads.emplace_back([=, &busTiming, &list] {
      const sRunTiming& timing = busTiming;
      sRunBus bus = j->Bus;
      bus.Cancel = &j->Cancel;
      bus.Journal = &j->Journal;
      if (census)
        j->Census = RunBusCensus(*j->View, first, last, tries, timing, bus);
      else if (!list.empty())
        j->Run = RunAddressList(*j->View, list, timing, bus);
      else
        j->Run = RunSerialUpgrade(*j->View, first, last, serial, timing, bus);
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
  for (auto& t : threads) t.join();
  CheckSynchronize();
}
