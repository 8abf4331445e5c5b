// A load counts only once the sensor is seen running the image: far ends that acknowledge
// what they did not do, two sensors at one address, a lost exit answer, a babble mid-load.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include <unistd.h>

#include "testkit/RunFixture.h"

namespace {

bool LogHas(const RecordingLog& log, const std::string& part) {
  for (const auto& b : log.bodies())
    if (b.find(part) != std::string::npos) return true;
  return false;
}

seedsim::SensorConfig With(seedsim::SensorConfig c, const std::function<void(seedsim::SensorConfig&)>& set) {
  set(c);
  return c;
}

// What a sensor at address 1 that plays one fault leaves, in either mode.
struct FaultCase {
  std::string name;
  friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
  bool fast;
  std::vector<seedsim::SensorConfig> sensors;
  eAddrOutcome outcome;
  const char* reason;      // part of the record's reason ("" for a load)
  const char* logLine;     // a line the short log must hold
  bool leftInBootloader;   // the log says the sensor may sit in its bootloader
  int pagesWritten;        // page writes each sensor at address 1 took (-1: any)
};

class SeenRunning : public RunFixture, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SeenRunning, LoadedOnlyWhenTheSensorAnswersWithTheImagesType) {
  const FaultCase& c = GetParam();
  sProtoSettings.FastMode = c.fast;
  sProtoSettings.LogDebug = false;
  StartBus(c.sensors);
  UseBus();
  const sRunOutcome out = Go(1, 1, false);
  ASSERT_EQ(out.Records.size(), 1u);
  const sAddressRecord& rec = out.Records[0];
  EXPECT_EQ(rec.Outcome, c.outcome) << rec.Reason;
  EXPECT_NE(rec.Reason.find(c.reason), std::string::npos) << rec.Reason;
  EXPECT_TRUE(LogHas(view_.log, c.logLine)) << c.logLine;
  EXPECT_EQ(LogHas(view_.log, "ПО загружено."), c.outcome == eAddrOutcome::Loaded);
  EXPECT_EQ(LogHas(view_.log, "вероятно, остался в загрузчике"), c.leftInBootloader);
  // At address 1 the standard address is its own: no word of another sensor there.
  EXPECT_EQ(rec.Reason.find("стандартному"), std::string::npos) << rec.Reason;
  if (c.pagesWritten >= 0)
    for (const auto& r : bus_.Reports(1)) EXPECT_EQ(r.pagesWritten, c.pagesWritten) << "type " << r.address;
}

constexpr const char* kNotStarted = "ПО записано, но датчик не запустил его: по адресу 1 он не отвечает.";
constexpr const char* kTwo = "По адресу 1 отвечают два датчика";

std::vector<FaultCase> Cases() {
  const auto nostart = With(QuickSensor(1), [](auto& s) { s.faults.appNeverStarts = true; });
  // Pages acknowledged at once and programmed slowly: the checksum is asked while they program.
  const auto early = With(QuickSensor(1, 0x0600, 100, 120), [](auto& s) { s.faults.earlyAck = true; });
  const auto exitLost = With(QuickSensor(1), [](auto& s) { s.faults.exitAnswerLost = true; });
  const auto twinOther = With(QuickSensor(1, 0x0700), [](auto& s) { s.twin = true; });
  const auto twinSame = With(QuickSensor(1), [](auto& s) { s.twin = true; });
  std::vector<FaultCase> cases;
  for (bool fast : {false, true}) {
    const char* m = fast ? "_fast" : "";
    auto name = [&](const char* n) { return std::string(n) + m; };
    cases.push_back({name("application_never_starts"), fast, {nostart}, eAddrOutcome::Failed, kNotStarted,
                     kNotStarted, true, -1});
    cases.push_back({name("pages_acknowledged_before_they_are_written"), fast, {early}, eAddrOutcome::Failed,
                     kNotStarted, kNotStarted, true, -1});
    cases.push_back({name("exit_answer_lost_but_running"), fast, {exitLost}, eAddrOutcome::Loaded, "",
                     "Ответ на выход из загрузчика не пришёл, но датчик отвечает по адресу 1.", false, -1});
    cases.push_back({name("two_sensors_of_two_types"), fast, {QuickSensor(1), twinOther}, eAddrOutcome::Failed, kTwo,
                     kTwo, false, 0});
    cases.push_back({name("two_sensors_of_this_type"), fast, {QuickSensor(1), twinSame}, eAddrOutcome::Failed, kTwo,
                     kTwo, false, 0});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, SeenRunning, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// A sensor that falls silent mid-load and babbles at line speed: the step ends as noise with a
// line that says so, long before the babble does.
TEST_F(RunFixture, ABabbleMidLoadCostsOnlyTheStepsOwnTimeouts) {
  constexpr int kBabbleMs = 90000;
  sProtoSettings.LogDebug = false;
  StartBus({With(QuickSensor(1), [](auto& s) {
    s.faults.babbleAfterPage = 3;
    s.faults.babbleMs = kBabbleMs;
  })});
  UseBus();
  const auto t0 = std::chrono::steady_clock::now();
  const sRunOutcome out = Go(1, 1, false);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(out.Records.size(), 1u);
  EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Failed);
  EXPECT_NE(out.Records[0].Reason.find("Линия не замолкает"), std::string::npos) << out.Records[0].Reason;
  EXPECT_TRUE(LogHas(view_.log, " Линия не замолкает"));
  EXPECT_EQ(bus_.Report(1).pagesWritten, 3);
  EXPECT_LT(ms, kBabbleMs / 3) << "the run followed the babble";
}

// The checksum each load stored goes into the record; a sensor of the type that stores another
// one than the image gave before (this run, or an earlier one through the file) is marked.
class Checksums : public RunFixture {
protected:
  void SetUp() override {
    RunFixture::SetUp();
    book_ = (std::filesystem::temp_directory_path() / ("seedflash-checksums-" + std::to_string(::getpid()) + ".txt"))
                .string();
    std::remove(book_.c_str());
    sProtoSettings.LogDebug = false;
  }
  void TearDown() override {
    std::remove(book_.c_str());
    RunFixture::TearDown();
  }
  sRunOutcome Load(int first, int last) {
    sRunBus bus = runs_.Bus(book_);
    bus.Port = bus_.PortPath();
    return RunSerialUpgrade(view_, first, last, true, timing_, bus);
  }
  std::string book_;
};

TEST_F(Checksums, ADifferingChecksumIsMarkedAndTheFirstOneKept) {
  // Another flash size: the bootloader's checksum over it differs for the same image.
  StartBus({QuickSensor(1), QuickSensor(2), With(QuickSensor(3), [](auto& s) { s.flashSize = 32768; })});
  const sRunOutcome out = Load(1, 3);
  ASSERT_EQ(out.Records.size(), 3u);
  for (const auto& r : out.Records) {
    EXPECT_EQ(r.Outcome, eAddrOutcome::Loaded) << r.Address << ": " << r.Reason;
    EXPECT_TRUE(r.HaveChecksum);
    EXPECT_EQ(r.Checksum, bus_.Report(static_cast<std::uint8_t>(r.Address)).storedChecksum);
  }
  EXPECT_FALSE(out.Records[1].ChecksumDiffers);
  EXPECT_TRUE(out.Records[2].ChecksumDiffers);
  EXPECT_EQ(out.Records[2].ChecksumElsewhere, out.Records[0].Checksum);
  EXPECT_NE(out.Records[2].Checksum, out.Records[0].Checksum);
  EXPECT_TRUE(LogHas(view_.log, " Контрольная сумма ПО датчика № 3"));
  EXPECT_NE(RecordsCsv(out.Records).find(",0x"), std::string::npos);
}

TEST_F(Checksums, AnEarlierRunsChecksumIsComparedThroughTheFile) {
  StartBus({With(QuickSensor(1), [](auto& s) { s.flashSize = 32768; }), QuickSensor(2)});
  const sRunOutcome first = Load(1, 1);
  ASSERT_EQ(first.Records.at(0).Outcome, eAddrOutcome::Loaded);
  EXPECT_FALSE(first.Records[0].ChecksumDiffers);
  const sRunOutcome second = Load(2, 2);
  ASSERT_EQ(second.Records.at(0).Outcome, eAddrOutcome::Loaded);
  EXPECT_TRUE(second.Records[0].ChecksumDiffers);
  EXPECT_EQ(second.Records[0].ChecksumElsewhere, first.Records[0].Checksum);
}

TEST_F(Checksums, OnlyASensorSeenRunningTheImageIsKept) {
  StartBus({With(QuickSensor(1), [](auto& s) { s.faults.appNeverStarts = true; }),
            With(QuickSensor(2), [](auto& s) { s.flashSize = 32768; })});
  const sRunOutcome out = Load(1, 2);
  ASSERT_EQ(out.Records.size(), 2u);
  EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Failed);
  EXPECT_TRUE(out.Records[0].HaveChecksum);
  EXPECT_EQ(out.Records[1].Outcome, eAddrOutcome::Loaded);
  EXPECT_FALSE(out.Records[1].ChecksumDiffers) << "compared with a sensor that never ran the image";
}

// What the run says matches what it saw: "nobody answered" only when nothing did (a garbled
// answer or another device's frame is an answer), the advice to raise timeouts only when answers
// came late.
TEST_F(RunFixture, HintsFollowWhatAnswered) {
  sProtoSettings.LogDebug = false;
  auto garbled = QuickSensor(5);
  garbled.faults.badCrcReply = -1;
  auto otherAddress = QuickSensor(5);
  otherAddress.faults.wrongAddressReply = 1;
  // (Late answers do bring the advice: the report tests show it.)
  struct Case {
    const char* name;
    std::vector<seedsim::SensorConfig> sensors;
    bool nobodyHint;
  };
  const std::vector<Case> cases = {
      {"nobody", {}, true},
      {"garbled answers", {garbled}, false},
      {"answers from another address", {otherAddress}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const auto bus = StartedBus(c.sensors, &error);
    ASSERT_TRUE(bus) << error;
    sProtoSettings.ComPort = bus->PortPath();
    view_.log.clear();
    Go(5, 5, false);
    EXPECT_EQ(LogHas(view_.log, kNoAnswerHint), c.nobodyHint) << view_.log.text();
    EXPECT_FALSE(LogHas(view_.log, "Ответы приходили позже таймаута")) << view_.log.text();
  }
}

// The census shows two sensors at one address as an outcome of its own.
TEST_F(RunFixture, ACensusShowsTwoSensorsAtOneAddress) {
  sProtoSettings.LogDebug = false;
  StartBus({QuickSensor(1), QuickSensor(2), With(QuickSensor(2, 0x0700), [](auto& s) { s.twin = true; })});
  UseBus();
  const sCensusOutcome out = Census(1, 2);
  ASSERT_EQ(out.Records.size(), 2u);
  EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Found);
  EXPECT_EQ(out.Records[1].Outcome, eAddrOutcome::Doubled);
  EXPECT_NE(out.Records[1].Reason.find("По адресу 2 отвечают два датчика"), std::string::npos) << out.Records[1].Reason;
  EXPECT_EQ(out.Doubled, 1);
  EXPECT_FALSE(out.AllAnswered());
  EXPECT_NE(RecordsCsv(out.Records).find("\r\n2,doubled,"), std::string::npos);
}

}  // namespace
