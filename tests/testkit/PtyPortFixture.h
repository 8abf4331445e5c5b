#pragma once
// A CCOMPort opened on the slave of a pty pair, the master played by a ScriptedPeer, and
// short end-of-frame silences so exchanges stay quick.
#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "testkit/ScriptedPeer.h"
#include "common/GlobalsUnit.h"
#include "link/ComPortUnit.h"
#include "proto/ReceptionUnit.h"
#include "testkit/PtyPair.h"

// Margins are wide on purpose: the machine is shared, and a thread (the client's or the
// peer's) may be held up for kStallMs at any moment; no verdict may hang on that.
constexpr int kStallMs = 300;
constexpr int kEofMs = 100;                          // end-of-frame silence for both protocols
constexpr int kShortGapMs = 10;                      // inside a frame ...
constexpr int kJoinEofMs = kShortGapMs + 2 * kStallMs + 90;  // ... under this setting, even held up
constexpr int kLongGapMs = kEofMs + 2 * kStallMs;    // past the end of a frame under kEofMs
constexpr std::uint32_t kReplyTimeoutMs = 1500;      // never reached by a peer that answers
constexpr std::uint32_t kSilentTimeoutMs = 2 * kStallMs;  // waited out by silent-device tests

inline std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One exchange as a test sees it: verdict, the bytes collected, how long it took, and what the
// line reported of it.
struct Exchange {
  eProtoResult result;
  Bytes reply;
  std::int64_t ms;
  sLineReport report;
};

// Runs MbTransact or BlTransact on line (with a reply buffer of their limit) and times it.
template <std::uint16_t Limit, class Transact>
Exchange TimedTransact(Transact transact, CLineContext& line, CCOMPort& port, const Bytes& request,
                       std::uint32_t timeout) {
  static thread_local std::uint8_t reply[Limit];
  std::uint16_t len = 0xBEEF;  // must be overwritten
  const std::int64_t t0 = NowMs();
  const sExchangeOutcome out =
      transact(line, port, timeout, request.data(), static_cast<std::uint16_t>(request.size()), reply, len);
  const std::int64_t ms = NowMs() - t0;
  EXPECT_LE(len, Limit);
  return {out.Result, Bytes(reply, reply + std::min<std::uint16_t>(len, Limit)), ms, out.Report};
}

class PtyPortTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    ResetProtoSettings();
    sProtoSettings.ModbusEofTimeout = kEofMs;
    sProtoSettings.BootloaderEofTimeout = kEofMs;
    // Opened before the port, only to look at its input queue.
    spy_ = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(spy_, 0);
    ASSERT_EQ(port.Open(pty.slavePath(), 250000, 1, 0, 8192), kComOk);
  }
  void TearDown() override {
    peer.Join();
    port.Close();
    if (spy_ >= 0) ::close(spy_);
    ResetProtoSettings();
  }

  // Bytes that have reached the port's side and wait to be read.
  int InputQueued() const {
    int n = -1;
    ::ioctl(spy_, TIOCINQ, &n);
    return n;
  }
  // Waits (up to 3 s) until at least n bytes wait on the port's side.
  bool WaitQueued(int n) const {
    for (int i = 0; i < 300; ++i) {
      if (InputQueued() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  PtyPair pty;
  // The line as one run knows it; every test starts with a fresh one.
  CLineContext line;
  CCOMPort port;
  ScriptedPeer peer{pty};

private:
  int spy_ = -1;
};
