#pragma once
// Modbus RTU master: one exchange and the two requests the device procedures need.
#include <cstdint>
#include "link/ComPortUnit.h"
#include "proto/FrameRulesUnit.h"
#include "proto/ProtoTypes.h"

eProtoResult MbTransact(CCOMPort& port, std::uint32_t timeout, const std::uint8_t* request, std::uint16_t requestLen,
                        std::uint8_t* reply, std::uint16_t& replyLen);

eProtoResult MbReadHoldingRegs(CCOMPort& port, std::uint32_t timeout, std::uint8_t address, std::uint16_t firstReg,
                               std::uint16_t count, std::uint16_t* values, std::uint8_t* sentCopy,
                               std::uint16_t& sentLen, std::uint8_t* recvCopy, std::uint16_t& recvLen);

eProtoResult MbEnterBootloader(CCOMPort& port, std::uint32_t timeout, std::uint8_t address, std::uint8_t* sentCopy,
                               std::uint16_t& sentLen, std::uint8_t* recvCopy, std::uint16_t& recvLen);
