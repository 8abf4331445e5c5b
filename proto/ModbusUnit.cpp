#include "proto/ModbusUnit.h"

#include <cstring>

#include "link/CrcUnit.h"
#include "proto/ReceptionUnit.h"

eProtoResult MbTransact(CCOMPort& port, std::uint32_t timeout, const std::uint8_t* request, std::uint16_t requestLen,
                        std::uint8_t* reply, std::uint16_t& replyLen) {
  return LineTransact(eLineProto::Modbus, port, timeout, request, requestLen, reply, replyLen);
}

namespace {
void PutCrc16(std::uint8_t* frame, std::uint16_t len) {
  const std::uint16_t crc = CalcCrc16(frame, len);
  frame[len] = static_cast<std::uint8_t>(crc & 0xFF);
  frame[len + 1] = static_cast<std::uint8_t>(crc >> 8);
}

// The exchange with the frame copies both request functions offer.
eProtoResult Exchange(CCOMPort& port, std::uint32_t timeout, std::uint8_t* frame, std::uint16_t len,
                      std::uint16_t& replyLen, std::uint8_t* sentCopy, std::uint16_t& sentLen,
                      std::uint8_t* recvCopy, std::uint16_t& recvLen) {
  if (sentCopy) {
    std::memcpy(sentCopy, frame, len);
    sentLen = len;
  }
  const eProtoResult r = MbTransact(port, timeout, frame, len, frame, replyLen);
  if (recvCopy && replyLen > 0) {
    std::memcpy(recvCopy, frame, replyLen);
    recvLen = replyLen;
  }
  return r;
}
}  // namespace

eProtoResult MbReadHoldingRegs(CCOMPort& port, std::uint32_t timeout, std::uint8_t address, std::uint16_t firstReg,
                               std::uint16_t count, std::uint16_t* values, std::uint8_t* sentCopy,
                               std::uint16_t& sentLen, std::uint8_t* recvCopy, std::uint16_t& recvLen) {
  sentLen = recvLen = 0;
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
  const eProtoResult r = Exchange(port, timeout, frame, 8, replyLen, sentCopy, sentLen, recvCopy, recvLen);
  if (r != ProtoOk) return r;
  if (expected == 0 || replyLen != expected || frame[0] != address || frame[1] != kMbFnReadHoldingRegs ||
      frame[2] != 2u * count)
    return ProtoFail;
  for (unsigned i = 0; i < count; ++i)
    values[i] = static_cast<std::uint16_t>(frame[3 + 2 * i] << 8 | frame[4 + 2 * i]);
  return ProtoOk;
}

eProtoResult MbEnterBootloader(CCOMPort& port, std::uint32_t timeout, std::uint8_t address, std::uint8_t* sentCopy,
                               std::uint16_t& sentLen, std::uint8_t* recvCopy, std::uint16_t& recvLen) {
  sentLen = recvLen = 0;
  std::uint8_t frame[kMbMaxFrame];
  frame[0] = address;
  frame[1] = kMbFnEnterBootloader;
  frame[2] = 0x00;
  PutCrc16(frame, 3);
  const std::uint16_t expected = ReplyLen(eLineProto::Modbus, frame, 5);
  std::uint16_t replyLen = 0;
  const eProtoResult r = Exchange(port, timeout, frame, 5, replyLen, sentCopy, sentLen, recvCopy, recvLen);
  if (r != ProtoOk) return r;
  if (replyLen != expected || frame[0] != address || frame[1] != kMbFnEnterBootloader || frame[2] != 0x00)
    return ProtoFail;
  return ProtoOk;
}
