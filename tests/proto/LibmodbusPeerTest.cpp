// Our Modbus client against a slave we did not write: libmodbus serving holding registers on
// the far end of two pty pairs joined by a forwarding thread.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "testkit/RefCrc.h"
#include "link/ComPortUnit.h"
#include "proto/ModbusUnit.h"
#include "testkit/PtyPair.h"

namespace {

// Copies bytes between the masters of two pty pairs, so their slaves talk as if joined by
// a cable.
class NullModem {
public:
  NullModem(PtyPair& a, PtyPair& b) : a_(a.master()), b_(b.master()), thread_([this] { Run(); }) {}
  ~NullModem() {
    stop_ = true;
    thread_.join();
  }

private:
  static void Forward(int from, int to) {
    std::uint8_t buf[4096];
    const ssize_t n = ::read(from, buf, sizeof buf);
    for (ssize_t done = 0; n > 0 && done < n;) {
      const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
      if (w > 0) done += w;
      else if (w < 0 && errno != EAGAIN && errno != EINTR) return;
      else ::usleep(1000);
    }
  }
  void Run() {
    while (!stop_) {
      pollfd p[2] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) Forward(a_, b_);
      if (p[1].revents & POLLIN) Forward(b_, a_);
    }
  }

  int a_, b_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A libmodbus RTU slave on a tty, answering on its own thread until destroyed.
class LibmodbusSlave {
public:
  bool Start(const std::string& path, int slaveId, const std::vector<std::uint16_t>& registers) {
    ctx_ = modbus_new_rtu(path.c_str(), 19200, 'O', 8, 1);
    if (!ctx_ || modbus_set_slave(ctx_, slaveId) != 0 || modbus_connect(ctx_) != 0) return false;
    connected_ = true;
    modbus_set_indication_timeout(ctx_, 0, 50000);  // so the loop can notice the stop
    map_ = modbus_mapping_new(0, 0, static_cast<int>(registers.size()), 0);
    if (!map_) return false;
    for (std::size_t i = 0; i < registers.size(); ++i) map_->tab_registers[i] = registers[i];
    thread_ = std::thread([this] {
      std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
      while (!stop_) {
        const int rc = modbus_receive(ctx_, query);
        if (rc > 0) modbus_reply(ctx_, query, rc, map_);
      }
    });
    return true;
  }
  ~LibmodbusSlave() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (map_) modbus_mapping_free(map_);
    if (ctx_) {
      if (connected_) modbus_close(ctx_);
      modbus_free(ctx_);
    }
  }

private:
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  bool connected_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr std::uint32_t kTimeoutMs = 1000;

class LibmodbusPeer : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(ours.ok());
    ASSERT_TRUE(theirs.ok());
    ASSERT_TRUE(slave.Start(theirs.slavePath(), 1, {0x0600, 0x1234, 0xFFFF}));
    ASSERT_EQ(port.Open(ours.slavePath(), 19200, 1, 0, 8192), kComOk);
  }
  void TearDown() override { port.Close(); }

  PtyPair ours, theirs;
  NullModem cable{ours, theirs};
  LibmodbusSlave slave;
  CLineContext line;
  CCOMPort port;
};

struct ReadCase {
  const char* name;
  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
  std::uint8_t addr;
  std::uint16_t first;
  std::vector<std::uint16_t> expected;  // empty: the read must not succeed
  eProtoResult result;
  std::uint8_t replyFunction;           // 0: no reply at all
};

class LibmodbusRead : public LibmodbusPeer, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(LibmodbusRead, HoldingRegisters) {
  const ReadCase& c = GetParam();
  const auto count = static_cast<std::uint16_t>(c.expected.empty() ? 1 : c.expected.size());
  std::vector<std::uint16_t> values(count, 0xBEEF);
  sFrameCopy copy;
  EXPECT_EQ(MbReadHoldingRegs(line, port, kTimeoutMs, c.addr, c.first, count, values.data(), &copy).Result, c.result);
  const Bytes& recv = copy.Received;
  if (c.result == ProtoOk)
    EXPECT_EQ(values, c.expected);
  else
    EXPECT_EQ(values, std::vector<std::uint16_t>(count, 0xBEEF));
  if (c.replyFunction == 0) {
    EXPECT_EQ(recv.size(), 0u);
  } else {
    ASSERT_GE(recv.size(), 2u);
    EXPECT_EQ(recv[0], c.addr);
    EXPECT_EQ(recv[1], c.replyFunction);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Libmodbus, LibmodbusRead,
    ::testing::Values(ReadCase{"register0_device_id", 1, 0, {0x0600}, ProtoOk, 0x03},
                      ReadCase{"three_registers", 1, 0, {0x0600, 0x1234, 0xFFFF}, ProtoOk, 0x03},
                      ReadCase{"register_out_of_range_exception", 1, 40, {}, ProtoFail, 0x83},
                      ReadCase{"other_address_is_silent", 2, 0, {}, ProtoTimeout, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// 0x42 is no standard function, so a standard slave never accepts the switch. libmodbus
// (3.1.6 at least) sizes a request of an unknown function as address, function and CRC only:
// it takes 01 42 00 xx for a frame with a bad CRC and stays silent. A slave that frames it
// whole answers with exception 0xC2, which must be a failure.
TEST_F(LibmodbusPeer, EnterBootloaderIsNotAcceptedByAStandardSlave) {
  sFrameCopy copy;
  const eProtoResult r = MbEnterBootloader(line, port, kTimeoutMs, 1, &copy).Result;
  EXPECT_EQ(copy.Sent, WithCrc16({0x01, 0x42, 0x00}));
  if (copy.Received.empty()) {
    EXPECT_EQ(r, ProtoTimeout);
  } else {
    EXPECT_EQ(r, ProtoFail);
    ASSERT_GE(copy.Received.size(), 2u);
    EXPECT_EQ(copy.Received[1], 0xC2) << "an exception reply";
  }
}

}  // namespace
