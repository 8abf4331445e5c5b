// POSIX serial port. termios2 gives any baud rate (BOTHER). The device paths: "/..."
// unchanged, "COMn" as /dev/ttyS(n-1), anything else under /dev/.
#include "link/ComPortUnit.h"
#include "link/ComPortPosix.h"
#include "link/NetPortUnit.h"

#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <new>

namespace {
int FdOf(std::intptr_t handle) { return static_cast<int>(handle); }

// Open descriptors, so a forced exit can still release the exclusive mode of a port.
constexpr int kMaxPorts = 16;
std::atomic<int> gOpenFds[kMaxPorts] = {};

void RememberFd(int fd) {
  for (auto& slot : gOpenFds) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, fd + 1)) return;
  }
}

void ForgetFd(int fd) {
  for (auto& slot : gOpenFds) {
    int expected = fd + 1;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

// The first other process with the device open, as "1234 (name)"; empty when none can be
// seen (another user's processes are hidden from us).
std::string PortHolder(const std::string& path) {
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) return {};
  const std::string target = real;
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  std::string found;
  const std::string self = std::to_string(::getpid());
  while (dirent* p = ::readdir(proc)) {
    const std::string pid = p->d_name;
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        pid == self)
      continue;
    const std::string fdDir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      char link[PATH_MAX];
      const ssize_t n = ::readlink((fdDir + "/" + f->d_name).c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      link[n] = 0;
      if (target == link) {
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string name;
        std::getline(comm, name);
        found = pid + (name.empty() ? "" : " (" + name + ")");
        break;
      }
    }
    ::closedir(fds);
    if (!found.empty()) break;
  }
  ::closedir(proc);
  return found;
}
}  // namespace

void ApplyLineSettings(struct termios2& tio, std::int32_t baudRate, std::uint8_t parity, std::uint8_t stopBits) {
  tio.c_iflag = IGNBRK;  // binary: no translation, no flow control, parity errors not marked
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  // CIBAUD too: a split input speed left by another program would otherwise survive.
  tio.c_cflag &= ~(CBAUD | CIBAUD | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  tio.c_cflag |= BOTHER | CS8 | CREAD | CLOCAL;
  switch (parity) {
    case 1: tio.c_cflag |= PARENB | PARODD; break;
    case 2: tio.c_cflag |= PARENB; break;
    case 3: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 4: tio.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (stopBits == 2) tio.c_cflag |= CSTOPB;
  tio.c_ispeed = tio.c_ospeed = static_cast<speed_t>(baudRate);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
}

void ReleasePortsForExit() {
  // Only the exclusive mode: the descriptors may be in use on other threads, and the exit
  // that follows closes them and drops their locks.
  for (auto& slot : gOpenFds) {
    const int v = slot.load();
    if (v > 0) ::ioctl(v - 1, TIOCNXCL);
  }
}

CCOMPort::~CCOMPort() { Close(); }

std::string CCOMPort::DevicePath(const std::string& name) {
  if (IsNetPortName(name)) return name;
  if (!name.empty() && name[0] == '/') return name;
  // COMn is how Windows programs name the n-th serial port; on Linux that is ttyS(n-1).
  if (name.size() > 3 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
      (name[2] == 'M' || name[2] == 'm') &&
      std::all_of(name.begin() + 3, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    const long n = std::strtol(name.c_str() + 3, nullptr, 10);
    if (n >= 1 && n <= 256) return "/dev/ttyS" + std::to_string(n - 1);
  }
  return "/dev/" + name;
}

std::uint16_t CCOMPort::Open(const std::string& name, std::int32_t baudRate, std::uint8_t parity,
                             std::uint8_t stopBits, std::int32_t queueSize) {
  if (IsNetPortName(name)) return OpenNet(name, baudRate, parity, stopBits, queueSize);
  Close();
  openDenied_ = false;
  openBusy_ = false;
  openMissing_ = false;
  openError_ = 0;
  busyHolder_.clear();
  if (name.empty()) return kComOpenFailed;
  const std::string path = DevicePath(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    openError_ = errno;
    openDenied_ = errno == EACCES || errno == EPERM;
    openMissing_ = errno == ENOENT || errno == ENODEV || errno == ENXIO || errno == ENOTDIR;
    // EBUSY: another program put the port in exclusive mode.
    if (errno == EBUSY) {
      openBusy_ = true;
      busyHolder_ = PortHolder(path);
    }
    return kComOpenFailed;
  }
  // No sharing: a lock (which stops root too) and exclusive mode for other openers.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    openError_ = errno;
    ::close(fd);
    openBusy_ = true;
    busyHolder_ = PortHolder(path);
    return kComOpenFailed;
  }
  handle_ = fd;
  RememberFd(FdOf(handle_));
  ::ioctl(FdOf(handle_), TIOCEXCL);

  auto fail = [this](std::uint16_t code) {
    Close();
    return code;
  };
  // A queue beyond any frame's need is refused rather than tried (it would only exhaust memory).
  constexpr std::int32_t kMaxQueueSize = 16 * 1024 * 1024;
  if (queueSize <= 0 || queueSize > kMaxQueueSize) return fail(kComQueueFailed);
  queueSize_ = queueSize;

  struct termios2 tio {};
  if (::ioctl(FdOf(handle_), TCGETS2, &tio) != 0) return fail(kComGetStateFailed);

  if (baudRate <= 0 || parity > 4 || !(stopBits == 0 || stopBits == 2)) return fail(kComSetStateFailed);
  ApplyLineSettings(tio, baudRate, parity, stopBits);
  baudRate_ = baudRate;
  if (::ioctl(FdOf(handle_), TCSETS2, &tio) != 0) return fail(kComSetStateFailed);

  // RTS off, DTR on, where the device has modem lines at all (a pty has none).
  int rts = TIOCM_RTS, dtr = TIOCM_DTR;
  ::ioctl(FdOf(handle_), TIOCMBIC, &rts);
  ::ioctl(FdOf(handle_), TIOCMBIS, &dtr);

  if (::ioctl(FdOf(handle_), TCFLSH, TCIFLUSH) != 0) return fail(kComPurgeRxFailed);
  if (::ioctl(FdOf(handle_), TCFLSH, TCOFLUSH) != 0) return fail(kComPurgeTxFailed);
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
  rx_.clear();
  rx_.shrink_to_fit();
  if (IsOpen()) {
    ForgetFd(FdOf(handle_));
    ::ioctl(FdOf(handle_), TIOCNXCL);
    ::close(FdOf(handle_));  // also drops the lock
    handle_ = kInvalidHandle;
  }
}

std::uint16_t CCOMPort::Write(const std::uint8_t* data, std::uint32_t count) {
  if (net_) return net_->Write(data, count);
  if (!IsOpen()) return kComWriteFailed;
  std::uint32_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(FdOf(handle_), data + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{FdOf(handle_), POLLOUT, 0};
        if (::poll(&p, 1, DrainWaitMs(count - done, baudRate_)) <= 0) return kComWriteFailed;
        continue;
      }
      return kComWriteFailed;
    }
    done += static_cast<std::uint32_t>(n);
  }
  // Return only once the bytes have left: the reply timeout counts from there.
  if (::ioctl(FdOf(handle_), TCSBRK, 1) != 0) return kComWriteFailed;
  return kComOk;
}

std::uint16_t CCOMPort::Read(std::uint8_t** data, std::uint32_t* count) {
  if (net_) return net_->Read(data, count);
  *count = 0;
  if (!IsOpen() || rx_.empty()) return kComReadFailed;
  for (;;) {
    const ssize_t n = ::read(FdOf(handle_), rx_.data(), rx_.size());
    if (n > 0) {
      *data = rx_.data();
      *count = static_cast<std::uint32_t>(n);
      return kComOk;
    }
    if (n == 0) {
      // Nothing, or a line that has gone away (adapter unplugged): the latter is a failure,
      // not a silent device.
      pollfd p{FdOf(handle_), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return kComReadFailed;
      *data = rx_.data();
      return kComOk;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      *data = rx_.data();
      return kComOk;
    }
    return kComReadFailed;
  }
}

bool CCOMPort::WaitReadable(std::uint32_t ms) {
  if (net_) return net_->WaitReadable(ms);
  if (!IsOpen()) return true;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{FdOf(handle_), POLLIN, 0};
    // A hang-up or an error wakes it too: the next Read reports it.
    const int r = ::poll(&p, 1, left > 0 ? static_cast<int>(std::min<long long>(left, INT_MAX)) : 0);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;
    if (Clock::now() >= until) return false;
  }
}

bool CCOMPort::StillThere(std::uint32_t graceMs) {
  if (net_) {
    if (net_->StillThere(graceMs)) return true;
    net_.reset();
    return false;
  }
  if (!IsOpen()) return false;
  const int fd = FdOf(handle_);
  // A line that still answers for its settings and shows no hang-up: the failure has passed.
  struct termios2 tio {};
  pollfd p{fd, POLLIN | POLLOUT, 0};
  const bool hungUp = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
  if (!hungUp && ::ioctl(fd, TCGETS2, &tio) == 0) return true;
  // A hung-up descriptor never recovers: the device is opened again by its name. The old
  // descriptor stays open meanwhile, unlocked, so that the device's number is not handed to
  // another terminal under that name while we look.
  ForgetFd(fd);
  ::ioctl(fd, TIOCNXCL);
  ::flock(fd, LOCK_UN);
  handle_ = kInvalidHandle;
  const bool back = ReopenWithin(graceMs);
  ::close(fd);
  return back;
}

void CCOMPort::Purge() {
  if (net_) return net_->Purge();
  if (!IsOpen()) return;
  ::ioctl(FdOf(handle_), TCFLSH, TCIFLUSH);
  ::ioctl(FdOf(handle_), TCFLSH, TCOFLUSH);
}

namespace {
std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}
}  // namespace

void ListComPortsFrom(const std::string& sysClassTty, std::vector<std::string>& list) {
  list.clear();
  DIR* dir = ::opendir(sysClassTty.c_str());
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string base = sysClassTty + "/" + name;
    // Only devices backed by a driver: virtual consoles and ptys have none.
    char target[512];
    if (::readlink((base + "/device/driver").c_str(), target, sizeof target) < 0) continue;
    // The legacy 8250 driver registers ports that may not exist; type 0 means no UART there.
    if (name.rfind("ttyS", 0) == 0) {
      const std::string type = ReadFirstLine(base + "/type");
      if (type.empty() || type == "0") continue;
    }
    list.push_back(name);
  }
  ::closedir(dir);
  std::sort(list.begin(), list.end(), PortNameLess);
}

void ListComPorts(std::vector<std::string>& list) { ListComPortsFrom("/sys/class/tty", list); }
