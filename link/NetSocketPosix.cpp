// POSIX sockets for the network port.
#include "link/NetSocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {
// Carries out the socket calls with POSIX descriptors that do not block, so each wait is a poll
// with a time limit. NetConnect makes the descriptor and its caller owns it until NetClose; the
// other calls only borrow it. errno decides between trying again, having nothing to do yet and a
// lost connection.
int Fd(std::intptr_t s) { return static_cast<int>(s); }
}  // namespace

sNetConnectResult NetConnect(const std::string& host, std::uint16_t port, std::uint32_t timeoutMs) {
  sNetConnectResult r;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (gai != 0 || !list) {
    r.How = eNetConnect::UnknownHost;
    // getaddrinfo returns its own codes; only EAI_SYSTEM means that the reason is in errno.
    r.Error = gai == EAI_SYSTEM ? errno : gai;
    return r;
  }
  r.How = eNetConnect::Failed;
  for (addrinfo* a = list; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      r.Error = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    // The connect goes on in the background. POLLOUT reports its end, good or bad, and SO_ERROR
    // then tells which.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(timeoutMs));
      if (rc > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        // Put into errno so that the shared failure path below finds the reason there.
        errno = err;
        rc = err == 0 ? 0 : -1;
      } else {
        errno = rc == 0 ? ETIMEDOUT : errno;
        rc = -1;
      }
    }
    if (rc == 0) {
      ::freeaddrinfo(list);
      r.Sock = fd;
      r.How = eNetConnect::Ok;
      r.Error = 0;
      return r;
    }
    r.Error = errno;
    // Stays Refused even if a later address fails in another way, while Error is that of the last
    // address tried.
    if (errno == ECONNREFUSED) r.How = eNetConnect::Refused;
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return r;
}

long NetRecv(std::intptr_t sock, std::uint8_t* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(Fd(sock), buf, size, 0);
    if (n > 0) return static_cast<long>(n);
    // recv gives 0 when the peer has closed; here 0 means nothing yet, so a close becomes -1.
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

bool NetSendAll(std::intptr_t sock, const std::uint8_t* data, std::size_t size, std::uint32_t timeoutMs) {
  std::size_t done = 0;
  while (done < size) {
    // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE, which by default ends
    // the process.
    const ssize_t n = ::send(Fd(sock), data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{Fd(sock), POLLOUT, 0};
      // The limit holds for each wait, not for the whole send: it starts again whenever the socket
      // is full.
      if (::poll(&p, 1, static_cast<int>(timeoutMs)) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool NetWaitReadable(std::intptr_t sock, std::uint32_t ms) {
  pollfd p{Fd(sock), POLLIN, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, static_cast<int>(ms));
    if (rc < 0 && errno == EINTR) continue;
    // An error counts as readable, so the NetRecv that follows can meet it.
    return rc != 0;
  }
}

void NetClose(std::intptr_t sock) {
  if (sock >= 0) ::close(Fd(sock));
}
