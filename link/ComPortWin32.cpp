// Windows serial port: a synchronous, exclusive handle, non-blocking reads through the
// timeouts, and writes that return once the driver has sent the bytes, or fail.
#include "link/ComPortUnit.h"
#include "link/NetPortUnit.h"
#include "link/ComPortWin32.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace {
HANDLE H(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The port this process closed last and when: some USB-serial drivers refuse the next
// opening of it for a moment (access denied), and the load worker reopens at once.
std::mutex gClosedMutex;
std::string gClosedPath;
DWORD gClosedAt = 0;

void NoteClosed(const char* path) {
  const std::lock_guard<std::mutex> lock(gClosedMutex);
  gClosedPath = path;
  gClosedAt = ::GetTickCount();
}

// Milliseconds since path was closed here, or -1 when it was not the last one closed.
long SinceClosed(const char* path) {
  const std::lock_guard<std::mutex> lock(gClosedMutex);
  if (gClosedPath != path) return -1;
  return static_cast<long>(::GetTickCount() - gClosedAt);
}

constexpr DWORD kReopenRetryMs = 200;

// A queue beyond any frame's need is refused rather than tried (it would only exhaust memory).
constexpr std::int32_t kMaxQueueSize = 16 * 1024 * 1024;
}  // namespace

bool FormDevicePath(const std::string& name, char (&path)[kMaxDevicePathLen + 1]) {
  path[0] = '\0';
  const bool raw = !name.empty() && name[0] == '\\';
  const std::size_t len = (raw ? 0 : 4) + name.size();
  if (len > kMaxDevicePathLen) return false;
  std::size_t at = 0;
  if (!raw) {
    std::memcpy(path, "\\\\.\\", 4);
    at = 4;
  }
  std::memcpy(path + at, name.data(), name.size());
  path[len] = '\0';
  return true;
}

void ApplyLineSettings(DCB& dcb, std::int32_t baudRate, std::uint8_t parity, std::uint8_t stopBits) {
  dcb.BaudRate = static_cast<DWORD>(baudRate);
  dcb.fBinary = 1;
  dcb.fOutxCtsFlow = 0;
  dcb.fOutxDsrFlow = 0;
  dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  dcb.fDsrSensitivity = 0;
  // The driver keeps these between openings: XON/XOFF or an error character left by a
  // terminal program would eat or rewrite reply bytes (0x11 and 0x13 are ordinary data here).
  dcb.fOutX = 0;
  dcb.fInX = 0;
  dcb.fErrorChar = 0;
  dcb.XonChar = 0x11;  // unused with XON/XOFF off, but some drivers refuse equal characters
  dcb.XoffChar = 0x13;
  dcb.fNull = 0;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fAbortOnError = 0;
  dcb.ByteSize = 8;
  dcb.Parity = parity;
  dcb.StopBits = stopBits;
}

COMMTIMEOUTS PortTimeouts() {
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutMultiplier = 0;
  t.ReadTotalTimeoutConstant = 0;
  t.WriteTotalTimeoutMultiplier = 1;
  t.WriteTotalTimeoutConstant = 1;
  return t;
}

bool WaitUntilSent(const std::function<bool(DWORD& queued)>& poll, std::uint32_t limitMs) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    DWORD queued = 0;
    if (!poll(queued)) return false;
    if (queued == 0) return true;
    if (::GetTickCount() - start >= limitMs) return false;
    ::Sleep(1);
  }
}

void FilterComNames(const char* names, std::size_t size, std::vector<std::string>& list) {
  std::size_t at = 0;
  while (at < size && names[at] != '\0') {
    std::size_t end = at;
    while (end < size && names[end] != '\0') ++end;
    const char* n = names + at;
    const std::size_t len = end - at;
    if (len > 3 && (n[0] == 'C' || n[0] == 'c') && (n[1] == 'O' || n[1] == 'o') && (n[2] == 'M' || n[2] == 'm') &&
        n[3] >= '0' && n[3] <= '9')
      list.emplace_back(n, len);
    at = end + 1;
  }
}

void PortNamesFromDosNames(const char* names, std::size_t size, std::vector<std::string>& list) {
  list.clear();
  FilterComNames(names, size, list);
  std::sort(list.begin(), list.end(), PortNameLess);
}

std::size_t QueryDosNames(std::vector<char>& buf, std::size_t firstSize) {
  buf.assign(firstSize > 0 ? firstSize : 1, '\0');
  for (;;) {
    const DWORD n = ::QueryDosDeviceA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n != 0) return n;
    // Too small: the system does not say how much it needs, so double until it fits.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buf.size() >= (std::size_t{1} << 26)) return 0;
    buf.assign(buf.size() * 2, '\0');
  }
}

void ReleasePortsForExit() {
  // Nothing held beyond the handles, and the process's exit closes those.
}

CCOMPort::~CCOMPort() { Close(); }

std::string CCOMPort::DevicePath(const std::string& name) {
  if (IsNetPortName(name)) return name;
  char path[kMaxDevicePathLen + 1];
  return FormDevicePath(name, path) ? std::string(path) : std::string();
}

std::uint16_t CCOMPort::Open(const std::string& name, std::int32_t baudRate, std::uint8_t parity,
                             std::uint8_t stopBits, std::int32_t queueSize) {
  if (IsNetPortName(name)) return OpenNet(name, baudRate, parity, stopBits, queueSize);
  Close();
  queueRefused_ = false;
  openBusy_ = false;
  openMissing_ = false;
  openError_ = 0;
  busyHolder_.clear();
  char path[kMaxDevicePathLen + 1];
  if (!FormDevicePath(name, path)) {
    openMissing_ = true;  // not a port name this system has
    return kComOpenFailed;
  }
  auto create = [&path](DWORD& error) {
    const HANDLE h = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    error = h == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
    return h;
  };
  DWORD error = ERROR_SUCCESS;
  HANDLE h = create(error);
  if (error == ERROR_ACCESS_DENIED) {
    // Denied right after this process closed the same port: the driver may still be
    // releasing it. Anyone else's port, or a refusal that lasts, stays a failure.
    const long since = SinceClosed(path);
    if (since >= 0 && since < static_cast<long>(kReopenRetryMs)) {
      const DWORD start = ::GetTickCount();
      while (error == ERROR_ACCESS_DENIED && ::GetTickCount() - start < kReopenRetryMs) {
        ::Sleep(10);
        h = create(error);
      }
    }
  }
  if (h == INVALID_HANDLE_VALUE) {
    // A COM port another program has open is refused with one of these; Windows does not
    // say who holds it.
    openBusy_ = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    openMissing_ = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    openError_ = static_cast<int>(error);
    return kComOpenFailed;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  path_ = path;

  auto fail = [this](std::uint16_t code) {
    Close();
    return code;
  };
  if (queueSize <= 0 || queueSize > kMaxQueueSize) return fail(kComQueueFailed);
  // Some virtual-port drivers refuse any queue size; they work with their own queues.
  queueRefused_ = !::SetupComm(h, static_cast<DWORD>(queueSize), static_cast<DWORD>(queueSize));
  queueSize_ = queueSize;

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(h, &dcb)) return fail(kComGetStateFailed);
  ApplyLineSettings(dcb, baudRate, parity, stopBits);
  if (!::SetCommState(h, &dcb)) return fail(kComSetStateFailed);
  baudRate_ = baudRate;

  COMMTIMEOUTS timeouts = PortTimeouts();
  if (!::SetCommTimeouts(h, &timeouts)) return fail(kComTimeoutsFailed);
  if (!::PurgeComm(h, PURGE_RXCLEAR)) return fail(kComPurgeRxFailed);
  if (!::PurgeComm(h, PURGE_TXCLEAR)) return fail(kComPurgeTxFailed);
  try {
    rx_.assign(static_cast<std::size_t>(queueSize_), 0);
  } catch (const std::bad_alloc&) {
    return fail(kComQueueFailed);
  }
  name_ = name;
  parity_ = parity;
  stopBits_ = stopBits;
  return kComOk;
}

void CCOMPort::Close() {
  net_.reset();
  taken_.clear();
  readWaitMs_ = 0;
  rx_.clear();
  rx_.shrink_to_fit();
  if (IsOpen()) {
    ::CloseHandle(H(handle_));
    handle_ = kInvalidHandle;
    NoteClosed(path_.c_str());
  }
}

std::uint16_t CCOMPort::Write(const std::uint8_t* data, std::uint32_t count) {
  if (net_) return net_->Write(data, count);
  if (!IsOpen()) return kComWriteFailed;
  DWORD written = 0;
  // A write that timed out returns success with fewer bytes: that is a failed write too.
  if (!::WriteFile(H(handle_), data, count, &written, nullptr) || written != count) return kComWriteFailed;
  // Return once the driver's queue is empty (the reply timeout counts from there), but never
  // wait longer than the bytes need on the line plus a margin: a driver that stops sending
  // must not hang the worker.
  const HANDLE h = H(handle_);
  const bool sent = WaitUntilSent(
      [h](DWORD& queued) {
        DWORD errors = 0;
        COMSTAT stat{};
        if (!::ClearCommError(h, &errors, &stat)) return false;
        queued = stat.cbOutQue;
        return true;
      },
      static_cast<std::uint32_t>(DrainWaitMs(count, baudRate_)));
  return sent ? kComOk : kComWriteFailed;
}

namespace {
// The read timeouts for a wait of ms: a read of one byte returns as it comes, or after ms
// with none. (The documented "return at the first byte" combination of MAXDWORD timeouts is not
// kept by every driver, Wine's among them: they wait the whole time.) 0 gives the port's own
// timeouts back: reads return at once with what is queued.
bool SetReadWait(HANDLE h, std::uint32_t ms) {
  COMMTIMEOUTS t = PortTimeouts();
  if (ms > 0) {
    t.ReadIntervalTimeout = 0;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = std::min<DWORD>(ms, MAXDWORD - 1);
  }
  return ::SetCommTimeouts(h, &t) != 0;
}
}  // namespace

std::uint16_t CCOMPort::Read(std::uint8_t** data, std::uint32_t* count) {
  if (net_) return net_->Read(data, count);
  *count = 0;
  if (!IsOpen() || rx_.empty()) return kComReadFailed;
  // What a wait took comes first; the queue's bytes after it.
  const std::size_t had = std::min(taken_.size(), rx_.size());
  std::copy(taken_.begin(), taken_.begin() + static_cast<std::ptrdiff_t>(had), rx_.begin());
  taken_.clear();
  auto give = [&](DWORD more) {
    *data = rx_.data();
    *count = static_cast<std::uint32_t>(had + more);
  };
  DWORD errors = 0;
  COMSTAT stat{};
  if (!::ClearCommError(H(handle_), &errors, &stat)) {
    if (had == 0) return kComReadFailed;
    give(0);  // the failure shows on the next Read
    return kComOk;
  }
  if (readWaitMs_ != 0) {
    if (!SetReadWait(H(handle_), 0)) return kComReadFailed;
    readWaitMs_ = 0;
  }
  DWORD got = 0;
  if (had < rx_.size() &&
      !::ReadFile(H(handle_), rx_.data() + had, static_cast<DWORD>(rx_.size() - had), &got, nullptr)) {
    if (had == 0) return kComReadFailed;
    got = 0;
  }
  give(got);
  return kComOk;
}

bool CCOMPort::WaitReadable(std::uint32_t ms) {
  if (net_) return net_->WaitReadable(ms);
  if (!IsOpen() || rx_.empty() || !taken_.empty()) return true;
  DWORD errors = 0;
  COMSTAT stat{};
  if (!::ClearCommError(H(handle_), &errors, &stat) || stat.cbInQue > 0) return true;
  if (ms == 0) return false;
  // Opened without overlapped I/O: the wait is a read of one byte; the rest stays queued.
  if (readWaitMs_ != ms) {
    if (!SetReadWait(H(handle_), ms)) return true;
    readWaitMs_ = ms;
  }
  taken_.resize(1);
  DWORD got = 0;
  if (!::ReadFile(H(handle_), taken_.data(), 1, &got, nullptr)) {
    taken_.clear();
    return true;
  }
  taken_.resize(got);
  return got > 0;
}

bool CCOMPort::StillThere(std::uint32_t graceMs) {
  if (net_) {
    if (net_->StillThere(graceMs)) return true;
    net_.reset();
    return false;
  }
  if (!IsOpen()) return false;
  // A handle the driver still answers on, its error state cleared (some drivers fail every
  // call after a line error until it is): the failure has passed.
  DWORD errors = 0;
  COMSTAT stat{};
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (::ClearCommError(H(handle_), &errors, &stat) && ::GetCommState(H(handle_), &dcb)) return true;
  // A dead handle (the device left and may be back under its name): the port is exclusive, so
  // it is closed before it is opened again.
  Close();
  return ReopenWithin(graceMs);
}

void CCOMPort::Purge() {
  if (net_) return net_->Purge();
  taken_.clear();
  if (!IsOpen()) return;
  ::PurgeComm(H(handle_), PURGE_RXCLEAR);
  ::PurgeComm(H(handle_), PURGE_TXCLEAR);
}

void ListComPorts(std::vector<std::string>& list) {
  list.clear();
  std::vector<char> buf;
  const std::size_t n = QueryDosNames(buf, 16 * 1024);
  if (n == 0) return;
  PortNamesFromDosNames(buf.data(), n, list);
}
