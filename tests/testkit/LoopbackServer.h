#pragma once
// A scripted TCP server on loopback for the network port's tests, and small socket helpers.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Listens on a free loopback port; the script gets the one accepted connection, closed after
// it. OneConnection: the listener goes at accept, so a client that reconnects finds nobody;
// UntilGone: it listens until the server goes.
class LoopbackServer {
public:
  enum class eListen { UntilGone, OneConnection };
  explicit LoopbackServer(std::function<void(int)> script, eListen mode = eListen::UntilGone);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // scheme "tcp" or "rfc2217": the address a network port opens.
  std::string Url(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(port_); }

private:
  void CloseListener();

  std::mutex mutex_;  // the listener is closed by whichever side comes first
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A TCP port nobody uses now: bound to port 0, the number the system gave, released.
std::uint16_t FreeLoopbackPort();
// Connects to a loopback port and closes again at once; false when nothing listens there.
bool ConnectsTo(std::uint16_t port);
