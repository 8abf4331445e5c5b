#pragma once
// Another program holding a serial port: a child process that opens it and takes its lock, as
// a terminal program would, until the holder goes.
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

class PortHolder {
public:
  // Locked() tells whether the child got the lock.
  explicit PortHolder(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing else of the parent's stays open here: a bus that goes away must really go.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != ready[1]) ::close(fd);
      const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      const char c = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      ::pause();
      ::_exit(0);
    }
    char c = 0;
    if (pid_ > 0 && ::read(ready[0], &c, 1) == 1) locked_ = c == 'y';
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~PortHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool Locked() const { return locked_; }
  pid_t Pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  bool locked_ = false;
};
