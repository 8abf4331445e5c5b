#pragma once
// Small helpers shared by the sim's pty tests.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SimClient.h"
#include "sim/SeedSim.h"
#include "testkit/SimSensors.h"
#include "testkit/Wait.h"

namespace simtest {

// Waiting limits: generous, the machine is shared and noisy.
constexpr int kReplyMs = 600;
constexpr int kCheckMs = 50;

// The sim's own tests keep a sensor's default page-write time.
inline seedsim::SensorConfig Sensor(std::uint8_t address, std::uint16_t devId = 0x0600) {
  return QuickSensor(address, devId, kCheckMs, seedsim::SensorConfig{}.pageWriteMs);
}

inline seedsim::SensorConfig InBootloader(std::uint8_t address, std::uint16_t devId = 0x0600) {
  seedsim::SensorConfig c = Sensor(address, devId);
  c.startInBootloader = true;
  return c;
}

inline const seedsim::LinkSettings kFast{250000, 1, 0};
inline const seedsim::LinkSettings kStd{19200, 1, 0};

// A running bus with the given sensors.
inline std::unique_ptr<seedsim::Bus> StartBus(const std::vector<seedsim::SensorConfig>& sensors) {
  std::string err;
  auto bus = StartedBus(sensors, &err);
  EXPECT_TRUE(bus) << err;
  return bus;
}

using testkit::WaitUntil;

// Waits until the sensor has finished its firmware check (its mode reads "bootloader").
inline bool WaitForBootloader(const seedsim::Bus& bus, std::uint8_t address) {
  return WaitUntil([&] { return bus.Report(address).mode == "bootloader"; });
}

inline std::uint16_t Le16(const Bytes& b, std::size_t at) {
  return std::uint16_t(b[at] | (b[at + 1] << 8));
}

// Write-page request: offset and data, length field from the data.
inline Bytes WritePage(std::uint8_t address, std::uint32_t offset, const Bytes& data) {
  Bytes f = {address, 0x05, std::uint8_t(offset), std::uint8_t(offset >> 8),
             std::uint8_t(offset >> 16), std::uint8_t(offset >> 24),
             std::uint8_t(data.size()), std::uint8_t(data.size() >> 8)};
  f.insert(f.end(), data.begin(), data.end());
  return Bl(f);
}

inline Bytes ReadRegs(std::uint8_t address, std::uint16_t first, std::uint16_t count) {
  return Mb({address, 0x03, std::uint8_t(first >> 8), std::uint8_t(first), std::uint8_t(count >> 8),
             std::uint8_t(count)});
}

}  // namespace simtest
