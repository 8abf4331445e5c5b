#pragma once
// The few socket calls the network port needs, one file per platform (NetSocketPosix.cpp,
// NetSocketWin32.cpp) behind this header; CMake picks it. Sockets are non-blocking, no delay.
#include <cstddef>
#include <cstdint>
#include <string>

enum class eNetConnect { Ok, Refused, UnknownHost, Failed };

struct sNetConnectResult {
  std::intptr_t Sock = -1;
  eNetConnect How = eNetConnect::Failed;
  int Error = 0;  // the system's error number
};

// Tries each address of the host in turn, each bounded by timeoutMs.
sNetConnectResult NetConnect(const std::string& host, std::uint16_t port, std::uint32_t timeoutMs);
// Bytes read (> 0), 0 when none are there now, -1 when the connection is closed or failed.
long NetRecv(std::intptr_t sock, std::uint8_t* buf, std::size_t size);
// All of them, waiting for room up to timeoutMs; false: failed or closed.
bool NetSendAll(std::intptr_t sock, const std::uint8_t* data, std::size_t size, std::uint32_t timeoutMs);
// True when bytes (or a close, or an error) are there to read, within ms.
bool NetWaitReadable(std::intptr_t sock, std::uint32_t ms);
void NetClose(std::intptr_t sock);
