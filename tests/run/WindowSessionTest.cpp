// The windows' session over a virtual bus: the load, the second pass and the census as the
// buttons start them, which controls may be used before, during and after, and the records.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cstdio>

#include "common/FwFileUnit.h"
#include "common/PlatformUnit.h"
#include "run/WindowSessionUnit.h"
#include "testkit/FwFiles.h"
#include "testkit/PortHolder.h"
#include "testkit/RecordingLog.h"
#include "testkit/SimFixture.h"
#include "testkit/SimSensors.h"
#include "testkit/TextFiles.h"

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
  void ShowBuses(const std::vector<std::string>& ports) override {
    buses.push_back(ports);
    percent.assign(ports.size(), 0);
    between.assign(ports.size(), 0);
    states.assign(ports.size(), eBusState::Running);
  }
  void SetBusProgress(int bus, int p) override {
    percent.at(static_cast<std::size_t>(bus)) = p;
    if (p > 0 && p < 100) ++between.at(static_cast<std::size_t>(bus));
  }
  void SetBusState(int bus, eBusState state) override { states.at(static_cast<std::size_t>(bus)) = state; }
  void LogBlock(const std::string& busPort, const std::vector<sBlockPiece>& pieces) override {
    std::string text;
    for (const auto& p : pieces) text += p.Text;
    blocks.push_back({busPort, text});
    IWindowView::LogBlock(busPort, pieces);  // the log as any view gets it
  }

  struct Block {
    std::string port, text;
  };
  RecordingLog log;
  std::vector<std::vector<std::string>> buses;  // each ShowBuses
  std::vector<int> percent;
  std::vector<int> between;  // progress shown on the way, neither 0 nor 100
  std::vector<eBusState> states;
  std::vector<Block> blocks;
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

// Address, outcome and the pass that settled it, for each row of the records.
std::string Rows(const std::vector<sAddressRecord>& records) {
  std::string out;
  for (const auto& r : records) out += std::to_string(r.Address) + " " + OutcomeName(r.Outcome) + " " + std::to_string(r.Pass) + "\n";
  return out;
}

TEST_F(WindowSession, TheSecondPassTakesOnlyWhatWasLeftAndTheReportKeepsTheWholeLine) {
  auto two = Sensor(2);
  two.faults.writeErrorAtPage = 3;  // refuses its 3rd page once: the second pass loads it
  StartBus({Sensor(1), two});       // nobody at 3
  UseBus();
  session_.RetryFailed();  // nothing offered yet: nothing runs
  EXPECT_TRUE(window_.log.text().empty()) << window_.log.text();
  EXPECT_TRUE(session_.LastRecords().empty());

  session_.Load({1, 3, true});
  EXPECT_EQ(Rows(session_.LastRecords()), "1 loaded 1\n2 failed 1\n3 failed 1\n");
  ASSERT_TRUE(session_.Controls().RetryFailed);
  window_.log.clear();
  session_.RetryFailed();
  EXPECT_EQ(window_.log.text().find(RetryMarkerText({2, 3}) + "\n"), 0u) << window_.log.text();
  // The line's record: the run's rows, the retried ones as the pass left them.
  EXPECT_EQ(Rows(session_.LastRecords()), "1 loaded 1\n2 loaded 2\n3 failed 2\n");
  EXPECT_TRUE(session_.Controls().RetryFailed);  // 3 still silent: still offered

  // A pass after that merges into the merged record.
  window_.log.clear();
  session_.RetryFailed();
  EXPECT_EQ(window_.log.text().find(RetryMarkerText({3}) + "\n"), 0u) << window_.log.text();
  EXPECT_EQ(Rows(session_.LastRecords()), "1 loaded 1\n2 loaded 2\n3 failed 3\n");
  EXPECT_EQ(window_.events, "park back park back park back ");

  // The saved report holds the whole line with its passes, and gives the command line's second
  // pass what is still left.
  const std::string path = testkit::TempPath("seedflash-session-report.csv");
  ASSERT_TRUE(session_.SaveReport(path));
  const std::string saved = testkit::ReadFile(path);
  std::remove(path.c_str());
  EXPECT_EQ(saved, SpreadsheetCsv(session_.LastRecords(), LocaleListSeparator(), LocaleDecimalSeparator()));
  const std::vector<std::string> rows = testkit::Split(saved, '\n');
  ASSERT_GE(rows.size(), 4u) << saved;
  const char sep = LocaleListSeparator();
  EXPECT_TRUE(rows[0].ends_with(sep + std::string("Проход\r"))) << rows[0];
  EXPECT_TRUE(rows[2].rfind("2" + std::string(1, sep) + "загружено", 0) == 0 && rows[2].ends_with(sep + std::string("2\r")))
      << rows[2];
  sReportRetry retry;
  ASSERT_EQ(ReadReportForRetry(saved, retry), eReportRetry::Ok) << saved;
  EXPECT_EQ(retry.Addresses, std::vector<int>{3});
  EXPECT_EQ(retry.Port, bus_.PortPath());
}

// A second pass cancelled before an address keeps that address's row: why it was left, by the
// pass that said so.
TEST_F(WindowSession, AnAddressTheSecondPassDidNotReachKeepsItsRow) {
  StartBus({Sensor(1), Sensor(3)});  // nobody at 2 and 4
  UseBus();
  session_.Load({1, 4, true});
  ASSERT_EQ(Rows(session_.LastRecords()), "1 loaded 1\n2 failed 1\n3 loaded 1\n4 failed 1\n");
  const sAddressRecord four = session_.LastRecords()[3];
  window_.onMessages = [&] {
    if (window_.cancelEnabled && !window_.log.text().empty()) session_.Cancel();
  };
  window_.log.clear();
  session_.RetryFailed();
  EXPECT_NE(window_.log.text().find("Датчик № 2"), std::string::npos) << window_.log.text();
  EXPECT_EQ(window_.log.text().find("Датчик № 4"), std::string::npos) << window_.log.text();
  EXPECT_EQ(Rows(session_.LastRecords()), "1 loaded 1\n2 failed 2\n3 loaded 1\n4 failed 1\n");
  EXPECT_EQ(session_.LastRecords()[3].Reason, four.Reason);
  // Both are still to retry.
  EXPECT_TRUE(session_.Controls().RetryFailed);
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
    const std::vector<int> silent = Failed();
    EXPECT_FALSE(silent.empty());
    for (int pass = 0; pass < 2; ++pass) {  // a third too: what the first heard still holds
      EXPECT_TRUE(session_.Controls().RetryFailed);
      window_.log.clear();
      session_.RetryFailed();
      EXPECT_EQ(Failed(), silent);  // still silent, the rest as the first pass left them
      hints.push_back(window_.log.text().find(kNoAnswerHint) != std::string::npos);
    }
    return hints;
  }
  std::vector<int> Failed() const {
    std::vector<int> failed;
    for (const auto& r : session_.LastRecords())
      if (r.Outcome == eAddrOutcome::Failed) failed.push_back(r.Address);
    return failed;
  }
};

TEST_F(WindowSessionHint, TheSecondPassDoesNotBlameALineThatAnswered) {
  StartBus({Sensor(1, 0x0700), Sensor(2, 0x0700), Sensor(3, 0x0700), Sensor(4, 0x0700), Sensor(6, 0x0700)});
  EXPECT_EQ(HintsOverThreePasses(1, 6), (std::vector<bool>{false, false, false})) << window_.log.text();
  EXPECT_EQ(Failed(), std::vector<int>{5});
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
  // A record of its own: nothing of the load before it, no passes counted.
  ASSERT_EQ(session_.LastRecords().size(), 1u);
  EXPECT_EQ(session_.LastRecords()[0].Outcome, eAddrOutcome::Found);
  EXPECT_EQ(session_.LastRecords()[0].Pass, 0);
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

// The bench: several buses loaded at once through the session, each its own run.
class Bench : public ::testing::Test {
protected:
  void SetUp() override {
    SetMainThread();
    ResetProtoSettings();
    sProtoSettings.LogDebug = false;
    sProtoSettings.ModbusEofTimeout = 30;
    sProtoSettings.BootloaderEofTimeout = 30;
    sProtoSettings.ProtoDefaultTimeout = 150;
    sProtoSettings.ProtoWriteProgMemTimeout = 1000;
    sProtoSettings.ProtoCalcFwCrcTimeout = 400;
    std::string caption;
    ASSERT_TRUE(PrepareFwImage(caption, nullptr));
    session_.Timing = sRunTiming{1, 10, 10};
  }
  void TearDown() override { ResetProtoSettings(); }

  // A bus per sensor list (with its line's effects, where given), and the bench set to their ports.
  void StartBuses(const std::vector<std::vector<seedsim::SensorConfig>>& sensors,
                  const std::vector<seedsim::LineEffects>& lines = {}) {
    for (std::size_t i = 0; i < sensors.size(); ++i) {
      auto bus = std::make_unique<seedsim::Bus>();
      if (i < lines.size()) bus->SetLine(lines[i]);
      for (const auto& c : sensors[i]) bus->AddSensor(c);
      std::string error;
      ASSERT_TRUE(bus->Start(&error)) << error;
      sProtoSettings.ComPorts.push_back(bus->PortPath());
      buses_.push_back(std::move(bus));
    }
  }
  std::string Port(std::size_t i) const { return buses_.at(i)->PortPath(); }

  // Per port, each row's address, outcome and pass.
  std::map<std::string, std::string> RowsByPort() const {
    std::map<std::string, std::string> out;
    for (const auto& r : session_.LastRecords())
      out[r.Run.Port] += std::to_string(r.Address) + " " + OutcomeName(r.Outcome) + " " + std::to_string(r.Pass) + "\n";
    return out;
  }
  // The address headings of one port's blocks, in order; every block belongs to one address at
  // most and names no other bus's port.
  std::string HeadingsOf(const std::string& port) const {
    std::string out;
    for (const auto& b : window_.blocks) {
      std::string own;
      int headings = 0;
      for (const auto& line : testkit::Split(b.text, '\n'))
        if (line.rfind("Датчик № ", 0) == 0 && line.find_first_not_of("0123456789", 17) == std::string::npos) {
          own += line + "\n";
          ++headings;
        }
      EXPECT_LE(headings, 1) << "two addresses in one block of " << b.port << ":\n" << b.text;
      for (const auto& other : sProtoSettings.ComPorts)
        if (other != b.port) EXPECT_EQ(b.text.find("Порт " + other + ";"), std::string::npos) << b.text;
      if (b.port == port) out += own;
    }
    return out;
  }
  int RequestsTo(std::size_t bus, std::uint8_t address) const {
    int n = 0;
    for (const auto& f : buses_.at(bus)->Frames()) n += f.toSensor && !f.bytes.empty() && f.bytes[0] == address;
    return n;
  }

  std::vector<std::unique_ptr<seedsim::Bus>> buses_;
  SessionWindow window_;
  CWindowSession session_{window_};
};

// Four buses: all loaded (0), one silent address (1), both loaded (2), another type and a page
// refused once (3).
class FourBuses : public Bench {
protected:
  void SetUp() override {
    Bench::SetUp();
    auto refusing = QuickSensor(2);
    refusing.faults.writeErrorAtPage = 3;
    StartBuses({{QuickSensor(1), QuickSensor(2)}, {QuickSensor(1)}, {QuickSensor(1), QuickSensor(2)},
                {QuickSensor(1, 0x0700), refusing}});
  }
};

TEST_F(FourBuses, EveryPortLoadsAtOnceInWholeBlocksWithItsProgressAndTheSummaries) {
  session_.Refresh();
  EXPECT_EQ(window_.port, "Порты: " + Port(0) + ", " + Port(1) + ", " + Port(2) + ", " + Port(3));
  session_.Load({1, 2, true});

  ASSERT_EQ(window_.buses.size(), 1u);
  EXPECT_EQ(window_.buses[0], sProtoSettings.ComPorts);
  // Each bus's progress moved as it went, and shows it full once the bus is through.
  EXPECT_EQ(window_.percent, (std::vector<int>{100, 100, 100, 100}));
  for (int n : window_.between) EXPECT_GT(n, 0);
  EXPECT_EQ(window_.states,
            (std::vector<eBusState>{eBusState::Good, eBusState::Failed, eBusState::Good, eBusState::Failed}));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(HeadingsOf(Port(i)), "Датчик № 1\nДатчик № 2\n") << Port(i);
  // The log: each block whole, headed by its port, then the summary per port and in total.
  std::string blocks;
  for (const auto& b : window_.blocks) blocks += "[" + b.port + "]\n" + b.text;
  const std::string summary = "---------- Итог по портам ----------\n"
                              "  " + Port(0) + ": загружено 2, не требуется 0, не удалось 0, не обработано 0\n"
                              "  " + Port(1) + ": загружено 1, не требуется 0, не удалось 1, не обработано 0\n"
                              "  " + Port(2) + ": загружено 2, не требуется 0, не удалось 0, не обработано 0\n"
                              "  " + Port(3) + ": загружено 0, не требуется 1, не удалось 1, не обработано 0\n"
                              "  Всего: загружено 5, не требуется 1, не удалось 2, не обработано 0\n";
  EXPECT_EQ(window_.log.text(), blocks + summary);
  EXPECT_EQ(window_.log.pieces().back().kind, RedLineKind(eRedLine::BusTotal));

  // Every port's rows, each naming its port.
  EXPECT_EQ(RowsByPort(), (std::map<std::string, std::string>{{Port(0), "1 loaded 1\n2 loaded 1\n"},
                                                             {Port(1), "1 loaded 1\n2 failed 1\n"},
                                                             {Port(2), "1 loaded 1\n2 loaded 1\n"},
                                                             {Port(3), "1 skipped 1\n2 failed 1\n"}}));
  EXPECT_EQ(session_.Controls(), kIdleRetry);
  EXPECT_EQ(window_.events, "park back ");
  const std::string path = testkit::TempPath("seedflash-bench-report.csv");
  ASSERT_TRUE(session_.SaveReport(path));
  const std::string saved = testkit::ReadFile(path);
  std::remove(path.c_str());
  EXPECT_EQ(saved, SpreadsheetCsv(session_.LastRecords(), LocaleListSeparator(), LocaleDecimalSeparator()));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NE(saved.find(Port(i)), std::string::npos) << saved;
}

TEST_F(FourBuses, TheSecondPassRetriesEachPortsOwnAddressesOnThatPortOnly) {
  session_.Load({1, 2, true});
  ASSERT_TRUE(session_.Controls().RetryFailed);
  std::vector<int> before;
  for (std::size_t i = 0; i < 4; ++i) before.push_back(RequestsTo(i, 1) + RequestsTo(i, 2));
  const int before2 = RequestsTo(1, 2), before3 = RequestsTo(3, 2);
  window_.blocks.clear();
  window_.log.clear();
  session_.RetryFailed();

  // Only the ports with something left ran, each over its own address (address 1 is asked only
  // as the standard address the search falls back to).
  EXPECT_EQ(RequestsTo(0, 1) + RequestsTo(0, 2), before[0]);
  EXPECT_EQ(RequestsTo(2, 1) + RequestsTo(2, 2), before[2]);
  EXPECT_GT(RequestsTo(1, 2), before2);
  EXPECT_GT(RequestsTo(3, 2), before3);
  EXPECT_EQ(HeadingsOf(Port(0)), "");
  EXPECT_EQ(HeadingsOf(Port(1)), "Датчик № 2\n");
  EXPECT_EQ(HeadingsOf(Port(3)), "Датчик № 2\n");
  ASSERT_FALSE(window_.blocks.empty());
  for (const auto& b : window_.blocks)
    if (b.text.find(RetryMarkerText({2})) != std::string::npos) EXPECT_TRUE(b.port == Port(1) || b.port == Port(3));
  EXPECT_EQ(window_.buses.back(), (std::vector<std::string>{Port(1), Port(3)}));
  // The same choice of ports: the pass's progresses stay (the settings dialog closed unchanged).
  session_.Refresh();
  EXPECT_EQ(window_.buses.back(), (std::vector<std::string>{Port(1), Port(3)}));

  // The whole line, each retried row from its own port.
  EXPECT_EQ(RowsByPort(), (std::map<std::string, std::string>{{Port(0), "1 loaded 1\n2 loaded 1\n"},
                                                             {Port(1), "1 loaded 1\n2 failed 2\n"},
                                                             {Port(2), "1 loaded 1\n2 loaded 1\n"},
                                                             {Port(3), "1 skipped 1\n2 loaded 2\n"}}));
  EXPECT_TRUE(BusFlashHoldsImage(*buses_[3], 2));
  // Port 1's address 2 is still silent: offered again, until another choice of ports.
  EXPECT_TRUE(session_.Controls().RetryFailed);
  sProtoSettings.ComPorts.pop_back();
  session_.Refresh();
  EXPECT_FALSE(window_.shown.back().RetryFailed);
  EXPECT_TRUE(window_.buses.back().empty()) << "the last bench's progresses stayed for other ports";
}

TEST_F(Bench, TheCancelStopsEveryBusAfterItsAddressInProgress) {
  StartBuses({{QuickSensor(1), QuickSensor(2), QuickSensor(3), QuickSensor(4)},
              {QuickSensor(1), QuickSensor(2), QuickSensor(3), QuickSensor(4)},
              {QuickSensor(1), QuickSensor(2), QuickSensor(3), QuickSensor(4)}});
  // Once every bus has taken up its first address (its start block handed on).
  window_.onMessages = [&] {
    std::map<std::string, bool> started;
    for (const auto& b : window_.blocks) started[b.port] = true;
    if (started.size() == 3 && window_.cancelEnabled) session_.Cancel();
  };
  session_.Load({1, 4, true});
  EXPECT_FALSE(window_.cancelEnabled);
  for (std::size_t i = 0; i < 3; ++i) {
    int cancelled = 0;
    for (const auto& r : session_.LastRecords())
      if (r.Run.Port == Port(i) && r.Outcome == eAddrOutcome::NotRun && r.Reason == kCancelledReason) ++cancelled;
    EXPECT_GE(cancelled, 1) << Port(i);
  }
  EXPECT_FALSE(session_.Running());
  EXPECT_EQ(window_.shown.back().Inputs, true);
}

TEST_F(Bench, APortThatCannotBeOpenedStopsOnlyItsBus) {
  StartBuses({{QuickSensor(1)}});
  const std::string missing = testkit::TempPath("seedflash-no-such-port");
  sProtoSettings.ComPorts.push_back(missing);
  session_.Load({1, 1, false});
  EXPECT_EQ(window_.states, (std::vector<eBusState>{eBusState::Good, eBusState::PortFailed}));
  bool named = false;
  for (const auto& b : window_.blocks) {
    if (b.text.find(kPortFailedText) == std::string::npos) continue;
    EXPECT_EQ(b.port, missing) << b.text;
    named = true;
  }
  EXPECT_TRUE(named) << window_.log.text();
  EXPECT_EQ(RowsByPort()[Port(0)], "1 loaded 1\n");
  ASSERT_EQ(session_.LastRecords().size(), 2u);
  EXPECT_EQ(session_.LastRecords()[1].Outcome, eAddrOutcome::NotRun);
  EXPECT_NE(window_.log.text().find("  " + missing + ": загружено 0, не требуется 0, не удалось 0, не обработано 1; порт не открылся\n"),
            std::string::npos)
      << window_.log.text();
  EXPECT_TRUE(BusFlashHoldsImage(*buses_[0], 1));
}

// A port pulled out under its run and one held by another program: each stops its own bus,
// named in that bus's blocks; the third bus loads everything.
TEST_F(Bench, ALostOrBusyPortStopsOnlyItsOwnBus) {
  const std::vector<seedsim::SensorConfig> three{QuickSensor(1), QuickSensor(2), QuickSensor(3)};
  seedsim::LineEffects pulled;
  pulled.vanishAtFrame = 9;  // 1 identification, 2 into the bootloader, 3 link, 4 page size, 5.. pages
  StartBuses({three, three, three}, {{}, pulled});
  const PortHolder holder(Port(2));
  ASSERT_TRUE(holder.Locked());
  session_.Load({1, 3, true});

  EXPECT_EQ(window_.states, (std::vector<eBusState>{eBusState::Good, eBusState::PortFailed, eBusState::PortFailed}));
  EXPECT_EQ(RowsByPort()[Port(0)], "1 loaded 1\n2 loaded 1\n3 loaded 1\n");
  EXPECT_EQ(RowsByPort()[Port(1)], "1 failed 1\n2 not_run 1\n3 not_run 1\n");
  EXPECT_EQ(RowsByPort()[Port(2)], "1 not_run 1\n2 not_run 1\n3 not_run 1\n");
  for (int a = 1; a <= 3; ++a) EXPECT_TRUE(BusFlashHoldsImage(*buses_[0], static_cast<std::uint8_t>(a)));
  bool gone = false, busy = false;
  for (const auto& b : window_.blocks) {
    if (b.text.find(PortGoneText(Port(1))) != std::string::npos) {
      EXPECT_EQ(b.port, Port(1)) << b.text;
      gone = true;
    }
    if (b.text.find("«" + Port(2) + "» занят другой программой") != std::string::npos) {
      EXPECT_EQ(b.port, Port(2)) << b.text;
      busy = true;
    }
  }
  EXPECT_TRUE(gone) << window_.log.text();
  EXPECT_TRUE(busy) << window_.log.text();
  const std::string text = window_.log.text();
  EXPECT_NE(text.find("  " + Port(1) + ": загружено 0, не требуется 0, не удалось 1, не обработано 2; порт пропал\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("  " + Port(2) + ": загружено 0, не требуется 0, не удалось 0, не обработано 3; порт не открылся\n"),
            std::string::npos) << text;
}

// With the trace setting on, each port writes its own trace file, named in that port's log, and
// holding that port's frames only.
TEST_F(Bench, EachPortTracesIntoItsOwnFile) {
  StartBuses({{QuickSensor(1)}, {QuickSensor(2)}});
  sProtoSettings.TraceFrames = true;
  session_.Load({1, 1, false});
  const std::string note = "Трасса обмена пишется в файл: ";
  std::map<std::string, std::string> files;
  for (const auto& b : window_.blocks)
    for (const auto& line : testkit::Split(b.text, '\n'))
      if (const std::size_t at = line.find(note); at != std::string::npos) {
        EXPECT_EQ(files.count(b.port), 0u) << b.port;
        files[b.port] = line.substr(at + note.size());
      }
  ASSERT_EQ(files.size(), 2u) << window_.log.text();
  EXPECT_NE(files[Port(0)], files[Port(1)]);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string path = files[Port(i)];
    const std::string trace = testkit::ReadFile(path);
    std::remove(path.c_str());
    // seedflash-trace-YYYYMMDD-HHMMSS.txt with the port's name before the extension.
    const std::size_t stem = path.rfind("seedflash-trace-");
    ASSERT_NE(stem, std::string::npos) << path;
    EXPECT_EQ(path, TracePathForPort(path.substr(0, stem + 31) + ".txt", Port(i)));
    EXPECT_NE(trace.find("port: " + Port(i) + "\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("port: " + Port(1 - i) + "\n"), std::string::npos) << trace;
  }
  EXPECT_EQ(RowsByPort()[Port(0)], "1 loaded 1\n");
  EXPECT_EQ(RowsByPort()[Port(1)], "1 failed 1\n");
}

// One port chosen is no bench: the one-port window, its log and records as without the list.
TEST_F(Bench, OnePortChosenLoadsAsTheOnePortWindow) {
  StartBuses({{QuickSensor(1)}});
  sProtoSettings.ComPort = Port(0);
  const auto run = [&] {
    window_.log.clear();
    session_.Load({1, 2, true});
    std::vector<std::string> bodies = window_.log.bodies();
    std::string rows;
    for (const auto& r : session_.LastRecords())
      rows += r.Run.Port + " " + std::to_string(r.Address) + " " + OutcomeName(r.Outcome) + "\n";
    return std::make_pair(bodies.size(), rows);
  };
  const auto chosen = run();
  sProtoSettings.ComPorts.clear();
  const auto none = run();
  EXPECT_EQ(chosen, none);
  EXPECT_EQ(chosen.second, Port(0) + " 1 loaded\n" + Port(0) + " 2 failed\n");
  EXPECT_TRUE(window_.buses.empty());
  EXPECT_TRUE(window_.blocks.empty());
  EXPECT_EQ(window_.port, "Порт: " + Port(0));
}

}  // namespace
