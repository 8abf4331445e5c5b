// What the line's settings and timing do: deafness, wire time, replies on their own schedule.
#include <gtest/gtest.h>

#include "TestBus.h"

using namespace simtest;
using seedsim::LinkSettings;

// Checks which line settings a sensor answers at and when its replies appear. The tests give
// sensors their settings, start a bus and talk to it through a LineClient with settings of its
// own. They compare the bytes received with the bus's records: Frames for the traffic and its
// times, Report for what a sensor took in.
TEST(LineSettings, HearsOnlyAtItsOwnSettings) {
  // Settings must match exactly: 249600 is within 0.2 % of 250000, a difference real UARTs usually
  // tolerate, yet that row expects silence.
  struct Case {
    LinkSettings sensor, client;
    bool heard;
  } cases[] = {
      {{250000, 1, 0}, {250000, 1, 0}, true},
      {{250000, 1, 0}, {19200, 1, 0}, false},
      {{250000, 1, 0}, {249600, 1, 0}, false},
      {{250000, 1, 0}, {250000, 0, 0}, false},
      {{250000, 1, 0}, {250000, 2, 0}, false},
      {{250000, 1, 0}, {250000, 3, 0}, false},
      {{250000, 1, 0}, {250000, 1, 2}, false},
      {{19200, 0, 0}, {19200, 0, 0}, true},
      {{19200, 0, 0}, {19200, 1, 0}, false},
      {{19200, 3, 0}, {19200, 3, 0}, true},
      {{19200, 3, 0}, {19200, 1, 0}, false},
      {{19200, 4, 0}, {19200, 4, 0}, true},
      {{115200, 1, 2}, {115200, 1, 2}, true},
      {{115200, 1, 2}, {115200, 1, 0}, false},
  };
  for (const auto& k : cases) {
    seedsim::SensorConfig c = Sensor(1);
    c.app = k.sensor;
    auto bus = StartBus({c});
    LineClient line(bus->PortPath(), k.client);
    ASSERT_TRUE(line.ok());
    const std::string what = "sensor " + seedsim::ToString(k.sensor) + ", line " +
                             seedsim::ToString(k.client);
    Bytes reply = line.Transact(ReadRegs(1, 0, 1), k.heard ? kReplyMs : 250);
    EXPECT_EQ(reply, k.heard ? Mb({0x01, 0x03, 0x02, 0x06, 0x00}) : Bytes{}) << what;
    // The bus records a request even when no sensor hears it, so frames[0] can be checked for both
    // outcomes.
    auto frames = bus->Frames();
    ASSERT_FALSE(frames.empty()) << what;
    EXPECT_TRUE(frames[0].toSensor);
    EXPECT_EQ(frames[0].heard, k.heard) << what;
    EXPECT_EQ(frames[0].line.baud, k.client.baud) << what;
    // Stop bits are compared only as zero or non-zero, so a recorded 1 would match a client's 2.
    EXPECT_EQ(frames[0].line.stopBits != 0, k.client.stopBits != 0) << what;
    EXPECT_EQ(bus->Report(1).requestsSeen, k.heard ? 1 : 0) << what;
  }
}

// For ports that cannot carry the real settings (Wine shows 250000 odd as 38400 none).
TEST(LineSettings, AnyLineSensorHearsEverySetting) {
  seedsim::SensorConfig c = Sensor(1);
  c.anyLine = true;
  auto bus = StartBus({c});
  for (const LinkSettings& client : {LinkSettings{38400, 0, 0}, LinkSettings{19200, 2, 2}, LinkSettings{250000, 1, 0}}) {
    LineClient line(bus->PortPath(), client);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(line.Transact(ReadRegs(1, 0, 1), kReplyMs), Mb({0x01, 0x03, 0x02, 0x06, 0x00}))
        << seedsim::ToString(client);
  }
  EXPECT_EQ(bus->Report(1).requestsSeen, 3);
}

TEST(LineSettings, SensorsAtDifferentSettingsShareTheLine) {
  seedsim::SensorConfig slow = Sensor(2, 0x0700);
  slow.app = kStd;
  auto bus = StartBus({Sensor(1, 0x0600), slow});
  LineClient line(bus->PortPath(), kStd);
  ASSERT_TRUE(line.ok());
  EXPECT_TRUE(line.Transact(ReadRegs(1, 0, 1), 250).empty());
  EXPECT_EQ(line.Transact(ReadRegs(2, 0, 1), kReplyMs), Mb({0x02, 0x03, 0x02, 0x07, 0x00}));
  // Changes the settings on the open port: the same two requests now have the opposite outcomes,
  // with sensor 1 answering and sensor 2 silent.
  ASSERT_TRUE(line.Configure(kFast));
  EXPECT_EQ(line.Transact(ReadRegs(1, 0, 1), kReplyMs), Mb({0x01, 0x03, 0x02, 0x06, 0x00}));
  EXPECT_TRUE(line.Transact(ReadRegs(2, 0, 1), 250).empty());
}

// A page write at 19200 baud: 1033 + 4 bytes of 11 bits take about 594 ms on the wire, plus
// latency and the write time. Only the lower bound is checked: a busy machine may add more.
TEST(LineSettings, RepliesTakeTheirWireTime) {
  seedsim::SensorConfig c = InBootloader(1);
  c.boot = kStd;
  c.latencyMs = 1;
  c.pageWriteMs = 20;
  auto bus = StartBus({c});
  LineClient line(bus->PortPath(), kStd);
  ASSERT_TRUE(line.ok());
  Bytes reply = line.Transact(WritePage(1, 0, Bytes(1024, 0x5A)), 3000);
  ASSERT_EQ(reply, Bl({0x01, 0x05, 0x00}));
  auto frames = bus->Frames();
  ASSERT_EQ(frames.size(), 2u);
  const std::uint32_t wireMs = (1033 + 4) * 11 * 1000 / 19200;
  // wireMs is 11407000 / 19200 = 594, so the bound is 594 + 1 + 20 - 1 = 614 ms; the 1 taken off
  // allows for times kept in whole milliseconds.
  EXPECT_GE(frames[1].timeMs - frames[0].timeMs, wireMs + 1 + 20 - 1);
}

// A reply held back by a long delay does not hold up another sensor's answer.
TEST(LineSettings, ADelayedReplyDoesNotBlockOthers) {
  seedsim::SensorConfig slow = Sensor(1);
  slow.faults.delayMs = 400;
  auto bus = StartBus({slow, Sensor(2, 0x0700)});
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line.Send(ReadRegs(1, 0, 1)));
  ASSERT_TRUE(line.Send(ReadRegs(2, 0, 1), false));
  // The replies come about 400 ms apart, so the 700 ms of quiet allowed here must stay above the
  // delay for one call to collect both.
  Bytes both = line.Receive(1500, 700);
  const Bytes r1 = Mb({0x01, 0x03, 0x02, 0x06, 0x00}), r2 = Mb({0x02, 0x03, 0x02, 0x07, 0x00});
  Bytes expect = r2;
  expect.insert(expect.end(), r1.begin(), r1.end());
  EXPECT_EQ(HexOf(both), HexOf(expect));
  auto frames = bus->Frames();
  // Both requests are recorded before either reply, so indexes 2 and 3 are the replies in the
  // order they were sent.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2].sensor, 2);
  EXPECT_EQ(frames[3].sensor, 1);
  EXPECT_GE(frames[3].timeMs - frames[0].timeMs, 400u);
}
