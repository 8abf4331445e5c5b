// The network port over Winsock: a loopback RFC 2217 server of the test's own (the codec's
// server side) takes the settings, echoes the data, then closes.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <thread>
#include <vector>

#include "link/ComPortUnit.h"
#include "link/NetPortUnit.h"

namespace {
using Bytes = std::vector<std::uint8_t>;

// Winsock must be started before a socket call and cleaned up after the last one. Declared first
// in each test, this object is destroyed last, after the server and the port.
struct WsaUp {
  WsaUp() {
    WSADATA d;
    ::WSAStartup(MAKEWORD(2, 2), &d);
  }
  ~WsaUp() { ::WSACleanup(); }
};

void SendAll(SOCKET c, const Bytes& b) {
  if (!b.empty()) ::send(c, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0);
}

// Serves one client: answers each setting with its value, echoes echoBytes data bytes, closes.
// The listener is closed at accept, so nothing is there for a reconnect.
class EchoServer {
public:
  // Listening starts before the thread does, so a client may connect to Url() as soon as the
  // constructor returns: the connection waits in the backlog until accept takes it.
  explicit EchoServer(std::size_t echoBytes) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port number stays 0 from the initialiser, so the system picks a free one at bind;
    // getsockname below reads it back for Url().
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 1);
    // The thread uses this object's members, so the object has to outlive it; the destructor's
    // join keeps that rule.
    thread_ = std::thread([this, echoBytes] {
      const SOCKET c = ::accept(listen_, nullptr, nullptr);
      ::closesocket(listen_);
      if (c == INVALID_SOCKET) return;
      CTelnetCodec codec(true);
      SendAll(c, codec.Greeting());
      std::size_t echoed = 0;
      char buf[512];
      // Counts decoded data bytes, not bytes on the socket: a 0xFF in the data travels doubled, so
      // the test's five-byte frame takes seven bytes on the wire yet adds 5 here. Negotiation and
      // settings add nothing.
      while (echoed < echoBytes) {
        const int n = ::recv(c, buf, sizeof buf, 0);
        // Zero means the client closed, a negative value an error; both end the service before the
        // full echo.
        if (n <= 0) break;
        Bytes data, reply;
        codec.Feed(reinterpret_cast<std::uint8_t*>(buf), static_cast<std::size_t>(n), data, reply);
        for (const auto& a : codec.TakeAnswers()) {
          // An RFC 2217 server answers with the client's command code raised by a fixed offset;
          // the requested value goes back unchanged, which accepts it.
          const Bytes c2 = CTelnetCodec::ComCommand(static_cast<std::uint8_t>(a.Command + kCpServerOffset), a.Value);
          reply.insert(reply.end(), c2.begin(), c2.end());
        }
        CTelnetCodec::Escape(data.data(), data.size(), reply);
        echoed += data.size();
        SendAll(c, reply);
      }
      ::shutdown(c, SD_BOTH);
      ::closesocket(c);
    });
  }
  ~EchoServer() { thread_.join(); }
  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

private:
  SOCKET listen_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(NetPortWin32, SettingsDataAndTheServersClose) {
  WsaUp wsa;
  // 0xFF is Telnet's own command byte, so it comes through intact only if both sides escape it;
  // one stands at the very end of the frame.
  const Bytes frame{0x01, 0xFF, 0x03, 0x00, 0xFF};
  EchoServer server(frame.size());
  CCOMPort port;
  ASSERT_EQ(port.Open(server.Url(), 250000, 1, 0, 8192), kComOk);
  ASSERT_EQ(port.Write(frame.data(), static_cast<std::uint32_t>(frame.size())), kComOk);
  Bytes got;
  std::uint16_t rc = kComOk;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rc == kComOk && std::chrono::steady_clock::now() < until) {
    std::uint8_t* p = nullptr;
    std::uint32_t n = 0;
    rc = port.Read(&p, &n);
    // Appended before rc is looked at again, so bytes that came with the failing last read would
    // still count.
    got.insert(got.end(), p, p + n);
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(got, frame);
  EXPECT_EQ(rc, kComReadFailed);  // the server closed after its echo
  EXPECT_FALSE(port.StillThere(100));
}

TEST(NetPortWin32, NothingListeningIsAMissingPort) {
  WsaUp wsa;
  // A port just bound and released: nothing listens there.
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::closesocket(s);
  CCOMPort port;
  EXPECT_EQ(port.Open("tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 9600, 0, 0, 8192), kComOpenFailed);
  EXPECT_TRUE(port.OpenMissing());
  EXPECT_FALSE(port.IsOpen());
}
}  // namespace
