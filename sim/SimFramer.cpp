#include "sim/SimFramer.h"

#include "link/CrcUnit.h"

namespace seedsim::detail {

namespace {

constexpr auto kFrameGap = std::chrono::milliseconds(3);
// A page write that has come in part is given longer: a big frame may reach the master in
// chunks, and a busy machine may be slow to hand over the rest.
constexpr auto kLongFrameGap = std::chrono::milliseconds(30);

// A page-write header whose frame has not fully arrived yet.
bool PartialPageWrite(const std::vector<std::uint8_t>& f) {
  if (f.size() < 8 || f[1] != 0x05) return false;
  std::size_t want = 9 + std::size_t(f[6] | (f[7] << 8));
  return f.size() < want;
}

bool Crc16Prefix(const std::vector<std::uint8_t>& f, std::size_t n) {
  if (f.size() < n || n < 4 || n - 2 > 0xFFFF) return false;
  std::uint16_t c = CalcCrc16(f.data(), std::uint16_t(n - 2));
  return f[n - 2] == (c & 0xFF) && f[n - 1] == (c >> 8);
}

bool Crc8Prefix(const std::vector<std::uint8_t>& f, std::size_t n) {
  return n >= 3 && n <= 0xFFFF && f.size() >= n && CalcCrc8(f.data(), std::uint16_t(n - 1)) == f[n - 1];
}

}  // namespace

std::size_t FramePrefix(const std::vector<std::uint8_t>& f) {
  if (f.size() < 3) return 0;
  const std::uint8_t fn = f[1];
  if (fn == 0x03 && Crc16Prefix(f, 8)) return 8;
  if (fn == 0x42 && Crc16Prefix(f, 5)) return 5;
  if (fn == 0x05 && f.size() >= 8) {
    std::size_t n = 9 + std::size_t(f[6] | (f[7] << 8));
    if (f.size() < n) return 0;  // the rest of a page is still on its way
    if (Crc8Prefix(f, n)) return n;
  }
  // A Modbus frame of some other function that is whole by its CRC.
  if (Crc16Prefix(f, f.size())) return f.size();
  if ((fn == 0x01 || fn == 0x02 || fn == 0x03 || fn == 0x04 || fn == 0xFD) && Crc8Prefix(f, 3))
    return 3;
  return 0;
}

std::chrono::milliseconds FrameGap(const std::vector<std::uint8_t>& f) {
  return PartialPageWrite(f) ? kLongFrameGap : kFrameGap;
}

}  // namespace seedsim::detail
