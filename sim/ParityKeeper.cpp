#include "sim/ParityKeeper.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

namespace seedsim {

ParityKeeper::ParityKeeper(const std::string& port) {
  thread_ = std::thread([this, port] {
    // Our own opening of the slave side: reads nothing, so the bus still gets every byte.
    int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    while (!stop_) {
      termios t{};
      if (::tcgetattr(fd, &t) != 0) {
        // Hung up: the line was replugged; the port's name leads to the new one.
        const int again = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (again >= 0) {
          ::close(fd);
          fd = again;
        }
      } else if ((t.c_cflag & (PARENB | PARODD | CMSPAR)) || (t.c_iflag & INPCK)) {
        t.c_cflag &= ~tcflag_t(PARENB | PARODD | CMSPAR);
        t.c_iflag &= ~tcflag_t(INPCK);
        ::tcsetattr(fd, TCSANOW, &t);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
  });
}

ParityKeeper::~ParityKeeper() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace seedsim
