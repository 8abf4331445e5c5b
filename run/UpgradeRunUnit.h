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

// Logged after the port failure line when the system refused the port for lack of rights.
extern const char* const kPortAccessHint;
// The cancel button's request to the run in progress in this window.
class CCOMPort;
// After the port failure line: which port and what the system said (missing, no access, busy
// and who holds it, or its error number), then the rights hint where it applies. status is
// what Open returned.
void LogPortOpenFailure(ILogView& log, const std::string& name, std::uint16_t status, const CCOMPort& port);
extern std::atomic<bool> CancelRequested;

class CFrameTrace;
class CRunJournal;
// What belongs to one run (or census) beyond its address range, so that several can run at
// once, each on its own bus: nothing one changes reaches another.
struct sRunBus {
  std::string Port;                      // empty: the settings' COMPORT
  CFrameTrace* Trace = nullptr;          // where its frames are recorded, if anywhere
  std::atomic<bool>* Cancel = nullptr;   // null: CancelRequested
  CRunJournal* Journal = nullptr;        // null: RunJournal()
};

int CalcIdProgress(int current, int first, int last, int workerProgress);
int CalcLoadProgress(int current, int first, int last, int workerProgress);

// Logged when no address of a run answered at all: what to check on the line.
extern const char* const kNoAnswerHint;
// The red line of a port that went away under a run or a census, naming it.
std::string PortGoneText(const std::string& port);

struct sRunOutcome {
  bool PortFailed = false;
  // The port failed under the run (adapter pulled): it stopped at once.
  bool PortLost = false;
  int Loaded = 0, Skipped = 0, Failed = 0;
  // One record per address of the run, in order; not_run for those a cancel or a lost port
  // left out, with why.
  std::vector<sAddressRecord> Records;
  // The addresses never reached (a cancel, a lost port), named by the summary's last line.
  std::vector<int> NotReached;
};

// How a run is started besides its addresses.
struct sRunPass {
  // The line that opens the log, before the start line ("Повтор для адресов: 4, 12–24"); empty:
  // none.
  std::string Marker;
  // The view offers "Повторить для неудачных": the summary says so when a run leaves addresses
  // failed or not reached.
  bool OfferRetry = false;
};

struct sRunTiming {
  int PauseSteps = 30;   // pause before the first address: steps of PauseStepMs
  int PauseStepMs = 100;
  int PollMs = 10;
};

// The whole run. first/last are the address inputs; serial is the "серийно до:" box. A range is
// the list of its addresses.
sRunOutcome RunSerialUpgrade(IUpgradeView& view, int first, int last, bool serial, const sRunTiming& timing = {},
                             const sRunBus& bus = {}, const sRunPass& pass = {});
// A serial run over the given addresses, in the order given (a typed list, a second pass).
sRunOutcome RunAddressList(IUpgradeView& view, const std::vector<int>& addresses, const sRunTiming& timing = {},
                           const sRunBus& bus = {}, const sRunPass& pass = {});

class TProtoGetDevIdThread;
// Copies who answered an identification, and where, into a record.
void NoteAnswer(sAddressRecord& rec, const TProtoGetDevIdThread& id);

// The cancel button: disables itself and asks the run to stop after the current address.
void RequestCancel(IUpgradeView& view, std::atomic<bool>& cancel = CancelRequested);
