/*
 * Relays bytes between a loopback TCP client and a terminal, turning the client's RFC 2217
 * commands into line settings and flushes. Start binds the socket and launches the thread that
 * runs Serve, which accepts one client at a time and stays inside Session until that client ends
 * or another one connects. Both loops poll for at most 50 ms so that they notice stop_, which Stop
 * sets before it joins the thread.
 */
#include "bench/BenchForwarder.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "link/ComPortPosix.h"
#include "link/NetPortUnit.h"

namespace {
// An empty buffer counts as sent, which Session relies on when it has no reply. MSG_NOSIGNAL turns
// a vanished client into false instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const std::vector<std::uint8_t>& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteTty(int fd, const std::vector<std::uint8_t>& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::write(fd, b.data() + done, b.size() - done);
    // The terminal is opened non-blocking, so a full buffer gives EAGAIN; done is unchanged and
    // the retry resumes at the same byte.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Parity as the serial port numbers it (0 none, 1 odd, 2 even, 3 mark, 4 space); stop 0 or 2.
bool SetLink(int fd, std::int32_t baud, std::uint8_t parity, std::uint8_t stopBits) {
  struct termios2 tio {};
  // termios2 holds speeds as plain numbers, so a rate without a B constant, such as 250000, can be
  // set.
  if (::ioctl(fd, TCGETS2, &tio) != 0) return false;
  ApplyLineSettings(tio, baud, parity, stopBits);
  return ::ioctl(fd, TCSETS2, &tio) == 0;
}
}  // namespace

bool CBenchForwarder::Start(const std::string& ttyPath) {
  tty_ = ttyPath;
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still zero, so the system picks the port and getsockname writes it back into a. On
  // failure the socket stays in listen_ for Stop to close.
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void CBenchForwarder::Stop() {
  stop_ = true;
  // Join before closing, as the thread polls listen_ until it ends. A second call, as from the
  // destructor, finds nothing left to do.
  if (thread_.joinable()) thread_.join();
  if (listen_ >= 0) ::close(listen_);
  listen_ = -1;
}

void CBenchForwarder::Serve() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Session(c);
    ::close(c);
  }
}

void CBenchForwarder::Session(int client) {
  const int tty = ::open(tty_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (tty < 0) return;
  // SetLink applies all three values together, so these keep the current ones between commands.
  std::int32_t baud = 250000;
  std::uint8_t parity = 1, stopBits = 0;
  SetLink(tty, baud, parity, stopBits);
  CTelnetCodec codec(true);
  if (!SendAll(client, codec.Greeting())) {
    ::close(tty);
    return;
  }
  std::vector<std::uint8_t> data, reply;
  std::uint8_t buf[4096];
  while (!stop_) {
    pollfd p[3] = {{client, POLLIN, 0}, {tty, POLLIN, 0}, {listen_, POLLIN, 0}};
    if (::poll(p, 3, 50) < 0) continue;
    // The connection is left queued here; Serve accepts it once this session returns.
    if (p[2].revents & POLLIN) break;  // a new client takes over
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.clear();
      reply.clear();
      codec.Feed(buf, static_cast<std::size_t>(n), data, reply);
      // The commands first: a purge comes ahead of the request it clears the way for.
      for (const auto& a : codec.TakeAnswers()) {
        std::vector<std::uint8_t> value = a.Value;
        switch (a.Command) {
          case kCpSetBaud:
            if (value.size() == 4) {
              // High byte first: 00 03 D0 90 gives 250000. Zero keeps the current rate, which the
              // answer then reports.
              const std::uint32_t b = (std::uint32_t(value[0]) << 24) | (value[1] << 16) | (value[2] << 8) | value[3];
              if (b != 0) baud = static_cast<std::int32_t>(b);
            }
            break;
          case kCpSetDataSize: value = {8}; break;
          case kCpSetParity:
            // The wire counts from 1, so 3 (even) becomes 2; other values only query the current
            // parity.
            if (value.size() == 1 && value[0] >= 1 && value[0] <= 5) parity = static_cast<std::uint8_t>(value[0] - 1);
            value = {Rfc2217Parity(parity)};
            break;
          case kCpSetStopSize:
            if (value.size() == 1 && (value[0] == 1 || value[0] == 2)) stopBits = value[0] == 2 ? 2 : 0;
            value = {Rfc2217StopSize(stopBits)};
            break;
          case kCpPurgeData: ::ioctl(tty, TCFLSH, TCIOFLUSH); break;
          // This continues the for loop, so the command gets no answer.
          default: continue;  // nothing else is served
        }
        if (a.Command == kCpSetBaud) {
          SetLink(tty, baud, parity, stopBits);
          const std::uint32_t b = static_cast<std::uint32_t>(baud);
          value = {std::uint8_t(b >> 24), std::uint8_t(b >> 16), std::uint8_t(b >> 8), std::uint8_t(b)};
        } else if (a.Command == kCpSetParity || a.Command == kCpSetStopSize) {
          SetLink(tty, baud, parity, stopBits);
        }
        const auto answer = CTelnetCodec::ComCommand(static_cast<std::uint8_t>(a.Command + kCpServerOffset), value);
        reply.insert(reply.end(), answer.begin(), answer.end());
      }
      if (!SendAll(client, reply)) break;
      if (!data.empty() && !WriteTty(tty, data)) break;
    }
    if (p[1].revents & POLLIN) {
      const ssize_t n = ::read(tty, buf, sizeof buf);
      if (n > 0) {
        std::vector<std::uint8_t> out;
        // 0xFF opens a command in a telnet stream, so terminal bytes must be escaped.
        CTelnetCodec::Escape(buf, static_cast<std::size_t>(n), out);
        if (!SendAll(client, out)) break;
      }
    } else if (p[1].revents & (POLLHUP | POLLERR)) {
      ::poll(nullptr, 0, 1);  // the bus's side is away for a moment (it reopens its line)
    }
  }
  ::close(tty);
}
