#pragma once
// The one request/reply exchange under both protocol clients. What goes out is the request as
// it stands; what comes back is taken the way a real line delivers it: an adapter's echo of the
// request, one stray byte ahead of a reply, a late reply to an earlier request or a frame
// meant for someone else (put aside, waiting goes on), noise (a failed attempt worth another).
#include <cstdint>
#include "link/ComPortUnit.h"
#include "proto/ProtoTypes.h"

enum class eLineProto : std::uint8_t { Modbus, Bootloader };

// What made the last exchange fail, beyond its eProtoResult.
enum class eLineTrouble : std::uint8_t {
  None,
  Noise,     // bytes that form no reply to the request: worth another attempt
  PortLost,  // the port refused to write or to read: adapter pulled, line gone
};

// What the last exchange on the calling thread met on the line.
struct sLineReport {
  eLineTrouble Trouble = eLineTrouble::None;
  bool Sent = false;  // the request went out on the line
  // Well-formed frames that answered another request (late ones) or another address, seen
  // before the request went out or while its reply was awaited; the last one's kind.
  int LateFrames = 0;
  bool LateModbus = false;
  std::uint8_t LateCommand = 0;
  std::uint8_t LateFrame[16] = {};  // its first bytes, to say what it was
  std::uint8_t LateFrameLen = 0;
  int StrayBytes = 0;      // bytes of no frame: pending before the request, or one ahead of the reply
  bool EchoFound = false;  // this exchange found out that the line echoes what is sent
};
const sLineReport& LastLineReport();

// The adapter's local echo: found from a read request coming back (Auto), or forced.
enum : std::int32_t { kEchoAuto = 0, kEchoOn = 1, kEchoOff = 2 };
// A run or a census starts knowing nothing of the line's echo.
void ResetLineState();
// Whether the exchanges strip an echo of the request now.
bool LineEchoes();

// Length of the reply that answers the request, as its protocol defines it (0: unknown).
std::uint16_t ExpectedReplyLen(eLineProto proto, const std::uint8_t* request, std::uint16_t requestLen);

// Sends the request and collects its reply into reply (256 bytes for Modbus, 8192 for the
// bootloader). ProtoTimeout: nothing of its own came within timeout; ProtoFail: a port error
// or bytes that make no frame; ProtoOk: a frame with a good checksum from the request's address
// (the caller judges its content). A broadcast (address 0) waits the end-of-frame time.
eProtoResult LineTransact(eLineProto proto, CCOMPort& port, std::uint32_t timeout, const std::uint8_t* request,
                          std::uint16_t requestLen, std::uint8_t* reply, std::uint16_t& replyLen);
