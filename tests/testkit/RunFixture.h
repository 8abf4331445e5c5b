#pragma once
// A run or census over a virtual bus: the embedded image prepared, a short pause before the
// first address, a recording view. For test programs that link the bus simulator.
#include <gtest/gtest.h>

#include <string>

#include "run/CensusUnit.h"
#include "run/UpgradeRunUnit.h"
#include "testkit/RecordingView.h"
#include "testkit/SimFixture.h"

class RunFixture : public SimBusTest {
protected:
  void SetUp() override {
    SimBusTest::SetUp();
    std::string caption;
    ASSERT_TRUE(PrepareFwImage(caption, nullptr));
    timing_.PauseSteps = 1;
    timing_.PauseStepMs = 10;
  }
  // The run and the census take their port from the settings, as the window's do.
  void UseBus() { sProtoSettings.ComPort = bus_.PortPath(); }
  // A run of the window: the port the settings name, the settings read live, the image in use.
  sRunBus Bus() { return runs_.Bus(""); }
  sRunOutcome Go(int first, int last, bool serial) {
    return RunSerialUpgrade(view_, first, last, serial, timing_, Bus());
  }
  sCensusOutcome Census(int first, int last, int tries = 0) {
    return RunBusCensus(view_, first, last, tries, timing_, Bus());
  }
  // The cancel button of the window the runs belong to.
  void PressCancel(RecordingView& v) { runs_.RequestCancel(v); }

  CWindowRuns runs_;
  RecordingView view_;
  sRunTiming timing_;
};
