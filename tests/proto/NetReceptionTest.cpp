// Reception over a network port: a raw TCP server on loopback plays the bus, cutting and
// holding back a reply as a network may, or misbehaving as a broken server does.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "common/GlobalsUnit.h"
#include "link/ComPortUnit.h"
#include "link/CrcUnit.h"
#include "proto/ModbusUnit.h"
#include "proto/ReceptionUnit.h"
#include "testkit/LoopbackServer.h"

namespace {
using Bytes = std::vector<std::uint8_t>;

Bytes ValueReply(std::uint16_t v) {
  Bytes r{0x01, 0x03, 0x02, static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  const std::uint16_t crc = CalcCrc16(r.data(), static_cast<std::uint16_t>(r.size()));
  r.push_back(static_cast<std::uint8_t>(crc));
  r.push_back(static_cast<std::uint8_t>(crc >> 8));
  return r;
}

void Send(int c, const Bytes& b, std::size_t from, std::size_t to) {
  ::send(c, b.data() + from, to - from, MSG_NOSIGNAL);
}

void AwaitRequest(int c) {
  std::uint8_t buf[64];
  ::recv(c, buf, sizeof buf, 0);
}

// Waits until the client has gone (its exchange is over), so the server's end comes after.
void AwaitClose(int c) {
  std::uint8_t buf[64];
  while (::recv(c, buf, sizeof buf, 0) > 0) {
  }
}

TEST(NetReception, TheNetworkCutsDecideNothing) {
  const Bytes reply = ValueReply(0x1234);
  struct sCase {
    const char* What;
    std::function<void(int)> Script;
    eProtoResult Want;
    eLineTrouble Trouble;
  };
  const sCase cases[] = {
      // Far beyond the 30 ms end-of-frame silence, which on a local line ends a reply.
      {"a reply in three pieces 70 ms apart",
       [&](int c) {
         AwaitRequest(c);
         Send(c, reply, 0, 2);
         std::this_thread::sleep_for(std::chrono::milliseconds(70));
         Send(c, reply, 2, 5);
         std::this_thread::sleep_for(std::chrono::milliseconds(70));
         Send(c, reply, 5, reply.size());
         AwaitClose(c);
       },
       ProtoOk, eLineTrouble::None},
      {"half a reply, then nothing",
       [&](int c) {
         AwaitRequest(c);
         Send(c, reply, 0, 3);
         AwaitClose(c);
       },
       ProtoFail, eLineTrouble::Noise},
      {"garbage without end",
       [&](int c) {
         AwaitRequest(c);
         const Bytes junk(64, 0x5A);
         while (::send(c, junk.data(), junk.size(), MSG_NOSIGNAL) > 0)
           std::this_thread::sleep_for(std::chrono::milliseconds(2));
       },
       ProtoFail, eLineTrouble::Noise},
      {"the server goes away in the middle of the reply",
       [&](int c) {
         AwaitRequest(c);
         Send(c, reply, 0, 3);
       },
       ProtoFail, eLineTrouble::PortLost},
  };
  for (const sCase& c : cases) {
    SCOPED_TRACE(c.What);
    LoopbackServer server(c.Script, LoopbackServer::eListen::OneConnection);
    sProtoValues values;
    values.ModbusEofTimeout = 30;
    const CFixedProtoSettings settings(values);
    CLineContext line(nullptr, &settings);
    {
      CCOMPort port;
      ASSERT_EQ(port.Open(server.Url("tcp"), 250000, 1, 0, 8192), kComOk);
      std::uint16_t v = 0;
      const sExchangeOutcome out = MbReadHoldingRegs(line, port, 300, 1, 0, 1, &v, nullptr);
      EXPECT_EQ(out.Result, c.Want);
      EXPECT_EQ(out.Report.Trouble, c.Trouble);
      if (c.Want == ProtoOk) EXPECT_EQ(v, 0x1234);
    }  // closed: the server's script ends
  }
}
}  // namespace
