#include "run/WindowSessionUnit.h"

#include <algorithm>
#include <utility>

#include "common/FwFileUnit.h"
#include "common/GlobalsUnit.h"
#include "common/UiRulesUnit.h"
#include "run/CensusUnit.h"
#include "run/ChecksumBookUnit.h"
#include "run/TraceSessionUnit.h"
#include "run/UpgradeRunUnit.h"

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
  c.RetryFailed = idle && retry_.Available();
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
  view_.ShowPort(LoadPortText(sProtoSettings.ComPort));
}

void CWindowSession::Over(std::vector<sAddressRecord> records) {
  lastRecords_ = std::move(records);
  view_.ShowControls(Controls());
  view_.GiveFocusBack();
}

void CWindowSession::Load(const sAddressInputs& inputs) {
  if (running_) return;
  CTraceSession trace;
  const sRunBus bus = StartRun(trace, "load run");
  retry_.Clear();  // a new run replaces the last one's offer
  sRunOutcome out = RunSerialUpgrade(*this, inputs.First, inputs.Last, inputs.Serial, Timing, bus, sRunPass{"", true});
  trace.Finish();
  retry_.After(out);
  pass_ = 1;
  for (auto& r : out.Records) r.Pass = pass_;
  Over(std::move(out.Records));
}

std::vector<sAddressRecord> CWindowSession::Merged(std::vector<sAddressRecord> pass) {
  ++pass_;
  std::vector<sAddressRecord> line = lastRecords_;
  for (auto& r : pass) {
    // An address the pass did not reach (cancelled, the port not opened) keeps the row that
    // says why it was left: it is still to retry either way.
    if (r.Outcome == eAddrOutcome::NotRun) continue;
    r.Pass = pass_;
    const auto at = std::find_if(line.begin(), line.end(), [&](const sAddressRecord& l) { return l.Address == r.Address; });
    if (at != line.end()) *at = std::move(r);
    else line.push_back(std::move(r));
  }
  return line;
}

void CWindowSession::RetryFailed() {
  if (running_ || !retry_.Available()) return;  // a run is in progress, or nothing offered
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
  Refresh();
  sCensusOutcome out = RunBusCensus(*this, inputs.First, last, 0, Timing, bus);
  trace.Finish();
  Over(std::move(out.Records));
}

void CWindowSession::Cancel() { runs_.RequestCancel(*this); }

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
