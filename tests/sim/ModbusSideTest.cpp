// The application firmware side: a Modbus RTU slave on the pty.
#include <gtest/gtest.h>

#include "TestBus.h"

using namespace simtest;

namespace {

// Whether a reply is due and whether sensor 1 counts the frame are separate things: a broadcast
// read is counted but gets no answer, and a read of sensor 2 is answered but not counted by sensor
// 1.
struct ModbusCase {
  const char* what;
  Bytes request;
  Bytes reply;  // empty: no answer expected
  bool reachesSensor1;  // a valid frame at its address or broadcast
};

}  // namespace

TEST(ModbusSide, AnswersWhatItShould) {
  seedsim::SensorConfig c = Sensor(1, 0x0600);
  // Comes back as the register bytes 00 15, high byte first, in both rows that read register 1
  // successfully.
  c.version = 0x0015;
  auto bus = StartBus({c, Sensor(2, 0x0700)});
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());

  const ModbusCase cases[] = {
      {"type id, the utility's own frame", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A},
       Mb({0x01, 0x03, 0x02, 0x06, 0x00}), true},
      {"type id of the other sensor", ReadRegs(2, 0, 1), Mb({0x02, 0x03, 0x02, 0x07, 0x00}), false},
      {"version", ReadRegs(1, 1, 1), Mb({0x01, 0x03, 0x02, 0x00, 0x15}), true},
      {"three registers: type, version, address", ReadRegs(1, 0, 3),
       Mb({0x01, 0x03, 0x06, 0x06, 0x00, 0x00, 0x15, 0x00, 0x01}), true},
      {"register past the end", ReadRegs(1, 3, 1), Mb({0x01, 0x83, 0x02}), true},
      {"range running past the end", ReadRegs(1, 2, 2), Mb({0x01, 0x83, 0x02}), true},
      {"count 0", ReadRegs(1, 0, 0), Mb({0x01, 0x83, 0x03}), true},
      {"write single register, unknown here", Mb({0x01, 0x06, 0x00, 0x00, 0x00, 0x05}),
       Mb({0x01, 0x86, 0x01}), true},
      {"write multiple registers", Mb({0x01, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x05}),
       Mb({0x01, 0x90, 0x01}), true},
      {"enter bootloader with a non-zero sub-byte", Mb({0x01, 0x42, 0x01}),
       Mb({0x01, 0xC2, 0x03}), true},
      {"bad CRC", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0B}, {}, false},
      {"address nobody has", ReadRegs(3, 0, 1), {}, false},
      {"broadcast read", ReadRegs(0, 0, 1), {}, true},
      {"truncated frame", {0x01, 0x03, 0x00}, {}, false},
  };
  for (const auto& k : cases) {
    // Expected silence costs the whole timeout, so it gets only 250 ms; a real answer returns as
    // soon as the line falls quiet, so its longer limit costs nothing.
    Bytes got = line.Transact(k.request, k.reply.empty() ? 250 : kReplyMs);
    EXPECT_EQ(HexOf(got), HexOf(k.reply)) << k.what;
  }
  // Ten of the fourteen rows are marked. Refused requests count too, since the sensor answers them
  // with an exception; the bad CRC and the truncated frame do not.
  int mine = 0;
  for (const auto& k : cases) mine += k.reachesSensor1 ? 1 : 0;
  EXPECT_EQ(bus->Report(1).requestsSeen, mine);
  EXPECT_EQ(bus->Report(1).mode, "application");
  EXPECT_EQ(bus->Report(1).bootEntries, 0);
}

TEST(ModbusSide, EnterBootloaderEchoesThenGoesQuietWhileChecking) {
  seedsim::SensorConfig c = Sensor(1);
  c.bootCheckMs = 1000;  // long enough to ask twice during the check on a busy machine
  auto bus = StartBus({c});
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());

  const Bytes enter = Mb({0x01, 0x42, 0x00});
  EXPECT_EQ(HexOf(line.Transact(enter, kReplyMs)), HexOf(enter));
  // Transact returns about 40 ms after the last byte of the echo, so this snapshot has to fall
  // within the 1000 ms check.
  auto r = bus->Report(1);
  EXPECT_EQ(r.mode, "bootloader-check");
  EXPECT_EQ(r.bootEntries, 1);
  // During the check: not even a ping, and Modbus is gone.
  EXPECT_TRUE(line.Transact(Bl({0x01, 0x02}), 100).empty());
  // Two silent requests of 100 ms each, plus the idle wait after the echo, use about 240 ms of the
  // check.
  EXPECT_TRUE(line.Transact(ReadRegs(1, 0, 1), 100).empty());
  ASSERT_TRUE(WaitForBootloader(*bus, 1));
  // The answer is compared with literal bytes and not with the output of Bl, which pins the CRC-8
  // byte 17 as well.
  EXPECT_EQ(HexOf(line.Transact(Bl({0x01, 0x02}), kReplyMs)), "01 02 17");
  EXPECT_TRUE(line.Transact(ReadRegs(1, 0, 1), 250).empty());
}

TEST(ModbusSide, BroadcastEnterBootloaderTakesEverySensorAndAnswersNothing) {
  auto bus = StartBus({Sensor(1), Sensor(2, 0x0700)});
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  EXPECT_TRUE(line.Transact(Mb({0x00, 0x42, 0x00}), 300).empty());
  ASSERT_TRUE(WaitForBootloader(*bus, 1));
  ASSERT_TRUE(WaitForBootloader(*bus, 2));
  EXPECT_EQ(bus->Report(1).bootEntries, 1);
  EXPECT_EQ(bus->Report(2).bootEntries, 1);
  // The bootloader tells the type 0x0700 low byte first, as 00 07, where the Modbus register gives
  // 07 00.
  EXPECT_EQ(HexOf(line.Transact(Bl({0x02, 0xFD}), kReplyMs)), HexOf(Bl({0x02, 0xFD, 0x00, 0x07})));
}

TEST(ModbusSide, FramesAreRecordedBothWays) {
  auto bus = StartBus({Sensor(1)});
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  const Bytes req = ReadRegs(1, 0, 1);
  const Bytes reply = line.Transact(req, kReplyMs);
  ASSERT_FALSE(reply.empty());
  // Having read the reply does not prove that its frame is recorded yet, so the log is polled
  // before the exact count is checked.
  ASSERT_TRUE(WaitUntil([&] { return bus->Frames().size() >= 2; }));
  auto frames = bus->Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].toSensor);
  EXPECT_EQ(frames[0].sensor, -1);
  EXPECT_EQ(frames[0].bytes, req);
  EXPECT_TRUE(frames[0].heard);
  EXPECT_EQ(frames[0].line, kFast);
  EXPECT_FALSE(frames[1].toSensor);
  EXPECT_EQ(frames[1].sensor, 1);
  EXPECT_EQ(frames[1].bytes, reply);
  EXPECT_GE(frames[1].timeMs, frames[0].timeMs);
  bus->ClearFrames();
  EXPECT_TRUE(bus->Frames().empty());
}
