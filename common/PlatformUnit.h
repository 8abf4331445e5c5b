#pragma once
// Small stand-ins for the operating system's timing, clock and file services.
#include <cstdint>
#include <string>

// Milliseconds from a steady clock, wrapping at 32 bits: take differences as uint32_t.
std::uint32_t GetTickCountMs();
void SleepMs(std::uint32_t ms);

// Directory of the running executable, with its trailing separator.
std::string ExeDir();

// Local time of day of one moment, with the millisecond within its second.
struct sTimeOfDay {
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};
sTimeOfDay NowTimeOfDay();
// "H:MM:SS", the long time form the log uses.
std::string FormatTimeOfDay(const sTimeOfDay& t);
