#pragma once
// seedsim: a bus of virtual seed-flow sensors behind a pseudo-terminal. The pty's slave side
// is the serial port the utility opens; the bus answers on the master side as the sensors'
// application firmware (Modbus RTU slave) and bootloader would.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/SimTypes.h"

namespace seedsim {

class Bus {
public:
  Bus();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  void AddSensor(const SensorConfig& c);        // before Start
  // Receives every trace line (frames in and out, state changes); before Start. Called on
  // the bus thread.
  void SetTrace(std::function<void(const std::string&)> sink);
  void SetLine(const LineEffects& line);        // before Start
  // Publishes the port at path too, as a symlink (one already there is replaced; any other
  // file there makes Start fail); before Start. Stop removes it while it still names the bus's
  // port. A replugged line (LineEffects::replugAtFrame, which needs it) comes back there.
  void SetLink(const std::string& path);
  // Opens the pty and serves on a thread. Refuses two sensors at one address unless one of
  // them is a twin.
  bool Start(std::string* error = nullptr);
  void Stop();                                   // prompt; the destructor calls it
  bool Running() const;
  std::string PortPath() const;                  // the slave path, e.g. /dev/pts/5 (anew after a replug)
  std::string LinkPath() const;                  // as set, empty for none
  std::vector<FrameRecord> Frames() const;       // the most recent 100000 at most
  void ClearFrames();
  // The first sensor configured at that address ("absent" when none is); Reports: every
  // sensor there, in the order they were added (twins share an address).
  SensorReport Report(std::uint8_t address) const;
  std::vector<SensorReport> Reports(std::uint8_t address) const;
  std::string ReportText() const;                // human-readable report of all sensors

  // The checksum the bootloader computes (command 0x03) and checks on exit: CRC-16/MODBUS
  // (poly 0xA001 reflected, init 0xFFFF, no final xor) over the whole flash.
  static std::uint16_t FlashChecksum(const std::vector<std::uint8_t>& flash);

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

// Address 1 of type 0x0600 (the embedded image's), address 2 of type 0x0700, nobody at 3.
std::vector<SensorConfig> DefaultBus();

}  // namespace seedsim
