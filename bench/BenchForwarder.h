#pragma once
// The benchmark's network mode: a small RFC 2217 server on loopback in front of the bus's
// pseudo-terminal, in the bus's process. It sets the link settings its client asks for on
// the terminal and forwards the bytes both ways; a new client takes over from the last.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

class CBenchForwarder {
public:
  ~CBenchForwarder() { Stop(); }
  // Listens on 127.0.0.1 at a port the system picks; false when it cannot.
  bool Start(const std::string& ttyPath);
  void Stop();
  std::uint16_t Port() const { return port_; }

private:
  void Serve();
  void Session(int client);

  std::string tty_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
