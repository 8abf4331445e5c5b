/*
 * Queues marks and exchanges in memory and later writes them to a text file in the order they
 * began. BeginExchange adds an entry, EndExchange completes or withdraws it, and Flush writes out
 * as far as the first exchange still open. One mutex guards the queue, the file and the link
 * settings, so public methods that lock must not call each other while holding it.
 */
#include "proto/FrameTraceUnit.h"

#include "common/PlatformUnit.h"
#include "proto/FrameRulesUnit.h"

CFrameTrace::~CFrameTrace() { Close(); }

// The caller holds m_ and has file_ open. Flushing each time brings a write error to light here,
// and failed_ then keeps it until the next successful Open.
void CFrameTrace::Write(const std::string& text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file_) != text.size()) failed_ = true;
  if (std::fflush(file_) != 0) failed_ = true;
}

bool CFrameTrace::Open(const std::string& path, const std::vector<std::string>& header) {
  // Must come before the lock: Close takes m_ itself, and the mutex is not recursive.
  Close();
  std::lock_guard<std::mutex> lock(m_);
  file_ = OpenFile(path, "wb");
  if (!file_) return false;
  path_ = path;
  failed_ = false;
  start_ = GetTickCountMs();
  // Makes the new file's first exchange show the link settings again.
  linkShown_ = false;
  pending_.clear();
  std::string text;
  for (const auto& line : header) text += "# " + line + "\n";
  Write(text);
  return true;
}

bool CFrameTrace::Failed() const {
  std::lock_guard<std::mutex> lock(m_);
  return failed_;
}

void CFrameTrace::NoteLink(std::int32_t baud, std::uint8_t parity, std::uint8_t stopBits) {
  std::lock_guard<std::mutex> lock(m_);
  if (linkShown_ && baud == baud_ && parity == parity_ && stopBits == stopBits_) return;
  baud_ = baud;
  parity_ = parity;
  stopBits_ = stopBits;
  linkShown_ = false;
}

// text must not be empty, because an empty Mark is how Flush and EndExchange recognise an
// exchange.
void CFrameTrace::Mark(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_);
  if (!file_) return;
  Entry e;
  e.Mark = text;
  pending_.push_back(std::move(e));
}

void CFrameTrace::BeginExchange(std::uint32_t sentTick, const std::uint8_t* request, std::uint16_t requestLen) {
  std::lock_guard<std::mutex> lock(m_);
  if (!file_) return;
  Entry e;
  e.SentTick = sentTick;
  e.LinkChanged = !linkShown_;
  // Copied into the entry, since NoteLink may change the settings before Flush writes it.
  e.Baud = baud_;
  e.Parity = parity_;
  e.StopBits = stopBits_;
  e.Request.assign(request, request + requestLen);
  pending_.push_back(std::move(e));
}

void CFrameTrace::EndExchange(bool written, std::uint32_t replyTick, const std::uint8_t* reply, std::uint16_t replyLen,
                              const std::string& verdict) {
  const std::uint32_t now = GetTickCountMs();
  std::lock_guard<std::mutex> lock(m_);
  if (!file_) return;
  // The open exchange is the last request without its end.
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    if (!it->Mark.empty() || it->Done) continue;
    // A refused request is dropped, unless a flush has already put it in the file; then it is
    // completed with its verdict instead.
    if (!written && !it->RequestWritten) {
      // A reverse iterator's base() lies one element further on, so stepping first gives the entry
      // itself.
      pending_.erase(std::next(it).base());
      return;
    }
    it->Done = true;
    it->ReplyTick = replyTick;
    it->EndTick = now;
    if (replyLen > 0) it->Reply.assign(reply, reply + replyLen);
    it->Note = verdict;
    // Set only here, so a withdrawn request does not use up the showing of new settings.
    linkShown_ = true;
    return;
  }
}

void CFrameTrace::Received(const std::uint8_t* bytes, std::uint32_t len) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text = "waiting before the request, put aside:";
  for (std::uint32_t i = 0; i < len && i < 512; ++i) {
    text += ' ';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  if (len > 512) text += " ..";
  Mark(text);
}

namespace {
// Seconds are padded to six places: 12345 ms becomes 12.345 after four spaces.
std::string Stamp(std::uint32_t ms, char what) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%6u.%03u %c ", static_cast<unsigned>(ms / 1000), static_cast<unsigned>(ms % 1000),
                what);
  return stamp;
}

void AppendHex(std::string& text, const std::vector<std::uint8_t>& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) text += ' ';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
}
}  // namespace

void CFrameTrace::Flush() {
  std::lock_guard<std::mutex> lock(m_);
  if (!file_) return;
  std::string text;
  std::size_t i = 0;
  for (; i < pending_.size(); ++i) {
    Entry& e = pending_[i];
    if (!e.Mark.empty()) {
      text += "# ";
      text += e.Mark;
      text += '\n';
      continue;
    }
    if (!e.RequestWritten) {
      // Unsigned subtraction stays right when the tick counter wraps round.
      text += Stamp(e.SentTick - start_, '>');
      if (e.LinkChanged) {
        text += '[';
        text += LinkText(e.Baud, e.Parity, e.StopBits);
        text += "] ";
      }
      AppendHex(text, e.Request);
      text += '\n';
      e.RequestWritten = true;
    }
    // An exchange still on the wire keeps its place for the next flush.
    if (!e.Done) break;
    if (!e.Reply.empty()) {
      text += Stamp(e.ReplyTick - start_, '<');
      AppendHex(text, e.Reply);
      text += '\n';
    }
    text += Stamp(e.EndTick - start_, '=');
    text += e.Note;
    text += '\n';
  }
  // Entries before i are done with; an open exchange at i and everything behind it stay, which
  // keeps the file in order.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
  Write(text);
}

void CFrameTrace::Close() {
  Flush();
  std::lock_guard<std::mutex> lock(m_);
  // Closing can still report a failed write, so it counts towards failed_ too.
  if (file_ && std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  pending_.clear();
}
