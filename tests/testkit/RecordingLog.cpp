/*
 * Keeps log pieces in order behind one mutex, so one thread may append while another reads;
 * readers get copies, not references into the shared vector.
 */
#include "testkit/RecordingLog.h"
#include <regex>

void RecordingLog::AppendAtEnd(const std::string& text, eLogKind kind) {
  std::lock_guard<std::mutex> l(m_);
  pieces_.push_back({text, kind});
}

std::vector<LogPiece> RecordingLog::pieces() const {
  std::lock_guard<std::mutex> l(m_);
  return pieces_;
}

std::string RecordingLog::text() const {
  std::lock_guard<std::mutex> l(m_);
  std::string all;
  for (const auto& p : pieces_) all += p.text;
  return all;
}

std::vector<std::string> RecordingLog::bodies() const {
  std::vector<std::string> out;
  // No lock here: pieces() takes the non-recursive mutex itself, and holding it already would
  // deadlock.
  for (const auto& p : pieces()) {
    std::string t = StripStamp(p.text);
    if (!t.empty() && t.back() == '\n') t.pop_back();
    out.push_back(t);
  }
  return out;
}

void RecordingLog::clear() {
  std::lock_guard<std::mutex> l(m_);
  pieces_.clear();
}

std::string StripStamp(const std::string& line) {
  static const std::regex stamp(R"(^\d{1,2}:\d\d:\d\d(\.\d\d\d)? )");
  std::smatch m;
  // "9:05:07.123 ok" matches 12 characters, the space included, and leaves "ok".
  if (std::regex_search(line, m, stamp)) return line.substr(m.length(0));
  return line;
}
