#include <gtest/gtest.h>

#include <functional>

#include "PtyPortFixture.h"
#include "proto/ModbusUnit.h"

namespace {

constexpr std::uint16_t kUntouched = 0xBEEF;

Bytes ReadRequest(std::uint8_t addr, std::uint16_t first, std::uint16_t count) {
  return WithCrc16({addr, 0x03, static_cast<std::uint8_t>(first >> 8), static_cast<std::uint8_t>(first),
                    static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)});
}

Bytes ReadReply(std::uint8_t addr, const std::vector<std::uint16_t>& values) {
  Bytes f = {addr, 0x03, static_cast<std::uint8_t>(2 * values.size())};
  for (std::uint16_t v : values) {
    f.push_back(static_cast<std::uint8_t>(v >> 8));
    f.push_back(static_cast<std::uint8_t>(v));
  }
  return WithCrc16(f);
}

Bytes EnterRequest(std::uint8_t addr) { return WithCrc16({addr, 0x42, 0x00}); }

Bytes Flip(Bytes b, std::size_t at) {
  b[at] ^= 0x10;
  return b;
}

// A stream in which every prefix that ends at a chunk boundary is a frame with a good CRC,
// so whatever a cut-off collection holds can be judged.
Bytes Crc16Stream(const std::vector<std::size_t>& chunks) {
  Bytes s;
  for (std::size_t c : chunks) {
    // It starts as a reply of address 1 to a read: only its own reply is collected.
    for (std::size_t i = 0; i + 2 < c; ++i)
      s.push_back(s.size() == 0 ? 0x01 : s.size() == 1 ? 0x03 : static_cast<std::uint8_t>(s.size() * 13 + 1));
    const std::uint16_t crc = RefCrc16(s.data(), s.size());
    s.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    s.push_back(static_cast<std::uint8_t>(crc >> 8));
  }
  return s;
}

// The two request functions behind one shape, with the frame copies always asked for.
enum class Op { Read, Enter };

struct Call {
  eProtoResult result = ProtoOk;
  std::uint16_t value[2] = {kUntouched, kUntouched};  // [1] guards against writing past count
  Bytes sent, recv;
  std::uint16_t sentLen = kUntouched, recvLen = kUntouched;
  std::int64_t ms = 0;
};

class ModbusTest : public PtyPortTest {
protected:
  Call Do(Op op, std::uint8_t addr, std::uint32_t timeout = kReplyTimeoutMs) {
    Call c;
    std::uint8_t sent[256] = {}, recv[256] = {};
    const std::int64_t t0 = NowMs();
    c.result = op == Op::Read ? MbReadHoldingRegs(port, timeout, addr, 0, 1, c.value, sent, c.sentLen, recv, c.recvLen)
                              : MbEnterBootloader(port, timeout, addr, sent, c.sentLen, recv, c.recvLen);
    c.ms = NowMs() - t0;
    if (c.sentLen <= 256) c.sent.assign(sent, sent + c.sentLen);
    if (c.recvLen <= 256) c.recv.assign(recv, recv + c.recvLen);
    return c;
  }
  static std::size_t RequestLen(Op op) { return op == Op::Read ? 8 : 5; }
  static Bytes Request(Op op, std::uint8_t addr) { return op == Op::Read ? ReadRequest(addr, 0, 1) : EnterRequest(addr); }

  Exchange Transact(const Bytes& request, std::uint32_t timeout = kReplyTimeoutMs) {
    return TimedTransact<kMbMaxFrame>(MbTransact, port, request, timeout);
  }
};

// ---- accepted exchanges, byte for byte ----

struct ReadCase {
  const char* name;
  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
  std::uint8_t addr;
  std::uint16_t first;
  std::vector<std::uint16_t> values;
  Bytes request;  // empty: built from the fields
};

class ModbusRead : public ModbusTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ModbusRead, SendsTheRequestAndTakesTheValuesBigEndian) {
  const ReadCase& c = GetParam();
  const auto count = static_cast<std::uint16_t>(c.values.size());
  const Bytes request = c.request.empty() ? ReadRequest(c.addr, c.first, count) : c.request;
  const Bytes reply = ReadReply(c.addr, c.values);
  peer.Start(8, {{0, reply}});

  std::vector<std::uint16_t> values(count + 1, kUntouched);
  std::uint8_t sent[256] = {}, recv[256] = {};
  std::uint16_t sentLen = kUntouched, recvLen = kUntouched;
  EXPECT_EQ(MbReadHoldingRegs(port, kReplyTimeoutMs, c.addr, c.first, count, values.data(), sent, sentLen, recv,
                              recvLen),
            ProtoOk);
  EXPECT_EQ(peer.Join(), request);
  ASSERT_EQ(sentLen, 8);
  EXPECT_EQ(Bytes(sent, sent + 8), request);
  ASSERT_EQ(recvLen, reply.size());
  EXPECT_EQ(Bytes(recv, recv + recvLen), reply);
  EXPECT_EQ(std::vector<std::uint16_t>(values.begin(), values.begin() + count), c.values);
  EXPECT_EQ(values[count], kUntouched) << "written past the register count";
}

INSTANTIATE_TEST_SUITE_P(
    Modbus, ModbusRead,
    ::testing::Values(ReadCase{"register0_at_address1", 1, 0, {0x0600}, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}},
                      ReadCase{"three_registers", 0x11, 0x1234, {0xA1B2, 0x0000, 0xFFFF}, {}},
                      ReadCase{"address247_last_register", 247, 0xFFFF, {0x00FF}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModbusTest, EnterBootloaderSendsFiveBytesAndAcceptsTheEcho) {
  for (std::uint8_t addr : {std::uint8_t{1}, std::uint8_t{0x7F}}) {
    peer.Start(5, {{0, EnterRequest(addr)}});
    const Call c = Do(Op::Enter, addr);
    EXPECT_EQ(c.result, ProtoOk) << int(addr);
    EXPECT_EQ(peer.Join(), EnterRequest(addr));
    EXPECT_EQ(c.sent, EnterRequest(addr));
    EXPECT_EQ(c.recv, EnterRequest(addr));
  }
}

// ---- replies that must be refused ----

struct RejectCase {
  const char* name;
  friend void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }
  Op op;
  Bytes reply;
};

class ModbusReject : public ModbusTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(ModbusReject, FailsAndLeavesTheValuesAlone) {
  const RejectCase& c = GetParam();
  peer.Start(RequestLen(c.op), {{0, c.reply}});
  const Call call = Do(c.op, 1);
  EXPECT_EQ(call.result, ProtoFail);
  EXPECT_EQ(peer.Join(), Request(c.op, 1));
  EXPECT_EQ(call.value[0], kUntouched);
  EXPECT_EQ(call.recv, c.reply) << "the collected bytes belong in the copy whatever their validity";
}

const Bytes kGoodRead = ReadReply(1, {0x0600});

INSTANTIATE_TEST_SUITE_P(
    Modbus, ModbusReject,
    ::testing::Values(RejectCase{"read_exception_0x83", Op::Read, WithCrc16({0x01, 0x83, 0x02})},
                      RejectCase{"read_wrong_byte_count", Op::Read, WithCrc16({0x01, 0x03, 0x03, 0x06, 0x00})},
                      RejectCase{"read_two_registers_for_one", Op::Read, ReadReply(1, {0x0600, 0x0001})},
                      RejectCase{"read_one_byte_short", Op::Read, WithCrc16({0x01, 0x03, 0x02, 0x06})},
                      RejectCase{"read_corrupted_value", Op::Read, Flip(kGoodRead, 3)},
                      RejectCase{"read_corrupted_address", Op::Read, Flip(kGoodRead, 0)},
                      RejectCase{"read_corrupted_crc_low", Op::Read, Flip(kGoodRead, 5)},
                      RejectCase{"read_corrupted_crc_high", Op::Read, Flip(kGoodRead, 6)},
                      RejectCase{"read_stray_1", Op::Read, {0x01}},
                      RejectCase{"read_stray_4", Op::Read, WithCrc16({0x01, 0x03})},
                      RejectCase{"enter_exception_0xC2", Op::Enter, WithCrc16({0x01, 0xC2, 0x01})},
                      RejectCase{"enter_nonzero_third_byte", Op::Enter, WithCrc16({0x01, 0x42, 0x01})},
                      RejectCase{"enter_too_long", Op::Enter, WithCrc16({0x01, 0x42, 0x00, 0x00})},
                      RejectCase{"enter_corrupted", Op::Enter, Flip(EnterRequest(1), 2)},
                      RejectCase{"enter_stray_2", Op::Enter, {0x01, 0x42}}),
    [](const auto& info) { return std::string(info.param.name); });

// The exchange judges length and CRC only. The short ones are built with a good CRC over
// what precedes it, so only the length rule can refuse them.
class ModbusTransactVerdict : public ModbusTest, public ::testing::WithParamInterface<TransactCase> {};

TEST_P(ModbusTransactVerdict, JudgesLengthAndCrc) {
  const TransactCase& c = GetParam();
  peer.Start(8, {{0, c.reply}});
  const Exchange e = Transact(ReadRequest(1, 0, 1));
  EXPECT_EQ(e.result, c.result);
  EXPECT_EQ(e.reply, c.result == ProtoTimeout ? Bytes{} : c.reply);
}

INSTANTIATE_TEST_SUITE_P(Modbus, ModbusTransactVerdict,
                         ::testing::Values(TransactCase{"stray_1", {0x01}, ProtoFail},
                                           TransactCase{"stray_2_crc_of_nothing", {0xFF, 0xFF}, ProtoFail},
                                           TransactCase{"stray_3", WithCrc16({0x01}), ProtoFail},
                                           TransactCase{"stray_4", WithCrc16({0x01, 0x83}), ProtoFail},
                                           TransactCase{"five_bytes_good_crc", WithCrc16({0x01, 0x83, 0x02}), ProtoOk},
                                           // another address's frame is put aside: nothing of its own came
                                           TransactCase{"other_address_good_crc", ReadReply(9, {0}), ProtoTimeout},
                                           TransactCase{"bad_crc", Flip(ReadReply(1, {7}), 4), ProtoFail}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- silence, copies, broadcast ----

class ModbusSilent : public ModbusTest, public ::testing::WithParamInterface<Op> {};

TEST_P(ModbusSilent, TimesOutAfterTheTimeoutWithTheSentCopy) {
  const Op op = GetParam();
  peer.Start(RequestLen(op), {});
  const Call c = Do(op, 1, kSilentTimeoutMs);
  EXPECT_EQ(c.result, ProtoTimeout);
  EXPECT_GE(c.ms, static_cast<std::int64_t>(kSilentTimeoutMs) - 2) << "gave up before the timeout";
  EXPECT_LT(c.ms, 2 * static_cast<std::int64_t>(kSilentTimeoutMs)) << "waited far past the timeout";
  EXPECT_EQ(peer.Join(), Request(op, 1));
  EXPECT_EQ(c.sentLen, RequestLen(op));
  EXPECT_EQ(c.sent, Request(op, 1));
  EXPECT_EQ(c.recvLen, 0);
  EXPECT_EQ(c.value[0], kUntouched);
}

INSTANTIATE_TEST_SUITE_P(Modbus, ModbusSilent, ::testing::Values(Op::Read, Op::Enter),
                         [](const auto& info) { return std::string(info.param == Op::Read ? "read" : "enter"); });

// A line that goes away is a failure, never a timeout: the attempt rule would retry a
// timeout through every fallback on an unplugged adapter.
class ModbusHangUp : public ModbusTest, public ::testing::WithParamInterface<HangUpCase> {};

TEST_P(ModbusHangUp, LineGoingAwayIsJudgedOnWhatCameBefore) {
  const HangUpCase& c = GetParam();
  PeerScript script;
  if (!c.sent.empty()) script.push_back({0, c.sent});
  // A long end-of-frame silence: the hang-up comes while the client still listens.
  sProtoSettings.ModbusEofTimeout = 2000;
  sProtoSettings.BootloaderEofTimeout = 2000;
  peer.Start(8, script, 5000, true);
  const Exchange e = Transact(ReadRequest(1, 0, 1), 5000);
  EXPECT_EQ(e.result, c.result);
  EXPECT_EQ(e.reply, c.sent);
  EXPECT_LT(e.ms, 1500) << "waited out the silence or the timeout instead of seeing the hang-up";
}

INSTANTIATE_TEST_SUITE_P(Modbus, ModbusHangUp,
                         ::testing::Values(HangUpCase{"nothing_received", {}, ProtoFail},
                                           HangUpCase{"good_frame", ReadReply(1, {0x0600}), ProtoOk},
                                           HangUpCase{"stray_byte", {0x01}, ProtoFail}),
                         [](const auto& info) { return std::string(info.param.name); });

class ModbusClosedPort : public ModbusTest, public ::testing::WithParamInterface<Op> {};

TEST_P(ModbusClosedPort, FailsWithTheSentCopyAndNothingReceived) {
  const Op op = GetParam();
  port.Close();
  const Call c = Do(op, 1);
  EXPECT_EQ(c.result, ProtoFail);
  EXPECT_EQ(c.sentLen, RequestLen(op));
  EXPECT_EQ(c.sent, Request(op, 1));
  EXPECT_EQ(c.recvLen, 0);
  EXPECT_EQ(c.value[0], kUntouched);
}

INSTANTIATE_TEST_SUITE_P(Modbus, ModbusClosedPort, ::testing::Values(Op::Read, Op::Enter),
                         [](const auto& info) { return std::string(info.param == Op::Read ? "read" : "enter"); });

TEST_F(ModbusTest, LengthsAreZeroWhenNoCopiesAreAsked) {
  peer.Start(8, {{0, kGoodRead}});
  std::uint16_t value = kUntouched, sentLen = kUntouched, recvLen = kUntouched;
  EXPECT_EQ(MbReadHoldingRegs(port, kReplyTimeoutMs, 1, 0, 1, &value, nullptr, sentLen, nullptr, recvLen), ProtoOk);
  EXPECT_EQ(value, 0x0600);
  EXPECT_EQ(sentLen, 0);
  EXPECT_EQ(recvLen, 0);
}

// Nobody answers a broadcast, so nothing is read even when something does answer.
TEST_F(ModbusTest, BroadcastSendsAndReadsNothing) {
  peer.Start(8, {{0, ReadReply(0, {0x0600})}});
  const Exchange e = Transact(ReadRequest(0, 0, 1));
  EXPECT_EQ(e.result, ProtoOk);
  EXPECT_TRUE(e.reply.empty());
  EXPECT_GE(e.ms, kEofMs - 2);
  EXPECT_EQ(peer.Join(), ReadRequest(0, 0, 1));

  peer.Start(8, {{0, ReadReply(0, {0x0600})}});
  Call c = Do(Op::Read, 0);
  EXPECT_EQ(c.result, ProtoFail);
  EXPECT_EQ(c.value[0], kUntouched);
  EXPECT_EQ(c.recvLen, 0);
  EXPECT_EQ(peer.Join(), ReadRequest(0, 0, 1));

  peer.Start(5, {{0, EnterRequest(0)}});
  c = Do(Op::Enter, 0);
  EXPECT_EQ(c.result, ProtoFail);
  EXPECT_EQ(c.recvLen, 0);
  EXPECT_EQ(peer.Join(), EnterRequest(0));
}

// ---- timing of the reply ----

struct PiecesCase {
  const char* name;
  friend void PrintTo(const PiecesCase& c, std::ostream* os) { *os << c.name; }
  PeerScript script;
  eProtoResult result;
  std::size_t collected;
};

class ModbusPieces : public ModbusTest, public ::testing::WithParamInterface<PiecesCase> {};

// Short gaps belong to one frame; a gap past the end-of-frame silence ends it, and what came
// before is judged alone.
TEST_P(ModbusPieces, SilenceDecidesWhereTheFrameEnds) {
  const PiecesCase& c = GetParam();
  peer.Start(8, c.script);
  const Call call = Do(Op::Read, 1);
  EXPECT_EQ(call.result, c.result);
  ASSERT_EQ(call.recvLen, c.collected);
  EXPECT_EQ(call.recv, Bytes(kGoodRead.begin(), kGoodRead.begin() + c.collected));
  EXPECT_EQ(call.value[0], c.result == ProtoOk ? 0x0600 : kUntouched);
}

INSTANTIATE_TEST_SUITE_P(
    Modbus, ModbusPieces,
    ::testing::Values(PiecesCase{"byte_by_byte_short_gaps", Chunked(kGoodRead, 1, kShortGapMs), ProtoOk, 7},
                      PiecesCase{"two_pieces_short_gap", Chunked(kGoodRead, 4, kShortGapMs), ProtoOk, 7},
                      PiecesCase{"late_start_then_short_gaps", Chunked(kGoodRead, 2, kShortGapMs, 200), ProtoOk, 7},
                      PiecesCase{"frame_then_late_garbage",
                                 {{0, kGoodRead}, {kLongGapMs, {0x55, 0x66}}},
                                 ProtoOk,
                                 7},
                      PiecesCase{"frame_cut_by_long_gap", Chunked(kGoodRead, 3, kLongGapMs), ProtoFail, 3}),
    [](const auto& info) { return std::string(info.param.name); });

struct EofCase {
  const char* name;
  friend void PrintTo(const EofCase& c, std::ostream* os) { *os << c.name; }
  int eofMs;
  eProtoResult result;
};

class ModbusEofSetting : public ModbusTest, public ::testing::WithParamInterface<EofCase> {};

// The same 300 ms pause splits the frame or not, depending on the setting at call time.
TEST_P(ModbusEofSetting, IsReadAtEachExchange) {
  sProtoSettings.ModbusEofTimeout = GetParam().eofMs;
  peer.Start(8, Chunked(kGoodRead, 4, 300));
  const Call c = Do(Op::Read, 1);
  EXPECT_EQ(c.result, GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Modbus, ModbusEofSetting,
                         ::testing::Values(EofCase{"eof_100_splits", 100, ProtoFail},
                                           EofCase{"eof_700_joins", 700, ProtoOk}),
                         [](const auto& info) { return std::string(info.param.name); });

// Once the first byte is in, only silence counts: a reply that starts inside the timeout and
// goes on well past it is heard to its end.
TEST_F(ModbusTest, LongReplyIsHeardOutPastTheTimeout) {
  const Bytes stream = Crc16Stream({118});
  peer.Start(8, Chunked(stream, 3, kShortGapMs, 100));
  const Exchange e = Transact(ReadRequest(1, 0, 1), 300);
  EXPECT_EQ(e.result, ProtoOk);
  EXPECT_EQ(e.reply, stream);
  EXPECT_TRUE(peer.Done());
}

class ModbusLimit : public ModbusTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ModbusLimit, CollectsAtMost256Bytes) {
  const LimitCase& c = GetParam();
  sProtoSettings.ModbusEofTimeout = 300;  // the stream must not break up on a slow peer
  const Bytes stream = Crc16Stream(c.chunks);
  peer.Start(8, ChunkedBy(stream, c.chunks, 25));
  const Exchange e = Transact(ReadRequest(1, 0, 1));
  if (c.exact) {
    EXPECT_EQ(e.reply.size(), 256u);
  } else {
    EXPECT_FALSE(peer.Done()) << "collection went on while the device kept talking";
    EXPECT_LE(e.reply.size(), 256u);
    EXPECT_GT(e.reply.size(), 0u);
    EXPECT_EQ(e.reply.size() % 50, 0u) << "a chunk was taken in part";
  }
  EXPECT_EQ(e.reply, Bytes(stream.begin(), stream.begin() + e.reply.size()));
  EXPECT_EQ(e.result, ProtoOk) << "what was collected is a good frame";
}

INSTANTIATE_TEST_SUITE_P(Modbus, ModbusLimit,
                         ::testing::Values(LimitCase{"exactly_256", {50, 50, 50, 50, 50, 6}, true},
                                           LimitCase{"keeps_talking", std::vector<std::size_t>(40, 50), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes left on the line from before belong to no reply.
TEST_F(ModbusTest, StaleInputIsDiscardedBeforeTheRequest) {
  ASSERT_TRUE(pty.send({0x01, 0x03, 0x02}));
  ASSERT_TRUE(WaitQueued(3));
  peer.Start(8, {{0, kGoodRead}});
  const Call c = Do(Op::Read, 1);
  EXPECT_EQ(c.result, ProtoOk);
  EXPECT_EQ(c.recv, kGoodRead);
}

}  // namespace
