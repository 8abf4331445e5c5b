#include "common/PlatformUnit.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#endif

std::uint32_t GetTickCountMs() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

void SleepMs(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string ExeDir() {
  std::filesystem::path exe;
#if defined(_WIN32)
  char buf[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
  exe = std::filesystem::path(std::string(buf, n));
#else
  std::error_code ec;
  exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe = std::filesystem::current_path() / "x";
#endif
  std::string dir = exe.parent_path().string();
  if (dir.empty() || dir.back() != std::filesystem::path::preferred_separator)
    dir += static_cast<char>(std::filesystem::path::preferred_separator);
  return dir;
}

sTimeOfDay NowTimeOfDay() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t tt = system_clock::to_time_t(now);
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  sTimeOfDay t;
  t.Hour = tm.tm_hour;
  t.Minute = tm.tm_min;
  t.Second = tm.tm_sec;
  t.Millisecond = static_cast<int>(ms < 0 ? ms + 1000 : ms);
  return t;
}

std::string FormatTimeOfDay(const sTimeOfDay& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d:%02d:%02d", t.Hour, t.Minute, t.Second);
  return buf;
}
