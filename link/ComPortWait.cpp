// The portable part of the serial port: how long a write may wait for the line.
#include "link/ComPortUnit.h"

int DrainWaitMs(std::uint32_t bytes, std::int32_t baudRate) {
  // 11 bits a byte (start, 8 data, parity, stop), then a second for a slow driver.
  const std::uint64_t baud = baudRate > 0 ? static_cast<std::uint64_t>(baudRate) : 1;
  const std::uint64_t ms = (static_cast<std::uint64_t>(bytes) * 11 * 1000 + baud - 1) / baud + 1000;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}
