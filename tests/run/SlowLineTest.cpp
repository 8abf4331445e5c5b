// Runs against sensors and lines that are slow or go away at the wrong moment: a load is
// reported only when the flash holds the image, a refusal is a refusal, a lost port stops the
// run wherever it is lost, and every run starts from a clean line.
#include <gtest/gtest.h>

#include <algorithm>

#include "run/CensusUnit.h"
#include "run/UpgradeRunUnit.h"
#include "testkit/RunFixture.h"

namespace {

bool HasText(const RecordingLog& log, const std::string& part) {
  for (const auto& b : log.bodies())
    if (b.find(part) != std::string::npos) return true;
  return false;
}

class SlowLine : public RunFixture {
protected:
  sRunOutcome Go(int first, int last) {
    UseBus();
    return RunFixture::Go(first, last, first != last);
  }
  static bool FlashHoldsImage(const seedsim::Bus& bus, std::uint8_t address) {
    return BusFlashHoldsImage(bus, address) && bus.Report(address).mode == "application";
  }
};

// A slow device behind a buffering adapter: deaf for 1.7 s while it writes a page, every reply
// 400 ms late, the settings as shipped. Page writes time out, and their late answers must go
// to the attempt they answer.
class SlowSensor : public SlowLine, public ::testing::WithParamInterface<bool> {};

TEST_P(SlowSensor, IsLoadedWholeOrNotReportedLoaded) {
  ResetProtoSettings();
  sProtoSettings.LogDebug = true;
  sProtoSettings.FastMode = GetParam();
  auto s = Sensor(1);
  s.bootCheckMs = 1000;
  s.pageSize = 4096;  // four pages: the image crosses quickly even at this pace
  s.pageWriteMs = 1700;
  s.transitMs = 400;
  s.faults.deafWrite = true;
  StartBus({s});
  const sRunOutcome out = Go(1, 1);
  ASSERT_EQ(out.Records.size(), 1u);
  EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Loaded) << view_.log.text();
  EXPECT_TRUE(FlashHoldsImage(bus_, 1)) << "reported loaded over a partial flash";
  // The late answers are said, each naming the setting its command waited by.
  EXPECT_TRUE(HasText(view_.log, "позже таймаута. Если ответы опаздывают, увеличьте PROTO_WRITE_PROG_MEM_TIMEOUT."));
  EXPECT_TRUE(HasText(view_.log, "позже таймаута. Если ответы опаздывают, увеличьте PROTO_DEFAULT_TIMEOUT."));
  EXPECT_FALSE(HasText(view_.log, "PROTO_CALC_FW_CRC_TIMEOUT.")) << "the checksum never timed out";
}

INSTANTIATE_TEST_SUITE_P(Modes, SlowSensor, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "fast" : "default"); });

// Replies that come after their timeout, through a buffering adapter or from a slow sensor.
struct LateCase {
  const char* name;
  friend void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }
  bool transit;  // the adapter holds every reply back; else the sensor itself answers late
  bool fast;
};

seedsim::SensorConfig LateSensor(const LateCase& c, int ms) {
  auto s = QuickSensor(1);
  if (c.transit) s.transitMs = static_cast<std::uint32_t>(ms);
  else s.faults.delayMs = ms;
  return s;
}

int Sent(const seedsim::Bus& bus, std::uint8_t command, std::size_t len) {
  int n = 0;
  for (const auto& f : bus.Frames())
    if (f.toSensor && f.bytes.size() == len && f.bytes[1] == command) ++n;
  return n;
}

class LateReplies : public SlowLine, public ::testing::WithParamInterface<LateCase> {};

// Only the checksum command times out: it is not asked again while its late answer may still
// come, and that answer is the checksum the load goes on with.
TEST_P(LateReplies, ChecksumIsAskedOnceAndItsLateAnswerTaken) {
  const LateCase& c = GetParam();
  sProtoSettings.FastMode = c.fast;
  sProtoSettings.ProtoDefaultTimeout = 800;
  sProtoSettings.ProtoCalcFwCrcTimeout = 100;
  StartBus({LateSensor(c, 250)});
  const sRunOutcome out = Go(1, 1);
  ASSERT_EQ(out.Records.size(), 1u);
  EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Loaded) << view_.log.text();
  EXPECT_TRUE(FlashHoldsImage(bus_, 1));
  EXPECT_EQ(Sent(bus_, 0x03, 3), 1) << "the checksum was asked again while its answer was on its way";
  EXPECT_TRUE(HasText(view_.log, "позже таймаута. Если ответы опаздывают, увеличьте PROTO_CALC_FW_CRC_TIMEOUT."));
}

INSTANTIATE_TEST_SUITE_P(Lines, LateReplies,
                         ::testing::Values(LateCase{"adapter_default", true, false}, LateCase{"adapter_fast", true, true},
                                           LateCase{"sensor_default", false, false},
                                           LateCase{"sensor_fast", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fast bootloader wait pings faster than the answers come: each answer, whichever ping it
// answers, tells that the bootloader listens.
class FastWaitLate : public SlowLine, public ::testing::WithParamInterface<LateCase> {};

TEST_P(FastWaitLate, TakesAnAnswerToAnyPing) {
  const LateCase& c = GetParam();
  sProtoSettings.FastMode = c.fast;
  sProtoSettings.FastBootWait = 50;
  sProtoSettings.ProtoCalcFwCrcTimeout = 1500;
  StartBus({LateSensor(c, 60)});
  const sRunOutcome out = Go(1, 1);
  ASSERT_EQ(out.Records.size(), 1u);
  EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Loaded) << view_.log.text();
  EXPECT_TRUE(HasText(view_.log, "Быстрый режим: загрузчик ответил через")) << view_.log.text();
  EXPECT_FALSE(HasText(view_.log, "загрузчик не ответил за время проверки"));
}

INSTANTIATE_TEST_SUITE_P(Lines, FastWaitLate,
                         ::testing::Values(LateCase{"adapter", true, true}, LateCase{"sensor", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sensor whose application listens at the standard link settings only: the identification
// finds it there, and the answers it gives there are not taken for late answers to what was
// asked at the run's settings.
TEST_F(SlowLine, AnswersAtTheStandardSettingsAreNotCalledLate) {
  auto s = Sensor(1);
  s.app.baud = sProtoSettings.StdBaudRate;
  s.app.parity = sProtoSettings.StdParity;
  s.app.stopBits = sProtoSettings.StdStopBits;
  StartBus({s});
  const sRunOutcome out = Go(1, 1);
  ASSERT_EQ(out.Records.size(), 1u);
  EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Loaded) << view_.log.text();
  EXPECT_FALSE(HasText(view_.log, "позже таймаута")) << view_.log.text();
  EXPECT_FALSE(HasText(view_.log, "не на этот запрос"));
}

// A bootloader that answers pings while it still checks its firmware and drops everything else
// until the check is over: listening is not ready, in either mode.
class PingsWhileChecking : public SlowLine, public ::testing::WithParamInterface<bool> {};

TEST_P(PingsWhileChecking, IsLoaded) {
  sProtoSettings.FastMode = GetParam();
  sProtoSettings.FastBootWait = 100;
  sProtoSettings.ProtoCalcFwCrcTimeout = 2500;
  auto s = Sensor(1);
  s.bootCheckMs = 1500;
  s.faults.pingCheck = true;
  StartBus({s});
  const sRunOutcome out = Go(1, 1);
  ASSERT_EQ(out.Records.size(), 1u);
  EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Loaded) << view_.log.text();
  EXPECT_TRUE(FlashHoldsImage(bus_, 1));
}

INSTANTIATE_TEST_SUITE_P(Modes, PingsWhileChecking, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "fast" : "default"); });

// A Modbus slave of another make refuses the request into the bootloader: it still runs its
// application, and the exception is named.
TEST_F(SlowLine, RefusedEnterIsNamedAndNotTakenForASensorLeftInItsBootloader) {
  auto s = Sensor(1);
  s.faults.noBootFunction = true;
  StartBus({s});
  const sRunOutcome out = Go(1, 1);
  ASSERT_EQ(out.Records.size(), 1u);
  EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Failed);
  EXPECT_TRUE(HasText(view_.log, "Датчик отказался перейти в загрузчик: исключение Modbus 01 (недопустимая функция)."))
      << view_.log.text();
  EXPECT_NE(out.Records[0].Reason.find("исключение Modbus 01"), std::string::npos) << out.Records[0].Reason;
  EXPECT_FALSE(HasText(view_.log, "остался в загрузчике"));
  EXPECT_EQ(bus_.Report(1).mode, "application");
}

// The answer to the request into the bootloader is garbled: the sensor may well have gone there,
// so a failure later names it.
TEST_F(SlowLine, SensorWhoseEnterAnswerWasLostIsStillNamedWhenTheLoadFails) {
  auto s = Sensor(1);
  s.faults.badCrcReply = 2;  // 1 identification, 2 into the bootloader
  s.faults.writeErrorAtPage = 1;
  StartBus({s});
  const sRunOutcome out = Go(1, 1);
  ASSERT_EQ(out.Records.size(), 1u);
  EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Failed);
  EXPECT_TRUE(HasText(view_.log, "Датчик № 1, вероятно, остался в загрузчике")) << view_.log.text();
}

// The first request of the address check after a load that reached the sensor from its
// bootloader, counted on a bus of its own.
int FirstCheckRequest(const seedsim::SensorConfig& s) {
  seedsim::Bus scratch;
  scratch.AddSensor(s);
  std::string error;
  if (!scratch.Start(&error)) return 0;
  sProtoSettings.ComPort = scratch.PortPath();
  RecordingView view;
  sRunTiming timing;
  timing.PauseSteps = 1;
  timing.PauseStepMs = 10;
  CWindowRuns runs;
  RunSerialUpgrade(view, 1, 1, false, timing, runs.Bus(""));
  int n = 0;
  bool exited = false;
  for (const auto& f : scratch.Frames()) {
    if (!f.toSensor) continue;
    ++n;
    if (f.bytes.size() == 3 && f.bytes[1] == 0x01) exited = true;
    else if (exited && f.bytes.size() == 8 && f.bytes[1] == 0x03) return n;
  }
  return 0;
}

TEST_F(SlowLine, PortLostDuringTheAddressCheckStopsTheRunThere) {
  auto s = Sensor(1);
  s.startInBootloader = true;  // answers from its bootloader: the address is checked after the load
  sProtoSettings.ProtoTryCnt = 1;
  const int at = FirstCheckRequest(s);
  ASSERT_GT(at, 0) << "no address check in the run";
  seedsim::LineEffects l;
  l.vanishAtFrame = at;
  bus_.SetLine(l);
  StartBus({s});
  const std::string port = bus_.PortPath();
  const sRunOutcome out = Go(1, 3);
  EXPECT_TRUE(out.PortLost);
  ASSERT_EQ(out.Records.size(), 3u);
  EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Failed);
  EXPECT_NE(out.Records[0].Reason.find("пропал"), std::string::npos) << out.Records[0].Reason;
  EXPECT_EQ(out.Records[1].Outcome, eAddrOutcome::NotRun);
  EXPECT_EQ(out.Records[2].Outcome, eAddrOutcome::NotRun);
  EXPECT_TRUE(HasText(view_.log, " COM-порт " + port + " пропал"));
  EXPECT_FALSE(HasText(view_.log, "датчик не отвечает")) << "a lost port taken for a silent sensor";
  EXPECT_EQ(view_.started, std::vector<int>{1});
}

// Fast mode: the adapter goes while the bootloader is being pinged.
TEST_F(SlowLine, PortLostDuringTheFastBootloaderWaitStopsTheLoad) {
  sProtoSettings.FastMode = true;
  sProtoSettings.FastBootWait = 50;
  sProtoSettings.ProtoCalcFwCrcTimeout = 2000;
  seedsim::LineEffects l;
  l.vanishAtFrame = 3;  // 1 identification, 2 into the bootloader, 3 the first ping
  bus_.SetLine(l);
  StartBus({Sensor(1)});
  const sRunOutcome out = Go(1, 2);
  EXPECT_TRUE(out.PortLost);
  EXPECT_FALSE(HasText(view_.log, "обычная проверка связи")) << "pinged on after the port was gone";
  EXPECT_FALSE(HasText(view_.log, "Пытаемся установить с загрузчиком связь"));
  EXPECT_TRUE(HasText(view_.log, "Датчик № 1, вероятно, остался в загрузчике"));
}

// The echo one census found belongs to that census's line: the next run on another adapter
// starts knowing nothing of it.
TEST_F(SlowLine, EveryRunStartsFromACleanLine) {
  seedsim::LineEffects echo;
  echo.echo = true;
  bus_.SetLine(echo);
  StartBus({Sensor(1)});
  UseBus();
  Census(1, 1);
  const std::string said = "  Эхо адаптера: есть, отбрасывается";
  ASSERT_TRUE(HasText(view_.log, said)) << view_.log.text();

  seedsim::Bus clean;
  clean.AddSensor(Sensor(1));
  std::string error;
  ASSERT_TRUE(clean.Start(&error)) << error;
  sProtoSettings.ComPort = clean.PortPath();
  RecordingView second;
  const sCensusOutcome out = RunBusCensus(second, 1, 1, 0, timing_, Bus());
  EXPECT_EQ(out.Found, 1);
  EXPECT_FALSE(HasText(second.log, said)) << "the earlier run's echo was kept";
}

}  // namespace
