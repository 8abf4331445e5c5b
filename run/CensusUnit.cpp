#include "run/CensusUnit.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "common/FwFileUnit.h"
#include "common/PlatformUnit.h"
#include "run/TraceSessionUnit.h"
#include "workers/IdentifyWorkerUnit.h"

namespace {
// In a sentence no parity reads "без чётности" rather than the report's "нет"; 1.5 stop bits
// with the log's decimal separator.
std::string LinkWords(const sAddressRecord& r, char decimal) {
  std::string stop = StopBitsName(r.StopBits);
  std::replace(stop.begin(), stop.end(), '.', decimal);
  return std::to_string(r.BaudRate) + " бод, " + (r.Parity == 0 ? "без чётности" : ParityNameRussian(r.Parity)) +
         ", стоп-бит " + stop;
}

std::string Hex4(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(v));
  return buf;
}

// "2 (1, 4)"
std::string Counted(const std::vector<int>& addresses) {
  std::string s = std::to_string(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) s += (i ? ", " : " (") + std::to_string(addresses[i]);
  if (!addresses.empty()) s += ")";
  return s;
}

// "  Найдено: 2 (1, 4)"
std::string SummaryLine(const char* label, const std::vector<int>& addresses) {
  return std::string("  ") + label + ": " + Counted(addresses) + "\n";
}

// A summary line of the red table: red where it counts anyone, plain where it counts nobody.
void LogFlagged(ILogView& log, eRedLine line, const std::vector<int>& addresses) {
  const std::string text = RedText(line, {Counted(addresses)}) + "\n";
  if (addresses.empty())
    LogPlain(log, text, eLogKind::Summary);
  else
    LogRedPlain(log, line, text);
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
std::string AnswerWords(const sAddressRecord& r, char decimal) {
  return "тип " + Hex4(r.DevId) + ", " + (r.Matches ? "подходит" : "другой тип") + ", " + LinkWords(r, decimal);
}
}  // namespace


namespace {
// One census as it goes from address to address: who answered how, in the summary's groups.
struct sCensus {
  sCensus(CRunSession& s, int first, int last) : S(s), First(first), Last(last) {}
  CRunSession& S;
  sCensusOutcome Out;
  int First, Last;
  std::vector<int> Found, Matching, Other, InBoot, Errors, Silent, Doubled;
  const int StdAddress = kStdDevAddress;
};

// A line of the red table that is also a record's reason: one space before it in the log.
void LogSpaced(ILogView& log, eRedLine line, std::initializer_list<std::string_view> values) {
  std::string text(" ");
  text += RedText(line, values);
  text += '\n';
  LogStamped(log, text, RedLineKind(line));
}

void LogInBootloader(sCensus& c) {
  LogRed(c.S.Log(), eRedLine::InBootloader, {}, "\n");
}

// Nobody answered here, or only garbled answers came (here or at the standard address).
void NoAnswer(sCensus& c, sAddressRecord& rec, const sFailedExchange& failed) {
  const bool failedHere = failed.Have && !failed.Request.empty() && failed.Request[0] == rec.Address;
  const std::string fault = failed.Have ? ReplyFaultText(failed.Result, failed.Reply, failed.Request) : "";
  if (failed.Have && !failedHere) {
    // The garbled answer came to a question at the standard address: not this address's.
    rec.Outcome = eAddrOutcome::None;
    rec.Reason = RedText(eRedLine::CensusStdGarbled, {std::to_string(c.StdAddress), fault});
    c.Silent.push_back(rec.Address);
    LogSpaced(c.S.Log(), eRedLine::CensusStdGarbled, {std::to_string(c.StdAddress), fault});
  } else if (failed.Have) {
    rec.Outcome = eAddrOutcome::Errors;
    rec.Reason = RedHead(eRedLine::CensusErrors, {fault, HexBytes(failed.Reply)});
    c.Errors.push_back(rec.Address);
    LogSpaced(c.S.Log(), eRedLine::CensusErrors, {fault, HexBytes(failed.Reply)});
  } else {
    rec.Outcome = eAddrOutcome::None;
    rec.Reason = "Нет ответа.";
    c.Silent.push_back(rec.Address);
    LogStamped(c.S.Log(), " Нет ответа.\n", eLogKind::Step);
  }
}

// Two sensors answered one request: their address must change before either can be loaded.
void TwoSensors(sCensus& c, sAddressRecord& rec, const TProtoGetDevIdThread& id) {
  rec.Outcome = eAddrOutcome::Doubled;
  const std::string at = std::to_string(id.DoubledAt);
  rec.Reason = RedHead(eRedLine::CensusTwoSensors, {at, id.DoubledText});
  c.Doubled.push_back(rec.Address);
  LogSpaced(c.S.Log(), eRedLine::CensusTwoSensors, {at, id.DoubledText});
}

// The standard address answered for this one: nobody is known to be here, and the bootloader
// there is one sensor whose own address is unknown.
void StdBootloaderAnswered(sCensus& c, sAddressRecord& rec) {
  rec.Outcome = eAddrOutcome::None;
  rec.Reason = "Нет ответа; по стандартному адресу " + std::to_string(c.StdAddress) + " ответил загрузчик.";
  c.Silent.push_back(rec.Address);
  c.Out.StdBootloader = true;
  c.Out.StdBootloaderAnswer = rec;
  LogStamped(c.S.Log(), " Нет ответа.", eLogKind::Step);
  LogRed(c.S.Log(), eRedLine::CensusStdBootloader, {std::to_string(c.StdAddress), AnswerWords(rec, c.S.Decimal())});
  LogInBootloader(c);
}

void FoundHere(sCensus& c, sAddressRecord& rec) {
  const int current = rec.Address;
  rec.Outcome = eAddrOutcome::Found;
  c.Found.push_back(current);
  (rec.Matches ? c.Matching : c.Other).push_back(current);
  const bool atStd = rec.AnswerAddress != current;
  const char* const fits = rec.Matches ? "подходит" : "другой тип";
  if (!rec.ByBootloader) {
    const std::string text = " Тип " + Hex4(rec.DevId) + ", " + fits + ". Ответило ПО датчика" +
                             (atStd ? " по стандартному адресу " : " по заданному адресу ") +
                             std::to_string(rec.AnswerAddress) + ", " + LinkWords(rec, c.S.Decimal()) + ".";
    LogStamped(c.S.Log(), text + "\n", rec.Matches ? eLogKind::Success : eLogKind::Note);
    return;
  }
  // The standard address itself, found in its bootloader: that sensor is now known.
  if (current == c.StdAddress) {
    c.Out.StdBootloader = true;
    c.Out.StdBootloaderAnswer = rec;
  }
  c.InBoot.push_back(current);
  LogRed(c.S.Log(), eRedLine::CensusFoundInBootloader,
         {Hex4(rec.DevId), fits, atStd ? "стандартному" : "заданному", std::to_string(rec.AnswerAddress),
          LinkWords(rec, c.S.Decimal())});
  LogInBootloader(c);
}

// Identifies one address and keeps its record. False: the port went away, nothing more can
// be asked.
bool CensusAddress(sCensus& c, int current, int tries) {
  sAddressRecord rec = c.S.StartAddress(current);
  auto id = std::make_unique<TProtoGetDevIdThread>();
  id->TryCntOverride = tries;
  // A sensor stuck in its bootloader at its own address is looked for there first; a
  // bootloader already heard at the standard address is not asked again (it would answer
  // for every silent address after).
  id->OwnAddressFirst = true;
  id->SkipStdAddress = c.Out.StdBootloader;
  id->Line = &c.S.Line();
  id->StartJob(&c.S.ConParams(), static_cast<std::uint8_t>(current), &c.S.Log());
  const double n = c.Last - c.First + 1;
  c.S.Poll(*id, [&](int worker) { return static_cast<int>(100.0 * (current - c.First) / n + worker / n); });
  c.S.LineNews(*id);
  const bool done = id->Status.load() == WorkerDone;
  if (!done && id->PortLost) {
    // The rest of the range, this address included, is not run.
    LogRed(c.S.Log(), eRedLine::PortGone, {c.S.Port()}, "\n");
    c.Out.PortLost = true;
    return false;
  }
  if (done) {
    NoteAnswer(rec, *id);
    rec.Matches = rec.DevId == c.S.Firmware().DevId;
  }
  if (!done && id->Doubled)
    TwoSensors(c, rec, *id);
  else if (!done)
    NoAnswer(c, rec, id->FailedExchange);
  else if (id->Answered.Address != current)
    StdBootloaderAnswered(c, rec);
  else
    FoundHere(c, rec);
  id.reset();
  c.S.Finish(rec);
  return true;
}

void LogCensusSummary(const sCensus& c) {
  ILogView& log = c.S.Log();
  // Tenths by integer arithmetic, with the log's separator: the process's own locale (a window
  // toolkit may set one) plays no part.
  const long tenths = static_cast<long>(c.Out.Seconds * 10.0 + 0.5);
  char took[64];
  std::snprintf(took, sizeof took, "%ld%c%ld", tenths / 10, c.S.Decimal(), tenths % 10);
  LogStamped(log, std::string(" Опрос шины завершен") + (c.Out.Cancelled ? " досрочно" : "") + ". Время: " + took + " с.",
             eLogKind::Info);
  LogPlain(log, SummaryLine("Найдено", c.Found), eLogKind::Summary);
  LogPlain(log, SummaryLine("Подходят", c.Matching), eLogKind::SummaryGood);
  LogPlain(log, SummaryLine("Другой тип", c.Other), eLogKind::SummaryOther);
  LogFlagged(log, eRedLine::CensusSummaryInBoot, c.InBoot);
  LogFlagged(log, eRedLine::CensusSummaryErrors, c.Errors);
  if (!c.Doubled.empty()) LogFlagged(log, eRedLine::CensusSummaryDoubled, c.Doubled);
  LogPlain(log, SummaryLine("Нет ответа", c.Silent), eLogKind::Summary);
  if (c.S.Line().Echoes()) LogPlain(log, "  Эхо адаптера: есть, отбрасывается\n", eLogKind::Summary);
  // Once, and at no address: which sensor it is cannot be told from here.
  if (c.Out.StdBootloader && c.Out.StdBootloaderAnswer.Address != c.StdAddress)
    LogRedPlain(log, eRedLine::CensusSummaryStdBootloader,
                RedText(eRedLine::CensusSummaryStdBootloader,
                        {std::to_string(c.StdAddress), AnswerWords(c.Out.StdBootloaderAnswer, c.S.Decimal())}) +
                    "\n");
}

// The counts from the groups, and the records of the addresses never asked from `from` on.
void Conclude(sCensus& c, const std::vector<int>& addresses, std::size_t from, std::uint32_t started) {
  std::string reason;
  if (c.Out.PortFailed) reason = kPortFailedText;
  if (c.Out.PortLost) reason = ReasonText(c.S.PortGoneText());
  c.S.NotRun(addresses, from, reason);
  c.Out.Records = c.S.TakeRecords();
  c.Out.Cancelled = !c.Out.PortFailed && !c.Out.PortLost && from < addresses.size();
  c.Out.Found = static_cast<int>(c.Found.size());
  c.Out.Matching = static_cast<int>(c.Matching.size());
  c.Out.OtherType = static_cast<int>(c.Other.size());
  c.Out.InBootloader = static_cast<int>(c.InBoot.size());
  c.Out.Errors = static_cast<int>(c.Errors.size());
  c.Out.Doubled = static_cast<int>(c.Doubled.size());
  c.Out.Silent = static_cast<int>(c.Silent.size());
  c.Out.Seconds = static_cast<std::uint32_t>(GetTickCountMs() - started) / 1000.0;
}
}  // namespace

sCensusOutcome RunBusCensus(IRunView& view, int first, int last, int tries, const sRunTiming& timing,
                            const sRunBus& bus) {
  if (last < first) last = first;
  const std::uint32_t started = GetTickCountMs();
  CRunSession session(view, bus, timing, "census");
  sCensus c(session, first, last);
  std::vector<int> addresses;
  for (int a = first; a <= last; ++a) addresses.push_back(a);
  session.Begin(addresses, true);
  LogPlain(view.Log(), "---------- Опрос шины ----------\n", eLogKind::Heading);
  session.LogStartNote();
  session.LogTraceNote();
  std::size_t next = 0;  // the first address not asked
  if (session.PortOpens()) {
    for (; next < addresses.size() && !session.Cancelled(); ++next)
      if (!CensusAddress(c, addresses[next], tries)) break;
    view.SetProgress(100);
  } else {
    c.Out.PortFailed = true;
  }
  Conclude(c, addresses, next, started);
  if (!c.Out.PortFailed) LogCensusSummary(c);
  if (!c.Out.PortFailed && !c.Out.PortLost && c.Found.empty() && c.Errors.empty() && !c.Out.StdBootloader &&
      !c.Out.Records.empty() && c.Out.Records.front().Outcome != eAddrOutcome::NotRun)
    LogRed(view.Log(), eRedLine::NoAnswerHint);
  LogPlain(view.Log(), "---------- Конец опроса -----------\n\n", eLogKind::Heading);
  session.End();
  return c.Out;
}
