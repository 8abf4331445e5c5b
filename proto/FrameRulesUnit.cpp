/*
 * Works out from raw bytes how long a frame should be, whether its checksum holds and what a reply
 * meant. Requests lead to an expected length through ReplyLen, while received bytes are measured
 * by FrameLenAt from their own header. ClassifyReply joins these rules into one verdict, and
 * VerdictWords turns that into text. The functions keep no state between calls, so the same bytes
 * give the same answer wherever they are judged.
 */
#include "proto/FrameRulesUnit.h"

#include <cstdio>

#include "link/CrcUnit.h"

namespace {
// The shortest reply of each: a Modbus exception, a bootloader ping.
std::uint16_t MinFrame(eLineProto p) { return p == eLineProto::Modbus ? 5 : 3; }

// A bootloader command's reply length; 0 for a command we do not know.
std::uint16_t BlReplyLen(std::uint8_t command) {
  // Address, command and CRC make 3 bytes; a 16-bit value adds two, a write status one.
  switch (command) {
    case kBlCmdExit:
    case kBlCmdPing: return 3;
    case kBlCmdCalcFwCrc:
    case kBlCmdGetPageSize:
    case kBlCmdReadDevId: return 5;
    case kBlCmdWritePage: return 4;
    // The 0 also keeps FrameLenAt and BootloaderFrameAt from accepting a frame with an unknown
    // command.
    default: return 0;
  }
}
}  // namespace

std::uint16_t MaxFrame(eLineProto p) { return p == eLineProto::Modbus ? kMbMaxFrame : kBlMaxFrame; }

bool FrameCrcOk(eLineProto p, const std::uint8_t* b, std::uint32_t n) {
  // Keeps n - 2 and n - 1 below from wrapping round, and a fragment too short for a frame from
  // passing.
  if (n < MinFrame(p)) return false;
  if (p == eLineProto::Modbus)
    return CalcCrc16(b, static_cast<std::uint16_t>(n - 2)) == static_cast<std::uint16_t>(b[n - 2] | (b[n - 1] << 8));
  return CalcCrc8(b, static_cast<std::uint16_t>(n - 1)) == b[n - 1];
}

// A Modbus frame needs at least 5 bytes, so a 3-byte ping falls to the bootloader, as does a
// request whose checksum fits neither protocol.
eLineProto RequestProto(const std::uint8_t* request, std::uint16_t requestLen) {
  return FrameCrcOk(eLineProto::Modbus, request, requestLen) ? eLineProto::Modbus : eLineProto::Bootloader;
}

std::uint16_t ReplyLen(eLineProto p, const std::uint8_t* request, std::uint16_t requestLen) {
  if (requestLen < 2) return 0;
  if (p == eLineProto::Modbus) {
    if (request[1] == kMbFnEnterBootloader) return 5;
    if (request[1] == kMbFnReadHoldingRegs && requestLen >= 6) {
      // Address, function, byte count and two CRC bytes, plus two for each register: 2 registers
      // give 9, the limit of 125 gives 255.
      const unsigned count = static_cast<unsigned>(request[4] << 8 | request[5]);
      return count >= 1 && count <= kMbMaxReadRegs ? static_cast<std::uint16_t>(5 + 2 * count) : 0;
    }
    return 0;
  }
  return BlReplyLen(request[1]);
}

// The header gives the length, then the checksum must confirm it. For 01 03 04 the third byte
// makes it 5 + 4 = 9; with only 7 bytes in hand the result is 0, the same as for no frame at all.
std::uint32_t FrameLenAt(eLineProto p, const std::uint8_t* b, std::uint32_t n) {
  if (n < 3) return 0;
  std::uint32_t len = 0;
  if (p == eLineProto::Modbus) {
    const std::uint8_t fn = b[1];
    if (fn & kMbExceptionFlag) len = 5;
    else if (fn == kMbFnReadHoldingRegs || fn == 0x04) len = 5u + b[2];
    else if (fn == kMbFnEnterBootloader) len = 5;
    else if (fn == 0x06 || fn == 0x10) len = 8;
  } else {
    len = BlReplyLen(b[1]);
  }
  if (len == 0 || len > n) return 0;
  return FrameCrcOk(p, b, len) ? len : 0;
}

bool FrameAnswers(eLineProto p, const std::uint8_t* request, const std::uint8_t* frame) {
  if (frame[0] != request[0]) return false;
  // A request with function 0x03 is answered by 0x03 or, as an exception, by 0x83.
  return frame[1] == request[1] || (p == eLineProto::Modbus && frame[1] == (request[1] | kMbExceptionFlag));
}

namespace {
// A bootloader frame inside other bytes: a known command at its length, with its checksum.
// (A CRC-8 alone matches one random split in 256.)
bool BootloaderFrameAt(const std::uint8_t* p, std::size_t n) {
  return n >= 3 && BlReplyLen(p[1]) == n && FrameCrcOk(eLineProto::Bootloader, p, static_cast<std::uint32_t>(n));
}
}  // namespace

// The tests run from the surest evidence to the vaguest: no bytes, a valid checksum over the whole
// reply, a valid frame among other bytes, and last a matching header alone. Moving one changes
// which verdict wins.
sReplyVerdict ClassifyReply(eProtoResult result, const std::uint8_t* request, std::uint16_t requestLen,
                            const std::uint8_t* reply, std::uint16_t replyLen) {
  if (replyLen == 0 || !reply) {
    if (result == ProtoTimeout) return {eReplyKind::Timeout, 0};
    if (result == ProtoOk && requestLen > 0 && request[0] == 0) return {eReplyKind::Broadcast, 0};
    return {eReplyKind::PortError, 0};
  }
  if (requestLen < 3 || !request) return {eReplyKind::Noise, 0};
  const eLineProto p = RequestProto(request, requestLen);
  const bool modbus = p == eLineProto::Modbus;
  const std::uint32_t n = replyLen;
  const std::uint16_t expected = ReplyLen(p, request, requestLen);
  if (FrameCrcOk(p, reply, n)) {
    if (reply[0] != request[0]) return {eReplyKind::OtherAddress, reply[0]};
    // Has to come before the command test, which would report 0x83 as OtherCommand.
    if (modbus && reply[1] == (request[1] | kMbExceptionFlag)) return {eReplyKind::Exception, n >= 3 ? reply[2] : 0};
    if (reply[1] != request[1]) return {eReplyKind::OtherCommand, reply[1]};
    // expected is 0 when the request has no known reply length, and then the length is not held
    // against the reply.
    if (expected && n != expected) return {eReplyKind::WrongLength, static_cast<int>(n)};
    if (!modbus && request[1] == kBlCmdWritePage && reply[2] != 0) return {eReplyKind::Refused, reply[2]};
    return {eReplyKind::Ok, 0};
  }
  // A whole frame run together with more bytes, in front or behind.
  for (std::uint32_t k = 3; k < n; ++k) {
    // k cuts the reply in two, and one whole frame on either side is enough: a late 3-byte ping
    // ahead of a 5-byte answer is found at k = 3.
    const bool whole = modbus ? FrameCrcOk(p, reply, k) || FrameCrcOk(p, reply + k, n - k)
                              : BootloaderFrameAt(reply, k) || BootloaderFrameAt(reply + k, n - k);
    if (whole) return {eReplyKind::Mixed, 0};
  }
  const bool header = n >= 2 && FrameAnswers(p, request, reply);
  // A read of two registers expects 9 bytes: 7 with the right header are WrongLength, 9 with a
  // failing checksum are BadChecksum.
  if (header && expected && n < expected) return {eReplyKind::WrongLength, static_cast<int>(n)};
  if (header) return {eReplyKind::BadChecksum, 0};
  return {eReplyKind::Noise, 0};
}

std::string VerdictWords(const sReplyVerdict& v) {
  char hex[8];
  switch (v.Kind) {
    case eReplyKind::Ok: return "ok";
    case eReplyKind::Timeout: return "timeout";
    case eReplyKind::PortError: return "port error";
    case eReplyKind::Broadcast: return "broadcast, no reply";
    case eReplyKind::BadChecksum: return "bad checksum";
    case eReplyKind::Exception: return "exception " + std::to_string(v.Code);
    case eReplyKind::Refused: return "refused, status " + std::to_string(v.Code);
    case eReplyKind::OtherAddress: return "another address " + std::to_string(v.Code);
    case eReplyKind::OtherCommand:
      std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(v.Code));
      return std::string("late reply (to command ") + hex + ")";
    case eReplyKind::WrongLength: return "wrong length";
    case eReplyKind::Mixed: return "late reply mixed in";
    case eReplyKind::Noise: return "noise";
  }
  // Reached only by a Kind outside the enumeration, since the switch has no default.
  return "?";
}

const char* ParityName(std::uint8_t parity) {
  // The position is the port's code, so 1 is odd; the Russian table below must keep the same
  // order.
  static const char* const kNames[] = {"none", "odd", "even", "mark", "space"};
  return parity < 5 ? kNames[parity] : "?";
}

const char* ParityNameRussian(std::uint8_t parity) {
  static const char* const kNames[] = {"нет", "нечёт", "чёт", "маркер", "пробел"};
  return parity < 5 ? kNames[parity] : "?";
}

const char* StopBitsName(std::uint8_t stopBits) {
  static const char* const kNames[] = {"1", "1.5", "2"};
  return stopBits < 3 ? kNames[stopBits] : "?";
}

std::string LinkText(std::int32_t baud, std::uint8_t parity, std::uint8_t stopBits) {
  return std::to_string(baud) + " " + ParityName(parity) + " " + StopBitsName(stopBits);
}
