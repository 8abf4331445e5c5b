#include "proto/BootloaderProtoUnit.h"

#include <cstring>

#include "link/CrcUnit.h"
#include "proto/ReceptionUnit.h"

eProtoResult BlTransact(CCOMPort& port, std::uint32_t timeout, const std::uint8_t* request, std::uint16_t requestLen,
                        std::uint8_t* reply, std::uint16_t& replyLen) {
  return LineTransact(eLineProto::Bootloader, port, timeout, request, requestLen, reply, replyLen);
}

namespace {
// Builds [address][command][payload][CRC-8] in frame, runs the exchange and checks the echo
// and the reply's length as the frame rules give it. The reply lands in frame.
eProtoResult Command(CCOMPort& port, std::uint32_t timeout, std::uint8_t address, std::uint8_t command,
                     std::uint8_t* frame, std::uint16_t payloadLen,
                     std::uint8_t* sentCopy, std::uint16_t& sentLen, std::uint8_t* recvCopy, std::uint16_t& recvLen) {
  frame[0] = address;
  frame[1] = command;
  const std::uint16_t len = static_cast<std::uint16_t>(payloadLen + 3);
  frame[len - 1] = CalcCrc8(frame, static_cast<std::uint16_t>(len - 1));
  const std::uint16_t expectedLen = ReplyLen(eLineProto::Bootloader, frame, len);
  if (sentCopy) {
    std::memcpy(sentCopy, frame, len);
    sentLen = len;
  }
  std::uint16_t replyLen = 0;
  const eProtoResult r = BlTransact(port, timeout, frame, len, frame, replyLen);
  if (recvCopy && replyLen > 0) {
    std::memcpy(recvCopy, frame, replyLen);
    recvLen = replyLen;
  }
  if (r != ProtoOk) return r;
  if (replyLen != expectedLen || frame[0] != address || frame[1] != command) return ProtoFail;
  return ProtoOk;
}

eProtoResult SimpleCommand(CCOMPort& port, std::uint32_t timeout, std::uint8_t address, std::uint8_t command,
                           std::uint8_t* sentCopy, std::uint16_t& sentLen, std::uint8_t* recvCopy,
                           std::uint16_t& recvLen) {
  sentLen = recvLen = 0;
  std::uint8_t frame[kBlMaxFrame];
  return Command(port, timeout, address, command, frame, 0, sentCopy, sentLen, recvCopy, recvLen);
}

eProtoResult ValueCommand(CCOMPort& port, std::uint32_t timeout, std::uint8_t address, std::uint8_t command,
                          std::uint16_t& value, std::uint8_t* sentCopy, std::uint16_t& sentLen, std::uint8_t* recvCopy,
                          std::uint16_t& recvLen) {
  sentLen = recvLen = 0;
  std::uint8_t frame[kBlMaxFrame];
  const eProtoResult r = Command(port, timeout, address, command, frame, 0, sentCopy, sentLen, recvCopy, recvLen);
  if (r == ProtoOk) value = static_cast<std::uint16_t>(frame[2] | (frame[3] << 8));
  return r;
}
}  // namespace

eProtoResult BlExit(CCOMPort& port, std::uint32_t timeout, std::uint8_t address, std::uint8_t* sentCopy,
                    std::uint16_t& sentLen, std::uint8_t* recvCopy, std::uint16_t& recvLen) {
  return SimpleCommand(port, timeout, address, kBlCmdExit, sentCopy, sentLen, recvCopy, recvLen);
}

eProtoResult BlPing(CCOMPort& port, std::uint32_t timeout, std::uint8_t address, std::uint8_t* sentCopy,
                    std::uint16_t& sentLen, std::uint8_t* recvCopy, std::uint16_t& recvLen) {
  return SimpleCommand(port, timeout, address, kBlCmdPing, sentCopy, sentLen, recvCopy, recvLen);
}

eProtoResult BlCalcFwCrc(CCOMPort& port, std::uint32_t timeout, std::uint8_t address, std::uint16_t& crc,
                         std::uint8_t* sentCopy, std::uint16_t& sentLen, std::uint8_t* recvCopy,
                         std::uint16_t& recvLen) {
  return ValueCommand(port, timeout, address, kBlCmdCalcFwCrc, crc, sentCopy, sentLen, recvCopy, recvLen);
}

eProtoResult BlGetPageSize(CCOMPort& port, std::uint32_t timeout, std::uint8_t address, std::uint16_t& pageSize,
                           std::uint8_t* sentCopy, std::uint16_t& sentLen, std::uint8_t* recvCopy,
                           std::uint16_t& recvLen) {
  return ValueCommand(port, timeout, address, kBlCmdGetPageSize, pageSize, sentCopy, sentLen, recvCopy, recvLen);
}

eProtoResult BlReadDevId(CCOMPort& port, std::uint32_t timeout, std::uint8_t address, std::uint16_t& devId,
                         std::uint8_t* sentCopy, std::uint16_t& sentLen, std::uint8_t* recvCopy,
                         std::uint16_t& recvLen) {
  return ValueCommand(port, timeout, address, kBlCmdReadDevId, devId, sentCopy, sentLen, recvCopy, recvLen);
}

eProtoResult BlWritePage(CCOMPort& port, std::uint32_t timeout, std::uint8_t address, std::uint32_t offset,
                         std::uint16_t len, const std::uint8_t* data, std::uint8_t* sentCopy, std::uint16_t& sentLen,
                         std::uint8_t* recvCopy, std::uint16_t& recvLen) {
  sentLen = recvLen = 0;
  // A page that does not fit one frame is refused before anything is sent.
  if (len > kBlMaxPageData) return ProtoFail;
  std::uint8_t frame[kBlMaxFrame];
  for (int i = 0; i < 4; ++i) frame[2 + i] = static_cast<std::uint8_t>(offset >> (8 * i));
  frame[6] = static_cast<std::uint8_t>(len & 0xFF);
  frame[7] = static_cast<std::uint8_t>(len >> 8);
  if (len > 0) std::memcpy(frame + 8, data, len);
  const eProtoResult r = Command(port, timeout, address, kBlCmdWritePage, frame, static_cast<std::uint16_t>(len + 6),
                                 sentCopy, sentLen, recvCopy, recvLen);
  if (r != ProtoOk) return r;
  return frame[2] == 0 ? ProtoOk : ProtoFail;
}
