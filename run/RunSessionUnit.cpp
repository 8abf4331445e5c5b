/*
 * Carries one run over a list of addresses on one port, from the port check to the last record.
 * The constructor binds the session to the settings, cancel flag and journal given in the bus, or
 * to its own where the bus has none. PortOpens clears the cancel flag, so it belongs ahead of the
 * address loop, and Begin starts the journal. Each address then goes through StartAddress, Poll
 * for its workers and Finish, while NotRun fills in those left over. Every record passes through
 * Keep, which hands the same copy to the list, the journal and the view.
 */
#include "run/RunSessionUnit.h"

#include <cstdio>

#include "common/ThreadUnit.h"
#include "link/ComPortUnit.h"
#include "proto/FrameTraceUnit.h"
#include "workers/IdentifyWorkerUnit.h"

void RequestCancel(IRunView& view, std::atomic<bool>& cancel) {
  view.SetCancelEnabled(false);
  cancel = true;
}

// The reason is read from port itself, so it must be the object whose Open gave status, and it
// must still hold that reason after the Close that PortOpens does first.
void LogPortOpenFailure(ILogView& log, const std::string& name, std::uint16_t status, const CCOMPort& port) {
  // The device too where the name does not show it (COM9 on Linux is /dev/ttyS8).
  const std::string path = CCOMPort::DevicePath(name);
  // The device is added only when it tells something new: a path that contains the name, such as
  // /dev/ttyUSB0 for the same name, adds nothing.
  const std::string device = path.empty() || path.find(name) != std::string::npos ? "" : " (" + path + ")";
  if (status != kComOpenFailed)
    LogRed(log, eRedLine::PortSettingsRefused, {name, device, std::to_string(status)});
  else if (port.OpenBusy())
    LogRed(log, eRedLine::PortBusy, {name, device, port.BusyHolder().empty() ? "" : ": " + port.BusyHolder()});
  else if (port.OpenMissing() || name.empty())
    LogRed(log, eRedLine::PortMissing, {name, device});
  else if (port.OpenDenied())
    LogRed(log, eRedLine::PortDenied, {name, device});
  else
    LogRed(log, eRedLine::PortSystemError, {name, device, std::to_string(port.OpenError())});
  // Kept outside the chain above, so the hint also follows a busy or missing line when the system
  // refused access as well.
  if (port.OpenDenied()) LogRed(log, eRedLine::PortAccessHint);
}

std::string PortGoneText(const std::string& port) { return RedText(eRedLine::PortGone, {port}); }

// Sets HaveDevId without looking at the worker's result, so call it only after an identification
// that got its answer.
void NoteAnswer(sAddressRecord& rec, const TProtoGetDevIdThread& id) {
  rec.HaveDevId = true;
  rec.DevId = id.DevId.load();
  rec.ByBootloader = id.AnsweredByBootloader;
  rec.AnswerAddress = id.Answered.Address;
  rec.BaudRate = id.Answered.BaudRate;
  rec.Parity = id.Answered.Parity;
  rec.StopBits = id.Answered.StopBits;
}

std::string ReplyFaultText(eProtoResult result, const std::vector<std::uint8_t>& received,
                           const std::vector<std::uint8_t>& request) {
  // The request is needed as well as the reply: a wrong address or command shows only by comparing
  // the two.
  const sReplyVerdict v =
      ClassifyReply(result, request.data(), static_cast<std::uint16_t>(request.size()), received.data(),
                    static_cast<std::uint16_t>(received.size()));
  switch (v.Kind) {
    case eReplyKind::Ok: return "ответ не подходит к запросу";
    case eReplyKind::Timeout: return "нет ответа";
    case eReplyKind::PortError:
    case eReplyKind::Broadcast: return "ошибка чтения порта";
    case eReplyKind::BadChecksum: return "неверная контрольная сумма";
    case eReplyKind::Exception: return "исключение Modbus, код " + std::to_string(v.Code);
    case eReplyKind::Refused: return "отказ, код " + std::to_string(v.Code);
    case eReplyKind::OtherAddress: return "ответ с другого адреса " + std::to_string(v.Code);
    case eReplyKind::OtherCommand: return "ответ на другой запрос (запоздавший ответ)";
    case eReplyKind::WrongLength: return "ответ неверной длины";
    case eReplyKind::Mixed: return "ответ смешан с запоздавшим кадром";
    case eReplyKind::Noise: return "помехи на линии";
  }
  // Reached only by a kind the switch does not list; without a default label, compilers can warn
  // when a new kind is added.
  return "ошибочный ответ";
}

// The bus points into this object, so it must outlive the run. The port name and image are fixed
// at this call, while the settings are read through the pointer whenever the run asks. Trace stays
// null here; CTraceSession::HandTo fills it in.
sRunBus CWindowRuns::Bus(const std::string& checksumBook) {
  sRunBus bus;
  bus.Port = sProtoSettings.ComPort;
  bus.Settings = &settings_;
  bus.Firmware = FwImageForRun();
  bus.Cancel = &cancel_;
  bus.Journal = &journal_;
  bus.ChecksumBook = checksumBook;
  bus.Decimal = LocaleDecimalSeparator();
  return bus;
}

// Members are initialised in the order the class declares them, so builtIn_, ownCancel_ and
// ownJournal_ must stay declared before the references that may fall back on them, and settings_
// before line_. What the bus points to must live as long as the session; the port, the image and
// the note are copied.
CRunSession::CRunSession(IRunView& view, const sRunBus& bus, const sRunTiming& timing, const char* kind)
    : view_(view),
      timing_(timing),
      settings_(bus.Settings ? *bus.Settings : builtIn_),
      firmware_(bus.Firmware),
      traceNote_(bus.TraceNote),
      traceNoteKind_(bus.TraceNoteKind),
      cancel_(bus.Cancel ? *bus.Cancel : ownCancel_),
      journal_(bus.Journal ? *bus.Journal : ownJournal_),
      line_(bus.Trace, &settings_),
      checksums_(bus.ChecksumBook),
      decimal_(bus.Decimal) {
  conParams_.PortName = bus.Port;
  conParams_.BaudRate = 250000;
  conParams_.Parity = kStdParity;
  conParams_.StopBits = kStdStopBits;
  conParams_.Settings = &settings_;
  // Needs PortName set above. The run's start time is the moment of construction, not of Begin.
  info_ = RunInfoForNow(kind, conParams_.PortName, firmware_);
}

std::string RunStartText(const sRunInfo& info) {
  char type[8];
  std::snprintf(type, sizeof type, "%04X", static_cast<unsigned>(info.FwDevId));
  std::string image = "встроенное";
  if (!info.FwFile.empty()) {
    // Both separators are looked for, so C:\fw\a.bin and /fw/a.bin are each shown as a.bin.
    const std::size_t slash = info.FwFile.find_last_of("/\\");
    image = "из файла «" + (slash == std::string::npos ? info.FwFile : info.FwFile.substr(slash + 1)) + "»";
  }
  return "Порт " + (info.Port.empty() ? std::string("не выбран") : info.Port) + "; начало " + info.Started + "; ПО " +
         image + ": тип датчика 0x" + type + ", версия " + FwVersionText(info.FwVersion);
}

void CRunSession::LogStartNote() { LogPlain(Log(), RunStartText(info_) + "\n", eLogKind::Step); }

void CRunSession::LogTraceNote() {
  if (traceNote_.empty()) return;
  LogStamped(Log(), traceNote_, traceNoteKind_);
  traceNote_.clear();
}

// The bar is set to 0 before it is shown, so the last run's value never appears. Enabling the
// cancel button undoes the disabling that RequestCancel did in an earlier run.
void CRunSession::Begin(const std::vector<int>& addresses, bool cancellable) {
  view_.SetInputsEnabled(false);
  view_.SetProgress(0);
  view_.SetProgressVisible(true);
  if (cancellable) {
    view_.SetCancelVisible(true);
    view_.SetCancelEnabled(true);
  }
  journal_.Start(info_, addresses);
}

void CRunSession::End() {
  view_.SetInputsEnabled(true);
  view_.SetProgressVisible(false);
  view_.SetCancelVisible(false);
}

bool CRunSession::PortOpens() {
  CCOMPort test;
  const std::uint16_t status =
      test.Open(conParams_.PortName, conParams_.BaudRate, conParams_.Parity, conParams_.StopBits, 8192);
  // Closed whether or not it opened: this is only a trial, and the port must be free again for the
  // run's exchanges.
  test.Close();
  if (status != kComOk) {
    LogRed(Log(), eRedLine::PortFailed);
    LogPortOpenFailure(Log(), conParams_.PortName, status, test);
    return false;
  }
  // A cancel pressed before this point is lost, so a call in the middle of a run would drop the
  // user's request.
  cancel_ = false;
  return true;
}

void CRunSession::Poll(TProtoWorker& worker, const std::function<int(int)>& progressOf) {
  for (;;) {
    // Taken before the status is read: if the worker ends between that check and the wait, the
    // count handed to the wait is already out of date, and the end is not missed.
    const std::uint64_t ended = WorkersEnded();
    if (worker.Status.load() != WorkerRunning) break;
    view_.SetProgress(progressOf(worker.Progress.load()));
    view_.ProcessMessages();
    WaitForSyncCall(static_cast<std::uint32_t>(timing_.PollMs), ended);
  }
  // The status can change before the thread has quite finished, so its end is awaited before the
  // caller reads the worker's results.
  worker.WaitFor();
  // Between exchanges: the trace may go to disk now.
  line_.FlushTrace();
}

// echoTold_ belongs to the session, so the line appears once per run and not once per address.
void CRunSession::LineNews(const TProtoWorker& worker) {
  if (worker.EchoFound && !echoTold_) {
    echoTold_ = true;
    LogStamped(Log(), " Адаптер возвращает отправленные байты (эхо); эхо отбрасывается.", eLogKind::Step);
  }
}

std::string AddressHeading(int address) { return "Датчик № " + std::to_string(address) + "\n"; }

// The view is told before the heading is logged, so the heading already counts as this address's.
// The record returned still says NotRun; the caller fills it in and passes it to Finish.
sAddressRecord CRunSession::StartAddress(int address) {
  sAddressRecord rec;
  rec.Address = address;
  addressStart_ = GetTickCountMs();
  view_.AddressStarted(address);
  LogPlain(Log(), AddressHeading(address), eLogKind::Info);
  line_.TraceMark("address " + std::to_string(address));
  journal_.Working(rec, false);
  return rec;
}

void CRunSession::Working(const sAddressRecord& rec, bool loading) { journal_.Working(rec, loading); }

void CRunSession::Finish(sAddressRecord& rec) {
  // The cast keeps the difference right when the 32-bit millisecond count wraps: from 4294967000
  // to 500 gives 796 ms, so 0.796 s.
  rec.Seconds = static_cast<std::uint32_t>(GetTickCountMs() - addressStart_) / 1000.0;
  Keep(rec);
}

// With addresses 3, 5, 9 and from 1, records are made for 5 and 9; from at or past the end makes
// none. The outcome is the record's default, NotRun. An address already finished must lie before
// from, or it gets a second record.
void CRunSession::NotRun(const std::vector<int>& addresses, std::size_t from, const std::string& reason) {
  for (std::size_t i = from; i < addresses.size(); ++i) {
    sAddressRecord r;
    r.Address = addresses[i];
    r.Reason = reason;
    Keep(r);
  }
}

void CRunSession::Keep(sAddressRecord& rec) {
  // Stamped before the copies are made, so the list, the journal and the view all get the run's
  // details.
  rec.Run = info_;
  records_.push_back(rec);
  journal_.Done(rec);
  view_.AddressDone(rec);
}
