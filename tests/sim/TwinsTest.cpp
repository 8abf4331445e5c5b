// Twins: two sensors sharing an address, as after a careless installation. Both answer,
// one after the other, each with its own mode and flash.
#include <gtest/gtest.h>

#include <string>

#include "TestBus.h"

using namespace simtest;

namespace {

const Bytes kRead6 = Mb({0x01, 0x03, 0x02, 0x06, 0x00});  // register 0 of a 0x0600
const Bytes kRead7 = Mb({0x01, 0x03, 0x02, 0x07, 0x00});  // ... and of a 0x0700
const Bytes kPing = Bl({0x01, 0x02});
const Bytes kAck = Bl({0x01, 0x05, 0x00});

seedsim::SensorConfig Twin(seedsim::SensorConfig c) {
  c.twin = true;
  return c;
}

Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes Collect(LineClient& line, int idleMs) {
  Bytes got;
  for (auto& ch : line.ReceiveChunks(kReplyMs, idleMs)) got.insert(got.end(), ch.bytes.begin(), ch.bytes.end());
  return got;
}

}  // namespace

// Both replies arrive whole, one after the other: the one that would start first goes first.
TEST(Twins, BothAnswerOneAfterTheOther) {
  auto split = [](seedsim::SensorConfig c) {
    c.faults.splitPieces = 3;
    c.faults.splitGapMs = 40;
    return c;
  };
  auto slow = [](seedsim::SensorConfig c) {
    c.latencyMs = 250;
    return c;
  };
  struct Case {
    const char* name;
    seedsim::SensorConfig first, second;  // in the order they are added
    Bytes request;
    Bytes want;
  } cases[] = {
      {"the one added first goes first", Sensor(1, 0x0600), Twin(Sensor(1, 0x0700)), ReadRegs(1, 0, 1),
       Cat(kRead6, kRead7)},
      {"only the second is marked twin, same type", Sensor(1), Twin(Sensor(1)), ReadRegs(1, 0, 1),
       Cat(kRead6, kRead6)},
      {"the quicker one goes first", slow(Twin(Sensor(1, 0x0600))), Twin(Sensor(1, 0x0700)), ReadRegs(1, 0, 1),
       Cat(kRead7, kRead6)},
      {"replies in pieces do not interleave", split(Sensor(1, 0x0600)), split(Twin(Sensor(1, 0x0700))),
       ReadRegs(1, 0, 1), Cat(kRead6, kRead7)},
      {"in their bootloaders", InBootloader(1, 0x0600), Twin(InBootloader(1, 0x0700)), Bl({0x01, 0xFD}),
       Cat(Bl({0x01, 0xFD, 0x00, 0x06}), Bl({0x01, 0xFD, 0x00, 0x07}))},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto bus = StartBus({k.first, k.second});
    ASSERT_TRUE(bus);
    LineClient line(bus->PortPath(), kFast);
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(line.Send(k.request));
    EXPECT_EQ(HexOf(Collect(line, 500)), HexOf(k.want));
    const auto frames = bus->Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].sensor, 1);
    EXPECT_EQ(frames[2].sensor, 1);
    for (const auto& r : bus->Reports(1)) EXPECT_EQ(r.requestsSeen, 1);
  }
}

// The second reply waits for the first to end on the line, then its own latency.
TEST(Twins, TheSecondReplyTakesItsLatencyAfterTheFirst) {
  seedsim::SensorConfig a = Sensor(1, 0x0600), b = Twin(Sensor(1, 0x0700));
  a.latencyMs = b.latencyMs = 400;
  auto bus = StartBus({a, b});
  ASSERT_TRUE(bus);
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line.Send(ReadRegs(1, 0, 1)));
  EXPECT_EQ(HexOf(line.Receive(2000, 800)), HexOf(Cat(kRead6, kRead7)));
  const auto frames = bus->Frames();
  ASSERT_EQ(frames.size(), 3u);
  // Side by side both would leave at the same moment; the margin is for a busy machine.
  EXPECT_GE(int(frames[2].timeMs - frames[1].timeMs), 200);
}

// Each twin keeps its own mode and flash: a request of the other protocol is for the other
// one only, and a page write reaches both once both are in their bootloaders.
TEST(Twins, EachKeepsItsOwnModeAndFlash) {
  auto bus = StartBus({Sensor(1, 0x0600), Twin(InBootloader(1, 0x0700))});
  ASSERT_TRUE(bus);
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(HexOf(line.Transact(ReadRegs(1, 0, 1), kReplyMs, 150)), HexOf(kRead6));
  EXPECT_EQ(HexOf(line.Transact(kPing, kReplyMs, 150)), HexOf(kPing));
  EXPECT_EQ(HexOf(line.Transact(WritePage(1, 0, Bytes(1024, 0x41)), kReplyMs, 150)), HexOf(kAck));
  auto reps = bus->Reports(1);
  ASSERT_EQ(reps.size(), 2u);
  EXPECT_EQ(reps[0].mode, "application");
  EXPECT_EQ(reps[0].pagesWritten, 0);
  EXPECT_EQ(reps[0].flash[0], std::uint8_t('s'));
  EXPECT_EQ(reps[1].mode, "bootloader");
  EXPECT_EQ(reps[1].flash[0], 0x41);

  // The first goes into its bootloader too; the next page goes into both.
  const Bytes enter = Mb({0x01, 0x42, 0x00});
  EXPECT_EQ(HexOf(line.Transact(enter, kReplyMs, 150)), HexOf(enter));
  ASSERT_TRUE(WaitUntil([&] { return bus->Reports(1)[0].mode == "bootloader"; }));
  EXPECT_EQ(HexOf(line.Transact(WritePage(1, 1024, Bytes(1024, 0x42)), kReplyMs, 150)), HexOf(Cat(kAck, kAck)));
  reps = bus->Reports(1);
  for (const auto& r : reps) {
    EXPECT_EQ(r.mode, "bootloader");
    EXPECT_EQ(r.flash[1024], 0x42);
    EXPECT_EQ(r.writeOffsets.back(), 1024u);
  }
  EXPECT_EQ(reps[0].pagesWritten, 1);
  EXPECT_EQ(reps[1].pagesWritten, 2);
  EXPECT_EQ(reps[0].bootEntries, 1);
  EXPECT_EQ(reps[1].bootEntries, 0);
}

// Report(address) stays the first one's; Reports and the printed report hold both.
TEST(Twins, ReportsShowBoth) {
  auto bus = StartBus({Sensor(1, 0x0600), Twin(Sensor(1, 0x0700)), Sensor(2, 0x0700)});
  ASSERT_TRUE(bus);
  EXPECT_EQ(bus->Report(1).devId, 0x0600);
  const auto reps = bus->Reports(1);
  ASSERT_EQ(reps.size(), 2u);
  EXPECT_EQ(reps[0].devId, 0x0600);
  EXPECT_EQ(reps[1].devId, 0x0700);
  EXPECT_EQ(bus->Reports(2).size(), 1u);
  EXPECT_TRUE(bus->Reports(3).empty());
  EXPECT_EQ(bus->Report(3).mode, "absent");
  const std::string text = bus->ReportText();
  EXPECT_NE(text.find("sensor 1#1 (type 0x0600):"), std::string::npos) << text;
  EXPECT_NE(text.find("sensor 1#2 (type 0x0700):"), std::string::npos) << text;
  EXPECT_NE(text.find("sensor 2 (type 0x0700):"), std::string::npos) << text;
}

// Two sensors at one address only when one of them is a twin.
TEST(Twins, StartRefusesASharedAddressWithoutATwin) {
  struct Case {
    const char* name;
    std::vector<seedsim::SensorConfig> sensors;
    bool starts;
  } cases[] = {
      {"two at 1, neither a twin", {Sensor(1), Sensor(1, 0x0700)}, false},
      {"two at 1, the first a twin", {Twin(Sensor(1)), Sensor(1, 0x0700)}, true},
      {"three at 1, one twin", {Sensor(1), Twin(Sensor(1)), Sensor(1)}, false},
      {"three at 1, two twins", {Sensor(1), Twin(Sensor(1)), Twin(Sensor(1))}, true},
      {"at 1 and 2", {Sensor(1), Sensor(2)}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string err;
    auto bus = StartedBus(k.sensors, &err);
    EXPECT_EQ(bool(bus), k.starts) << err;
    if (!k.starts) {
      EXPECT_EQ(err, "two sensors at address 1");
    }
  }
}
