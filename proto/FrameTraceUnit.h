#pragma once
// A record of the wire: every request sent and every reply collected, with the link settings.
// Exchanges only append to memory; the file is written between exchanges (Flush), so tracing
// never stands between a request and its reply.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/PlatformUnit.h"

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
  // One exchange: the request as it left, then the bytes collected (none: no line).
  void Exchange(std::uint32_t sentTick, const std::uint8_t* request, std::uint16_t requestLen,
                std::uint32_t replyTick, const std::uint8_t* reply, std::uint16_t replyLen);
  // Bytes that were waiting on the line before a request went out (late or stray).
  void Received(std::uint32_t tick, const std::uint8_t* bytes, std::uint32_t len);
  // Writes what has been recorded so far.
  void Flush();
  void Close();
  bool IsOpen() const;
  const std::string& Path() const { return path_; }

private:
  struct Entry {
    std::uint32_t Tick;
    bool Sent;
    bool LinkChanged;
    std::int32_t Baud;
    std::uint8_t Parity, StopBits;
    std::vector<std::uint8_t> Bytes;
  };
  void Add(std::uint32_t tick, bool sent, const std::uint8_t* bytes, std::uint32_t len);

  mutable std::mutex m_;
  std::FILE* file_ = nullptr;
  std::string path_;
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
  std::vector<std::uint8_t> sent(request, request + requestLen);
  const std::uint32_t sentAt = GetTickCountMs();
  const auto r = onWire(written, lastByteAt);
  if (written) trace->Exchange(sentAt, sent.data(), requestLen, lastByteAt, reply, replyLen);
  return r;
}
// Shorthands over the active trace; nothing without one.
void TraceLink(std::int32_t baud, std::uint8_t parity, std::uint8_t stopBits);
void FlushFrameTrace();

// "250000 odd 1"
std::string LinkText(std::int32_t baud, std::uint8_t parity, std::uint8_t stopBits);
