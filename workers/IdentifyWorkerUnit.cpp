/*
 * Asks the device at an address for its type identifier, first from its application over Modbus
 * and then, after timeouts, from its bootloader. Procedure passes the index of the last link tried
 * from AskApplication to FallbackSteps, so the bootloader steps are built from the settings the
 * port was last used with. The two readers put the value in id_, and Found publishes it together
 * with the answering route. A garbled reply ends the search at once, and KeepFailed holds on to
 * the frames that explain it.
 */
#include "workers/IdentifyWorkerUnit.h"

#include <algorithm>

#include "link/ComPortUnit.h"
#include "proto/BootloaderProtoUnit.h"
#include "proto/ModbusUnit.h"

namespace {
const char* const kEndLine = "Завершение функции получения идентификатора устройства.";

// The application's steps: the given link settings, then the standard ones.
const char* ApplicationLine(const sRouteStep& step) {
  return step.OtherLink ? "Пытаемся вычитать идентификатор устройства с стандартными настройками связи"
                        : "Пытаемся вычитать идентификатор устройства с указанными настройками связи";
}

// The bootloader's steps, by [standard address][other link settings].
const char* const kBootloaderLines[2][2] = {
    {"Пытаемся вычитать идентификатор устройства с текущими настройками связи",
     "Пытаемся вычитать идентификатор устройства с альтернативными настройками связи"},
    {"Пытаемся вычитать идентификатор устройства с текущими настройками связи по стандартному адресу",
     "Пытаемся вычитать идентификатор устройства с альтернативными настройками связи по стандартному адресу."},
};
}  // namespace

// Waits for the thread here, while this class's members still exist: Procedure uses id_ and
// frames_, which are gone before the base destructor runs.
TProtoGetDevIdThread::~TProtoGetDevIdThread() { WaitFor(); }

void TProtoGetDevIdThread::StartJob(sProtoConParams* params, std::uint8_t address, ILogView* logView) {
  Launch(params, address, logView);
}

void TProtoGetDevIdThread::Procedure() {
  RaiseThreadPriority();
  PostLog("Начало функции получения идентификатора устройства.", eLogKind::Step);
  if (!Params) {
    PostRed(eRedLine::BadParams);
    Status = WorkerFailed;
    return;
  }
  if (!BeginJob(kEndLine)) return;
  id_ = 0;
  frames_ = {};

  const std::vector<sRouteStep> links = LinkSteps(DevAddress, *Params);
  std::size_t lastLink = 0;
  eProtoResult r = AskApplication(links, lastLink);
  // ProtoFail means AskApplication has already reported the failure and closed the job; a timeout
  // is what leads on to the bootloader.
  if (r == ProtoFail) return;
  Progress = 30;
  if (r == ProtoOk) return Found(false);
  r = AskBootloader(FallbackSteps(links, lastLink, {OwnAddressFirst, SkipStdAddress}));
  if (r == ProtoOk) Found(true);
}

eProtoResult TProtoGetDevIdThread::AskApplication(const std::vector<sRouteStep>& links, std::size_t& lastLink) {
  eProtoResult r = ProtoTimeout;
  for (std::size_t i = 0; i < links.size() && r == ProtoTimeout; ++i) {
    if (i == 0 && !OpenLink(links[i].Route)) {
      Fail(eRedLine::PortReopenFailed);
      return ProtoFail;
    }
    if (i > 0) {
      Progress = 15;
      // A skipped link leaves r at ProtoTimeout, so the loop goes on, and lastLink keeps naming
      // the link tried before it.
      if (LinkOutOfReach(links[i])) continue;
      if (!SwitchTo(links[i])) return ProtoFail;
    }
    lastLink = i;
    PostLog(ApplicationLine(links[i]), eLogKind::Step);
    r = Attempts("Запрос регистра содержащего идентификатор устройства", [this] { return ReadRegister(); });
    if (r == ProtoFail) Fail();
  }
  return r;
}

eProtoResult TProtoGetDevIdThread::AskBootloader(const std::vector<sRouteStep>& steps) {
  const std::uint8_t jobAddress = DevAddress;
  for (const sRouteStep& step : steps) {
    if (LinkOutOfReach(step)) continue;
    if (!SwitchTo(step)) return ProtoFail;
    PostLog(kBootloaderLines[step.StdAddress][step.OtherLink], eLogKind::Step);
    PostLog("Определим идентификатор устройства.", eLogKind::Step);
    const eProtoResult r = Attempts("Вычитывание идентификатора устройства", [this] { return ReadBootloaderId(); });
    if (r == ProtoFail) {
      Fail();
      return r;
    }
    // From the 30 set in Procedure, four steps climb through 45, 60, 75 and 90; the cap holds
    // further ones at 90.
    Progress = static_cast<std::uint8_t>(std::min(90, Progress + 15));
    if (r == ProtoOk) return r;
  }
  // The steps may have moved DevAddress to the standard address; the failed job gets back the one
  // it was started with.
  DevAddress = jobAddress;
  Fail(eRedLine::IdNotRead);
  return ProtoFail;
}

void TProtoGetDevIdThread::Found(bool byBootloader) {
  AnsweredByBootloader = byBootloader;
  // link_ carries the port settings; the address is added because a fallback step may have been
  // answered at another one than the job's.
  Answered = link_;
  Answered.Address = DevAddress;
  DevId = id_;
  Status = WorkerDone;
  PostLog("Идентификатор устройства: 0x" + Hex4(id_), eLogKind::Step);
  Closing();
}

sExchangeOutcome TProtoGetDevIdThread::ReadRegister() {
  std::uint16_t v = 0;
  const sExchangeOutcome out = MbReadHoldingRegs(*line_, *port_, DefaultTimeout(), DevAddress, 0, 1, &v, &frames_);
  if (out.Result == ProtoOk) id_ = v;
  KeepFailed(out);
  return out;
}

sExchangeOutcome TProtoGetDevIdThread::ReadBootloaderId() {
  std::uint16_t v = 0;
  const sExchangeOutcome out = BlReadDevId(*line_, *port_, DefaultTimeout(), DevAddress, v, &frames_);
  if (out.Result == ProtoOk) id_ = v;
  KeepFailed(out);
  return out;
}

// A garbled reply replaces what was kept before, while a foreign frame is kept only if nothing
// else has been, so it cannot hide a garbled answer.
void TProtoGetDevIdThread::KeepFailed(const sExchangeOutcome& out) {
  const sLineReport& report = out.Report;
  if (out.Result == ProtoTimeout && report.LateFrameLen > 0 && !FailedExchange.Have) {
    // Nothing of its own came, but a frame that was not its answer did (another address,
    // another command): that is what was wrong, not silence.
    FailedExchange.Have = true;
    FailedExchange.Result = ProtoFail;
    FailedExchange.Request = frames_.Sent;
    FailedExchange.Reply.assign(report.LateFrame, report.LateFrame + report.LateFrameLen);
    return;
  }
  if (out.Result != ProtoFail) return;
  FailedExchange.Have = true;
  FailedExchange.Result = out.Result;
  FailedExchange.Request = frames_.Sent;
  FailedExchange.Reply = frames_.Received;
}
