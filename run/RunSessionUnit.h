#pragma once
// What a load run and a bus census share: the view they drive, their bus and its connection
// settings, the port's pre-check, polling a worker, the cancel, the records as they come, and
// the texts both write.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/FwFileUnit.h"
#include "common/GlobalsUnit.h"
#include "common/LogUnit.h"
#include "common/PlatformUnit.h"
#include "common/RedLineUnit.h"
#include "proto/ProtoTypes.h"
#include "proto/ReceptionUnit.h"
#include "run/ChecksumBookUnit.h"
#include "run/RunRecordUnit.h"

// What a run shows while it goes: its progress, its cancel button, its log; the window kept
// alive meanwhile.
class IProgressView {
public:
  virtual ~IProgressView() = default;
  virtual void SetProgressVisible(bool visible) = 0;
  virtual void SetProgress(int percent) = 0;
  virtual void SetCancelVisible(bool visible) = 0;
  virtual void SetCancelEnabled(bool enabled) = 0;
  // Processes pending window messages (and with them the workers' log lines).
  virtual void ProcessMessages() = 0;
  // The log the run and its workers write to.
  virtual ILogView& Log() = 0;
};

// What a run or a census needs of the window (or of the command line).
class IRunView : public IProgressView {
public:
  // The address inputs and the load button.
  virtual void SetInputsEnabled(bool enabled) = 0;
  // An address taken up: what the log says from here on belongs to it (its heading comes
  // next), until the next address is taken up or the run's summary.
  virtual void AddressStarted(int address) { (void)address; }
  // An address's record as soon as its outcome is known (its last lines may still follow);
  // those of the addresses a run never reached come at its end, never started.
  virtual void AddressDone(const sAddressRecord& record) { (void)record; }
};

// The heading line of an address in the log: "Датчик № 5\n".
std::string AddressHeading(int address);

// The cancel button: disables itself and asks the run to stop after the current address.
void RequestCancel(IRunView& view, std::atomic<bool>& cancel);

class CFrameTrace;
// Everything one run (or census) is given besides its addresses, so that several can run at
// once, each on its own bus with its own settings and image: nothing one changes reaches
// another, and nothing of the run lives in the process.
struct sRunBus {
  std::string Port;
  // Where its protocol settings are read (timeouts, attempts, detailed log, echo, fast mode);
  // none: the built-in values.
  const IProtoSettings* Settings = nullptr;
  // The image it loads and judges device types by; the run keeps a file's bytes alive.
  sRunFirmware Firmware;
  CFrameTrace* Trace = nullptr;  // where its frames are recorded, if anywhere
  // Written right after the run's start marker (where its trace goes); empty: nothing.
  std::string TraceNote;
  eLogKind TraceNoteKind = eLogKind::Info;
  // Its cancel button's flag; none: the run cannot be cancelled.
  std::atomic<bool>* Cancel = nullptr;
  // Its records as they come, for whoever must write them if the program stops at once;
  // none: the run keeps them to itself.
  CRunJournal* Journal = nullptr;
  // Where the checksums images gave are kept across runs; empty: this run only.
  std::string ChecksumBook;
  // The decimal separator of the numbers in its log (the census's time): the user's in a
  // window; a point where the log is read by scripts as well (seedflash-cli).
  char Decimal = '.';
};

// What a window keeps for its runs: the cancel flag its button sets, the journal, and the
// process settings read live, so that its settings dialog reaches the run as it always has.
class CWindowRuns {
public:
  // A run of the window: the port the settings name, the image in use.
  sRunBus Bus(const std::string& checksumBook);
  void RequestCancel(IRunView& view) { ::RequestCancel(view, cancel_); }
  bool CancelRequested() const { return cancel_; }
  const CRunJournal& Journal() const { return journal_; }

private:
  std::atomic<bool> cancel_{false};
  CRunJournal journal_;
  CProcessProtoSettings settings_;
};

struct sRunTiming {
  int PauseSteps = 30;   // pause before the first address: steps of PauseStepMs
  int PauseStepMs = 100;
  int PollMs = 10;
};

// kPortFailedText (RedLineUnit.h): the first red line of a port that could not be opened; also
// the reason of the addresses it left out. kPortAccessHint: logged after the port failure line
// when the system refused the port for lack of rights.
class CCOMPort;
// After the port failure line: which port and what the system said (missing, no access, busy
// and who holds it, or its error number), then the rights hint where it applies. status is
// what Open returned.
void LogPortOpenFailure(ILogView& log, const std::string& name, std::uint16_t status, const CCOMPort& port);

// The line after a run's start marker: which port, when, and which image, so that two saved
// logs tell apart: "Порт COM5; начало 2026-05-14 09:30:00; ПО встроенное: тип датчика 0x0A01,
// версия 1.2 (0x0102)" (a file's name instead of "встроенное").
std::string RunStartText(const sRunInfo& info);

// kNoAnswerHint (RedLineUnit.h): logged when no address of a run answered at all: what to
// check on the line.
// The red line of a port that went away under a run or a census, naming it.
std::string PortGoneText(const std::string& port);

class TProtoGetDevIdThread;
// Copies who answered an identification, and where, into a record.
void NoteAnswer(sAddressRecord& rec, const TProtoGetDevIdThread& id);

// What was wrong with an answer, in the log's words ("неверная контрольная сумма", "исключение
// Modbus, код 2", "ответ с другого адреса 3", ...), from the exchange's result, the bytes
// received and the request that went out.
std::string ReplyFaultText(eProtoResult result, const std::vector<std::uint8_t>& received,
                           const std::vector<std::uint8_t>& request);

class TProtoWorker;
// One run or census on one bus, from its first line to its last: everything it owns besides
// its own loop.
class CRunSession {
public:
  // kind: "load" or "census", as the records name it.
  CRunSession(IRunView& view, const sRunBus& bus, const sRunTiming& timing, const char* kind);
  CRunSession(const CRunSession&) = delete;
  CRunSession& operator=(const CRunSession&) = delete;

  IRunView& View() { return view_; }
  ILogView& Log() { return view_.Log(); }
  const sRunTiming& Timing() const { return timing_; }
  // This run's connection settings: its own, so that several runs can share the process.
  sProtoConParams& ConParams() { return conParams_; }
  // Its protocol settings as they stand now, and the image it loads.
  sProtoValues Settings() const { return settings_.Values(); }
  const sRunFirmware& Firmware() const { return firmware_; }
  const std::string& Port() const { return conParams_.PortName; }
  // The line as this run finds it: nothing known of its echo, nothing awaited.
  CLineContext& Line() { return line_; }
  CChecksumBook& Checksums() { return checksums_; }
  // Which run this is: its start, its port, the image it loads.
  const sRunInfo& Info() const { return info_; }
  bool Cancelled() const { return cancel_; }
  // The decimal separator its log writes numbers with.
  char Decimal() const { return decimal_; }

  // The line naming the run's port, start and image, right after its start marker.
  void LogStartNote();
  // The line of the run's trace file, once, after the start note.
  void LogTraceNote();

  // The view busy (inputs off, progress shown, the cancel button where cancellable) and the
  // journal started over the addresses, in the order they will be taken.
  void Begin(const std::vector<int>& addresses, bool cancellable);
  // The view back as it was before Begin.
  void End();

  // Opens and closes the port with the run's settings. On failure logs the red line, which
  // port and why, and the hints that apply; on success any earlier cancel is forgotten.
  bool PortOpens();

  // Runs the view's messages until the worker ends; progressOf maps the worker's own
  // progress to the bar's.
  void Poll(TProtoWorker& worker, const std::function<int(int)>& progressOf);
  // What the line did under a worker that says once in the short log (the adapter's echo).
  void LineNews(const TProtoWorker& worker);
  std::string PortGoneText() const { return ::PortGoneText(conParams_.PortName); }

  // An address taken up: its line in the log, its mark in the trace, the journal told.
  sAddressRecord StartAddress(int address);
  // The journal's record of the address in progress; loading: its load worker runs.
  void Working(const sAddressRecord& rec, bool loading);
  // The address's record done, with the time it took since StartAddress.
  void Finish(sAddressRecord& rec);
  // Records for addresses[from...], never reached, with why.
  void NotRun(const std::vector<int>& addresses, std::size_t from, const std::string& reason);
  // The records so far, one per address in order; TakeRecords empties them.
  const std::vector<sAddressRecord>& Records() const { return records_; }
  std::vector<sAddressRecord> TakeRecords() { return std::move(records_); }

private:
  void Keep(sAddressRecord& rec);

  const CFineTimerScope fineTimer_;  // 1 ms polls stay 1 ms for the whole run
  IRunView& view_;
  sRunTiming timing_;
  const CFixedProtoSettings builtIn_;
  const IProtoSettings& settings_;
  const sRunFirmware firmware_;
  std::string traceNote_;
  eLogKind traceNoteKind_;
  std::atomic<bool> ownCancel_{false};
  std::atomic<bool>& cancel_;
  CRunJournal ownJournal_;
  CRunJournal& journal_;
  sProtoConParams conParams_;
  sRunInfo info_;
  CLineContext line_;
  CChecksumBook checksums_;
  bool echoTold_ = false;
  std::uint32_t addressStart_ = 0;
  char decimal_ = '.';
  std::vector<sAddressRecord> records_;
};
