// The portable parts of the serial port: how long a write may wait for the line, the order
// of the port list, and opening a port again after it failed.
#include "link/ComPortUnit.h"

#include <cctype>
#include <chrono>
#include <thread>

int DrainWaitMs(std::uint32_t bytes, std::int32_t baudRate) {
  // 11 bits a byte (start, 8 data, parity, stop), then a second for a slow driver.
  const std::uint64_t baud = baudRate > 0 ? static_cast<std::uint64_t>(baudRate) : 1;
  const std::uint64_t ms = (static_cast<std::uint64_t>(bytes) * 11 * 1000 + baud - 1) / baud + 1000;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

bool PortNameLess(const std::string& a, const std::string& b) {
  // Runs of digits compare by value (leading zeros dropped, then a longer run is larger, so no
  // number can overflow), everything else character by character ignoring case (Windows
  // names ignore it).
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      while (i + 1 < a.size() && a[i] == '0' && digit(a[i + 1])) ++i;
      while (j + 1 < b.size() && b[j] == '0' && digit(b[j + 1])) ++j;
      std::size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      if (ei - i != ej - j) return ei - i < ej - j;
      const int c = a.compare(i, ei - i, b, j, ej - j);
      if (c != 0) return c < 0;
      i = ei;
      j = ej;
      continue;
    }
    const int ca = std::tolower(static_cast<unsigned char>(a[i])), cb = std::tolower(static_cast<unsigned char>(b[j]));
    if (ca != cb) return ca < cb;
    ++i;
    ++j;
  }
  if ((i < a.size()) != (j < b.size())) return j < b.size();  // a prefix first: "COM" before "COM1"
  return a < b;  // "COM01" and "COM1", "com1" and "COM1": a fixed order all the same
}

bool CCOMPort::ReopenWithin(std::uint32_t graceMs) {
  if (name_.empty()) return false;
  // Copies: Open overwrites the fields it is given.
  const std::string name = name_;
  const std::int32_t baud = baudRate_, queue = queueSize_;
  const std::uint8_t parity = parity_, stopBits = stopBits_;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  for (;;) {
    if (Open(name, baud, parity, stopBits, queue) == kComOk) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
