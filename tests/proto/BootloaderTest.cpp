/*
 * Runs the bootloader commands against a scripted peer on a pseudo-terminal and checks the bytes
 * sent, the verdict, the value given back and the frame copies. Small factories wrap each command
 * in a BlOp, so one table of cases can drive them all through Do, while Transact goes straight to
 * the exchange beneath them. A test starts the peer first, because the operation blocks until a
 * reply or the timeout, and joins it afterwards to get the bytes that crossed the line. The
 * remaining tests cover broadcast, the largest page, and what one exchange may leave behind for
 * the next.
 */
#include <gtest/gtest.h>

#include <functional>

#include "testkit/PtyPortFixture.h"
#include "proto/BootloaderProtoUnit.h"

namespace {

// Starting content of the output value. No case expects it as a real result, so finding it
// afterwards shows that the operation left its output alone.
constexpr std::uint16_t kUntouched = 0xBEEF;

// One command operation, with its value (if any) and the frame copies.
using BlOp = std::function<sExchangeOutcome(CLineContext&, CCOMPort&, std::uint32_t timeout, std::uint16_t& value,
                                            sFrameCopy* copy)>;

// The address is captured by copy because the lambda sits in a parameter table and runs long after
// this call. The value parameter stays unnamed, so a ping always leaves the caller's value as it
// was.
BlOp Ping(std::uint8_t a) {
  return [a](CLineContext& l, CCOMPort& p, std::uint32_t t, std::uint16_t&, sFrameCopy* c) {
    return BlPing(l, p, t, a, c);
  };
}
BlOp Exit(std::uint8_t a) {
  return [a](CLineContext& l, CCOMPort& p, std::uint32_t t, std::uint16_t&, sFrameCopy* c) {
    return BlExit(l, p, t, a, c);
  };
}
BlOp CalcFwCrc(std::uint8_t a) {
  return [a](CLineContext& l, CCOMPort& p, std::uint32_t t, std::uint16_t& v, sFrameCopy* c) {
    return BlCalcFwCrc(l, p, t, a, v, c);
  };
}
BlOp GetPageSize(std::uint8_t a) {
  return [a](CLineContext& l, CCOMPort& p, std::uint32_t t, std::uint16_t& v, sFrameCopy* c) {
    return BlGetPageSize(l, p, t, a, v, c);
  };
}
BlOp ReadDevId(std::uint8_t a) {
  return [a](CLineContext& l, CCOMPort& p, std::uint32_t t, std::uint16_t& v, sFrameCopy* c) {
    return BlReadDevId(l, p, t, a, v, c);
  };
}
// The lambda owns its copy of the page, so data.data() stays valid when the operation runs later.
// The length is cut to 16 bits: 65535 bytes is the most a test can pass, as 65536 would become 0.
BlOp WritePage(std::uint8_t a, std::uint32_t offset, Bytes data) {
  return [a, offset, data](CLineContext& l, CCOMPort& p, std::uint32_t t, std::uint16_t&, sFrameCopy* c) {
    return BlWritePage(l, p, t, a, offset, static_cast<std::uint16_t>(data.size()), data.data(), c);
  };
}

const Bytes kDeadBeef = {0xDE, 0xAD, 0xBE, 0xEF};
constexpr int kAfterForeignMs = 150;  // well past the end of a frame, well inside the reply timeout
// Address 1, command 5, offset 00 04 00 00 (little endian, 0x400 = 1024), length 04 00 = 4, the
// four data bytes, then the CRC.
const Bytes kWriteExample = {0x01, 0x05, 0x00, 0x04, 0x00, 0x00, 0x04, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x16};
const Bytes kPageSizeRequest = {0x01, 0x04, 0xB1};
// The value travels low byte first: 00 04 is 0x0400, a page size of 1024.
const Bytes kPageSizeReply = {0x01, 0x04, 0x00, 0x04, 0xA1};

// Works on its own copy, so the shared constants stay intact; the index must lie inside the frame.
// Flip(kPageSizeReply, 3) turns 04 into 05 and keeps the old CRC A1, which no longer fits.
Bytes Flip(Bytes b, std::size_t at) {
  b[at] ^= 0x01;
  return b;
}

struct BlCall {
  eProtoResult result = ProtoOk;
  std::uint16_t value = kUntouched;
  Bytes sent, recv;
  std::uint16_t sentLen = kUntouched, recvLen = kUntouched;
  std::int64_t ms = 0;
};

class BootloaderTest : public PtyPortTest {
protected:
  BlCall Do(const BlOp& op, std::uint32_t timeout = kReplyTimeoutMs) {
    BlCall c;
    // With three filler bytes in each copy, an operation that skipped the copy would show a length
    // of 3 where the broadcast and refused-page tests expect 0.
    sFrameCopy copy{Bytes(3, 0xEE), Bytes(3, 0xEE)};  // must be overwritten
    const std::int64_t t0 = NowMs();
    c.result = op(line, port, timeout, c.value, &copy).Result;
    c.ms = NowMs() - t0;
    c.sent = copy.Sent;
    c.recv = copy.Received;
    c.sentLen = static_cast<std::uint16_t>(copy.Sent.size());
    c.recvLen = static_cast<std::uint16_t>(copy.Received.size());
    return c;
  }
  Exchange Transact(const Bytes& request, std::uint32_t timeout = kReplyTimeoutMs) {
    // Takes raw request bytes and skips the command functions, so the result is the exchange's own
    // verdict. The two can differ: a broadcast ping is ProtoOk here but ProtoFail through Do.
    return TimedTransact<kBlMaxFrame>(BlTransact, line, port, request, timeout);
  }
};

// ---- frames byte for byte ----

struct FrameCase {
  const char* name;
  // GoogleTest finds this by argument lookup and prints the case name in place of a dump of the
  // object's bytes.
  friend void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }
  BlOp op;
  Bytes request, reply;
  eProtoResult result;
  std::uint16_t value;  // kUntouched where none is given back
};

class BootloaderFrames : public BootloaderTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(BootloaderFrames, RequestAndVerdict) {
  const FrameCase& c = GetParam();
  // The first argument is the length of the request the peer waits for, so it has to match the
  // frame exactly; the list holds the replies with their delays in milliseconds.
  peer.Start(c.request.size(), {{0, c.reply}});
  const BlCall call = Do(c.op);
  // These bytes were taken off the line by the peer, while call.sent is what the code reports
  // about itself. Checking both catches a copy that differs from the real frame.
  EXPECT_EQ(peer.Join(), c.request);
  EXPECT_EQ(call.result, c.result);
  EXPECT_EQ(call.value, c.value);
  EXPECT_EQ(call.sentLen, c.request.size());
  EXPECT_EQ(call.sent, c.request);
  // Frames for another address or command are put aside while the exchange waits on.
  EXPECT_EQ(call.recv, c.result == ProtoTimeout ? Bytes{} : c.reply)
      << "the collected bytes belong in the copy whatever the verdict";
}

// A reply with a good CRC but another address or command counts as no answer and ends in
// ProtoTimeout. One that matches but has a wrong length, CRC or status is ProtoFail at once. Only
// ProtoOk on a command that reads a value changes the value, as in 34 12 giving 0x1234.
INSTANTIATE_TEST_SUITE_P(
    Bootloader, BootloaderFrames,
    ::testing::Values(
        FrameCase{"ping_example", Ping(1), {0x01, 0x02, 0x17}, {0x01, 0x02, 0x17}, ProtoOk, kUntouched},
        FrameCase{"ping_bad_crc", Ping(1), {0x01, 0x02, 0x17}, {0x01, 0x02, 0x18}, ProtoFail, kUntouched},
        FrameCase{"ping_reply_too_long", Ping(1), {0x01, 0x02, 0x17}, WithCrc8({0x01, 0x02, 0x17}), ProtoFail,
                  kUntouched},
        FrameCase{"ping_answered_by_other_address", Ping(1), {0x01, 0x02, 0x17}, WithCrc8({0x02, 0x02}), ProtoTimeout,
                  kUntouched},
        FrameCase{"page_size_example", GetPageSize(1), kPageSizeRequest, kPageSizeReply, ProtoOk, 1024},
        FrameCase{"page_size_reply_with_command_03", GetPageSize(1), kPageSizeRequest,
                  WithCrc8({0x01, 0x03, 0x00, 0x04}), ProtoTimeout, kUntouched},
        FrameCase{"page_size_reply_other_address", GetPageSize(1), kPageSizeRequest,
                  WithCrc8({0x02, 0x04, 0x00, 0x04}), ProtoTimeout, kUntouched},
        FrameCase{"page_size_reply_without_value", GetPageSize(1), kPageSizeRequest, WithCrc8({0x01, 0x04}),
                  ProtoFail, kUntouched},
        FrameCase{"page_size_reply_too_long", GetPageSize(1), kPageSizeRequest,
                  WithCrc8({0x01, 0x04, 0x00, 0x04, 0x00}), ProtoFail, kUntouched},
        FrameCase{"page_size_reply_bad_crc", GetPageSize(1), kPageSizeRequest, Flip(kPageSizeReply, 3), ProtoFail,
                  kUntouched},
        FrameCase{"devid_example", ReadDevId(1), WithCrc8({0x01, 0xFD}), {0x01, 0xFD, 0x00, 0x06, 0x2D}, ProtoOk,
                  0x0600},
        FrameCase{"devid_other_address_little_endian", ReadDevId(0x22), WithCrc8({0x22, 0xFD}),
                  WithCrc8({0x22, 0xFD, 0x34, 0x12}), ProtoOk, 0x1234},
        FrameCase{"calc_fw_crc", CalcFwCrc(1), WithCrc8({0x01, 0x03}), WithCrc8({0x01, 0x03, 0xCD, 0xAB}), ProtoOk,
                  0xABCD},
        FrameCase{"exit", Exit(1), WithCrc8({0x01, 0x01}), WithCrc8({0x01, 0x01}), ProtoOk, kUntouched},
        FrameCase{"exit_answered_as_ping", Exit(1), WithCrc8({0x01, 0x01}), {0x01, 0x02, 0x17}, ProtoTimeout,
                  kUntouched},
        FrameCase{"write_page_example", WritePage(1, 1024, kDeadBeef), kWriteExample, {0x01, 0x05, 0x00, 0x7A},
                  ProtoOk, kUntouched},
        FrameCase{"write_page_status_1", WritePage(1, 1024, kDeadBeef), kWriteExample, {0x01, 0x05, 0x01, 0x4B},
                  ProtoFail, kUntouched},
        FrameCase{"write_page_reply_too_long", WritePage(1, 1024, kDeadBeef), kWriteExample,
                  WithCrc8({0x01, 0x05, 0x00, 0x00}), ProtoFail, kUntouched},
        FrameCase{"write_empty_page_is_9_bytes", WritePage(7, 0x12345678, {}),
                  WithCrc8({0x07, 0x05, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00}), WithCrc8({0x07, 0x05, 0x00}), ProtoOk,
                  kUntouched},
        FrameCase{"write_page_offset_little_endian", WritePage(2, 0x0A0B0C0D, {0x00, 0xFF, 0x55}),
                  WithCrc8({0x02, 0x05, 0x0D, 0x0C, 0x0B, 0x0A, 0x03, 0x00, 0x00, 0xFF, 0x55}),
                  WithCrc8({0x02, 0x05, 0x00}), ProtoOk, kUntouched}),
    [](const auto& info) { return std::string(info.param.name); });

// The exchange judges length and CRC only; the short ones carry a good CRC over what
// precedes it, so only the length rule can refuse them.
class BootloaderTransactVerdict : public BootloaderTest, public ::testing::WithParamInterface<TransactCase> {};

TEST_P(BootloaderTransactVerdict, JudgesLengthAndCrc) {
  const TransactCase& c = GetParam();
  peer.Start(3, {{0, c.reply}});
  const Exchange e = Transact({0x01, 0x02, 0x17});
  EXPECT_EQ(e.result, c.result);
  EXPECT_EQ(e.reply, c.result == ProtoTimeout ? Bytes{} : c.reply);
}

// The CRC of no bytes is its start value FF, so the single byte FF passes the CRC check and falls
// to the length rule. A foreign frame is put aside only if its CRC is good: 09 44 00 ends in
// ProtoTimeout, while the damaged 09 09 07 is ProtoFail.
INSTANTIATE_TEST_SUITE_P(Bootloader, BootloaderTransactVerdict,
                         ::testing::Values(TransactCase{"stray_1_crc_of_nothing", {0xFF}, ProtoFail},
                                           TransactCase{"stray_2", WithCrc8({0x01}), ProtoFail},
                                           TransactCase{"three_bytes", {0x01, 0x02, 0x17}, ProtoOk},
                                           TransactCase{"other_frame_good_crc", WithCrc8({0x09, 0x44, 0x00}), ProtoTimeout},
                                           TransactCase{"four_bytes_bad_crc", Flip(WithCrc8({9, 8, 7}), 1), ProtoFail}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- silence, copies, broadcast ----

struct OpCase {
  const char* name;
  friend void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }
  BlOp op;
  Bytes request;
};

class BootloaderBroadcast : public BootloaderTest, public ::testing::WithParamInterface<OpCase> {};

// Nobody answers address 0, so nothing is read, even when something does answer, and no
// command can be accepted.
TEST_P(BootloaderBroadcast, SendsReadsNothingAndFails) {
  const OpCase& c = GetParam();
  // The reply the command would accept if it came from a sensor.
  const std::uint8_t cmd = c.request[1];
  Bytes answer = {0x00, cmd};
  if (cmd == kBlCmdWritePage) answer.push_back(0x00);
  // These commands need two value bytes. If the answer were read after all, 00 04 would show up as
  // 1024 in call.value.
  if (cmd == kBlCmdCalcFwCrc || cmd == kBlCmdGetPageSize || cmd == kBlCmdReadDevId) answer.insert(answer.end(), {0x00, 0x04});
  // The CRC is added last, once the payload for this command is complete.
  peer.Start(c.request.size(), {{0, WithCrc8(answer)}});
  const BlCall call = Do(c.op);
  EXPECT_EQ(call.result, ProtoFail);
  EXPECT_EQ(call.value, kUntouched);
  EXPECT_EQ(call.recvLen, 0);
  EXPECT_EQ(peer.Join(), c.request);
}

INSTANTIATE_TEST_SUITE_P(
    Bootloader, BootloaderBroadcast,
    ::testing::Values(OpCase{"ping", Ping(0), WithCrc8({0x00, 0x02})}, OpCase{"exit", Exit(0), WithCrc8({0x00, 0x01})},
                      OpCase{"calc_fw_crc", CalcFwCrc(0), WithCrc8({0x00, 0x03})},
                      OpCase{"page_size", GetPageSize(0), WithCrc8({0x00, 0x04})},
                      OpCase{"devid", ReadDevId(0), WithCrc8({0x00, 0xFD})},
                      OpCase{"write_page", WritePage(0, 0, {0x42}),
                             WithCrc8({0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x42})}),
    [](const auto& info) { return std::string(info.param.name); });

// The exchange counts a broadcast as done once it is sent and the line has stayed quiet; it is the
// commands that turn the missing reply into a failure.
TEST_F(BootloaderTest, BroadcastExchangeIsOkWithAnEmptyReplyAfterTheSilence) {
  peer.Start(3, {{0, WithCrc8({0x00, 0x02})}});
  const Exchange e = Transact(WithCrc8({0x00, 0x02}));
  EXPECT_EQ(e.result, ProtoOk);
  EXPECT_TRUE(e.reply.empty());
  // The bound sits two milliseconds below kEofMs, so a measurement that comes out slightly short
  // still passes.
  EXPECT_GE(e.ms, kEofMs - 2);
  EXPECT_EQ(peer.Join(), WithCrc8({0x00, 0x02}));
}

// ---- the frame buffer's size ----

class BootloaderOversizedPage : public BootloaderTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(BootloaderOversizedPage, IsRefusedWithoutSendingAnything) {
  const Bytes data(GetParam(), 0x5A);
  const BlCall call = Do(WritePage(1, 0, data));
  EXPECT_EQ(call.result, ProtoFail);
  EXPECT_EQ(call.sentLen, 0);
  EXPECT_EQ(call.recvLen, 0);
  // No peer runs in this test, so nothing else could have taken bytes off the line before this
  // look at it.
  EXPECT_TRUE(pty.receive(300).empty()) << "bytes reached the line";
}

// A page frame has 9 bytes around its data, so 8183 data bytes fill the 8192-byte frame and 8184
// is one too many. With 65535 the frame length is 65544, which would wrap to 8 in 16 bits and seem
// to fit.
INSTANTIATE_TEST_SUITE_P(Bootloader, BootloaderOversizedPage, ::testing::Values(8184, 65535));

// Each outcome tells of its own exchange only: a refused page, right after an exchange that put
// a frame aside, says nothing went out and nothing was put aside.
TEST_F(BootloaderTest, RefusedPageOutcomeCarriesNothingOfTheExchangeBefore) {
  peer.Start(3, {{0, WithCrc8({0x02, 0x02})}, {kAfterForeignMs, {0x01, 0x02, 0x17}}});
  const Exchange before = Transact({0x01, 0x02, 0x17});
  peer.Join();
  // These preconditions give the later checks their meaning: only if this exchange really sent
  // something and put a frame aside could the next outcome inherit it.
  ASSERT_EQ(before.result, ProtoOk);
  ASSERT_EQ(before.report.LateFrames, 1);
  ASSERT_TRUE(before.report.Sent);

  const Bytes data(kBlMaxPageData + 1, 0x5A);
  // Called directly because Do keeps only the result and drops the report, which is what matters
  // here.
  const sExchangeOutcome out =
      BlWritePage(line, port, kReplyTimeoutMs, 1, 0, static_cast<std::uint16_t>(data.size()), data.data());
  EXPECT_EQ(out.Result, ProtoFail);
  EXPECT_FALSE(out.Report.Sent);
  EXPECT_EQ(out.Report.LateFrames, 0);
  EXPECT_EQ(out.Report.Trouble, eLineTrouble::None);
}

TEST_F(BootloaderTest, LargestPageFillsTheWholeFrame) {
  Bytes data(kBlMaxPageData);
  // Mixing in the high byte makes neighbouring 256-byte blocks differ, so a lost or repeated block
  // is noticed: index 1 gives 01, index 257 gives 00.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  // Offset 0x10000 goes out as 00 00 01 00, so it needs more than 16 bits; the length 8183 goes
  // out as F7 1F.
  Bytes header = {0x01, 0x05, 0x00, 0x00, 0x01, 0x00, static_cast<std::uint8_t>(kBlMaxPageData & 0xFF),
                  static_cast<std::uint8_t>(kBlMaxPageData >> 8)};
  const Bytes request = WithCrc8(Concat(header, data));
  ASSERT_EQ(request.size(), 8192u);
  peer.Start(request.size(), {{0, WithCrc8({0x01, 0x05, 0x00})}});
  const BlCall call = Do(WritePage(1, 0x10000, data), 2000);
  EXPECT_EQ(call.result, ProtoOk);
  EXPECT_EQ(call.sentLen, 8192);
  EXPECT_EQ(peer.Join(), request);
}

// What came after the end of a reply is not taken into the next one.
TEST_F(BootloaderTest, LateBytesAreNotPartOfTheNextReply) {
  peer.Start(3, {{0, {0x01, 0x02, 0x17}}, {kLongGapMs, {0x01, 0x02}}});
  EXPECT_EQ(Do(Ping(1)).result, ProtoOk);
  peer.Join();
  // The next exchange may start only when both stray bytes are queued. Otherwise they could arrive
  // too late and the test would pass without trying anything.
  ASSERT_TRUE(WaitQueued(2));

  peer.Start(3, {{0, {0x01, 0x02, 0x17}}});
  const BlCall call = Do(Ping(1));
  EXPECT_EQ(call.result, ProtoOk);
  // Had the leftovers been kept, this would read 01 02 01 02 17.
  EXPECT_EQ(call.recv, (Bytes{0x01, 0x02, 0x17}));
}

}  // namespace
