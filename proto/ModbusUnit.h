#pragma once
// Modbus RTU master: one exchange and the two requests the device procedures need. Each runs on
// the line it is given and hands back the exchange's outcome; a caller that keeps the frames
// passes a copy to fill.
#include <cstdint>
#include "link/ComPortUnit.h"
#include "proto/FrameRulesUnit.h"
#include "proto/ProtoTypes.h"
#include "proto/ReceptionUnit.h"

sExchangeOutcome MbTransact(CLineContext& line, CCOMPort& port, std::uint32_t timeout, const std::uint8_t* request,
                            std::uint16_t requestLen, std::uint8_t* reply, std::uint16_t& replyLen);

sExchangeOutcome MbReadHoldingRegs(CLineContext& line, CCOMPort& port, std::uint32_t timeout, std::uint8_t address,
                                   std::uint16_t firstReg, std::uint16_t count, std::uint16_t* values,
                                   sFrameCopy* copy = nullptr);

sExchangeOutcome MbEnterBootloader(CLineContext& line, CCOMPort& port, std::uint32_t timeout, std::uint8_t address,
                                   sFrameCopy* copy = nullptr);
