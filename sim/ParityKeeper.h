#pragma once
// For --any-line: keeps the parity flags of the port's terminal settings cleared. A pseudo-
// terminal cannot carry parity; Wine asks for it anyway, and its next request for the same
// parity is then refused (the C library sees the flag it asked for dropped and reports EINVAL),
// so a program that reopens the port with odd parity fails on every second opening. Clearing
// the flags while the port is in use lets each opening set them afresh.
#include <atomic>
#include <string>
#include <thread>

namespace seedsim {

class ParityKeeper {
public:
  explicit ParityKeeper(const std::string& port);
  ~ParityKeeper();
  ParityKeeper(const ParityKeeper&) = delete;
  ParityKeeper& operator=(const ParityKeeper&) = delete;

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace seedsim
