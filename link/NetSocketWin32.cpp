// Winsock for the network port.
#include "link/NetSocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

namespace {
SOCKET Sock(std::intptr_t s) { return static_cast<SOCKET>(s); }

// Winsock is started once, on the first call, and the result is kept for the life of the process;
// a failed start is not tried again.
bool Started() {
  static const bool ok = [] {
    WSADATA wsa;
    return ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  return ok;
}
}  // namespace

// Tries the host's addresses in the order the resolver gives and keeps the first that connects.
// timeoutMs is spent on each address anew, so two silent addresses at 3000 ms take about 6 s.
sNetConnectResult NetConnect(const std::string& host, std::uint16_t port, std::uint32_t timeoutMs) {
  sNetConnectResult r;
  if (!Started()) {
    r.Error = ::WSAGetLastError();
    return r;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (gai != 0 || !list) {
    r.How = eNetConnect::UnknownHost;
    r.Error = gai;
    return r;
  }
  for (addrinfo* a = list; a; a = a->ai_next) {
    const SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
      r.Error = ::WSAGetLastError();
      continue;
    }
    // Non-blocking mode makes connect return at once, so that WSAPoll can bound the wait. It stays
    // on afterwards, and NetRecv and NetSendAll count on it.
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    int rc = ::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen));
    int err = rc == 0 ? 0 : ::WSAGetLastError();
    if (rc != 0 && err == WSAEWOULDBLOCK) {
      WSAPOLLFD p{s, POLLWRNORM, 0};
      rc = ::WSAPoll(&p, 1, static_cast<INT>(timeoutMs));
      if (rc > 0) {
        // The end of the wait does not mean connected: SO_ERROR holds how the attempt ended, 0 for
        // success.
        int soErr = 0;
        int len = sizeof soErr;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
        err = soErr;
      } else {
        err = rc == 0 ? WSAETIMEDOUT : ::WSAGetLastError();
      }
    }
    if (err == 0) {
      ::freeaddrinfo(list);
      r.Sock = static_cast<std::intptr_t>(s);
      r.How = eNetConnect::Ok;
      r.Error = 0;
      return r;
    }
    r.Error = err;
    if (err == WSAECONNREFUSED) r.How = eNetConnect::Refused;
    ::closesocket(s);
  }
  ::freeaddrinfo(list);
  return r;
}

// A positive result is the byte count, 0 means nothing is waiting yet, -1 means the peer closed or
// the read failed.
long NetRecv(std::intptr_t sock, std::uint8_t* buf, std::size_t size) {
  const int n = ::recv(Sock(sock), reinterpret_cast<char*>(buf), static_cast<int>(size), 0);
  if (n > 0) return n;
  if (n == 0) return -1;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

// timeoutMs bounds each wait for buffer space, not the whole send. After false, part of the data
// may already be out.
bool NetSendAll(std::intptr_t sock, const std::uint8_t* data, std::size_t size, std::uint32_t timeoutMs) {
  std::size_t done = 0;
  while (done < size) {
    const int n = ::send(Sock(sock), reinterpret_cast<const char*>(data + done), static_cast<int>(size - done), 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
      WSAPOLLFD p{Sock(sock), POLLWRNORM, 0};
      if (::WSAPoll(&p, 1, static_cast<INT>(timeoutMs)) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Only a timeout gives false: data, a hang-up and a failed poll all give true, and the next read
// tells them apart.
bool NetWaitReadable(std::intptr_t sock, std::uint32_t ms) {
  WSAPOLLFD p{Sock(sock), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, static_cast<INT>(ms)) != 0;
}

void NetClose(std::intptr_t sock) {
  if (sock >= 0) ::closesocket(Sock(sock));
}
