// The windows' session over a virtual bus: the load, the second pass and the census as the
// buttons start them, which controls may be used before, during and after, and the records.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/FwFileUnit.h"
#include "run/WindowSessionUnit.h"
#include "testkit/FwFiles.h"
#include "testkit/RecordingLog.h"
#include "testkit/SimFixture.h"

namespace {

// A window that keeps what its session told it.
class SessionWindow : public IWindowView {
public:
  void SetProgressVisible(bool v) override { progressVisible = v; }
  void SetProgress(int) override {}
  void SetCancelVisible(bool v) override { cancelVisible = v; }
  void SetCancelEnabled(bool e) override { cancelEnabled = e; }
  void ProcessMessages() override {
    if (onMessages) onMessages();
    CheckSynchronize();
  }
  ILogView& Log() override { return log; }
  void ShowControls(const sWindowControls& c) override { shown.push_back(c); }
  void ParkFocus() override { events += "park "; }
  void GiveFocusBack() override { events += "back "; }
  void ShowPort(const std::string& text) override { port = text; }

  RecordingLog log;
  std::vector<sWindowControls> shown;
  std::string events, port;
  bool progressVisible = false, cancelVisible = false, cancelEnabled = false;
  std::function<void()> onMessages;
};

// Idle after a run that left addresses to retry, with records and no file in use.
constexpr sWindowControls kIdleRetry{true, true, true, false, true, true};
// During any run: nothing but the report of the last one.
sWindowControls Busy(bool saveReport) { return {false, false, false, false, false, saveReport}; }

class WindowSession : public SimBusTest {
protected:
  void SetUp() override {
    SimBusTest::SetUp();
    sProtoSettings.LogDebug = false;
    std::string caption;
    ASSERT_TRUE(PrepareFwImage(caption, nullptr));
    session_.Timing = sRunTiming{1, 10, 10};
  }
  void UseBus() { sProtoSettings.ComPort = bus_.PortPath(); }

  SessionWindow window_;
  CWindowSession session_{window_};
};

TEST_F(WindowSession, ALoadTakesTheControlsAndOffersTheFailedAddressesAfter) {
  StartBus({Sensor(1), Sensor(3)});
  UseBus();
  EXPECT_EQ(session_.Controls(), (sWindowControls{true, true, true, false, false, false}));
  bool sawRunning = false, mayCloseDuring = true;
  window_.onMessages = [&] {
    sawRunning |= session_.Running();
    mayCloseDuring = mayCloseDuring && session_.MayClose();
  };
  session_.Load({1, 3, true});
  EXPECT_TRUE(sawRunning);
  EXPECT_FALSE(mayCloseDuring) << "the window could close under a run";
  EXPECT_FALSE(session_.Running());
  EXPECT_TRUE(session_.MayClose());
  // The inputs went off once and came back; the keyboard was parked before and given back after.
  ASSERT_GE(window_.shown.size(), 2u);
  EXPECT_EQ(window_.shown.front(), Busy(false));
  EXPECT_EQ(window_.shown.back(), kIdleRetry);
  EXPECT_EQ(session_.Controls(), kIdleRetry);
  EXPECT_EQ(window_.events, "park back ");
  EXPECT_FALSE(window_.progressVisible);
  ASSERT_EQ(session_.LastRecords().size(), 3u);
  EXPECT_EQ(session_.LastRecords()[1].Outcome, eAddrOutcome::Failed);
}

TEST_F(WindowSession, TheSecondPassTakesOnlyWhatWasLeft) {
  StartBus({Sensor(1), Sensor(3)});
  UseBus();
  session_.RetryFailed();  // nothing offered yet: nothing runs
  EXPECT_TRUE(window_.log.text().empty()) << window_.log.text();
  EXPECT_TRUE(session_.LastRecords().empty());

  session_.Load({1, 3, true});
  ASSERT_TRUE(session_.Controls().RetryFailed);
  window_.log.clear();
  session_.RetryFailed();
  EXPECT_EQ(window_.log.text().find(RetryMarkerText({2}) + "\n"), 0u) << window_.log.text();
  ASSERT_EQ(session_.LastRecords().size(), 1u);
  EXPECT_EQ(session_.LastRecords()[0].Address, 2);
  EXPECT_EQ(session_.LastRecords()[0].Outcome, eAddrOutcome::Failed);
  // Still silent: still offered.
  EXPECT_TRUE(session_.Controls().RetryFailed);
  EXPECT_EQ(window_.events, "park back park back ");
}

// The window's second pass over one silent address, after sensors on the same line answered
// in the first pass: that address is silent, the line is not, and the hint for a dead line
// would send the technician to the adapter and the wiring for nothing. A line that never
// answered still gets it, in the first pass and in the later ones.
class WindowSessionHint : public WindowSession {
protected:
  // A run over first..last, then two passes over what it left: whether each one gave the hint.
  std::vector<bool> HintsOverThreePasses(int first, int last) {
    std::vector<bool> hints;
    UseBus();
    session_.Load({first, last, true});
    hints.push_back(window_.log.text().find(kNoAnswerHint) != std::string::npos);
    for (int pass = 0; pass < 2; ++pass) {  // a third too: what the first heard still holds
      EXPECT_TRUE(session_.Controls().RetryFailed);
      window_.log.clear();
      session_.RetryFailed();
      EXPECT_FALSE(session_.LastRecords().empty());
      for (const auto& r : session_.LastRecords()) EXPECT_EQ(r.Outcome, eAddrOutcome::Failed) << r.Address;
      hints.push_back(window_.log.text().find(kNoAnswerHint) != std::string::npos);
    }
    return hints;
  }
};

TEST_F(WindowSessionHint, TheSecondPassDoesNotBlameALineThatAnswered) {
  StartBus({Sensor(1, 0x0700), Sensor(2, 0x0700), Sensor(3, 0x0700), Sensor(4, 0x0700), Sensor(6, 0x0700)});
  EXPECT_EQ(HintsOverThreePasses(1, 6), (std::vector<bool>{false, false, false})) << window_.log.text();
  ASSERT_EQ(session_.LastRecords().size(), 1u);
  EXPECT_EQ(session_.LastRecords()[0].Address, 5);
}

TEST_F(WindowSessionHint, ALineThatNeverAnsweredIsBlamedInEveryPass) {
  StartBus({});
  EXPECT_EQ(HintsOverThreePasses(5, 5), (std::vector<bool>{true, true, true})) << window_.log.text();
}

// Beside the load button: the port the next run takes, from the settings, and again after
// the settings dialog changed it.
TEST_F(WindowSession, ThePortLineFollowsTheSettings) {
  sProtoSettings.ComPort = "COM7";
  session_.Refresh();
  EXPECT_EQ(window_.port, "Порт: COM7");
  EXPECT_EQ(window_.port, LoadPortText("COM7"));
  sProtoSettings.ComPort = "/dev/ttyUSB1";  // what the dialog's "Сохранить" does
  session_.Refresh();
  EXPECT_EQ(window_.port, "Порт: /dev/ttyUSB1");
  sProtoSettings.ComPort = "";
  session_.Refresh();
  EXPECT_EQ(window_.port, LoadPortText(""));
  // A run shows the port it takes, however the setting came to name it.
  StartBus({Sensor(1, 0x0700)});
  UseBus();
  session_.Load({1, 1, false});
  EXPECT_EQ(window_.port, "Порт: " + bus_.PortPath());
}

TEST_F(WindowSession, ACensusWithdrawsTheOfferAndSoDoesAChangedSetting) {
  StartBus({Sensor(1)});
  UseBus();
  session_.Load({1, 2, true});
  ASSERT_TRUE(session_.Controls().RetryFailed);
  session_.Census({1, 9, false});  // without the serial box: the first address alone
  EXPECT_FALSE(session_.Controls().RetryFailed);
  ASSERT_EQ(session_.LastRecords().size(), 1u);
  EXPECT_EQ(session_.LastRecords()[0].Outcome, eAddrOutcome::Found);
  EXPECT_EQ(window_.shown.back(), (sWindowControls{true, true, true, false, false, true}));

  session_.Load({1, 2, true});
  ASSERT_TRUE(session_.Controls().RetryFailed);
  sProtoSettings.ProtoTryCnt = sProtoSettings.ProtoTryCnt + 1;  // what the settings dialog may do
  session_.Refresh();
  EXPECT_FALSE(window_.shown.back().RetryFailed);
}

TEST_F(WindowSession, TheCancelStopsAfterTheAddressInProgress) {
  StartBus({Sensor(1), Sensor(2), Sensor(3)});
  UseBus();
  window_.onMessages = [&] {
    if (window_.cancelEnabled && !window_.log.text().empty()) session_.Cancel();
  };
  session_.Load({1, 3, true});
  EXPECT_FALSE(window_.cancelEnabled);
  ASSERT_EQ(session_.LastRecords().size(), 3u);
  EXPECT_EQ(session_.LastRecords().back().Outcome, eAddrOutcome::NotRun);
  EXPECT_EQ(session_.LastRecords().back().Reason, kCancelledReason);
}

TEST_F(WindowSession, AFirmwareFileOffersTheWayBackWhileIdle) {
  TempFwDir dir;
  const std::string path = dir.Write("fw.bin", FwBytesFor(sFwImageInfo.DevId, 0x0042));
  std::string caption = "Загрузить ПО", error;
  ASSERT_TRUE(session_.UseFile(path, caption, error)) << error;
  EXPECT_TRUE(window_.shown.back().EmbeddedFw);
  EXPECT_TRUE(session_.UseEmbedded(caption, error)) << error;
  EXPECT_FALSE(window_.shown.back().EmbeddedFw);
}

}  // namespace
