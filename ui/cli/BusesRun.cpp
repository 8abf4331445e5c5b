/*
 * Runs a load or a census on several serial ports at once and returns one exit status. RunBuses
 * builds a job, a view and a trace session per port, gives the jobs to RunOnBuses, and then writes
 * the summary and the report. Log blocks from each bus pass through its BusView into one
 * SharedTerminal, whose mutex keeps them whole and apart from the progress lines. While the buses
 * run, gJobs points at RunBuses' own jobs so that the snapshot and flush functions can reach them
 * under gBusesMutex.
 */
#include "ui/cli/BusesRun.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "common/RedLineUnit.h"
#include "proto/FrameTraceUnit.h"
#include "run/BusSetUnit.h"
#include "run/TraceSessionUnit.h"
#include "ui/cli/ConsoleUnit.h"
#include "ui/cli/TerminalLog.h"

namespace {

// The buses of the run in progress, for a stop at once.
std::mutex gBusesMutex;
// Null except while RunBuses has its jobs registered. The vector is a local of RunBuses, so hold
// gBusesMutex for as long as the pointer is in use, not just while reading it.
std::vector<std::unique_ptr<sBusJob>>* gJobs = nullptr;
std::vector<std::unique_ptr<CTraceSession>>* gTraces = nullptr;

// The terminal all buses share: whole blocks on stdout, one progress line per port on stderr.
class SharedTerminal {
public:
  SharedTerminal(const std::vector<std::string>& ports, bool color, bool bar)
      : log_(stdout, color), ports_(ports), percent_(ports.size(), 0), bar_(bar) {}

  // One lock covers the heading and all pieces, so blocks from two ports cannot mix. The bars are
  // erased first and drawn again after, which keeps them below the log.
  void Block(const std::string& port, const std::vector<sBlockPiece>& pieces) {
    std::lock_guard<std::mutex> lock(m_);
    ClearBars();
    log_.AppendAtEnd("[" + port + "]\n", eLogKind::PortHeading);
    for (const auto& p : pieces) log_.AppendAtEnd(p.Text, p.Kind);
    DrawBars();
  }
  // Only stores the value; it appears with the next Redraw or Block, so frequent reports cost no
  // terminal output.
  void SetProgress(std::size_t bus, int percent) {
    std::lock_guard<std::mutex> lock(m_);
    percent_[bus] = percent;
  }
  void Redraw() {
    std::lock_guard<std::mutex> lock(m_);
    ClearBars();
    DrawBars();
  }
  // Erase first, then switch off: ClearBars does nothing once bar_ is false. Afterwards Redraw and
  // Block draw no more bars.
  void Done() {
    std::lock_guard<std::mutex> lock(m_);
    ClearBars();
    bar_ = false;
  }
  TerminalLog& Log() { return log_; }

private:
  void DrawBars() {
    if (!bar_) return;
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      // Integer division rounds down: 50% fills 15 of 30 cells, 99% fills 29, and only 100% fills
      // all. Percent has to be within 0 to 100, or one of the two string lengths would be
      // negative.
      const int width = 30, filled = percent_[i] * width / 100;
      ConsolePrintf(stderr, "%s [%s%s] %3d%%\n", ports_[i].c_str(), std::string(filled, '#').c_str(),
                    std::string(width - filled, '.').c_str(), percent_[i]);
    }
    std::fflush(stderr);
    shown_ = true;
  }
  void ClearBars() {
    // Without the shown_ check, a second clear in a row would erase log lines above the bars.
    if (!bar_ || !shown_) return;
    // Up over the progress lines and erase them.
    ConsoleClearLinesAbove(stderr, static_cast<int>(ports_.size()));
    std::fflush(stderr);
    shown_ = false;
  }

  // Guards the percentages, the bar flags and the order of output; DrawBars and ClearBars expect
  // it to be held already.
  std::mutex m_;
  TerminalLog log_;
  std::vector<std::string> ports_;
  std::vector<int> percent_;
  bool bar_, shown_ = false;
};

class BusView : public IRunView {
public:
  // The port name is captured by value because the callback outlives the constructor's reference.
  // Capturing this means a view must stay at its address, which the unique_ptr in RunBuses
  // ensures.
  BusView(SharedTerminal& term, std::size_t index, const std::string& port)
      : term_(term), index_(index), log_([this, port](const std::vector<sBlockPiece>& b) { term_.Block(port, b); }) {}
  void SetInputsEnabled(bool) override {}
  void SetProgressVisible(bool) override {}
  void SetProgress(int percent) override { term_.SetProgress(index_, percent); }
  void SetCancelVisible(bool) override {}
  void SetCancelEnabled(bool) override {}
  // The bus runs on a thread of its own: the user-interface thread serves the hand-offs.
  void ProcessMessages() override {}
  ILogView& Log() override { return log_; }
  // Starts a new block for each address, so that its lines reach the terminal together.
  void AddressStarted(int) override { log_.StartBlock(); }
  void Finish() { log_.Finish(); }

private:
  SharedTerminal& term_;
  std::size_t index_;
  CBlockLog log_;
};

}  // namespace

// The terminal is declared before the views, which hold a reference to it, so it is destroyed
// after them.
int RunBuses(const sBusesRun& run, std::atomic<int>& interrupts) {
  SharedTerminal term(run.Ports, run.Color, run.Bar);
  std::vector<std::unique_ptr<sBusJob>> jobs;
  std::vector<std::unique_ptr<BusView>> views;
  std::vector<std::unique_ptr<CTraceSession>> traces;
  bool traced = true;
  for (std::size_t i = 0; i < run.Ports.size(); ++i) {
    auto job = std::make_unique<sBusJob>();
    job->Bus.Port = run.Ports[i];
    job->Bus.Settings = run.Settings;
    job->Bus.Firmware = run.Firmware;
    job->Bus.ChecksumBook = run.ChecksumBook;
    // PortLists and PortPasses may be empty or shorter than Ports; a port without an entry keeps
    // the job's defaults.
    if (i < run.PortLists.size()) job->List = run.PortLists[i];
    if (i < run.PortPasses.size()) job->Pass = run.PortPasses[i];
    views.push_back(std::make_unique<BusView>(term, i, run.Ports[i]));
    job->View = views.back().get();
    // Added even when no trace was asked for, so that traces stays in step with the ports by
    // index.
    traces.push_back(std::make_unique<CTraceSession>());
    if (!run.Trace.empty()) {
      const std::string path = TracePathForPort(run.Trace, run.Ports[i]);
      // A trace that cannot be started ends everything with status 2 before any bus runs and
      // before the globals are set.
      if (!traces.back()->Start(path, run.Scan ? "bus census" : "load run", nullptr, job->Bus,
                                run.Scan ? run.Tries : 0) ||
          traces.back()->Failed()) {
        ConsolePrintf(stderr, "seedflash-cli: --trace: не удалось записать трассу обмена в «%s»\n", path.c_str());
        return 2;
      }
      traces.back()->HandTo(job->Bus);
    }
    jobs.push_back(std::move(job));
  }
  {
    std::lock_guard<std::mutex> lock(gBusesMutex);
    gJobs = &jobs;
    gTraces = &traces;
  }

  bool cancelled = false;
  RunOnBuses(jobs, run.Scan, run.First, run.Last, run.Serial, run.List, run.Tries, run.Timing, [&] {
    // The flag makes this happen once, although the callback runs repeatedly and the count stays
    // above zero.
    if (interrupts > 0 && !cancelled) {
      cancelled = true;
      // Takes the bars away for the rest of the run, so the message is not erased by the next
      // redraw.
      term.Done();
      ConsoleWrite(stderr,
                   "seedflash-cli: cancelling after the current address on every port (Ctrl-C again to stop at once)\n");
      for (auto& j : jobs) j->Cancel = true;
    }
    term.Redraw();
  });
  for (auto& v : views) v->Finish();
  term.Done();

  {
    std::lock_guard<std::mutex> lock(gBusesMutex);
    // Cleared under the lock before the jobs go out of scope, so a later snapshot finds null
    // instead of a dead vector.
    gJobs = nullptr;
    gTraces = nullptr;
  }
  for (std::size_t i = 0; i < traces.size(); ++i)
    if (!run.Trace.empty() && !traces[i]->Finish()) {
      ConsolePrintf(stderr, "seedflash-cli: не удалось записать трассу обмена в «%s»\n", traces[i]->Path().c_str());
      traced = false;
    }

  // Per port, then in total.
  std::vector<sAddressRecord> all;
  for (const auto& j : jobs) {
    const std::vector<sAddressRecord>& recs = run.Scan ? j->Census.Records : j->Run.Records;
    all.insert(all.end(), recs.begin(), recs.end());
  }
  const sBusSetSummary summary = BusSetSummary(jobs, run.Scan);
  for (const auto& line : summary.Lines) LogPlain(term.Log(), line.Text, line.Kind);
  int worst = summary.Worst;

  if (!run.Report.empty() && !WriteReportFile(run.Report, all, run.ReportForm)) {
    ConsolePrintf(stderr, "seedflash-cli: не удалось записать отчёт в «%s»\n", run.Report.c_str());
    // Raises 0 to 1 but leaves a worse status, such as 3, as it is.
    worst = std::max(worst, 1);
  }
  if (!traced) worst = std::max(worst, 1);
  return worst;
}

bool BusesRunning() {
  std::lock_guard<std::mutex> lock(gBusesMutex);
  return gJobs != nullptr;
}

// Reads each job's Journal, not the final Records, so it can be called during the run; with no run
// it returns an empty list.
std::vector<sAddressRecord> BusesSnapshot() {
  std::lock_guard<std::mutex> lock(gBusesMutex);
  std::vector<sAddressRecord> all;
  if (!gJobs) return all;
  for (auto& j : *gJobs) {
    const auto recs = j->Journal.Snapshot();
    all.insert(all.end(), recs.begin(), recs.end());
  }
  return all;
}

void FlushBusTraces() {
  std::lock_guard<std::mutex> lock(gBusesMutex);
  if (!gJobs) return;
  // A job's Trace is null when the run writes no trace, hence the check.
  for (auto& j : *gJobs)
    if (j->Bus.Trace) j->Bus.Trace->Flush();
}
