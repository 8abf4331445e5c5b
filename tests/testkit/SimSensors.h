#pragma once
// Virtual sensors and buses for tests: one factory, quick to come up by default.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/GlobalsUnit.h"
#include "sim/SeedSim.h"

// A sensor whose bootloader is quick to come up (and quick to write pages), for tests.
inline seedsim::SensorConfig QuickSensor(std::uint8_t address, std::uint16_t type = 0x0600, int bootCheckMs = 100,
                                         int pageWriteMs = 5) {
  seedsim::SensorConfig c;
  c.address = address;
  c.devId = type;
  c.bootCheckMs = bootCheckMs;
  c.pageWriteMs = pageWriteMs;
  return c;
}

// A running bus with the given sensors; null when it could not start (error says why).
inline std::unique_ptr<seedsim::Bus> StartedBus(const std::vector<seedsim::SensorConfig>& sensors,
                                                std::string* error = nullptr) {
  auto bus = std::make_unique<seedsim::Bus>();
  for (const auto& c : sensors) bus->AddSensor(c);
  return bus->Start(error) ? std::move(bus) : nullptr;
}

// The sensor's flash holds the image in use, with its checksum stored.
inline bool BusFlashHoldsImage(const seedsim::Bus& bus, std::uint8_t address) {
  const auto r = bus.Report(address);
  return r.flash.size() >= static_cast<std::size_t>(sFwImageInfo.Size) &&
         std::equal(sFwImageInfo.Data, sFwImageInfo.Data + sFwImageInfo.Size, r.flash.begin()) && r.checksumMatches;
}
