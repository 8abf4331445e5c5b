#pragma once
// One virtual sensor: its modes, its flash and how it answers a request. No I/O and no
// clock here; the bus decides when things are sent and when state changes take effect.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sim/SimTypes.h"

namespace seedsim::detail {

// What the pty master can tell about the parity the slave side set: the kernel drops
// PARENB there but keeps PARODD and CMSPAR, so none and even cannot be told apart.
enum class ParityClass { NoneOrEven, Odd, Mark, Space };
ParityClass ClassOf(std::uint8_t parityCode);

struct LineState {
  std::uint32_t baud = 0;
  ParityClass parity = ParityClass::NoneOrEven;
  bool twoStop = false;
};
bool Matches(const LinkSettings& s, const LineState& line);
LinkSettings ToLinkSettings(const LineState& line);
// Bits one byte takes on the wire: start, 8 data, parity if any, stop bits.
int BitsPerByte(const LinkSettings& s);

enum class Mode { Application, BootCheck, Bootloader, Dead };
const char* ModeName(Mode m);

// State change that takes effect once the reply (if any) has gone out.
// NeverStarts: the exit was answered, but the application does not start.
enum class After { None, EnterBootloader, LeaveBootloader, StayInBootloader, NeverStarts, PowerLoss };

struct Answer {
  std::vector<std::uint8_t> reply;  // empty: nothing is sent
  std::uint32_t extraMs = 0;        // latency, page-write time and injected delay
  After after = After::None;
  std::string note;                 // for the trace; may be empty
  bool pageWrite = false;           // a page write was taken (its reply may say it failed)
  bool programLater = false;        // the page is queued to be programmed in the background
  bool replyLost = false;           // the reply never reaches the line; `after` still holds
  bool startsBabbling = false;      // once this reply is out, it babbles and acts on nothing
};

std::uint16_t Crc16Modbus(std::uint16_t crc, const std::uint8_t* data, std::size_t len);
// The checksum the bootloader computes over the whole flash (Bus::FlashChecksum tells it to
// tests).
std::uint16_t FlashChecksum(const std::vector<std::uint8_t>& flash);

class Sensor {
public:
  explicit Sensor(const SensorConfig& c);

  const SensorConfig& Config() const { return cfg_; }
  Mode CurrentMode() const { return mode_; }
  // The settings it listens (and answers) with in its current mode.
  const LinkSettings& Listening() const;
  bool Hears(const LineState& line) const;
  bool AnswersAt(std::uint8_t address) const;  // in its current mode, broadcast aside

  // A complete request it heard. nullopt when it is not addressed to this sensor or is
  // not a valid frame of the protocol of the current mode.
  std::optional<Answer> Handle(const std::vector<std::uint8_t>& req);
  // A complete request heard while it is busy writing a page: true, and counted as heard,
  // when it is a valid frame of either protocol addressed to it (or broadcast).
  bool HearWhileDeaf(const std::vector<std::uint8_t>& req);

  void EnterBootloader();   // starts the firmware check (or skips it when 0 ms)
  void FinishCheck(int entry);  // ends the check of that entry, if still in it
  void LeaveBootloader();
  void PowerLoss();
  int BootEntries() const { return bootEntries_; }
  // Programs the oldest page queued by an early-acknowledged write and tells its offset;
  // nothing on a dead sensor.
  std::optional<std::uint32_t> ProgramNext();
  // From now on hears requests and acts on none.
  void StopActing() { acting_ = false; }

  SensorReport Report() const;

  // Babble bookkeeping, owned by the bus.
  bool babbleStarted = false;
  long babbleSent = 0;
  std::uint32_t babbleSeed = 0x2545F491u;

private:
  std::optional<Answer> HandleModbus(const std::vector<std::uint8_t>& req);
  std::optional<Answer> HandleBoot(const std::vector<std::uint8_t>& req);
  std::vector<std::uint8_t> Finish(std::vector<std::uint8_t> body, bool modbus);
  std::uint8_t WritePage(const std::vector<std::uint8_t>& req, std::string* note,
                         After* after, bool* queued);
  void Program(std::uint32_t offset, const std::uint8_t* data, std::uint32_t len);
  // The flash as it is once every queued page is programmed.
  std::vector<std::uint8_t> FlashWhenDone() const;

  struct QueuedPage {
    std::uint32_t offset;
    std::vector<std::uint8_t> data;
  };

  SensorConfig cfg_;
  Mode mode_ = Mode::Application;
  std::vector<std::uint8_t> flash_;
  std::uint16_t storedChecksum_ = 0;
  int pagesWritten_ = 0;
  int pagesTaken_ = 0;      // page writes accepted (status 0), programmed or not yet
  std::deque<QueuedPage> queued_;  // early-acknowledged pages still to be programmed
  bool acting_ = true;
  int writeRequests_ = 0;
  int bootEntries_ = 0;
  int requestsSeen_ = 0;
  int replies_ = 0;
  std::vector<std::uint32_t> writeOffsets_;
};

}  // namespace seedsim::detail
