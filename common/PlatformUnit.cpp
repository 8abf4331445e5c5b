// The portable part of the platform layer; each platform's file holds the rest.
#include "common/PlatformUnit.h"

#include <cstdio>

std::string FormatTimeOfDay(const sTimeOfDay& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d:%02d:%02d", t.Hour, t.Minute, t.Second);
  return buf;
}
