#pragma once
// Client of the sensors' bootloader: [address][command][payload][CRC-8] frames. One function a
// command, each run on the line it is given, handing back the exchange's outcome; a caller that
// keeps the frames passes a copy to fill.
#include <cstdint>
#include "link/ComPortUnit.h"
#include "proto/FrameRulesUnit.h"
#include "proto/ProtoTypes.h"
#include "proto/ReceptionUnit.h"

sExchangeOutcome BlTransact(CLineContext& line, CCOMPort& port, std::uint32_t timeout, const std::uint8_t* request,
                            std::uint16_t requestLen, std::uint8_t* reply, std::uint16_t& replyLen);

sExchangeOutcome BlExit(CLineContext& line, CCOMPort& port, std::uint32_t timeout, std::uint8_t address,
                        sFrameCopy* copy = nullptr);
sExchangeOutcome BlPing(CLineContext& line, CCOMPort& port, std::uint32_t timeout, std::uint8_t address,
                        sFrameCopy* copy = nullptr);
sExchangeOutcome BlCalcFwCrc(CLineContext& line, CCOMPort& port, std::uint32_t timeout, std::uint8_t address,
                             std::uint16_t& crc, sFrameCopy* copy = nullptr);
sExchangeOutcome BlGetPageSize(CLineContext& line, CCOMPort& port, std::uint32_t timeout, std::uint8_t address,
                               std::uint16_t& pageSize, sFrameCopy* copy = nullptr);
// More than kBlMaxPageData bytes does not fit one frame: ProtoFail, nothing sent.
sExchangeOutcome BlWritePage(CLineContext& line, CCOMPort& port, std::uint32_t timeout, std::uint8_t address,
                             std::uint32_t offset, std::uint16_t len, const std::uint8_t* data,
                             sFrameCopy* copy = nullptr);
sExchangeOutcome BlReadDevId(CLineContext& line, CCOMPort& port, std::uint32_t timeout, std::uint8_t address,
                             std::uint16_t& devId, sFrameCopy* copy = nullptr);
