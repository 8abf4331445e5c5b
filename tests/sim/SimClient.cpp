/*
 * Gives the tests a raw serial line and complete frames to send over it. The builders append a CRC
 * to a body; the client opens a device path, makes it raw through termios2 and moves bytes without
 * judging them. Receiving rests on one poll-and-read step, and the callers differ in how they pick
 * its wait: until a gap, or until a deadline. The client owns the non-blocking descriptor, which
 * is -1 after a failed open or setup, so ok() has to be checked before the line is used.
 */
#include "SimClient.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "link/CrcUnit.h"

namespace simtest {

Bytes Mb(Bytes body) {
  std::uint16_t c = CalcCrc16(body.data(), std::uint16_t(body.size()));
  body.push_back(std::uint8_t(c & 0xFF));
  body.push_back(std::uint8_t(c >> 8));
  return body;
}

Bytes Bl(Bytes body) {
  body.push_back(CalcCrc8(body.data(), std::uint16_t(body.size())));
  return body;
}

std::string HexOf(const Bytes& b) {
  static const char* kHex = "0123456789ABCDEF";
  std::string s;
  for (auto v : b) {
    if (!s.empty()) s += ' ';
    s += kHex[v >> 4];
    s += kHex[v & 15];
  }
  return s;
}

LineClient::LineClient(const std::string& path, const seedsim::LinkSettings& s) {
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ >= 0 && !Configure(s)) {
    ::close(fd_);
    fd_ = -1;
  }
}

LineClient::~LineClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineClient::Configure(const seedsim::LinkSettings& s) {
  struct termios2 t {};
  if (::ioctl(fd_, TCGETS2, &t) != 0) return false;
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag &= ~(CBAUD | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  t.c_cflag |= BOTHER | CS8 | CREAD | CLOCAL;
  // Codes 1 to 4 are odd, even, mark and space; CMSPAR turns odd into mark and even into space.
  // Other values mean no parity.
  switch (s.parity) {
    case 1: t.c_cflag |= PARENB | PARODD; break;
    case 2: t.c_cflag |= PARENB; break;
    case 3: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 4: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (s.stopBits != 0) t.c_cflag |= CSTOPB;
  // BOTHER makes the kernel take the speed from these fields as a plain number, so rates without a
  // B constant, such as 250000, work too.
  t.c_ispeed = t.c_ospeed = std::uint32_t(s.baud);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  return ::ioctl(fd_, TCSETS2, &t) == 0;
}

bool LineClient::Send(const Bytes& b, bool flush) {
  if (flush) ::ioctl(fd_, TCFLSH, TCIOFLUSH);
  lastSend_ = Clock::now();
  std::size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        ::usleep(1000);
        continue;
      }
      return false;
    }
    done += std::size_t(n);
  }
  return true;
}

// Waits up to waitMs for bytes and reads them: the count, 0 when none came, -1 at the end
// of the line.
ssize_t LineClient::ReadReady(int waitMs, std::uint8_t* buf, std::size_t size) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, waitMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    const ssize_t n = ::read(fd_, buf, size);
    // Nothing was there after all: poll again, with the full waitMs.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return n > 0 ? n : -1;
  }
}

std::vector<LineClient::Chunk> LineClient::ReceiveChunks(int timeoutMs, int idleMs) {
  std::vector<Chunk> out;
  std::uint8_t buf[4096];
  // Only the first wait is timeoutMs. With 500 and 40, an answer arriving whole at 120 ms is
  // returned at about 160 ms.
  for (int wait = timeoutMs;; wait = idleMs) {
    const ssize_t n = ReadReady(wait, buf, sizeof buf);
    if (n <= 0) break;
    out.push_back({Clock::now(), Bytes(buf, buf + n)});
  }
  return out;
}

Bytes LineClient::Receive(int timeoutMs, int idleMs) {
  Bytes all;
  for (auto& c : ReceiveChunks(timeoutMs, idleMs)) all.insert(all.end(), c.bytes.begin(), c.bytes.end());
  return all;
}

Bytes LineClient::ReceiveFor(int ms) {
  Bytes all;
  std::uint8_t buf[4096];
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    const ssize_t n = ReadReady(int(left), buf, sizeof buf);
    if (n <= 0) break;
    all.insert(all.end(), buf, buf + n);
  }
  return all;
}

// A failed send looks the same to the caller as silence: both give an empty result.
Bytes LineClient::Transact(const Bytes& req, int timeoutMs, int idleMs) {
  if (!Send(req)) return {};
  return Receive(timeoutMs, idleMs);
}

}  // namespace simtest
