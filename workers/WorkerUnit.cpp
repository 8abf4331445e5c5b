/*
 * Holds what the device jobs share: starting and ending the thread, handing log lines over,
 * recording what the line did, and owning the port. Launch starts the thread and Execute runs the
 * derived Procedure. BeginJob has to come before OpenLink or SwitchTo, because both use the port
 * and line it sets up. Each failure goes through Fail, which fixes the reason and status and then
 * calls Closing to release the port.
 */
#include "workers/WorkerUnit.h"

#include <cstdio>
#include <new>

#include "link/ComPortUnit.h"
#include "proto/BootloaderProtoUnit.h"

namespace {
constexpr std::int32_t kQueueSize = 8192;

// The setting whose time a late answer of this kind overran.
const char* TimeoutSettingFor(const sLineReport& line) {
  if (!line.LateModbus && line.LateCommand == kBlCmdWritePage) return "PROTO_WRITE_PROG_MEM_TIMEOUT";
  if (!line.LateModbus && line.LateCommand == kBlCmdCalcFwCrc) return "PROTO_CALC_FW_CRC_TIMEOUT";
  return "PROTO_DEFAULT_TIMEOUT";
}
}  // namespace

std::string ModbusExceptionText(int code) {
  const char* meaning = "";
  switch (code) {
    case 1: meaning = " (недопустимая функция)"; break;
    case 2: meaning = " (недопустимый адрес данных)"; break;
    case 3: meaning = " (недопустимое значение данных)"; break;
    case 4: meaning = " (сбой устройства)"; break;
    case 5: meaning = " (запрос принят, выполняется долго)"; break;
    case 6: meaning = " (устройство занято)"; break;
    case 8: meaning = " (ошибка чётности памяти)"; break;
    case 10: meaning = " (шлюз: путь недоступен)"; break;
    case 11: meaning = " (шлюз: устройство не ответило)"; break;
    default: break;
  }
  char code2[8];
  // The mask keeps the number to two hex digits: 11 gives "0B". A code without a case above is
  // printed with no explanation.
  std::snprintf(code2, sizeof code2, "%02X", static_cast<unsigned>(code & 0xFF));
  return std::string("исключение Modbus ") + code2 + meaning;
}

std::string HexBytes(const std::uint8_t* b, std::size_t n) {
  std::string s;
  char two[4];
  for (std::size_t i = 0; i < n; ++i) {
    // The space goes before each byte but the first, so 1 and 10 give "01 0A". The four-byte
    // buffer exactly fits a space, two digits and the terminator.
    std::snprintf(two, sizeof two, i ? " %02X" : "%02X", static_cast<unsigned>(b[i]));
    s += two;
  }
  return s;
}

TProtoWorker::~TProtoWorker() = default;

const IProtoSettings& TProtoWorker::Source() const {
  // Static, because the function returns a reference that must outlive the call.
  static const CFixedProtoSettings builtIn;
  return Params && Params->Settings ? *Params->Settings : builtIn;
}

std::uint32_t TProtoWorker::DefaultTimeout() const {
  return static_cast<std::uint32_t>(Settings().ProtoDefaultTimeout);
}

std::string TProtoWorker::Hex4(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(v));
  return buf;
}

void TProtoWorker::Launch(sProtoConParams* params, std::uint8_t address, ILogView* logView) {
  Params = params;
  DevAddress = address;
  LogView = logView;
  // Progress and Status are reset before Start, so that the new thread cannot have its own values
  // overwritten and a poll does not see the last job's result.
  Progress = 0;
  Status = WorkerRunning;
  Start();
}

void TProtoWorker::Execute() {
  try {
    Procedure();
  } catch (...) {
    // Nothing may leave the thread. A procedure cut short has no verdict, even where it had
    // already set 0 (the sensor may still sit in its bootloader).
    if (Status != WorkerFailed) Status = WorkerRunning;
  }
  port_.reset();  // a procedure cut short leaves the port to the next job
  // Catches both a Procedure that returned without a verdict and one that threw: a status of 0 at
  // the throw became running above and ends here as -1 with progress 100. A failure already
  // reported keeps its status.
  if (Status == WorkerRunning) {
    Status = WorkerCut;
    Progress = 100;
  }
}

// ---- the log ----------------------------------------------------------------------------

bool TProtoWorker::PostLog(const std::string& text, eLogKind kind) {
  if (kind == eLogKind::Step) LastStep = text;
  if (!LogView || !Settings().LogDebug) return false;
  LogText = text;
  LogKind = kind;
  // LogText and LogKind carry the line to the other thread; the wait lets the next call overwrite
  // them.
  Synchronize([this] { SyncWriteLog(); });
  return true;
}

bool TProtoWorker::PostRed(eRedLine line, std::initializer_list<std::string_view> values) {
  return PostLog(RedText(line, values), RedLineKind(line));
}

void TProtoWorker::SyncWriteLog() { LogView->AppendAtEnd(WorkerLogLine(LogText), LogKind); }

void TProtoWorker::LogVerdict(int result) {
  switch (result) {
    case ProtoOk: PostLog(" [ Успех ]", eLogKind::Success); break;
    case ProtoTimeout: PostRed(eRedLine::VerdictTimeout); break;
    default: PostRed(eRedLine::VerdictFail); break;
  }
}

void TProtoWorker::NoteLine(const sLineReport& line) {
  if (line.EchoFound) {
    EchoFound = true;
    PostLog("Адаптер возвращает отправленные байты (эхо): дальше эхо отбрасывается.", eLogKind::Step);
  }
  if (line.LateFrames > 0) {
    // The two counters differ: PutAside takes all late frames, LateReplies only LateOnes. With 3
    // frames, 2 of them LateOnes, and LateAnswer set as well, PutAside grows by 3 and LateReplies
    // by 2 + 1 = 3.
    LateReplies += line.LateOnes;
    PutAside += line.LateFrames;
    PostRed(eRedLine::LateFrame, {TimeoutSettingFor(line)});
  }
  if (line.LateAnswer || line.EarlierAnswered) {
    ++LateReplies;
    PostRed(eRedLine::LateAnswer, {TimeoutSettingFor(line)});
  }
  if (line.Trouble == eLineTrouble::Conflict) PostRed(eRedLine::AnswerConflict);
  // Only the first doubled answer is kept and logged, with the address asked at that moment; later
  // ones leave the stored text alone.
  if (line.Trouble == eLineTrouble::Doubled && !Doubled) {
    Doubled = true;
    DoubledAt = DevAddress;
    DoubledText = "«" + HexBytes(line.Twins[0], line.TwinLens[0]) + "» и «" + HexBytes(line.Twins[1], line.TwinLens[1]) + "»";
    PostRed(eRedLine::TwoAnswers, {DoubledText});
  }
  if (line.NotQuiet && !NotQuiet) {
    NotQuiet = true;
    PostRed(eRedLine::LineBabbles);
  }
  if (line.StrayBytes > 0)
    PostLog("Посторонние байты на линии: " + std::to_string(line.StrayBytes) + ".", eLogKind::Step);
  if (line.Trouble == eLineTrouble::PortLost) PostRed(eRedLine::PortStopped);
  if (line.Trouble == eLineTrouble::PortRecovered) PostRed(eRedLine::PortRecovered);
}

// A count below one from a hand-edited file still makes one attempt.
int TProtoWorker::TryCount() const {
  // An override of 0 or less falls back to the setting: override 0 with setting 3 gives 3,
  // override 5 gives 5.
  const int n = TryCntOverride > 0 ? TryCntOverride : Settings().ProtoTryCnt;
  return n < 1 ? 1 : n;
}

// ---- the port ---------------------------------------------------------------------------

CLineContext& TProtoWorker::UseLine() {
  if (Line) {
    line_ = Line;
  } else {
    // A line of the job's own reads what the job reads.
    ownLine_ = std::make_unique<CLineContext>(nullptr, &Source());
    line_ = ownLine_.get();
  }
  return *line_;
}

bool TProtoWorker::OpenPort(CCOMPort& port, const std::string& name, std::int32_t baud, std::uint8_t parity,
                            std::uint8_t stop) {
  if (port.Open(name, baud, parity, stop, kQueueSize) != kComOk) return false;
  if (port.QueueSizeRefused())
    PostLog("Драйвер порта не принял размер буферов, работаем с его собственными.", eLogKind::Step);
  return true;
}

bool TProtoWorker::BeginJob(const char* endLine) {
  // Stored before the allocation, since a failed one already ends in Closing, which logs this
  // line.
  endLine_ = endLine;
  port_.reset(new (std::nothrow) CCOMPort);
  if (!port_) {
    Fail(eRedLine::NoPortObject);
    return false;
  }
  UseLine();
  return true;
}

bool TProtoWorker::OpenLink(const sAnswerRoute& route) {
  // link_ takes the new settings even if the open then fails, and SwitchTo would take them as in
  // force. A false result therefore has to end the job, as SwitchTo does through Fail.
  link_.BaudRate = route.BaudRate;
  link_.Parity = route.Parity;
  link_.StopBits = route.StopBits;
  line_->TraceLink(route.BaudRate, route.Parity, route.StopBits);
  if (OpenPort(*port_, Params->PortName, route.BaudRate, route.Parity, route.StopBits)) return true;
  PortLost = true;
  return false;
}

bool TProtoWorker::SwitchTo(const sRouteStep& step) {
  DevAddress = step.Route.Address;
  const sAnswerRoute& to = step.Route;
  // A step that changes only the address keeps the port open; it is reopened when speed, parity or
  // stop bits differ.
  if (to.BaudRate == link_.BaudRate && to.Parity == link_.Parity && to.StopBits == link_.StopBits) return true;
  PostLog(kSwitchLink, eLogKind::Step);
  if (OpenLink(to)) return true;
  Fail(eRedLine::PortReopenFailed);
  return false;
}

bool TProtoWorker::LinkOutOfReach(const sRouteStep& step) {
  const sAnswerRoute& to = step.Route;
  // True means the step should be passed over: the port cannot change its settings and the step
  // needs others than those in force. The note depends on the line's flag, the result does not.
  if (!port_ || port_->CanSetLink()) return false;
  if (to.BaudRate == link_.BaudRate && to.Parity == link_.Parity && to.StopBits == link_.StopBits) return false;
  if (line_->FirstFixedLinkNote()) PostLog(kFixedLink, eLogKind::Note);
  return true;
}

void TProtoWorker::Closing() {
  PostLog(endLine_, eLogKind::Step);
  if (port_) port_->Close();
  port_.reset();
  // A verdict set earlier stays; only a job still running becomes cut, and only after the port is
  // released.
  if (Status == WorkerRunning) {
    Status = WorkerCut;
    Progress = 100;
  }
}

void TProtoWorker::Fail() {
  // Must come before Closing, whose end line is logged as a step and would replace LastStep. An
  // earlier reason is kept.
  if (FailReason.empty()) FailReason = RedText(eRedLine::StepFailed, {LastStep});
  Status = WorkerFailed;
  Closing();
}

void TProtoWorker::Fail(eRedLine redLine) {
  const std::string text = RedText(redLine);
  const bool logged = PostLog(text, RedLineKind(redLine));
  // The first red line wins, and FailReasonLogged belongs to that same line. With the reason
  // filled in, the plain Fail below does not fall back to the last step.
  if (FailReason.empty()) {
    FailReason = text;
    FailReasonLogged = logged;
  }
  Fail();
}
