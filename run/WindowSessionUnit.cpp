#include "run/WindowSessionUnit.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "common/FwFileUnit.h"
#include "common/GlobalsUnit.h"
#include "common/UiRulesUnit.h"
#include "run/CensusUnit.h"
#include "run/ChecksumBookUnit.h"
#include "run/TraceSessionUnit.h"
#include "run/UpgradeRunUnit.h"

void IWindowView::LogBlock(const std::string& port, const std::vector<sBlockPiece>& pieces) {
  Log().AppendAtEnd("[" + port + "]\n", eLogKind::PortHeading);
  for (const auto& p : pieces) Log().AppendAtEnd(p.Text, p.Kind);
}

namespace {

// What one bench bus's run shows, from the bus's own thread: whole blocks and the progress,
// both kept for the window's thread to take. The window's controls are the session's.
class BenchBusView : public IRunView {
public:
  using Sink = std::function<void(const std::vector<sBlockPiece>&)>;
  explicit BenchBusView(Sink sink) : log_(std::move(sink)) {}
  void SetInputsEnabled(bool) override {}
  void SetProgressVisible(bool) override {}
  void SetProgress(int percent) override { percent_ = percent; }
  void SetCancelVisible(bool) override {}
  void SetCancelEnabled(bool) override {}
  void ProcessMessages() override {}  // the window's thread serves every bus's hand-offs
  ILogView& Log() override { return log_; }
  void AddressStarted(int) override { log_.StartBlock(); }
  void Finish() { log_.Finish(); }
  int Percent() const { return percent_; }

private:
  CBlockLog log_;
  std::atomic<int> percent_{0};
};

// The blocks every bus has finished, in the order they were finished, for the window's thread.
class BlockQueue {
public:
  void Put(int bus, const std::vector<sBlockPiece>& block) {
    std::lock_guard<std::mutex> lock(m_);
    blocks_.emplace_back(bus, block);
  }
  std::vector<std::pair<int, std::vector<sBlockPiece>>> Take() {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<std::pair<int, std::vector<sBlockPiece>>> out;
    out.swap(blocks_);
    return out;
  }

private:
  std::mutex m_;
  std::vector<std::pair<int, std::vector<sBlockPiece>>> blocks_;
};

eBusState BusStateOf(const sRunOutcome& out) {
  switch (BusExitStatus(out)) {
    case 0: return eBusState::Good;
    case 1: return eBusState::Failed;
    default: return eBusState::PortFailed;
  }
}

}  // namespace

const char* BusStateText(eBusState state) {
  switch (state) {
    case eBusState::Running: return "идёт";
    case eBusState::Good: return "готово";
    case eBusState::Failed: return "есть неудачи";
    case eBusState::PortFailed: return "порт недоступен";
  }
  return "";
}

std::vector<std::string> CWindowSession::BenchPorts() {
  const std::vector<std::string>& ports = sProtoSettings.ComPorts;
  return ports.size() >= 2 ? ports : std::vector<std::string>{};
}

void CWindowSession::ShowNextPort() {
  const std::vector<std::string> bench = BenchPorts();
  view_.ShowPort(bench.empty() ? LoadPortText(sProtoSettings.ComPort) : LoadPortsText(bench));
}

bool CWindowSession::BenchRetryAvailable() const { return !benchLeft_.empty() && benchKey_ == RetryConditionsKey(); }

sRunBus CWindowSession::StartRun(CTraceSession& trace, const char* what) {
  sRunBus bus = runs_.Bus(ChecksumBookPathBeside(ConfigFilePath()));
  view_.ShowPort(LoadPortText(bus.Port));  // the port this run takes, whoever set it
  // With the trace setting on, a trace file for this run, named in the log.
  if (sProtoSettings.TraceFrames) trace.Start(TraceFilePathForNow(), what, &view_.Log(), bus);
  trace.HandTo(bus);
  return bus;
}

sWindowControls CWindowSession::Controls() const {
  sWindowControls c;
  const bool idle = !running_;
  c.Inputs = idle;
  c.Census = idle;
  c.OpenFw = idle;
  c.EmbeddedFw = idle && FwFileInUse() != nullptr;
  c.RetryFailed = idle && (retry_.Available() || BenchRetryAvailable());
  c.SaveReport = !lastRecords_.empty();
  return c;
}

void CWindowSession::SetInputsEnabled(bool enabled) {
  if (!enabled) view_.ParkFocus();
  running_ = !enabled;
  view_.ShowControls(Controls());
}

void CWindowSession::Refresh() {
  view_.ShowControls(Controls());
  ShowNextPort();
  // Another choice of ports: the progresses of the last bench go (never under a run).
  if (!running_ && !busesShown_.empty() && busesShown_ != BenchPorts()) {
    busesShown_.clear();
    view_.ShowBuses({});
  }
}

void CWindowSession::Over(std::vector<sAddressRecord> records) {
  lastRecords_ = std::move(records);
  // After a census on COMPORT the label names the bench again.
  if (!BenchPorts().empty()) ShowNextPort();
  view_.ShowControls(Controls());
  view_.GiveFocusBack();
}

void CWindowSession::Load(const sAddressInputs& inputs) {
  if (running_) return;
  retry_.Clear();  // a new run replaces the last one's offer
  benchLeft_.clear();
  benchHeard_.clear();
  if (const std::vector<std::string> ports = BenchPorts(); !ports.empty()) {
    std::vector<std::unique_ptr<sBusJob>> jobs;
    for (const auto& port : ports) {
      jobs.push_back(std::make_unique<sBusJob>());
      jobs.back()->Bus.Port = port;
      jobs.back()->Pass.OfferRetry = true;
    }
    std::vector<sAddressRecord> records = RunBench(jobs, inputs);
    bool offered = false;
    for (const auto& j : jobs) {
      offered = offered || RetryApplies(j->Run);
      benchHeard_[j->Bus.Port] = j->Run.AnyAnswer;
    }
    if (offered) benchLeft_ = AddressesToRetryByPort(records);
    benchKey_ = RetryConditionsKey();
    pass_ = 1;
    for (auto& r : records) r.Pass = pass_;
    Over(std::move(records));
    return;
  }
  if (!busesShown_.empty()) {  // the one-port look back
    busesShown_.clear();
    view_.ShowBuses({});
  }
  CTraceSession trace;
  const sRunBus bus = StartRun(trace, "load run");
  sRunOutcome out = RunSerialUpgrade(*this, inputs.First, inputs.Last, inputs.Serial, Timing, bus, sRunPass{"", true});
  trace.Finish();
  retry_.After(out);
  pass_ = 1;
  for (auto& r : out.Records) r.Pass = pass_;
  Over(std::move(out.Records));
}

std::vector<sAddressRecord> CWindowSession::RunBench(std::vector<std::unique_ptr<sBusJob>>& jobs,
                                                     const sAddressInputs& inputs) {
  std::vector<std::string> ports;
  for (const auto& j : jobs) ports.push_back(j->Bus.Port);
  ShowNextPort();
  BlockQueue queue;
  std::vector<std::unique_ptr<BenchBusView>> views;
  std::vector<std::unique_ptr<CTraceSession>> traces;
  const std::string book = ChecksumBookPathBeside(ConfigFilePath());
  const std::string tracePath = sProtoSettings.TraceFrames ? TraceFilePathForNow() : std::string();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    sBusJob& job = *jobs[i];
    const std::string port = job.Bus.Port;
    job.Bus = runs_.Bus(book);  // the settings read live and the image in use, as one run has them
    job.Bus.Port = port;
    const int bus = static_cast<int>(i);
    views.push_back(std::make_unique<BenchBusView>([&queue, bus](const std::vector<sBlockPiece>& b) { queue.Put(bus, b); }));
    job.View = views.back().get();
    traces.push_back(std::make_unique<CTraceSession>());
    // With the trace setting on, a file per port, named in that port's log.
    if (!tracePath.empty()) traces.back()->Start(TracePathForPort(tracePath, port), "load run", &views.back()->Log(), job.Bus);
    traces.back()->HandTo(job.Bus);
  }

  // The window busy as for one run, with a progress per port.
  SetInputsEnabled(false);
  busesShown_ = BenchPorts();  // the choice they came from; a second pass shows only some of it
  view_.ShowBuses(ports);
  for (std::size_t i = 0; i < jobs.size(); ++i) view_.SetBusState(static_cast<int>(i), eBusState::Running);
  view_.SetCancelVisible(true);
  view_.SetCancelEnabled(true);
  std::vector<int> shown(jobs.size(), -1);
  const auto deliver = [&] {
    for (auto& [bus, block] : queue.Take()) view_.LogBlock(ports[static_cast<std::size_t>(bus)], block);
    // A bus through with its addresses shows full; how it went is its state's to say.
    for (std::size_t i = 0; i < views.size(); ++i)
      if (const int p = jobs[i]->Done ? 100 : views[i]->Percent(); p != shown[i])
        view_.SetBusProgress(static_cast<int>(i), shown[i] = p);
  };
  benchJobs_ = &jobs;
  RunOnBuses(jobs, false, inputs.First, inputs.Last, inputs.Serial, {}, 0, Timing, [&] {
    view_.ProcessMessages();  // the cancel button among them
    deliver();
  });
  benchJobs_ = nullptr;
  for (auto& t : traces) t->Finish();  // a trace that could not be written says so in its port's log
  for (auto& v : views) v->Finish();
  deliver();
  for (std::size_t i = 0; i < jobs.size(); ++i) view_.SetBusState(static_cast<int>(i), BusStateOf(jobs[i]->Run));

  // Per port, then in total, as the command line has it.
  for (const auto& line : BusSetSummary(jobs, false).Lines) view_.Log().AppendAtEnd(line.Text, line.Kind);
  view_.SetCancelVisible(false);
  SetInputsEnabled(true);

  std::vector<sAddressRecord> records;
  for (auto& j : jobs) records.insert(records.end(), j->Run.Records.begin(), j->Run.Records.end());
  return records;
}

std::vector<sAddressRecord> CWindowSession::Merged(std::vector<sAddressRecord> pass, bool byPort) {
  ++pass_;
  std::vector<sAddressRecord> line = lastRecords_;
  for (auto& r : pass) {
    // An address the pass did not reach (cancelled, the port not opened) keeps the row that
    // says why it was left: it is still to retry either way.
    if (r.Outcome == eAddrOutcome::NotRun) continue;
    r.Pass = pass_;
    const auto at = std::find_if(line.begin(), line.end(), [&](const sAddressRecord& l) {
      return l.Address == r.Address && (!byPort || l.Run.Port == r.Run.Port);
    });
    if (at != line.end()) *at = std::move(r);
    else line.push_back(std::move(r));
  }
  return line;
}

void CWindowSession::RetryFailed() {
  if (running_) return;
  if (BenchRetryAvailable()) {
    // Each port's own addresses on that port; what its first pass heard still holds there.
    std::vector<std::unique_ptr<sBusJob>> jobs;
    for (const auto& left : benchLeft_) {
      jobs.push_back(std::make_unique<sBusJob>());
      sBusJob& job = *jobs.back();
      job.Bus.Port = left.Port;
      job.List = left.Addresses;
      job.Pass = sRunPass{RetryMarkerText(left.Addresses), true, benchHeard_[left.Port]};
    }
    std::vector<sAddressRecord> line = Merged(RunBench(jobs, {}), true);
    for (const auto& j : jobs) benchHeard_[j->Bus.Port] = benchHeard_[j->Bus.Port] || j->Run.AnyAnswer;
    // An address a pass did not reach keeps its row, and so stays to retry.
    benchLeft_ = AddressesToRetryByPort(line);
    Over(std::move(line));
    return;
  }
  if (!retry_.Available()) return;  // nothing offered
  const std::vector<int> addresses = retry_.Addresses();
  CTraceSession trace;
  const sRunBus bus = StartRun(trace, "load run");
  // What the first pass heard on the line still holds: a silent address is no dead line.
  sRunOutcome out =
      RunAddressList(*this, addresses, Timing, bus, sRunPass{RetryMarkerText(addresses), true, retry_.LineHeard()});
  trace.Finish();
  retry_.AfterPass(out);
  Over(Merged(std::move(out.Records)));
}

void CWindowSession::Census(const sAddressInputs& inputs) {
  if (running_) return;
  const int last = inputs.Serial ? inputs.Last : inputs.First;
  CTraceSession trace;
  const sRunBus bus = StartRun(trace, "bus census");
  retry_.Clear();  // a census is a new run too
  benchLeft_.clear();
  view_.ShowControls(Controls());
  sCensusOutcome out = RunBusCensus(*this, inputs.First, last, 0, Timing, bus);
  trace.Finish();
  Over(std::move(out.Records));
}

void CWindowSession::Cancel() {
  if (benchJobs_) {
    for (auto& j : *benchJobs_) j->Cancel = true;
    view_.SetCancelEnabled(false);
    return;
  }
  runs_.RequestCancel(*this);
}

bool CWindowSession::UseFile(const std::string& path, std::string& caption, std::string& error) {
  if (!UseFwFile(path, caption, error)) return false;
  Refresh();  // other firmware withdraws the second pass
  return true;
}

bool CWindowSession::UseEmbedded(std::string& caption, std::string& error) {
  if (!UseEmbeddedFw(caption, error)) return false;  // only during a run, when the item is disabled anyway
  Refresh();
  return true;
}

bool CWindowSession::SaveReport(const std::string& path) const { return WriteSpreadsheetCsv(path, lastRecords_); }
