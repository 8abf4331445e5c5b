// Faults that show at the end of a load or in its course: the exit that does not start the
// application, the exit whose reply is lost, the page write acknowledged before it is
// programmed, the sensor that starts babbling in the middle of a load.
#include <gtest/gtest.h>

#include <string>

#include "TestBus.h"

using namespace simtest;

namespace {

const Bytes kPing = Bl({0x01, 0x02});
const Bytes kExit = Bl({0x01, 0x01});
const Bytes kAck = Bl({0x01, 0x05, 0x00});

// A sensor in its bootloader at address 1, on a running bus, with a line to it.
class InItsBootloader {
public:
  explicit InItsBootloader(const seedsim::SensorConfig& c)
      : bus(StartBus({c})), line(bus->PortPath(), kFast) {}

  bool ok() const { return bus && line.ok(); }
  seedsim::SensorReport Report() const { return bus->Report(1); }
  // Asks the checksum and tells the value the sensor stored (-1 when it did not answer).
  int StoreChecksum() {
    const Bytes got = line.Transact(Bl({0x01, 0x03}), kReplyMs);
    return got.size() == 5 ? Le16(got, 2) : -1;
  }

  std::unique_ptr<seedsim::Bus> bus;
  LineClient line;
};

}  // namespace

// The exit is asked after a page and a stored checksum (or none): what comes back, and the
// mode the sensor ends in.
TEST(LoadFaults, Exit) {
  struct Case {
    const char* name;
    void (*set)(seedsim::Faults&);
    bool storeChecksum;
    bool answered;
    const char* mode;
  } cases[] = {
      {"no fault", [](seedsim::Faults&) {}, true, true, "application"},
      {"no fault, no checksum stored", [](seedsim::Faults&) {}, false, true, "bootloader"},
      {"nostart", [](seedsim::Faults& f) { f.appNeverStarts = true; }, true, true, "bootloader"},
      {"exitlost", [](seedsim::Faults& f) { f.exitAnswerLost = true; }, true, false, "application"},
      {"exitlost, no checksum stored", [](seedsim::Faults& f) { f.exitAnswerLost = true; }, false, false,
       "bootloader"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    seedsim::SensorConfig c = InBootloader(1);
    k.set(c.faults);
    InItsBootloader s(c);
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(HexOf(s.line.Transact(WritePage(1, 0, Bytes(1024, 0x5A)), kReplyMs)), HexOf(kAck));
    if (k.storeChecksum) {
      ASSERT_GE(s.StoreChecksum(), 0);
    }
    EXPECT_EQ(HexOf(s.line.Transact(kExit, k.answered ? kReplyMs : 300)), k.answered ? HexOf(kExit) : "");
    if (std::string(k.mode) == "application") {
      ASSERT_TRUE(WaitUntil([&] { return s.Report().mode == "application"; })) << s.Report().mode;
      EXPECT_EQ(HexOf(s.line.Transact(ReadRegs(1, 0, 1), kReplyMs)), HexOf(Mb({0x01, 0x03, 0x02, 0x06, 0x00})));
    } else {
      // Still its bootloader, at once and later: it answers the link check.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(s.Report().mode, "bootloader");
      EXPECT_EQ(HexOf(s.line.Transact(kPing, kReplyMs)), HexOf(kPing));
    }
    EXPECT_EQ(s.Report().bootEntries, 0);
    EXPECT_EQ(s.Report().checksumMatches, k.storeChecksum);
  }
}

// earlyack: the acknowledgement comes before the page is in the flash.
TEST(LoadFaults, EarlyAckAnswersBeforeThePageIsProgrammed) {
  seedsim::SensorConfig c = InBootloader(1);
  c.pageWriteMs = 3000;
  c.faults.earlyAck = true;
  InItsBootloader s(c);
  ASSERT_TRUE(s.ok());
  // Well inside the write time.
  EXPECT_EQ(HexOf(s.line.Transact(WritePage(1, 1024, Bytes(1024, 0x77)), 1500)), HexOf(kAck));
  auto r = s.Report();
  EXPECT_EQ(r.pagesWritten, 0);
  EXPECT_TRUE(r.writeOffsets.empty());
  EXPECT_EQ(r.flash[1024], 0xFF);
  // The bootloader still answers meanwhile.
  EXPECT_EQ(HexOf(s.line.Transact(kPing, kReplyMs)), HexOf(kPing));
  ASSERT_TRUE(WaitUntil([&] { return s.Report().pagesWritten == 1; }, 6000));
  r = s.Report();
  EXPECT_EQ(r.writeOffsets, std::vector<std::uint32_t>{1024});
  EXPECT_EQ(r.flash[1024], 0x77);
  EXPECT_EQ(r.flash[2047], 0x77);
}

// Pages taken while others still program wait their turn: one after another, in order.
TEST(LoadFaults, EarlyAckProgramsQueuedPagesOneAfterAnother) {
  seedsim::SensorConfig c = InBootloader(1);
  c.pageWriteMs = 1000;
  c.faults.earlyAck = true;
  InItsBootloader s(c);
  ASSERT_TRUE(s.ok());
  for (std::uint32_t k = 0; k < 3; ++k)
    ASSERT_EQ(HexOf(s.line.Transact(WritePage(1, k * 1024, Bytes(1024, std::uint8_t(0x30 + k))), kReplyMs)),
              HexOf(kAck))
        << "page " << k;
  // All three were taken within moments: programmed side by side they would all be in a few
  // moments after the first; in turn, the second needs another whole write time.
  ASSERT_TRUE(WaitUntil([&] { return s.Report().pagesWritten >= 1; }, 4000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto r = s.Report();
  EXPECT_EQ(r.pagesWritten, 1);
  EXPECT_EQ(r.flash[0], 0x30);
  EXPECT_EQ(r.flash[1024], 0xFF);
  EXPECT_EQ(r.flash[2048], 0xFF);
  ASSERT_TRUE(WaitUntil([&] { return s.Report().pagesWritten == 3; }, 8000));
  r = s.Report();
  EXPECT_EQ(r.writeOffsets, (std::vector<std::uint32_t>{0, 1024, 2048}));
  EXPECT_EQ(r.flash[1024], 0x31);
  EXPECT_EQ(r.flash[2048], 0x32);
}

// The checksum asked right after the last acknowledgement misses the pages still programming;
// the exit checks the complete flash, so the sensor stays in its bootloader. Waiting for the
// pages, or a sensor that programs before it answers, makes a good load.
TEST(LoadFaults, EarlyAckAndTheChecksumAskedTooSoon) {
  struct Case {
    const char* name;
    bool earlyAck;
    bool waitForThePages;
    const char* mode;
  } cases[] = {
      {"no fault, checksum at once", false, false, "application"},
      {"earlyack, checksum at once", true, false, "bootloader"},
      {"earlyack, checksum once the pages are in", true, true, "application"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    seedsim::SensorConfig c = InBootloader(1);
    c.pageWriteMs = 1000;
    c.faults.earlyAck = k.earlyAck;
    InItsBootloader s(c);
    ASSERT_TRUE(s.ok());
    const std::vector<std::uint8_t> before = s.Report().flash;
    std::vector<std::uint8_t> image = before;
    for (std::uint32_t p = 0; p < 2; ++p) {
      const Bytes data(1024, std::uint8_t(0xA0 + p));
      std::copy(data.begin(), data.end(), image.begin() + p * 1024);
      ASSERT_EQ(HexOf(s.line.Transact(WritePage(1, p * 1024, data), 3000)), HexOf(kAck)) << "page " << p;
    }
    if (k.waitForThePages) {
      ASSERT_TRUE(WaitUntil([&] { return s.Report().pagesWritten == 2; }, 6000));
    }
    const int stored = s.StoreChecksum();
    const bool tooSoon = k.earlyAck && !k.waitForThePages;
    // Too soon, neither page is in yet (the first needs a second).
    EXPECT_EQ(stored, seedsim::Bus::FlashChecksum(tooSoon ? before : image));
    EXPECT_EQ(HexOf(s.line.Transact(kExit, kReplyMs)), HexOf(kExit));
    // Whatever the mode, the pages end up in the flash.
    ASSERT_TRUE(WaitUntil([&] { return s.Report().pagesWritten == 2; }, 6000));
    if (std::string(k.mode) == "application") {
      ASSERT_TRUE(WaitUntil([&] { return s.Report().mode == "application"; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto r = s.Report();
    EXPECT_EQ(r.mode, k.mode);
    EXPECT_EQ(r.flash, image);
    EXPECT_EQ(r.checksumMatches, !tooSoon);
  }
}

// babbleafter: the N-th page write is answered, then garbage follows for a while and the
// sensor acts on nothing any more.
TEST(LoadFaults, BabbleAfterTheNthPage) {
  seedsim::SensorConfig c = InBootloader(1);
  c.faults.babbleAfterPage = 2;
  c.faults.babbleMs = 500;
  InItsBootloader s(c);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(HexOf(s.line.Transact(WritePage(1, 0, Bytes(1024, 0x11)), kReplyMs, 150)), HexOf(kAck));
  ASSERT_TRUE(s.line.Send(WritePage(1, 1024, Bytes(1024, 0x22))));
  // Until the line has been quiet for a good while: the babble has ended.
  const Bytes got = s.line.Receive(kReplyMs, 400);
  ASSERT_GT(got.size(), kAck.size() + 1000) << "no babble";
  EXPECT_EQ(HexOf(Bytes(got.begin(), got.begin() + long(kAck.size()))), HexOf(kAck));
  // ... and then nothing more: neither answers nor babble.
  const int seen = s.Report().requestsSeen;
  EXPECT_EQ(HexOf(s.line.Transact(kPing, 300)), "");
  EXPECT_EQ(HexOf(s.line.Transact(WritePage(1, 2048, Bytes(1024, 0x33)), 300)), "");
  EXPECT_EQ(HexOf(s.line.Transact(Bl({0x01, 0x03}), 300)), "");
  const auto r = s.Report();
  EXPECT_EQ(r.requestsSeen, seen + 3);
  EXPECT_EQ(r.pagesWritten, 2);
  EXPECT_EQ(r.flash[1024], 0x22);
  EXPECT_EQ(r.flash[2048], 0xFF);
  EXPECT_EQ(r.mode, "bootloader");
}

// With its default time the babble outlasts any test: stopping the bus ends it.
TEST(LoadFaults, BabbleAfterAPageEndsWithTheBus) {
  seedsim::SensorConfig c = InBootloader(1);
  c.faults.babbleAfterPage = 1;
  InItsBootloader s(c);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.line.Send(WritePage(1, 0, Bytes(1024, 0x11))));
  ASSERT_GT(s.line.ReceiveFor(600).size(), 1000u);
  const auto t = Clock::now();
  s.bus->Stop();
  // Generous: the point is that Stop does not wait for the babble's 90 s.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count(), 2000);
  EXPECT_FALSE(s.bus->Running());
}
