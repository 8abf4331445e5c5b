// Windows side of the platform layer: wide-character file calls behind UTF-8 paths, the
// performance counter as the millisecond tick, and the multimedia timer's period for 1 ms sleeps.
#include "common/PlatformUnit.h"
#include "common/PlatformWin32.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#include <mmsystem.h>

#include <atomic>
#include <cwchar>

std::wstring Utf8ToWide(const std::string& s) {
  if (s.empty()) return {};
  // The first call asks for the length, the second fills the buffer. The size is passed
  // explicitly, so no terminator is counted in n.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string WideToUtf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// The frequency is fixed while the system runs, so it is read once, on the first call.
std::uint32_t GetTickCountMs() {
  // GetTickCount moves in steps of the system tick (~15.6 ms); the counter has microseconds.
  static const std::int64_t freq = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  ::QueryPerformanceCounter(&c);
  const std::int64_t count = c.QuadPart;
  // Whole seconds and the remainder are scaled apart, since count * 1000 could overflow after a
  // long uptime. With freq 10000000 and count 25000000: 2 * 1000 + 5000000 * 1000 / 10000000 =
  // 2500.
  const std::int64_t ms = (count / freq) * 1000 + (count % freq) * 1000 / freq;
  // Keeps the low 32 bits, so the value wraps after about 49.7 days.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

void SleepMs(std::uint32_t ms) { ::Sleep(ms); }

namespace {
std::atomic<int> gFineTimerUsers{0};
// The period now in force, or 0 when none was granted. timeEndPeriod must get the same value that
// timeBeginPeriod got.
UINT gFinePeriod = 0;
}  // namespace

void BeginFineTimer() {
  // The first user sets the period, the last one gives it back.
  if (gFineTimerUsers.fetch_add(1) == 0) {
    TIMECAPS caps{};
    UINT period = 1;
    // A timer that cannot go down to 1 ms gets its own minimum instead.
    if (::timeGetDevCaps(&caps, sizeof caps) == MMSYSERR_NOERROR && caps.wPeriodMin > period) period = caps.wPeriodMin;
    gFinePeriod = ::timeBeginPeriod(period) == TIMERR_NOERROR ? period : 0;
  }
}

void EndFineTimer() {
  // fetch_sub returns the count before the subtraction, so 1 means the last user. An inner scope
  // of two sees 2 and leaves the period alone.
  if (gFineTimerUsers.fetch_sub(1) == 1 && gFinePeriod != 0) {
    ::timeEndPeriod(gFinePeriod);
    gFinePeriod = 0;
  }
}

std::string ExeDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A truncated path returns the full buffer size, so a smaller n means that it fitted.
    // Otherwise the buffer doubles, 260 to 520 and so on, and the call is repeated.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);  // truncated: long paths go past MAX_PATH
  }
  const std::size_t cut = buf.find_last_of(L"\\/");
  // Keeps the separator: "C:\Tools\a.exe" gives "C:\Tools\".
  buf.resize(cut == std::wstring::npos ? 0 : cut + 1);
  return WideToUtf8(buf);
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
  return ::_wfopen(Utf8ToWide(path).c_str(), Utf8ToWide(mode).c_str());
}

bool MoveFileOver(const std::string& source, const std::string& target) {
  const std::wstring src = Utf8ToWide(source), dst = Utf8ToWide(target);
  // Keep the target's attributes (hidden, archive ...), but never make the new file read-only:
  // the next save would fail.
  const DWORD attrs = ::GetFileAttributesW(dst.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    // When none of the three is set, NORMAL is used, which stands for no other attributes.
    const DWORD keep = attrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    ::SetFileAttributesW(src.c_str(), keep ? keep : FILE_ATTRIBUTE_NORMAL);
  }
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy,
  // which would not be a single step.
  return ::MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// fflush goes first: _commit writes out only what the C library has already handed to the system.
bool SyncFileToDisk(std::FILE* f) { return std::fflush(f) == 0 && _commit(_fileno(f)) == 0; }

bool RemoveFile(const std::string& path) { return ::DeleteFileW(Utf8ToWide(path).c_str()) != 0; }

const char* NativeLineEnd() { return "\r\n"; }

bool FileExists(const std::string& path) {
  return ::GetFileAttributesW(Utf8ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void ClearReadOnly(const std::string& path) {
  const std::wstring w = Utf8ToWide(path);
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY))
    ::SetFileAttributesW(w.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
}

std::string UserConfigDir() {
  wchar_t buf[32768];
  const DWORD n = ::GetEnvironmentVariableW(L"APPDATA", buf, 32768);
  // 0 means unset or empty. A value too long for the buffer returns the size it needs, and buf
  // then holds nothing usable. The trimming below stops at three characters, so a root such as
  // "C:\" keeps its separator.
  if (n == 0 || n >= 32768) return {};
  std::string dir = WideToUtf8(std::wstring(buf, n));
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

bool IsDirWritable(const std::string& dir) {
  std::wstring probe = Utf8ToWide(dir);
  // An empty name would become "\" below and test the root of the current drive.
  if (probe.empty()) return false;
  if (probe.back() != L'\\' && probe.back() != L'/') probe += L'\\';
  wchar_t name[64];
  // The process and thread numbers keep simultaneous probes apart; CREATE_NEW fails on a name that
  // exists, which would read as not writable.
  std::swprintf(name, 64, L".seedflash-write-probe-%lu-%lu", ::GetCurrentProcessId(), ::GetCurrentThreadId());
  probe += name;
  // Removed by the system when closed.
  const HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

eFileKind FileKind(const std::string& path) {
  const std::wstring w = Utf8ToWide(path);
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  // Directories are settled here, because CreateFileW does not open one without
  // FILE_FLAG_BACKUP_SEMANTICS.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return eFileKind::Directory;
  // No access asked for: enough to learn the type, and a port or a pipe is not read.
  const HANDLE h = ::CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  // A name that has attributes but does not open, for instance through lack of rights, still
  // exists and counts as a regular file.
  if (h == INVALID_HANDLE_VALUE) return attrs == INVALID_FILE_ATTRIBUTES ? eFileKind::Missing : eFileKind::Regular;
  const DWORD type = ::GetFileType(h);
  ::CloseHandle(h);
  return type == FILE_TYPE_DISK ? eFileKind::Regular : eFileKind::Other;
}

namespace {
char LocaleChar(LCTYPE what, char fallback) {
  wchar_t buf[8] = L"";
  // n includes the terminator, so 2 means exactly one character and 0 a failed call. A no-break
  // space, 0xA0, is out of range and gives the fallback.
  const int n = ::GetLocaleInfoW(LOCALE_USER_DEFAULT, what, buf, 8);
  // A separator of one ASCII character; anything else is not written into a CSV file.
  return n == 2 && buf[0] > 0x20 && buf[0] < 0x7F ? static_cast<char>(buf[0]) : fallback;
}
}  // namespace

char LocaleListSeparator() { return LocaleChar(LOCALE_SLIST, ','); }
char LocaleDecimalSeparator() { return LocaleChar(LOCALE_SDECIMAL, '.'); }

// One call fills every field, so the milliseconds belong to the same second as the rest.
sTimeOfDay NowTimeOfDay() {
  SYSTEMTIME st;
  ::GetLocalTime(&st);
  sTimeOfDay t;
  t.Hour = st.wHour;
  t.Minute = st.wMinute;
  t.Second = st.wSecond;
  t.Millisecond = st.wMilliseconds;
  return t;
}

// The result is ignored: if the system refuses, the thread goes on at its old priority.
void RaiseCurrentThreadPriority() { ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL); }
