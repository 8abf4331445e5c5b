#include "run/UpgradeRunUnit.h"

#include <bit>
#include <memory>

#include "common/FwFileUnit.h"
#include "common/PlatformUnit.h"
#include "link/ComPortUnit.h"
#include "proto/FrameTraceUnit.h"
#include "proto/ReceptionUnit.h"
#include "run/CensusUnit.h"
#include "run/RetryUnit.h"
#include "run/TraceSessionUnit.h"
#include "workers/AddressCheckUnit.h"
#include "workers/IdentifyWorkerUnit.h"
#include "workers/LoadWorkerUnit.h"

std::atomic<bool> CancelRequested{false};
const char* const kPortAccessHint =
    "Нет прав на доступ к COM-порту: пользователь не входит в группу dialout. Исправить: "
    "sudo usermod -aG dialout $USER, затем выйти из системы и войти снова.";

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

void LogPortOpenFailure(ILogView& log, const std::string& name, std::uint16_t status, const CCOMPort& port) {
  // The device too where the name does not show it (COM9 on Linux is /dev/ttyS8).
  const std::string device = CCOMPort::DevicePath(name);
  const std::string port_ = "COM-порт «" + name + "»" +
                            (device.empty() || device.find(name) != std::string::npos ? "" : " (" + device + ")");
  std::string text;
  if (status != kComOpenFailed)
    text = " " + port_ + " открылся, но не принял настройки линии (код " + std::to_string(status) + ").";
  else if (port.OpenBusy())
    text = " " + port_ + " занят другой программой" + (port.BusyHolder().empty() ? "" : ": " + port.BusyHolder()) +
           ". Закройте её и повторите.";
  else if (port.OpenMissing() || name.empty())
    text = " " + port_ + " не найден: такого порта в системе нет.";
  else if (port.OpenDenied())
    text = " " + port_ + ": доступ запрещён.";
  else
    text = " " + port_ + " не открылся: системная ошибка " + std::to_string(port.OpenError()) + ".";
  LogStamped(log, text, clRed, 8, 0);
  if (port.OpenDenied()) LogStamped(log, kPortAccessHint, clRed, 8, 0);
}

int CalcIdProgress(int current, int first, int last, int workerProgress) {
  const double n = Slots(first, last);
  return Cap(100.0 * (current - first) / n + kIdShare * workerProgress / n);
}

int CalcLoadProgress(int current, int first, int last, int workerProgress) {
  const double n = Slots(first, last);
  return Cap(100.0 * kIdShare / n + 100.0 * (current - first) / n + kLoadShare * workerProgress / n);
}

void NoteAnswer(sAddressRecord& rec, const TProtoGetDevIdThread& id) {
  rec.HaveDevId = true;
  rec.DevId = id.DevId.load();
  rec.ByBootloader = id.AnsweredByBootloader;
  rec.AnswerAddress = id.Answered.Address;
  rec.BaudRate = id.Answered.BaudRate;
  rec.Parity = id.Answered.Parity;
  rec.StopBits = id.Answered.StopBits;
}

void RequestCancel(IUpgradeView& view, std::atomic<bool>& cancel) {
  view.SetCancelEnabled(false);
  cancel = true;
}

namespace {
template <class Worker>
void Poll(IUpgradeView& view, CLineContext& line, Worker& w, const sRunTiming& timing, int (*calc)(int, int, int, int),
          int current, int first, int last) {
  while (w.Status.load() == WorkerRunning) {
    view.SetProgress(calc(current, first, last, w.Progress.load()));
    view.ProcessMessages();
    WaitForSyncCall(static_cast<std::uint32_t>(timing.PollMs));
  }
  w.WaitFor();
  // Between exchanges: the trace may go to disk now.
  line.FlushTrace();
}

// The address check comes after the load: the bar stands where the load left it.
int CalcCheckProgress(int current, int first, int last, int) { return CalcLoadProgress(current, first, last, 100); }

// An answer at the standard address is not an answer from the address being worked on.
bool ViaStdAddress(int current, const sAnswerRoute& route) {
  return current != sProtoSettings.StdDevAddress && route.Address == sProtoSettings.StdDevAddress;
}

std::string StdAddressText() { return std::to_string(sProtoSettings.StdDevAddress); }



std::string LeftInBootloaderText(int address) {
  return " Датчик № " + std::to_string(address) +
         ", вероятно, остался в загрузчике; повторная загрузка ПО по этому адресу восстановит его.";
}

std::string LateRepliesText() {
  return " Ответы приходили позже таймаута: увеличьте таймауты в настройках (PROTO_DEFAULT_TIMEOUT и другие).";
}
}  // namespace

std::string PortGoneText(const std::string& port) {
  return " COM-порт " + port +
         " пропал: адаптер отключён или порт занят другой программой. Процесс остановлен.";
}

const char* const kNoAnswerHint =
    " Ни один датчик не ответил. Проверьте: подключён ли адаптер и выбран ли его порт; не перепутаны ли линии A "
    "и B; стоит ли терминатор на конце линии; не занят ли порт другой программой.";

namespace {
// The run itself. addresses: at least one; serial: the cancel button, the summary, the rest
// of the addresses after a failure.
sRunOutcome RunAddresses(IUpgradeView& view, const std::vector<int>& addresses, bool serial, const sRunTiming& timing,
                         const sRunBus& bus, const sRunPass& pass) {
  sRunOutcome out;
  std::atomic<bool>& cancelRequested = bus.Cancel ? *bus.Cancel : CancelRequested;
  CRunJournal& journal = bus.Journal ? *bus.Journal : RunJournal();
  // This run's connection settings: its own, so that several runs can share the process.
  sProtoConParams conParams;
  conParams.PortName = bus.Port.empty() ? sProtoSettings.ComPort : bus.Port;
  auto portGoneText = [&] { return PortGoneText(conParams.PortName); };
  ILogView& log = view.Log();
  const CFineTimerScope fineTimer;  // 1 ms polls stay 1 ms for the whole run

  view.SetInputsEnabled(false);
  view.SetProgress(0);
  view.SetProgressVisible(true);
  // Progress by position in the list: for a range, position and address differ by the first.
  const int first = 0, last = static_cast<int>(addresses.size()) - 1;
  int index = 0;
  int current = addresses[0];
  if (serial) {
    view.SetCancelVisible(true);
    view.SetCancelEnabled(true);
  }
  std::string loadedText = "  ПО удачно загружено: ";
  std::string skippedText = "  Загрузка ПО не требуется: ";
  std::string failedText = "  Неудалось загрузить ПО: ";
  sAddressRecord rec;
  std::uint32_t addressStart = 0;
  const sRunInfo info = RunInfoForNow("load", conParams.PortName);
  journal.Start(info, addresses);
  auto count = [&](int& counter, std::string& text) {
    ++counter;
    text += std::to_string(current) + " / ";
  };
  auto record = [&](eAddrOutcome outcome, const std::string& logText) {
    rec.Outcome = outcome;
    if (outcome != eAddrOutcome::Loaded) rec.Reason = ReasonText(logText);
    rec.Seconds = static_cast<std::uint32_t>(GetTickCountMs() - addressStart) / 1000.0;
    rec.Run = info;
    out.Records.push_back(rec);
    journal.Done(rec);
  };
  // The addresses from position `from` on, never reached.
  auto notRun = [&](int from, const std::string& reason) {
    for (int i = from; i <= last; ++i) {
      sAddressRecord r;
      r.Address = addresses[static_cast<std::size_t>(i)];
      r.Reason = reason;
      r.Run = info;
      out.Records.push_back(r);
      journal.Done(r);
    }
  };

  conParams.BaudRate = 250000;
  conParams.Parity = sProtoSettings.StdParity;
  conParams.StopBits = sProtoSettings.StdStopBits;

  if (!pass.Marker.empty()) LogPlain(log, pass.Marker + "\n", clBlack, 10, fsBold);
  LogPlain(log, "---------- Начало процесса ----------\n", clBlack, 10, fsBold);
  LogTraceNote(log);  // the trace file, if the window started one
  if (sProtoSettings.FastMode)
    LogStamped(log, " Быстрый режим: ответ принимается, как только он полон, загрузчик опрашивается с первых " +
                        std::to_string(sProtoSettings.FastBootWait.load()) + " мс.",
               clBtnShadow, 8, 0);
  const CFwImageHold fwHold = HoldFwImageForRun(log);

  bool portOk;
  {
    CCOMPort test;
    const std::uint16_t status =
        test.Open(conParams.PortName, conParams.BaudRate, conParams.Parity, conParams.StopBits, 8192);
    test.Close();
    portOk = status == kComOk;
    if (!portOk) {
      LogStamped(log, "Не удалось подключиться к COM-порту! Проверь настройки.", clRed, 8, 0);
      LogPortOpenFailure(log, conParams.PortName, status, test);
    }
  }
  if (!portOk) {
    out.PortFailed = true;
    notRun(0, "Не удалось подключиться к COM-порту! Проверь настройки.");
  } else {
    cancelRequested = false;
    // The line as this run finds it: nothing known of its echo, nothing awaited.
    CLineContext line(bus.Trace);
    bool echoTold = false, portGone = false, anyAnswer = false;
    // What the line did under a worker: the echo once in the short log, a port gone.
    auto lineNews = [&](const TProtoWorker& w) {
      if (w.EchoFound && !echoTold) {
        echoTold = true;
        LogStamped(log, " Адаптер возвращает отправленные байты (эхо); эхо отбрасывается.", clBtnShadow, 8, 0);
      }
    };
    for (int i = 0; i < timing.PauseSteps; ++i) {
      view.ProcessMessages();
      SleepMs(static_cast<std::uint32_t>(timing.PauseStepMs));
    }

    for (;;) {
      auto id = std::make_unique<TProtoGetDevIdThread>();
      rec = sAddressRecord{};
      rec.Address = current;
      addressStart = GetTickCountMs();
      LogPlain(log, "Датчик № " + std::to_string(current) + "\n", clBlack, 8, 0);
      line.TraceMark("address " + std::to_string(current));
      journal.Working(rec, false);
      if (sProtoSettings.LogDebug) LogStamped(log, "Получение идентификатора типа устройства...", clBlack, 8, 0);
      id->Line = &line;
      id->StartJob(&conParams, static_cast<std::uint8_t>(current), &log);
      Poll(view, line, *id, timing, CalcIdProgress, index, first, last);
      const int idStatus = id->Status.load();
      if (sProtoSettings.LogDebug)
        LogStamped(log, "Получение идентификатора типа устройства завершено. Код завершения:" + std::to_string(idStatus),
                   clBlue, 8, 0);

      bool stop = false;
      lineNews(*id);
      if (idStatus != WorkerDone && id->PortLost) {
        LogStamped(log, portGoneText() + "\n", clRed, 8, 0);
        id.reset();
        record(eAddrOutcome::NotRun, portGoneText());
        portGone = true;
        stop = true;
      } else if (idStatus != WorkerDone) {
        std::string reason = " Сбой! Нет связи.\n";
        if (id->LateReplies > 0) {
          LogStamped(log, LateRepliesText(), clRed, 8, 0);
          reason = " Сбой! Нет связи." + LateRepliesText() + "\n";
        }
        LogStamped(log, " Сбой! Нет связи.\n", clRed, 8, 0);
        // For the report: a garbled answer points at the wiring, not at a missing sensor.
        const sFailedExchange& f = id->FailedExchange;
        const std::string garbled =
            f.Have ? " Ответ с ошибками: " + CensusReplyFault(f.Result, f.Reply, f.Request) + "." : "";
        id.reset();
        record(eAddrOutcome::Failed, reason.substr(0, reason.size() - 1) + garbled);
        count(out.Failed, failedText);  // single mode shows no summary, but its caller learns the outcome
        stop = !serial;
      } else {
        anyAnswer = true;
        NoteAnswer(rec, *id);
        if (sProtoSettings.LogDebug)
          LogStamped(log, " Процесс получения идентификатора типа устройства успешно завершен.", clGreen, 8, 0);
        const bool idViaStd = ViaStdAddress(current, id->Answered);
        const bool idByBootloader = id->AnsweredByBootloader;
        if (id->DevId.load() != sFwImageInfo.DevId) {
          if (idViaStd)
            LogStamped(log, " Ответил датчик по стандартному адресу " + StdAddressText() + ", а не по адресу " +
                                std::to_string(current) + ".",
                       clBtnShadow, 8, 0);
          LogStamped(log, " Другой тип датчика. Загрузка ПО не требуется.\n", clGreen, 8, 0);
          id.reset();
          record(eAddrOutcome::Skipped, " Другой тип датчика. Загрузка ПО не требуется.\n");
          count(out.Skipped, skippedText);
          stop = !serial;
        } else {
          if (sProtoSettings.LogDebug)
            LogStamped(log, " Идентификаторы устройства вычитайные из прошивки и из устройства совпадают.\n", clGreen,
                       8, 0);
          id.reset();
          auto load = std::make_unique<TProtoLoadFwThread>();
          line.TraceMark("address " + std::to_string(current) + ": load");
          journal.Working(rec, true);
          if (sProtoSettings.LogDebug) LogStamped(log, " Начат процесс загрузки прошивки в устройство.", clBlack, 8, 0);
          load->Line = &line;
          load->StartJob(&conParams, static_cast<std::uint8_t>(current), sFwImageInfo.Data, sFwImageInfo.Size,
                         &log);
          Poll(view, line, *load, timing, CalcLoadProgress, index, first, last);
          const int loadStatus = load->Status.load();
          if (sProtoSettings.LogDebug)
            LogStamped(log, " Загрузка ПО завершена. Код завершения:" + std::to_string(loadStatus), clBlue, 8, 0);
          const bool loadViaStd = ViaStdAddress(current, load->Bootloader);
          const bool loadAtStd = load->Bootloader.Address == sProtoSettings.StdDevAddress;
          rec.LoadAddress = load->Bootloader.Address;
          rec.LoadBaudRate = load->Bootloader.BaudRate;
          rec.LoadParity = load->Bootloader.Parity;
          rec.LoadStopBits = load->Bootloader.StopBits;
          // The report takes the worker's own red line: what failed, not only that it failed.
          const std::string loadFailure = load->FailReason;
          lineNews(*load);
          const bool loadPortLost = load->PortLost;
          // A sensor that refused to enter is still in its application.
          const bool enterSent = load->EnterSent && load->EnterRefusedCode == 0;
          const int loadLate = load->LateReplies;
          load.reset();
          // A load that followed a bootloader's answer, or went through the standard address, may
          // have reached another sensor than this address's: only the address itself, answering
          // from its application with the image's type, proves it loaded.
          const bool fromBootloader = idByBootloader || idViaStd || loadViaStd;
          if (loadStatus == WorkerDone && fromBootloader) {
            auto check = std::make_unique<TProtoAddressCheckThread>();
            line.TraceMark("address " + std::to_string(current) + ": address check");
            check->Line = &line;
            check->StartJob(&conParams, static_cast<std::uint8_t>(current), sFwImageInfo.DevId, &log);
            Poll(view, line, *check, timing, CalcCheckProgress, index, first, last);
            const int checkStatus = check->Status.load();
            if (sProtoSettings.LogDebug)
              LogStamped(log, " Проверка ответа по адресу датчика завершена. Код завершения:" + std::to_string(checkStatus),
                         clBlue, 8, 0);
            const std::string here = std::to_string(current);
            lineNews(*check);
            if (checkStatus != WorkerDone && check->PortLost) {
              // Written, but whether the sensor answers at its address is not known: the port went.
              const std::string written = " ПО записано, но проверить ответ по адресу " + here + " не удалось.";
              LogStamped(log, written, clRed, 8, 0);
              LogStamped(log, portGoneText(), clRed, 8, 0);
              record(eAddrOutcome::Failed, written + " " + ReasonText(portGoneText()));
              count(out.Failed, failedText);
              portGone = true;
              stop = true;
            } else if (checkStatus == WorkerDone) {
              const std::string before = idViaStd || loadViaStd
                                             ? " Датчик отвечал по стандартному адресу " + StdAddressText()
                                             : " Датчик отвечал из загрузчика";
              LogStamped(log, before + "; после загрузки он отвечает по адресу " + here + ".", clBtnShadow, 8, 0);
              record(eAddrOutcome::Loaded, "");
              count(out.Loaded, loadedText);
              LogStamped(log, " ПО загружено.\n", clGreen, 8, 0);
            } else {
              const std::string written =
                  loadAtStd ? " ПО записано в датчик, ответивший по стандартному адресу " + StdAddressText() + ", но"
                            : " ПО записано, но";
              const std::string after = check->Answered ? " по адресу " + here + " отвечает датчик другого типа.\n"
                                                        : " по адресу " + here + " датчик не отвечает.\n";
              record(eAddrOutcome::Failed, written + after);
              count(out.Failed, failedText);
              LogStamped(log, written + after, clRed, 8, 0);
            }
          } else if (loadStatus == WorkerDone) {
            record(eAddrOutcome::Loaded, "");
            count(out.Loaded, loadedText);
            LogStamped(log, " ПО загружено.\n", clGreen, 8, 0);
          } else {
            // The sensor may be waiting in its bootloader: say where and how to get it back.
            // The report takes the worker's own red line: what failed, not only that it failed.
            std::string reason = ReasonText(
                loadFailure.empty() ? " Процесс загрузки прошивки в устройство завершен с ошибкой." : loadFailure);
            auto add = [&](const std::string& more) { reason += " " + ReasonText(more); };
            if (loadPortLost) {
              LogStamped(log, portGoneText(), clRed, 8, 0);
              add(portGoneText());
              portGone = true;
              stop = true;
            }
            if (loadLate > 0) {
              LogStamped(log, LateRepliesText(), clRed, 8, 0);
              add(LateRepliesText());
            }
            if (enterSent) {
              LogStamped(log, LeftInBootloaderText(current), clRed, 8, 0);
              add(LeftInBootloaderText(current));
            }
            record(eAddrOutcome::Failed, reason);
            count(out.Failed, failedText);
            LogStamped(log, " Процесс загрузки прошивки в устройство завершен с ошибкой.\n", clRed, 8, 0);
          }
        }
      }
      if (stop) break;
      ++index;
      if (!(index <= last && serial && !cancelRequested)) break;
      current = addresses[static_cast<std::size_t>(index)];
    }
    if (portGone) {
      // The addresses after the one the port was lost at were never reached.
      out.PortLost = true;
      notRun(index + 1, ReasonText(portGoneText()));
    } else if (serial) {
      notRun(index, kCancelledReason);
    }
    for (const auto& r : out.Records)
      if (r.Outcome == eAddrOutcome::NotRun) out.NotReached.push_back(r.Address);

    if (serial) {
      LogStamped(log, " Процесс серийной загрузки ПО завершен.", clBlack, 8, 0);
      if (out.Loaded > 0) LogPlain(log, loadedText + "\n", clGreen, 10, fsBold);
      if (out.Skipped > 0) LogPlain(log, skippedText + "\n", clGreen, 10, fsBold);
      if (out.Failed > 0) LogPlain(log, failedText + "\n", clRed, 10, fsBold);
      // A cancel or a lost port: the summary accounts for every address asked for.
      if (!out.NotReached.empty()) {
        std::string notReachedText = "  Не обработаны: ";
        for (int a : out.NotReached) notReachedText += std::to_string(a) + " / ";
        LogPlain(log, notReachedText + "\n", clRed, 10, fsBold);
      }
    }
    if (!anyAnswer && !portGone) LogStamped(log, kNoAnswerHint, clRed, 8, 0);
    if (pass.OfferRetry && RetryApplies(out)) LogPlain(log, std::string(kRetryAvailableText) + "\n", clBlack, 8, 0);
  }

  LogPlain(log, "---------- Конец процесса -----------\n\n", clBlack, 10, fsBold);
  view.SetInputsEnabled(true);
  view.SetProgressVisible(false);
  view.SetCancelVisible(false);
  return out;
}
}  // namespace

sRunOutcome RunSerialUpgrade(IUpgradeView& view, int first, int last, bool serial, const sRunTiming& timing,
                             const sRunBus& bus, const sRunPass& pass) {
  // A last address below the first still handles the first one alone.
  std::vector<int> addresses{first};
  if (serial)
    for (int a = first + 1; a <= last; ++a) addresses.push_back(a);
  return RunAddresses(view, addresses, serial, timing, bus, pass);
}

sRunOutcome RunAddressList(IUpgradeView& view, const std::vector<int>& addresses, const sRunTiming& timing,
                           const sRunBus& bus, const sRunPass& pass) {
  if (addresses.empty()) return {};
  return RunAddresses(view, addresses, true, timing, bus, pass);
}
