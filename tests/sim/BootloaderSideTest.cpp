// The bootloader side: its frames, its modes and a whole load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "TestBus.h"
#include "common/GlobalsUnit.h"
#include "link/CrcUnit.h"
#include "common/Sha256Unit.h"

using namespace simtest;

namespace {

// One exchange: the request sent and the exact bytes due back; what names the case in a failure
// message.
struct FrameCase {
  const char* what;
  Bytes request;
  Bytes reply;  // empty: no answer expected
};

// Sends the cases in order over one line and keeps going after a mismatch, so one run shows every
// wrong frame. The sensor's state carries over from case to case.
void RunCases(LineClient& line, const std::vector<FrameCase>& cases) {
  for (const auto& k : cases) {
    // Silence can only be shown by waiting it out, so those cases get a fixed 250 ms instead of
    // the reply timeout.
    Bytes got = line.Transact(k.request, k.reply.empty() ? 250 : kReplyMs);
    EXPECT_EQ(HexOf(got), HexOf(k.reply)) << k.what;
  }
}

// Test data that differs from byte to byte: byte i is seed + i * 13, cut to 8 bits. Pattern(4, 9)
// gives 9, 22, 35, 48. As 13 is odd, the sequence repeats only after 256 bytes, so shifted data
// shows up in a comparison.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + i * 13);
  return b;
}

}  // namespace

// The exchange examples of the bootloader protocol, byte for byte.
TEST(BootloaderSide, ExampleFrames) {
  auto bus = StartBus({InBootloader(1, 0x0600)});
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  // Numbers travel low byte first here: page size 00 04 is 1024 and type 00 06 is 0x0600. The
  // write carries offset 00 04 00 00 (1024), length 04 00 (4), four data bytes and the CRC. The
  // last four cases must stay unanswered, a broadcast included.
  RunCases(line, {
      {"link check", {0x01, 0x02, 0x17}, {0x01, 0x02, 0x17}},
      {"page size", {0x01, 0x04, 0xB1}, {0x01, 0x04, 0x00, 0x04, 0xA1}},
      {"device type", Bl({0x01, 0xFD}), {0x01, 0xFD, 0x00, 0x06, 0x2D}},
      {"write page at 1024",
       {0x01, 0x05, 0x00, 0x04, 0x00, 0x00, 0x04, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x16},
       {0x01, 0x05, 0x00, 0x7A}},
      {"link check with a bad CRC", {0x01, 0x02, 0x18}, {}},
      {"unknown command", Bl({0x01, 0x07}), {}},
      {"another address", Bl({0x02, 0x02}), {}},
      {"broadcast link check", Bl({0x00, 0x02}), {}},
  });
  auto r = bus->Report(1);
  // The size must hold before the iterators below reach to byte 1028.
  ASSERT_EQ(r.flash.size(), 65536u);
  EXPECT_EQ(HexOf(Bytes(r.flash.begin() + 1024, r.flash.begin() + 1028)), "DE AD BE EF");
  EXPECT_EQ(r.pagesWritten, 1);
  // Braces around one number make a list with the single element 1024, not 1024 zeros.
  EXPECT_EQ(r.writeOffsets, std::vector<std::uint32_t>{1024});
  EXPECT_EQ(r.mode, "bootloader");
}

TEST(BootloaderSide, ChecksumCommandComputesAndStores) {
  auto bus = StartBus({InBootloader(1)});
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  ASSERT_FALSE(bus->Report(1).checksumMatches);  // an interrupted load
  Bytes reply = line.Transact(Bl({0x01, 0x03}), kReplyMs);
  ASSERT_EQ(reply.size(), 5u);
  // The expected frame is built from the reply's own two checksum bytes, so this checks address,
  // command and CRC only; the value itself is compared with the flash below.
  EXPECT_EQ(reply, Bl({0x01, 0x03, reply[2], reply[3]}));
  auto r = bus->Report(1);
  EXPECT_EQ(Le16(reply, 2), seedsim::Bus::FlashChecksum(r.flash));
  EXPECT_EQ(r.storedChecksum, Le16(reply, 2));
  EXPECT_TRUE(r.checksumMatches);
}

// Exit is echoed whether or not the bootloader leaves, so the echo proves nothing. Each step
// therefore also looks at the reported mode or at which kind of frame still gets an answer.
TEST(BootloaderSide, ExitLeavesOnlyWithAMatchingChecksum) {
  auto bus = StartBus({Sensor(1)});
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  // Enter is a command to the application and uses its framing (Mb); ping and exit are bootloader
  // frames (Bl).
  const Bytes enter = Mb({0x01, 0x42, 0x00}), ping = Bl({0x01, 0x02}), exit = Bl({0x01, 0x01});

  // Nothing written: the stored checksum still fits, exit goes back to the application.
  ASSERT_EQ(line.Transact(enter, kReplyMs), enter);
  // The echo of enter does not mean the bootloader is up yet; a bootloader frame sent too early
  // could go unheard.
  ASSERT_TRUE(WaitForBootloader(*bus, 1));
  EXPECT_EQ(line.Transact(exit, kReplyMs), exit);
  ASSERT_TRUE(WaitUntil([&] { return bus->Report(1).mode == "application"; }));
  // Register 0 holds the device type, high byte first here: 06 00 is 0x0600. Only the application
  // answers this read.
  EXPECT_EQ(line.Transact(ReadRegs(1, 0, 1), kReplyMs), Mb({0x01, 0x03, 0x02, 0x06, 0x00}));
  EXPECT_TRUE(line.Transact(ping, 250).empty());

  // A page written and no new checksum: exit answers but the bootloader stays.
  ASSERT_EQ(line.Transact(enter, kReplyMs), enter);
  ASSERT_TRUE(WaitForBootloader(*bus, 1));
  // The write changes the flash but not the stored checksum, so from here on the two disagree.
  ASSERT_EQ(line.Transact(WritePage(1, 0, Pattern(1024, 1)), kReplyMs), Bl({0x01, 0x05, 0x00}));
  EXPECT_EQ(line.Transact(exit, kReplyMs), exit);
  EXPECT_EQ(line.Transact(ping, kReplyMs), ping);
  EXPECT_EQ(bus->Report(1).mode, "bootloader");
  EXPECT_FALSE(bus->Report(1).checksumMatches);

  // Checksum stored: now exit leaves.
  ASSERT_EQ(line.Transact(Bl({0x01, 0x03}), kReplyMs).size(), 5u);
  EXPECT_EQ(line.Transact(exit, kReplyMs), exit);
  ASSERT_TRUE(WaitUntil([&] { return bus->Report(1).mode == "application"; }));
  EXPECT_EQ(line.Transact(ReadRegs(1, 0, 1), kReplyMs), Mb({0x01, 0x03, 0x02, 0x06, 0x00}));
  // One entry for each enter command; the refused exit does not count as a new one.
  EXPECT_EQ(bus->Report(1).bootEntries, 2);
}

TEST(BootloaderSide, StartsInItsBootloaderWithoutACheckPause) {
  auto bus = StartBus({InBootloader(1)});
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  // Read at once, without waiting: a sensor configured this way must not pass through a check
  // phase first.
  EXPECT_EQ(bus->Report(1).mode, "bootloader");
  EXPECT_EQ(line.Transact(Bl({0x01, 0x02}), kReplyMs), Bl({0x01, 0x02}));
  EXPECT_TRUE(line.Transact(ReadRegs(1, 0, 1), 250).empty());
  // The stored checksum does not fit the flash in this starting state, so exit is echoed and the
  // next ping still finds the bootloader.
  EXPECT_EQ(line.Transact(Bl({0x01, 0x01}), kReplyMs), Bl({0x01, 0x01}));
  EXPECT_EQ(line.Transact(Bl({0x01, 0x02}), kReplyMs), Bl({0x01, 0x02}));
  EXPECT_EQ(bus->Report(1).mode, "bootloader");
}

TEST(BootloaderSide, PageWritesOutsideTheRulesAnswerStatusOne) {
  // A small flash keeps the limits easy to follow: 8192 / 1024 is 8 pages, the last one starting
  // at 7168.
  seedsim::SensorConfig c = InBootloader(1);
  c.pageSize = 1024;
  c.flashSize = 8192;
  auto bus = StartBus({c});
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  const Bytes before = bus->Report(1).flash;

  Bytes lengthLies = WritePage(1, 0, Pattern(5, 2));
  // Byte 6 is the low half of the length, after address, command and four offset bytes.
  lengthLies[6] = 4;  // says 4 bytes, carries 5
  // The CRC is made valid again over everything but itself. With a bad CRC the frame would get no
  // answer at all, and the length rule would not be reached.
  lengthLies.back() = CalcCrc8(lengthLies.data(), std::uint16_t(lengthLies.size() - 1));
  struct Case {
    const char* what;
    Bytes request;
  } cases[] = {
      {"offset not on a page boundary", WritePage(1, 100, Pattern(16, 3))},
      {"offset at the end of the flash", WritePage(1, 8192, Pattern(16, 4))},
      {"data running past the end", WritePage(1, 7168, Pattern(1025, 5))},
      {"more than a page", WritePage(1, 0, Pattern(1025, 6))},
      {"length field and data disagree", lengthLies},
      {"header cut short", Bl({0x01, 0x05, 0x00, 0x00, 0x00, 0x00})},
  };
  // These frames are well formed on the line, so the sensor has to answer with status 1 rather
  // than stay silent. For example, 7168 + 1025 is 8193, one byte beyond the flash.
  for (const auto& k : cases)
    EXPECT_EQ(HexOf(line.Transact(k.request, kReplyMs)), HexOf(Bl({0x01, 0x05, 0x01}))) << k.what;
  auto r = bus->Report(1);
  // A refused write must leave no trace: no byte changed, no page erased, nothing counted.
  EXPECT_EQ(r.flash, before);
  EXPECT_EQ(r.pagesWritten, 0);

  // The last page, exactly, is fine.
  const Bytes last = Pattern(1024, 7);
  // 7168 + 1024 is exactly 8192, so this checks that the upper limit is inclusive.
  EXPECT_EQ(line.Transact(WritePage(1, 7168, last), kReplyMs), Bl({0x01, 0x05, 0x00}));
  r = bus->Report(1);
  EXPECT_EQ(Bytes(r.flash.begin() + 7168, r.flash.end()), last);
  EXPECT_EQ(r.writeOffsets, std::vector<std::uint32_t>{7168});
}

// Like flash: writing a page erases all of it first, so a short write leaves 0xFF behind.
TEST(BootloaderSide, AShortWriteErasesTheRestOfItsPage) {
  auto bus = StartBus({InBootloader(1)});
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  // The page is filled with zeros first; otherwise 0xFF after the short write could simply be what
  // was there before.
  ASSERT_EQ(line.Transact(WritePage(1, 2048, Bytes(1024, 0x00)), kReplyMs), Bl({0x01, 0x05, 0x00}));
  ASSERT_EQ(line.Transact(WritePage(1, 2048, Pattern(4, 9)), kReplyMs), Bl({0x01, 0x05, 0x00}));
  auto r = bus->Report(1);
  EXPECT_EQ(Bytes(r.flash.begin() + 2048, r.flash.begin() + 2052), Pattern(4, 9));
  // Four bytes were written at 2048, so 2052 to 3071, 1020 bytes, must read as erased.
  EXPECT_TRUE(std::all_of(r.flash.begin() + 2052, r.flash.begin() + 3072,
                          [](std::uint8_t v) { return v == 0xFF; }));
  EXPECT_EQ(r.flash[3072], 0xFF);
  // Both writes are logged although they hit the same page. The extra parentheses keep the macro
  // from splitting its arguments at the comma in the braces.
  EXPECT_EQ(r.writeOffsets, (std::vector<std::uint32_t>{2048, 2048}));
}

TEST(BootloaderSide, AnswersAtItsBootloaderAddress) {
  struct Case {
    seedsim::BootAddress where;
    bool atOwn, atStd;
  } cases[] = {
      {seedsim::BootAddress::Own, true, false},
      {seedsim::BootAddress::Standard, false, true},
      {seedsim::BootAddress::Both, true, true},
  };
  for (const auto& k : cases) {
    // Address 5 keeps the sensor's own address apart from the standard bootloader address 1; with
    // sensor 1 the three settings would look alike.
    seedsim::SensorConfig c = InBootloader(5);
    c.bootAddress = k.where;
    auto bus = StartBus({c});
    LineClient line(bus->PortPath(), kFast);
    ASSERT_TRUE(line.ok());
    const Bytes own = Bl({0x05, 0x02}), std1 = Bl({0x01, 0x02});
    // Each address is tried in turn, with the short wait where silence is due.
    EXPECT_EQ(line.Transact(own, k.atOwn ? kReplyMs : 250), k.atOwn ? own : Bytes{})
        << int(k.where);
    EXPECT_EQ(line.Transact(std1, k.atStd ? kReplyMs : 250), k.atStd ? std1 : Bytes{})
        << int(k.where);
  }
}

TEST(BootloaderSide, BootloaderListensWithItsOwnLinkSettings) {
  seedsim::SensorConfig c = Sensor(1);
  // Only the bootloader gets kStd; the application stays reachable at the client's first settings,
  // kFast.
  c.boot = kStd;
  auto bus = StartBus({c});
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  const Bytes enter = Mb({0x01, 0x42, 0x00}), ping = Bl({0x01, 0x02});
  ASSERT_EQ(line.Transact(enter, kReplyMs), enter);
  ASSERT_TRUE(WaitForBootloader(*bus, 1));
  // The sensor is in its bootloader by now, so this silence comes from the link settings alone.
  EXPECT_TRUE(line.Transact(ping, 250).empty());
  ASSERT_TRUE(line.Configure(kStd));
  EXPECT_EQ(line.Transact(ping, kReplyMs), ping);
  EXPECT_EQ(line.Transact(Bl({0x01, 0x01}), kReplyMs), Bl({0x01, 0x01}));
  ASSERT_TRUE(WaitUntil([&] { return bus->Report(1).mode == "application"; }));
  // Back in the application: deaf at the bootloader's settings, heard at its own.
  EXPECT_TRUE(line.Transact(ReadRegs(1, 0, 1), 250).empty());
  ASSERT_TRUE(line.Configure(kFast));
  EXPECT_EQ(line.Transact(ReadRegs(1, 0, 1), kReplyMs), Mb({0x01, 0x03, 0x02, 0x06, 0x00}));
}

// The load the utility performs: into the bootloader, page size, the image page by page
// from its last page to its first (the short last page padded with 0xFF), checksum, exit.
TEST(BootloaderSide, FullLoadPageByPage) {
  auto bus = StartBus({Sensor(3, 0x0600)});
  LineClient line(bus->PortPath(), kFast);
  ASSERT_TRUE(line.ok());
  const Bytes image(EmbeddedFwData(), EmbeddedFwData() + EmbeddedFwSize());
  // More than one page is needed, or the order of the pages would not be tested.
  ASSERT_GT(image.size(), 1024u);
  // Starts as the flash before the load, so the comparison at the end also catches changes outside
  // the image.
  Bytes expected = bus->Report(3).flash;

  const Bytes enter = Mb({0x03, 0x42, 0x00});
  ASSERT_EQ(line.Transact(enter, kReplyMs), enter);
  ASSERT_TRUE(WaitForBootloader(*bus, 3));
  ASSERT_EQ(line.Transact(Bl({0x03, 0x02}), kReplyMs), Bl({0x03, 0x02}));
  Bytes ps = line.Transact(Bl({0x03, 0x04}), kReplyMs);
  ASSERT_EQ(ps.size(), 5u);
  const std::size_t page = Le16(ps, 2);
  ASSERT_EQ(page, 1024u);

  // Rounds up: an image of 2500 bytes gives (2500 + 1023) / 1024 = 3 pages.
  const std::size_t pages = (image.size() + page - 1) / page;
  std::vector<std::uint32_t> offsets;
  for (std::size_t k = 1; k <= pages; ++k) {
    // Counts down from the last page: with 3 pages the offsets are 2048, 1024 and 0.
    const std::size_t offset = (pages - k) * page;
    Bytes data(page, 0xFF);
    // Only the last page can be short: of 2500 bytes, 452 are left at offset 2048 and the
    // remaining 572 bytes of the page stay 0xFF.
    const std::size_t n = std::min(page, image.size() - offset);
    std::copy(image.begin() + long(offset), image.begin() + long(offset + n), data.begin());
    std::copy(data.begin(), data.end(), expected.begin() + long(offset));
    offsets.push_back(std::uint32_t(offset));
    ASSERT_EQ(line.Transact(WritePage(3, std::uint32_t(offset), data), 2000),
              Bl({0x03, 0x05, 0x00}))
        << "page at " << offset;
  }
  // The checksum has to be stored after the last page and before exit, or the bootloader would not
  // leave.
  Bytes sum = line.Transact(Bl({0x03, 0x03}), 2000);
  ASSERT_EQ(sum.size(), 5u);
  ASSERT_EQ(line.Transact(Bl({0x03, 0x01}), kReplyMs), Bl({0x03, 0x01}));
  ASSERT_TRUE(WaitUntil([&] { return bus->Report(3).mode == "application"; }));

  auto r = bus->Report(3);
  EXPECT_EQ(r.flash, expected);
  EXPECT_EQ(r.flashSha256, Sha256Hex(expected.data(), expected.size()));
  EXPECT_EQ(r.storedChecksum, seedsim::Bus::FlashChecksum(expected));
  EXPECT_EQ(Le16(sum, 2), r.storedChecksum);
  EXPECT_TRUE(r.checksumMatches);
  EXPECT_EQ(r.pagesWritten, int(pages));
  // Compares the order as well as the set of offsets, so a load from first to last page would fail
  // here.
  EXPECT_EQ(r.writeOffsets, offsets);
  EXPECT_EQ(r.bootEntries, 1);
  EXPECT_EQ(line.Transact(ReadRegs(3, 0, 1), kReplyMs), Mb({0x03, 0x03, 0x02, 0x06, 0x00}));
  // The text report tells the same story.
  const std::string text = bus->ReportText();
  EXPECT_NE(text.find(r.flashSha256), std::string::npos) << text;
  // The search text includes the padding after the label, so changing the report's column layout
  // breaks this check.
  EXPECT_NE(text.find("pages written:      " + std::to_string(pages)), std::string::npos) << text;
  EXPECT_NE(text.find("(matches the flash)"), std::string::npos) << text;
}
