/*
 * Turns bootloader commands into frames and their replies into values. The command functions pass
 * down to Command, which appends the checksum, runs the exchange through TransactFrame and checks
 * the reply's header and length. BlTransact alone hands a ready frame to the line and adds no
 * checks. One buffer serves as request and reply, so whatever is needed from the request has to be
 * worked out before the exchange overwrites it.
 */
#include "proto/BootloaderProtoUnit.h"

#include <cstring>

#include "link/CrcUnit.h"

// The request must already end in its checksum. The reply buffer needs room for kBlMaxFrame bytes,
// the limit up to which the line collects.
sExchangeOutcome BlTransact(CLineContext& line, CCOMPort& port, std::uint32_t timeout, const std::uint8_t* request,
                            std::uint16_t requestLen, std::uint8_t* reply, std::uint16_t& replyLen) {
  return line.Transact(eLineProto::Bootloader, port, timeout, request, requestLen, reply, replyLen);
}

namespace {
// Builds [address][command][payload][CRC-8] in frame, runs the exchange and checks the reply's
// address, command and length as the frame rules give them. The reply lands in frame.
sExchangeOutcome Command(CLineContext& line, CCOMPort& port, std::uint32_t timeout, std::uint8_t address,
                         std::uint8_t command, std::uint8_t* frame, std::uint16_t payloadLen, sFrameCopy* copy) {
  frame[0] = address;
  frame[1] = command;
  // The three extra bytes are address, command and CRC. The payload must already stand at frame +
  // 2, since the CRC covers it.
  const std::uint16_t len = static_cast<std::uint16_t>(payloadLen + 3);
  frame[len - 1] = CalcCrc8(frame, static_cast<std::uint16_t>(len - 1));
  const std::uint16_t expectedLen = ReplyLen(eLineProto::Bootloader, frame, len);
  std::uint16_t replyLen = 0;
  sExchangeOutcome out = TransactFrame(line, eLineProto::Bootloader, port, timeout, frame, len, replyLen, copy);
  if (out.Result == ProtoOk && (replyLen != expectedLen || frame[0] != address || frame[1] != command))
    out.Result = ProtoFail;
  return out;
}

sExchangeOutcome SimpleCommand(CLineContext& line, CCOMPort& port, std::uint32_t timeout, std::uint8_t address,
                               std::uint8_t command, sFrameCopy* copy) {
  // Full size although the request takes 3 bytes, because the reply is collected in the same
  // buffer.
  std::uint8_t frame[kBlMaxFrame];
  return Command(line, port, timeout, address, command, frame, 0, copy);
}

// A command whose reply carries one 16-bit value, low byte first.
sExchangeOutcome ValueCommand(CLineContext& line, CCOMPort& port, std::uint32_t timeout, std::uint8_t address,
                              std::uint8_t command, std::uint16_t& value, sFrameCopy* copy) {
  std::uint8_t frame[kBlMaxFrame];
  const sExchangeOutcome out = Command(line, port, timeout, address, command, frame, 0, copy);
  // Bytes 00 04 give 0x0400, that is 1024. On a failure value keeps what it held.
  if (out.Result == ProtoOk) value = static_cast<std::uint16_t>(frame[2] | (frame[3] << 8));
  return out;
}
}  // namespace

sExchangeOutcome BlExit(CLineContext& line, CCOMPort& port, std::uint32_t timeout, std::uint8_t address,
                        sFrameCopy* copy) {
  return SimpleCommand(line, port, timeout, address, kBlCmdExit, copy);
}

sExchangeOutcome BlPing(CLineContext& line, CCOMPort& port, std::uint32_t timeout, std::uint8_t address,
                        sFrameCopy* copy) {
  return SimpleCommand(line, port, timeout, address, kBlCmdPing, copy);
}

// The line counts this command as long-running: outside probing, a repeat after an unanswered
// attempt first listens for the late answer.
sExchangeOutcome BlCalcFwCrc(CLineContext& line, CCOMPort& port, std::uint32_t timeout, std::uint8_t address,
                             std::uint16_t& crc, sFrameCopy* copy) {
  return ValueCommand(line, port, timeout, address, kBlCmdCalcFwCrc, crc, copy);
}

sExchangeOutcome BlGetPageSize(CLineContext& line, CCOMPort& port, std::uint32_t timeout, std::uint8_t address,
                               std::uint16_t& pageSize, sFrameCopy* copy) {
  return ValueCommand(line, port, timeout, address, kBlCmdGetPageSize, pageSize, copy);
}

sExchangeOutcome BlReadDevId(CLineContext& line, CCOMPort& port, std::uint32_t timeout, std::uint8_t address,
                             std::uint16_t& devId, sFrameCopy* copy) {
  return ValueCommand(line, port, timeout, address, kBlCmdReadDevId, devId, copy);
}

// The payload is the offset in four bytes and the length in two, both low byte first, then the
// data: offset 0x00012000 goes out as 00 20 01 00. The largest page makes 8183 + 6 + 3 = 8192
// bytes, exactly a full frame.
sExchangeOutcome BlWritePage(CLineContext& line, CCOMPort& port, std::uint32_t timeout, std::uint8_t address,
                             std::uint32_t offset, std::uint16_t len, const std::uint8_t* data, sFrameCopy* copy) {
  // A page that does not fit one frame is refused before anything is sent.
  if (len > kBlMaxPageData) {
    // Emptied so that frames left from an earlier call are not taken for this one's.
    if (copy) *copy = {};
    return {ProtoFail, {}};
  }
  std::uint8_t frame[kBlMaxFrame];
  for (int i = 0; i < 4; ++i) frame[2 + i] = static_cast<std::uint8_t>(offset >> (8 * i));
  frame[6] = static_cast<std::uint8_t>(len & 0xFF);
  frame[7] = static_cast<std::uint8_t>(len >> 8);
  // With len 0 the caller may pass a null pointer, which memcpy does not allow.
  if (len > 0) std::memcpy(frame + 8, data, len);
  sExchangeOutcome out = Command(line, port, timeout, address, kBlCmdWritePage, frame,
                                 static_cast<std::uint16_t>(len + 6), copy);
  // Byte 2 is the write status, and Command has already made sure that the reply is 4 bytes long.
  // The outcome's report still carries the Refused verdict with that status.
  if (out.Result == ProtoOk && frame[2] != 0) out.Result = ProtoFail;
  return out;
}
