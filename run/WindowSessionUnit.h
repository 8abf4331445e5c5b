#pragma once
// What both windows do with their runs: the load, the second pass and the census as their
// buttons and menu items start them, which controls may be used when, whether a run is in
// progress, and the records the report is saved from. The windows only draw and take input.
#include <string>
#include <vector>

#include "run/RetryUnit.h"
#include "run/RunRecordUnit.h"
#include "run/RunSessionUnit.h"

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

  // The load button: the range, or its first address alone.
  void Load(const sAddressInputs& inputs);
  // "Повторить для неудачных": the addresses the last run failed or did not reach; nothing
  // while a run is in progress or nothing is offered.
  void RetryFailed();
  // "Опрос шины…" over the range (the first address alone without the serial box); nothing
  // while a run is in progress.
  void Census(const sAddressInputs& inputs);
  // The cancel button.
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
  // still the whole line: the run's rows, each address the pass settled in its new row.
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
  // After a second pass: its rows into the line's record, each marked with its pass.
  std::vector<sAddressRecord> Merged(std::vector<sAddressRecord> pass);

  IWindowView& view_;
  CWindowRuns runs_;
  bool running_ = false;
  CRetryOffer retry_;
  std::vector<sAddressRecord> lastRecords_;
  int pass_ = 0;  // the passes over the line so far: 1 after the load, one more per second pass
};
