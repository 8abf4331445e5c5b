#include "run/UpgradeRunUnit.h"

#include <bit>
#include <memory>

#include "common/FwFileUnit.h"
#include "common/PlatformUnit.h"
#include "run/RetryUnit.h"
#include "run/TraceSessionUnit.h"
#include "workers/AddressCheckUnit.h"
#include "workers/IdentifyWorkerUnit.h"
#include "workers/LoadWorkerUnit.h"

namespace {
// The identification's share of an address's slot, and the load's: single-precision values.
const double kIdShare = static_cast<double>(std::bit_cast<float>(0x3DCCCCCDu));
const double kLoadShare = static_cast<double>(std::bit_cast<float>(0x3F666666u));

int Cap(double v) {
  if (v > 100.0) return 100;
  if (v < 0.0) return 0;
  return static_cast<int>(v);
}

// A last address below the first still handles the first one alone: one slot then.
int Slots(int first, int last) { return last >= first ? last - first + 1 : 1; }
}  // namespace

int CalcIdProgress(int current, int first, int last, int workerProgress) {
  const double n = Slots(first, last);
  return Cap(100.0 * (current - first) / n + kIdShare * workerProgress / n);
}

int CalcLoadProgress(int current, int first, int last, int workerProgress) {
  const double n = Slots(first, last);
  return Cap(100.0 * kIdShare / n + 100.0 * (current - first) / n + kLoadShare * workerProgress / n);
}

namespace {
// The address check comes after the load: the bar stands where the load left it.
int CalcCheckProgress(int current, int first, int last, int) { return CalcLoadProgress(current, first, last, 100); }

// An answer at the standard address is not an answer from the address being worked on.
bool ViaStdAddress(int current, const sAnswerRoute& route) {
  return current != kStdDevAddress && route.Address == kStdDevAddress;
}

std::string StdAddressText() { return std::to_string(kStdDevAddress); }

std::string Hex4Text(std::uint16_t v) {
  static const char kHex[] = "0123456789ABCDEF";
  return {kHex[v >> 12], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
}

std::string LeftInBootloaderText(int address) {
  return RedText(eRedLine::LeftInBootloader, {std::to_string(address)});
}

// Two devices answered one request from the address: nothing is written there.
std::string DoubledText(int address, const std::string& answers) {
  return RedText(eRedLine::Doubled, {std::to_string(address), answers});
}

void LogDebug(CRunSession& s, const std::string& text, eLogKind kind) {
  if (s.Settings().LogDebug) LogStamped(s.Log(), text, kind);
}

// One load run as it goes from address to address.
struct sLoadRun {
  sLoadRun(CRunSession& s, const std::vector<int>& addresses, bool serial)
      : S(s), Addresses(addresses), Serial(serial), Last(static_cast<int>(addresses.size()) - 1),
        Current(addresses[0]) {}
  CRunSession& S;
  const std::vector<int>& Addresses;
  bool Serial;
  sRunOutcome Out;
  // Progress goes by the position in the list: for a range, position and address differ by the
  // first.
  int Index = 0, Last;
  int Current;
  sAddressRecord Rec;
  std::string LoadedText = "  ПО удачно загружено: ";
  std::string SkippedText = "  Загрузка ПО не требуется: ";
  std::string FailedText;  // the addresses, as "3 / 5 / "
  bool PortGone = false, AnyAnswer = false;

  // The bar's position during a worker of this address.
  std::function<int(int)> Progress(int (*calc)(int, int, int, int)) const {
    return [calc, i = Index, last = Last](int worker) { return calc(i, 0, last, worker); };
  }
};

// The address's record with its outcome, counted for the summary (single mode shows no
// summary, but its caller learns the outcome). logText: the log's words, the record's reason.
void Settle(sLoadRun& r, eAddrOutcome outcome, const std::string& logText) {
  r.Rec.Outcome = outcome;
  if (outcome != eAddrOutcome::Loaded) r.Rec.Reason = ReasonText(logText);
  r.S.Finish(r.Rec);
  auto count = [&](int& counter, std::string& text) {
    ++counter;
    text += std::to_string(r.Current) + " / ";
  };
  if (outcome == eAddrOutcome::Loaded) count(r.Out.Loaded, r.LoadedText);
  if (outcome == eAddrOutcome::Skipped) count(r.Out.Skipped, r.SkippedText);
  if (outcome == eAddrOutcome::Failed) count(r.Out.Failed, r.FailedText);
}

void Loaded(sLoadRun& r) {
  Settle(r, eAddrOutcome::Loaded, "");
  LogStamped(r.S.Log(), " ПО загружено.\n", eLogKind::Success);
}

// Nobody answered the identification (or only garbled answers came).
void NoConnection(sLoadRun& r, const TProtoGetDevIdThread& id) {
  std::string reason = RedText(eRedLine::NoConnection);
  auto add = [&](eRedLine why) {
    LogRed(r.S.Log(), why);
    reason += RedText(why);
  };
  if (id.NotQuiet) add(eRedLine::NotQuiet);
  if (id.LateReplies > 0) add(eRedLine::LateReplies);
  // A garbled answer, a frame for another request or a babble is still an answer: the line
  // and the adapter work.
  if (id.FailedExchange.Have || id.PutAside > 0 || id.NotQuiet) r.AnyAnswer = true;
  LogRed(r.S.Log(), eRedLine::NoConnection, {}, "\n");
  // For the report: a garbled answer points at the wiring, not at a missing sensor.
  const sFailedExchange& f = id.FailedExchange;
  const std::string garbled = f.Have ? " Ответ с ошибками: " + ReplyFaultText(f.Result, f.Reply, f.Request) + "." : "";
  Settle(r, eAddrOutcome::Failed, reason + garbled);
}

void OtherType(sLoadRun& r, bool viaStd) {
  if (viaStd)
    LogStamped(r.S.Log(),
               " Ответил датчик по стандартному адресу " + StdAddressText() + ", а не по адресу " +
                   std::to_string(r.Current) + ".",
               eLogKind::Step);
  LogStamped(r.S.Log(), " Другой тип датчика. Загрузка ПО не требуется.\n", eLogKind::Success);
  Settle(r, eAddrOutcome::Skipped, " Другой тип датчика. Загрузка ПО не требуется.\n");
}

// What the load worker left, read before it goes.
struct sLoadResult {
  int Status = WorkerFailed;
  bool ViaStd = false, AtStd = false, PortLost = false, EnterSent = false;
  bool ChecksumStored = false, ExitAnswered = false, Doubled = false, NotQuiet = false;
  std::uint16_t Checksum = 0;
  int Late = 0, DoubledAt = 0;
  std::string Failure, DoubledAnswers;
  bool FailureLogged = false;  // the worker's own red line already says it
};

sLoadResult Load(sLoadRun& r) {
  auto load = std::make_unique<TProtoLoadFwThread>();
  r.S.Line().TraceMark("address " + std::to_string(r.Current) + ": load");
  r.S.Working(r.Rec, true);
  LogDebug(r.S, " Начат процесс загрузки прошивки в устройство.", eLogKind::Info);
  load->Line = &r.S.Line();
  load->StartJob(&r.S.ConParams(), static_cast<std::uint8_t>(r.Current), r.S.Firmware().Data, r.S.Firmware().Size,
                 &r.S.Log());
  r.S.Poll(*load, r.Progress(CalcLoadProgress));
  sLoadResult res;
  res.Status = load->Status.load();
  LogDebug(r.S, " Загрузка ПО завершена. Код завершения:" + std::to_string(res.Status), eLogKind::Note);
  res.ViaStd = ViaStdAddress(r.Current, load->Bootloader);
  res.AtStd = load->Bootloader.Address == kStdDevAddress;
  r.Rec.LoadAddress = load->Bootloader.Address;
  r.Rec.LoadBaudRate = load->Bootloader.BaudRate;
  r.Rec.LoadParity = load->Bootloader.Parity;
  r.Rec.LoadStopBits = load->Bootloader.StopBits;
  // The report takes the worker's own red line: what failed, not only that it failed.
  res.Failure = load->FailReason;
  res.FailureLogged = load->FailReasonLogged;
  r.S.LineNews(*load);
  res.PortLost = load->PortLost;
  // A sensor that refused to enter is still in its application.
  res.EnterSent = load->EnterSent && load->EnterRefusedCode == 0;
  res.Late = load->LateReplies;
  res.ChecksumStored = load->ChecksumStored;
  res.Checksum = load->Checksum;
  res.ExitAnswered = load->ExitAnswered;
  res.Doubled = load->Doubled;
  res.DoubledAt = load->DoubledAt;
  res.DoubledAnswers = load->DoubledText;
  res.NotQuiet = load->NotQuiet;
  if (res.ChecksumStored) {
    r.Rec.HaveChecksum = true;
    r.Rec.Checksum = res.Checksum;
  }
  return res;
}

// The load failed: the sensor may be waiting in its bootloader; say where and how to get it back.
void LoadFailed(sLoadRun& r, const sLoadResult& load) {
  std::string reason = ReasonText(load.Failure.empty() ? RedText(eRedLine::LoadFailed) : load.Failure);
  auto add = [&](eRedLine line, std::initializer_list<std::string_view> values) {
    const std::string more = RedText(line, values);
    LogStamped(r.S.Log(), more, RedLineKind(line));
    reason += ' ';
    reason += ReasonText(more);
  };
  // Why it failed, before what to do about it; a lost port and a doubled address say so themselves.
  // The reason is a line of the red table: a step that failed, or the worker's own line.
  if (!load.Failure.empty() && !load.FailureLogged && !load.PortLost && !load.Doubled) {
    std::string cause(1, ' ');
    cause += ReasonText(load.Failure);
    LogStamped(r.S.Log(), cause, RedLineKind(eRedLine::StepFailed));
  }
  if (load.PortLost) {
    add(eRedLine::PortGone, {r.S.Port()});
    r.PortGone = true;
  }
  if (load.Doubled) add(eRedLine::Doubled, {std::to_string(load.DoubledAt), load.DoubledAnswers});
  if (load.NotQuiet) add(eRedLine::NotQuiet, {});
  if (load.Late > 0) add(eRedLine::LateReplies, {});
  if (load.EnterSent) add(eRedLine::LeftInBootloader, {std::to_string(r.Current)});
  Settle(r, eAddrOutcome::Failed, reason);
  LogRed(r.S.Log(), eRedLine::LoadFailed, {}, "\n");
}

// The image is this run's: a sensor of the type seen running it should have stored the checksum
// another did. A difference is a warning, not a failure: how the bootloader computes it is its own.
void CompareChecksum(sLoadRun& r) {
  if (!r.Rec.HaveChecksum) return;
  const std::string& sha = r.S.Info().FwSha256;
  std::uint16_t known = 0;
  const std::uint16_t type = r.S.Firmware().DevId;
  if (!r.S.Checksums().Known(sha, type, known)) {
    r.S.Checksums().Remember(sha, type, r.Rec.Checksum);
    return;
  }
  if (known == r.Rec.Checksum) return;
  r.Rec.ChecksumDiffers = true;
  r.Rec.ChecksumElsewhere = known;
  LogRed(r.S.Log(), eRedLine::ChecksumDiffers,
         {std::to_string(r.Current), Hex4Text(r.Rec.Checksum), Hex4Text(known)});
}

// After every load: only the address itself, answering from its application with the image's
// type, proves that the sensor runs the image. viaStd: the sensor had answered at the standard
// address; atStd: the image went there.
void SeeRunning(sLoadRun& r, const sLoadResult& load, bool viaStd, bool byBootloader, bool atStd) {
  auto check = std::make_unique<TProtoAddressCheckThread>();
  r.S.Line().TraceMark("address " + std::to_string(r.Current) + ": is the new image running");
  check->Line = &r.S.Line();
  check->StartJob(&r.S.ConParams(), static_cast<std::uint8_t>(r.Current), r.S.Firmware().DevId, &r.S.Log());
  r.S.Poll(*check, r.Progress(CalcCheckProgress));
  const int status = check->Status.load();
  LogDebug(r.S, " Проверка ответа по адресу датчика завершена. Код завершения:" + std::to_string(status), eLogKind::Note);
  const std::string here = std::to_string(r.Current);
  r.S.LineNews(*check);
  if (status != WorkerDone && check->PortLost) {
    // Written, but whether the sensor answers at its address is not known: the port went.
    const std::string written = RedText(eRedLine::WrittenNotChecked, {here});
    LogRed(r.S.Log(), eRedLine::WrittenNotChecked, {here});
    LogRed(r.S.Log(), eRedLine::PortGone, {r.S.Port()});
    r.PortGone = true;
    Settle(r, eAddrOutcome::Failed, written + " " + ReasonText(r.S.PortGoneText()));
  } else if (status == WorkerDone) {
    if (viaStd || load.ViaStd || byBootloader)
      LogStamped(r.S.Log(),
                 (viaStd || load.ViaStd ? " Датчик отвечал по стандартному адресу " + StdAddressText()
                                        : std::string(" Датчик отвечал из загрузчика")) +
                     "; после загрузки он отвечает по адресу " + here + ".",
                 eLogKind::Step);
    if (!load.ExitAnswered)
      LogStamped(r.S.Log(), " Ответ на выход из загрузчика не пришёл, но датчик отвечает по адресу " + here + ".",
                 eLogKind::Step);
    CompareChecksum(r);
    Loaded(r);
  } else if (check->Answered || (atStd && r.Current != kStdDevAddress)) {
    // The image went to whoever answered at the standard address (not this one), or another
    // type answers here: it may well run in another sensor.
    const eRedLine line = !(atStd && r.Current != kStdDevAddress) ? eRedLine::WrittenOtherType
                          : check->Answered                      ? eRedLine::WrittenAtStdOtherType
                                                                 : eRedLine::WrittenAtStdSilent;
    const std::string text = line == eRedLine::WrittenOtherType ? RedText(line, {here})
                                                                 : RedText(line, {StdAddressText(), here});
    Settle(r, eAddrOutcome::Failed, text + "\n");
    LogStamped(r.S.Log(), text + "\n", RedLineKind(line));
  } else {
    // This sensor took the image and was not heard in its application afterwards: it may still
    // sit in its bootloader.
    const std::string what = RedText(eRedLine::NotStarted, {here});
    LogRed(r.S.Log(), eRedLine::NotStarted, {here});
    LogRed(r.S.Log(), eRedLine::LeftInBootloader, {here});
    Settle(r, eAddrOutcome::Failed, what + " " + ReasonText(LeftInBootloaderText(r.Current)));
    LogRed(r.S.Log(), eRedLine::LoadFailed, {}, "\n");
  }
}

// One address: identification, then the load where the type is the image's, then the address
// check where the load may have gone elsewhere.
void UpgradeAddress(sLoadRun& r) {
  auto id = std::make_unique<TProtoGetDevIdThread>();
  r.Rec = r.S.StartAddress(r.Current);
  LogDebug(r.S, "Получение идентификатора типа устройства...", eLogKind::Info);
  id->Line = &r.S.Line();
  id->StartJob(&r.S.ConParams(), static_cast<std::uint8_t>(r.Current), &r.S.Log());
  r.S.Poll(*id, r.Progress(CalcIdProgress));
  const int status = id->Status.load();
  LogDebug(r.S, "Получение идентификатора типа устройства завершено. Код завершения:" + std::to_string(status),
           eLogKind::Note);
  r.S.LineNews(*id);
  if (status != WorkerDone && id->PortLost) {
    LogRed(r.S.Log(), eRedLine::PortGone, {r.S.Port()}, "\n");
    r.PortGone = true;
    Settle(r, eAddrOutcome::NotRun, r.S.PortGoneText());
    return;
  }
  if (id->Doubled) {
    r.AnyAnswer = true;
    const std::string line = DoubledText(id->DoubledAt, id->DoubledText);
    LogStamped(r.S.Log(), line + "\n", RedLineKind(eRedLine::Doubled));
    return Settle(r, eAddrOutcome::Failed, line);
  }
  if (status != WorkerDone) return NoConnection(r, *id);
  r.AnyAnswer = true;
  NoteAnswer(r.Rec, *id);
  LogDebug(r.S, " Процесс получения идентификатора типа устройства успешно завершен.", eLogKind::Success);
  const bool idViaStd = ViaStdAddress(r.Current, id->Answered);
  const bool idByBootloader = id->AnsweredByBootloader;
  if (id->DevId.load() != r.S.Firmware().DevId) return OtherType(r, idViaStd);
  LogDebug(r.S, " Идентификаторы устройства вычитайные из прошивки и из устройства совпадают.\n", eLogKind::Success);
  id.reset();
  const sLoadResult load = Load(r);
  // The whole image is written: whether the sensor runs it, only its answer can tell.
  if (load.ChecksumStored && !load.PortLost && !load.Doubled)
    SeeRunning(r, load, idViaStd, idByBootloader, load.AtStd);
  else
    LoadFailed(r, load);
}

void LogStart(CRunSession& s, const sRunPass& pass) {
  ILogView& log = s.Log();
  if (!pass.Marker.empty()) LogPlain(log, pass.Marker + "\n", eLogKind::Heading);
  LogPlain(log, "---------- Начало процесса ----------\n", eLogKind::Heading);
  s.LogStartNote();
  s.LogTraceNote();  // the trace file, if the window started one
  const sProtoValues settings = s.Settings();
  if (settings.FastMode)
    LogStamped(log, " Быстрый режим: ответ принимается, как только он полон, загрузчик опрашивается с первых " +
                        std::to_string(settings.FastBootWait) + " мс.",
               eLogKind::Step);
}

// The pause before the first address, the window kept alive.
void Pause(IRunView& view, const sRunTiming& timing) {
  for (int i = 0; i < timing.PauseSteps; ++i) {
    view.ProcessMessages();
    SleepMs(static_cast<std::uint32_t>(timing.PauseStepMs));
  }
}

// Address after address until the last, a failure in single mode, a cancel or a lost port;
// then records for the addresses never reached.
void WorkAddresses(sLoadRun& r) {
  for (;;) {
    UpgradeAddress(r);
    if (r.PortGone) break;
    ++r.Index;
    if (!(r.Index <= r.Last && r.Serial && !r.S.Cancelled())) break;
    r.Current = r.Addresses[static_cast<std::size_t>(r.Index)];
  }
  // A lost port: the addresses after the one it was lost at were never reached.
  if (r.PortGone)
    r.S.NotRun(r.Addresses, static_cast<std::size_t>(r.Index) + 1, ReasonText(r.S.PortGoneText()));
  else if (r.Serial)
    r.S.NotRun(r.Addresses, static_cast<std::size_t>(r.Index), kCancelledReason);
  r.Out.PortLost = r.PortGone;
  r.Out.AnyAnswer = r.AnyAnswer;
  r.Out.Records = r.S.TakeRecords();
  for (const auto& rec : r.Out.Records)
    if (rec.Outcome == eAddrOutcome::NotRun) r.Out.NotReached.push_back(rec.Address);
}

// The summary of a serial run, the hints, and the offer of a second pass.
void LogSummary(const sLoadRun& r, const sRunPass& pass) {
  ILogView& log = r.S.Log();
  if (r.Serial) {
    LogStamped(log, " Процесс серийной загрузки ПО завершен.", eLogKind::Info);
    if (r.Out.Loaded > 0) LogPlain(log, r.LoadedText + "\n", eLogKind::SummaryGood);
    if (r.Out.Skipped > 0) LogPlain(log, r.SkippedText + "\n", eLogKind::SummaryGood);
    if (r.Out.Failed > 0) LogRedPlain(log, eRedLine::SummaryFailed, RedText(eRedLine::SummaryFailed, {r.FailedText}) + "\n");
    // A cancel or a lost port: the summary accounts for every address asked for.
    if (!r.Out.NotReached.empty()) {
      std::string notReached;
      for (int a : r.Out.NotReached) notReached += std::to_string(a) + " / ";
      LogRedPlain(log, eRedLine::SummaryNotReached, RedText(eRedLine::SummaryNotReached, {notReached}) + "\n");
    }
  }
  // Silence at addresses an earlier pass heard answer is theirs, not the line's.
  if (!r.AnyAnswer && !pass.LineHeard && !r.PortGone) LogRed(log, eRedLine::NoAnswerHint);
  if (pass.OfferRetry && RetryApplies(r.Out)) LogPlain(log, std::string(kRetryAvailableText) + "\n", eLogKind::Info);
}

// The run itself. addresses: at least one; serial: the cancel button, the summary, the rest
// of the addresses after a failure.
sRunOutcome RunAddresses(IRunView& view, const std::vector<int>& addresses, bool serial, const sRunTiming& timing,
                         const sRunBus& bus, const sRunPass& pass) {
  CRunSession session(view, bus, timing, "load");
  sLoadRun r(session, addresses, serial);
  session.Begin(addresses, serial);
  LogStart(session, pass);
  const CFwImageHold fwHold = HoldFwImageForRun(session.Log(), session.Firmware());
  if (session.PortOpens()) {
    Pause(view, timing);
    WorkAddresses(r);
    LogSummary(r, pass);
  } else {
    r.Out.PortFailed = true;
    session.NotRun(addresses, 0, kPortFailedText);
    r.Out.Records = session.TakeRecords();
  }
  LogPlain(view.Log(), "---------- Конец процесса -----------\n\n", eLogKind::Heading);
  session.End();
  return r.Out;
}
}  // namespace

sRunOutcome RunSerialUpgrade(IRunView& view, int first, int last, bool serial, const sRunTiming& timing,
                             const sRunBus& bus, const sRunPass& pass) {
  // A last address below the first still handles the first one alone.
  std::vector<int> addresses{first};
  if (serial)
    for (int a = first + 1; a <= last; ++a) addresses.push_back(a);
  return RunAddresses(view, addresses, serial, timing, bus, pass);
}

sRunOutcome RunAddressList(IRunView& view, const std::vector<int>& addresses, const sRunTiming& timing,
                           const sRunBus& bus, const sRunPass& pass) {
  if (addresses.empty()) return {};
  return RunAddresses(view, addresses, true, timing, bus, pass);
}
