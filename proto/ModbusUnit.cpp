/*
 * Builds Modbus requests, runs them on the line and accepts only the exact reply expected. The
 * expected length is taken from the request first, because the reply lands in the same buffer. A
 * well-formed exception ends the exchange as ProtoOk, so the checks after it are what turn it into
 * ProtoFail.
 */
#include "proto/ModbusUnit.h"

#include "link/CrcUnit.h"

sExchangeOutcome MbTransact(CLineContext& line, CCOMPort& port, std::uint32_t timeout, const std::uint8_t* request,
                            std::uint16_t requestLen, std::uint8_t* reply, std::uint16_t& replyLen) {
  return line.Transact(eLineProto::Modbus, port, timeout, request, requestLen, reply, replyLen);
}

namespace {
// Needs two free bytes after len. The low byte goes first: 0x1234 is stored as 34 12.
void PutCrc16(std::uint8_t* frame, std::uint16_t len) {
  const std::uint16_t crc = CalcCrc16(frame, len);
  frame[len] = static_cast<std::uint8_t>(crc & 0xFF);
  frame[len + 1] = static_cast<std::uint8_t>(crc >> 8);
}
}  // namespace

// values must hold count entries and is written only when every check passes. A count outside 1 to
// 125 makes expected 0, and no reply is then accepted.
sExchangeOutcome MbReadHoldingRegs(CLineContext& line, CCOMPort& port, std::uint32_t timeout, std::uint8_t address,
                                   std::uint16_t firstReg, std::uint16_t count, std::uint16_t* values,
                                   sFrameCopy* copy) {
  std::uint8_t frame[kMbMaxFrame];
  frame[0] = address;
  frame[1] = kMbFnReadHoldingRegs;
  frame[2] = static_cast<std::uint8_t>(firstReg >> 8);
  frame[3] = static_cast<std::uint8_t>(firstReg & 0xFF);
  frame[4] = static_cast<std::uint8_t>(count >> 8);
  frame[5] = static_cast<std::uint8_t>(count & 0xFF);
  PutCrc16(frame, 6);
  const std::uint16_t expected = ReplyLen(eLineProto::Modbus, frame, 8);
  std::uint16_t replyLen = 0;
  sExchangeOutcome out = TransactFrame(line, eLineProto::Modbus, port, timeout, frame, 8, replyLen, copy);
  if (out.Result != ProtoOk) return out;
  if (expected == 0 || replyLen != expected || frame[0] != address || frame[1] != kMbFnReadHoldingRegs ||
      frame[2] != 2u * count) {
    out.Result = ProtoFail;
    return out;
  }
  // Registers come high byte first, unlike the CRC: 01 2C is 300.
  for (unsigned i = 0; i < count; ++i)
    values[i] = static_cast<std::uint16_t>(frame[3 + 2 * i] << 8 | frame[4 + 2 * i]);
  return out;
}

sExchangeOutcome MbEnterBootloader(CLineContext& line, CCOMPort& port, std::uint32_t timeout, std::uint8_t address,
                                   sFrameCopy* copy) {
  std::uint8_t frame[kMbMaxFrame];
  frame[0] = address;
  frame[1] = kMbFnEnterBootloader;
  frame[2] = 0x00;
  PutCrc16(frame, 3);
  const std::uint16_t expected = ReplyLen(eLineProto::Modbus, frame, 5);
  std::uint16_t replyLen = 0;
  sExchangeOutcome out = TransactFrame(line, eLineProto::Modbus, port, timeout, frame, 5, replyLen, copy);
  // An exception is 5 bytes long too, so the length alone would let it through; the function byte
  // tells them apart.
  if (out.Result == ProtoOk &&
      (replyLen != expected || frame[0] != address || frame[1] != kMbFnEnterBootloader || frame[2] != 0x00))
    out.Result = ProtoFail;
  return out;
}
