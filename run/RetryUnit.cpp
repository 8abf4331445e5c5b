/*
 * Turns typed address text into a list and back, and works out which addresses a second pass
 * should visit. The addresses come either from the records of a run just finished or from a saved
 * report. CRetryOffer holds the list of the last run together with a key of the conditions it ran
 * under, and the offer stands only while a freshly built key is equal. ReadReportForRetry
 * recognises the report's form by its header, parses the rows, and subtracts the addresses that
 * some row of the same port shows as settled.
 */
#include "run/RetryUnit.h"

#include <algorithm>
#include <cstddef>

#include "common/FwFileUnit.h"
#include "common/GlobalsUnit.h"
#include "common/IniFileUnit.h"

// A small scanner in which pos is shared by the two lambdas and the loop. Results gather in found
// and move to out only at the end, so a refused text leaves out as it was.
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
      // Growth stops once v passes 100000, so a long string of digits cannot overflow. "99999999"
      // reaches 999999 and stays there, which the range check below still refuses for any Max
      // under that.
      if (v <= 100000) v = v * 10 + (text[pos] - '0');
      ++pos;
    }
    // Catches empty text as well as a trailing comma: after "1-5," the loop asks for another
    // number and finds no digit.
    if (pos == start) {
      error = "нужен номер от " + limits + " в «" + text + "»";
      return false;
    }
    if (v < range.Min || v > range.Max) {
      // Quotes the digits as typed, because v may have stopped short of the full number.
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
    // A single number is handled as a range of one, so the loop below serves both cases.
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
  // std::unique drops only neighbouring repeats, hence the sort first. "5,1-3,2" gives 5,1,2,3,2
  // and ends as 1,2,3,5.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  out = std::move(found);
  return true;
}

std::string AddressListText(const std::vector<int>& addresses) {
  std::string text;
  // j runs to the end of the consecutive stretch that starts at i. For 4,12,13,14 the first turn
  // writes "4" and the second "12–14". Only neighbours in the list are joined, so an unsorted list
  // keeps its order and shows more pieces.
  for (std::size_t i = 0; i < addresses.size();) {
    std::size_t j = i;
    while (j + 1 < addresses.size() && addresses[j + 1] == addresses[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(addresses[i]);
    // This dash is for display: ParseAddressList takes only the plain '-' between two numbers.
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

std::vector<sPortRetry> AddressesToRetryByPort(const std::vector<sAddressRecord>& records) {
  std::vector<sPortRetry> out;
  for (const auto& r : records) {
    if (r.Outcome != eAddrOutcome::Failed && r.Outcome != eAddrOutcome::NotRun) continue;
    // The linear search over out keeps the ports in order of first appearance, which a map keyed
    // by port name would not.
    auto it = std::find_if(out.begin(), out.end(), [&](const sPortRetry& p) { return p.Port == r.Run.Port; });
    if (it == out.end()) it = out.insert(out.end(), sPortRetry{r.Run.Port, {}});
    it->Addresses.push_back(r.Address);
  }
  return out;
}

bool RetryApplies(const sRunOutcome& out) { return !out.PortFailed && !AddressesToRetry(out.Records).empty(); }

const char* const kRetryAvailableText =
    "  Доступен повтор только для этих адресов: Меню > Повторить для неудачных (Ctrl+R)";

// Builds one string that is compared as a whole. The '|' between numbers keeps 1 then 23 from
// reading like 12 then 3. A setting left out of this list can change without withdrawing the
// offer.
std::string RetryConditionsKey() {
  const sProtoSettingsRec& s = sProtoSettings;
  // The bench's ports too: another choice of ports withdraws the offer.
  std::string key = s.ComPort + "\n" + JoinPortList(s.ComPorts);
  for (std::int32_t v : {std::int32_t(s.LogDebug.load()), s.ModbusEofTimeout.load(), s.BootloaderEofTimeout.load(),
                         s.ProtoDefaultTimeout.load(), s.ProtoWriteProgMemTimeout.load(),
                         s.ProtoCalcFwCrcTimeout.load(), s.ProtoTryCnt.load(), std::int32_t(s.TraceFrames.load()),
                         s.LineEcho.load(), std::int32_t(s.FastMode.load()), s.FastBootWait.load()}) {
    key += '|';
    key += std::to_string(v);
  }
  key += '|';
  // Goes through RunInfoForNow for the hash alone, so the image bytes are hashed again each time a
  // key is built.
  key += RunInfoForNow("load", s.ComPort, FwImageForRun()).FwSha256;
  return key;
}

void CRetryOffer::After(const sRunOutcome& out) {
  // Clearing first means a run that leaves nothing to retry also removes the offer of the run
  // before it.
  Clear();
  if (!RetryApplies(out)) return;
  addresses_ = AddressesToRetry(out.Records);
  // The key is taken here, after the run, and Available compares against this moment.
  key_ = RetryConditionsKey();
  heard_ = out.AnyAnswer;
}

void CRetryOffer::AfterPass(const sRunOutcome& out) {
  if (out.PortFailed) return;
  // What the first pass heard still holds for the line.
  const bool heard = heard_ || out.AnyAnswer;
  After(out);
  // Without addresses there is no offer, so the flag falls back to false with it.
  heard_ = heard && !addresses_.empty();
}

void CRetryOffer::Clear() {
  addresses_.clear();
  key_.clear();
  heard_ = false;
}

// The empty check comes first and spares building the key, with its hash of the image, when there
// is nothing to offer.
bool CRetryOffer::Available() const { return !addresses_.empty() && key_ == RetryConditionsKey(); }

// ---- a report read back -------------------------------------------------------------------

namespace {
// RFC 4180 rows with the given separator; CRLF or LF line ends.
std::vector<std::vector<std::string>> CsvRows(const std::string& text, char sep) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  // any records that the current row has begun, even if its field is still empty. It separates a
  // blank line, which gives no row, from a line such as "a;", which gives the two cells "a" and
  // "".
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // A doubled quote inside a quoted field stands for one quote, and the extra step of i
      // consumes the second. Separators and line ends met while quoted go into the field as
      // ordinary text.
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
      // Consumes the LF of a CRLF pair, so the pair ends one row.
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
  // Closes the last row when the text has no line end after it.
  if (any || !field.empty()) row.push_back(field);
  if (!row.empty()) rows.push_back(row);
  return rows;
}

// Returns -1 for an unknown name. ReadReportForRetry casts the result to an index, so the names it
// asks for must stay in the machine's column list.
int Column(const std::vector<std::string>& header, const char* name) {
  const auto it = std::find(header.begin(), header.end(), name);
  return it == header.end() ? -1 : static_cast<int>(it - header.begin());
}

// A form our reports are written in: the machine's (--report) and the spreadsheet's (the
// window's "Сохранить отчёт…", --report-format excel). Both have the same columns in the same
// places; the spreadsheet's names and words are Russian and its separators the locale's.
struct sReportWords {
  std::vector<std::string> Columns;  // today's, without the pass
  std::size_t Earlier;               // how many columns a report before the checksums had
  std::string Pass;                  // a last column saying which pass settled the row
  const char* (*Outcome)(eAddrOutcome);
  std::string Load, Census;
};

const sReportWords& MachineWords() {
  // Built on the first call and kept for the life of the process, so the returned reference and
  // pointers to it stay valid.
  static const sReportWords w{ReportColumns(), EarlierReportColumns().size(), "pass", OutcomeName, "load", "census"};
  return w;
}

const sReportWords& SpreadsheetWords() {
  static const sReportWords w = [] {
    std::vector<std::string> columns = SpreadsheetColumns();
    // The spreadsheet's list ends with the pass column. It is taken off here so that Columns has
    // the same length and places as the machine's.
    std::string pass = columns.back();
    columns.pop_back();
    return sReportWords{columns, EarlierReportColumns().size(), pass, OutcomeNameRussian,
                        RunKindRussian("load"), RunKindRussian("census")};
  }();
  return w;
}

// The header as written: today's columns or the earlier ones, the pass after them or not. A
// spreadsheet saved with ',' between columns before its names were quoted split "Размер ПО,
// байт" in two; that is taken as the one column it is.
bool HeaderFits(std::vector<std::string> header, const sReportWords& words, std::size_t& width) {
  constexpr std::size_t kSize = 16;  // the image's size: "Размер ПО, байт"
  // Rejoins cells 16 and 17 when together they spell the known name. The data rows had one cell
  // there all along, so after the merge the header is as wide as they are. The machine's name has
  // no comma and cannot match.
  if (header.size() > kSize + 1 && header[kSize] + "," + header[kSize + 1] == words.Columns[kSize]) {
    header[kSize] = words.Columns[kSize];
    header.erase(header.begin() + kSize + 1);
  }
  // Must be taken before the pass column is removed below, since the rows still carry that cell.
  // The accepted widths are 21 or 19 columns, plus one when the pass is present.
  width = header.size();  // the rows' cells, the pass's included
  if (!header.empty() && header.back() == words.Pass) header.pop_back();
  if (header.size() != words.Columns.size() && header.size() != words.Earlier) return false;
  // The earlier report is the leading part of today's columns, so comparing from the start covers
  // both lengths. The size check above keeps std::equal from running past words.Columns.
  return std::equal(header.begin(), header.end(), words.Columns.begin());
}

// Reverses the function that writes the word, by trying the outcomes in turn. A new outcome has to
// be added to this list, or reports containing it are refused.
bool OutcomeOf(const std::string& text, const sReportWords& words, eAddrOutcome& out) {
  for (eAddrOutcome o : {eAddrOutcome::Loaded, eAddrOutcome::Skipped, eAddrOutcome::Failed, eAddrOutcome::NotRun,
                         eAddrOutcome::Found, eAddrOutcome::None, eAddrOutcome::Errors, eAddrOutcome::Doubled})
    if (text == words.Outcome(o)) {
      out = o;
      return true;
    }
  return false;
}
}  // namespace

eReportRetry ReadReportForRetry(const std::string& text, sReportRetry& out) {
  out = sReportRetry{};
  // Refusals after this point go through here, so a caller gets an empty out rather than the
  // fields of the rows read so far.
  auto refuse = [&](eReportRetry why) {
    out = sReportRetry{};
    return why;
  };
  std::string body = text;
  if (body.rfind("\xEF\xBB\xBF", 0) == 0) body.erase(0, 3);  // the spreadsheet's byte-order mark
  // The first column's name tells the form; the character after it, the list separator (the
  // spreadsheet takes the locale's).
  const sReportWords* words = nullptr;
  // Requires at least one character after the column name, which makes reading the separator below
  // valid.
  for (const sReportWords* w : {&MachineWords(), &SpreadsheetWords()})
    if (body.rfind(w->Columns[0], 0) == 0 && body.size() > w->Columns[0].size()) words = w;
  if (!words) return refuse(eReportRetry::NotOurs);
  const char sep = body[words->Columns[0].size()];
  if (sep == '"' || sep == '\r' || sep == '\n') return refuse(eReportRetry::NotOurs);
  const auto rows = CsvRows(body, sep);
  std::size_t width = 0;
  // A header without data rows is refused too.
  if (rows.size() < 2 || !HeaderFits(rows[0], *words, width)) return refuse(eReportRetry::NotOurs);
  const std::vector<std::string>& names = MachineWords().Columns;  // the places, the same in both
  const auto cAddress = static_cast<std::size_t>(Column(names, "address")),
             cOutcome = static_cast<std::size_t>(Column(names, "outcome")),
             cRun = static_cast<std::size_t>(Column(names, "run")), cPort = static_cast<std::size_t>(Column(names, "port")),
             cSha = static_cast<std::size_t>(Column(names, "firmware_sha256")),
             cFile = static_cast<std::size_t>(Column(names, "firmware_file")),
             cAnsweredBy = static_cast<std::size_t>(Column(names, "answered_by"));
  bool census = false;
  // Per port, in the report's order: the addresses a row left behind and those a row settled.
  struct sSeen {
    std::vector<int> Left, Settled;
  };
  std::vector<sSeen> seen;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& row = rows[i];
    // Checked before any cell is read. The narrowest accepted header has 19 columns and the
    // highest place used is 18, firmware_file, so the indexes below stay inside the row.
    if (row.size() != width) return refuse(eReportRetry::NotOurs);
    int address = 0;
    if (!TryStrToInt(row[cAddress], address) || address < kDeviceAddressRange.Min || address > kDeviceAddressRange.Max)
      return refuse(eReportRetry::NotOurs);
    const std::string& run = row[cRun];
    // Only noted here. Reading goes on, so a later malformed row gives NotOurs and not
    // NotALoadRun.
    if (run == words->Census) census = true;
    else if (run != words->Load) return refuse(eReportRetry::NotOurs);
    if (i == 1) {
      out.Port = row[cPort];
      out.FwSha256 = row[cSha];
      out.FwFile = row[cFile];
    }
    eAddrOutcome outcome{};
    if (!OutcomeOf(row[cOutcome], *words, outcome)) return refuse(eReportRetry::NotOurs);
    const std::string& port = row[cPort];
    const auto at = std::find(out.ReportPorts.begin(), out.ReportPorts.end(), port);
    // For a new port this equals the current size, which is the place the entries pushed below
    // will take. seen and ReportPorts therefore stay in step by index.
    const std::size_t p = static_cast<std::size_t>(at - out.ReportPorts.begin());
    if (at == out.ReportPorts.end()) {
      out.ReportPorts.push_back(port);
      seen.emplace_back();
    }
    const bool settled = outcome == eAddrOutcome::Loaded || outcome == eAddrOutcome::Skipped;
    // A failed row counts as heard when answered_by is filled: the sensor was identified even
    // though its load did not succeed.
    if (settled || !row[cAnsweredBy].empty()) {
      out.LineHeard = true;
      if (!out.LineHeardOn(port)) out.HeardPorts.push_back(port);
    }
    std::vector<int>& list = settled ? seen[p].Settled : seen[p].Left;
    // Other outcomes, such as found or none, go into neither list. The search keeps an address
    // listed twice from being stored twice.
    if ((settled || outcome == eAddrOutcome::Failed || outcome == eAddrOutcome::NotRun) &&
        std::find(list.begin(), list.end(), address) == list.end())
      list.push_back(address);
  }
  if (census) return refuse(eReportRetry::NotALoadRun);
  // The subtraction waits until all rows are read, because the settling row may stand before or
  // after the failed one. With 4 failed, 12 failed, then 4 loaded on one port, Left is 4,12 and
  // Settled is 4, which leaves 12.
  for (std::size_t p = 0; p < seen.size(); ++p) {
    sPortRetry retry{out.ReportPorts[p], {}};
    for (int a : seen[p].Left)
      if (std::find(seen[p].Settled.begin(), seen[p].Settled.end(), a) == seen[p].Settled.end())
        retry.Addresses.push_back(a);
    if (retry.Addresses.empty()) continue;
    // The combined list holds an address once even if several ports need it: 4,12 on one port and
    // 4,7 on the next give 4,12,7.
    for (int a : retry.Addresses)
      if (std::find(out.Addresses.begin(), out.Addresses.end(), a) == out.Addresses.end()) out.Addresses.push_back(a);
    out.Ports.push_back(std::move(retry));
  }
  // With nothing to retry, out keeps the ports, the firmware fields and what was heard, unlike a
  // refusal.
  return out.Addresses.empty() ? eReportRetry::NothingToRetry : eReportRetry::Ok;
}

bool sReportRetry::LineHeardOn(const std::string& port) const {
  return std::find(HeardPorts.begin(), HeardPorts.end(), port) != HeardPorts.end();
}
