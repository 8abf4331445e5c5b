#pragma once
// Small stand-ins for the operating system's timing, clock and file services. One source
// file per platform (PlatformPosix.cpp, ...) implements them; CMake picks it.
#include <cstdint>
#include <cstdio>
#include <string>

// Milliseconds from a steady clock, wrapping at 32 bits: take differences as uint32_t.
std::uint32_t GetTickCountMs();
void SleepMs(std::uint32_t ms);

// Directory of the running executable, with its trailing separator (UTF-8).
std::string ExeDir();

// Files by UTF-8 path; on Windows through the wide-character calls, so folders such as
// C:\Users\Иван\ work. OpenFile takes fopen's modes.
std::FILE* OpenFile(const std::string& path, const char* mode);
// Puts source in place of target in one step (both in one folder), giving it target's
// permissions when target exists. False, with source left as it was, on failure.
bool MoveFileOver(const std::string& source, const std::string& target);
bool RemoveFile(const std::string& path);
// Pushes what was written to an open file through to the disk (after fflush); false on failure.
bool SyncFileToDisk(std::FILE* f);
bool FileExists(const std::string& path);
// The line end the platform's editors expect in a new text file: "\n", "\r\n" on Windows.
const char* NativeLineEnd();
// Gives the owner write access again where the file is read-only.
void ClearReadOnly(const std::string& path);
// The user's own settings folder without a trailing separator: $XDG_CONFIG_HOME or
// ~/.config; %APPDATA% on Windows. Empty when there is none.
std::string UserConfigDir();
// Whether a new file can be created in dir (a real try, not the permission bits).
bool IsDirWritable(const std::string& dir);
// Creates dir and any missing parents (UTF-8 path); true when it exists afterwards.
bool MakeDirs(const std::string& dir);
// What a path names, found without opening it for reading (a pipe or a device would block).
enum class eFileKind { Missing, Regular, Directory, Other };
eFileKind FileKind(const std::string& path);

// The user's locale as a spreadsheet reads a CSV file with it: the list separator (';' where
// the decimal separator is a comma, as in Russian) and the decimal separator.
char LocaleListSeparator();
char LocaleDecimalSeparator();

// Local time of day of one moment, with the millisecond within its second.
struct sTimeOfDay {
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};
sTimeOfDay NowTimeOfDay();
// Time-critical priority for the calling (worker) thread, where the system grants it.
void RaiseCurrentThreadPriority();

// A fine system timer, so that SleepMs(1) sleeps about 1 ms and not a coarse tick, from Begin
// to the matching End; the system default is restored after. Pairs may nest. Nothing to do
// where sleeps are fine anyway.
void BeginFineTimer();
void EndFineTimer();
class CFineTimerScope {
public:
  CFineTimerScope() { BeginFineTimer(); }
  ~CFineTimerScope() { EndFineTimer(); }
  CFineTimerScope(const CFineTimerScope&) = delete;
  CFineTimerScope& operator=(const CFineTimerScope&) = delete;
};

// "H:MM:SS", the long time form the log uses.
std::string FormatTimeOfDay(const sTimeOfDay& t);
