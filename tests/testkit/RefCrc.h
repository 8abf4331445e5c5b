#pragma once
// Frame checksums from Boost.CRC, so expected frames do not come from the code under test.
#include <boost/crc.hpp>

#include <cstdint>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline std::uint16_t RefCrc16(const std::uint8_t* data, std::size_t len) {
  boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> crc;
  crc.process_bytes(data, len);
  return static_cast<std::uint16_t>(crc.checksum());
}

inline std::uint8_t RefCrc8(const std::uint8_t* data, std::size_t len) {
  boost::crc_optimal<8, 0x31, 0xFF, 0, false, false> crc;
  crc.process_bytes(data, len);
  return static_cast<std::uint8_t>(crc.checksum());
}

// Modbus frame: CRC-16 appended low byte first.
inline Bytes WithCrc16(Bytes frame) {
  const std::uint16_t crc = RefCrc16(frame.data(), frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

// Bootloader frame: CRC-8 appended.
inline Bytes WithCrc8(Bytes frame) {
  frame.push_back(RefCrc8(frame.data(), frame.size()));
  return frame;
}

inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
