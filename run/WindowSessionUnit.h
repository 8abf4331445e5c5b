#pragma once
// What both windows do with their runs: the load, the second pass and the census as their
// buttons and menu items start them, which controls may be used when, whether a run is in
// progress, and the records the report is saved from. The windows only draw and take input.
#include <map>
#include <string>
#include <vector>

#include "run/BusSetUnit.h"
#include "run/RetryUnit.h"
#include "run/RunRecordUnit.h"
#include "run/RunSessionUnit.h"

// How one bus of the bench ended: as BusExitStatus says (0, 1, 3).
enum class eBusState { Running, Good, Failed, PortFailed };
// Beside a bus's progress: "идёт", "готово", "есть неудачи", "порт недоступен".
const char* BusStateText(eBusState state);

// Which of the window's controls may be used now.
struct sWindowControls {
  bool Inputs = true;        // the address fields, the serial box and the load button
  bool Census = true;        // "Опрос шины…": one run or census at a time
  bool OpenFw = true;        // "Открыть файл прошивки…": the image cannot change under a run
  bool EmbeddedFw = false;   // "Вернуться к встроенной прошивке": a file in use, and idle
  bool RetryFailed = false;  // "Повторить для неудачных": idle, and still offered
  bool SaveReport = false;   // "Сохранить отчёт…": records of the last run or census
  bool operator==(const sWindowControls&) const = default;
};

// A window as its session sees it: the run's progress and log, and its controls.
class IWindowView : public IProgressView {
public:
  // The controls as they may be used now; called whenever any of them may have changed.
  virtual void ShowControls(const sWindowControls& controls) = 0;
  // A run or census is about to disable the inputs: a control that loses the keyboard hands
  // it to the log until GiveFocusBack, so that Tab and Enter keep working without a mouse.
  virtual void ParkFocus() = 0;
  // The run or census is over: the keyboard back where it was.
  virtual void GiveFocusBack() = 0;
  // The line naming the port the next run loads through (LoadPortText); called whenever the
  // settings may have changed it, and as each run or census starts.
  virtual void ShowPort(const std::string& text) = 0;

  // The bench (two ports or more loaded at once). A view that shows one progress per port
  // overrides these; one that does not still gets the log and the summary.
  // One progress per port, in this order, in place of the single bar; empty: the one-port look
  // back. The progresses stay after the load, showing how each bus ended, until the next load or
  // another choice of ports.
  virtual void ShowBuses(const std::vector<std::string>& ports) { (void)ports; }
  virtual void SetBusProgress(int bus, int percent) { (void)bus, (void)percent; }
  // How a bus ended, once it has.
  virtual void SetBusState(int bus, eBusState state) { (void)bus, (void)state; }
  // One bus's whole block (an address from its heading to the next one's, or the run's start or
  // summary), headed by its port; blocks of different buses never interleave. On the window's
  // thread. By default the port's heading line and the pieces go to Log().
  virtual void LogBlock(const std::string& port, const std::vector<sBlockPiece>& pieces);
};

// The address inputs as the window read them (typed text already brought into range).
struct sAddressInputs {
  int First = 1, Last = 1;
  bool Serial = false;
};

class CTraceSession;

class CWindowSession : private IRunView {
public:
  explicit CWindowSession(IWindowView& view) : view_(view) {}
  CWindowSession(const CWindowSession&) = delete;
  CWindowSession& operator=(const CWindowSession&) = delete;

  // Pauses and polling period of the runs; tests shorten the pause before the first address.
  sRunTiming Timing;

  // The load button: the range, or its first address alone; on every bench port at once when
  // two or more are chosen.
  void Load(const sAddressInputs& inputs);
  // The ports the next load takes at once (the settings' COMPORTS); empty when fewer than two
  // are chosen: the one port of COMPORT then.
  static std::vector<std::string> BenchPorts();
  // "Повторить для неудачных": the addresses the last run failed or did not reach (after a
  // bench load, each port's own on that port); nothing while a run is in progress or nothing is
  // offered.
  void RetryFailed();
  // "Опрос шины…" over the range (the first address alone without the serial box); nothing
  // while a run is in progress.
  void Census(const sAddressInputs& inputs);
  // The cancel button: every bus of a bench stops after its address in progress.
  void Cancel();
  // A firmware file as the image of the next runs; the caption for the load button.
  bool UseFile(const std::string& path, std::string& caption, std::string& error);
  bool UseEmbedded(std::string& caption, std::string& error);
  // Something the controls or the port depend on may have changed outside a run (the settings
  // dialog).
  void Refresh();

  bool Running() const { return running_; }
  // The window may close: no run in progress.
  bool MayClose() const { return !running_; }
  sWindowControls Controls() const;
  // What the last run or census found at each address: the report's rows. After a second pass,
  // still the whole line: the run's rows, each address the pass settled in its new row. After a
  // bench load, every port's rows, port by port (each row's Run.Port names its port).
  const std::vector<sAddressRecord>& LastRecords() const { return lastRecords_; }
  bool SaveReport(const std::string& path) const;
  // The runs' cancel, journal and live settings.
  CWindowRuns& Runs() { return runs_; }

private:
  // IRunView: the window's, but the inputs are the session's.
  void SetInputsEnabled(bool enabled) override;
  void SetProgressVisible(bool visible) override { view_.SetProgressVisible(visible); }
  void SetProgress(int percent) override { view_.SetProgress(percent); }
  void SetCancelVisible(bool visible) override { view_.SetCancelVisible(visible); }
  void SetCancelEnabled(bool enabled) override { view_.SetCancelEnabled(enabled); }
  void ProcessMessages() override { view_.ProcessMessages(); }
  ILogView& Log() override { return view_.Log(); }

  // A run of the window, with its trace where the settings ask for one.
  sRunBus StartRun(CTraceSession& trace, const char* what);
  // After a run or census: its records kept, the controls and the keyboard back.
  void Over(std::vector<sAddressRecord> records);
  // After a second pass: its rows into the line's record, each marked with its pass; byPort:
  // a row replaces only the same address on the same port (the bench).
  std::vector<sAddressRecord> Merged(std::vector<sAddressRecord> pass, bool byPort = false);
  // The bench: the jobs (each its port, and for a second pass its addresses and pass) run at
  // once with the inputs' range, their blocks, progress and summary shown; every port's records.
  std::vector<sAddressRecord> RunBench(std::vector<std::unique_ptr<sBusJob>>& jobs, const sAddressInputs& inputs);
  // The bench's second pass is offered and nothing changed since.
  bool BenchRetryAvailable() const;
  // The port label for the next load.
  void ShowNextPort();

  IWindowView& view_;
  CWindowRuns runs_;
  bool running_ = false;
  CRetryOffer retry_;
  std::vector<sAddressRecord> lastRecords_;
  int pass_ = 0;  // the passes over the line so far: 1 after the load, one more per second pass
  // The bench in progress, for its cancel; the choice of ports its progresses came from.
  std::vector<std::unique_ptr<sBusJob>>* benchJobs_ = nullptr;
  std::vector<std::string> busesShown_;
  // The bench's second pass: each port's addresses left, whether its line answered in any pass,
  // and the conditions it was offered under.
  std::vector<sPortRetry> benchLeft_;
  std::map<std::string, bool> benchHeard_;
  std::string benchKey_;
};
