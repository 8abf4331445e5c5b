// Every request of both protocols against a peer that stays silent and against a closed port:
// the verdict, the copy of what went out, nothing received and the value left alone.
#include <gtest/gtest.h>

#include <functional>

#include "testkit/PtyPortFixture.h"
#include "proto/BootloaderProtoUnit.h"
#include "proto/ModbusUnit.h"

namespace {

constexpr std::uint16_t kUntouched = 0xBEEF;

// A request to address 1 with its value (where it has one) and the frame copies.
using RequestFn = std::function<eProtoResult(CCOMPort&, std::uint32_t timeout, std::uint16_t* value,
                                             std::uint8_t* sent, std::uint16_t& sentLen, std::uint8_t* recv,
                                             std::uint16_t& recvLen)>;

struct RequestCase {
  const char* name;
  friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
  RequestFn call;
  Bytes request;  // what must go out
};

const Bytes kPage = {0xDE, 0xAD, 0xBE, 0xEF};

const auto kEveryRequest = ::testing::Values(
    RequestCase{"modbus_read",
                [](CCOMPort& p, std::uint32_t t, std::uint16_t* v, std::uint8_t* s, std::uint16_t& sl,
                   std::uint8_t* r, std::uint16_t& rl) { return MbReadHoldingRegs(p, t, 1, 0, 1, v, s, sl, r, rl); },
                WithCrc16({0x01, 0x03, 0x00, 0x00, 0x00, 0x01})},
    RequestCase{"modbus_enter",
                [](CCOMPort& p, std::uint32_t t, std::uint16_t*, std::uint8_t* s, std::uint16_t& sl, std::uint8_t* r,
                   std::uint16_t& rl) { return MbEnterBootloader(p, t, 1, s, sl, r, rl); },
                WithCrc16({0x01, 0x42, 0x00})},
    RequestCase{"bootloader_ping",
                [](CCOMPort& p, std::uint32_t t, std::uint16_t*, std::uint8_t* s, std::uint16_t& sl, std::uint8_t* r,
                   std::uint16_t& rl) { return BlPing(p, t, 1, s, sl, r, rl); },
                {0x01, 0x02, 0x17}},
    RequestCase{"bootloader_exit",
                [](CCOMPort& p, std::uint32_t t, std::uint16_t*, std::uint8_t* s, std::uint16_t& sl, std::uint8_t* r,
                   std::uint16_t& rl) { return BlExit(p, t, 1, s, sl, r, rl); },
                WithCrc8({0x01, 0x01})},
    RequestCase{"bootloader_calc_fw_crc",
                [](CCOMPort& p, std::uint32_t t, std::uint16_t* v, std::uint8_t* s, std::uint16_t& sl, std::uint8_t* r,
                   std::uint16_t& rl) { return BlCalcFwCrc(p, t, 1, *v, s, sl, r, rl); },
                WithCrc8({0x01, 0x03})},
    RequestCase{"bootloader_page_size",
                [](CCOMPort& p, std::uint32_t t, std::uint16_t* v, std::uint8_t* s, std::uint16_t& sl, std::uint8_t* r,
                   std::uint16_t& rl) { return BlGetPageSize(p, t, 1, *v, s, sl, r, rl); },
                {0x01, 0x04, 0xB1}},
    RequestCase{"bootloader_devid",
                [](CCOMPort& p, std::uint32_t t, std::uint16_t* v, std::uint8_t* s, std::uint16_t& sl, std::uint8_t* r,
                   std::uint16_t& rl) { return BlReadDevId(p, t, 1, *v, s, sl, r, rl); },
                WithCrc8({0x01, 0xFD})},
    RequestCase{"bootloader_write_page",
                [](CCOMPort& p, std::uint32_t t, std::uint16_t*, std::uint8_t* s, std::uint16_t& sl, std::uint8_t* r,
                   std::uint16_t& rl) {
                  return BlWritePage(p, t, 1, 1024, static_cast<std::uint16_t>(kPage.size()), kPage.data(), s, sl, r,
                                     rl);
                },
                {0x01, 0x05, 0x00, 0x04, 0x00, 0x00, 0x04, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x16}});

struct RequestCall {
  eProtoResult result = ProtoOk;
  std::uint16_t value[2] = {kUntouched, kUntouched};  // [1] guards against writing past one value
  Bytes sent;
  std::uint16_t sentLen = kUntouched, recvLen = kUntouched;
  std::int64_t ms = 0;
};

class Request : public PtyPortTest, public ::testing::WithParamInterface<RequestCase> {
protected:
  RequestCall Do(std::uint32_t timeout) {
    RequestCall c;
    static std::uint8_t sent[kBlMaxFrame], recv[kBlMaxFrame];
    const std::int64_t t0 = NowMs();
    c.result = GetParam().call(port, timeout, c.value, sent, c.sentLen, recv, c.recvLen);
    c.ms = NowMs() - t0;
    if (c.sentLen <= kBlMaxFrame) c.sent.assign(sent, sent + c.sentLen);
    return c;
  }
};

TEST_P(Request, SilentPeerTimesOutAfterTheTimeoutWithTheSentCopy) {
  const Bytes& request = GetParam().request;
  peer.Start(request.size(), {});
  const RequestCall c = Do(kSilentTimeoutMs);
  EXPECT_EQ(c.result, ProtoTimeout);
  EXPECT_GE(c.ms, static_cast<std::int64_t>(kSilentTimeoutMs) - 2) << "gave up before the timeout";
  EXPECT_LT(c.ms, 2 * static_cast<std::int64_t>(kSilentTimeoutMs)) << "waited far past the timeout";
  EXPECT_EQ(peer.Join(), request);
  EXPECT_EQ(c.sentLen, request.size());
  EXPECT_EQ(c.sent, request);
  EXPECT_EQ(c.recvLen, 0);
  EXPECT_EQ(c.value[0], kUntouched);
  EXPECT_EQ(c.value[1], kUntouched);
}

TEST_P(Request, ClosedPortFailsWithTheSentCopyAndNothingReceived) {
  const Bytes& request = GetParam().request;
  port.Close();
  const RequestCall c = Do(kReplyTimeoutMs);
  EXPECT_EQ(c.result, ProtoFail);
  EXPECT_EQ(c.sentLen, request.size());
  EXPECT_EQ(c.sent, request);
  EXPECT_EQ(c.recvLen, 0);
  EXPECT_EQ(c.value[0], kUntouched);
  EXPECT_EQ(c.value[1], kUntouched);
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, Request, kEveryRequest,
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
