/*
 * Runs a script against one TCP connection on its own thread, and offers small loopback probes.
 * The constructor binds and listens before it starts the thread, so a client can connect as soon
 * as it returns. Thread and destructor may both close the listener, so from then on listen_ is
 * touched only under the mutex.
 */
#include "testkit/LoopbackServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A socket bound to a port the system chose on loopback, and that port.
int BindFree(std::uint16_t* port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}
}  // namespace

LoopbackServer::LoopbackServer(std::function<void(int)> script, eListen mode) {
  listen_ = BindFree(&port_);
  ::listen(listen_, mode == eListen::OneConnection ? 1 : 4);
  const int fd = listen_;
  thread_ = std::thread([this, fd, script = std::move(script), mode] {
    const int c = ::accept(fd, nullptr, nullptr);
    if (mode == eListen::OneConnection) CloseListener();
    if (c < 0) return;
    script(c);
    ::close(c);
  });
}

LoopbackServer::~LoopbackServer() {
  {
    // Wakes an accept still waiting: a server nobody connected to goes too.
    std::lock_guard<std::mutex> lock(mutex_);
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
  }
  // Waits for the script to return, so a script that blocks holds up the destructor.
  thread_.join();
  CloseListener();
}

void LoopbackServer::CloseListener() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (listen_ >= 0) ::close(listen_);
  // Marks the listener as closed, which makes a second call harmless.
  listen_ = -1;
}

std::uint16_t FreeLoopbackPort() {
  std::uint16_t port = 0;
  ::close(BindFree(&port));
  return port;
}

bool ConnectsTo(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = Loopback(port);
  // The system completes the connection from the backlog, so this can succeed before accept; on a
  // LoopbackServer it uses up the script's one connection.
  const bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}
