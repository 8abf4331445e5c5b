#include "run/UpgradeRunUnit.h"

#include <bit>
#include <memory>

#include "common/FwFileUnit.h"
#include "common/PlatformUnit.h"
#include "link/ComPortUnit.h"
#include "proto/FrameTraceUnit.h"
#include "run/TraceSessionUnit.h"
#include "workers/AddressCheckUnit.h"
#include "workers/ProtocolUnit.h"

sProtoConParams RunConParams;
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

void RequestCancel(IUpgradeView& view) {
  view.SetCancelEnabled(false);
  CancelRequested = true;
}

namespace {
template <class Worker>
void Poll(IUpgradeView& view, Worker& w, const sRunTiming& timing, int (*calc)(int, int, int, int), int current,
          int first, int last) {
  while (w.Status.load() == 1) {
    view.SetProgress(calc(current, first, last, w.Progress.load()));
    view.ProcessMessages();
    WaitForSyncCall(static_cast<std::uint32_t>(timing.PollMs));
  }
  w.WaitFor();
  // Between exchanges: the trace may go to disk now.
  FlushFrameTrace();
}

// The address check comes after the load: the bar stands where the load left it.
int CalcCheckProgress(int current, int first, int last, int) { return CalcLoadProgress(current, first, last, 100); }

// An answer at the standard address is not an answer from the address being worked on.
bool ViaStdAddress(int current, const sAnswerRoute& route) {
  return current != sProtoSettings.StdDevAddress && route.Address == sProtoSettings.StdDevAddress;
}

std::string StdAddressText() { return std::to_string(sProtoSettings.StdDevAddress); }
}  // namespace

sRunOutcome RunSerialUpgrade(IUpgradeView& view, int first, int last, bool serial, const sRunTiming& timing) {
  sRunOutcome out;
  ILogView& log = view.Log();
  const CFineTimerScope fineTimer;  // 1 ms polls stay 1 ms for the whole run

  view.SetInputsEnabled(false);
  view.SetProgress(0);
  view.SetProgressVisible(true);
  int current = first;
  if (serial) {
    view.SetCancelVisible(true);
    view.SetCancelEnabled(true);
  } else {
    last = first;
  }
  std::string loadedText = "  ПО удачно загружено: ";
  std::string skippedText = "  Загрузка ПО не требуется: ";
  std::string failedText = "  Неудалось загрузить ПО: ";
  sAddressRecord rec;
  std::uint32_t addressStart = 0;
  auto count = [&](int& counter, std::string& text) {
    ++counter;
    text += std::to_string(current) + " / ";
  };
  auto record = [&](eAddrOutcome outcome, const std::string& logText) {
    rec.Outcome = outcome;
    if (outcome != eAddrOutcome::Loaded) rec.Reason = ReasonText(logText);
    rec.Seconds = static_cast<std::uint32_t>(GetTickCountMs() - addressStart) / 1000.0;
    out.Records.push_back(rec);
  };
  auto notRun = [&](int from, int to, const std::string& reason) {
    for (int a = from; a <= to; ++a) {
      sAddressRecord r;
      r.Address = a;
      r.Reason = reason;
      out.Records.push_back(r);
    }
  };

  RunConParams.PortName = sProtoSettings.ComPort;
  RunConParams.BaudRate = 250000;
  RunConParams.Parity = sProtoSettings.StdParity;
  RunConParams.StopBits = sProtoSettings.StdStopBits;

  LogPlain(log, "---------- Начало процесса ----------\n", clBlack, 10, fsBold);
  LogTraceNote(log);  // the trace file, if the window started one
  const CFwImageHold fwHold = HoldFwImageForRun(log);

  bool portOk, portDenied;
  {
    CCOMPort test;
    portOk = test.Open(RunConParams.PortName, RunConParams.BaudRate, RunConParams.Parity, RunConParams.StopBits,
                       8192) == kComOk;
    portDenied = test.OpenDenied();
    test.Close();
  }
  if (!portOk) {
    LogStamped(log, "Не удалось подключиться к COM-порту! Проверь настройки.", clRed, 8, 0);
    if (portDenied) LogStamped(log, kPortAccessHint, clRed, 8, 0);
    out.PortFailed = true;
    notRun(first, last >= first ? last : first, "Не удалось подключиться к COM-порту! Проверь настройки.");
  } else {
    CancelRequested = false;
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
      if (sProtoSettings.LogDebug) LogStamped(log, "Получение идентификатора типа устройства...", clBlack, 8, 0);
      id->StartJob(&RunConParams, static_cast<std::uint8_t>(current), &log);
      Poll(view, *id, timing, CalcIdProgress, current, first, last);
      const int idStatus = id->Status.load();
      if (sProtoSettings.LogDebug)
        LogStamped(log, "Получение идентификатора типа устройства завершено. Код завершения:" + std::to_string(idStatus),
                   clBlue, 8, 0);

      bool stop = false;
      if (idStatus != 0) {
        LogStamped(log, " Сбой! Нет связи.\n", clRed, 8, 0);
        id.reset();
        record(eAddrOutcome::Failed, " Сбой! Нет связи.\n");
        count(out.Failed, failedText);  // single mode shows no summary, but its caller learns the outcome
        stop = !serial;
      } else {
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
          if (sProtoSettings.LogDebug) LogStamped(log, " Начат процесс загрузки прошивки в устройство.", clBlack, 8, 0);
          load->StartJob(&RunConParams, static_cast<std::uint8_t>(current), sFwImageInfo.Data, sFwImageInfo.Size,
                         &log);
          Poll(view, *load, timing, CalcLoadProgress, current, first, last);
          const int loadStatus = load->Status.load();
          if (sProtoSettings.LogDebug)
            LogStamped(log, " Загрузка ПО завершена. Код завершения:" + std::to_string(loadStatus), clBlue, 8, 0);
          const bool loadViaStd = ViaStdAddress(current, load->Bootloader);
          const bool loadAtStd = load->Bootloader.Address == sProtoSettings.StdDevAddress;
          load.reset();
          // A load that followed a bootloader's answer, or went through the standard address, may
          // have reached another sensor than this address's: only the address itself, answering
          // from its application with the image's type, proves it loaded.
          const bool fromBootloader = idByBootloader || idViaStd || loadViaStd;
          if (loadStatus == 0 && fromBootloader) {
            auto check = std::make_unique<TProtoAddressCheckThread>();
            check->StartJob(&RunConParams, static_cast<std::uint8_t>(current), sFwImageInfo.DevId, &log);
            Poll(view, *check, timing, CalcCheckProgress, current, first, last);
            const int checkStatus = check->Status.load();
            if (sProtoSettings.LogDebug)
              LogStamped(log, " Проверка ответа по адресу датчика завершена. Код завершения:" + std::to_string(checkStatus),
                         clBlue, 8, 0);
            const std::string here = std::to_string(current);
            if (checkStatus == 0) {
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
          } else if (loadStatus == 0) {
            record(eAddrOutcome::Loaded, "");
            count(out.Loaded, loadedText);
            LogStamped(log, " ПО загружено.\n", clGreen, 8, 0);
          } else {
            record(eAddrOutcome::Failed, " Процесс загрузки прошивки в устройство завершен с ошибкой.\n");
            count(out.Failed, failedText);
            LogStamped(log, " Процесс загрузки прошивки в устройство завершен с ошибкой.\n", clRed, 8, 0);
          }
        }
      }
      if (stop) break;
      ++current;
      if (!(current <= last && serial && !CancelRequested)) break;
    }
    if (serial) notRun(current, last, "");

    if (serial) {
      LogStamped(log, " Процесс серийной загрузки ПО завершен.", clBlack, 8, 0);
      if (out.Loaded > 0) LogPlain(log, loadedText + "\n", clGreen, 10, fsBold);
      if (out.Skipped > 0) LogPlain(log, skippedText + "\n", clGreen, 10, fsBold);
      if (out.Failed > 0) LogPlain(log, failedText + "\n", clRed, 10, fsBold);
    }
  }

  LogPlain(log, "---------- Конец процесса -----------\n\n", clBlack, 10, fsBold);
  view.SetInputsEnabled(true);
  view.SetProgressVisible(false);
  view.SetCancelVisible(false);
  return out;
}
