#pragma once
// A bare serial client for the sim's tests: opens the bus's port with termios2 and
// exchanges raw bytes. Deliberately independent of the utility's own port and protocol code.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/SeedSim.h"

namespace simtest {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Frame builders: append the CRC of the protocol.
Bytes Mb(Bytes body);  // Modbus: CRC-16, low byte first
Bytes Bl(Bytes body);  // bootloader: CRC-8
std::string HexOf(const Bytes& b);

class LineClient {
public:
  LineClient(const std::string& path, const seedsim::LinkSettings& s);
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Configure(const seedsim::LinkSettings& s);
  // Writes the frame in one go; first drops whatever is waiting unless told not to.
  bool Send(const Bytes& b, bool flush = true);
  // Waits up to timeoutMs for a first byte, then until idleMs pass without more.
  Bytes Receive(int timeoutMs = 500, int idleMs = 40);
  struct Chunk {
    Clock::time_point at;
    Bytes bytes;
  };
  std::vector<Chunk> ReceiveChunks(int timeoutMs, int idleMs);
  // Everything that arrives within the next ms milliseconds.
  Bytes ReceiveFor(int ms);
  Bytes Transact(const Bytes& req, int timeoutMs = 500, int idleMs = 40);
  Clock::time_point lastSend() const { return lastSend_; }

private:
  ssize_t ReadReady(int waitMs, std::uint8_t* buf, std::size_t size);
  int fd_ = -1;
  Clock::time_point lastSend_;
};

}  // namespace simtest
