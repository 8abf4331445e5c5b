#include "run/RunRecordUnit.h"

#include <cstdio>

#include "common/PlatformUnit.h"
#include "proto/FrameTraceUnit.h"

const char* OutcomeName(eAddrOutcome outcome) {
  switch (outcome) {
    case eAddrOutcome::Loaded: return "loaded";
    case eAddrOutcome::Skipped: return "skipped";
    case eAddrOutcome::Failed: return "failed";
    case eAddrOutcome::NotRun: return "not_run";
    case eAddrOutcome::Found: return "found";
    case eAddrOutcome::None: return "none";
  }
  return "";
}

namespace {
std::string Field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}
}  // namespace

std::string RecordsCsv(const std::vector<sAddressRecord>& records) {
  std::string csv = "address,outcome,device_type,answered_by,answer_address,link,matches_image,seconds,reason\n";
  for (const auto& r : records) {
    char type[8] = "";
    if (r.HaveDevId) std::snprintf(type, sizeof type, "0x%04X", static_cast<unsigned>(r.DevId));
    const bool answered = r.AnswerAddress != 0;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", r.Seconds);
    const bool census = r.Outcome == eAddrOutcome::Found || r.Outcome == eAddrOutcome::None;
    csv += std::to_string(r.Address) + "," + OutcomeName(r.Outcome) + "," + type + "," +
           (answered ? (r.ByBootloader ? "bootloader" : "application") : "") + "," +
           (answered ? std::to_string(r.AnswerAddress) : "") + "," +
           (answered ? LinkText(r.BaudRate, r.Parity, r.StopBits) : "") + "," +
           (census && r.HaveDevId ? (r.Matches ? "yes" : "no") : "") + "," +
           (r.Outcome == eAddrOutcome::NotRun ? "" : seconds) + "," + Field(r.Reason) + "\n";
  }
  return csv;
}

bool WriteRecordsCsv(const std::string& path, const std::vector<sAddressRecord>& records) {
  std::FILE* f = OpenFile(path, "wb");
  if (!f) return false;
  const std::string csv = RecordsCsv(records);
  const bool ok = std::fwrite(csv.data(), 1, csv.size(), f) == csv.size();
  return std::fclose(f) == 0 && ok;
}

std::string ReasonText(const std::string& logText) {
  std::size_t b = logText.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  std::size_t e = logText.find_last_not_of("\r\n");
  return logText.substr(b, e + 1 - b);
}
