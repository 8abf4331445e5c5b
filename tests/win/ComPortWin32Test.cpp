// The Windows serial port: the parts a port under Wine cannot show (line settings, device
// path, name filter) as plain functions, and the status words on real handles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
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
  EXPECT_EQ(after.fOutX, before.fOutX);
  EXPECT_EQ(after.fInX, before.fInX);
  EXPECT_EQ(after.fErrorChar, before.fErrorChar);
  EXPECT_EQ(after.fDummy2, before.fDummy2);
  EXPECT_EQ(after.wReserved, before.wReserved);
  EXPECT_EQ(after.XonLim, before.XonLim);
  EXPECT_EQ(after.XoffLim, before.XoffLim);
  EXPECT_EQ(after.XonChar, before.XonChar);
  EXPECT_EQ(after.XoffChar, before.XoffChar);
  EXPECT_EQ(after.ErrorChar, before.ErrorChar);
  EXPECT_EQ(after.EofChar, before.EofChar);
  EXPECT_EQ(after.EvtChar, before.EvtChar);
  EXPECT_EQ(after.wReserved1, before.wReserved1);
}

TEST(ComPortWin32LineSettings, SetsTheListedMembersAndKeepsTheDriversOthers) {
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

TEST(ComPortWin32List, KeepsComNamesInTheSystemsOrder) {
  // QueryDosDeviceA's answer: NUL-terminated names, an empty name at the end.
  const char names[] = "COM3\0COM\0COMX1\0LPT1\0com7\0CNCA0\0COM10\0COM3\0cOm1x\0NUL\0";
  std::vector<std::string> list{"kept"};
  FilterComNames(names, sizeof names, list);
  EXPECT_EQ(list, (std::vector<std::string>{"kept", "COM3", "com7", "COM10", "COM3", "cOm1x"}));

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

TEST(ComPortWin32List, ListComPortsStartsFromAnEmptyList) {
  std::vector<std::string> list{"stale", "COM99x"};
  ListComPorts(list);
  for (const auto& n : list) {
    ASSERT_GT(n.size(), 3u);
    EXPECT_EQ(_strnicmp(n.c_str(), "COM", 3), 0) << n;
    EXPECT_TRUE(n[3] >= '0' && n[3] <= '9') << n;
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
  std::uint8_t* data = nullptr;
  std::uint32_t count = 99;
  EXPECT_EQ(port.Read(&data, &count), kComOk);  // nothing sent to us: returns at once, empty
  EXPECT_EQ(count, 0u);
  port.Purge();

  // Open on an open object reopens it with the new settings.
  ASSERT_EQ(port.Open(name_, 9600, 0, 0, 8192), kComOk);
  EXPECT_TRUE(port.IsOpen());
  // A queue the driver cannot have: 2, and closed.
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

}  // namespace
