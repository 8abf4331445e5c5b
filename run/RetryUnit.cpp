#include "run/RetryUnit.h"

#include <algorithm>
#include <cstddef>

#include "common/FwFileUnit.h"
#include "common/GlobalsUnit.h"
#include "common/IniFileUnit.h"

bool ParseAddressList(const std::string& text, sSpinRange range, std::vector<int>& out, std::string& error) {
  std::vector<int> found;
  const std::string limits = std::to_string(range.Min) + " до " + std::to_string(range.Max);
  std::size_t pos = 0;
  auto skipBlanks = [&] {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  };
  // One number; false when there is none or it is out of range.
  auto number = [&](int& value) {
    skipBlanks();
    const std::size_t start = pos;
    long long v = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (v <= 100000) v = v * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) {
      error = "нужен номер от " + limits + " в «" + text + "»";
      return false;
    }
    if (v < range.Min || v > range.Max) {
      error = "адрес " + text.substr(start, pos - start) + " вне пределов от " + limits;
      return false;
    }
    value = static_cast<int>(v);
    skipBlanks();
    return true;
  };
  for (;;) {
    int a = 0;
    if (!number(a)) return false;
    int b = a;
    if (pos < text.size() && text[pos] == '-') {
      ++pos;
      if (!number(b)) return false;
      if (b < a) {
        error = "диапазон " + std::to_string(a) + "-" + std::to_string(b) + " идёт назад";
        return false;
      }
    }
    for (int x = a; x <= b; ++x) found.push_back(x);
    if (pos == text.size()) break;
    if (text[pos] != ',') {
      error = "непонятный знак «" + text.substr(pos, 1) + "» в «" + text + "»: адреса пишутся как 1-5,8,12";
      return false;
    }
    ++pos;
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  out = std::move(found);
  return true;
}

std::string AddressListText(const std::vector<int>& addresses) {
  std::string text;
  for (std::size_t i = 0; i < addresses.size();) {
    std::size_t j = i;
    while (j + 1 < addresses.size() && addresses[j + 1] == addresses[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(addresses[i]);
    if (j > i) text += "\u2013" + std::to_string(addresses[j]);
    i = j + 1;
  }
  return text;
}

std::string RetryMarkerText(const std::vector<int>& addresses) {
  return "Повтор для адресов: " + AddressListText(addresses);
}

std::vector<int> AddressesToRetry(const std::vector<sAddressRecord>& records) {
  std::vector<int> out;
  for (const auto& r : records)
    if (r.Outcome == eAddrOutcome::Failed || r.Outcome == eAddrOutcome::NotRun) out.push_back(r.Address);
  return out;
}

bool RetryApplies(const sRunOutcome& out) { return !out.PortFailed && !AddressesToRetry(out.Records).empty(); }

const char* const kRetryAvailableText =
    "  Доступен повтор только для этих адресов: Меню → Повторить для неудачных (Ctrl+R)";

std::string RetryConditionsKey() {
  const sProtoSettingsRec& s = sProtoSettings;
  std::string key = s.ComPort;
  for (std::int32_t v : {std::int32_t(s.LogDebug.load()), s.ModbusEofTimeout.load(), s.BootloaderEofTimeout.load(),
                         s.ProtoDefaultTimeout.load(), s.ProtoWriteProgMemTimeout.load(),
                         s.ProtoCalcFwCrcTimeout.load(), s.ProtoTryCnt.load(), std::int32_t(s.TraceFrames.load()),
                         s.LineEcho.load(), std::int32_t(s.FastMode.load()), s.FastBootWait.load()}) {
    key += '|';
    key += std::to_string(v);
  }
  key += '|';
  key += RunInfoForNow("load", s.ComPort, FwImageForRun()).FwSha256;
  return key;
}

void CRetryOffer::After(const sRunOutcome& out) {
  Clear();
  if (!RetryApplies(out)) return;
  addresses_ = AddressesToRetry(out.Records);
  key_ = RetryConditionsKey();
  heard_ = out.AnyAnswer;
}

void CRetryOffer::AfterPass(const sRunOutcome& out) {
  if (out.PortFailed) return;
  // What the first pass heard still holds for the line.
  const bool heard = heard_ || out.AnyAnswer;
  After(out);
  heard_ = heard && !addresses_.empty();
}

void CRetryOffer::Clear() {
  addresses_.clear();
  key_.clear();
  heard_ = false;
}

bool CRetryOffer::Available() const { return !addresses_.empty() && key_ == RetryConditionsKey(); }

// ---- a report read back -------------------------------------------------------------------

namespace {
// RFC 4180 rows with the given separator; CRLF or LF line ends.
std::vector<std::vector<std::string>> CsvRows(const std::string& text, char sep) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == sep) {
      row.push_back(field);
      field.clear();
      any = true;
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (any || !field.empty()) row.push_back(field);
      if (!row.empty()) rows.push_back(row);
      row.clear();
      field.clear();
      any = false;
    } else {
      field += c;
      any = true;
    }
  }
  if (any || !field.empty()) row.push_back(field);
  if (!row.empty()) rows.push_back(row);
  return rows;
}

int Column(const std::vector<std::string>& header, const char* name) {
  const auto it = std::find(header.begin(), header.end(), name);
  return it == header.end() ? -1 : static_cast<int>(it - header.begin());
}
}  // namespace

eReportRetry ReadReportForRetry(const std::string& text, sReportRetry& out) {
  out = sReportRetry{};
  std::string body = text;
  if (body.rfind("\xEF\xBB\xBF", 0) == 0) body.erase(0, 3);  // the spreadsheet's form
  const std::string firstLine = body.substr(0, body.find_first_of("\r\n"));
  const char sep = firstLine.rfind("address;", 0) == 0 ? ';' : ',';
  const auto rows = CsvRows(body, sep);
  auto refuse = [&](eReportRetry why) {
    out = sReportRetry{};
    return why;
  };
  // Ours: the header row exactly as the run writes it.
  if (rows.empty() || (rows[0] != ReportColumns() && rows[0] != EarlierReportColumns()))
    return refuse(eReportRetry::NotOurs);
  const auto& header = rows[0];
  const int cAddress = Column(header, "address"), cOutcome = Column(header, "outcome"), cRun = Column(header, "run"),
            cPort = Column(header, "port"), cSha = Column(header, "firmware_sha256"),
            cFile = Column(header, "firmware_file"), cAnsweredBy = Column(header, "answered_by");
  bool census = false;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (row.size() != header.size()) return refuse(eReportRetry::NotOurs);
    int address = 0;
    if (!TryStrToInt(row[static_cast<std::size_t>(cAddress)], address) || address < kDeviceAddressRange.Min ||
        address > kDeviceAddressRange.Max)
      return refuse(eReportRetry::NotOurs);
    const std::string& outcome = row[static_cast<std::size_t>(cOutcome)];
    const std::string& run = row[static_cast<std::size_t>(cRun)];
    if (run == "census") census = true;
    else if (run != "load") return refuse(eReportRetry::NotOurs);
    if (i == 1) {
      out.Port = row[static_cast<std::size_t>(cPort)];
      out.FwSha256 = row[static_cast<std::size_t>(cSha)];
      out.FwFile = row[static_cast<std::size_t>(cFile)];
    }
    if (outcome == "loaded" || outcome == "skipped" || !row[static_cast<std::size_t>(cAnsweredBy)].empty())
      out.LineHeard = true;
    if (outcome == "failed" || outcome == "not_run") out.Addresses.push_back(address);
    else if (outcome != "loaded" && outcome != "skipped" && outcome != "found" && outcome != "none" &&
             outcome != "errors" && outcome != "doubled")
      return refuse(eReportRetry::NotOurs);
  }
  if (rows.size() < 2) return refuse(eReportRetry::NotOurs);
  if (census) return refuse(eReportRetry::NotALoadRun);
  return out.Addresses.empty() ? eReportRetry::NothingToRetry : eReportRetry::Ok;
}
