#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "testkit/RefCrc.h"
#include "link/ComPortUnit.h"
#include "testkit/PtyPair.h"

namespace {

constexpr std::int32_t kQueue = 8192;

// Collects what the port reads until n bytes are in or 3 s have passed.
Bytes ReadUntil(CCOMPort& port, std::size_t n) {
  Bytes out;
  for (int i = 0; i < 300 && out.size() < n; ++i) {
    std::uint8_t* data = nullptr;
    std::uint32_t count = 0;
    if (port.Read(&data, &count) != kComOk) break;
    out.insert(out.end(), data, data + count);
    if (out.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

Bytes AllByteValues() {
  Bytes b(256);
  for (int i = 0; i < 256; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// Leaves the line the way another program might have: split speeds, 7 bits, parity, two
// stop bits, flow control, canonical mode with echo and every translation switched on.
void DirtyLine(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  struct termios2 t {};
  ASSERT_EQ(::ioctl(fd, TCGETS2, &t), 0);
  t.c_cflag &= ~(CBAUD | CIBAUD | CSIZE);
  t.c_cflag |= B4800 | (B1200 << IBSHIFT) | CS7 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
  t.c_iflag |= ICRNL | INLCR | IXON | IXOFF | ISTRIP | INPCK | PARMRK;
  t.c_oflag |= OPOST | ONLCR | OCRNL;
  t.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
  ASSERT_EQ(::ioctl(fd, TCSETS2, &t), 0);
  ::close(fd);
}

struct termios2 MasterTermios(const PtyPair& pty) {
  struct termios2 t {};
  ::ioctl(pty.master(), TCGETS2, &t);
  return t;
}

class ComPortTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(pty.ok()); }
  PtyPair pty;
};

TEST_F(ComPortTest, OpenReopenCloseLifeCycle) {
  CCOMPort port;
  EXPECT_FALSE(port.IsOpen());
  ASSERT_EQ(port.Open(pty.slavePath(), 250000, 1, 0, kQueue), kComOk);
  EXPECT_TRUE(port.IsOpen());

  // Reopening the same object must let go of the port first, or its own lock would refuse it.
  ASSERT_EQ(port.Open(pty.slavePath(), 9600, 0, 2, kQueue), kComOk);
  EXPECT_TRUE(port.IsOpen());
  EXPECT_EQ(pty.line().baud, 9600u);
  EXPECT_TRUE(pty.line().cstopb);

  port.Close();
  EXPECT_FALSE(port.IsOpen());
  port.Close();
  EXPECT_FALSE(port.IsOpen());

  ASSERT_EQ(port.Open(pty.slavePath(), 19200, 1, 0, kQueue), kComOk);
  EXPECT_TRUE(port.IsOpen());
  ASSERT_EQ(port.Write(Bytes{0x5A}.data(), 1), kComOk);
  EXPECT_EQ(pty.receive(2000), Bytes{0x5A});
}

TEST_F(ComPortTest, NameWithoutSlashIsLookedUpUnderDev) {
  const std::string path = pty.slavePath();
  ASSERT_EQ(path.rfind("/dev/", 0), 0u);
  CCOMPort port;
  EXPECT_EQ(port.Open(path.substr(5), 250000, 1, 0, kQueue), kComOk);
  EXPECT_TRUE(port.IsOpen());
}

struct FailedOpen {
  const char* name;
  friend void PrintTo(const FailedOpen& c, std::ostream* os) { *os << c.name; }
  std::string port;
  std::int32_t baud;
  std::uint8_t parity, stopBits;
  std::uint16_t status;
};

class ComPortFailedOpen : public ComPortTest, public ::testing::WithParamInterface<FailedOpen> {};

// Every failing Open ends closed, also when the object was open before, and leaves the
// device free for the next opener.
TEST_P(ComPortFailedOpen, GivesItsStatusAndEndsClosed) {
  const FailedOpen& c = GetParam();
  const std::string name = c.port.empty() ? pty.slavePath() : c.port == "-" ? std::string() : c.port;
  CCOMPort port;
  ASSERT_EQ(port.Open(pty.slavePath(), 250000, 1, 0, kQueue), kComOk);
  EXPECT_EQ(port.Open(name, c.baud, c.parity, c.stopBits, kQueue), c.status);
  EXPECT_FALSE(port.IsOpen());
  std::uint8_t* data = nullptr;
  std::uint32_t count = 77;
  EXPECT_EQ(port.Read(&data, &count), kComReadFailed);
  EXPECT_EQ(count, 0u);

  CCOMPort other;
  EXPECT_EQ(other.Open(pty.slavePath(), 19200, 1, 0, kQueue), kComOk);
}

INSTANTIATE_TEST_SUITE_P(
    ComPort, ComPortFailedOpen,
    ::testing::Values(FailedOpen{"missing_device", "/dev/seedflash-no-such-tty", 19200, 1, 0, kComOpenFailed},
                      FailedOpen{"missing_relative_name", "seedflash-no-such-tty", 19200, 1, 0, kComOpenFailed},
                      FailedOpen{"empty_name", "-", 19200, 1, 0, kComOpenFailed},
                      FailedOpen{"not_a_terminal", "/dev/null", 19200, 1, 0, kComGetStateFailed},
                      FailedOpen{"one_and_a_half_stop_bits", "", 19200, 1, 1, kComSetStateFailed},
                      FailedOpen{"unknown_stop_bits_code", "", 19200, 1, 3, kComSetStateFailed},
                      FailedOpen{"unknown_parity_code", "", 19200, 5, 0, kComSetStateFailed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ComPortTest, SecondObjectCannotOpenAHeldPort) {
  CCOMPort holder, second;
  ASSERT_EQ(holder.Open(pty.slavePath(), 250000, 1, 0, kQueue), kComOk);
  EXPECT_EQ(second.Open(pty.slavePath(), 250000, 1, 0, kQueue), kComOpenFailed);
  EXPECT_FALSE(second.IsOpen());

  // The refused opener must not have disturbed the holder.
  ASSERT_EQ(holder.Write(Bytes{0x11, 0x22}.data(), 2), kComOk);
  EXPECT_EQ(pty.receive(2000), (Bytes{0x11, 0x22}));

  holder.Close();
  EXPECT_EQ(second.Open(pty.slavePath(), 250000, 1, 0, kQueue), kComOk);
}

// Another process tries the port: refused while this one holds it, allowed after Close.
TEST_F(ComPortTest, AnotherProcessCannotOpenAHeldPort) {
  auto openInChild = [&]() -> int {
    const pid_t pid = ::fork();
    if (pid == 0) {
      CCOMPort port;
      const std::uint16_t rc = port.Open(pty.slavePath(), 250000, 1, 0, kQueue);
      port.Close();
      ::_exit(rc > 255 ? 255 : rc);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };

  CCOMPort holder;
  ASSERT_EQ(holder.Open(pty.slavePath(), 250000, 1, 0, kQueue), kComOk);
  EXPECT_EQ(openInChild(), kComOpenFailed);
  EXPECT_TRUE(holder.IsOpen());
  holder.Close();
  EXPECT_EQ(openInChild(), kComOk);
}

struct LineCase {
  const char* name;
  friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
  std::int32_t baud;
  std::uint8_t parity, stopBits;
  bool parodd, cmspar, cstopb;
};

class ComPortLine : public ComPortTest, public ::testing::WithParamInterface<LineCase> {};

// Whatever the line was left with, Open sets speed (both directions), parity, stop bits and
// 8 data bits. The pty keeps PARODD and CMSPAR but clears PARENB, so none and even look alike.
TEST_P(ComPortLine, SettingsReachTheOtherEnd) {
  const LineCase& c = GetParam();
  DirtyLine(pty.slavePath());
  CCOMPort port;
  ASSERT_EQ(port.Open(pty.slavePath(), c.baud, c.parity, c.stopBits, kQueue), kComOk);
  const PtyPair::Line l = pty.line();
  EXPECT_EQ(l.baud, static_cast<std::uint32_t>(c.baud));
  EXPECT_EQ(l.parodd, c.parodd);
  EXPECT_EQ(l.cmspar, c.cmspar);
  EXPECT_EQ(l.cstopb, c.cstopb);
  EXPECT_EQ(l.csize, 8);
  EXPECT_EQ(MasterTermios(pty).c_ispeed, static_cast<std::uint32_t>(c.baud)) << "receive speed";
  EXPECT_EQ(MasterTermios(pty).c_cflag & CRTSCTS, 0u) << "hardware flow control";
}

INSTANTIATE_TEST_SUITE_P(ComPort, ComPortLine,
                         ::testing::Values(LineCase{"b250000_odd_1", 250000, 1, 0, true, false, false},
                                           LineCase{"b19200_odd_1", 19200, 1, 0, true, false, false},
                                           LineCase{"b9600_none_2", 9600, 0, 2, false, false, true},
                                           LineCase{"b115200_mark_1", 115200, 3, 0, true, true, false},
                                           LineCase{"b57600_space_1", 57600, 4, 0, false, true, false},
                                           LineCase{"b38400_even_2", 38400, 2, 2, false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames are binary: no byte may be translated, swallowed as flow control, stripped to 7
// bits or echoed back, even on a line left in a cooked state.
TEST_F(ComPortTest, EveryByteValuePassesUnchangedBothWays) {
  DirtyLine(pty.slavePath());
  CCOMPort port;
  ASSERT_EQ(port.Open(pty.slavePath(), 250000, 1, 0, kQueue), kComOk);
  const Bytes all = AllByteValues();

  ASSERT_TRUE(pty.send(all));
  EXPECT_EQ(ReadUntil(port, all.size()), all);

  ASSERT_EQ(port.Write(all.data(), static_cast<std::uint32_t>(all.size())), kComOk);
  EXPECT_EQ(pty.receive(2000), all);  // nothing echoed either
}

TEST_F(ComPortTest, ReadWithNothingReceivedReturnsAtOnce) {
  CCOMPort port;
  ASSERT_EQ(port.Open(pty.slavePath(), 250000, 1, 0, kQueue), kComOk);
  auto read = std::async(std::launch::async, [&] {
    std::uint8_t* data = nullptr;
    std::uint32_t count = 99;
    const std::uint16_t rc = port.Read(&data, &count);
    return std::make_pair(rc, count);
  });
  if (read.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    pty.send({0x00});  // release the blocked read so the test can end
    ADD_FAILURE() << "Read waited for data";
  }
  const auto [rc, count] = read.get();
  EXPECT_EQ(rc, kComOk);
  EXPECT_EQ(count, 0u);
}

TEST_F(ComPortTest, WriteReachesTheOtherEnd) {
  CCOMPort port;
  ASSERT_EQ(port.Open(pty.slavePath(), 250000, 1, 0, kQueue), kComOk);
  Bytes big(8192);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + 3);
  ASSERT_EQ(port.Write(big.data(), static_cast<std::uint32_t>(big.size())), kComOk);
  EXPECT_EQ(pty.receive(3000), big);
}

TEST_F(ComPortTest, LineThatWentAwayIsAReadFailureNotSilence) {
  CCOMPort port;
  ASSERT_EQ(port.Open(pty.slavePath(), 250000, 1, 0, kQueue), kComOk);
  std::uint8_t* data = nullptr;
  std::uint32_t count = 99;
  ASSERT_EQ(port.Read(&data, &count), kComOk);
  EXPECT_EQ(count, 0u);
  pty.hangUp();
  count = 99;
  EXPECT_EQ(port.Read(&data, &count), kComReadFailed);
  EXPECT_EQ(count, 0u);
}

// The wait on the port: false only once the time has passed with nothing come; true for
// bytes queued before it, bytes that come during it and a line that hung up (the read tells).
// A wait that should end early is given seconds, so only a wrong answer fails it.
TEST_F(ComPortTest, WaitReadableWithNothingSentTakesItsTimeAndSaysNo) {
  CCOMPort port;
  ASSERT_EQ(port.Open(pty.slavePath(), 19200, 0, 0, kQueue), kComOk);
  EXPECT_FALSE(port.WaitReadable(0));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(port.WaitReadable(150));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
}

TEST_F(ComPortTest, WaitReadableSaysYesForBytesAlreadyThere) {
  CCOMPort port;
  ASSERT_EQ(port.Open(pty.slavePath(), 19200, 0, 0, kQueue), kComOk);
  ASSERT_TRUE(pty.send({0x11, 0x13}));
  for (int i = 0; i < 300 && pty.pendingAtSlave() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(port.WaitReadable(0));
  EXPECT_TRUE(port.WaitReadable(10000));
  EXPECT_EQ(ReadUntil(port, 2), (Bytes{0x11, 0x13}));
  EXPECT_FALSE(port.WaitReadable(20));  // read, so nothing is left to wait for
}

TEST_F(ComPortTest, WaitReadableWakesWhenBytesComeDuringIt) {
  CCOMPort port;
  ASSERT_EQ(port.Open(pty.slavePath(), 19200, 0, 0, kQueue), kComOk);
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pty.send({0x01, 0x03, 0x02});
  });
  const bool woke = port.WaitReadable(20000);
  peer.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(ReadUntil(port, 3), (Bytes{0x01, 0x03, 0x02}));
}

TEST_F(ComPortTest, WaitReadableOnAHungUpLineLeavesItToTheRead) {
  CCOMPort port;
  ASSERT_EQ(port.Open(pty.slavePath(), 19200, 0, 0, kQueue), kComOk);
  pty.hangUp();
  EXPECT_TRUE(port.WaitReadable(20000));
  std::uint8_t* data = nullptr;
  std::uint32_t count = 99;
  EXPECT_EQ(port.Read(&data, &count), kComReadFailed);
}

// After a failed read or write the port tells whether the device is still there. A line
// that still answers stays as it is; a device that went and is back under its name (a USB
// adapter that dropped off for a moment; here the port is named by a link that is pointed at
// a new pty before the old one hangs up) is opened there again at the same settings; a
// device gone for good is not, and the port ends closed.
TEST_F(ComPortTest, StillThereKeepsAHealthyLineAsItIs) {
  CCOMPort port;
  ASSERT_EQ(port.Open(pty.slavePath(), 19200, 1, 0, kQueue), kComOk);
  ASSERT_TRUE(pty.send({0xC2, 0xC3}));
  for (int i = 0; i < 300 && pty.pendingAtSlave() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(pty.pendingAtSlave(), 2);
  EXPECT_TRUE(port.StillThere());
  EXPECT_TRUE(port.IsOpen());
  // Not opened again: what had arrived is still there to read.
  EXPECT_EQ(ReadUntil(port, 2), (Bytes{0xC2, 0xC3}));
  ASSERT_EQ(port.Write(Bytes{0xD1}.data(), 1), kComOk);
  EXPECT_EQ(pty.receive(2000), Bytes{0xD1});
}

TEST_F(ComPortTest, StillThereOpensADeviceBackUnderItsNameAgain) {
  char tmpl[] = "/tmp/seedflash-link-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, link = dir + "/ttyUSB0", fresh = dir + "/fresh";
  ASSERT_EQ(::symlink(pty.slavePath().c_str(), link.c_str()), 0);
  CCOMPort port;
  ASSERT_EQ(port.Open(link, 19200, 2, 2, kQueue), kComOk);

  PtyPair back;
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(::symlink(back.slavePath().c_str(), fresh.c_str()), 0);
  ASSERT_EQ(::rename(fresh.c_str(), link.c_str()), 0);
  pty.hangUp();
  std::uint8_t* data = nullptr;
  std::uint32_t count = 0;
  ASSERT_EQ(port.Read(&data, &count), kComReadFailed) << "the old line did not fail";

  EXPECT_TRUE(port.StillThere());
  EXPECT_TRUE(port.IsOpen());
  const PtyPair::Line l = back.line();
  EXPECT_EQ(l.baud, 19200u);
  EXPECT_TRUE(l.cstopb);
  EXPECT_FALSE(l.parodd);  // even parity: the pty shows neither odd nor stick parity
  EXPECT_FALSE(l.cmspar);
  EXPECT_EQ(l.csize, 8);
  ASSERT_TRUE(back.send({0xE1, 0xE2}));
  EXPECT_EQ(ReadUntil(port, 2), (Bytes{0xE1, 0xE2}));
  ASSERT_EQ(port.Write(Bytes{0xF1}.data(), 1), kComOk);
  EXPECT_EQ(back.receive(2000), Bytes{0xF1});

  port.Close();
  ::unlink(link.c_str());
  ::rmdir(dir.c_str());
}

TEST_F(ComPortTest, StillThereGivesUpOnADeviceGoneForGood) {
  CCOMPort port;
  ASSERT_EQ(port.Open(pty.slavePath(), 250000, 1, 0, kQueue), kComOk);
  pty.hangUp();
  EXPECT_EQ(port.Write(Bytes{0x01}.data(), 1), kComWriteFailed);
  EXPECT_FALSE(port.StillThere(100));
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.Write(Bytes{0x01}.data(), 1), kComWriteFailed);
  EXPECT_FALSE(port.StillThere(0)) << "a closed port is nowhere";
}

TEST_F(ComPortTest, PurgeDiscardsUnreadInput) {
  CCOMPort port;
  ASSERT_EQ(port.Open(pty.slavePath(), 250000, 1, 0, kQueue), kComOk);
  ASSERT_TRUE(pty.send({0xA1, 0xA2, 0xA3}));
  int queued = 0;
  for (int i = 0; i < 300 && queued < 3; ++i) {
    queued = pty.pendingAtSlave();
    if (queued < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(queued, 3) << "the stale bytes never arrived";

  port.Purge();
  std::uint8_t* data = nullptr;
  std::uint32_t count = 99;
  EXPECT_EQ(port.Read(&data, &count), kComOk);
  EXPECT_EQ(count, 0u);

  ASSERT_TRUE(pty.send({0xB1, 0xB2}));
  EXPECT_EQ(ReadUntil(port, 2), (Bytes{0xB1, 0xB2}));
}

TEST_F(ComPortTest, AbsurdQueueSizeIsAStatusWordNotAnException) {
  CCOMPort port;
  for (const std::int32_t queue : {INT32_MAX, 1 << 30, 0, -1}) {
    SCOPED_TRACE(queue);
    std::uint16_t rc = 0xFFFF;
    EXPECT_NO_THROW(rc = port.Open(pty.slavePath(), 19200, 1, 0, queue));
    EXPECT_EQ(rc, kComQueueFailed);
    EXPECT_FALSE(port.IsOpen());
  }
  EXPECT_EQ(port.Open(pty.slavePath(), 19200, 1, 0, kQueue), kComOk);
}

// How long Write waits for room: a pseudo-terminal reports room at once even when full, so
// the wait itself shows only on a real line; its size is checked here.
TEST(ComPortDrainWait, GrowsWithTheFrameAndShrinksWithTheBaudRate) {
  // 11 bits a byte plus a second: 8192 bytes at 19200 baud are about 4.7 s on the line.
  EXPECT_EQ(DrainWaitMs(8192, 19200), 4694 + 1000);
  EXPECT_EQ(DrainWaitMs(1, 250000), 1 + 1000);
  EXPECT_EQ(DrainWaitMs(0, 19200), 1000);
  EXPECT_GT(DrainWaitMs(8192, 1200), DrainWaitMs(8192, 19200));
  EXPECT_EQ(DrainWaitMs(0xFFFFFFFFu, 1), 0x7FFFFFFF);  // capped, never negative
  EXPECT_EQ(DrainWaitMs(100, 0), DrainWaitMs(100, 1));
}

TEST(ComPortClosed, OperationsFailWithTheirStatusWords) {
  CCOMPort port;
  std::uint8_t* data = nullptr;
  std::uint32_t count = 5;
  EXPECT_EQ(port.Read(&data, &count), kComReadFailed);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(port.Write(Bytes{1, 2}.data(), 2), kComWriteFailed);
  EXPECT_FALSE(port.StillThere(0));
  EXPECT_TRUE(port.WaitReadable(10000));  // at once: the read tells
  port.Purge();
  port.Close();
  EXPECT_FALSE(port.IsOpen());
}

struct PathCase {
  std::string name, path;
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

class DevicePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(DevicePathTest, NameMapsToDevice) { EXPECT_EQ(CCOMPort::DevicePath(GetParam().name), GetParam().path); }

INSTANTIATE_TEST_SUITE_P(ComPort, DevicePathTest,
                         ::testing::Values(PathCase{"/dev/x", "/dev/x"}, PathCase{"/dev/pts/3", "/dev/pts/3"},
                                           PathCase{"ttyUSB0", "/dev/ttyUSB0"}, PathCase{"COM1", "/dev/ttyS0"},
                                           PathCase{"COM12", "/dev/ttyS11"}, PathCase{"com7", "/dev/ttyS6"},
                                           PathCase{"Com3", "/dev/ttyS2"}, PathCase{"COMX1", "/dev/COMX1"},
                                           PathCase{"COM", "/dev/COM"}));

// A fake /sys/class/tty: an entry per device, with device/driver where a driver backs it.
class ListComPortsTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/seedflash-sysfs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    tty_ = root_ / "class" / "tty";
    std::filesystem::create_directories(tty_);
    std::filesystem::create_directories(root_ / "drivers" / "serial");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void Entry(const std::string& name, bool driver, const char* type = nullptr) {
    const auto dir = tty_ / name;
    std::filesystem::create_directories(dir / "device");
    if (driver) std::filesystem::create_directory_symlink(root_ / "drivers" / "serial", dir / "device" / "driver");
    if (type) std::ofstream(dir / "type") << type << "\n";
  }

  std::filesystem::path root_, tty_;
};

TEST_F(ListComPortsTest, KeepsDriverBackedSerialDevicesOnly) {
  Entry("ttyUSB0", true);
  Entry("ttyACM0", true);
  Entry("ttyS0", true, "4");   // a UART is there
  Entry("ttyS1", true, "0");   // registered by the legacy driver, no UART behind it
  Entry("ttyUSB1", false);     // device directory without a driver
  std::filesystem::create_directories(tty_ / "tty1");
  std::filesystem::create_directories(tty_ / "ptmx");
  // Real sysfs entries are links into the device tree.
  std::filesystem::create_directories(root_ / "devices" / "usb" / "ttyUSB3" / "device");
  std::filesystem::create_directory_symlink(root_ / "drivers" / "serial",
                                            root_ / "devices" / "usb" / "ttyUSB3" / "device" / "driver");
  std::filesystem::create_directory_symlink(root_ / "devices" / "usb" / "ttyUSB3", tty_ / "ttyUSB3");

  std::vector<std::string> list = {"stale"};
  ListComPortsFrom(tty_.string(), list);
  EXPECT_EQ(list, (std::vector<std::string>{"ttyACM0", "ttyS0", "ttyUSB0", "ttyUSB3"}));
  for (const auto& name : list) EXPECT_EQ(CCOMPort::DevicePath(name), "/dev/" + name);
}

// The list comes in the order a user counts in: ttyUSB2 before ttyUSB10. Created in neither
// that order nor its reverse, so the directory's own order cannot pass for it.
TEST_F(ListComPortsTest, ComesInNaturalOrder) {
  for (const char* name : {"ttyUSB10", "ttyACM1", "ttyUSB2", "ttyUSB0", "ttyACM10", "ttyUSB1", "ttyACM2"})
    Entry(name, true);
  Entry("ttyS10", true, "4");
  Entry("ttyS2", true, "4");
  std::vector<std::string> list;
  ListComPortsFrom(tty_.string(), list);
  EXPECT_EQ(list, (std::vector<std::string>{"ttyACM1", "ttyACM2", "ttyACM10", "ttyS2", "ttyS10", "ttyUSB0", "ttyUSB1",
                                            "ttyUSB2", "ttyUSB10"}));
}

TEST_F(ListComPortsTest, UnreadableTreeGivesAnEmptyList) {
  std::vector<std::string> list = {"stale"};
  ListComPortsFrom((root_ / "no-such-dir").string(), list);
  EXPECT_TRUE(list.empty());
}

}  // namespace
