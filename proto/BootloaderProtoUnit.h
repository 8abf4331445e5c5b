#pragma once
// Client of the sensors' bootloader: [address][command][payload][CRC-8] frames.
#include <cstdint>
#include "link/ComPortUnit.h"
#include "proto/FrameRulesUnit.h"
#include "proto/ProtoTypes.h"


eProtoResult BlTransact(CCOMPort& port, std::uint32_t timeout, const std::uint8_t* request, std::uint16_t requestLen,
                        std::uint8_t* reply, std::uint16_t& replyLen);

eProtoResult BlExit(CCOMPort& port, std::uint32_t timeout, std::uint8_t address, std::uint8_t* sentCopy,
                    std::uint16_t& sentLen, std::uint8_t* recvCopy, std::uint16_t& recvLen);
eProtoResult BlPing(CCOMPort& port, std::uint32_t timeout, std::uint8_t address, std::uint8_t* sentCopy,
                    std::uint16_t& sentLen, std::uint8_t* recvCopy, std::uint16_t& recvLen);
eProtoResult BlCalcFwCrc(CCOMPort& port, std::uint32_t timeout, std::uint8_t address, std::uint16_t& crc,
                         std::uint8_t* sentCopy, std::uint16_t& sentLen, std::uint8_t* recvCopy, std::uint16_t& recvLen);
eProtoResult BlGetPageSize(CCOMPort& port, std::uint32_t timeout, std::uint8_t address, std::uint16_t& pageSize,
                           std::uint8_t* sentCopy, std::uint16_t& sentLen, std::uint8_t* recvCopy,
                           std::uint16_t& recvLen);
// More than kBlMaxPageData bytes does not fit one frame: ProtoFail, nothing sent.
eProtoResult BlWritePage(CCOMPort& port, std::uint32_t timeout, std::uint8_t address, std::uint32_t offset,
                         std::uint16_t len, const std::uint8_t* data, std::uint8_t* sentCopy, std::uint16_t& sentLen,
                         std::uint8_t* recvCopy, std::uint16_t& recvLen);
eProtoResult BlReadDevId(CCOMPort& port, std::uint32_t timeout, std::uint8_t address, std::uint16_t& devId,
                         std::uint8_t* sentCopy, std::uint16_t& sentLen, std::uint8_t* recvCopy, std::uint16_t& recvLen);
