#include "run/CensusUnit.h"

#include <cstdio>
#include <memory>

#include "common/PlatformUnit.h"
#include "common/ThreadUnit.h"
#include "link/ComPortUnit.h"
#include "proto/FrameTraceUnit.h"
#include "workers/ProtocolUnit.h"

namespace {
const char* ParityWord(std::uint8_t p) {
  static const char* const kWords[] = {"без чётности", "нечёт", "чёт", "маркер", "пробел"};
  return p < 5 ? kWords[p] : "?";
}

std::string LinkWords(const sAddressRecord& r) {
  static const char* const kStop[] = {"1", "1.5", "2"};
  return std::to_string(r.BaudRate) + " бод, " + ParityWord(r.Parity) + ", стоп-бит " +
         (r.StopBits < 3 ? kStop[r.StopBits] : "?");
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
}  // namespace

sCensusOutcome RunBusCensus(IUpgradeView& view, int first, int last, int tries, const sRunTiming& timing) {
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

  RunConParams.PortName = sProtoSettings.ComPort;
  RunConParams.BaudRate = 250000;
  RunConParams.Parity = sProtoSettings.StdParity;
  RunConParams.StopBits = sProtoSettings.StdStopBits;

  LogPlain(log, "---------- Опрос шины ----------\n", clBlack, 10, fsBold);
  bool portOk;
  {
    CCOMPort test;
    portOk = test.Open(RunConParams.PortName, RunConParams.BaudRate, RunConParams.Parity, RunConParams.StopBits,
                       8192) == kComOk;
    test.Close();
  }
  std::vector<int> found, matching, other, inBoot, silent;
  int current = first;
  if (!portOk) {
    LogStamped(log, "Не удалось подключиться к COM-порту! Проверь настройки.", clRed, 8, 0);
    out.PortFailed = true;
  } else {
    CancelRequested = false;
    const int n = last - first + 1;
    for (; current <= last; ++current) {
      if (CancelRequested) break;
      sAddressRecord rec;
      rec.Address = current;
      const std::uint32_t t0 = GetTickCountMs();
      LogPlain(log, "Датчик № " + std::to_string(current) + "\n", clBlack, 8, 0);
      auto id = std::make_unique<TProtoGetDevIdThread>();
      id->TryCntOverride = tries;
      id->StartJob(&RunConParams, static_cast<std::uint8_t>(current), &log);
      while (id->Status.load() == 1) {
        view.SetProgress(static_cast<int>(100.0 * (current - first) / n + id->Progress.load() / static_cast<double>(n)));
        view.ProcessMessages();
        WaitForSyncCall(static_cast<std::uint32_t>(timing.PollMs));
      }
      id->WaitFor();
      FlushFrameTrace();
      if (id->Status.load() != 0) {
        rec.Outcome = eAddrOutcome::None;
        rec.Reason = "Нет ответа.";
        silent.push_back(current);
        LogStamped(log, " Нет ответа.\n", clBtnShadow, 8, 0);
      } else {
        NoteAnswer(rec, *id);
        rec.Outcome = eAddrOutcome::Found;
        rec.Matches = rec.DevId == sFwImageInfo.DevId;
        found.push_back(current);
        (rec.Matches ? matching : other).push_back(current);
        const bool atGiven = rec.AnswerAddress == current;
        std::string text = " Тип " + Hex4(rec.DevId) + ", " + (rec.Matches ? "подходит" : "другой тип") + ". " +
                           (rec.ByBootloader ? "Ответил загрузчик" : "Ответило ПО датчика") +
                           (atGiven ? " по заданному адресу " : " по стандартному адресу ") +
                           std::to_string(rec.AnswerAddress) + ", " + LinkWords(rec) + ".";
        if (rec.ByBootloader) {
          inBoot.push_back(current);
          LogStamped(log, text, clRed, 8, 0);
          LogStamped(log, " Датчик в загрузчике! Восстановите его в первую очередь.\n", clRed, 8, fsBold);
        } else {
          LogStamped(log, text + "\n", rec.Matches ? clGreen : clBlue, 8, 0);
        }
      }
      id.reset();
      rec.Seconds = static_cast<std::uint32_t>(GetTickCountMs() - t0) / 1000.0;
      out.Records.push_back(rec);
    }
    view.SetProgress(100);
  }
  for (int a = current; a <= last; ++a) {
    sAddressRecord r;
    r.Address = a;
    if (out.PortFailed) r.Reason = "Не удалось подключиться к COM-порту! Проверь настройки.";
    out.Records.push_back(r);
  }
  out.Cancelled = !out.PortFailed && current <= last;
  out.Found = static_cast<int>(found.size());
  out.Matching = static_cast<int>(matching.size());
  out.OtherType = static_cast<int>(other.size());
  out.InBootloader = static_cast<int>(inBoot.size());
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
    LogPlain(log, SummaryLine("Нет ответа", silent), clBlack, 10, fsBold);
  }
  LogPlain(log, "---------- Конец опроса -----------\n\n", clBlack, 10, fsBold);
  view.SetInputsEnabled(true);
  view.SetProgressVisible(false);
  view.SetCancelVisible(false);
  return out;
}
