#pragma once
// The serial upgrade run over an address range, independent of any widget set.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>
#include "common/GlobalsUnit.h"
#include "common/LogUnit.h"
#include "run/RunRecordUnit.h"

// What the run needs of the window (or of the command line).
class IUpgradeView {
public:
  virtual ~IUpgradeView() = default;
  // The address inputs and the load button.
  virtual void SetInputsEnabled(bool enabled) = 0;
  virtual void SetProgressVisible(bool visible) = 0;
  virtual void SetProgress(int percent) = 0;
  virtual void SetCancelVisible(bool visible) = 0;
  virtual void SetCancelEnabled(bool enabled) = 0;
  // Processes pending window messages (and with them the workers' log lines).
  virtual void ProcessMessages() = 0;
  // The log the run and its workers write to.
  virtual ILogView& Log() = 0;
};

extern sProtoConParams RunConParams;
// Logged after the port failure line when the system refused the port for lack of rights.
extern const char* const kPortAccessHint;
class CCOMPort;
// After the port failure line: which port and what the system said (missing, no access, busy
// and who holds it, or its error number), then the rights hint where it applies. status is
// what Open returned.
void LogPortOpenFailure(ILogView& log, const std::string& name, std::uint16_t status, const CCOMPort& port);
extern std::atomic<bool> CancelRequested;

int CalcIdProgress(int current, int first, int last, int workerProgress);
int CalcLoadProgress(int current, int first, int last, int workerProgress);

// Logged when no address of a run answered at all: what to check on the line.
extern const char* const kNoAnswerHint;
// The red line of a port that went away under a run or a census, naming it.
std::string PortGoneText();

struct sRunOutcome {
  bool PortFailed = false;
  // The port failed under the run (adapter pulled): it stopped at once.
  bool PortLost = false;
  int Loaded = 0, Skipped = 0, Failed = 0;
  // One record per address of the range, in order; not_run for those a cancel left out.
  std::vector<sAddressRecord> Records;
};

struct sRunTiming {
  int PauseSteps = 30;   // pause before the first address: steps of PauseStepMs
  int PauseStepMs = 100;
  int PollMs = 10;
};

// The whole run. first/last are the address inputs; serial is the "серийно до:" box.
sRunOutcome RunSerialUpgrade(IUpgradeView& view, int first, int last, bool serial, const sRunTiming& timing = {});

class TProtoGetDevIdThread;
// Copies who answered an identification, and where, into a record.
void NoteAnswer(sAddressRecord& rec, const TProtoGetDevIdThread& id);

// The cancel button: disables itself and asks the run to stop after the current address.
void RequestCancel(IUpgradeView& view);
