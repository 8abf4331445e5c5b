#pragma once
// What a virtual bus is made of and what it tells: link settings, a sensor's make-up and
// faults, the line's effects, the frames that crossed and a sensor's report. Plain data
// shared by the bus, its sensors, its line and the option parser.
#include <cstdint>
#include <string>
#include <vector>

namespace seedsim {

// parity: 0 none, 1 odd, 2 even, 3 mark, 4 space; stopBits: 0 one, 2 two.
struct LinkSettings {
  std::int32_t baud = 250000;
  std::uint8_t parity = 1;
  std::uint8_t stopBits = 0;
};
bool operator==(const LinkSettings& a, const LinkSettings& b);
// "250000 odd 1"
std::string ToString(const LinkSettings& s);

// Which address the bootloader answers at; the standard address is 1.
enum class BootAddress { Own, Standard, Both };
inline constexpr std::uint8_t kStdAddress = 1;

struct Faults {
  bool silent = false;            // hears and counts requests, acts on none, answers none
  int badCrcReply = 0;            // 0 off; -1 every reply; n>0 only the n-th reply (1-based)
  bool modbusException = false;   // every Modbus request gets (fn|0x80, code 1)
  bool noBootFunction = false;    // a slave without the bootloader function: 0x42 gets exception 1
  int wrongAddressReply = 0;      // replies carry address+this (valid CRC); 0 off
  int splitPieces = 0;            // reply sent in this many pieces ...
  int splitGapMs = 0;             // ... with this gap between them
  int delayMs = 0;                // extra delay before each reply
  bool babble = false;            // after its first reply keeps sending garbage at line speed
  int babbleLimit = 65536;        // bytes of babble at most; Bus::Stop ends it earlier
  int writeErrorAtPage = 0;       // the n-th page write (1-based) answers status 1
  int powerLossAfterPages = 0;    // after n page writes (the n-th answered) it goes dead
  int muteBootCommand = 0;        // the bootloader hears this command code, acts on none,
                                  // answers none (0 off)
  // From taking a page write until its reply leaves (page-write time included), drops every
  // request addressed to it, of either protocol: counted as heard, not acted on, not answered.
  bool deafWrite = false;
  // During the check after entering the bootloader, answers the link check (0x02) as a
  // ready bootloader would; every other command is still dropped until the check is over.
  bool pingCheck = false;
  // The exit command (0x01) is answered, but the application never starts: it stays in its
  // bootloader, as one that rejects the image does.
  bool appNeverStarts = false;
  // A page write is answered at once (latency only, status 0) and programmed in the
  // background, pageWriteMs after it was taken, one page after another. The checksum command
  // sees the flash without the pages still programming; the check on exit sees it complete.
  bool earlyAck = false;
  // The exit command's reply never reaches the line; the sensor acts on the exit all the same.
  bool exitAnswerLost = false;
  // After answering its n-th page write (1-based) it acts on nothing more and sends garbage
  // at line speed for babbleMs, then stays silent (0 off).
  int babbleAfterPage = 0;
  int babbleMs = 90000;
};

struct SensorConfig {
  std::uint8_t address = 1;
  std::uint16_t devId = 0x0600;
  std::uint16_t version = 0x0015;
  std::uint32_t pageSize = 1024;
  std::uint32_t flashSize = 65536;
  LinkSettings app;               // 250000 odd 1
  LinkSettings boot;              // 250000 odd 1
  BootAddress bootAddress = BootAddress::Own;
  bool startInBootloader = false; // an interrupted load: stored checksum does not match
  std::uint32_t bootCheckMs = 1000;  // silence after entering the bootloader
  std::uint32_t latencyMs = 1;
  std::uint32_t pageWriteMs = 20;
  // Every reply reaches the line this much later than it leaves the sensor, as through a
  // slow buffering adapter. Unlike Faults::delayMs, the sensor's own clock is untouched: its
  // mode changes, page writes, deaf time and check window run as without it.
  std::uint32_t transitMs = 0;
  // Hears requests at whatever link settings the line shows (for emulated ports that cannot
  // carry the real ones, such as Wine's).
  bool anyLine = false;
  // May share its address with other sensors on the bus: each hears and answers what is
  // addressed there, and their replies go out one after the other.
  bool twin = false;
  Faults faults;
};

// What the line between the utility and the sensors does to every frame, whoever answers:
// the effects of USB-RS485 adapters and long lines.
struct LineEffects {
  bool echo = false;        // every byte the utility sends comes straight back (no direction control)
  int leadByte = -1;        // 0..255: this byte goes ahead of ...
  int leadEvery = 1;        // ... every N-th reply (1: every reply)
  int lateMs = 0;           // every reply this much later
  int chunkBytes = 0;       // replies reach the utility in chunks of this many bytes ...
  int chunkGapMs = 0;       // ... this far apart
  int vanishAtFrame = 0;    // the line goes away when the N-th request arrives (0: never)
  // The adapter drops off the bus for a moment when the N-th request arrives and is back at
  // once under the same name, the bus's link (0: never): that request is lost, the port's
  // user sees a hung-up line, and opening the link again finds the bus as it was.
  int replugAtFrame = 0;
};

struct FrameRecord {
  std::uint32_t timeMs;           // since Start
  bool toSensor;                  // true: a request the bus received; false: a reply sent
  int sensor;                     // configured address of the answering sensor; -1 for requests
  std::vector<std::uint8_t> bytes;
  // Line settings in force when it crossed, as far as the pty shows them: parity 0 stands
  // for none or even, which look alike on the master side.
  LinkSettings line;
  bool heard;                     // request: at least one sensor listened at these settings
};

struct SensorReport {
  std::uint8_t address = 0;
  std::uint16_t devId = 0;
  std::string mode;               // "application", "bootloader", "bootloader-check", "dead";
                                  // "absent" when no sensor has that address
  std::string flashSha256;        // lower-case hex
  bool checksumMatches = false;   // stored checksum == FlashChecksum(flash)
  int pagesWritten = 0;           // pages programmed (answered status 0; with earlyAck, once
                                  // programmed)
  int bootEntries = 0;            // times it entered the bootloader
  int requestsSeen = 0;           // valid requests addressed to it (or broadcast) it heard
  std::vector<std::uint8_t> flash;          // the whole flash
  std::vector<std::uint32_t> writeOffsets;  // offsets of the pages programmed, in order
  std::uint16_t storedChecksum = 0;
};

}  // namespace seedsim
