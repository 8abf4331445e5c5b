// The sim's pieces that need no pty: SHA-256, the flash checksum, the command line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/CrcUnit.h"
#include "sim/SeedSim.h"
#include "common/Sha256Unit.h"
#include "sim/SimOptions.h"

using seedsim::Bus;
using seedsim::SensorConfig;

namespace {

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// The length is passed along with the pointer, so the empty input is hashed as zero bytes and no
// terminator gets into the digest.
std::string HexDigest(const std::string& s) {
  return Sha256Hex(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

// Reference digests from FIPS 180-2 examples and, for the padding edges (55/56/63/64/65
// and 119 bytes), from the system's sha256sum.
TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {Repeat('a', 55), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {Repeat('a', 56), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {Repeat('a', 63), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {Repeat('a', 64), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {Repeat('a', 65), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {Repeat('a', 119), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {Repeat('a', 1000000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HexDigest(c.input), c.digest) << "length " << c.input.size();
}

TEST(Sha256, PiecewiseUpdateEqualsOneShot) {
  std::vector<std::uint8_t> data(768);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i);
  const std::string whole = Sha256Hex(data.data(), data.size());
  // SHA-256 works on blocks of 64 bytes. The first piece leaves a block barely begun (1), one byte
  // short (63), exactly full (64) or one byte over (65); 500 is seven blocks and 52 bytes, so the
  // second piece has to complete a block before it goes on.
  for (std::size_t cut : {1u, 63u, 64u, 65u, 500u}) {
    CSha256 s;
    s.Update(data.data(), cut);
    s.Update(data.data() + cut, data.size() - cut);
    auto d = s.Final();
    std::string hex;
    for (auto b : d) {
      char x[3];
      // Two digits for each byte keep a leading zero, so 0x0a gives "0a"; the third char of x
      // holds the terminator.
      std::snprintf(x, sizeof x, "%02x", b);
      hex += x;
    }
    EXPECT_EQ(hex, whole) << "cut at " << cut;
  }
  // bytes 0..255 three times, digest from Python's hashlib
  EXPECT_EQ(whole, "f3a25aa93aa2fbba28d79260535bbd6a5eb0fc1c24a8b0f04e12b484c1dfe363");
}

TEST(FlashChecksum, IsModbusCrcOverShortAreas) {
  for (std::size_t n : {0u, 1u, 9u, 256u, 1024u}) {
    std::vector<std::uint8_t> d(n);
    // The pattern runs 3, 10, 17 and wraps at 256, so the byte at index 37 is 6. Neighbouring
    // bytes differ, which makes a skipped or swapped byte show in the sum.
    for (std::size_t i = 0; i < n; ++i) d[i] = std::uint8_t(i * 7 + 3);
    EXPECT_EQ(Bus::FlashChecksum(d), CalcCrc16(d.data(), std::uint16_t(n))) << n << " bytes";
  }
  const char* check = "123456789";
  std::vector<std::uint8_t> nine(check, check + 9);
  // The published check value of CRC-16/MODBUS for these nine digits. The loop above compares two
  // functions with each other and would miss an error they share; this constant does not depend on
  // either.
  EXPECT_EQ(Bus::FlashChecksum(nine), 0x4B37);
}

// 64 KiB is past what a 16-bit length can hold: every byte must still count.
TEST(FlashChecksum, CoversTheWholeOfALargeFlash) {
  // Narrowed to 16 bits, the length 65536 becomes 0, and a checksum taken over that length would
  // see no data at all.
  std::vector<std::uint8_t> flash(65536, 0xFF);
  for (std::size_t i = 0; i < flash.size(); i += 97) flash[i] = std::uint8_t(i);
  const std::uint16_t sum = Bus::FlashChecksum(flash);
  // CRC-16/MODBUS leaves a zero remainder over data followed by its own CRC, low byte first.
  std::vector<std::uint8_t> withCrc = flash;
  withCrc.push_back(std::uint8_t(sum & 0xFF));
  withCrc.push_back(std::uint8_t(sum >> 8));
  EXPECT_EQ(Bus::FlashChecksum(withCrc), 0);
  for (std::size_t pos : {std::size_t(0), std::size_t(65535), std::size_t(40000)}) {
    auto changed = flash;
    // A CRC detects any single flipped bit, so an equal sum can only mean that the byte was left
    // out, not that two sums happened to collide. The positions are the first byte, the last one,
    // and one beyond 32767, where a signed 16-bit index would fail.
    changed[pos] ^= 0x01;
    EXPECT_NE(Bus::FlashChecksum(changed), sum) << "byte " << pos;
  }
}

// One description sets many keys at once, to show that they do not disturb each other. The fault
// key may be repeated, each time adding another fault, while repeating addr is refused in
// RejectsBadDescs.
TEST(SensorDesc, ParsesEveryKey) {
  SensorConfig c;
  std::string err;
  ASSERT_TRUE(seedsim::ParseSensorDesc(
      "addr=7,type=0x0700,version=0x0102,page=2048,flash=128k,baud=115200,parity=even,stop=2,"
      "bootbaud=19200,bootparity=odd,bootstop=1,bootaddr=both,boot=1,check=250,latency=3,"
      "write=40,transit=400,fault=badcrc:3,fault=split:3:15,fault=delay:70,fault=writeerr:4",
      &c, &err))
      << err;
  EXPECT_EQ(c.address, 7);
  EXPECT_EQ(c.devId, 0x0700);
  EXPECT_EQ(c.version, 0x0102);
  EXPECT_EQ(c.pageSize, 2048u);
  // The suffix k multiplies by 1024: 128 * 1024 = 131072.
  EXPECT_EQ(c.flashSize, 131072u);
  // LinkSettings holds codes, not the words of the description: even is 2 and odd is 1, two stop
  // bits are 2 and one stop bit is 0.
  EXPECT_EQ(c.app, (seedsim::LinkSettings{115200, 2, 2}));
  EXPECT_EQ(c.boot, (seedsim::LinkSettings{19200, 1, 0}));
  EXPECT_EQ(c.bootAddress, seedsim::BootAddress::Both);
  EXPECT_TRUE(c.startInBootloader);
  EXPECT_EQ(c.bootCheckMs, 250u);
  EXPECT_EQ(c.latencyMs, 3u);
  EXPECT_EQ(c.pageWriteMs, 40u);
  EXPECT_EQ(c.transitMs, 400u);
  EXPECT_EQ(c.faults.badCrcReply, 3);
  EXPECT_EQ(c.faults.splitPieces, 3);
  EXPECT_EQ(c.faults.splitGapMs, 15);
  EXPECT_EQ(c.faults.delayMs, 70);
  EXPECT_EQ(c.faults.writeErrorAtPage, 4);
  EXPECT_FALSE(c.faults.silent);
}

TEST(SensorDesc, FaultsOneByOne) {
  struct Case {
    const char* desc;
    // The lambdas capture nothing, so they convert to this plain function pointer. Several also
    // check that a similar fault stayed off, which catches a name that sets the wrong flag.
    bool (*check)(const seedsim::Faults&);
  } cases[] = {
      {"fault=silent", [](const seedsim::Faults& f) { return f.silent; }},
      {"fault=badcrc", [](const seedsim::Faults& f) { return f.badCrcReply == -1; }},
      {"fault=badcrc:2", [](const seedsim::Faults& f) { return f.badCrcReply == 2; }},
      {"fault=exception", [](const seedsim::Faults& f) { return f.modbusException; }},
      {"fault=noboot", [](const seedsim::Faults& f) { return f.noBootFunction && !f.modbusException; }},
      {"fault=wrongaddr", [](const seedsim::Faults& f) { return f.wrongAddressReply == 1; }},
      {"fault=wrongaddr:5", [](const seedsim::Faults& f) { return f.wrongAddressReply == 5; }},
      {"fault=babble", [](const seedsim::Faults& f) { return f.babble && f.babbleLimit == 65536; }},
      {"fault=babble:9000", [](const seedsim::Faults& f) { return f.babble && f.babbleLimit == 9000; }},
      {"fault=powerloss:3", [](const seedsim::Faults& f) { return f.powerLossAfterPages == 3; }},
      {"fault=mute:0x03", [](const seedsim::Faults& f) { return f.muteBootCommand == 3; }},
      {"fault=deafwrite", [](const seedsim::Faults& f) { return f.deafWrite && !f.pingCheck; }},
      {"fault=pingcheck", [](const seedsim::Faults& f) { return f.pingCheck && !f.deafWrite; }},
      {"fault=nostart", [](const seedsim::Faults& f) { return f.appNeverStarts && !f.exitAnswerLost; }},
      {"fault=earlyack", [](const seedsim::Faults& f) { return f.earlyAck && !f.deafWrite; }},
      {"fault=exitlost", [](const seedsim::Faults& f) { return f.exitAnswerLost && !f.appNeverStarts; }},
      {"fault=babbleafter:3",
       [](const seedsim::Faults& f) { return f.babbleAfterPage == 3 && f.babbleMs == 90000 && !f.babble; }},
      {"fault=babbleafter:3:1500", [](const seedsim::Faults& f) { return f.babbleAfterPage == 3 && f.babbleMs == 1500; }},
  };
  for (const auto& c : cases) {
    // A new config for each case, so that a fault set by one row cannot make a later row pass.
    SensorConfig cfg;
    std::string err;
    ASSERT_TRUE(seedsim::ParseSensorDesc(c.desc, &cfg, &err)) << c.desc << ": " << err;
    EXPECT_TRUE(c.check(cfg.faults)) << c.desc;
  }
}

TEST(SensorDesc, Twin) {
  SensorConfig c;
  std::string err;
  ASSERT_TRUE(seedsim::ParseSensorDesc("addr=4", &c, &err)) << err;
  EXPECT_FALSE(c.twin);
  ASSERT_TRUE(seedsim::ParseSensorDesc("addr=4,twin=1", &c, &err)) << err;
  EXPECT_TRUE(c.twin);
  // The description printed for a sensor has to mention the twin, since two sensors at one address
  // would otherwise be hard to tell apart.
  EXPECT_NE(seedsim::Describe(c).find("twin"), std::string::npos) << seedsim::Describe(c);
  ASSERT_TRUE(seedsim::ParseSensorDesc("addr=4,twin=0", &c, &err)) << err;
  EXPECT_FALSE(c.twin);
}

TEST(SensorDesc, BootloaderSettingsFollowTheApplicationsUnlessGiven) {
  SensorConfig c;
  std::string err;
  ASSERT_TRUE(seedsim::ParseSensorDesc("addr=4,baud=19200,parity=none", &c, &err)) << err;
  EXPECT_EQ(c.app, (seedsim::LinkSettings{19200, 0, 0}));
  // With no boot key given, the bootloader takes all three settings from the application: 19200,
  // no parity, one stop bit.
  EXPECT_EQ(c.boot, c.app);
  ASSERT_TRUE(seedsim::ParseSensorDesc("addr=4,baud=19200,bootbaud=250000", &c, &err)) << err;
  // Only the speed is overridden. Parity is 1 again although the first parse left 0 in the same
  // object, so each parse starts from the defaults and not from what c held before.
  EXPECT_EQ(c.boot, (seedsim::LinkSettings{250000, 1, 0}));
}

TEST(SensorDesc, RejectsBadDescs) {
  // Among the rules broken here: addresses run from 1 to 247, as in Modbus, so 0 and 248 both
  // fail; type 0x10000 needs 17 bits; a split needs at least two pieces and a gap; and a fault
  // without a parameter refuses one, as in fault=silent:1.
  const char* bad[] = {
      "addr=0",          "addr=248",         "addr=x",         "addr=",
      "type=0x10000",    "page=-1",          "flash=0",        "baud=0",
      "parity=odd2",     "stop=3",           "bootaddr=mine",  "boot=2",
      "fault=loud",      "fault=split:1:10", "fault=split:3",  "fault=badcrc:0",
      "fault=delay",     "fault=writeerr:0", "colour=red",     "addr=1,addr=2",
      "addr",            "addr=1,,type=1",   "latency=-5",     "fault=silent:1",
      "fault=mute",      "fault=mute:0",     "fault=mute:256",
      "transit=-1",      "transit=x",        "transit=600001", "transit=",
      "fault=deafwrite:1", "fault=pingcheck:1500", "fault=deaf",
      "fault=nostart:1", "fault=earlyack:20", "fault=exitlost:1", "fault=babbleafter",
      "fault=babbleafter:0", "fault=babbleafter:2:0", "fault=babbleafter:2:x", "fault=babbleafter:2:10:3",
      "twin=2",          "twin=yes",         "twin=1,twin=1",
  };
  for (const char* desc : bad) {
    // Both are new for each entry, so the message checked below comes from this description and
    // not from an earlier failure.
    SensorConfig c;
    std::string err;
    EXPECT_FALSE(seedsim::ParseSensorDesc(desc, &c, &err)) << desc;
    EXPECT_FALSE(err.empty()) << desc;
  }
}

TEST(CommandLine, OptionsAndErrors) {
  seedsim::Options o;
  std::string err;
  ASSERT_TRUE(seedsim::ParseArgs({"--trace", "--link", "/tmp/x", "--sensor", "addr=3",
                                  "--sensor", "addr=4,type=0x0700", "--report-on-exit", "--any-line"},
                                 &o, &err))
      << err;
  EXPECT_TRUE(o.trace);
  EXPECT_TRUE(o.anyLine);
  EXPECT_EQ(o.linkPath, "/tmp/x");
  ASSERT_EQ(o.sensors.size(), 2u);
  EXPECT_EQ(o.sensors[0].address, 3);
  EXPECT_EQ(o.sensors[1].devId, 0x0700);

  // The same Options object is parsed into again: the sensors and flags of the first call must be
  // gone. With no sensor given the list stays empty; ParseArgs does not fill in a default bus.
  ASSERT_TRUE(seedsim::ParseArgs({}, &o, &err));
  EXPECT_TRUE(o.sensors.empty());
  EXPECT_FALSE(o.trace);
  EXPECT_FALSE(o.anyLine);

  // An address is shared only with a twin, whichever of the two is marked.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--sensor", "addr=2", "--sensor", "addr=2,type=0x0700,twin=1"},
           {"--sensor", "addr=2,twin=1", "--sensor", "addr=2"},
           {"--sensor", "addr=2", "--sensor", "addr=2,twin=1", "--sensor", "addr=2,twin=1"}}) {
    ASSERT_TRUE(seedsim::ParseArgs(args, &o, &err)) << args[3] << ": " << err;
    // Each sensor takes two arguments, the option and its description, so six arguments make three
    // sensors.
    EXPECT_EQ(o.sensors.size(), args.size() / 2);
  }

  // In the last row the marked twin does not excuse the third sensor: two unmarked ones would
  // share address 2. At most one sensor at an address may lack the mark.
  const std::vector<std::vector<std::string>> bad = {
      {"--link"}, {"--sensor"}, {"--bogus"}, {"extra"},
      {"--sensor", "addr=2", "--sensor", "addr=2,type=1"}, {"--sensor", "addr=999"},
      {"--sensor", "addr=2", "--sensor", "addr=2,twin=1", "--sensor", "addr=2"}};
  for (const auto& args : bad) {
    err.clear();
    EXPECT_FALSE(seedsim::ParseArgs(args, &o, &err)) << args[0];
    EXPECT_FALSE(err.empty());
  }
}

TEST(CommandLine, LineEffects) {
  seedsim::Options o;
  std::string err;
  ASSERT_TRUE(seedsim::ParseArgs({"--line", "echo", "--line", "lead:0xFF:7", "--line", "late:250", "--line",
                                  "chunk:16:16", "--line", "vanish:9"},
                                 &o, &err))
      << err;
  // Effects given by separate --line options add up; a later one does not replace those before it.
  EXPECT_TRUE(o.line.echo);
  EXPECT_EQ(o.line.leadByte, 0xFF);
  EXPECT_EQ(o.line.leadEvery, 7);
  EXPECT_EQ(o.line.lateMs, 250);
  EXPECT_EQ(o.line.chunkBytes, 16);
  EXPECT_EQ(o.line.chunkGapMs, 16);
  EXPECT_EQ(o.line.vanishAtFrame, 9);

  ASSERT_TRUE(seedsim::ParseArgs({"--line", "lead:0"}, &o, &err)) << err;
  // Zero is a proper lead byte and must not be taken for "no lead". Without a second number the
  // byte comes before every frame, hence leadEvery 1.
  EXPECT_EQ(o.line.leadByte, 0);
  EXPECT_EQ(o.line.leadEvery, 1);
  EXPECT_FALSE(o.line.echo);

  for (const char* bad : {"echo:1", "lead", "lead:256", "lead:0:0", "late", "chunk:16", "chunk:0:5", "vanish:0",
                          "noise"}) {
    err.clear();
    EXPECT_FALSE(seedsim::ParseArgs({"--line", bad}, &o, &err)) << bad;
    // The message has to quote the refused text, so that a user who gave several --line options
    // can see which one was wrong.
    EXPECT_NE(err.find(bad), std::string::npos) << err;
  }
}

TEST(DefaultBus, TwoSensorsOfDifferentTypes) {
  auto bus = seedsim::DefaultBus();
  ASSERT_EQ(bus.size(), 2u);
  EXPECT_EQ(bus[0].address, 1);
  EXPECT_EQ(bus[0].devId, 0x0600);
  EXPECT_EQ(bus[1].address, 2);
  // Only the difference from the first sensor matters here, so the second type is not pinned to a
  // value.
  EXPECT_NE(bus[1].devId, 0x0600);
  for (const auto& c : bus) EXPECT_FALSE(c.startInBootloader);
}
