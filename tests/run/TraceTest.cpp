// The frame trace of runs and censuses: every frame the bus saw, the link switches and each
// exchange's verdict.
#include <gtest/gtest.h>

#include "common/AboutUnit.h"
#include "common/PlatformUnit.h"
#include "run/CensusUnit.h"
#include "run/TraceSessionUnit.h"
#include "testkit/RecordingLog.h"
#include "testkit/RecordsFixture.h"

namespace {

using namespace records;

TEST_F(Records, TraceOfALoadRunIsWhatTheBusSaw) {
  StartBus(ExampleBus());
  UseBus();
  const std::string path = TempPath("seedflash-trace");
  CTraceSession trace;
  sRunBus bus = Bus();
  ASSERT_TRUE(trace.Start(path, "load run", &view_.log, bus));
  trace.HandTo(bus);
  EXPECT_TRUE(Bodies().empty());  // the file's line waits for the run's start marker
  const sRunOutcome out = RunSerialUpgrade(view_, 1, 3, true, timing_, bus);
  EXPECT_TRUE(trace.Finish());
  const auto bodies = Bodies();
  ASSERT_GE(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], "---------- Начало процесса ----------");
  EXPECT_EQ(bodies[1], RunStartText(out.Records.at(0).Run));  // the port, the start, the image
  EXPECT_EQ(bodies[2], "Трасса обмена пишется в файл: " + path);
  EXPECT_EQ(out.Loaded, 1);
  EXPECT_EQ(trace.Trace(), nullptr);

  const std::string text = ReadFile(path);
  std::filesystem::remove(path);
  EXPECT_EQ(text.rfind("# seedflash " + UtilityVersion() + " frame trace, load run, started ", 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find("# firmware: device type 0x0600, version 0x"), std::string::npos);
  EXPECT_NE(text.find("# port: " + bus_.PortPath() + "\n"), std::string::npos);
  EXPECT_NE(text.find(" PROTO_TRY_CNT=3 "), std::string::npos);
  EXPECT_GT(ParseTrace(text).size(), 40u);  // a whole image went across
  ExpectWhatTheBusSaw(text, bus_);
  // Where each address begins, and the load's own part.
  const std::size_t a1 = text.find("\n# address 1\n"), load = text.find("\n# address 1: load\n"),
                    a2 = text.find("\n# address 2\n"), a3 = text.find("\n# address 3\n");
  EXPECT_TRUE(a1 < load && load < a2 && a2 < a3 && a3 != std::string::npos) << text;
}

// The address check after a load switches the line between the given and the standard settings
// until the address answers; the trace says so for each of its frames.
TEST_F(Records, TraceLabelsTheAddressChecksLinkSwitches) {
  auto stuck = Sensor(4);
  stuck.startInBootloader = true;
  stuck.bootAddress = seedsim::BootAddress::Standard;
  StartBus({stuck});
  UseBus();
  sProtoSettings.ProtoTryCnt = 1;
  const std::string path = TempPath("seedflash-trace-check");
  CTraceSession trace;
  sRunBus bus = Bus();
  ASSERT_TRUE(trace.Start(path, "load run", nullptr, bus));
  trace.HandTo(bus);
  const sRunOutcome out = RunSerialUpgrade(view_, 3, 3, false, timing_, bus);
  EXPECT_TRUE(trace.Finish());
  const std::string text = ReadFile(path);
  std::filesystem::remove(path);
  ASSERT_EQ(out.Records.size(), 1u);
  EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Failed);
  const std::size_t check = text.find("\n# address 3: is the new image running\n");
  ASSERT_NE(check, std::string::npos) << text;
  // Both settings appear among the check's frames.
  EXPECT_NE(text.find("[19200 odd 1]", check), std::string::npos) << text.substr(check);
  EXPECT_NE(text.find("[250000 odd 1]", check), std::string::npos) << text.substr(check);
  ExpectWhatTheBusSaw(text, bus_);
}

// The verdict of each exchange follows it, so the trace reads without decoding by hand.
TEST_F(Records, TraceGivesEachExchangesVerdict) {
  auto garbled = Sensor(5);
  garbled.faults.badCrcReply = -1;
  auto refusing = Sensor(7);
  refusing.faults.modbusException = true;
  StartBus({Sensor(4), garbled, refusing});
  UseBus();
  const std::string path = TempPath("seedflash-trace-verdicts");
  CTraceSession trace;
  sRunBus bus = Bus();
  ASSERT_TRUE(trace.Start(path, "bus census", nullptr, bus, 1));
  trace.HandTo(bus);
  RunBusCensus(view_, 4, 7, 1, timing_, bus);
  EXPECT_TRUE(trace.Finish());
  const std::string text = ReadFile(path);
  std::filesystem::remove(path);
  EXPECT_NE(text.find(" PROTO_TRY_CNT=1 (for this run; the settings say 3) "), std::string::npos) << text.substr(0, 600);
  // The verdicts of each address's exchanges, in order.
  std::map<int, std::vector<std::string>> verdicts;
  int address = 0;
  for (const auto& line : Split(text, '\n')) {
    if (line.rfind("# address ", 0) == 0) address = std::stoi(line.substr(10));
    const std::size_t eq = line.find(" = ");
    if (line[0] != '#' && eq != std::string::npos) verdicts[address].push_back(line.substr(eq + 3));
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(verdicts[4], V{"ok"});
  EXPECT_EQ(verdicts[5], V{"bad checksum"});
  EXPECT_EQ(verdicts[6], V(6, "timeout"));
  EXPECT_EQ(verdicts[7], V{"exception 1"});
  ExpectWhatTheBusSaw(text, bus_);
}

// A reply from another address is put aside by the reception: the trace keeps its bytes and
// its verdict says so, where the bytes alone would read as address 5's answer.
TEST_F(Records, TraceSaysWhatThePutAsideFramesWere) {
  auto stranger = Sensor(4);
  stranger.faults.wrongAddressReply = 1;
  StartBus({stranger});
  UseBus();
  const std::string path = TempPath("seedflash-trace-aside");
  CTraceSession trace;
  sRunBus bus = Bus();
  ASSERT_TRUE(trace.Start(path, "bus census", nullptr, bus, 1));
  trace.HandTo(bus);
  RunBusCensus(view_, 4, 4, 1, timing_, bus);
  EXPECT_TRUE(trace.Finish());
  const std::string text = ReadFile(path);
  std::filesystem::remove(path);
  const std::size_t reply = text.find(" < 05 03 02 06 00 ");
  ASSERT_NE(reply, std::string::npos) << text;
  const std::size_t verdict = text.find(" = ", reply);
  ASSERT_NE(verdict, std::string::npos) << text;
  EXPECT_EQ(text.substr(verdict, text.find('\n', verdict) - verdict),
            " = timeout; put aside (late or for another address): 1")
      << text;
  ExpectWhatTheBusSaw(text, bus_);
}

// A trace that cannot be written is said, not ignored.
TEST(FrameTrace, WriteErrorsAreReported) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  RecordingLog log;
  CTraceSession session;
  ASSERT_TRUE(session.Start("/dev/full", "load run", &log, sRunBus{}));
  EXPECT_TRUE(session.Failed());
  EXPECT_FALSE(session.Finish());
  bool said = false;
  for (const auto& p : log.pieces())
    said |= StripStamp(p.text) == "Не удалось записать трассу обмена в файл: /dev/full\n" && p.kind == eLogKind::Failure;
  EXPECT_TRUE(said) << log.text();
}

}  // namespace
