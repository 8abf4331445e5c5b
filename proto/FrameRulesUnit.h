#pragma once
// What a frame of either protocol looks like, written once: command codes, frame sizes, the
// checksum, the length of the reply to each request, which request a frame answers, and what
// a reply was when it was not the answer, and the words for that verdict and for the link
// settings. Reception, the trace, the census and both clients ask here; nothing else restates
// a length.
#include <cstdint>
#include <string>

#include "proto/ProtoTypes.h"

enum class eLineProto : std::uint8_t { Modbus, Bootloader };

constexpr std::uint16_t kMbMaxFrame = 256;
constexpr std::uint16_t kBlMaxFrame = 8192;
constexpr std::uint16_t kBlMaxPageData = kBlMaxFrame - 9;  // 8183
// Registers one Modbus read may ask for: its reply must fit 256 bytes.
constexpr std::uint16_t kMbMaxReadRegs = 125;

enum : std::uint8_t {
  kMbFnReadHoldingRegs = 0x03,
  kMbFnEnterBootloader = 0x42,
  kMbExceptionFlag = 0x80,
};

enum : std::uint8_t {
  kBlCmdExit = 0x01,
  kBlCmdPing = 0x02,
  kBlCmdCalcFwCrc = 0x03,
  kBlCmdGetPageSize = 0x04,
  kBlCmdWritePage = 0x05,
  kBlCmdReadDevId = 0xFD,
};

std::uint16_t MaxFrame(eLineProto p);
// The checksum at the end of n bytes is right (CRC-16 low byte first, or CRC-8).
bool FrameCrcOk(eLineProto p, const std::uint8_t* b, std::uint32_t n);
// The protocol a request of ours is framed in, told by its checksum.
eLineProto RequestProto(const std::uint8_t* request, std::uint16_t requestLen);
// Length of the reply that answers the request (0: the request has none we know).
std::uint16_t ReplyLen(eLineProto p, const std::uint8_t* request, std::uint16_t requestLen);
// Length of a well-formed frame at the start of b, as its header tells; 0 when none is there.
std::uint32_t FrameLenAt(eLineProto p, const std::uint8_t* b, std::uint32_t n);
// The frame (at least two bytes) comes from the request's address and answers its command, a
// Modbus exception included.
bool FrameAnswers(eLineProto p, const std::uint8_t* request, const std::uint8_t* frame);

// What the reply of one exchange was, read from the bytes and the result.
enum class eReplyKind {
  Ok,
  Timeout,       // not a byte
  PortError,     // the port failed to read
  Broadcast,     // nobody answers a broadcast
  BadChecksum,   // the frame looks like the answer, its checksum is wrong
  Exception,     // Modbus exception; Code: the exception code
  Refused,       // bootloader page write answered a status; Code: the status
  OtherAddress,  // a whole frame from another address; Code: that address
  OtherCommand,  // a whole frame from this address for another command (a late reply)
  WrongLength,   // right address and command, wrong length
  Mixed,         // a whole frame run together with more bytes (a late reply mixed in)
  Noise,         // none of the above
};
struct sReplyVerdict {
  eReplyKind Kind = eReplyKind::Ok;
  int Code = 0;
};
sReplyVerdict ClassifyReply(eProtoResult result, const std::uint8_t* request, std::uint16_t requestLen,
                            const std::uint8_t* reply, std::uint16_t replyLen);
// The verdict in the trace's words: "ok", "timeout", "bad checksum", "exception 2", ...
std::string VerdictWords(const sReplyVerdict& v);

// The link settings in words, for every text that shows them (the trace, the report, the
// census, seedsim). Codes as the serial port takes them; "?" for a code it does not know.
const char* ParityName(std::uint8_t parity);        // "none", "odd", "even", "mark", "space"
const char* ParityNameRussian(std::uint8_t parity); // "нет", "нечёт", "чёт", "маркер", "пробел"
const char* StopBitsName(std::uint8_t stopBits);    // "1", "1.5", "2"
// "250000 odd 1"
std::string LinkText(std::int32_t baud, std::uint8_t parity, std::uint8_t stopBits);
