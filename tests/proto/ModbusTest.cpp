/*
 * Checks the Modbus client against a scripted peer on a pseudo-terminal, covering reading
 * registers, entering the bootloader and the bare exchange beneath them. The helpers build frames
 * by hand, the peer is started with the request length and the bytes to answer, the client call
 * runs, and peer.Join() gives back what reached the far end for comparison. Starting the peer has
 * to come before the call, since the call blocks while it waits for a reply. Do() goes through the
 * two request functions, which also judge what a reply says, while Transact() stops at the
 * exchange, so a frame can pass there and still be refused above.
 */
#include <gtest/gtest.h>

#include <functional>

#include "testkit/PtyPortFixture.h"
#include "proto/ModbusUnit.h"

namespace {

// A marker that no expected register value equals, so finding it afterwards shows that the slot
// was not written.
constexpr std::uint16_t kUntouched = 0xBEEF;

// Register number and count go high byte first. ReadRequest(0x11, 0x1234, 3) gives 11 03 12 34 00
// 03, and the two CRC bytes bring it to 8.
Bytes ReadRequest(std::uint8_t addr, std::uint16_t first, std::uint16_t count) {
  return WithCrc16({addr, 0x03, static_cast<std::uint8_t>(first >> 8), static_cast<std::uint8_t>(first),
                    static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)});
}

// The third byte counts data bytes, not registers: one value 0x0600 gives 01 03 02 06 00 plus CRC,
// 7 bytes in all. It is a single byte, so the list must stay at 127 values or fewer.
Bytes ReadReply(std::uint8_t addr, const std::vector<std::uint16_t>& values) {
  Bytes f = {addr, 0x03, static_cast<std::uint8_t>(2 * values.size())};
  for (std::uint16_t v : values) {
    f.push_back(static_cast<std::uint8_t>(v >> 8));
    f.push_back(static_cast<std::uint8_t>(v));
  }
  return WithCrc16(f);
}

Bytes EnterRequest(std::uint8_t addr) { return WithCrc16({addr, 0x42, 0x00}); }

// Takes the frame by value, so shared frames such as kGoodRead stay intact. One inverted bit is an
// error CRC16 always detects; the index must lie inside the frame.
Bytes Flip(Bytes b, std::size_t at) {
  b[at] ^= 0x10;
  return b;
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
  // A read here is fixed to one register at number 0, which Request() must mirror. The copies
  // start with three filler bytes, so an empty copy afterwards proves that the call cleared it and
  // did not merely leave it alone.
  Call Do(Op op, std::uint8_t addr, std::uint32_t timeout = kReplyTimeoutMs) {
    Call c;
    sFrameCopy copy{Bytes(3, 0xEE), Bytes(3, 0xEE)};  // must be overwritten
    const std::int64_t t0 = NowMs();
    c.result = (op == Op::Read ? MbReadHoldingRegs(line, port, timeout, addr, 0, 1, c.value, &copy)
                               : MbEnterBootloader(line, port, timeout, addr, &copy))
                   .Result;
    c.ms = NowMs() - t0;
    c.sent = copy.Sent;
    c.recv = copy.Received;
    c.sentLen = static_cast<std::uint16_t>(copy.Sent.size());
    c.recvLen = static_cast<std::uint16_t>(copy.Received.size());
    return c;
  }
  // Six bytes plus CRC for a read, three plus CRC for an enter. The peer is started with this
  // length, so it has to match the frame really sent.
  static std::size_t RequestLen(Op op) { return op == Op::Read ? 8 : 5; }
  static Bytes Request(Op op, std::uint8_t addr) { return op == Op::Read ? ReadRequest(addr, 0, 1) : EnterRequest(addr); }

  Exchange Transact(const Bytes& request, std::uint32_t timeout = kReplyTimeoutMs) {
    return TimedTransact<kMbMaxFrame>(MbTransact, line, port, request, timeout);
  }
};

// ---- accepted exchanges, byte for byte ----

struct ReadCase {
  const char* name;
  // GoogleTest finds this through argument-dependent lookup and prints the case name in its
  // messages instead of dumping the fields.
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
  // A request spelled out in the case pins the wire bytes, CRC order included, independently of
  // ReadRequest(), which could otherwise share a mistake with the client.
  const Bytes request = c.request.empty() ? ReadRequest(c.addr, c.first, count) : c.request;
  const Bytes reply = ReadReply(c.addr, c.values);
  peer.Start(8, {{0, reply}});

  // One slot more than requested, so a write past the end lands in owned memory and shows up as a
  // changed marker.
  std::vector<std::uint16_t> values(count + 1, kUntouched);
  sFrameCopy copy;
  EXPECT_EQ(MbReadHoldingRegs(line, port, kReplyTimeoutMs, c.addr, c.first, count, values.data(), &copy).Result,
            ProtoOk);
  EXPECT_EQ(peer.Join(), request);
  ASSERT_EQ(copy.Sent.size(), 8u);
  EXPECT_EQ(copy.Sent, request);
  ASSERT_EQ(copy.Received.size(), reply.size());
  EXPECT_EQ(copy.Received, reply);
  EXPECT_EQ(std::vector<std::uint16_t>(values.begin(), values.begin() + count), c.values);
  EXPECT_EQ(values[count], kUntouched) << "written past the register count";
}

// 0xA1B2 has two different bytes, so a swapped order would be noticed. Address 247 is the highest
// a single Modbus device may have, and register 0xFFFF with a count of one is the last that can be
// asked for.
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
  // Has force for reads; an enter call is never handed the value array.
  EXPECT_EQ(call.value[0], kUntouched);
  EXPECT_EQ(call.recv, c.reply) << "the collected bytes belong in the copy whatever their validity";
}

// Layout for the Flip() indexes below: 0 address, 1 function, 2 byte count, 3 and 4 value, 5 and 6
// CRC. Flip(kGoodRead, 3) therefore turns the value 0x0600 into 0x1600 under an unchanged CRC.
const Bytes kGoodRead = ReadReply(1, {0x0600});

// Frames built by WithCrc16 or ReadReply carry a matching CRC, so their length or content must get
// them refused. The wrong byte count claims 3 but has two data bytes, which keeps the total at the
// expected 7. A flipped address also breaks the CRC, so it counts as a failure and not as another
// device's frame.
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
  // A failed exchange still hands over the bytes it collected; a timeout hands over none, even
  // though another address's frame did arrive.
  EXPECT_EQ(e.reply, c.result == ProtoTimeout ? Bytes{} : c.reply);
}

// Five bytes is the shortest length accepted, that of an exception reply. FF FF is the CRC16 start
// value and so the correct CRC of an empty frame, which leaves its length as the ground for
// refusal.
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

// Nobody answers a broadcast, so nothing is read even when something does answer.
TEST_F(ModbusTest, BroadcastSendsAndReadsNothing) {
  peer.Start(8, {{0, ReadReply(0, {0x0600})}});
  const Exchange e = Transact(ReadRequest(0, 0, 1));
  EXPECT_EQ(e.result, ProtoOk);
  EXPECT_TRUE(e.reply.empty());
  // Even with no reply to read, a broadcast lasts about the end-of-frame silence; 2 ms are allowed
  // for timing tolerance.
  EXPECT_GE(e.ms, kEofMs - 2);
  EXPECT_EQ(peer.Join(), ReadRequest(0, 0, 1));

  peer.Start(8, {{0, ReadReply(0, {0x0600})}});
  // The bare exchange above succeeds with an empty reply, but the request functions need a reply
  // to check, so the same broadcast fails through them.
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

// Bytes left on the line from before belong to no reply.
TEST_F(ModbusTest, StaleInputIsDiscardedBeforeTheRequest) {
  // These are the first three bytes of a valid read reply. Left in place, they would run into the
  // real one and spoil its length and CRC.
  ASSERT_TRUE(pty.send({0x01, 0x03, 0x02}));
  // The bytes must already be queued when the request starts; arriving later, they would count as
  // part of the reply and not as leftovers.
  ASSERT_TRUE(WaitQueued(3));
  peer.Start(8, {{0, kGoodRead}});
  const Call c = Do(Op::Read, 1);
  EXPECT_EQ(c.result, ProtoOk);
  EXPECT_EQ(c.recv, kGoodRead);
}

}  // namespace
