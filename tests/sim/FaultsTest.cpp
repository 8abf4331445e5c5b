// Each injectable fault does what it says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>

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

// The bus's trace lines, for when something happened on the bus's clock.
class TraceLog {
public:
  void Attach(seedsim::Bus& bus) {
    bus.SetTrace([this](const std::string& s) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(s);
    });
  }
  // Seconds since the bus started, of the first line that holds what; -1 when none does.
  double At(const std::string& what) const {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& s : lines_)
      if (s.find(what) != std::string::npos) return std::atof(s.c_str());
    return -1;
  }
  int Count(const std::string& what) const {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& s : lines_) n += s.find(what) != std::string::npos;
    return n;
  }

private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

std::unique_ptr<seedsim::Bus> StartTracedBus(const seedsim::SensorConfig& c, TraceLog& log) {
  auto bus = std::make_unique<seedsim::Bus>();
  log.Attach(*bus);
  bus->AddSensor(c);
  std::string err;
  EXPECT_TRUE(bus->Start(&err)) << err;
  return bus;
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

// While it writes a page a deaf sensor loses whatever comes for it; without the fault the same
// requests are served meanwhile.
TEST(Faults, DeafWhileWritingAPage) {
  const Bytes ping = Bl({0x01, 0x02}), ok = Bl({0x01, 0x05, 0x00});
  for (bool deaf : {false, true}) {
    SCOPED_TRACE(deaf ? "deafwrite" : "no fault");
    seedsim::SensorConfig c = InBootloader(1);
    c.pageWriteMs = 800;
    c.faults.deafWrite = deaf;
    TraceLog log;
    auto bus = StartTracedBus(c, log);
    LineClient line(bus->PortPath(), kFast);
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(line.Send(WritePage(1, 0, Bytes(1024, 0x11))));
    // During the write: another page, a ping, a Modbus read for it, a ping for someone else.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const Bytes& req : {WritePage(1, 1024, Bytes(1024, 0x22)), ping, ReadRegs(1, 0, 1), Bl({0x02, 0x02})}) {
      ASSERT_TRUE(line.Send(req, false));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const Bytes got = line.ReceiveFor(2000);
    auto r = bus->Report(1);
    if (deaf) {
      // Only the first write's status; the other requests were heard and lost.
      EXPECT_EQ(HexOf(got), HexOf(ok));
      EXPECT_EQ(r.pagesWritten, 1);
      EXPECT_EQ(r.flash[1024], 0xFF);
      EXPECT_EQ(r.requestsSeen, 4);
      EXPECT_EQ(log.Count("sensor 1 deaf (writing a page)"), 3);
    } else {
      Bytes want = ping;
      want.insert(want.end(), ok.begin(), ok.end());
      want.insert(want.end(), ok.begin(), ok.end());
      EXPECT_EQ(HexOf(got), HexOf(want));
      EXPECT_EQ(r.pagesWritten, 2);
      EXPECT_EQ(r.flash[1024], 0x22);
      EXPECT_EQ(r.requestsSeen, 3);  // the Modbus read is no bootloader frame
      EXPECT_EQ(log.Count("deaf"), 0);
    }
    EXPECT_EQ(r.flash[0], 0x11);
    // Once the write time has passed it hears again.
    EXPECT_EQ(HexOf(line.Transact(WritePage(1, 1024, Bytes(1024, 0x33)), 800 + kReplyMs)), HexOf(ok));
    EXPECT_EQ(HexOf(line.Transact(ping, kReplyMs)), HexOf(ping));
    EXPECT_EQ(bus->Report(1).flash[1024], 0x33);
  }
}

// Deafness is the sensor's own: it ends when the write is done, not when the reply reaches
// the line through a slow adapter.
TEST(Faults, DeafTimeEndsWithTheWriteNotWithTheReplyInTransit) {
  seedsim::SensorConfig c = InBootloader(1);
  c.pageWriteMs = 300;
  c.transitMs = 1500;
  c.faults.deafWrite = true;
  TraceLog log;
  auto bus = StartTracedBus(c, log);
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line.Send(WritePage(1, 0, Bytes(1024, 0x11))));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_TRUE(line.Send(Bl({0x01, 0x02}), false));
  const Bytes got = line.ReceiveFor(3000);
  Bytes want = Bl({0x01, 0x05, 0x00});
  const Bytes ping = Bl({0x01, 0x02});
  want.insert(want.end(), ping.begin(), ping.end());
  EXPECT_EQ(HexOf(got), HexOf(want));
  EXPECT_EQ(log.Count("deaf"), 0);
  EXPECT_EQ(bus->Report(1).requestsSeen, 2);
}

// transit=MS delays only the bytes: the sensor enters its bootloader and runs its check at
// the normal time. delay:MS delays the sensor's answer, and the mode change with it.
TEST(Faults, TransitDelaysTheReplyNotTheSensor) {
  struct Case {
    const char* name;
    std::uint32_t transitMs;
    int delayMs;
    bool actsBeforeTheReplyArrives;
  } cases[] = {
      {"transit", 400, 0, true},
      {"delay", 0, 400, false},
      {"neither", 0, 0, false},
  };
  const Bytes enter = Mb({0x01, 0x42, 0x00});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    seedsim::SensorConfig c = Sensor(1);
    c.bootCheckMs = 300;
    c.transitMs = k.transitMs;
    c.faults.delayMs = k.delayMs;
    TraceLog log;
    auto bus = StartTracedBus(c, log);
    LineClient line(bus->PortPath(), kFast);
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(line.Send(enter));
    auto chunks = line.ReceiveChunks(2000, 100);
    ASSERT_FALSE(chunks.empty());
    Bytes got;
    for (auto& ch : chunks) got.insert(got.end(), ch.bytes.begin(), ch.bytes.end());
    EXPECT_EQ(HexOf(got), HexOf(enter));
    const int late = int(k.transitMs) + k.delayMs;
    EXPECT_GE(Since(line.lastSend(), chunks[0].at).count(), late);
    // The check (300 ms) ends on the sensor's clock before a reply 400 ms in transit arrives.
    if (k.actsBeforeTheReplyArrives) {
      EXPECT_EQ(bus->Report(1).mode, "bootloader");
    }
    ASSERT_TRUE(WaitForBootloader(*bus, 1));
    bus->Stop();
    auto frames = bus->Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_GE(int(frames[1].timeMs - frames[0].timeMs), late);

    const double reply = log.At("<- sensor 1"), entered = log.At("application -> bootloader-check"),
                 checked = log.At("bootloader-check -> bootloader");
    ASSERT_GE(reply, 0);
    ASSERT_GE(entered, 0);
    ASSERT_GE(checked, 0);
    if (k.actsBeforeTheReplyArrives) {
      // Both are stamped when the bus's thread gets to them: held up on a loaded machine, it
      // may run the sensor's step late and the arrival on time, 400 ms less that delay later.
      EXPECT_LE(entered, reply - 0.25);
      EXPECT_LT(checked, reply);
      EXPECT_GE(log.Count("reply sent, reaches the line in 400 ms"), 1);
    } else {
      EXPECT_GE(entered, reply);
      EXPECT_GE(checked, reply + 0.29);
    }
  }
}

// Replies in transit keep the order in which they left the sensor: a ping answered during a
// page write comes before the write's status, with or without the slow adapter.
TEST(Faults, RepliesInTransitKeepTheirOrder) {
  for (std::uint32_t transit : {0u, 300u}) {
    SCOPED_TRACE("transit " + std::to_string(transit));
    seedsim::SensorConfig c = InBootloader(1);
    c.pageWriteMs = 100;
    c.transitMs = transit;
    auto bus = StartBus({c});
    LineClient line(bus->PortPath(), kFast);
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(line.Send(WritePage(1, 0, Bytes(1024, 0x11))));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(line.Send(Bl({0x01, 0x02}), false));
    auto chunks = line.ReceiveChunks(1500, 400);
    ASSERT_FALSE(chunks.empty());
    Bytes got;
    for (auto& ch : chunks) got.insert(got.end(), ch.bytes.begin(), ch.bytes.end());
    EXPECT_EQ(HexOf(got), HexOf(Bl({0x01, 0x02})) + " " + HexOf(Bl({0x01, 0x05, 0x00})));
    EXPECT_GE(Since(line.lastSend(), chunks[0].at).count(), int(transit));
  }
}

// A reply already in transit still arrives when the sensor dies right after sending it.
TEST(Faults, AReplyInTransitOutlivesThePowerLoss) {
  seedsim::SensorConfig c = InBootloader(1);
  c.transitMs = 300;
  c.faults.powerLossAfterPages = 1;
  auto bus = StartBus({c});
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(HexOf(line.Transact(WritePage(1, 0, Bytes(1024, 0x11)), 1500)), HexOf(Bl({0x01, 0x05, 0x00})));
  EXPECT_EQ(bus->Report(1).mode, "dead");
}

// pingcheck: during the check only the link check is answered; the rest is dropped until the
// check is over. Without it the checking bootloader answers nothing.
TEST(Faults, PingAnsweredWhileTheBootloaderStillChecks) {
  const Bytes enter = Mb({0x01, 0x42, 0x00}), ping = Bl({0x01, 0x02}), size = Bl({0x01, 0x04}),
              write = WritePage(1, 0, Bytes(1024, 0x44));
  for (bool pingCheck : {false, true}) {
    SCOPED_TRACE(pingCheck ? "pingcheck" : "no fault");
    seedsim::SensorConfig c = Sensor(1);
    c.bootCheckMs = 1500;
    c.faults.pingCheck = pingCheck;
    auto bus = StartBus({c});
    LineClient line(bus->PortPath(), kFast);
    ASSERT_TRUE(line.ok());
    ASSERT_EQ(HexOf(line.Transact(enter, kReplyMs)), HexOf(enter));
    ASSERT_EQ(bus->Report(1).mode, "bootloader-check");
    EXPECT_EQ(HexOf(line.Transact(ping, pingCheck ? kReplyMs : 250)), pingCheck ? HexOf(ping) : "");
    EXPECT_EQ(HexOf(line.Transact(size, 250)), "");
    EXPECT_EQ(HexOf(line.Transact(write, 250)), "");
    ASSERT_EQ(bus->Report(1).mode, "bootloader-check") << "the check ended under the test";
    EXPECT_EQ(bus->Report(1).pagesWritten, 0);
    EXPECT_EQ(bus->Report(1).flash[0], std::uint8_t('s'));  // the write was not acted on
    ASSERT_TRUE(WaitForBootloader(*bus, 1));
    EXPECT_EQ(HexOf(line.Transact(ping, kReplyMs)), HexOf(ping));
    EXPECT_EQ(HexOf(line.Transact(size, kReplyMs)), HexOf(Bl({0x01, 0x04, 0x00, 0x04})));
    EXPECT_EQ(bus->Report(1).requestsSeen, 6);
  }
}
