#pragma once
// Every log line that asks the technician to act (the failure, urgent and bad-summary kinds),
// in one table: its words, with "{}" where a run fills in a value (an address, a port, a
// code), and its kind. The log writes these kinds from here only, so the table is the whole
// list the manual must explain.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/LogUnit.h"

enum class eRedLine : std::uint8_t {
  // A worker's detailed log.
  VerdictTimeout,       // " [Таймаут]"
  VerdictFail,          // " [ Сбой  ]"
  LateFrame,            // a frame for another request put aside; {}: the timeout setting
  LateAnswer,           // an earlier attempt's answer came late; {}: the timeout setting
  AnswerConflict,       // two different answers to one request
  TwoAnswers,           // two answers from the address; {}: both, in hex
  LineBabbles,          // the line never falls silent
  PortStopped,          // the port stopped writing or reading
  PortRecovered,        // a write or read failed, the port is still there: the attempt repeats
  PortReopenFailed,     // the port would not open under a job
  BadParams,            // a job started without its parameters
  NoPortObject,         // no memory for the port
  NoDevice,             // the sensor did not go into its bootloader
  NoBootloader,         // the bootloader did not answer
  IdNotRead,            // nobody gave the device type
  BadPageSize,          // {}: the page size, {}: the largest allowed
  PageBufferFailed,     // no memory for a page
  PageNotSaved,         // a page write not confirmed
  ChecksumNotSet,       // the checksum command not confirmed
  ExitFailed,           // leaving the bootloader not confirmed
  EnterRefused,         // {}: the Modbus exception
  // The port's check at a run's start; {}: the port's name, {}: its device where the name
  // does not show it (" (/dev/ttyS8)") or nothing.
  PortFailed,
  PortSettingsRefused,  // ..., {}: the status word of Open (ComPortUnit.h)
  PortBusy,             // ..., {}: ": " and who holds it, or nothing
  PortMissing,
  PortDenied,
  PortSystemError,      // ..., {}: the system's error number
  PortAccessHint,
  // A load run.
  NoAnswerHint,
  PortGone,             // {}: the port
  NotQuiet,
  LateReplies,
  NoConnection,
  StepFailed,           // {}: the step a load stopped at; the run logs it as the load's cause
  Doubled,              // {}: the address, {}: both answers
  LoadFailed,
  ChecksumDiffers,      // {}: the address, {}: its checksum, {}: the other sensor's
  WrittenNotChecked,    // {}: the address
  WrittenOtherType,     // {}: the address
  WrittenAtStdOtherType,  // {}: the standard address, {}: the address
  WrittenAtStdSilent,   // {}: the standard address, {}: the address
  NotStarted,           // {}: the address
  LeftInBootloader,     // {}: the address
  SummaryFailed,        // {}: "3 / 5 / "
  SummaryNotReached,    // {}: "3 / 5 / "
  // A bus census.
  InBootloader,
  CensusStdGarbled,     // {}: the standard address, {}: what was wrong
  CensusErrors,         // {}: what was wrong, {}: the bytes received
  CensusTwoSensors,     // {}: the address, {}: both answers
  CensusStdBootloader,  // {}: the standard address, {}: its type and link
  CensusFoundInBootloader,  // {}: type, {}: fits or not, {}: "заданному" or "стандартному", {}: address, {}: link
  CensusSummaryInBoot,  // {}: "2 (1, 4)"
  CensusSummaryErrors,  // {}: "2 (1, 4)"
  CensusSummaryDoubled, // {}: "2 (1, 4)"
  CensusSummaryStdBootloader,  // {}: the standard address, {}: its type and link
  // The frame trace.
  TraceNotCreated,      // {}: the file
  TraceNotWritten,      // {}: the file
  // Several buses at once (seedflash-cli).
  BusLoadSummary,       // {}: port, four counts, {}: "; порт пропал", "; порт не открылся" or nothing
  BusCensusSummary,     // {}: port, four counts, {}: as above
  BusTotal,             // four counts
};
constexpr int kRedLines = static_cast<int>(eRedLine::BusTotal) + 1;

// The words with "{}" for each value, as the table holds them.
std::string_view RedLineTemplate(eRedLine line);
// The kind it is logged with.
eLogKind RedLineKind(eRedLine line);
// The line with its values filled in, in order; values missing leave their places empty.
std::string RedText(eRedLine line, std::initializer_list<std::string_view> values = {});
// The head of a line whose tail is a hint (a census line and its record's reason share the
// head); the whole text for the others.
std::string RedHead(eRedLine line, std::initializer_list<std::string_view> values = {});

// The line stamped with the time, then tail (such as "\n").
void LogRed(ILogView& view, eRedLine line, std::initializer_list<std::string_view> values = {},
            const char* tail = "");
// text (built from the table) in the line's kind, unstamped.
void LogRedPlain(ILogView& view, eRedLine line, const std::string& text);

// The fixed lines that others name.
extern const char* const kPortFailedText;
extern const char* const kPortAccessHint;
extern const char* const kNoAnswerHint;
