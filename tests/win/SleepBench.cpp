// Prints how long SleepMs(1) really sleeps, with the system's default timer and inside a
// fine-timer scope (as during a run). On Windows the default is ~15.6 ms; under Wine both
// follow Linux's timers, so only a real Windows shows the difference.
#include <cstdio>

#include "common/PlatformUnit.h"

namespace {
double AverageSleepMs(int rounds) {
  const std::uint32_t t0 = GetTickCountMs();
  for (int i = 0; i < rounds; ++i) SleepMs(1);
  return double(GetTickCountMs() - t0) / rounds;
}
}  // namespace

int main() {
  const int rounds = 200;
  std::printf("SleepMs(1), default timer:  %.2f ms on average over %d sleeps\n", AverageSleepMs(rounds), rounds);
  {
    const CFineTimerScope fine;
    std::printf("SleepMs(1), fine timer:     %.2f ms on average over %d sleeps\n", AverageSleepMs(rounds), rounds);
  }
  return 0;
}
