// What both protocol clients make of a real line: echo, a stray byte, late and stray frames,
// noise, bytes left over from an earlier exchange, a port that goes away.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "testkit/PtyPortFixture.h"
#include "proto/BootloaderProtoUnit.h"
#include "proto/ModbusUnit.h"
#include "proto/ReceptionUnit.h"

namespace {

Bytes ReadReq(std::uint8_t addr) { return WithCrc16({addr, 0x03, 0x00, 0x00, 0x00, 0x01}); }
Bytes ReadRep(std::uint8_t addr, std::uint16_t v) {
  return WithCrc16({addr, 0x03, 0x02, static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}
Bytes EnterReq(std::uint8_t addr) { return WithCrc16({addr, 0x42, 0x00}); }
Bytes Ping(std::uint8_t addr) { return WithCrc8({addr, 0x02}); }
Bytes PageSizeReq(std::uint8_t addr) { return WithCrc8({addr, 0x04}); }
Bytes PageSizeRep(std::uint8_t addr, std::uint16_t size) {
  return WithCrc8({addr, 0x04, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8)});
}
Bytes BadCrc16(Bytes frame) {
  Bytes b = WithCrc16(std::move(frame));
  b.back() ^= 0x5A;
  return b;
}

// One request, what the line brings back, and what the exchange must make of it.
struct LineCase {
  const char* name;
  friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
  bool modbus;
  Bytes request;
  PeerScript script;
  eProtoResult result;
  Bytes reply;  // as handed to the caller
  eLineTrouble trouble;
  int lateFrames;
  int strayBytes;
};

class Reception : public PtyPortTest, public ::testing::WithParamInterface<LineCase> {
protected:
  Exchange Run(const LineCase& c, std::uint32_t timeout = kReplyTimeoutMs) {
    if (c.modbus) return TimedTransact<kMbMaxFrame>(MbTransact, line, port, c.request, timeout);
    return TimedTransact<kBlMaxFrame>(BlTransact, line, port, c.request, timeout);
  }
};

TEST_P(Reception, TakesItsOwnReplyAndPutsTheRestAside) {
  const LineCase& c = GetParam();
  peer.Start(c.request.size(), c.script);
  const Exchange e = Run(c);
  EXPECT_EQ(peer.Join(), c.request);
  EXPECT_EQ(e.result, c.result);
  EXPECT_EQ(e.reply, c.reply);
  const sLineReport& report = e.report;
  EXPECT_EQ(report.Trouble, c.trouble);
  EXPECT_EQ(report.LateFrames, c.lateFrames);
  EXPECT_EQ(report.StrayBytes, c.strayBytes);
  EXPECT_TRUE(report.Sent);
}

constexpr int kAfterStray = 150;  // well past the end of a frame, well inside the reply timeout

INSTANTIATE_TEST_SUITE_P(
    Lines, Reception,
    ::testing::Values(
        LineCase{"healthy_read", true, ReadReq(1), {{0, ReadRep(1, 0x0600)}}, ProtoOk, ReadRep(1, 0x0600),
                 eLineTrouble::None, 0, 0},
        LineCase{"other_address_then_own", true, ReadReq(1), {{0, ReadRep(2, 0x0700)}, {kAfterStray, ReadRep(1, 7)}},
                 ProtoOk, ReadRep(1, 7), eLineTrouble::None, 1, 0},
        LineCase{"late_read_reply_then_enter_echo", true, EnterReq(1),
                 {{0, ReadRep(1, 0x0600)}, {kAfterStray, EnterReq(1)}}, ProtoOk, EnterReq(1), eLineTrouble::None, 1, 0},
        LineCase{"late_and_own_back_to_back", true, EnterReq(1), {{0, Concat(ReadRep(1, 0x0600), EnterReq(1))}}, ProtoOk,
                 EnterReq(1), eLineTrouble::None, 1, 0},
        LineCase{"only_another_address", true, ReadReq(1), {{0, ReadRep(2, 0x0700)}}, ProtoTimeout, {},
                 eLineTrouble::None, 1, 0},
        LineCase{"only_another_function", true, ReadReq(1), {{0, WithCrc16({0x01, 0x04, 0x02, 0x06, 0x00})}},
                 ProtoTimeout, {}, eLineTrouble::None, 1, 0},
        LineCase{"enter_answered_by_another_address", true, EnterReq(1), {{0, EnterReq(2)}}, ProtoTimeout, {},
                 eLineTrouble::None, 1, 0},
        LineCase{"zero_ahead_of_reply", true, ReadReq(1), {{0, Concat({0x00}, ReadRep(1, 0x0600))}}, ProtoOk,
                 ReadRep(1, 0x0600), eLineTrouble::None, 0, 1},
        LineCase{"ff_ahead_of_reply", true, ReadReq(1), {{0, Concat({0xFF}, ReadRep(1, 0x0600))}}, ProtoOk,
                 ReadRep(1, 0x0600), eLineTrouble::None, 0, 1},
        LineCase{"two_bytes_ahead_are_noise", true, ReadReq(1), {{0, Concat({0x00, 0x00}, ReadRep(1, 0x0600))}},
                 ProtoFail, Concat({0x00, 0x00}, ReadRep(1, 0x0600)), eLineTrouble::Noise, 0, 0},
        LineCase{"other_byte_ahead_is_noise", true, ReadReq(1), {{0, Concat({0x55}, ReadRep(1, 0x0600))}}, ProtoFail,
                 Concat({0x55}, ReadRep(1, 0x0600)), eLineTrouble::Noise, 0, 0},
        LineCase{"bad_crc_is_noise", true, ReadReq(1), {{0, BadCrc16({0x01, 0x03, 0x02, 0x06, 0x01})}},
                 ProtoFail, BadCrc16({0x01, 0x03, 0x02, 0x06, 0x01}), eLineTrouble::Noise, 0, 0},
        LineCase{"exception_is_an_answer", true, ReadReq(1), {{0, WithCrc16({0x01, 0x83, 0x02})}}, ProtoOk,
                 WithCrc16({0x01, 0x83, 0x02}), eLineTrouble::None, 0, 0},
        LineCase{"bootloader_other_command_then_own", false, PageSizeReq(1),
                 {{0, Ping(1)}, {kAfterStray, PageSizeRep(1, 1024)}}, ProtoOk, PageSizeRep(1, 1024),
                 eLineTrouble::None, 1, 0},
        LineCase{"bootloader_late_modbus_then_own", false, Ping(1), {{0, ReadRep(1, 0x0600)}, {kAfterStray, Ping(1)}},
                 ProtoOk, Ping(1), eLineTrouble::None, 1, 0},
        LineCase{"bootloader_zero_ahead", false, PageSizeReq(1), {{0, Concat({0x00}, PageSizeRep(1, 1024))}}, ProtoOk,
                 PageSizeRep(1, 1024), eLineTrouble::None, 0, 1},
        LineCase{"bootloader_ff_ahead_of_ping", false, Ping(1), {{0, Concat({0xFF}, Ping(1))}}, ProtoOk, Ping(1),
                 eLineTrouble::None, 0, 1},
        LineCase{"bootloader_bad_crc_is_noise", false, Ping(1), {{0, {0x01, 0x02, 0x18}}}, ProtoFail,
                 {0x01, 0x02, 0x18}, eLineTrouble::Noise, 0, 0},
        // Two devices at one address: each answers, one after the other. Neither answer is taken.
        LineCase{"two_different_answers_are_two_devices", true, ReadReq(1),
                 {{0, Concat(ReadRep(1, 0x0600), ReadRep(1, 0x0700))}}, ProtoFail,
                 Concat(ReadRep(1, 0x0600), ReadRep(1, 0x0700)), eLineTrouble::Doubled, 1, 0},
        LineCase{"the_same_answer_twice_is_two_devices", true, ReadReq(1),
                 {{0, ReadRep(1, 0x0600)}, {kShortGapMs, ReadRep(1, 0x0600)}}, ProtoFail,
                 Concat(ReadRep(1, 0x0600), ReadRep(1, 0x0600)), eLineTrouble::Doubled, 1, 0},
        LineCase{"bootloader_two_pings_are_two_devices", false, Ping(1), {{0, Concat(Ping(1), Ping(1))}}, ProtoFail,
                 Concat(Ping(1), Ping(1)), eLineTrouble::Doubled, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// An adapter without direction control hands back every byte it sends. A read request can
// never be its own reply, so it shows the echo; from then on exactly the sent bytes are
// stripped, which keeps replies that equal their request (ping, exit, enter) apart from the echo.
using Echo = PtyPortTest;

TEST_F(Echo, ReadRequestComingBackRevealsItAndLaterRepliesEqualToTheirRequestStillCount) {
  EXPECT_FALSE(line.Echoes());
  peer.Start(8, {{0, ReadReq(1)}, {5, ReadRep(1, 0x0600)}});
  Exchange e = TimedTransact<kMbMaxFrame>(MbTransact, line, port, ReadReq(1), kReplyTimeoutMs);
  peer.Join();
  EXPECT_EQ(e.result, ProtoOk);
  EXPECT_EQ(e.reply, ReadRep(1, 0x0600));
  EXPECT_TRUE(e.report.EchoFound);
  EXPECT_TRUE(line.Echoes());

  // The echo of a ping and then the ping's reply, which is the same three bytes.
  peer.Start(3, {{0, Ping(1)}, {5, Ping(1)}});
  e = TimedTransact<kBlMaxFrame>(BlTransact, line, port, Ping(1), kReplyTimeoutMs);
  peer.Join();
  EXPECT_EQ(e.result, ProtoOk);
  EXPECT_EQ(e.reply, Ping(1));
  EXPECT_FALSE(e.report.EchoFound) << "said once, not at every exchange";

  // Only the echo: nobody answered, and the full reply timeout is waited for that.
  peer.Start(3, {{0, Ping(1)}});
  e = TimedTransact<kBlMaxFrame>(BlTransact, line, port, Ping(1), kSilentTimeoutMs);
  peer.Join();
  EXPECT_EQ(e.result, ProtoTimeout);
  EXPECT_GE(e.ms, static_cast<std::int64_t>(kSilentTimeoutMs) - 2);

  // A run makes its own line: the echo found here is not carried into it.
  CLineContext next;
  EXPECT_FALSE(next.Echoes()) << "a new run starts knowing nothing of the line";
  peer.Start(8, {{0, ReadReq(1)}, {5, ReadRep(1, 0x0600)}});
  e = TimedTransact<kMbMaxFrame>(MbTransact, next, port, ReadReq(1), kReplyTimeoutMs);
  peer.Join();
  EXPECT_TRUE(e.report.EchoFound) << "the new run finds the echo for itself";
  EXPECT_TRUE(next.Echoes());
}

TEST_F(Echo, EchoOfAnEmptyAddressIsATimeoutNotAnAnswer) {
  peer.Start(8, {{0, ReadReq(3)}});
  const Exchange e = TimedTransact<kMbMaxFrame>(MbTransact, line, port, ReadReq(3), kSilentTimeoutMs);
  peer.Join();
  EXPECT_EQ(e.result, ProtoTimeout);
  EXPECT_TRUE(e.reply.empty());
  EXPECT_GE(e.ms, static_cast<std::int64_t>(kSilentTimeoutMs) - 2) << "judged the echo's silence as a reply's end";
}

TEST_F(Echo, SettingForcesItWhereNoReadCanShowIt) {
  sProtoSettings.LineEcho = kEchoOn;
  peer.Start(3, {{0, Ping(5)}, {5, Ping(5)}});
  Exchange e = TimedTransact<kBlMaxFrame>(BlTransact, line, port, Ping(5), kReplyTimeoutMs);
  peer.Join();
  EXPECT_EQ(e.result, ProtoOk);
  EXPECT_EQ(e.reply, Ping(5));

  // Off: a read coming back is just a reply that makes no sense.
  sProtoSettings.LineEcho = kEchoOff;
  peer.Start(8, {{0, ReadReq(1)}, {5, ReadRep(1, 0x0600)}});
  e = TimedTransact<kMbMaxFrame>(MbTransact, line, port, ReadReq(1), kReplyTimeoutMs);
  peer.Join();
  EXPECT_NE(e.result, ProtoOk);
  EXPECT_FALSE(line.Echoes());
}

TEST_F(PtyPortTest, BytesWaitingBeforeARequestAreReadAndNotedThenTheExchangeGoesOn) {
  // A reply that came after its exchange had given up, still in the port's queue.
  ASSERT_TRUE(pty.send(Concat(ReadRep(1, 0x0600), {0x00})));
  ASSERT_TRUE(WaitQueued(8));
  peer.Start(3, {{0, PageSizeRep(1, 512)}});
  const Exchange e = TimedTransact<kBlMaxFrame>(BlTransact, line, port, PageSizeReq(1), kReplyTimeoutMs);
  EXPECT_EQ(peer.Join(), PageSizeReq(1));
  EXPECT_EQ(e.result, ProtoOk);
  EXPECT_EQ(e.reply, PageSizeRep(1, 512));
  EXPECT_EQ(e.report.LateFrames, 1);
  EXPECT_TRUE(e.report.LateModbus);
  EXPECT_EQ(e.report.LateCommand, 0x03);
  EXPECT_EQ(e.report.StrayBytes, 1);
}

TEST_F(PtyPortTest, PortGoingAwayIsReportedAsLost) {
  peer.Start(8, {}, 5000, true);
  const Exchange e = TimedTransact<kMbMaxFrame>(MbTransact, line, port, ReadReq(1), 5000);
  peer.Join();
  EXPECT_EQ(e.result, ProtoFail);
  EXPECT_EQ(e.report.Trouble, eLineTrouble::PortLost);
  // And the next request cannot even be written.
  const Exchange next = TimedTransact<kBlMaxFrame>(BlTransact, line, port, Ping(1), 200);
  EXPECT_EQ(next.result, ProtoFail);
  EXPECT_EQ(next.report.Trouble, eLineTrouble::PortLost);
  EXPECT_FALSE(next.report.Sent);
}

struct ExpectedLenCase {
  const char* name;
  friend void PrintTo(const ExpectedLenCase& c, std::ostream* os) { *os << c.name; }
  eLineProto proto;
  Bytes request;
  std::uint16_t len;
};

class ExpectedLen : public ::testing::TestWithParam<ExpectedLenCase> {};

TEST_P(ExpectedLen, FollowsFromTheRequest) {
  const auto& c = GetParam();
  EXPECT_EQ(ReplyLen(c.proto, c.request.data(), static_cast<std::uint16_t>(c.request.size())), c.len);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ExpectedLen,
    ::testing::Values(ExpectedLenCase{"read_one", eLineProto::Modbus, ReadReq(1), 7},
                      ExpectedLenCase{"read_three", eLineProto::Modbus, WithCrc16({1, 3, 0, 0, 0, 3}), 11},
                      ExpectedLenCase{"read_too_many", eLineProto::Modbus, WithCrc16({1, 3, 0, 0, 0, 126}), 0},
                      ExpectedLenCase{"read_most", eLineProto::Modbus, WithCrc16({1, 3, 0, 0, 0, 125}), 255},
                      ExpectedLenCase{"read_none", eLineProto::Modbus, WithCrc16({1, 3, 0, 0, 0, 0}), 0},
                      ExpectedLenCase{"enter", eLineProto::Modbus, EnterReq(1), 5},
                      ExpectedLenCase{"ping", eLineProto::Bootloader, Ping(1), 3},
                      ExpectedLenCase{"exit", eLineProto::Bootloader, WithCrc8({1, 1}), 3},
                      ExpectedLenCase{"page_size", eLineProto::Bootloader, PageSizeReq(1), 5},
                      ExpectedLenCase{"checksum", eLineProto::Bootloader, WithCrc8({1, 3}), 5},
                      ExpectedLenCase{"devid", eLineProto::Bootloader, WithCrc8({1, 0xFD}), 5},
                      ExpectedLenCase{"write_page", eLineProto::Bootloader, WithCrc8({1, 5, 0, 0, 0, 0, 1, 0, 9}), 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Fast mode at the exchange: a reply of its known length that passes every check ends at once; one
// that does not waits for the end-of-frame silence as always.
class FastExchange : public PtyPortTest {
protected:
  void SetUp() override {
    PtyPortTest::SetUp();
    sProtoSettings.ModbusEofTimeout = 1500;
    sProtoSettings.FastMode = true;
  }
  Exchange Read(const PeerScript& script) {
    peer.Start(8, script);
    const Exchange e = TimedTransact<kMbMaxFrame>(MbTransact, line, port, WithCrc16({1, 3, 0, 0, 0, 1}), kReplyTimeoutMs);
    peer.Join();
    return e;
  }
  Exchange Read(const Bytes& reply) {
    // Only an address heard answering alone has its replies taken early.
    if (!line.HeardAlone(1)) {
      EXPECT_EQ(Read(PeerScript{{0, ReadRep(1, 0x0600)}}).result, ProtoOk);
      EXPECT_TRUE(line.HeardAlone(1));
    }
    return Read(PeerScript{{0, reply}});
  }
};

// The first answer from an address waits for the silence even in fast mode: a second device
// there answers right after the first, and taking the first at once would hand the second to
// the next request.
TEST_F(FastExchange, AnAddressNotYetHeardAloneWaitsForTheSilenceAndTwoAnswersShow) {
  const Exchange e = Read(PeerScript{{0, ReadRep(1, 0x0600)}, {kShortGapMs, ReadRep(1, 0x0700)}});
  EXPECT_EQ(e.result, ProtoFail);
  EXPECT_EQ(e.report.Trouble, eLineTrouble::Doubled);
  EXPECT_EQ(Bytes(e.report.Twins[1], e.report.Twins[1] + e.report.TwinLens[1]), ReadRep(1, 0x0700));
  EXPECT_FALSE(line.HeardAlone(1));
}

TEST_F(FastExchange, CompleteReplyEndsWithoutTheSilence) {
  const Bytes good = WithCrc16({1, 3, 2, 6, 0});
  const Exchange e = Read(good);
  EXPECT_EQ(e.result, ProtoOk);
  EXPECT_EQ(e.reply, good);
  EXPECT_LT(e.ms, 1500) << "waited for the end-of-frame silence";
}

TEST_F(FastExchange, ExceptionIsCompleteAtFiveBytes) {
  const Bytes exception = WithCrc16({1, 0x83, 2});
  const Exchange e = Read(exception);
  EXPECT_EQ(e.result, ProtoOk);
  EXPECT_LT(e.ms, 1500);
}

TEST_F(FastExchange, WrongChecksumAtThatLengthFallsBackToTheSilence) {
  Read(WithCrc16({1, 3, 2, 6, 0}));  // heard alone first
  Bytes bad = WithCrc16({1, 3, 2, 6, 0});
  bad.back() ^= 0x01;
  const Exchange e = Read(bad);
  EXPECT_EQ(e.result, ProtoFail);
  EXPECT_GE(e.ms, 1500 - 2);
}

// A line that never falls silent (a babbling device, a broken adapter) ends the exchange at its
// bound, as noise, while the babble still goes on; slow bytes that never fill the buffer too.
struct BabbleCase {
  const char* name;
  friend void PrintTo(const BabbleCase& c, std::ostream* os) { *os << c.name; }
  bool modbus;
  std::size_t chunk;
  int gapMs;
};

// Reads what the peer still sends until its script is over: a full input queue would hold it.
void DrainUntilDone(CCOMPort& port, const ScriptedPeer& peer) {
  while (!peer.Done()) {
    std::uint8_t* chunk = nullptr;
    std::uint32_t n = 0;
    if (port.Read(&chunk, &n) != kComOk) break;
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class Babble : public PtyPortTest, public ::testing::WithParamInterface<BabbleCase> {};

TEST_P(Babble, EndsTheExchangeAsNoiseWhileItGoesOn) {
  const BabbleCase& c = GetParam();
  // A silence as long as kStallMs and more: a peer held up between two of its bytes must not
  // make the line fall quiet just when the bound comes.
  sProtoSettings.ModbusEofTimeout = sProtoSettings.BootloaderEofTimeout = kEofMs + 2 * kStallMs;
  const Bytes request = c.modbus ? ReadReq(1) : Ping(1);
  // Far longer than any bound of the exchange (about two seconds here): six seconds of it.
  const std::size_t chunks = static_cast<std::size_t>(6000 / c.gapMs);
  peer.Start(request.size(), Chunked(Bytes(chunks * c.chunk, 0x55), c.chunk, c.gapMs));
  const Exchange e = c.modbus ? TimedTransact<kMbMaxFrame>(MbTransact, line, port, request, kReplyTimeoutMs)
                              : TimedTransact<kBlMaxFrame>(BlTransact, line, port, request, kReplyTimeoutMs);
  EXPECT_FALSE(peer.Done()) << "the exchange waited for the babble to end";
  EXPECT_EQ(e.result, ProtoFail);
  EXPECT_EQ(e.report.Trouble, eLineTrouble::Noise);
  EXPECT_TRUE(e.report.NotQuiet);
  EXPECT_LE(e.reply.size(), c.modbus ? kMbMaxFrame : kBlMaxFrame);
  DrainUntilDone(port, peer);
}

INSTANTIATE_TEST_SUITE_P(Lines, Babble,
                         ::testing::Values(BabbleCase{"modbus_at_line_speed", true, 64, 3},
                                           BabbleCase{"modbus_a_byte_at_a_time", true, 1, 20},
                                           BabbleCase{"bootloader_at_line_speed", false, 256, 3},
                                           BabbleCase{"bootloader_a_byte_at_a_time", false, 1, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// A page write whose answer did not come is listened for before it goes again; a babble that
// starts then must not hold that listening past the late window, nor be kept whole.
TEST_F(PtyPortTest, ListeningForALateAnswerEndsWhileABabbleGoesOn) {
  const Bytes write = WithCrc8({1, 5, 0, 0, 0, 0, 1, 0, 9});
  constexpr std::uint32_t kTimeout = 200;
  // Silent for the first attempt, then eight seconds of bytes 20 ms apart.
  PeerScript script = Chunked(Bytes(400, 0x55), 1, 20, static_cast<int>(kTimeout) + 100);
  peer.Start(write.size(), script);
  EXPECT_EQ(TimedTransact<kBlMaxFrame>(BlTransact, line, port, write, kTimeout).result, ProtoTimeout);
  const Exchange e = TimedTransact<kBlMaxFrame>(BlTransact, line, port, write, kTimeout);
  EXPECT_FALSE(peer.Done()) << "the second attempt waited for the babble to end";
  EXPECT_EQ(e.result, ProtoFail);
  EXPECT_TRUE(e.report.NotQuiet);
  DrainUntilDone(port, peer);
}

// The adapter drops off and is back under its name at once: the port is opened by a link,
// which is pointed at a new pty before the old one hangs up. The exchange that meets it fails
// as one attempt worth another (PortRecovered), not as a lost port, whether its write or its
// read failed; the next one goes out on the line that came back and takes its answer there.
class DroppedLine : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(first_.ok());
    ASSERT_TRUE(second_.ok());
    ResetProtoSettings();
    sProtoSettings.ModbusEofTimeout = kEofMs;
    sProtoSettings.BootloaderEofTimeout = kEofMs;
    char tmpl[] = "/tmp/seedflash-dropped-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::symlink(first_.slavePath().c_str(), Link().c_str()), 0);
    ASSERT_EQ(port_.Open(Link(), 250000, 1, 0, 8192), kComOk);
  }
  void TearDown() override {
    port_.Close();
    ::unlink(Link().c_str());
    ::rmdir(dir_.c_str());
    ResetProtoSettings();
  }
  std::string Link() const { return dir_ + "/ttyUSB0"; }
  void Replug() {
    const std::string fresh = dir_ + "/fresh";
    ASSERT_EQ(::symlink(second_.slavePath().c_str(), fresh.c_str()), 0);
    ASSERT_EQ(::rename(fresh.c_str(), Link().c_str()), 0);
    first_.hangUp();
  }
  // The next exchange, answered on the line that came back.
  void NextIsAnswered() {
    ScriptedPeer peer{second_};
    peer.Start(8, {{0, ReadRep(1, 0x0600)}});
    const Exchange e = TimedTransact<kMbMaxFrame>(MbTransact, line_, port_, ReadReq(1), kReplyTimeoutMs);
    EXPECT_EQ(peer.Join(), ReadReq(1));
    EXPECT_EQ(e.result, ProtoOk);
    EXPECT_EQ(e.reply, ReadRep(1, 0x0600));
    EXPECT_EQ(e.report.Trouble, eLineTrouble::None);
  }

  PtyPair first_, second_;
  std::string dir_;
  CLineContext line_;
  CCOMPort port_;
};

TEST_F(DroppedLine, AFailedWriteIsOneFailedAttempt) {
  Replug();
  const Exchange e = TimedTransact<kMbMaxFrame>(MbTransact, line_, port_, ReadReq(1), kReplyTimeoutMs);
  EXPECT_EQ(e.result, ProtoFail);
  EXPECT_EQ(e.report.Trouble, eLineTrouble::PortRecovered);
  EXPECT_FALSE(e.report.Sent);
  EXPECT_EQ(e.report.Verdict.Kind, eReplyKind::PortError);
  EXPECT_TRUE(port_.IsOpen());
  NextIsAnswered();
}

TEST_F(DroppedLine, AFailedReadIsOneFailedAttempt) {
  // The request reaches the old line; the line drops before anything answers it.
  std::thread far([this] {
    if (first_.receive(3000).size() == ReadReq(1).size()) Replug();
  });
  const Exchange e = TimedTransact<kMbMaxFrame>(MbTransact, line_, port_, ReadReq(1), kReplyTimeoutMs);
  far.join();
  EXPECT_EQ(e.result, ProtoFail);
  EXPECT_EQ(e.report.Trouble, eLineTrouble::PortRecovered);
  EXPECT_TRUE(e.report.Sent);
  EXPECT_EQ(e.report.Verdict.Kind, eReplyKind::PortError);
  EXPECT_TRUE(port_.IsOpen());
  NextIsAnswered();
}

}  // namespace
