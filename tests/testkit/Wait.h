#pragma once
// Waiting for something to happen, with a generous limit: the machine is shared and noisy.
#include <chrono>
#include <functional>
#include <thread>

namespace testkit {

// Polls cond until it holds or timeoutMs pass; between polls runs between (a short sleep when
// none is given, an event loop's turn in window tests).
inline bool WaitUntil(const std::function<bool()>& cond, int timeoutMs = 2000,
                      const std::function<void()>& between = {}) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    if (between)
      between();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace testkit
