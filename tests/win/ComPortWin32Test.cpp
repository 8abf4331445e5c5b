// The Windows serial port: the parts a port under Wine cannot show (line settings, device
// path, name list, the wait for sending) as plain functions, and real handles: a port the
// test script maps to a seedsim, one mapped to an echoing far end, one whose far end leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "link/ComPortUnit.h"
#include "link/ComPortWin32.h"

namespace {

struct LineCase {
  std::int32_t baud;
  std::uint8_t parity, stopBits;
};

// Every member Open must not touch, compared between two blocks.
void ExpectDriverMembersKept(const DCB& before, const DCB& after) {
  EXPECT_EQ(after.DCBlength, before.DCBlength);
  EXPECT_EQ(after.fParity, before.fParity);
  EXPECT_EQ(after.fTXContinueOnXoff, before.fTXContinueOnXoff);
  EXPECT_EQ(after.fDummy2, before.fDummy2);
  EXPECT_EQ(after.wReserved, before.wReserved);
  EXPECT_EQ(after.XonLim, before.XonLim);
  EXPECT_EQ(after.XoffLim, before.XoffLim);
  EXPECT_EQ(after.ErrorChar, before.ErrorChar);
  EXPECT_EQ(after.EofChar, before.EofChar);
  EXPECT_EQ(after.EvtChar, before.EvtChar);
  EXPECT_EQ(after.wReserved1, before.wReserved1);
}

TEST(ComPortWin32LineSettings, SetsItsMembersAndKeepsTheDriversOthers) {
  const LineCase cases[] = {
      {250000, 1, 0},  // the run's link settings: odd parity, one stop bit
      {19200, 1, 0},   // the standard ones
      {9600, 0, 2}, {115200, 2, 1}, {4800, 3, 0}, {1200, 4, 2},
  };
  // The driver's block as all ones and as all zeros: a member set by mistake shows in one.
  for (const unsigned char fill : {0xFF, 0x00}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "fill " << int(fill) << ", " << c.baud << " " << int(c.parity) << " "
                                      << int(c.stopBits));
      DCB before;
      std::memset(&before, fill, sizeof before);
      before.DCBlength = sizeof before;
      DCB dcb = before;
      ApplyLineSettings(dcb, c.baud, c.parity, c.stopBits);
      EXPECT_EQ(dcb.BaudRate, static_cast<DWORD>(c.baud));
      EXPECT_EQ(dcb.fBinary, 1u);
      EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
      EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
      EXPECT_EQ(dcb.fDtrControl, 2u);  // handshake, not enable (1)
      EXPECT_EQ(dcb.fDsrSensitivity, 0u);
      EXPECT_EQ(dcb.fOutX, 0u);  // no XON/XOFF left by another program: 0x11 and 0x13 are data
      EXPECT_EQ(dcb.fInX, 0u);
      EXPECT_EQ(dcb.fErrorChar, 0u);
      EXPECT_EQ(dcb.XonChar, 0x11);
      EXPECT_EQ(dcb.XoffChar, 0x13);
      EXPECT_EQ(dcb.fNull, 0u);
      EXPECT_EQ(dcb.fRtsControl, 0u);
      EXPECT_EQ(dcb.fAbortOnError, 0u);
      EXPECT_EQ(dcb.ByteSize, 8);
      EXPECT_EQ(dcb.Parity, c.parity);
      EXPECT_EQ(dcb.StopBits, c.stopBits);
      ExpectDriverMembersKept(before, dcb);
    }
  }
}

TEST(ComPortWin32LineSettings, TimeoutsMakeReadsReturnAtOnce) {
  const COMMTIMEOUTS t = PortTimeouts();
  EXPECT_EQ(t.ReadIntervalTimeout, MAXDWORD);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 1u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 1u);
}

TEST(ComPortWin32Write, WaitsForTheQueueToEmptyButNotPastItsLimit) {
  // A queue that empties: done.
  DWORD left = 40;
  EXPECT_TRUE(WaitUntilSent(
      [&](DWORD& q) {
        left = left > 10 ? left - 10 : 0;
        q = left;
        return true;
      },
      5000));
  EXPECT_EQ(left, 0u);
  // A driver that stops sending: given up once the limit has passed. (Each poll sleeps at
  // least 1 ms, so a wait that ignored its 30 ms limit would reach the 5000th poll, which
  // ends it here instead of hanging the test.)
  int polls = 0;
  EXPECT_FALSE(WaitUntilSent(
      [&](DWORD& q) {
        q = 7;
        return ++polls < 5000;
      },
      30));
  EXPECT_GT(polls, 1);
  EXPECT_LT(polls, 5000);
  // A queue that cannot be read: failed at once.
  polls = 0;
  EXPECT_FALSE(WaitUntilSent(
      [&](DWORD&) {
        ++polls;
        return false;
      },
      5000));
  EXPECT_EQ(polls, 1);
}

TEST(ComPortWin32DevicePath, FormsPathsUpToFifteenCharacters) {
  struct Case {
    const char* name;
    const char* path;  // "" = refused
  } cases[] = {
      {"COM1", "\\\\.\\COM1"},
      {"COM12", "\\\\.\\COM12"},
      {"COM256", "\\\\.\\COM256"},
      {"\\\\.\\COM12", "\\\\.\\COM12"},          // a backslash first: unchanged
      {"CNCA0", "\\\\.\\CNCA0"},                 // any name, not only COMn
      {"ABCDEFGHIJK", "\\\\.\\ABCDEFGHIJK"},     // 4 + 11 = 15: fits
      {"ABCDEFGHIJKL", ""},                      // 16: refused, not cut to another port
      {"\\ABCDEFGHIJKLMN", "\\ABCDEFGHIJKLMN"},  // 15 as given
      {"\\ABCDEFGHIJKLMNO", ""},
      {"", "\\\\.\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct {
      char path[kMaxDevicePathLen + 1];
      char guard[8];
    } buf;
    std::memset(&buf, 'x', sizeof buf);
    const bool ok = FormDevicePath(c.name, buf.path);
    EXPECT_EQ(ok, c.path[0] != '\0');
    EXPECT_STREQ(buf.path, c.path);
    EXPECT_EQ(std::string(buf.guard, sizeof buf.guard), std::string(sizeof buf.guard, 'x'));  // nothing written past
    EXPECT_EQ(CCOMPort::DevicePath(c.name), c.path);
  }
}

TEST(ComPortWin32List, KeepsComNamesAndSortsThemAsAPersonWould) {
  // QueryDosDeviceA's answer: NUL-terminated names, an empty name at the end.
  const char names[] = "COM3\0COM\0COMX1\0LPT1\0COM10\0CNCA0\0COM2\0COM1x\0NUL\0COM3\0COM256\0";
  std::vector<std::string> list{"stale"};
  PortNamesFromDosNames(names, sizeof names, list);
  EXPECT_EQ(list, (std::vector<std::string>{"COM1x", "COM2", "COM3", "COM3", "COM10", "COM256"}));

  // The filter alone: each kept name as the system spells it, in its order.
  const char mixed[] = "COM3\0COM\0com7\0COM10\0cOm1x\0";
  list.clear();
  FilterComNames(mixed, sizeof mixed, list);
  EXPECT_EQ(list, (std::vector<std::string>{"COM3", "com7", "COM10", "cOm1x"}));

  // Stops at the first empty name, and at the size even without one.
  const char cut[] = "COM1\0\0COM2\0";
  list.clear();
  FilterComNames(cut, sizeof cut, list);
  EXPECT_EQ(list, (std::vector<std::string>{"COM1"}));
  list.clear();
  FilterComNames("COM4COM5", 4, list);
  EXPECT_EQ(list, (std::vector<std::string>{"COM4"}));
  list.clear();
  FilterComNames("", 0, list);
  EXPECT_TRUE(list.empty());
}

TEST(ComPortWin32List, NameOrderComparesTheTrailingNumberByValue) {
  EXPECT_TRUE(PortNameLess("COM2", "COM10"));
  EXPECT_FALSE(PortNameLess("COM10", "COM2"));
  EXPECT_TRUE(PortNameLess("COM", "COM0"));
  EXPECT_TRUE(PortNameLess("CNCA0", "COM9"));
  EXPECT_FALSE(PortNameLess("COM7", "COM7"));
  // A number too long for any integer type is still ordered, not an exception.
  EXPECT_TRUE(PortNameLess("COM2", "COM123456789012345678901234567890"));
  EXPECT_TRUE(PortNameLess("COM0099", "COM100"));
  EXPECT_TRUE(PortNameLess("com5", "COM10"));  // Windows names ignore case
}

TEST(ComPortWin32List, GrowsTheBufferUntilTheSystemsAnswerFits) {
  std::vector<char> big, small;
  const std::size_t n = QueryDosNames(big, 1 << 20);
  ASSERT_GT(n, 0u);
  // Far too small at first: the same answer, not an empty one.
  EXPECT_EQ(QueryDosNames(small, 8), n);
  EXPECT_EQ(std::string(small.data(), n), std::string(big.data(), n));
}

TEST(ComPortWin32List, ListComPortsStartsFromAnEmptyListAndIsSorted) {
  std::vector<std::string> list{"stale", "COM99x"};
  ListComPorts(list);
  for (const auto& n : list) {
    ASSERT_GT(n.size(), 3u);
    EXPECT_EQ(_strnicmp(n.c_str(), "COM", 3), 0) << n;
    EXPECT_TRUE(n[3] >= '0' && n[3] <= '9') << n;
  }
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), PortNameLess));
  // The ports the test script maps are there.
  for (const char* var : {"SEEDFLASH_WIN_TEST_PORT", "SEEDFLASH_WIN_ECHO_PORT", "SEEDFLASH_WIN_GONE_PORT",
                          "SEEDFLASH_WIN_REPLUG_PORT"}) {
    const char* p = std::getenv(var);
    if (!p || !*p) continue;
    EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const std::string& n) { return _stricmp(n.c_str(), p) == 0; }))
        << p;
  }
}

TEST(ComPortWin32Status, FailuresLeaveTheObjectClosed) {
  CCOMPort port;
  std::uint8_t* data = nullptr;
  std::uint32_t count = 7;
  const std::uint8_t byte = 0x55;
  EXPECT_EQ(port.Read(&data, &count), kComReadFailed);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(port.Write(&byte, 1), kComWriteFailed);
  for (const char* name : {"COM249", "NOSUCHPORT", "COM1234567890123", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(port.Open(name, 19200, 1, 0, 8192), kComOpenFailed);
    EXPECT_FALSE(port.IsOpen());
  }
  port.Close();
  port.Close();
  EXPECT_FALSE(port.IsOpen());
}

using Bytes = std::vector<std::uint8_t>;

// One Read, which must come back at once. One that blocks cannot be called off, so it ends
// the whole program as a failure rather than hanging the stage.
std::uint16_t ReadNow(CCOMPort& port, Bytes& out) {
  std::uint8_t* data = nullptr;
  std::uint32_t count = 0;
  auto done = std::async(std::launch::async, [&] { return port.Read(&data, &count); });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "Read did not return: it waits for bytes";
    std::fprintf(stderr, "Read blocked: giving up\n");
    std::fflush(nullptr);
    std::_Exit(1);
  }
  const std::uint16_t rc = done.get();
  if (rc == kComOk) out.insert(out.end(), data, data + count);
  return rc;
}

// Collects what the port reads until n bytes are in, a Read fails, or 5 s have passed.
Bytes ReadUntil(CCOMPort& port, std::size_t n) {
  Bytes out;
  for (int i = 0; i < 500 && out.size() < n; ++i) {
    if (ReadNow(port, out) != kComOk) break;
    if (out.size() < n) ::Sleep(10);
  }
  return out;
}

Bytes AllByteValues() {
  Bytes b(256);
  for (int i = 0; i < 256; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// With a port the test script maps to a pseudo-terminal.
class MappedPort : public testing::Test {
protected:
  void SetUp() override {
    const char* p = std::getenv("SEEDFLASH_WIN_TEST_PORT");
    if (!p || !*p) GTEST_SKIP() << "SEEDFLASH_WIN_TEST_PORT not set";
    name_ = p;
  }
  std::string name_;
};

TEST_F(MappedPort, OpenReadReopenAndFailedReopen) {
  CCOMPort port;
  ASSERT_EQ(port.Open(name_, 19200, 1, 0, 8192), kComOk);
  EXPECT_TRUE(port.IsOpen());
  Bytes got;
  EXPECT_EQ(ReadNow(port, got), kComOk);  // nothing sent to us: returns at once, empty
  EXPECT_EQ(got, Bytes{});
  port.Purge();

  // Open on an open object reopens it with the new settings.
  ASSERT_EQ(port.Open(name_, 9600, 0, 0, 8192), kComOk);
  EXPECT_TRUE(port.IsOpen());
  // A queue of no bytes is refused before the driver is asked: 2, and closed.
  EXPECT_EQ(port.Open(name_, 19200, 1, 0, 0), kComQueueFailed);
  EXPECT_FALSE(port.IsOpen());
  // A failing reopen leaves it closed too.
  ASSERT_EQ(port.Open(name_, 19200, 1, 0, 8192), kComOk);
  EXPECT_EQ(port.Open("COM249", 19200, 1, 0, 8192), kComOpenFailed);
  EXPECT_FALSE(port.IsOpen());
  // And a closed port opens again, by its full device path. (No parity this time: under Wine
  // a pty refuses the same parity twice in a row unless the far end clears it in between.)
  port.Close();
  EXPECT_EQ(port.Open("\\\\.\\" + name_, 9600, 0, 0, 8192), kComOk);
  port.Close();
}

// A second handle on a port, as another program would have. Wine does not keep a serial port
// to one opener; on Windows these tests cannot run beside the port's user.
class OtherHandle {
public:
  explicit OtherHandle(const std::string& name) {
    h_ = ::CreateFileA(CCOMPort::DevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       0, nullptr);
  }
  ~OtherHandle() {
    if (ok()) ::CloseHandle(h_);
  }
  OtherHandle(const OtherHandle&) = delete;
  OtherHandle& operator=(const OtherHandle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  DCB State() const {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    EXPECT_TRUE(::GetCommState(h_, &dcb));
    return dcb;
  }
  bool SetState(DCB dcb) { return ::SetCommState(h_, &dcb) != 0; }
  bool Write(const std::vector<std::uint8_t>& bytes) {
    DWORD written = 0;
    return ::WriteFile(h_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
  }
  // Bytes received on the line and not yet read by anyone.
  DWORD Pending() const {
    DWORD errors = 0;
    COMSTAT stat{};
    return ::ClearCommError(h_, &errors, &stat) ? stat.cbInQue : 0;
  }

private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// A port the test script maps to a far end that sends every byte straight back.
class EchoPort : public testing::Test {
protected:
  void SetUp() override {
    const char* p = std::getenv("SEEDFLASH_WIN_ECHO_PORT");
    if (!p || !*p) GTEST_SKIP() << "SEEDFLASH_WIN_ECHO_PORT not set";
    name_ = p;
  }
  std::string name_;
};

TEST_F(EchoPort, LineSettingsReachTheDriver) {
  struct Case {
    std::int32_t baud;
    std::uint8_t stopBits;
  } cases[] = {{19200, 0}, {9600, 2}, {115200, 2}, {4800, 0}};
  // No parity: a pseudo-terminal drops it, so Wine cannot show it; the stop bits it keeps.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.baud << " baud, stop-bits code " << int(c.stopBits));
    CCOMPort port;
    ASSERT_EQ(port.Open(name_, c.baud, 0, c.stopBits, 8192), kComOk);
    OtherHandle other(name_);
    ASSERT_TRUE(other.ok());
    const DCB dcb = other.State();
    EXPECT_EQ(dcb.BaudRate, static_cast<DWORD>(c.baud));
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, 0);
    EXPECT_EQ(dcb.StopBits, c.stopBits);
    EXPECT_EQ(dcb.fOutX, 0u);
    EXPECT_EQ(dcb.fInX, 0u);
    const Bytes ping{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
    ASSERT_EQ(port.Write(ping.data(), static_cast<std::uint32_t>(ping.size())), kComOk);
    EXPECT_EQ(ReadUntil(port, ping.size()), ping);
  }
}

TEST_F(EchoPort, SettingsTheDriverRefusesFailOpen) {
  struct Case {
    std::uint8_t parity, stopBits;
  } cases[] = {{9, 0}, {0, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "parity " << int(c.parity) << ", stop bits " << int(c.stopBits));
    CCOMPort port;
    EXPECT_EQ(port.Open(name_, 19200, c.parity, c.stopBits, 8192), kComSetStateFailed);
    EXPECT_FALSE(port.IsOpen());
  }
}

TEST_F(EchoPort, XonXoffLeftByAnotherProgramIsClearedAndItsBytesAreData) {
  {
    // A terminal program that used XON/XOFF and left it on.
    OtherHandle other(name_);
    ASSERT_TRUE(other.ok());
    DCB dcb = other.State();
    dcb.fOutX = 1;
    dcb.fInX = 1;
    ASSERT_TRUE(other.SetState(dcb));
    const DCB left = other.State();
    ASSERT_EQ(left.fOutX, 1u) << "the driver did not keep XON/XOFF: nothing to show";
    ASSERT_EQ(left.fInX, 1u);
  }
  CCOMPort port;
  ASSERT_EQ(port.Open(name_, 19200, 0, 0, 8192), kComOk);
  {
    OtherHandle other(name_);
    ASSERT_TRUE(other.ok());
    const DCB dcb = other.State();
    EXPECT_EQ(dcb.fOutX, 0u);
    EXPECT_EQ(dcb.fInX, 0u);
  }
  // Every byte value there and back, 0x11 and 0x13 with them; then a reply as a sensor at
  // address 19 sends it, 0x13 first.
  const Bytes all = AllByteValues();
  ASSERT_EQ(port.Write(all.data(), static_cast<std::uint32_t>(all.size())), kComOk);
  EXPECT_EQ(ReadUntil(port, all.size()), all);
  const Bytes reply{0x13, 0x03, 0x02, 0x11, 0x13, 0x11, 0x13};
  ASSERT_EQ(port.Write(reply.data(), static_cast<std::uint32_t>(reply.size())), kComOk);
  EXPECT_EQ(ReadUntil(port, reply.size()), reply);
}

TEST_F(EchoPort, BytesThatArrivedBeforeOpenAreGoneAfterIt) {
  CCOMPort port;
  ASSERT_EQ(port.Open(name_, 19200, 0, 0, 8192), kComOk);
  const Bytes stale{0xA1, 0xA2, 0xA3};
  ASSERT_EQ(port.Write(stale.data(), static_cast<std::uint32_t>(stale.size())), kComOk);
  // Wait, without reading them, until the echoed bytes sit in the port's queue.
  OtherHandle other(name_);
  ASSERT_TRUE(other.ok());
  DWORD pending = 0;
  for (int i = 0; i < 300 && pending < stale.size(); ++i) {
    pending = other.Pending();
    if (pending < stale.size()) ::Sleep(10);
  }
  ASSERT_EQ(pending, stale.size()) << "the stale bytes never arrived";

  // Reopened, as a worker does to change the link settings: the old bytes are not a reply.
  ASSERT_EQ(port.Open(name_, 9600, 0, 0, 8192), kComOk);
  Bytes got;
  EXPECT_EQ(ReadNow(port, got), kComOk);
  EXPECT_EQ(got, Bytes{});
  const Bytes fresh{0xB1, 0xB2};
  ASSERT_EQ(port.Write(fresh.data(), static_cast<std::uint32_t>(fresh.size())), kComOk);
  EXPECT_EQ(ReadUntil(port, fresh.size()), fresh);
}

TEST_F(EchoPort, ReadWithNothingReceivedReturnsAtOnceEmpty) {
  CCOMPort port;
  ASSERT_EQ(port.Open(name_, 19200, 0, 0, 8192), kComOk);
  EXPECT_FALSE(port.QueueSizeRefused());
  for (int i = 0; i < 3; ++i) {
    Bytes got;
    EXPECT_EQ(ReadNow(port, got), kComOk);
    EXPECT_EQ(got, Bytes{});
  }
}

// The wait on the port: false once its time has passed with nothing come; true for an echo
// already queued and for one that comes back during the wait (sent through another handle by
// a peer thread), and then at once, not at the wait's end; what the wait took off the driver
// comes out of the next Read first, in order with the rest.
TEST_F(EchoPort, WaitReadableWaitsForTheFirstByteAndLosesNone) {
  CCOMPort port;
  ASSERT_EQ(port.Open(name_, 19200, 0, 0, 8192), kComOk);
  EXPECT_FALSE(port.WaitReadable(0));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(port.WaitReadable(150));
  // The system's timer may end a wait a tick before a finer clock says.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(120));

  const Bytes queued = AllByteValues();
  ASSERT_EQ(port.Write(queued.data(), static_cast<std::uint32_t>(queued.size())), kComOk);
  {
    OtherHandle other(name_);
    ASSERT_TRUE(other.ok());
    for (int i = 0; i < 300 && other.Pending() < queued.size(); ++i) ::Sleep(10);
    ASSERT_EQ(other.Pending(), queued.size()) << "the echo never arrived";
  }
  EXPECT_TRUE(port.WaitReadable(20000));
  EXPECT_EQ(ReadUntil(port, queued.size()), queued);

  const Bytes later{0x13, 0x03, 0x02, 0x11, 0x13};
  std::thread peer([&] {
    ::Sleep(300);
    OtherHandle other(name_);
    EXPECT_TRUE(other.Write(later));
  });
  const auto t1 = std::chrono::steady_clock::now();
  const bool woke = port.WaitReadable(60000);
  const auto waited = std::chrono::steady_clock::now() - t1;
  peer.join();
  EXPECT_TRUE(woke);
  EXPECT_LT(waited, std::chrono::seconds(30)) << "the wait ran to its end, past the bytes";
  EXPECT_EQ(ReadUntil(port, later.size()), later);
  Bytes more;
  EXPECT_EQ(ReadNow(port, more), kComOk);
  EXPECT_EQ(more, Bytes{});
}

// A port whose far end goes away while it is open, as an unplugged adapter would: the test
// script maps it to an echoing far end that leaves on a magic byte run.
TEST(GonePort, ReadAndWriteFailOnceTheFarEndIsGone) {
  const char* p = std::getenv("SEEDFLASH_WIN_GONE_PORT");
  if (!p || !*p) GTEST_SKIP() << "SEEDFLASH_WIN_GONE_PORT not set";
  CCOMPort port;
  ASSERT_EQ(port.Open(p, 19200, 0, 0, 8192), kComOk);
  const Bytes hello{0x55, 0xAA};
  ASSERT_EQ(port.Write(hello.data(), static_cast<std::uint32_t>(hello.size())), kComOk);
  ASSERT_EQ(ReadUntil(port, hello.size()), hello) << "no far end";

  const Bytes leave{0xA5, 'G', 'O', 'N', 'E', 0x5A};
  port.Write(leave.data(), static_cast<std::uint32_t>(leave.size()));  // may already see it gone
  // Reads go on returning nothing until the far end has gone, then fail, every time.
  std::uint16_t rc = kComOk;
  Bytes got;
  for (int i = 0; i < 500 && rc == kComOk; ++i) {
    rc = ReadNow(port, got);
    if (rc == kComOk) ::Sleep(10);
  }
  EXPECT_EQ(rc, kComReadFailed) << "a line that went away reads as silence";
  EXPECT_EQ(ReadNow(port, got), kComReadFailed);
  EXPECT_EQ(port.Write(hello.data(), static_cast<std::uint32_t>(hello.size())), kComWriteFailed);
  // Nothing answers there, and nothing opens under its name again: gone, and closed.
  EXPECT_FALSE(port.StillThere());
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.Write(hello.data(), static_cast<std::uint32_t>(hello.size())), kComWriteFailed);
}

// A port whose device drops off for a moment and is back under its name: the test script
// maps it to an echoing far end that, on a magic byte run, re-creates its line behind the
// same name. The port's reads fail, it is found still there, opened again at its settings,
// and carries bytes as before.
TEST(ReplugPort, FoundStillThereAndOpenedAgain) {
  const char* p = std::getenv("SEEDFLASH_WIN_REPLUG_PORT");
  if (!p || !*p) GTEST_SKIP() << "SEEDFLASH_WIN_REPLUG_PORT not set";
  CCOMPort port;
  ASSERT_EQ(port.Open(p, 19200, 0, 2, 8192), kComOk);
  const Bytes hello{0x55, 0xAA};
  ASSERT_EQ(port.Write(hello.data(), static_cast<std::uint32_t>(hello.size())), kComOk);
  ASSERT_EQ(ReadUntil(port, hello.size()), hello) << "no far end";
  // A line that still answers is left as it is.
  EXPECT_TRUE(port.StillThere());
  ASSERT_EQ(port.Write(hello.data(), static_cast<std::uint32_t>(hello.size())), kComOk);
  ASSERT_EQ(ReadUntil(port, hello.size()), hello);

  const Bytes back{0xA5, 'B', 'A', 'C', 'K', 0x5A};
  port.Write(back.data(), static_cast<std::uint32_t>(back.size()));
  std::uint16_t rc = kComOk;
  Bytes got;
  for (int i = 0; i < 500 && rc == kComOk; ++i) {
    rc = ReadNow(port, got);
    if (rc == kComOk) ::Sleep(10);
  }
  ASSERT_EQ(rc, kComReadFailed) << "the line never dropped";
  EXPECT_TRUE(port.StillThere());
  ASSERT_TRUE(port.IsOpen());
  ASSERT_EQ(port.Write(hello.data(), static_cast<std::uint32_t>(hello.size())), kComOk);
  EXPECT_EQ(ReadUntil(port, hello.size()), hello);
  OtherHandle other(p);
  ASSERT_TRUE(other.ok());
  const DCB dcb = other.State();
  EXPECT_EQ(dcb.BaudRate, 19200u);
  EXPECT_EQ(dcb.StopBits, 2);
  port.Close();
}

// Access denied right after this process closed the same device: tried again for a moment.
// Shown on short file paths (Wine keeps no serial port to one opener): a folder refuses
// opening as a file with "access denied", as a busy driver does; a plain file is no serial
// port, so an Open that got the handle stops at the line settings (4), not at the opening.
TEST(ComPortWin32Reopen, DeniedRightAfterOurCloseIsTriedAgainForAMoment) {
  const char* const kPath = "C:\\sf22reo";
  const char* const kOther = "C:\\sf22oth";
  const std::string name = std::string("\\\\?\\") + kPath, other = std::string("\\\\?\\") + kOther;
  ASSERT_LE(name.size(), kMaxDevicePathLen);
  auto makeFile = [](const char* path) {
    ::RemoveDirectoryA(path);
    const HANDLE f = ::CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(f);
    return true;
  };
  auto makeFolder = [](const char* path) { return ::DeleteFileA(path) && ::CreateDirectoryA(path, nullptr); };
  if (!makeFile(kPath) || !makeFile(kOther)) GTEST_SKIP() << "C:\\ is not writable here (Wine's is)";

  CCOMPort port;
  // The queue size a file cannot take is no failure; the line settings it has not are.
  ASSERT_EQ(port.Open(name, 19200, 0, 0, 8192), kComGetStateFailed);
  EXPECT_TRUE(port.QueueSizeRefused());
  EXPECT_FALSE(port.IsOpen());

  // Refused right after that close: tried again until the moment is over, then 1.
  ASSERT_TRUE(makeFolder(kPath));
  const DWORD t0 = ::GetTickCount();
  EXPECT_EQ(port.Open(name, 19200, 0, 0, 8192), kComOpenFailed);
  EXPECT_GE(::GetTickCount() - t0, 150u) << "given up at the first refusal";
  EXPECT_FALSE(port.IsOpen());

  // After closing another device, the same refusal is final at once.
  ASSERT_EQ(port.Open(other, 19200, 0, 0, 8192), kComGetStateFailed);
  EXPECT_EQ(port.Open(name, 19200, 0, 0, 8192), kComOpenFailed);

  ::RemoveDirectoryA(kPath);
  ::DeleteFileA(kOther);
}

}  // namespace
