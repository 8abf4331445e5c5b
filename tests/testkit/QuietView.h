#pragma once
// The run's view with nothing to show: it keeps the log and serves the workers' hand-offs.
#include "common/ThreadUnit.h"
#include "run/RunSessionUnit.h"
#include "testkit/RecordingLog.h"

class QuietView : public IRunView {
public:
  void SetInputsEnabled(bool) override {}
  void SetProgressVisible(bool) override {}
  void SetProgress(int) override {}
  void SetCancelVisible(bool) override {}
  void SetCancelEnabled(bool) override {}
  void ProcessMessages() override { CheckSynchronize(); }
  ILogView& Log() override { return log; }
  RecordingLog log;
};
