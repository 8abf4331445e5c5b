#include "run/CensusUnit.h"

#include <cstdio>
#include <memory>

#include "common/PlatformUnit.h"
#include "common/ThreadUnit.h"
#include "link/ComPortUnit.h"
#include "proto/FrameTraceUnit.h"
#include "proto/ReceptionUnit.h"
#include "run/TraceSessionUnit.h"
#include "workers/ProtocolUnit.h"
#include "run/RunRecordUnit.h"

namespace {
// In a sentence no parity reads "без чётности" rather than the report's "нет".
std::string LinkWords(const sAddressRecord& r) {
  return std::to_string(r.BaudRate) + " бод, " + (r.Parity == 0 ? "без чётности" : ParityNameRussian(r.Parity)) +
         ", стоп-бит " + StopBitsName(r.StopBits);
}

std::string Hex4(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(v));
  return buf;
}

// "  Найдено: 2 (1, 4)"
std::string SummaryLine(const char* label, const std::vector<int>& addresses) {
  std::string s = std::string("  ") + label + ": " + std::to_string(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) s += (i ? ", " : " (") + std::to_string(addresses[i]);
  if (!addresses.empty()) s += ")";
  return s + "\n";
}

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  const std::size_t shown = bytes.size() > 16 ? 16 : bytes.size();
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) s += ' ';
    s += kHex[bytes[i] >> 4];
    s += kHex[bytes[i] & 15];
  }
  if (shown < bytes.size()) s += " …";
  return s;
}

// "тип 0x0600, подходит, 19200 бод, нечёт, стоп-бит 1"
std::string AnswerWords(const sAddressRecord& r) {
  return "тип " + Hex4(r.DevId) + ", " + (r.Matches ? "подходит" : "другой тип") + ", " + LinkWords(r);
}
}  // namespace

std::string CensusReplyFault(eProtoResult result, const std::vector<std::uint8_t>& received,
                             const std::vector<std::uint8_t>& request) {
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
  return "ошибочный ответ";
}

sCensusOutcome RunBusCensus(IUpgradeView& view, int first, int last, int tries, const sRunTiming& timing,
                            const sRunBus& bus) {
  std::atomic<bool>& cancelRequested = bus.Cancel ? *bus.Cancel : CancelRequested;
  CRunJournal& journal = bus.Journal ? *bus.Journal : RunJournal();
  sCensusOutcome out;
  ILogView& log = view.Log();
  const CFineTimerScope fineTimer;  // its polls sleep 1 ms, not a coarse tick, as in the run
  if (last < first) last = first;
  const std::uint32_t started = GetTickCountMs();

  view.SetInputsEnabled(false);
  view.SetProgress(0);
  view.SetProgressVisible(true);
  view.SetCancelVisible(true);
  view.SetCancelEnabled(true);

  // This census's connection settings: its own, so that several can share the process.
  sProtoConParams conParams;
  conParams.PortName = bus.Port.empty() ? sProtoSettings.ComPort : bus.Port;
  conParams.BaudRate = 250000;
  conParams.Parity = sProtoSettings.StdParity;
  conParams.StopBits = sProtoSettings.StdStopBits;
  const sRunInfo info = RunInfoForNow("census", conParams.PortName);
  journal.Start(info, first, last);

  LogPlain(log, "---------- Опрос шины ----------\n", clBlack, 10, fsBold);
  LogTraceNote(log);
  CCOMPort test;
  const std::uint16_t portStatus =
      test.Open(conParams.PortName, conParams.BaudRate, conParams.Parity, conParams.StopBits, 8192);
  test.Close();
  const bool portOk = portStatus == kComOk;
  // The line as this census finds it: nothing known of its echo, nothing awaited.
  CLineContext line(bus.Trace);
  std::vector<int> found, matching, other, inBoot, errors, silent;
  const int stdAddress = sProtoSettings.StdDevAddress;
  int current = first;
  auto keep = [&](sAddressRecord& rec) {
    rec.Run = info;
    out.Records.push_back(rec);
    journal.Done(rec);
  };
  if (!portOk) {
    LogStamped(log, "Не удалось подключиться к COM-порту! Проверь настройки.", clRed, 8, 0);
    LogPortOpenFailure(log, conParams.PortName, portStatus, test);
    out.PortFailed = true;
  } else {
    cancelRequested = false;
    bool echoTold = false;
    const int n = last - first + 1;
    for (; current <= last; ++current) {
      if (cancelRequested) break;
      sAddressRecord rec;
      rec.Address = current;
      const std::uint32_t t0 = GetTickCountMs();
      LogPlain(log, "Датчик № " + std::to_string(current) + "\n", clBlack, 8, 0);
      line.TraceMark("address " + std::to_string(current));
      journal.Working(rec, false);
      auto id = std::make_unique<TProtoGetDevIdThread>();
      id->TryCntOverride = tries;
      // A sensor stuck in its bootloader at its own address is looked for there first; a
      // bootloader already heard at the standard address is not asked again (it would answer
      // for every silent address after).
      id->OwnAddressFirst = true;
      id->SkipStdAddress = out.StdBootloader;
      id->Line = &line;
      id->StartJob(&conParams, static_cast<std::uint8_t>(current), &log);
      while (id->Status.load() == WorkerRunning) {
        view.SetProgress(static_cast<int>(100.0 * (current - first) / n + id->Progress.load() / static_cast<double>(n)));
        view.ProcessMessages();
        WaitForSyncCall(static_cast<std::uint32_t>(timing.PollMs));
      }
      id->WaitFor();
      line.FlushTrace();
      if (id->EchoFound && !echoTold) {
        echoTold = true;
        LogStamped(log, " Адаптер возвращает отправленные байты (эхо); эхо отбрасывается.", clBtnShadow, 8, 0);
      }
      if (id->Status.load() != WorkerDone && id->PortLost) {
        // Nothing more can be asked: the rest of the range is not run.
        LogStamped(log, PortGoneText(conParams.PortName) + "\n", clRed, 8, 0);
        out.PortLost = true;
        break;
      }
      const sFailedExchange& failed = id->FailedExchange;
      const bool failedHere = failed.Have && !failed.Request.empty() && failed.Request[0] == current;
      if (id->Status.load() != WorkerDone && failed.Have && !failedHere) {
        // The garbled answer came to a question at the standard address: not this address's.
        rec.Outcome = eAddrOutcome::None;
        rec.Reason = "Нет ответа; по стандартному адресу " + std::to_string(stdAddress) + " ответ с ошибками: " +
                     CensusReplyFault(failed.Result, failed.Reply, failed.Request) + ".";
        silent.push_back(current);
        LogStamped(log, " " + rec.Reason + "\n", clRed, 8, 0);
      } else if (id->Status.load() != WorkerDone && failed.Have) {
        const sFailedExchange& f = id->FailedExchange;
        const std::string what = CensusReplyFault(f.Result, f.Reply, f.Request);
        rec.Outcome = eAddrOutcome::Errors;
        rec.Reason = "Отвечает с ошибками: " + what + " (получено: " + HexBytes(f.Reply) + ").";
        errors.push_back(current);
        LogStamped(log, " " + rec.Reason + " Проверьте линию и разъёмы.\n", clRed, 8, 0);
      } else if (id->Status.load() != WorkerDone) {
        rec.Outcome = eAddrOutcome::None;
        rec.Reason = "Нет ответа.";
        silent.push_back(current);
        LogStamped(log, " Нет ответа.\n", clBtnShadow, 8, 0);
      } else if (id->Answered.Address != current) {
        // The standard address answered for this one: nobody is known to be here.
        NoteAnswer(rec, *id);
        rec.Matches = rec.DevId == sFwImageInfo.DevId;
        rec.Outcome = eAddrOutcome::None;
        rec.Reason = "Нет ответа; по стандартному адресу " + std::to_string(stdAddress) + " ответил загрузчик.";
        silent.push_back(current);
        out.StdBootloader = true;
        out.StdBootloaderAnswer = rec;
        LogStamped(log, " Нет ответа.", clBtnShadow, 8, 0);
        LogStamped(log,
                   " По стандартному адресу " + std::to_string(stdAddress) + " отвечает загрузчик: " + AnswerWords(rec) +
                       ". Это датчик в загрузчике, его собственный адрес неизвестен.",
                   clRed, 8, 0);
        LogStamped(log, " Датчик в загрузчике! Восстановите его в первую очередь.\n", clRed, 8, fsBold);
      } else {
        NoteAnswer(rec, *id);
        rec.Outcome = eAddrOutcome::Found;
        rec.Matches = rec.DevId == sFwImageInfo.DevId;
        found.push_back(current);
        (rec.Matches ? matching : other).push_back(current);
        const bool atStd = rec.AnswerAddress != current;
        std::string text = " Тип " + Hex4(rec.DevId) + ", " + (rec.Matches ? "подходит" : "другой тип") + ". " +
                           (rec.ByBootloader ? "Ответил загрузчик" : "Ответило ПО датчика") +
                           (atStd ? " по стандартному адресу " : " по заданному адресу ") +
                           std::to_string(rec.AnswerAddress) + ", " + LinkWords(rec) + ".";
        if (rec.ByBootloader) {
          // The standard address itself, found in its bootloader: that sensor is now known.
          if (current == stdAddress) {
            out.StdBootloader = true;
            out.StdBootloaderAnswer = rec;
          }
          inBoot.push_back(current);
          LogStamped(log, text, clRed, 8, 0);
          LogStamped(log, " Датчик в загрузчике! Восстановите его в первую очередь.\n", clRed, 8, fsBold);
        } else {
          LogStamped(log, text + "\n", rec.Matches ? clGreen : clBlue, 8, 0);
        }
      }
      id.reset();
      rec.Seconds = static_cast<std::uint32_t>(GetTickCountMs() - t0) / 1000.0;
      keep(rec);
    }
    view.SetProgress(100);
  }
  for (int a = current; a <= last; ++a) {
    sAddressRecord r;
    r.Address = a;
    if (out.PortFailed) r.Reason = "Не удалось подключиться к COM-порту! Проверь настройки.";
    if (out.PortLost) r.Reason = ReasonText(PortGoneText(conParams.PortName));
    keep(r);
  }
  out.Cancelled = !out.PortFailed && !out.PortLost && current <= last;
  out.Found = static_cast<int>(found.size());
  out.Matching = static_cast<int>(matching.size());
  out.OtherType = static_cast<int>(other.size());
  out.InBootloader = static_cast<int>(inBoot.size());
  out.Errors = static_cast<int>(errors.size());
  out.Silent = static_cast<int>(silent.size());
  out.Seconds = static_cast<std::uint32_t>(GetTickCountMs() - started) / 1000.0;

  if (!out.PortFailed) {
    char took[64];
    std::snprintf(took, sizeof took, "%.1f", out.Seconds);
    LogStamped(log, std::string(" Опрос шины завершен") + (out.Cancelled ? " досрочно" : "") + ". Время: " + took + " с.",
               clBlack, 8, 0);
    LogPlain(log, SummaryLine("Найдено", found), clBlack, 10, fsBold);
    LogPlain(log, SummaryLine("Подходят", matching), clGreen, 10, fsBold);
    LogPlain(log, SummaryLine("Другой тип", other), clBlue, 10, fsBold);
    LogPlain(log, SummaryLine("В загрузчике", inBoot), inBoot.empty() ? clBlack : clRed, 10, fsBold);
    LogPlain(log, SummaryLine("Отвечает с ошибками", errors), errors.empty() ? clBlack : clRed, 10, fsBold);
    LogPlain(log, SummaryLine("Нет ответа", silent), clBlack, 10, fsBold);
    if (line.Echoes()) LogPlain(log, "  Эхо адаптера: есть, отбрасывается\n", clBlack, 10, fsBold);
    // Once, and at no address: which sensor it is cannot be told from here.
    if (out.StdBootloader && out.StdBootloaderAnswer.Address != stdAddress)
      LogPlain(log,
               "  По стандартному адресу " + std::to_string(stdAddress) + " отвечает загрузчик: " +
                   AnswerWords(out.StdBootloaderAnswer) + "\n",
               clRed, 10, fsBold);
  }
  if (!out.PortFailed && !out.PortLost && found.empty() && errors.empty() && !out.StdBootloader &&
      !out.Records.empty() && out.Records.front().Outcome != eAddrOutcome::NotRun)
    LogStamped(log, kNoAnswerHint, clRed, 8, 0);
  LogPlain(log, "---------- Конец опроса -----------\n\n", clBlack, 10, fsBold);
  view.SetInputsEnabled(true);
  view.SetProgressVisible(false);
  view.SetCancelVisible(false);
  return out;
}
