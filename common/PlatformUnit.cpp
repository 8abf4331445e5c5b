// The portable part of the platform layer; each platform's file holds the rest.
#include "common/PlatformUnit.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

std::string FormatTimeOfDay(const sTimeOfDay& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d:%02d:%02d", t.Hour, t.Minute, t.Second);
  return buf;
}

bool MakeDirs(const std::string& dir) {
  // A char8_t path is taken as UTF-8 on every platform (wide calls on Windows).
  const std::filesystem::path p(std::u8string(dir.begin(), dir.end()));
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  return std::filesystem::is_directory(p, ec);
}
