#pragma once
// The window as the run sees it: records what it was told and serves the workers' lines.
#include <functional>
#include <vector>

#include "common/ThreadUnit.h"
#include "run/RunSessionUnit.h"
#include "testkit/RecordingLog.h"

class RecordingView : public IRunView {
public:
  void SetInputsEnabled(bool e) override { inputsEnabled = e; }
  void SetProgressVisible(bool v) override { progressVisible = v; }
  void SetProgress(int p) override {
    progress.push_back(p);
    lastProgress = p;
  }
  void SetCancelVisible(bool v) override { cancelVisible = v; }
  void SetCancelEnabled(bool e) override { cancelEnabled = e; }
  void ProcessMessages() override {
    ++processed;
    if (onMessages) onMessages(*this);
    CheckSynchronize();
  }
  ILogView& Log() override { return log; }
  void AddressStarted(int address) override { started.push_back(address); }
  void AddressDone(const sAddressRecord& record) override { done.push_back(record); }

  RecordingLog log;
  // The addresses taken up, and the records as they were settled, in order.
  std::vector<int> started;
  std::vector<sAddressRecord> done;
  bool inputsEnabled = true, progressVisible = false, cancelVisible = false, cancelEnabled = false;
  int lastProgress = -1, processed = 0;
  std::vector<int> progress;
  // Called at each ProcessMessages, e.g. to press the cancel button at a chosen moment.
  std::function<void(RecordingView&)> onMessages;
};
