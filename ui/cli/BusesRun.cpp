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
std::vector<std::unique_ptr<sBusJob>>* gJobs = nullptr;
std::vector<std::unique_ptr<CTraceSession>>* gTraces = nullptr;

// The terminal all buses share: whole blocks on stdout, one progress line per port on stderr.
class SharedTerminal {
public:
  SharedTerminal(const std::vector<std::string>& ports, bool color, bool bar)
      : log_(stdout, color), ports_(ports), percent_(ports.size(), 0), bar_(bar) {}

  void Block(const std::string& port, const std::vector<sBlockPiece>& pieces) {
    std::lock_guard<std::mutex> lock(m_);
    ClearBars();
    log_.AppendAtEnd("[" + port + "]\n", eLogKind::PortHeading);
    for (const auto& p : pieces) log_.AppendAtEnd(p.Text, p.Kind);
    DrawBars();
  }
  void SetProgress(std::size_t bus, int percent) {
    std::lock_guard<std::mutex> lock(m_);
    percent_[bus] = percent;
  }
  void Redraw() {
    std::lock_guard<std::mutex> lock(m_);
    ClearBars();
    DrawBars();
  }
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
      const int width = 30, filled = percent_[i] * width / 100;
      ConsolePrintf(stderr, "%s [%s%s] %3d%%\n", ports_[i].c_str(), std::string(filled, '#').c_str(),
                    std::string(width - filled, '.').c_str(), percent_[i]);
    }
    std::fflush(stderr);
    shown_ = true;
  }
  void ClearBars() {
    if (!bar_ || !shown_) return;
    // Up over the progress lines and erase them.
    ConsoleClearLinesAbove(stderr, static_cast<int>(ports_.size()));
    std::fflush(stderr);
    shown_ = false;
  }

  std::mutex m_;
  TerminalLog log_;
  std::vector<std::string> ports_;
  std::vector<int> percent_;
  bool bar_, shown_ = false;
};

class BusView : public IRunView {
public:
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
  void AddressStarted(int) override { log_.StartBlock(); }
  void Finish() { log_.Finish(); }

private:
  SharedTerminal& term_;
  std::size_t index_;
  CBlockLog log_;
};

int NotRun(const std::vector<sAddressRecord>& records) {
  int n = 0;
  for (const auto& r : records) n += r.Outcome == eAddrOutcome::NotRun;
  return n;
}

}  // namespace

int BusExitStatus(const sRunOutcome& out) {
  if (out.PortFailed || out.PortLost) return 3;
  return out.Failed > 0 ? 1 : 0;
}

int BusExitStatus(const sCensusOutcome& out) {
  if (out.PortFailed || out.PortLost) return 3;
  return out.AllAnswered() ? 0 : 1;
}

std::string TracePathForPort(const std::string& trace, const std::string& port) {
  std::string name;
  for (char c : port) {
    const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (keep) name += c;
    else if (!name.empty() && name.back() != '-') name += '-';
  }
  while (!name.empty() && name.back() == '-') name.pop_back();
  const std::size_t slash = trace.find_last_of("/\\");
  const std::size_t dot = trace.find_last_of('.');
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return hasExt ? trace.substr(0, dot) + "-" + name + trace.substr(dot) : trace + "-" + name;
}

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
    if (i < run.PortLists.size()) job->List = run.PortLists[i];
    if (i < run.PortPasses.size()) job->Pass = run.PortPasses[i];
    views.push_back(std::make_unique<BusView>(term, i, run.Ports[i]));
    job->View = views.back().get();
    traces.push_back(std::make_unique<CTraceSession>());
    if (!run.Trace.empty()) {
      const std::string path = TracePathForPort(run.Trace, run.Ports[i]);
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
    if (interrupts > 0 && !cancelled) {
      cancelled = true;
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
  int worst = 0;
  int loaded = 0, skipped = 0, failed = 0, notRun = 0;
  TerminalLog& log = term.Log();
  LogPlain(log, "---------- Итог по портам ----------\n", eLogKind::Heading);
  for (const auto& j : jobs) {
    const std::vector<sAddressRecord>& recs = run.Scan ? j->Census.Records : j->Run.Records;
    all.insert(all.end(), recs.begin(), recs.end());
    const bool lost = run.Scan ? j->Census.PortLost : j->Run.PortLost;
    const bool unusable = run.Scan ? j->Census.PortFailed : j->Run.PortFailed;
    const int rc = run.Scan ? BusExitStatus(j->Census) : BusExitStatus(j->Run);
    const char* const port = lost ? "; порт пропал" : unusable ? "; порт не открылся" : "";
    const eRedLine red = run.Scan ? eRedLine::BusCensusSummary : eRedLine::BusLoadSummary;
    std::string line;
    if (run.Scan) {
      const sCensusOutcome& c = j->Census;
      line = RedText(red, {j->Bus.Port, std::to_string(c.Found), std::to_string(c.Matching), std::to_string(c.Errors),
                            std::to_string(c.Silent), port});
    } else {
      const sRunOutcome& r = j->Run;
      const int nr = NotRun(recs);
      line = RedText(red, {j->Bus.Port, std::to_string(r.Loaded), std::to_string(r.Skipped), std::to_string(r.Failed),
                            std::to_string(nr), port});
      loaded += r.Loaded;
      skipped += r.Skipped;
      failed += r.Failed;
      notRun += nr;
    }
    worst = std::max(worst, rc);
    LogPlain(log, line + "\n", rc == 0 ? eLogKind::SummaryGood : RedLineKind(red));
  }
  if (!run.Scan)
    LogPlain(log,
             RedText(eRedLine::BusTotal, {std::to_string(loaded), std::to_string(skipped), std::to_string(failed),
                                          std::to_string(notRun)}) +
                 "\n",
             worst == 0 ? eLogKind::SummaryGood : RedLineKind(eRedLine::BusTotal));

  if (!run.Report.empty() && !WriteReportFile(run.Report, all, run.ReportForm)) {
    ConsolePrintf(stderr, "seedflash-cli: не удалось записать отчёт в «%s»\n", run.Report.c_str());
    worst = std::max(worst, 1);
  }
  if (!traced) worst = std::max(worst, 1);
  return worst;
}

bool BusesRunning() {
  std::lock_guard<std::mutex> lock(gBusesMutex);
  return gJobs != nullptr;
}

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
  for (auto& j : *gJobs)
    if (j->Bus.Trace) j->Bus.Trace->Flush();
}
