// seedsim against a Modbus master we did not write. libmodbus picks its speed from the
// classic baud table, which has no 250000, so the sensor here runs at 115200.
#include <gtest/gtest.h>
#include <modbus.h>

#include <cerrno>
#include <memory>

#include "TestBus.h"

using namespace simtest;

namespace {

// Has libmodbus, as the master, talk to simulated sensors over the bus's serial port, so that
// framing, CRCs and exceptions are judged by an independent implementation. Each test starts a bus
// with sensors at 115200 baud, opens its port through Connect and compares libmodbus's return
// values, and errno on failure, with the expected outcome. Ctx owns a connected context and closes
// the connection before freeing it.
struct ModbusCloser {
  void operator()(modbus_t* ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};
using Ctx = std::unique_ptr<modbus_t, ModbusCloser>;

Ctx Connect(const std::string& port, int baud, char parity, int slave) {
  modbus_t* ctx = modbus_new_rtu(port.c_str(), baud, parity, 8, 1);
  if (!ctx) return nullptr;
  modbus_set_slave(ctx, slave);
  modbus_set_response_timeout(ctx, 0, 400000);
  // Ctx does not own the context yet, so a failed connect has to free it here; no connection is
  // open to close.
  if (modbus_connect(ctx) != 0) {
    modbus_free(ctx);
    return nullptr;
  }
  return Ctx(ctx);
}

seedsim::SensorConfig At115200(std::uint8_t address, std::uint16_t devId) {
  seedsim::SensorConfig c = Sensor(address, devId);
  // The 1 is odd parity, as selected by the 'O' passed to Connect; the two must agree for a
  // request to be heard.
  c.app = {115200, 1, 0};
  return c;
}

}  // namespace

TEST(Libmodbus, ReadsTheTypeIdentifier) {
  seedsim::SensorConfig c = At115200(1, 0x0600);
  c.version = 0x0015;
  auto bus = StartBus({c, At115200(7, 0x0700)});
  for (auto [slave, devId] : {std::pair{1, 0x0600}, std::pair{7, 0x0700}}) {
    Ctx ctx = Connect(bus->PortPath(), 115200, 'O', slave);
    ASSERT_TRUE(ctx) << modbus_strerror(errno);
    std::uint16_t regs[3] = {};
    ASSERT_EQ(modbus_read_registers(ctx.get(), 0, 1, regs), 1) << modbus_strerror(errno);
    EXPECT_EQ(regs[0], devId) << "slave " << slave;
    ASSERT_EQ(modbus_read_registers(ctx.get(), 0, 3, regs), 3) << modbus_strerror(errno);
    EXPECT_EQ(regs[0], devId);
    EXPECT_EQ(regs[2], slave);
  }
  // The line really ran at what libmodbus set.
  auto frames = bus->Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].line, (seedsim::LinkSettings{115200, 1, 0}));
  EXPECT_TRUE(frames[0].heard);
}

TEST(Libmodbus, GetsExceptionsItUnderstands) {
  auto bus = StartBus({At115200(1, 0x0600)});
  Ctx ctx = Connect(bus->PortPath(), 115200, 'O', 1);
  ASSERT_TRUE(ctx) << modbus_strerror(errno);
  errno = 0;
  EXPECT_EQ(modbus_write_register(ctx.get(), 0, 5), -1);
  EXPECT_EQ(errno, EMBXILFUN) << modbus_strerror(errno);
  std::uint16_t reg = 0;
  // Cleared again so that the code left by the refused write cannot pass for this call's error.
  errno = 0;
  EXPECT_EQ(modbus_read_registers(ctx.get(), 10, 1, &reg), -1);
  EXPECT_EQ(errno, EMBXILADD) << modbus_strerror(errno);
}

TEST(Libmodbus, TimesOutAtOtherSettings) {
  auto bus = StartBus({At115200(1, 0x0600)});
  for (char parity : {'N', 'E'}) {
    Ctx ctx = Connect(bus->PortPath(), 115200, parity, 1);
    ASSERT_TRUE(ctx) << modbus_strerror(errno);
    std::uint16_t reg = 0;
    errno = 0;
    EXPECT_EQ(modbus_read_registers(ctx.get(), 0, 1, &reg), -1) << parity;
    EXPECT_EQ(errno, ETIMEDOUT) << parity << ": " << modbus_strerror(errno);
  }
  Ctx slow = Connect(bus->PortPath(), 19200, 'O', 1);
  ASSERT_TRUE(slow);
  std::uint16_t reg = 0;
  EXPECT_EQ(modbus_read_registers(slow.get(), 0, 1, &reg), -1);
  // A count of 0 shows that the calls failed because the sensor heard no request, not because a
  // reply got lost.
  EXPECT_EQ(bus->Report(1).requestsSeen, 0);
}
