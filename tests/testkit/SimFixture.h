#pragma once
// A virtual sensor bus with timeouts short enough for tests and generous enough for a busy
// machine, and helpers to read what crossed the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/GlobalsUnit.h"
#include "common/ThreadUnit.h"
#include "sim/SeedSim.h"
#include "testkit/SimSensors.h"

struct WireRequest {
  std::vector<std::uint8_t> bytes;
  std::int32_t baud;
};


class SimBusTest : public ::testing::Test {
protected:
  void SetUp() override {
    SetMainThread();
    ResetProtoSettings();
    sProtoSettings.LogDebug = true;
    sProtoSettings.ModbusEofTimeout = 30;
    sProtoSettings.BootloaderEofTimeout = 30;
    sProtoSettings.ProtoDefaultTimeout = 150;
    sProtoSettings.ProtoWriteProgMemTimeout = 1000;
    sProtoSettings.ProtoCalcFwCrcTimeout = 400;
    // The workers read the settings as a window's run does: the process's, live.
    params_.Settings = &liveSettings_;
  }
  void TearDown() override {
    bus_.Stop();
    ResetProtoSettings();
  }

  static seedsim::SensorConfig Sensor(std::uint8_t address, std::uint16_t type = 0x0600) {
    return QuickSensor(address, type);
  }

  void StartBus(const std::vector<seedsim::SensorConfig>& sensors) {
    for (const auto& s : sensors) bus_.AddSensor(s);
    std::string error;
    ASSERT_TRUE(bus_.Start(&error)) << error;
    params_.PortName = bus_.PortPath();
  }

  // Requests as the bus received them, in order.
  std::vector<WireRequest> Requests() const {
    std::vector<WireRequest> out;
    for (const auto& f : bus_.Frames())
      if (f.toSensor) out.push_back({f.bytes, f.line.baud});
    return out;
  }

  sProtoConParams Params(std::int32_t baud = 250000) {
    sProtoConParams p = params_;
    p.BaudRate = baud;
    p.Parity = 1;
    p.StopBits = 0;
    return p;
  }

  seedsim::Bus bus_;
  CProcessProtoSettings liveSettings_;
  sProtoConParams params_;
};
