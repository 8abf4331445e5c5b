// Every request of both protocols against a peer that stays silent and against a closed port:
// the verdict, the copy of what went out, nothing received and the value left alone.
#include <gtest/gtest.h>

#include <functional>

#include "testkit/PtyPortFixture.h"
#include "proto/BootloaderProtoUnit.h"
#include "proto/ModbusUnit.h"

namespace {

// Marks outputs that a failed exchange must leave alone. Zero would not do: a call that stored 0
// on failure would go unnoticed.
constexpr std::uint16_t kUntouched = 0xBEEF;

// A request to address 1 with its value (where it has one) and the frame copies.
using RequestFn =
    std::function<sExchangeOutcome(CLineContext&, CCOMPort&, std::uint32_t timeout, std::uint16_t* value, sFrameCopy*)>;

// One row of the table. PrintTo is found by argument-dependent lookup, so a failing test prints
// the case name instead of a dump of the struct's bytes.
struct RequestCase {
  const char* name;
  friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
  RequestFn call;
  Bytes request;  // what must go out
};

const Bytes kPage = {0xDE, 0xAD, 0xBE, 0xEF};

// The lambdas bring differing signatures to the one RequestFn shape; requests without a value
// leave that pointer unnamed. Three of the frames spell out their checksum byte, so these do not
// depend on the WithCrc helpers being right.
const auto kEveryRequest = ::testing::Values(
    RequestCase{"modbus_read",
                [](CLineContext& l, CCOMPort& p, std::uint32_t t, std::uint16_t* v, sFrameCopy* c) {
                  // Start register 0 and count 1 appear in the expected frame high byte first, as
                  // 00 00 and 00 01.
                  return MbReadHoldingRegs(l, p, t, 1, 0, 1, v, c);
                },
                WithCrc16({0x01, 0x03, 0x00, 0x00, 0x00, 0x01})},
    RequestCase{"modbus_enter",
                [](CLineContext& l, CCOMPort& p, std::uint32_t t, std::uint16_t*, sFrameCopy* c) {
                  return MbEnterBootloader(l, p, t, 1, c);
                },
                WithCrc16({0x01, 0x42, 0x00})},
    RequestCase{"bootloader_ping",
                [](CLineContext& l, CCOMPort& p, std::uint32_t t, std::uint16_t*, sFrameCopy* c) {
                  return BlPing(l, p, t, 1, c);
                },
                {0x01, 0x02, 0x17}},
    RequestCase{"bootloader_exit",
                [](CLineContext& l, CCOMPort& p, std::uint32_t t, std::uint16_t*, sFrameCopy* c) {
                  return BlExit(l, p, t, 1, c);
                },
                WithCrc8({0x01, 0x01})},
    RequestCase{"bootloader_calc_fw_crc",
                [](CLineContext& l, CCOMPort& p, std::uint32_t t, std::uint16_t* v, sFrameCopy* c) {
                  return BlCalcFwCrc(l, p, t, 1, *v, c);
                },
                WithCrc8({0x01, 0x03})},
    RequestCase{"bootloader_page_size",
                [](CLineContext& l, CCOMPort& p, std::uint32_t t, std::uint16_t* v, sFrameCopy* c) {
                  return BlGetPageSize(l, p, t, 1, *v, c);
                },
                {0x01, 0x04, 0xB1}},
    RequestCase{"bootloader_devid",
                [](CLineContext& l, CCOMPort& p, std::uint32_t t, std::uint16_t* v, sFrameCopy* c) {
                  return BlReadDevId(l, p, t, 1, *v, c);
                },
                WithCrc8({0x01, 0xFD})},
    RequestCase{"bootloader_write_page",
                [](CLineContext& l, CCOMPort& p, std::uint32_t t, std::uint16_t*, sFrameCopy* c) {
                  // The offset 1024 is 0x00000400 and goes out low byte first as 00 04 00 00; the
                  // page size 4 follows as 04 00, then the data and the checksum, 13 bytes in all.
                  return BlWritePage(l, p, t, 1, 1024, static_cast<std::uint16_t>(kPage.size()), kPage.data(), c);
                },
                {0x01, 0x05, 0x00, 0x04, 0x00, 0x00, 0x04, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x16}});

struct RequestCall {
  eProtoResult result = ProtoOk;
  std::uint16_t value[2] = {kUntouched, kUntouched};  // [1] guards against writing past one value
  Bytes sent;
  // Both start at a length that neither test expects, so a field left unfilled cannot pass as 0
  // received.
  std::uint16_t sentLen = kUntouched, recvLen = kUntouched;
  std::int64_t ms = 0;
};

class Request : public PtyPortTest, public ::testing::WithParamInterface<RequestCase> {
protected:
  // Runs the current case's request once. The clock is read right around the call, so starting or
  // joining the peer does not count towards ms.
  RequestCall Do(std::uint32_t timeout) {
    RequestCall c;
    // With three filler bytes in each copy, a call that never touches Received yields recvLen 3
    // and fails the check for 0.
    sFrameCopy copy{Bytes(3, 0xEE), Bytes(3, 0xEE)};  // must be overwritten
    const std::int64_t t0 = NowMs();
    c.result = GetParam().call(line, port, timeout, c.value, &copy).Result;
    c.ms = NowMs() - t0;
    c.sent = copy.Sent;
    c.sentLen = static_cast<std::uint16_t>(copy.Sent.size());
    c.recvLen = static_cast<std::uint16_t>(copy.Received.size());
    return c;
  }
};

TEST_P(Request, SilentPeerTimesOutAfterTheTimeoutWithTheSentCopy) {
  const Bytes& request = GetParam().request;
  // The peer has to be running before the request goes out; the empty script makes it read the
  // request and send nothing back.
  peer.Start(request.size(), {});
  const RequestCall c = Do(kSilentTimeoutMs);
  EXPECT_EQ(c.result, ProtoTimeout);
  // The 2 ms of slack allows for rounding in the millisecond clock.
  EXPECT_GE(c.ms, static_cast<std::int64_t>(kSilentTimeoutMs) - 2) << "gave up before the timeout";
  EXPECT_LT(c.ms, 2 * static_cast<std::int64_t>(kSilentTimeoutMs)) << "waited far past the timeout";
  // What the peer heard is compared with the same bytes as the copy below, so the wire and the
  // copy must agree.
  EXPECT_EQ(peer.Join(), request);
  EXPECT_EQ(c.sentLen, request.size());
  EXPECT_EQ(c.sent, request);
  EXPECT_EQ(c.recvLen, 0);
  EXPECT_EQ(c.value[0], kUntouched);
  EXPECT_EQ(c.value[1], kUntouched);
}

TEST_P(Request, ClosedPortFailsWithTheSentCopyAndNothingReceived) {
  const Bytes& request = GetParam().request;
  // No peer is started, since nothing can reach it through a closed port.
  port.Close();
  const RequestCall c = Do(kReplyTimeoutMs);
  EXPECT_EQ(c.result, ProtoFail);
  EXPECT_EQ(c.sentLen, request.size());
  // The copy is expected in full although nothing was transmitted: it shows the frame as built,
  // not the bytes written.
  EXPECT_EQ(c.sent, request);
  EXPECT_EQ(c.recvLen, 0);
  EXPECT_EQ(c.value[0], kUntouched);
  EXPECT_EQ(c.value[1], kUntouched);
}

// Case names become test name suffixes, so each must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(BothProtocols, Request, kEveryRequest,
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
