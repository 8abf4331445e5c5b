#pragma once
// What happened at each address of a load run or a bus census, and its CSV form.
#include <cstdint>
#include <string>
#include <vector>

enum class eAddrOutcome { Loaded, Skipped, Failed, NotRun, Found, None };

// "loaded", "skipped", "failed", "not_run", "found", "none"
const char* OutcomeName(eAddrOutcome outcome);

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
  // Census: the device type against the image in use.
  bool Matches = false;
  double Seconds = 0.0;
  std::string Reason;  // the log's words for a failure, a skip or silence
};

// Header row and one row per record, "\n" line ends, fields quoted where CSV needs it.
std::string RecordsCsv(const std::vector<sAddressRecord>& records);
// Writes RecordsCsv to path (UTF-8 name); false when the file cannot be written.
bool WriteRecordsCsv(const std::string& path, const std::vector<sAddressRecord>& records);
// A log text as a reason: without its leading spaces and its line ends.
std::string ReasonText(const std::string& logText);
