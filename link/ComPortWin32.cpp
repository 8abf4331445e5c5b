// Windows serial port: a synchronous, exclusive handle, non-blocking reads through the
// timeouts, and writes that return once the driver has sent the bytes.
#include "link/ComPortUnit.h"
#include "link/ComPortWin32.h"

#include <cstring>

namespace {
HANDLE H(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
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

void ReleasePortsForExit() {
  // Nothing held beyond the handles, and the process's exit closes those.
}

CCOMPort::~CCOMPort() { Close(); }

std::string CCOMPort::DevicePath(const std::string& name) {
  char path[kMaxDevicePathLen + 1];
  return FormDevicePath(name, path) ? std::string(path) : std::string();
}

std::uint16_t CCOMPort::Open(const std::string& name, std::int32_t baudRate, std::uint8_t parity,
                             std::uint8_t stopBits, std::int32_t queueSize) {
  Close();
  char path[kMaxDevicePathLen + 1];
  if (!FormDevicePath(name, path)) return kComOpenFailed;
  const HANDLE h = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kComOpenFailed;
  handle_ = reinterpret_cast<std::intptr_t>(h);

  auto fail = [this](std::uint16_t code) {
    Close();
    return code;
  };
  if (queueSize <= 0 || !::SetupComm(h, static_cast<DWORD>(queueSize), static_cast<DWORD>(queueSize)))
    return fail(kComQueueFailed);
  queueSize_ = queueSize;

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(h, &dcb)) return fail(kComGetStateFailed);
  ApplyLineSettings(dcb, baudRate, parity, stopBits);
  if (!::SetCommState(h, &dcb)) return fail(kComSetStateFailed);

  COMMTIMEOUTS timeouts = PortTimeouts();
  if (!::SetCommTimeouts(h, &timeouts)) return fail(kComTimeoutsFailed);
  if (!::PurgeComm(h, PURGE_RXCLEAR)) return fail(kComPurgeRxFailed);
  if (!::PurgeComm(h, PURGE_TXCLEAR)) return fail(kComPurgeTxFailed);
  rx_.assign(static_cast<std::size_t>(queueSize_), 0);
  return kComOk;
}

void CCOMPort::Close() {
  rx_.clear();
  rx_.shrink_to_fit();
  if (IsOpen()) {
    ::CloseHandle(H(handle_));
    handle_ = kInvalidHandle;
  }
}

std::uint16_t CCOMPort::Write(const std::uint8_t* data, std::uint32_t count) {
  if (!IsOpen()) return kComWriteFailed;
  DWORD written = 0;  // not examined: the flush tells whether the bytes left
  const BOOL ok = ::WriteFile(H(handle_), data, count, &written, nullptr);
  if (!ok || !::FlushFileBuffers(H(handle_))) return kComWriteFailed;
  return kComOk;
}

std::uint16_t CCOMPort::Read(std::uint8_t** data, std::uint32_t* count) {
  *count = 0;
  if (!IsOpen() || rx_.empty()) return kComReadFailed;
  DWORD errors = 0;
  COMSTAT stat{};
  if (!::ClearCommError(H(handle_), &errors, &stat)) return kComReadFailed;
  DWORD got = 0;
  if (!::ReadFile(H(handle_), rx_.data(), static_cast<DWORD>(rx_.size()), &got, nullptr)) return kComReadFailed;
  *data = rx_.data();
  *count = got;
  return kComOk;
}

void CCOMPort::Purge() {
  if (!IsOpen()) return;
  ::PurgeComm(H(handle_), PURGE_RXCLEAR);
  ::PurgeComm(H(handle_), PURGE_TXCLEAR);
}

void ListComPorts(std::vector<std::string>& list) {
  list.clear();
  std::vector<char> buf(65535);
  const DWORD n = ::QueryDosDeviceA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0) return;
  FilterComNames(buf.data(), n, list);
}
