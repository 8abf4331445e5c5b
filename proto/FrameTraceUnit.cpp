#include "proto/FrameTraceUnit.h"

#include <atomic>

#include "common/PlatformUnit.h"

namespace {
std::atomic<CFrameTrace*> gActive{nullptr};
}

void SetActiveFrameTrace(CFrameTrace* trace) { gActive.store(trace); }
CFrameTrace* ActiveFrameTrace() { return gActive.load(std::memory_order_acquire); }

void TraceLink(std::int32_t baud, std::uint8_t parity, std::uint8_t stopBits) {
  if (CFrameTrace* t = ActiveFrameTrace()) t->NoteLink(baud, parity, stopBits);
}

void FlushFrameTrace() {
  if (CFrameTrace* t = ActiveFrameTrace()) t->Flush();
}

std::string LinkText(std::int32_t baud, std::uint8_t parity, std::uint8_t stopBits) {
  static const char* const kParity[] = {"none", "odd", "even", "mark", "space"};
  static const char* const kStop[] = {"1", "1.5", "2"};
  return std::to_string(baud) + " " + (parity < 5 ? kParity[parity] : "?") + " " + (stopBits < 3 ? kStop[stopBits] : "?");
}

CFrameTrace::~CFrameTrace() { Close(); }

bool CFrameTrace::Open(const std::string& path, const std::vector<std::string>& header) {
  Close();
  std::lock_guard<std::mutex> lock(m_);
  file_ = OpenFile(path, "wb");
  if (!file_) return false;
  path_ = path;
  start_ = GetTickCountMs();
  linkShown_ = false;
  for (const auto& line : header) std::fprintf(file_, "# %s\n", line.c_str());
  std::fflush(file_);
  return true;
}

bool CFrameTrace::IsOpen() const {
  std::lock_guard<std::mutex> lock(m_);
  return file_ != nullptr;
}

void CFrameTrace::NoteLink(std::int32_t baud, std::uint8_t parity, std::uint8_t stopBits) {
  std::lock_guard<std::mutex> lock(m_);
  if (linkShown_ && baud == baud_ && parity == parity_ && stopBits == stopBits_) return;
  baud_ = baud;
  parity_ = parity;
  stopBits_ = stopBits;
  linkShown_ = false;
}

void CFrameTrace::Add(std::uint32_t tick, bool sent, const std::uint8_t* bytes, std::uint32_t len) {
  Entry e{tick, sent, !linkShown_, baud_, parity_, stopBits_, std::vector<std::uint8_t>(bytes, bytes + len)};
  linkShown_ = true;
  pending_.push_back(std::move(e));
}

void CFrameTrace::Exchange(std::uint32_t sentTick, const std::uint8_t* request, std::uint16_t requestLen,
                           std::uint32_t replyTick, const std::uint8_t* reply, std::uint16_t replyLen) {
  std::lock_guard<std::mutex> lock(m_);
  if (!file_) return;
  Add(sentTick, true, request, requestLen);
  if (replyLen > 0) Add(replyTick, false, reply, replyLen);
}

void CFrameTrace::Received(std::uint32_t tick, const std::uint8_t* bytes, std::uint32_t len) {
  std::lock_guard<std::mutex> lock(m_);
  if (!file_ || len == 0) return;
  Add(tick, false, bytes, len);
}

void CFrameTrace::Flush() {
  std::lock_guard<std::mutex> lock(m_);
  if (!file_) return;
  std::string text;
  for (const Entry& e : pending_) {
    const std::uint32_t ms = e.Tick - start_;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%6u.%03u %c ", static_cast<unsigned>(ms / 1000),
                  static_cast<unsigned>(ms % 1000), e.Sent ? '>' : '<');
    text += stamp;
    if (e.LinkChanged) {
      text += '[';
      text.append(LinkText(e.Baud, e.Parity, e.StopBits));
      text += "] ";
    }
    static const char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < e.Bytes.size(); ++i) {
      if (i) text += ' ';
      text += kHex[e.Bytes[i] >> 4];
      text += kHex[e.Bytes[i] & 15];
    }
    text += '\n';
  }
  pending_.clear();
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

void CFrameTrace::Close() {
  Flush();
  std::lock_guard<std::mutex> lock(m_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}
