/*
 * Opens a pseudo-terminal pair and plays the far end of a serial line through its master. The
 * constructor also keeps a slave descriptor of its own, which serves for the raw setup and for
 * counting unread input. Sending, receiving and reading the line settings go through the
 * non-blocking master, so they need ok() to be true.
 */
#include "testkit/PtyPair.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

PtyPair::PtyPair() {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (m < 0) return;
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0) {
    ::close(m);
    return;
  }
  char name[128];
  if (::ptsname_r(m, name, sizeof name) != 0) {
    ::close(m);
    return;
  }
  slavePath_ = name;
  // Hold the slave open so the master does not see a hang-up between the client's opens,
  // and make it raw so nothing is echoed before the client has set it up.
  slaveKeep_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (slaveKeep_ >= 0) {
    struct termios2 t {};
    if (::ioctl(slaveKeep_, TCGETS2, &t) == 0) {
      t.c_iflag = 0;
      t.c_oflag = 0;
      t.c_lflag = 0;
      t.c_cflag = (t.c_cflag & ~CSIZE) | CS8 | CREAD | CLOCAL;
      ::ioctl(slaveKeep_, TCSETS2, &t);
    }
  }
  // Set last, so each early return above leaves ok() false.
  master_ = m;
}

PtyPair::~PtyPair() {
  if (slaveKeep_ >= 0) ::close(slaveKeep_);
  if (master_ >= 0) ::close(master_);
}

int PtyPair::pendingAtSlave() const {
  int queued = 0;
  if (slaveKeep_ < 0 || ::ioctl(slaveKeep_, TIOCINQ, &queued) != 0) return -1;
  return queued;
}

void PtyPair::hangUp() {
  if (master_ >= 0) ::close(master_);
  // Turns ok() false and keeps the destructor from closing the same number again.
  master_ = -1;
}

bool PtyPair::send(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // The non-blocking master has no room just now: pause 1 ms, then retry from the first unsent
      // byte.
      if (errno == EAGAIN) {
        ::usleep(1000);
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<std::uint8_t> PtyPair::receive(int timeoutMs, int idleMs) {
  std::vector<std::uint8_t> out;
  int wait = timeoutMs;
  for (;;) {
    pollfd p{master_, POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r <= 0) break;
    std::uint8_t buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EAGAIN) continue;
      break;
    }
    out.insert(out.end(), buf, buf + n);
    // From the first chunk on, only silence ends the loop: with 600 and 30, it waits up to 600 ms
    // once, then 30 ms afresh after each chunk.
    wait = idleMs;
  }
  return out;
}

PtyPair::Line PtyPair::line() const {
  Line l;
  struct termios2 t {};
  if (::ioctl(master_, TCGETS2, &t) != 0) return l;
  // termios2 carries the speed as a plain number, so a rate without a B constant, such as 250000,
  // can be read back.
  l.baud = t.c_ospeed;
  l.parodd = (t.c_cflag & PARODD) != 0;
  l.cmspar = (t.c_cflag & CMSPAR) != 0;
  l.cstopb = (t.c_cflag & CSTOPB) != 0;
  switch (t.c_cflag & CSIZE) {
    case CS5: l.csize = 5; break;
    case CS6: l.csize = 6; break;
    case CS7: l.csize = 7; break;
    default: l.csize = 8; break;
  }
  return l;
}
