/*
 * Describes a run, writes its address records as CSV, and keeps a journal from which a report can
 * be made while the run is unfinished. Both report forms go through Table, which fixes the order
 * of the columns and differs only in words, separators and the extra pass column. The journal is
 * told the addresses at Start, then gets Working and Done for them in turn. Snapshot fills in a
 * record for those not finished. The mutex in the journal lets a snapshot be taken from another
 * thread than the one running.
 */
#include "run/RunRecordUnit.h"

#include <algorithm>
#include <mutex>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "common/FwFileUnit.h"
#include "common/GlobalsUnit.h"
#include "common/PlatformUnit.h"
#include "common/Sha256Unit.h"
#include "proto/FrameRulesUnit.h"

// RetryUnit.cpp compares report cells with these same words, so changing one makes reports already
// written unreadable there. The empty string after the switch serves a value outside the enum.
const char* OutcomeName(eAddrOutcome outcome) {
  switch (outcome) {
    case eAddrOutcome::Loaded: return "loaded";
    case eAddrOutcome::Skipped: return "skipped";
    case eAddrOutcome::Failed: return "failed";
    case eAddrOutcome::NotRun: return "not_run";
    case eAddrOutcome::Found: return "found";
    case eAddrOutcome::None: return "none";
    case eAddrOutcome::Errors: return "errors";
    case eAddrOutcome::Doubled: return "doubled";
  }
  return "";
}

sRunInfo RunInfoForNow(const char* kind, const std::string& port, const sRunFirmware& image) {
  sRunInfo info;
  info.Kind = kind;
  const std::time_t t = std::time(nullptr);
  // Starts empty, so Started is an empty string when localtime gives no result.
  char buf[32] = "";
  {
    // Runs on several buses start together; localtime's buffer is shared.
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    if (const std::tm* tm = std::localtime(&t)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", tm);
  }
  info.Started = buf;
  info.Port = port;
  info.FwDevId = image.DevId;
  info.FwVersion = image.Version;
  info.FwSize = image.Size;
  // Without image bytes the hash stays empty, so reports show an empty cell and not the hash of
  // nothing.
  if (image.Data && image.Size > 0) info.FwSha256 = Sha256Hex(image.Data, static_cast<std::size_t>(image.Size));
  if (image.File) info.FwFile = image.File->Path;
  return info;
}

// Nothing ties this text to kColumns at compile time, so a column added there needs its entry here
// by hand.
const char* const kReportColumnsHelp =
    "  address          device address\n"
    "  outcome          loaded, skipped, failed or not_run (load); found, errors,\n"
    "                   doubled (two sensors answer at the address), none or not_run\n"
    "                   (census)\n"
    "  device_type      type read from the sensor, 0xNNNN\n"
    "  answered_by      application or bootloader: who answered the identification\n"
    "  answer_address   the address it answered at (the standard one when not its own)\n"
    "  link             the link settings it answered with, e.g. 250000 odd 1\n"
    "  matches_image    census: yes or no, the type against the image\n"
    "  seconds          time spent at the address\n"
    "  reason           the log's words for a failure, a skip, silence or a bad reply;\n"
    "                   for not_run, why (cancelled, port lost, port not opened)\n"
    "  load_address     where the bootloader took the image (the standard address\n"
    "                   when it was reached there)\n"
    "  load_link        the link settings of the load\n"
    "  run              load or census\n"
    "  started          local start time of the run\n"
    "  port             serial port\n"
    "  firmware_type, firmware_version, firmware_size, firmware_sha256\n"
    "                   the image in use: type and version from its tag, bytes, SHA-256\n"
    "  firmware_file    the firmware file given; empty for the embedded image\n"
    "  checksum         the checksum the bootloader computed and stored, 0xNNNN\n"
    "  checksum_elsewhere  set when it differs: the checksum this image gave on\n"
    "                   another sensor of this type that was seen running it\n";

namespace {
// The order is part of the format: Table fills its cells by position, and RetryUnit.cpp looks up
// places by these names and applies them to both report forms.
const char* const kColumns[] = {"address",       "outcome",          "device_type",   "answered_by",
                                "answer_address", "link",             "matches_image", "seconds",
                                "reason",        "load_address",     "load_link",     "run",
                                "started",       "port",             "firmware_type", "firmware_version",
                                "firmware_size", "firmware_sha256",  "firmware_file", "checksum",
                                "checksum_elsewhere"};
// Counted from the end of kColumns, so the earlier form is the first 19 of 21 names. A column
// appended later must be added to this count, or EarlierReportColumns would grow with it.
constexpr std::size_t kChecksumColumns = 2;

}  // namespace

std::vector<std::string> ReportColumns() { return {std::begin(kColumns), std::end(kColumns)}; }
std::vector<std::string> EarlierReportColumns() {
  return {std::begin(kColumns), std::end(kColumns) - kChecksumColumns};
}

namespace {
// The spreadsheet's own words, for the technician who opens it in Excel: the same columns and
// values as the machine's report.
const char* const kColumnsRussian[] = {"Адрес",           "Итог",           "Тип датчика",   "Ответил",
                                       "Адрес ответа",    "Связь",          "Тип как у образа", "Секунды",
                                       "Причина",         "Адрес загрузки", "Связь загрузки", "Действие",
                                       "Начало",          "Порт",           "Тип ПО",        "Версия ПО",
                                       "Размер ПО, байт", "SHA-256 ПО",     "Файл ПО",       "Контрольная сумма",
                                       "Контрольная сумма на другом датчике"};
// Compares only the number of names. Keeping each Russian name at the place of its machine
// counterpart is up to whoever edits the lists.
static_assert(std::size(kColumnsRussian) == std::size(kColumns));
// The spreadsheet's last column: which pass of the window settled the row.
const char* const kPassColumnRussian = "Проход";
}  // namespace

std::vector<std::string> SpreadsheetColumns() {
  std::vector<std::string> columns{std::begin(kColumnsRussian), std::end(kColumnsRussian)};
  columns.push_back(kPassColumnRussian);
  return columns;
}

// Gives an empty string for an unknown kind, on which Table falls back to the kind as stored.
const char* RunKindRussian(const std::string& kind) {
  return kind == "load" ? "загрузка" : kind == "census" ? "опрос" : "";
}

const char* OutcomeNameRussian(eAddrOutcome outcome) {
  switch (outcome) {
    case eAddrOutcome::Loaded: return "загружено";
    case eAddrOutcome::Skipped: return "пропущен";
    case eAddrOutcome::Failed: return "ошибка";
    case eAddrOutcome::NotRun: return "не выполнялось";
    case eAddrOutcome::Found: return "найден";
    case eAddrOutcome::None: return "нет ответа";
    case eAddrOutcome::Errors: return "отвечает с ошибками";
    case eAddrOutcome::Doubled: return "два датчика";
  }
  return "";
}

namespace {
std::string LinkRussian(std::int32_t baud, std::uint8_t parity, std::uint8_t stopBits, char decimal) {
  std::string stop = StopBitsName(stopBits);
  // Stop bits with a fraction follow the same decimal sign as the seconds column.
  std::replace(stop.begin(), stop.end(), '.', decimal);
  return std::to_string(baud) + " " + ParityNameRussian(parity) + " " + stop;
}

// Quotes only when needed: a"b becomes "a""b". Since sep is part of the test, a comma stays bare
// in a file separated by semicolons. CsvRows in RetryUnit.cpp undoes this when a report is read
// back.
std::string Field(const std::string& s, char sep) {
  if (s.find_first_of(std::string("\"\r\n") + sep) == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

std::string Hex4(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(v));
  return buf;
}

// Hundredths by integer arithmetic: a process locale with a decimal comma (a window toolkit
// sets one) must not change the plain CSV.
std::string Seconds(double s, char decimal) {
  // Rounds to whole hundredths first and then splits them: 3.074 gives 307, printed as 3, the
  // decimal sign and 07. The %02ld keeps the zero, without which it would read as 3.7.
  const long cs = std::lround(s * 100.0);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%ld%c%02ld", cs / 100, decimal, cs % 100);
  return buf;
}

std::string Table(const std::vector<sAddressRecord>& records, char sep, char decimal, bool russian) {
  std::string csv;
  // "Размер ПО, байт" is quoted where the comma separates.
  for (std::size_t i = 0; i < std::size(kColumns); ++i) {
    if (i) csv += sep;
    // The machine's names contain no character that needs quoting, so they are written as they
    // are.
    csv += russian ? Field(kColumnsRussian[i], sep) : kColumns[i];
  }
  if (russian) csv += sep + Field(kPassColumnRussian, sep);
  csv += "\r\n";
  auto link = [&](std::int32_t baud, std::uint8_t parity, std::uint8_t stopBits) {
    return russian ? LinkRussian(baud, parity, stopBits, decimal) : LinkText(baud, parity, stopBits);
  };
  for (const auto& r : records) {
    // An answer address of 0 means that nobody answered, and leaves answered_by, answer_address
    // and link empty.
    const bool answered = r.AnswerAddress != 0;
    // A census row with the outcome not_run can be told from a load row only by the run's kind,
    // hence the last condition.
    const bool census = r.Outcome == eAddrOutcome::Found || r.Outcome == eAddrOutcome::None ||
                        r.Outcome == eAddrOutcome::Errors || r.Outcome == eAddrOutcome::Doubled ||
                        r.Run.Kind == "census";
    // One cell per column in the order of kColumns; the assertion below checks the count, not the
    // order. Values that do not apply become empty cells, so the row keeps its width: seconds for
    // an address not run, load fields without a load address, and firmware type, version and size
    // when the size is 0.
    const std::string cells[] = {
        std::to_string(r.Address),
        russian ? OutcomeNameRussian(r.Outcome) : OutcomeName(r.Outcome),
        r.HaveDevId ? Hex4(r.DevId) : "",
        answered ? (r.ByBootloader ? (russian ? "загрузчик" : "bootloader") : (russian ? "программа" : "application"))
                 : "",
        answered ? std::to_string(r.AnswerAddress) : "",
        answered ? link(r.BaudRate, r.Parity, r.StopBits) : "",
        census && r.HaveDevId ? (r.Matches ? (russian ? "да" : "yes") : (russian ? "нет" : "no")) : "",
        r.Outcome == eAddrOutcome::NotRun ? "" : Seconds(r.Seconds, decimal),
        r.Reason,
        r.LoadAddress ? std::to_string(r.LoadAddress) : "",
        r.LoadAddress ? link(r.LoadBaudRate, r.LoadParity, r.LoadStopBits) : "",
        !russian || !*RunKindRussian(r.Run.Kind) ? r.Run.Kind : RunKindRussian(r.Run.Kind),
        r.Run.Started,
        r.Run.Port,
        r.Run.FwSize > 0 ? Hex4(r.Run.FwDevId) : "",
        r.Run.FwSize > 0 ? Hex4(r.Run.FwVersion) : "",
        r.Run.FwSize > 0 ? std::to_string(r.Run.FwSize) : "",
        r.Run.FwSha256,
        r.Run.FwFile,
        r.HaveChecksum ? Hex4(r.Checksum) : "",
        r.ChecksumDiffers ? Hex4(r.ChecksumElsewhere) : "",
    };
    static_assert(std::size(cells) == std::size(kColumns));
    for (std::size_t i = 0; i < std::size(cells); ++i) {
      if (i) csv += sep;
      csv += Field(cells[i], sep);
    }
    // A record without a pass number still gets its separator. ReadReportForRetry refuses a row
    // that is narrower than the header.
    if (russian) csv += sep + (r.Pass > 0 ? std::to_string(r.Pass) : std::string());
    csv += "\r\n";
  }
  return csv;
}

bool WriteText(const std::string& path, const std::string& text) {
  // Binary mode keeps the "\r\n" written by Table from being translated again on Windows.
  std::FILE* f = OpenFile(path, "wb");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose stands first so that the file is closed even after a short write. Its result counts
  // because buffered data may reach the disk only then.
  return std::fclose(f) == 0 && ok;
}
}  // namespace

std::string RecordsCsv(const std::vector<sAddressRecord>& records) { return Table(records, ',', '.', false); }

bool WriteRecordsCsv(const std::string& path, const std::vector<sAddressRecord>& records) {
  return WriteText(path, RecordsCsv(records));
}

std::string SpreadsheetCsv(const std::vector<sAddressRecord>& records, char listSeparator, char decimalSeparator) {
  // The byte-order mark lets Excel recognise the text as UTF-8.
  return "\xEF\xBB\xBF" + Table(records, listSeparator, decimalSeparator, true);
}

bool WriteSpreadsheetCsv(const std::string& path, const std::vector<sAddressRecord>& records) {
  // Takes the separators of the locale at the time of writing, so the same records can give
  // different files on two computers.
  return WriteText(path, SpreadsheetCsv(records, LocaleListSeparator(), LocaleDecimalSeparator()));
}

bool WriteReportFile(const std::string& path, const std::vector<sAddressRecord>& records, eReportForm form) {
  return form == eReportForm::Spreadsheet ? WriteSpreadsheetCsv(path, records) : WriteRecordsCsv(path, records);
}

// Removes leading blanks and trailing line ends only. For "  \r\n" b is 2 and e is 1, so the
// length e + 1 - b is 0. For "\r\n" alone e is npos, e + 1 wraps to 0, and the result is empty
// again.
std::string ReasonText(const std::string& logText) {
  std::size_t b = logText.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  std::size_t e = logText.find_last_not_of("\r\n");
  return logText.substr(b, e + 1 - b);
}

// ---- journal ------------------------------------------------------------------------------

const char* const kCancelledReason = "Не обработан: процесс отменён.";

void CRunJournal::Start(const sRunInfo& info, int first, int last) {
  std::vector<int> addresses;
  // A last below first means first alone: 5 and 0 give just 5. The lock is taken only in the other
  // Start, because std::mutex must not be locked twice by one thread.
  for (int a = first; a <= (last < first ? first : last); ++a) addresses.push_back(a);
  Start(info, addresses);
}

void CRunJournal::Start(const sRunInfo& info, const std::vector<int>& addresses) {
  std::lock_guard<std::mutex> lock(m_);
  info_ = info;
  addresses_ = addresses;
  done_.clear();
  // partial_ may still hold the previous run's record, but Snapshot ignores it while working_ is
  // false.
  working_ = loading_ = false;
}

// Can be called again for the same address as more becomes known or when loading begins; the
// latest partial record replaces the one before.
void CRunJournal::Working(const sAddressRecord& partial, bool loading) {
  std::lock_guard<std::mutex> lock(m_);
  partial_ = partial;
  working_ = true;
  loading_ = loading;
}

void CRunJournal::Done(const sAddressRecord& record) {
  std::lock_guard<std::mutex> lock(m_);
  // Records must arrive in the order of the addresses given to Start, one for each, since Snapshot
  // relies on their number alone.
  done_.push_back(record);
  working_ = loading_ = false;
}

std::vector<sAddressRecord> CRunJournal::Snapshot() const {
  std::lock_guard<std::mutex> lock(m_);
  // done_.size() doubles as the index of the first unfinished address. With addresses 4,12,13,14,
  // one record done and 12 in work, the result is the record of 4, the partial one of 12, and new
  // ones for 13 and 14.
  std::vector<sAddressRecord> out = done_;
  // One record per address, in the run's order: the rest follow the ones done.
  std::size_t next = out.size();
  if (working_) {
    sAddressRecord r = partial_;
    // Done records are returned as they were given, but the partial one takes its run from Start.
    r.Run = info_;
    if (loading_) {
      // Failed and not NotRun, because the load had already begun and the sensor may have been
      // changed. AddressesToRetry picks up both outcomes.
      r.Outcome = eAddrOutcome::Failed;
      r.Reason = "Программа остановлена во время загрузки ПО: датчик может остаться в загрузчике.";
    } else {
      r.Outcome = eAddrOutcome::NotRun;
      r.Reason = "Программа остановлена во время опроса адреса.";
    }
    out.push_back(r);
    // Steps past the address in work, so the loop below does not list it a second time.
    ++next;
  }
  for (; next < addresses_.size(); ++next) {
    sAddressRecord r;
    r.Address = addresses_[next];
    r.Run = info_;
    // Outcome is not set here, so the record keeps the value a new sAddressRecord starts with.
    r.Reason = "Программа остановлена.";
    out.push_back(r);
  }
  return out;
}

