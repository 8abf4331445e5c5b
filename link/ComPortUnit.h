#pragma once
// The serial port: open with line settings, write and wait until sent, read without waiting,
// wait for bytes to read.
// One backend per platform (ComPortPosix.cpp, ...) behind this header; CMake picks it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Open status words, one bit per failing step; Write and Read have their own.
enum : std::uint16_t {
  kComOk = 0,
  kComOpenFailed = 1,      // no such device, or held by someone else
  kComQueueFailed = 2,     // receive buffer could not be had
  kComGetStateFailed = 4,  // current line settings unreadable (not a terminal)
  kComSetStateFailed = 8,  // line settings refused (1.5 stop bits, bad baud rate ...)
  kComTimeoutsFailed = 16, // non-blocking mode could not be set
  kComPurgeRxFailed = 64,
  kComPurgeTxFailed = 128,
  kComWriteFailed = 256,
  kComReadFailed = 512,
};

// How long a port that failed a read or a write is tried again by its name before it counts as
// gone: a USB adapter that drops off the bus for a moment is back well within it.
constexpr std::uint32_t kComGraceMs = 300;

class CNetPort;

// Names "rfc2217://HOST:PORT" and "tcp://HOST:PORT" stand for a bus behind a network serial
// server (link/NetPortUnit.h); every other name is a local serial port.
class CCOMPort {
public:
  CCOMPort();
  ~CCOMPort();
  CCOMPort(const CCOMPort&) = delete;
  CCOMPort& operator=(const CCOMPort&) = delete;

  std::uint16_t Open(const std::string& name, std::int32_t baudRate, std::uint8_t parity, std::uint8_t stopBits,
                     std::int32_t queueSize);
  void Close();
  std::uint16_t Write(const std::uint8_t* data, std::uint32_t count);
  // Never waits. The bytes stay valid until the next Read, Open or Close.
  std::uint16_t Read(std::uint8_t** data, std::uint32_t* count);
  // Waits until bytes are there to Read, or ms have passed (0: only looks). True: bytes are
  // there, or the port failed (the next Read tells).
  bool WaitReadable(std::uint32_t ms);
  void Purge();
  // After a failed Write or Read: whether the device is still there. The port is asked first;
  // one that no longer answers (a hung-up line, a dead handle) is opened again by its name at
  // the same settings, tried for up to graceMs. True: the failure was a moment's (the port is
  // open, anew where it had to be, its queues empty); false: the device has gone (closed).
  bool StillThere(std::uint32_t graceMs = kComGraceMs);
  bool IsOpen() const { return handle_ != kInvalidHandle || net_ != nullptr; }
  // A bus behind a network serial server: bytes come as the network cuts them, with gaps.
  bool IsNetwork() const { return net_ != nullptr; }
  // Whether Open sets the link settings asked for; a raw TCP gateway keeps its own.
  bool CanSetLink() const;
  // After a failed Open: the system refused access to the device for lack of rights (the
  // user is not allowed to use serial ports), as opposed to a missing or busy one.
  bool OpenDenied() const { return openDenied_; }
  // After a failed Open: another program holds the port (its lock or its exclusive use).
  bool OpenBusy() const { return openBusy_; }
  // Who holds it, e.g. "1234 (minicom)", where the system tells; empty otherwise.
  const std::string& BusyHolder() const { return busyHolder_; }
  // After a failed Open: the system has no such device.
  bool OpenMissing() const { return openMissing_; }
  // After a failed Open: the system's error number (errno, GetLastError), 0 when none.
  int OpenError() const { return openError_; }

  // The baud rate of the last Open (0 where the backend does not keep it).
  std::int32_t BaudRate() const { return baudRate_; }
  // After Open: the driver refused the queue size asked for and keeps its own. Not a
  // failure (some virtual-port drivers refuse any size); callers may note it.
  bool QueueSizeRefused() const { return queueRefused_; }

  // The device path a port name stands for, by the platform's rule.
  static std::string DevicePath(const std::string& name);

private:
  // The network port's side of Open; the other methods hand over to net_ while it is there.
  std::uint16_t OpenNet(const std::string& name, std::int32_t baudRate, std::uint8_t parity, std::uint8_t stopBits,
                        std::int32_t queueSize);
  std::unique_ptr<CNetPort> net_;
  // Opens the port again as last opened, tried every few milliseconds for up to graceMs.
  bool ReopenWithin(std::uint32_t graceMs);

  // A file descriptor or a system handle; -1 is "none" for both.
  static constexpr std::intptr_t kInvalidHandle = -1;
  std::intptr_t handle_ = kInvalidHandle;
  std::int32_t queueSize_ = 0;
  bool openDenied_ = false;  // set only by backends that can tell
  bool openBusy_ = false;
  bool openMissing_ = false;
  int openError_ = 0;
  std::string busyHolder_;
  bool queueRefused_ = false;  // likewise
  std::string path_;           // the device last opened, where the backend needs it after Close
  std::int32_t baudRate_ = 0;
  // What the last successful Open was given, for opening the same port again.
  std::string name_;
  std::uint8_t parity_ = 0, stopBits_ = 0;
  std::vector<std::uint8_t> rx_;
  // Bytes a wait has already taken from the driver, handed out by the next Read (backends
  // whose wait has to read to wait).
  std::vector<std::uint8_t> taken_;
  std::uint32_t readWaitMs_ = 0;  // the read timeout the driver holds now; 0: reads return at once
};

// How long a write may wait for room to send bytes more at this baud rate: their time on the
// line at 11 bits a byte, with a margin.
int DrainWaitMs(std::uint32_t bytes, std::int32_t baudRate);

// Gets every open port ready for a forced exit (safe inside a signal handler): releases its
// exclusive mode; the process's exit closes it.
void ReleasePortsForExit();

// The order of the port list: as a person sorts, numbers by their value and letters ignoring
// case (COM2 before COM10, ttyS2 before ttyS10).
bool PortNameLess(const std::string& a, const std::string& b);

// Names of the serial devices present, as they may be typed in the settings, in that order.
void ListComPorts(std::vector<std::string>& list);
// The same, from a sysfs tree of the caller's (tests).
void ListComPortsFrom(const std::string& sysClassTty, std::vector<std::string>& list);
