#pragma once
// A record of the wire: every request sent and every reply collected, with the link settings
// and each exchange's verdict. Exchanges only append to memory; the file is written between
// exchanges (Flush), so tracing never stands between a request and its reply. A request is in
// memory from the moment it leaves, so a flush on the way out of a stopped program still
// writes it.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/PlatformUnit.h"
#include "proto/ProtoTypes.h"

// What the reply of one exchange was, read from the bytes alone. The request tells the
// protocol (the checksum it carries: CRC-16 Modbus, CRC-8 bootloader) and what fits it.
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
// The verdict as the trace writes it: "ok", "timeout", "bad checksum", "exception 2", ...
std::string VerdictWords(const sReplyVerdict& v);

class CFrameTrace {
public:
  CFrameTrace() = default;
  ~CFrameTrace();
  CFrameTrace(const CFrameTrace&) = delete;
  CFrameTrace& operator=(const CFrameTrace&) = delete;

  // Creates the file and writes the header (each of its lines gets "# "); times count from
  // here. False when the file cannot be created.
  bool Open(const std::string& path, const std::vector<std::string>& header);
  // The port now runs with these settings; shown with the next frame.
  void NoteLink(std::int32_t baud, std::uint8_t parity, std::uint8_t stopBits);
  // A line "# text" between the frames, e.g. where an address's exchanges begin.
  void Mark(const std::string& text);
  // The request is about to leave; EndExchange completes it (or takes it back when the port
  // refused it).
  void BeginExchange(std::uint32_t sentTick, const std::uint8_t* request, std::uint16_t requestLen);
  // note: the verdict as the line's reception saw it (an echo stripped, frames put aside),
  // in place of the one read from the bytes alone; empty for that one.
  void EndExchange(bool written, eProtoResult result, std::uint32_t replyTick, const std::uint8_t* reply,
                   std::uint16_t replyLen, const std::string& note = {});
  // One whole exchange: the request as it left, then the bytes collected (none: no line).
  void Exchange(std::uint32_t sentTick, const std::uint8_t* request, std::uint16_t requestLen,
                std::uint32_t replyTick, const std::uint8_t* reply, std::uint16_t replyLen);
  // Bytes that were waiting on the line before a request went out (late or stray): a mark.
  void Received(const std::uint8_t* bytes, std::uint32_t len);
  // Writes what has been recorded so far.
  void Flush();
  void Close();
  bool IsOpen() const;
  // Whether any write to the file failed since Open (disk full, device gone).
  bool Failed() const;
  const std::string& Path() const { return path_; }

private:
  struct Entry {
    std::string Mark;  // a mark line when not empty
    std::uint32_t SentTick = 0;
    bool LinkChanged = false;
    std::int32_t Baud = 0;
    std::uint8_t Parity = 0, StopBits = 0;
    std::vector<std::uint8_t> Request;
    bool RequestWritten = false, Done = false;
    std::uint32_t ReplyTick = 0, EndTick = 0;
    std::vector<std::uint8_t> Reply;
    eProtoResult Result = ProtoOk;
    std::string Note;
  };
  void Write(const std::string& text);

  mutable std::mutex m_;
  std::FILE* file_ = nullptr;
  std::string path_;
  bool failed_ = false;
  std::uint32_t start_ = 0;
  std::int32_t baud_ = 0;
  std::uint8_t parity_ = 0, stopBits_ = 0;
  bool linkShown_ = false;
  std::vector<Entry> pending_;
};

// The trace the exchanges feed; none (the default) costs one atomic load per exchange.
void SetActiveFrameTrace(CFrameTrace* trace);
CFrameTrace* ActiveFrameTrace();

// Runs one exchange (onWire(written, lastByteAt) -> result) and records it in the active
// trace, if any: the request as it left (the reply may land on its buffer), the reply as
// collected. A request the port refused never reached the wire and is not recorded.
template <class OnWire>
auto TracedExchange(const std::uint8_t* request, std::uint16_t requestLen, const std::uint8_t* reply,
                    const std::uint16_t& replyLen, OnWire onWire) {
  bool written = false;
  std::uint32_t lastByteAt = 0;
  CFrameTrace* trace = ActiveFrameTrace();
  if (!trace) return onWire(written, lastByteAt);
  trace->BeginExchange(GetTickCountMs(), request, requestLen);
  const auto r = onWire(written, lastByteAt);
  trace->EndExchange(written, static_cast<eProtoResult>(r), lastByteAt, reply, replyLen);
  return r;
}
// Shorthands over the active trace; nothing without one.
void TraceLink(std::int32_t baud, std::uint8_t parity, std::uint8_t stopBits);
void TraceMark(const std::string& text);
void FlushFrameTrace();

// "250000 odd 1"
std::string LinkText(std::int32_t baud, std::uint8_t parity, std::uint8_t stopBits);
