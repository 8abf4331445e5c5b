/*
 * Models one simulated sensor as a state machine fed with complete request frames. A request goes
 * through Handle, which picks the Modbus or the bootloader handler by mode; the handler checks CRC
 * and address, builds the reply body, and Finish adds the CRC. The handlers don't change mode
 * themselves: they return the wanted change in Answer::after, and the caller applies it through
 * EnterBootloader, FinishCheck, LeaveBootloader or PowerLoss. Page writes either reach the flash
 * at once or wait in a queue that ProgramNext drains one page per call. The stored checksum links
 * the bootloader commands: 0x03 sets it and 0x01 compares it with the flash to decide whether the
 * application may start.
 */
#include "sim/SimSensor.h"

#include <algorithm>
#include <cstdio>

#include "link/CrcUnit.h"
#include "common/Sha256Unit.h"

namespace seedsim::detail {

namespace {

constexpr std::uint16_t kHoldingRegs = 3;  // 0 device type, 1 version, 2 Modbus address

std::uint16_t Le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}

// The minimum of 4 is address, function and two CRC bytes, so a frame that passes can be read at
// index 1 without another check. The upper bound keeps the length within the 16-bit argument. The
// CRC travels low byte first.
bool Crc16Ok(const std::vector<std::uint8_t>& f) {
  if (f.size() < 4 || f.size() > 0xFFFF) return false;
  std::uint16_t c = CalcCrc16(f.data(), std::uint16_t(f.size() - 2));
  return f[f.size() - 2] == (c & 0xFF) && f[f.size() - 1] == (c >> 8);
}

// The minimum of 3 is address, command and the CRC byte; HandleBoot relies on it when it reads the
// command.
bool Crc8Ok(const std::vector<std::uint8_t>& f) {
  if (f.size() < 3 || f.size() > 0xFFFF) return false;
  return CalcCrc8(f.data(), std::uint16_t(f.size() - 1)) == f.back();
}

}  // namespace

ParityClass ClassOf(std::uint8_t parityCode) {
  switch (parityCode) {
    case 1: return ParityClass::Odd;
    case 3: return ParityClass::Mark;
    case 4: return ParityClass::Space;
    default: return ParityClass::NoneOrEven;
  }
}

// The test for a positive baud comes before the cast, since a negative value would turn into a
// large unsigned one. Any nonzero stopBits counts as two stop bits.
bool Matches(const LinkSettings& s, const LineState& line) {
  return s.baud > 0 && std::uint32_t(s.baud) == line.baud && ClassOf(s.parity) == line.parity &&
         (s.stopBits != 0) == line.twoStop;
}

// NoneOrEven comes back as parity 0, so BitsPerByte counts no parity bit for such a line even if
// the other side uses even parity.
LinkSettings ToLinkSettings(const LineState& line) {
  LinkSettings s;
  s.baud = std::int32_t(line.baud);
  switch (line.parity) {
    case ParityClass::Odd: s.parity = 1; break;
    case ParityClass::Mark: s.parity = 3; break;
    case ParityClass::Space: s.parity = 4; break;
    default: s.parity = 0; break;
  }
  s.stopBits = line.twoStop ? 2 : 0;
  return s;
}

// Parity 0 with stopBits 0 gives 1 + 8 + 0 + 1 = 10 bits; parity 3 with stopBits 2 gives 1 + 8 + 1
// + 2 = 12.
int BitsPerByte(const LinkSettings& s) {
  return 1 + 8 + (s.parity != 0 ? 1 : 0) + (s.stopBits != 0 ? 2 : 1);
}

const char* ModeName(Mode m) {
  switch (m) {
    case Mode::Application: return "application";
    case Mode::BootCheck: return "bootloader-check";
    case Mode::Bootloader: return "bootloader";
    case Mode::Dead: return "dead";
  }
  return "?";
}

// Takes the running value, so data can be fed in pieces by passing the previous result back in; a
// length of 0 returns it unchanged.
std::uint16_t Crc16Modbus(std::uint16_t crc, const std::uint8_t* data, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0xA001) : std::uint16_t(crc >> 1);
  }
  return crc;
}

std::uint16_t FlashChecksum(const std::vector<std::uint8_t>& flash) { return Crc16Modbus(0xFFFF, flash.data(), flash.size()); }

Sensor::Sensor(const SensorConfig& c) : cfg_(c), flash_(c.flashSize, 0xFF) {
  // A recognisable stamp at the start of the flash stands for the firmware it came with.
  char stamp[48];
  int n = std::snprintf(stamp, sizeof stamp, "seedsim fw type %04X version %04X",
                        unsigned(c.devId), unsigned(c.version));
  for (int i = 0; i < n && std::size_t(i) < flash_.size(); ++i) flash_[i] = std::uint8_t(stamp[i]);
  // Taken after the stamp is written, because the stamp is part of the flash the checksum covers.
  std::uint16_t sum = FlashChecksum(flash_);
  if (c.startInBootloader) {
    mode_ = Mode::Bootloader;
    // The complement differs from the sum in every bit, so an exit command on the untouched flash
    // ends in StayInBootloader.
    storedChecksum_ = std::uint16_t(~sum);  // an interrupted load never stored a checksum
  } else {
    storedChecksum_ = sum;
  }
}

// Every mode but Application yields the bootloader settings, even Dead; Hears rules out a dead
// sensor itself.
const LinkSettings& Sensor::Listening() const {
  return mode_ == Mode::Application ? cfg_.app : cfg_.boot;
}

bool Sensor::Hears(const LineState& line) const {
  return mode_ != Mode::Dead && (cfg_.anyLine || Matches(Listening(), line));
}

bool Sensor::AnswersAt(std::uint8_t address) const {
  if (mode_ == Mode::Application) return address == cfg_.address;
  switch (cfg_.bootAddress) {
    case BootAddress::Own: return address == cfg_.address;
    case BootAddress::Standard: return address == kStdAddress;
    case BootAddress::Both: return address == cfg_.address || address == kStdAddress;
  }
  return false;
}

std::optional<Answer> Sensor::Handle(const std::vector<std::uint8_t>& req) {
  switch (mode_) {
    case Mode::Application: return HandleModbus(req);
    case Mode::BootCheck:
    case Mode::Bootloader: return HandleBoot(req);
    case Mode::Dead: return std::nullopt;
  }
  return std::nullopt;
}

// Accepts either framing whatever the mode is, but the bootloader address still follows the mode
// through AnswersAt. The request is counted here because it does not pass through Handle.
bool Sensor::HearWhileDeaf(const std::vector<std::uint8_t>& req) {
  if (mode_ == Mode::Dead || req.empty()) return false;
  const std::uint8_t addr = req[0];
  const bool modbus = Crc16Ok(req) && (addr == 0 || addr == cfg_.address);
  const bool boot = Crc8Ok(req) && (addr == 0 || AnswersAt(addr));
  if (!modbus && !boot) return false;
  ++requestsSeen_;
  return true;
}

// Address fault, CRC, then the CRC fault: a wrong-address reply is still a well-formed frame.
std::vector<std::uint8_t> Sensor::Finish(std::vector<std::uint8_t> body, bool modbus) {
  // The sum wraps at 8 bits: address 255 with an offset of 1 answers as 0.
  body[0] = std::uint8_t(body[0] + cfg_.faults.wrongAddressReply);
  if (modbus) {
    std::uint16_t c = CalcCrc16(body.data(), std::uint16_t(body.size()));
    body.push_back(std::uint8_t(c & 0xFF));
    body.push_back(std::uint8_t(c >> 8));
  } else {
    body.push_back(CalcCrc8(body.data(), std::uint16_t(body.size())));
  }
  ++replies_;
  // Replies are counted from 1 across both protocols: 2 spoils just the second reply, -1 spoils
  // all of them. Flipping every bit of the last byte guarantees a CRC mismatch.
  int bad = cfg_.faults.badCrcReply;
  if (bad == -1 || (bad > 0 && bad == replies_)) body.back() ^= 0xFF;
  return body;
}

// Returns nullopt for a frame that is invalid or meant for another address, and an Answer with an
// empty reply for one that was heard but stays unanswered. Counting comes before the silent and
// babbling checks, so those requests still show in the report.
std::optional<Answer> Sensor::HandleModbus(const std::vector<std::uint8_t>& req) {
  if (!Crc16Ok(req)) return std::nullopt;
  const std::uint8_t addr = req[0];
  if (addr != 0 && addr != cfg_.address) return std::nullopt;
  ++requestsSeen_;
  Answer a;
  // A negative delay is clamped before the conversion, which would otherwise turn it into a huge
  // unsigned wait.
  a.extraMs = cfg_.latencyMs + std::uint32_t(std::max(0, cfg_.faults.delayMs));
  if (!acting_) {
    a.note = "babbling, acts on nothing";
    return a;
  }
  if (cfg_.faults.silent) {
    a.note = "silent, no answer";
    return a;
  }
  const std::uint8_t fn = req[1];
  std::vector<std::uint8_t> body;
  auto exception = [&](std::uint8_t code) {
    body = {addr, std::uint8_t(fn | 0x80), code};
  };
  // Tested first, so a refused 0x42 leaves a.after at None and the sensor stays in the
  // application.
  if (cfg_.faults.modbusException || (cfg_.faults.noBootFunction && fn == 0x42)) {
    exception(1);
  } else if (fn == 0x03) {
    if (req.size() != 8) {
      a.note = "malformed read request ignored";
      return a;
    }
    // Modbus fields are high byte first, unlike the bootloader's, which are low byte first.
    std::uint16_t start = std::uint16_t((req[2] << 8) | req[3]);
    std::uint16_t count = std::uint16_t((req[4] << 8) | req[5]);
    if (count < 1 || count > 125) {
      exception(3);
    } else if (std::uint32_t(start) + count > kHoldingRegs) {
      // Start 2 with count 2 reaches 4, past the 3 registers. The sum is 32 bits wide, so a start
      // of 0xFFFF cannot wrap back into range.
      exception(2);
    } else {
      const std::uint16_t regs[kHoldingRegs] = {cfg_.devId, cfg_.version, cfg_.address};
      body = {addr, fn, std::uint8_t(2 * count)};
      for (std::uint16_t i = 0; i < count; ++i) {
        body.push_back(std::uint8_t(regs[start + i] >> 8));
        body.push_back(std::uint8_t(regs[start + i] & 0xFF));
      }
    }
  } else if (fn == 0x42) {
    if (req.size() != 5) {
      a.note = "malformed bootloader request ignored";
      return a;
    }
    if (req[2] != 0x00) {
      exception(3);
    } else {
      // The reply echoes the request without its CRC; Finish appends a fresh one.
      body.assign(req.begin(), req.end() - 2);
      a.after = After::EnterBootloader;
    }
  } else {
    exception(1);
  }
  // Only the reply is dropped: a.after is kept, so a broadcast 0x42 still asks for the bootloader.
  if (addr == 0) {
    a.note = "broadcast, no answer";
    return a;
  }
  a.reply = Finish(std::move(body), true);
  return a;
}

// Frame layout: address, command, 4-byte offset, 2-byte length, data, CRC, hence 9 bytes around
// the data. Returns the status byte for the reply, 0 for accepted and 1 for refused. Refused
// requests count in writeRequests_ too, while pagesTaken_ counts accepted ones.
std::uint8_t Sensor::WritePage(const std::vector<std::uint8_t>& req, std::string* note,
                               After* after, bool* queued) {
  ++writeRequests_;
  if (req.size() < 9) {
    *note = "page write too short";
    return 1;
  }
  const std::uint32_t offset = Le32(&req[2]);
  const std::uint32_t len = Le16(&req[6]);
  if (req.size() != 9 + len) {
    *note = "page write length field does not fit the frame";
    return 1;
  }
  if (cfg_.faults.writeErrorAtPage > 0 && writeRequests_ == cfg_.faults.writeErrorAtPage) {
    *note = "injected write error";
    return 1;
  }
  const std::uint64_t ps = cfg_.pageSize;
  // The zero test must come first, as the modulo would divide by zero. The end is computed in 64
  // bits: offset 0xFFFFFF00 plus 0x100 would wrap to 0 in 32. Program relies on these checks for
  // its iterators.
  if (ps == 0 || offset % ps != 0 || len > ps || std::uint64_t(offset) + len > flash_.size()) {
    *note = "page write rejected (alignment, size or range)";
    return 1;
  }
  ++pagesTaken_;
  if (cfg_.faults.earlyAck) {
    queued_.push_back({offset, std::vector<std::uint8_t>(req.begin() + 8, req.begin() + 8 + len)});
    *queued = true;
    *note = "page acknowledged, programmed in the background";
  } else {
    Program(offset, &req[8], len);
  }
  // Counts accepted pages, so with early acknowledgement the page that triggers this may still be
  // queued.
  if (cfg_.faults.powerLossAfterPages > 0 && pagesTaken_ == cfg_.faults.powerLossAfterPages)
    *after = After::PowerLoss;
  return 0;
}

// A page write erases the whole page, then programs the data.
void Sensor::Program(std::uint32_t offset, const std::uint8_t* data, std::uint32_t len) {
  // With 256-byte pages, 16 bytes at offset 512 fill 512 to 527 and leave 528 to 767 at 0xFF. The
  // end is clipped for a flash whose size is not a multiple of the page size.
  std::size_t pageEnd = std::min<std::uint64_t>(std::uint64_t(offset) + cfg_.pageSize, flash_.size());
  std::fill(flash_.begin() + offset, flash_.begin() + long(pageEnd), 0xFF);
  std::copy(data, data + len, flash_.begin() + offset);
  ++pagesWritten_;
  writeOffsets_.push_back(offset);
}

std::optional<std::uint32_t> Sensor::ProgramNext() {
  if (queued_.empty()) return std::nullopt;
  // Moved out before the pop, which destroys the queue's element.
  QueuedPage p = std::move(queued_.front());
  queued_.pop_front();
  // A dead sensor programs nothing: what was still queued is lost.
  if (mode_ == Mode::Dead) {
    queued_.clear();
    return std::nullopt;
  }
  Program(p.offset, p.data.data(), std::uint32_t(p.data.size()));
  return p.offset;
}

// Replays the queue in order on a copy, so a later page at the same offset wins as it would in
// Program. The erase and copy steps must stay in line with Program, or the exit check would judge
// a different flash.
std::vector<std::uint8_t> Sensor::FlashWhenDone() const {
  std::vector<std::uint8_t> f = flash_;
  for (const auto& p : queued_) {
    std::size_t pageEnd = std::min<std::uint64_t>(std::uint64_t(p.offset) + cfg_.pageSize, f.size());
    std::fill(f.begin() + p.offset, f.begin() + long(pageEnd), 0xFF);
    std::copy(p.data.begin(), p.data.end(), f.begin() + p.offset);
  }
  return f;
}

std::optional<Answer> Sensor::HandleBoot(const std::vector<std::uint8_t>& req) {
  if (!Crc8Ok(req)) return std::nullopt;
  const std::uint8_t addr = req[0];
  if (addr != 0 && !AnswersAt(addr)) return std::nullopt;
  ++requestsSeen_;
  Answer a;
  a.extraMs = cfg_.latencyMs + std::uint32_t(std::max(0, cfg_.faults.delayMs));
  if (!acting_) {
    a.note = "babbling, acts on nothing";
    return a;
  }
  // Some bootloaders answer the link check while they still check the firmware, and only
  // that.
  const bool pingWhileChecking = cfg_.faults.pingCheck && req[1] == 0x02;
  if (mode_ == Mode::BootCheck && !pingWhileChecking) {
    a.note = "checking its firmware, no answer";
    return a;
  }
  if (cfg_.faults.silent) {
    a.note = "silent, no answer";
    return a;
  }
  const std::uint8_t cmd = req[1];
  // 0 means no command is muted.
  if (cfg_.faults.muteBootCommand != 0 && cmd == cfg_.faults.muteBootCommand) {
    a.note = "muted command, no answer";
    return a;
  }
  std::vector<std::uint8_t> body = {addr, cmd};
  auto put16 = [&](std::uint32_t v) {
    body.push_back(std::uint8_t(v & 0xFF));
    body.push_back(std::uint8_t((v >> 8) & 0xFF));
  };
  // The other commands are just address, command and CRC; WritePage checks the length of 0x05
  // itself and answers a bad one with status 1.
  if (cmd != 0x05 && req.size() != 3) {
    a.note = "malformed bootloader frame ignored";
    return a;
  }
  switch (cmd) {
    // The reply is the same whether the checksum matches or not; the outcome shows only in
    // a.after.
    case 0x01:
      // The bootloader checks the flash once its writes are done.
      if (storedChecksum_ != FlashChecksum(queued_.empty() ? flash_ : FlashWhenDone()))
        a.after = After::StayInBootloader;
      else
        a.after = cfg_.faults.appNeverStarts ? After::NeverStarts : After::LeaveBootloader;
      a.replyLost = cfg_.faults.exitAnswerLost;
      break;
    case 0x02:
      if (mode_ == Mode::BootCheck) a.note = "still checking its firmware, answers the link check";
      break;
    case 0x03:
      // Covers the flash as it is now, without queued pages, whereas the exit command includes
      // them.
      storedChecksum_ = FlashChecksum(flash_);
      put16(storedChecksum_);
      a.note = "checksum computed and stored";
      break;
    case 0x04:
      put16(cfg_.pageSize);
      break;
    case 0x05: {
      std::uint8_t status = WritePage(req, &a.note, &a.after, &a.programLater);
      // Only a page programmed before the reply costs write time; refused and queued pages answer
      // without it.
      if (status == 0 && !a.programLater) a.extraMs += cfg_.pageWriteMs;
      a.pageWrite = true;
      a.startsBabbling = cfg_.faults.babbleAfterPage > 0 && writeRequests_ == cfg_.faults.babbleAfterPage;
      body.push_back(status);
      break;
    }
    case 0xFD:
      put16(cfg_.devId);
      break;
    default:
      a.note = "unknown bootloader command ignored";
      return a;
  }
  if (addr == 0) {
    // Keeps a more specific note set by the command.
    if (a.note.empty()) a.note = "broadcast, no answer";
    return a;
  }
  a.reply = Finish(std::move(body), false);
  return a;
}

void Sensor::EnterBootloader() {
  ++bootEntries_;
  mode_ = cfg_.bootCheckMs > 0 ? Mode::BootCheck : Mode::Bootloader;
}

// The entry number filters out a stale end of check: if the sensor left and entered again, the end
// meant for entry 1 does not cut short the check of entry 2.
void Sensor::FinishCheck(int entry) {
  if (mode_ == Mode::BootCheck && entry == bootEntries_) mode_ = Mode::Bootloader;
}

void Sensor::LeaveBootloader() {
  // A leave that arrives after a power loss must not revive the sensor.
  if (mode_ != Mode::Dead) mode_ = Mode::Application;
}

void Sensor::PowerLoss() { mode_ = Mode::Dead; }

// Hash, checksum comparison and flash copy describe what is programmed so far; pages still queued
// are left out.
SensorReport Sensor::Report() const {
  SensorReport r;
  r.address = cfg_.address;
  r.devId = cfg_.devId;
  r.mode = ModeName(mode_);
  r.flashSha256 = Sha256Hex(flash_.data(), flash_.size());
  r.storedChecksum = storedChecksum_;
  r.checksumMatches = storedChecksum_ == FlashChecksum(flash_);
  r.pagesWritten = pagesWritten_;
  r.bootEntries = bootEntries_;
  r.requestsSeen = requestsSeen_;
  r.flash = flash_;
  r.writeOffsets = writeOffsets_;
  return r;
}

}  // namespace seedsim::detail
