#pragma once
// A record of the wire: every request sent and every reply collected, with the link settings
// and each exchange's verdict as the line's reception gave it (the trace judges nothing
// itself). Exchanges only append to memory; the file is written between exchanges (Flush),
// so tracing never stands between a request and its reply. A request is in memory from the
// moment it leaves, so a flush on the way out of a stopped program still writes it.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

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
  // reply: every byte heard (none: no line); verdict: the exchange's verdict as the line's
  // reception gave it, written as it stands.
  void EndExchange(bool written, std::uint32_t replyTick, const std::uint8_t* reply, std::uint16_t replyLen,
                   const std::string& verdict);
  // Bytes that were waiting on the line before a request went out (late or stray): a mark.
  void Received(const std::uint8_t* bytes, std::uint32_t len);
  // Writes what has been recorded so far.
  void Flush();
  void Close();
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
