#pragma once
// What happened at each address of a load run or a bus census, and its CSV form.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

enum class eAddrOutcome { Loaded, Skipped, Failed, NotRun, Found, None, Errors, Doubled };

// "loaded", "skipped", "failed", "not_run", "found", "none", "errors", "doubled"
const char* OutcomeName(eAddrOutcome outcome);

// What a report needs to stand alone: which run, when, on which port, with which image.
struct sRunInfo {
  std::string Kind;     // "load" or "census"
  std::string Started;  // local "YYYY-MM-DD HH:MM:SS"
  std::string Port;
  std::uint16_t FwDevId = 0, FwVersion = 0;
  std::int32_t FwSize = 0;
  std::string FwSha256;
  std::string FwFile;  // empty: the embedded image
};
struct sRunFirmware;
// The run starting now, on port, loading image.
sRunInfo RunInfoForNow(const char* kind, const std::string& port, const sRunFirmware& image);

struct sAddressRecord {
  int Address = 0;
  eAddrOutcome Outcome = eAddrOutcome::NotRun;
  bool HaveDevId = false;
  std::uint16_t DevId = 0;
  // Who answered the identification and where; AnswerAddress 0: nobody.
  bool ByBootloader = false;
  int AnswerAddress = 0;
  std::int32_t BaudRate = 0;
  std::uint8_t Parity = 0, StopBits = 0;
  // Where the bootloader took the image (its link check); LoadAddress 0: no load got that far.
  int LoadAddress = 0;
  std::int32_t LoadBaudRate = 0;
  std::uint8_t LoadParity = 0, LoadStopBits = 0;
  // Census: the device type against the image in use.
  bool Matches = false;
  double Seconds = 0.0;
  std::string Reason;  // the log's words for a failure, a skip or silence
  // The checksum the bootloader computed and stored; ChecksumElsewhere: the other value this
  // image gave on a sensor of this type that was seen running it (set only when they differ).
  bool HaveChecksum = false;
  std::uint16_t Checksum = 0;
  bool ChecksumDiffers = false;
  std::uint16_t ChecksumElsewhere = 0;
  sRunInfo Run;
  // Which of the window's passes over the line settled this row: 1 the run, 2 and on its second
  // passes; 0 where nobody counts them (the command line).
  int Pass = 0;
};

// The columns' names, in order, as the header row has them.
std::vector<std::string> ReportColumns();
// Reports written before the checksum columns: the same columns without the last two.
std::vector<std::string> EarlierReportColumns();
// The columns, in order, with what each holds (for the help text).
extern const char* const kReportColumnsHelp;

// RFC 4180: a header row and one row per record, CRLF line ends, fields quoted where needed.
std::string RecordsCsv(const std::vector<sAddressRecord>& records);
// Writes RecordsCsv to path (UTF-8 name); false when the file cannot be written.
bool WriteRecordsCsv(const std::string& path, const std::vector<sAddressRecord>& records);

// The same table for a spreadsheet of the user's locale (the window's "Сохранить отчёт…"): a
// UTF-8 byte-order mark, Russian column names and words, the given list separator, the given
// decimal separator in the numbers, CRLF, and one column more at the end: the pass that settled
// the row (empty when not counted). The machine format is RecordsCsv.
std::string SpreadsheetCsv(const std::vector<sAddressRecord>& records, char listSeparator, char decimalSeparator);
// SpreadsheetCsv with the separators of this user's locale.
bool WriteSpreadsheetCsv(const std::string& path, const std::vector<sAddressRecord>& records);

// The spreadsheet's column names: as ReportColumns, then the pass.
std::vector<std::string> SpreadsheetColumns();
// The spreadsheet's words for an outcome and for the kind of run ("load", "census").
const char* OutcomeNameRussian(eAddrOutcome outcome);
const char* RunKindRussian(const std::string& kind);

// Which of the two forms a report file is written in.
enum class eReportForm { Machine, Spreadsheet };
// WriteRecordsCsv or WriteSpreadsheetCsv.
bool WriteReportFile(const std::string& path, const std::vector<sAddressRecord>& records, eReportForm form);

// A log text as a reason: without its leading spaces and its line ends.
std::string ReasonText(const std::string& logText);

// The reason of a not_run row that a cancel left out.
extern const char* const kCancelledReason;

// The records of the run in progress as they come, so that a program stopped at once can still
// write what is known. Any thread may read it; the run writes it.
class CRunJournal {
public:
  void Start(const sRunInfo& info, int first, int last);
  // A run over a list: the addresses in the order the run takes them.
  void Start(const sRunInfo& info, const std::vector<int>& addresses);
  // The address being worked on, as far as it is known; loading: the load worker runs.
  void Working(const sAddressRecord& partial, bool loading);
  void Done(const sAddressRecord& record);
  // Every address of the run: those done, the one in progress (failed when its load was cut,
  // else not_run) and not_run for the rest.
  std::vector<sAddressRecord> Snapshot() const;

private:
  mutable std::mutex m_;
  sRunInfo info_;
  std::vector<int> addresses_;
  std::vector<sAddressRecord> done_;
  bool working_ = false, loading_ = false;
  sAddressRecord partial_;
};

// What a load run left behind: its counts and one record per address.
struct sRunOutcome {
  bool PortFailed = false;
  // The port failed under the run (adapter pulled): it stopped at once.
  bool PortLost = false;
  int Loaded = 0, Skipped = 0, Failed = 0;
  // Something on the line answered (a sensor, a garbled reply, a babble): the line works.
  bool AnyAnswer = false;
  // One record per address of the run, in order; not_run for those a cancel or a lost port
  // left out, with why.
  std::vector<sAddressRecord> Records;
  // The addresses never reached (a cancel, a lost port), named by the summary's last line.
  std::vector<int> NotReached;
};
