// POSIX side of the platform layer: steady tick, sleeps, the executable's folder, local
// time and thread priority.
#include "common/PlatformUnit.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

std::uint32_t GetTickCountMs() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

void SleepMs(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string ExeDir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe = std::filesystem::current_path() / "x";
  std::string dir = exe.parent_path().string();
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

std::FILE* OpenFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool MoveFileOver(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) ::chmod(source.c_str(), st.st_mode & 07777);
  return ::rename(source.c_str(), target.c_str()) == 0;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool SyncFileToDisk(std::FILE* f) { return ::fsync(::fileno(f)) == 0; }

const char* NativeLineEnd() { return "\n"; }

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void ClearReadOnly(const std::string& path) {
  // Read-only means no write permission for the owner.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (!(st.st_mode & S_IWUSR)) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

std::string UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && home[0]) return std::string(home) + "/.config";
  return {};
}

bool IsDirWritable(const std::string& dir) {
  std::string probe = dir;
  if (probe.empty() || probe.back() != '/') probe += '/';
  probe += ".seedflash-write-probe-XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

eFileKind FileKind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return eFileKind::Missing;
  if (S_ISREG(st.st_mode)) return eFileKind::Regular;
  if (S_ISDIR(st.st_mode)) return eFileKind::Directory;
  return eFileKind::Other;
}

// The environment's numeric locale, read without making it the process's own.
char LocaleDecimalSeparator() {
  char sep = '.';
  if (locale_t loc = ::newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0))) {
    const char* radix = ::nl_langinfo_l(RADIXCHAR, loc);
    if (radix && radix[0] && !radix[1]) sep = radix[0];
    ::freelocale(loc);
  }
  return sep;
}

// There is no list separator in a POSIX locale; spreadsheets take ';' where a comma is the
// decimal separator.
char LocaleListSeparator() { return LocaleDecimalSeparator() == ',' ? ';' : ','; }

sTimeOfDay NowTimeOfDay() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t tt = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  sTimeOfDay t;
  t.Hour = tm.tm_hour;
  t.Minute = tm.tm_min;
  t.Second = tm.tm_sec;
  t.Millisecond = static_cast<int>(ms < 0 ? ms + 1000 : ms);
  return t;
}

void RaiseCurrentThreadPriority() {
  // Real-time scheduling needs rights the process seldom has; fall back silently.
  sched_param sp{};
  sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0) {
    sp.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
  }
}

// Sleeps are as fine as the kernel's high-resolution timers already.
void BeginFineTimer() {}
void EndFineTimer() {}
