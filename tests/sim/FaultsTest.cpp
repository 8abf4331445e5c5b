// Each injectable fault does what it says.
#include <gtest/gtest.h>

#include <functional>

#include "TestBus.h"
#include "link/CrcUnit.h"

using namespace simtest;

namespace {

bool Crc16Valid(const Bytes& b) {
  if (b.size() < 4) return false;
  return Mb(Bytes(b.begin(), b.end() - 2)) == b;
}

bool Crc8Valid(const Bytes& b) {
  if (b.size() < 3) return false;
  return Bl(Bytes(b.begin(), b.end() - 1)) == b;
}

Bytes Body(const Bytes& b, std::size_t crcLen) { return Bytes(b.begin(), b.end() - long(crcLen)); }

struct FaultCase {
  const char* name;
  std::function<void(seedsim::Faults&)> set;
  // Gets the normal reply, the one received and the time from request to its first byte.
  std::function<void(const Bytes& normal, const Bytes& got, std::chrono::milliseconds took)> check;
};

std::chrono::milliseconds Since(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a);
}

void RunFaultTable(const std::vector<FaultCase>& cases, bool bootloader, const Bytes& request,
                   const Bytes& normal, std::size_t crcLen) {
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(bootloader ? "bootloader, " : "application, ") + k.name);
    seedsim::SensorConfig c = bootloader ? InBootloader(1) : Sensor(1);
    k.set(c.faults);
    auto bus = StartBus({c});
    LineClient line(bus->PortPath(), kFast);
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(line.Send(request));
    auto chunks = line.ReceiveChunks(kReplyMs, 150);
    Bytes got;
    for (auto& ch : chunks) got.insert(got.end(), ch.bytes.begin(), ch.bytes.end());
    auto took = chunks.empty() ? std::chrono::milliseconds(-1) : Since(line.lastSend(), chunks[0].at);
    k.check(normal, got, took);
    EXPECT_EQ(bus->Report(1).requestsSeen, 1);
    (void)crcLen;
  }
}

}  // namespace

TEST(Faults, OnASingleExchange) {
  // For either side: the request, the reply a healthy sensor gives, and each fault's effect.
  auto table = [](std::size_t crcLen, bool (*valid)(const Bytes&)) {
    return std::vector<FaultCase>{
        {"none", [](seedsim::Faults&) {},
         [](const Bytes& n, const Bytes& g, auto) { EXPECT_EQ(HexOf(g), HexOf(n)); }},
        {"silent", [](seedsim::Faults& f) { f.silent = true; },
         [](const Bytes&, const Bytes& g, auto) { EXPECT_TRUE(g.empty()) << HexOf(g); }},
        {"bad CRC on every reply", [](seedsim::Faults& f) { f.badCrcReply = -1; },
         [=](const Bytes& n, const Bytes& g, auto) {
           ASSERT_EQ(g.size(), n.size());
           EXPECT_EQ(Body(g, crcLen), Body(n, crcLen));
           EXPECT_FALSE(valid(g)) << HexOf(g);
         }},
        {"reply from a wrong address", [](seedsim::Faults& f) { f.wrongAddressReply = 3; },
         [=](const Bytes& n, const Bytes& g, auto) {
           ASSERT_EQ(g.size(), n.size());
           EXPECT_EQ(g[0], n[0] + 3);
           EXPECT_EQ(Bytes(g.begin() + 1, g.end() - long(crcLen)),
                     Bytes(n.begin() + 1, n.end() - long(crcLen)));
           EXPECT_TRUE(valid(g)) << HexOf(g);
         }},
        {"delayed reply", [](seedsim::Faults& f) { f.delayMs = 300; },
         [](const Bytes& n, const Bytes& g, auto took) {
           EXPECT_EQ(HexOf(g), HexOf(n));
           EXPECT_GE(took.count(), 300);
         }},
        {"split into three pieces", [](seedsim::Faults& f) {
           f.splitPieces = 3;
           f.splitGapMs = 30;
         },
         [](const Bytes& n, const Bytes& g, auto) { EXPECT_EQ(HexOf(g), HexOf(n)); }},
    };
  };
  const Bytes read = ReadRegs(1, 0, 1);
  RunFaultTable(table(2, Crc16Valid), false, read, Mb({0x01, 0x03, 0x02, 0x06, 0x00}), 2);
  RunFaultTable(table(1, Crc8Valid), true, Bl({0x01, 0xFD}), Bl({0x01, 0xFD, 0x00, 0x06}), 1);

  // The Modbus exception fault: every Modbus request, known or not, gets exception 1.
  std::vector<FaultCase> exception = {
      {"exception", [](seedsim::Faults& f) { f.modbusException = true; },
       [](const Bytes&, const Bytes& g, auto) { EXPECT_EQ(HexOf(g), HexOf(Mb({0x01, 0x83, 0x01}))); }},
  };
  RunFaultTable(exception, false, read, {}, 2);
  exception[0].check = [](const Bytes&, const Bytes& g, auto) {
    EXPECT_EQ(HexOf(g), HexOf(Mb({0x01, 0xC2, 0x01})));
  };
  RunFaultTable(exception, false, Mb({0x01, 0x42, 0x00}), {}, 2);
  // ... and the bootloader has no Modbus to spoil.
  exception[0].check = [](const Bytes&, const Bytes& g, auto) {
    EXPECT_EQ(HexOf(g), HexOf(Bl({0x01, 0x02})));
  };
  RunFaultTable(exception, true, Bl({0x01, 0x02}), {}, 1);
}

TEST(Faults, ExceptionFaultKeepsTheSensorOutOfItsBootloader) {
  seedsim::SensorConfig c = Sensor(1);
  c.faults.modbusException = true;
  auto bus = StartBus({c});
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line.Transact(Mb({0x01, 0x42, 0x00}), kReplyMs), Mb({0x01, 0xC2, 0x01}));
  std::this_thread::sleep_for(std::chrono::milliseconds(kCheckMs * 3));
  EXPECT_EQ(bus->Report(1).mode, "application");
  EXPECT_EQ(bus->Report(1).bootEntries, 0);
}

TEST(Faults, BadCrcOnlyOnTheNthReply) {
  seedsim::SensorConfig c = Sensor(1);
  c.faults.badCrcReply = 2;
  auto bus = StartBus({c});
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  const Bytes good = Mb({0x01, 0x03, 0x02, 0x06, 0x00});
  EXPECT_EQ(line.Transact(ReadRegs(1, 0, 1), kReplyMs), good);
  Bytes second = line.Transact(ReadRegs(1, 0, 1), kReplyMs);
  ASSERT_EQ(second.size(), good.size());
  EXPECT_NE(second, good);
  EXPECT_FALSE(Crc16Valid(second));
  EXPECT_EQ(line.Transact(ReadRegs(1, 0, 1), kReplyMs), good);
}

// The pieces leave the sensor at least a gap apart, so the far end sees them separately.
TEST(Faults, SplitReplyArrivesInPiecesWithGaps) {
  seedsim::SensorConfig c = Sensor(1);
  c.faults.splitPieces = 3;
  c.faults.splitGapMs = 150;
  auto bus = StartBus({c});
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line.Send(ReadRegs(1, 0, 3)));
  auto chunks = line.ReceiveChunks(kReplyMs, 600);
  Bytes got;
  for (auto& ch : chunks) got.insert(got.end(), ch.bytes.begin(), ch.bytes.end());
  EXPECT_EQ(HexOf(got), HexOf(Mb({0x01, 0x03, 0x06, 0x06, 0x00, 0x00, 0x15, 0x00, 0x01})));
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_GE(Since(chunks.front().at, chunks.back().at).count(), 150);
  // Recorded once, whole.
  auto frames = bus->Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].bytes, got);
}

TEST(Faults, BabblerKeepsSendingAfterItsFirstReply) {
  seedsim::SensorConfig c = Sensor(1);
  c.faults.babble = true;
  c.faults.babbleLimit = 3000;
  auto bus = StartBus({c});
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  const Bytes reply = Mb({0x01, 0x03, 0x02, 0x06, 0x00});
  ASSERT_TRUE(line.Send(ReadRegs(1, 0, 1)));
  Bytes got = line.Receive(kReplyMs, 300);
  ASSERT_GE(got.size(), reply.size());
  EXPECT_EQ(Bytes(got.begin(), got.begin() + long(reply.size())), reply);
  // Babble runs to its bound and then stops.
  EXPECT_EQ(got.size(), reply.size() + 3000);
  EXPECT_TRUE(line.Receive(200, 50).empty());
}

TEST(Faults, BabbleEndsWithTheBus) {
  seedsim::SensorConfig c = Sensor(1);
  c.faults.babble = true;
  c.faults.babbleLimit = 100000000;
  auto bus = StartBus({c});
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line.Send(ReadRegs(1, 0, 1)));
  Bytes got = line.ReceiveFor(400);
  ASSERT_GT(got.size(), 1000u);  // still going, far past its reply
  const auto t = Clock::now();
  bus->Stop();
  // Generous: the point is that Stop does not wait for the babble to run out.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count(), 2000);
  EXPECT_FALSE(bus->Running());
}

TEST(Faults, WriteErrorAtTheNthPage) {
  seedsim::SensorConfig c = InBootloader(1);
  c.faults.writeErrorAtPage = 2;
  auto bus = StartBus({c});
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  const std::uint8_t want[] = {0, 1, 0};
  for (int k = 0; k < 3; ++k) {
    Bytes data(1024, std::uint8_t(0x10 + k));
    EXPECT_EQ(line.Transact(WritePage(1, std::uint32_t(k) * 1024, data), kReplyMs),
              Bl({0x01, 0x05, want[k]}))
        << "write " << k + 1;
  }
  auto r = bus->Report(1);
  EXPECT_EQ(r.pagesWritten, 2);
  EXPECT_EQ(r.writeOffsets, (std::vector<std::uint32_t>{0, 2048}));
  EXPECT_EQ(r.flash[1024], 0xFF);
  EXPECT_EQ(r.flash[2048], 0x12);
}

TEST(Faults, PowerLossAfterNPages) {
  seedsim::SensorConfig c = InBootloader(1);
  c.faults.powerLossAfterPages = 2;
  auto bus = StartBus({c});
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  for (int k = 0; k < 2; ++k)
    EXPECT_EQ(line.Transact(WritePage(1, std::uint32_t(k) * 1024, Bytes(1024, std::uint8_t(0x20 + k))),
                            kReplyMs),
              Bl({0x01, 0x05, 0x00}))
        << "write " << k + 1;
  ASSERT_TRUE(WaitUntil([&] { return bus->Report(1).mode == "dead"; }));
  const int seen = bus->Report(1).requestsSeen;
  EXPECT_TRUE(line.Transact(WritePage(1, 2048, Bytes(1024, 0x22)), 300).empty());
  EXPECT_TRUE(line.Transact(Bl({0x01, 0x02}), 250).empty());
  EXPECT_TRUE(line.Transact(ReadRegs(1, 0, 1), 250).empty());
  auto r = bus->Report(1);
  EXPECT_EQ(r.requestsSeen, seen);
  EXPECT_EQ(r.pagesWritten, 2);
  EXPECT_EQ(r.flash[0], 0x20);
  EXPECT_EQ(r.flash[1024], 0x21);
  EXPECT_EQ(r.flash[2048], 0xFF);
  auto frames = bus->Frames();
  EXPECT_FALSE(frames.back().heard);
}
