// Several runs in one process, each with its own settings: what one run is given never reaches
// another, and the process settings reach neither.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/FwFileUnit.h"
#include "common/ThreadUnit.h"
#include "run/BusSetUnit.h"
#include "testkit/SimSensors.h"

namespace {

// A bus's view as the command line has it: whole blocks from the bus's thread, nothing else.
class BlockView : public IRunView {
public:
  BlockView()
      : log_([this](const std::vector<sBlockPiece>& block) {
          std::lock_guard<std::mutex> lock(m_);
          for (const auto& p : block) text_ += p.Text;
        }) {}
  void SetInputsEnabled(bool) override {}
  void SetProgressVisible(bool) override {}
  void SetProgress(int) override {}
  void SetCancelVisible(bool) override {}
  void SetCancelEnabled(bool) override {}
  void ProcessMessages() override {}
  ILogView& Log() override { return log_; }
  void AddressStarted(int) override { log_.StartBlock(); }
  std::string Text() {
    log_.Finish();
    std::lock_guard<std::mutex> lock(m_);
    return text_;
  }

private:
  std::mutex m_;
  std::string text_;
  CBlockLog log_;
};

// Timeouts short enough for tests, generous enough for a busy machine.
sProtoValues QuickValues(int tries, bool debug, bool fast) {
  sProtoValues v;
  v.ModbusEofTimeout = 30;
  v.BootloaderEofTimeout = 30;
  v.ProtoDefaultTimeout = 150;
  v.ProtoWriteProgMemTimeout = 1000;
  v.ProtoCalcFwCrcTimeout = 400;
  v.ProtoTryCnt = tries;
  v.LogDebug = debug;
  v.FastMode = fast;
  v.FastBootWait = 100;
  return v;
}

int RequestsTo(const seedsim::Bus& bus, std::uint8_t address, std::uint8_t command = 0) {
  int n = 0;
  for (const auto& f : bus.Frames())
    n += f.toSensor && f.bytes.size() >= 2 && f.bytes[0] == address && (command == 0 || f.bytes[1] == command);
  return n;
}

class BusSet : public ::testing::Test {
protected:
  void SetUp() override {
    SetMainThread();
    ResetProtoSettings();
    std::string caption;
    ASSERT_TRUE(PrepareFwImage(caption, nullptr));
    timing_.PauseSteps = 1;
    timing_.PauseStepMs = 10;
  }
  void TearDown() override { ResetProtoSettings(); }

  // One job per bus, each with its own settings, run at once.
  void RunAll(const std::vector<seedsim::Bus*>& buses, const std::vector<const IProtoSettings*>& settings,
              int first, int last) {
    for (std::size_t i = 0; i < buses.size(); ++i) {
      views_.push_back(std::make_unique<BlockView>());
      auto job = std::make_unique<sBusJob>();
      job->Bus.Port = buses[i]->PortPath();
      job->Bus.Settings = settings[i];
      job->Bus.Firmware = FwImageForRun();
      job->View = views_.back().get();
      jobs_.push_back(std::move(job));
    }
    RunOnBuses(jobs_, false, first, last, true, {}, 0, timing_, {});
  }

  sRunTiming timing_;
  std::vector<std::unique_ptr<BlockView>> views_;
  std::vector<std::unique_ptr<sBusJob>> jobs_;
};

// Nobody at the address: every step of the search asks as many times as its own run's attempts
// say, and only the run with the detailed log on writes the workers' lines. The process settings,
// set otherwise meanwhile, are read by neither.
TEST_F(BusSet, EachRunAsksAsOftenAndLogsAsItsOwnSettingsSay) {
  sProtoSettings.ProtoTryCnt = 5;
  sProtoSettings.LogDebug = true;
  std::string error;
  const auto once = StartedBus({}, &error);
  ASSERT_TRUE(once) << error;
  const auto thrice = StartedBus({}, &error);
  ASSERT_TRUE(thrice) << error;
  const CFixedProtoSettings oneTry(QuickValues(1, false, false)), threeTries(QuickValues(3, true, false));

  RunAll({once.get(), thrice.get()}, {&oneTry, &threeTries}, 2, 2);

  ASSERT_EQ(jobs_[0]->Run.Failed, 1);
  ASSERT_EQ(jobs_[1]->Run.Failed, 1);
  const int askedOnce = RequestsTo(*once, 2), askedThrice = RequestsTo(*thrice, 2);
  EXPECT_GT(askedOnce, 0);
  EXPECT_EQ(askedThrice, 3 * askedOnce);
  const std::string quiet = views_[0]->Text(), detailed = views_[1]->Text();
  EXPECT_NE(quiet.find(" Сбой! Нет связи."), std::string::npos) << quiet;
  EXPECT_EQ(quiet.find("Начало функции получения идентификатора устройства."), std::string::npos) << quiet;
  EXPECT_NE(detailed.find("Начало функции получения идентификатора устройства."), std::string::npos) << detailed;
}

// Fast mode on one bus and not on the other, at the same time: the fast run says so and pings
// the bootloader while it checks its flash; the other keeps the protocol's own wait. Both load.
TEST_F(BusSet, FastModeIsOneRunsOwn) {
  std::string error;
  auto slowBoot = QuickSensor(1);
  slowBoot.bootCheckMs = 300;
  const auto fastBus = StartedBus({slowBoot}, &error);
  ASSERT_TRUE(fastBus) << error;
  const auto plainBus = StartedBus({slowBoot}, &error);
  ASSERT_TRUE(plainBus) << error;
  const CFixedProtoSettings fast(QuickValues(3, true, true)), plain(QuickValues(3, true, false));

  RunAll({fastBus.get(), plainBus.get()}, {&fast, &plain}, 1, 1);

  EXPECT_EQ(jobs_[0]->Run.Loaded, 1);
  EXPECT_EQ(jobs_[1]->Run.Loaded, 1);
  EXPECT_TRUE(BusFlashHoldsImage(*fastBus, 1));
  EXPECT_TRUE(BusFlashHoldsImage(*plainBus, 1));
  const std::string fastLog = views_[0]->Text(), plainLog = views_[1]->Text();
  EXPECT_NE(fastLog.find(" Быстрый режим: ответ принимается"), std::string::npos) << fastLog;
  EXPECT_NE(fastLog.find("Быстрый режим: загрузчик ответил через"), std::string::npos) << fastLog;
  EXPECT_EQ(plainLog.find("Быстрый режим"), std::string::npos) << plainLog;
  // Pings (0x02) during the bootloader's check only where fast mode is on: the plain run asks
  // the bootloader once its full check time is over, and it answers at once.
  EXPECT_GT(RequestsTo(*fastBus, 1, 0x02), 1);
  EXPECT_EQ(RequestsTo(*plainBus, 1, 0x02), 1);
}

}  // namespace
