/*
 * Holds the logging and port handling that worker threads share, and two jobs built on them:
 * reading a device's type identifier and loading firmware. StartJob fills the fields and starts
 * the thread; Execute runs Procedure and turns a missing verdict into WorkerCut. Both procedures
 * open the port with the given settings, fall back to the standard settings or address when
 * requests time out, and leave through a closing step once past the parameter check. PostLog
 * remembers the last step, which a load uses as its failure reason when it has no better one.
 */
#include "workers/ProtocolUnit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "common/PlatformUnit.h"
#include "link/ComPortUnit.h"
#include "proto/BootloaderProtoUnit.h"
#include "proto/ModbusUnit.h"

namespace {
constexpr std::int32_t kQueueSize = 8192;

// Compares the line settings but not the port name. When they are equal, switching to the standard
// settings would only repeat the same requests.
bool EqualsStd(const sProtoConParams& p) {
  return p.BaudRate == sProtoSettings.StdBaudRate && p.Parity == sProtoSettings.StdParity &&
         p.StopBits == sProtoSettings.StdStopBits;
}

std::uint32_t DefaultTimeout() { return static_cast<std::uint32_t>(sProtoSettings.ProtoDefaultTimeout.load()); }

std::string Hex4(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(v));
  return buf;
}

const char* const kPortFailed = "Неудалось подключиться к компорту!";
const char* const kBadParams = "Некорректные парамерты ф-ции!";
const char* const kNoPortObject = "Неудалось создать объект взаимодействия с компортом!";
const char* const kSwitchLink = "Переключаем настройками связи с текущих на альтернативные.";
}  // namespace

// Shows the code's low byte in hex and the meaning of a listed code: 11 gives 0B and the gateway
// text, while 7 gives the number alone.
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
  std::snprintf(code2, sizeof code2, "%02X", static_cast<unsigned>(code & 0xFF));
  return std::string("исключение Modbus ") + code2 + meaning;
}

// ---- shared worker side of the log ------------------------------------------------------

void TProtoWorker::Execute() {
  try {
    Procedure();
  } catch (...) {
    // Nothing may leave the thread. A procedure cut short has no verdict, even where it had
    // already set 0 (the sensor may still sit in its bootloader).
    if (Status != WorkerFailed) Status = WorkerRunning;
  }
  // Covers a Procedure that threw and one that returned without a verdict, so a finished thread
  // does not go on looking as if it were running.
  if (Status == WorkerRunning) {
    Status = WorkerCut;
    Progress = 100;
  }
}

void TProtoWorker::PostLog(const std::string& text, std::uint32_t color) {
  // clBtnShadow marks a step. It is remembered before the check below, because a failure reason
  // needs the last step even when nothing is being logged.
  if (color == clBtnShadow) LastStep = text;
  if (!LogView || !sProtoSettings.LogDebug.load()) return;
  // SyncWriteLog takes its text and colour from these two members, so they must stay as they are
  // until it has run.
  LogText = text;
  LogColor = color;
  Synchronize([this] { SyncWriteLog(); });
}

void TProtoWorker::SyncWriteLog() { LogView->AppendAtEnd(WorkerLogLine(LogText), LogColor, 8, 0); }

void TProtoWorker::LogVerdict(int result) {
  switch (result) {
    case ProtoOk: PostLog(" [ Успех ]", clGreen); break;
    case ProtoTimeout: PostLog(" [Таймаут]", clRed); break;
    default: PostLog(" [ Сбой  ]", clRed); break;
  }
}

namespace {
// The setting whose time a late answer of this kind overran.
const char* TimeoutSettingFor(const sLineReport& line) {
  // LateCommand is compared with bootloader command numbers, so Modbus frames are ruled out first.
  // Page writing and the checksum wait on their own settings; other late answers point to the
  // default one.
  if (!line.LateModbus && line.LateCommand == kBlCmdWritePage) return "PROTO_WRITE_PROG_MEM_TIMEOUT";
  if (!line.LateModbus && line.LateCommand == kBlCmdCalcFwCrc) return "PROTO_CALC_FW_CRC_TIMEOUT";
  return "PROTO_DEFAULT_TIMEOUT";
}
}  // namespace

// A Line supplied from outside is attached before the port is asked for its context. line_ stays
// set after the call, because WaitBootloaderFast uses it without being handed the context.
CLineContext& TProtoWorker::UseLine(CCOMPort& port) {
  if (Line) port.AttachLine(Line);
  line_ = &LineOf(port);
  return *line_;
}

// The checks are independent, so one report can write several lines and count more than once: two
// late frames add 2 to LateReplies, and a late answer in the same report adds 1 more.
void TProtoWorker::NoteLine(const sLineReport& line) {
  if (line.EchoFound) {
    EchoFound = true;
    PostLog("Адаптер возвращает отправленные байты (эхо): дальше эхо отбрасывается.", clBtnShadow);
  }
  if (line.LateFrames > 0) {
    LateReplies += line.LateFrames;
    PostLog(std::string("Пришёл ответ не на этот запрос (запоздавший или от другого устройства), он отброшен. "
                        "Если ответы опаздывают, увеличьте ") +
                TimeoutSettingFor(line) + ".",
            clRed);
  }
  if (line.LateAnswer || line.EarlierAnswered) {
    ++LateReplies;
    PostLog(std::string("Ответ на предыдущую попытку пришёл позже таймаута. Если ответы опаздывают, увеличьте ") +
                TimeoutSettingFor(line) + ".",
            clRed);
  }
  if (line.Trouble == eLineTrouble::Conflict)
    PostLog("На один и тот же запрос пришли два разных ответа: его результат неизвестен.", clRed);
  if (line.StrayBytes > 0)
    PostLog("Посторонние байты на линии: " + std::to_string(line.StrayBytes) + ".", clBtnShadow);
  if (line.Trouble == eLineTrouble::PortLost) PostLog("COM-порт перестал отвечать на запись или чтение.", clRed);
}

// A refused buffer size is only noted, since the port is open all the same. A failed open is not
// logged here; the caller has to report it.
bool TProtoWorker::OpenPort(CCOMPort& port, const std::string& name, std::int32_t baud, std::uint8_t parity,
                            std::uint8_t stop) {
  if (port.Open(name, baud, parity, stop, kQueueSize) != kComOk) return false;
  if (port.QueueSizeRefused())
    PostLog("Драйвер порта не принял размер буферов, работаем с его собственными.", clBtnShadow);
  return true;
}

// A count below one from a hand-edited file still makes one attempt.
int TProtoWorker::TryCount() const {
  // A positive override wins over the setting. With no override and a setting of -3 the result is
  // 1, so a request is still tried once.
  const int n = TryCntOverride > 0 ? TryCntOverride : sProtoSettings.ProtoTryCnt.load();
  return n < 1 ? 1 : n;
}


// ---- identification ---------------------------------------------------------------------

TProtoGetDevIdThread::~TProtoGetDevIdThread() { WaitFor(); }

// Start comes last, because the new thread reads these fields at once. params is kept as a pointer
// and read during the job, so it has to stay valid until the thread has ended.
void TProtoGetDevIdThread::StartJob(sProtoConParams* params, std::uint8_t address, ILogView* logView) {
  Params = params;
  DevAddress = address;
  LogView = logView;
  Progress = 0;
  Status = WorkerRunning;
  Start();
}

// Reads the register with the given and then the standard settings (M1, M2), and after timeouts
// asks the bootloader in one of two orders chosen by OwnAddressFirst. A timeout moves on, a
// garbled reply ends the job, and a good answer ends the search.
void TProtoGetDevIdThread::Procedure() {
  RaiseThreadPriority();
  PostLog("Начало функции получения идентификатора устройства.", clBtnShadow);
  if (!Params) {
    PostLog(kBadParams, clRed);
    Status = WorkerFailed;
    return;
  }
  const sProtoConParams& given = *Params;
  const bool givenIsStd = EqualsStd(given);
  // DevAddress is switched to the standard address during the search; the copy lets a stage return
  // to the job's own.
  const std::uint8_t jobAddress = DevAddress;

  std::unique_ptr<CCOMPort> port(new (std::nothrow) CCOMPort);
  // Shared exit: closes the port and frees it, and copes with a port that was not created. Callers
  // set Status beforehand; if it is still WorkerRunning here, the job is marked as cut.
  auto closing = [&] {
    PostLog("Завершение функции получения идентификатора устройства.", clBtnShadow);
    if (port) port->Close();
    port.reset();
    if (Status == WorkerRunning) {
      Status = WorkerCut;
      Progress = 100;
    }
  };
  if (!port) {
    PostLog(kNoPortObject, clRed);
    Status = WorkerFailed;
    return closing();
  }
  CLineContext& line = UseLine(*port);
  sAnswerRoute link;  // the settings the port runs now
  // Records the settings in link before opening, so a later success can name them as the answering
  // route. On failure it has logged the error and set Status itself, and the caller has just
  // closing left to do.
  auto open = [&](std::int32_t baud, std::uint8_t parity, std::uint8_t stop) {
    link.BaudRate = baud;
    link.Parity = parity;
    link.StopBits = stop;
    line.TraceLink(baud, parity, stop);
    if (OpenPort(*port, given.PortName, baud, parity, stop)) return true;
    PostLog(kPortFailed, clRed);
    PortLost = true;
    Status = WorkerFailed;
    return false;
  };
  auto fail = [&] {
    Status = WorkerFailed;
    closing();
  };

  std::uint16_t id = 0;
  bool byBootloader = false;
  // Frame copies only to say what was wrong with a garbled answer; the wire does not change.
  std::vector<std::uint8_t> sent(kBlMaxFrame), recv(kBlMaxFrame);
  // sl and rl are the lengths used in sent and recv. A garbled answer replaces an earlier record,
  // while a foreign frame is kept just when there is none.
  auto keepFailed = [&](eProtoResult r, std::uint16_t sl, std::uint16_t rl) {
    const sLineReport& report = line.Report();
    if (r == ProtoTimeout && report.LateFrameLen > 0 && !FailedExchange.Have) {
      // Nothing of its own came, but a frame that was not its answer did (another address,
      // another command): that is what was wrong, not silence.
      FailedExchange.Have = true;
      FailedExchange.Result = ProtoFail;
      FailedExchange.Request.assign(sent.begin(), sent.begin() + sl);
      FailedExchange.Reply.assign(report.LateFrame, report.LateFrame + report.LateFrameLen);
      return;
    }
    if (r != ProtoFail) return;
    FailedExchange.Have = true;
    FailedExchange.Result = r;
    FailedExchange.Request.assign(sent.begin(), sent.begin() + sl);
    FailedExchange.Reply.assign(recv.begin(), recv.begin() + rl);
  };
  auto readReg = [&] {
    std::uint16_t sl, rl, v = 0;
    const eProtoResult r =
        MbReadHoldingRegs(*port, DefaultTimeout(), DevAddress, 0, 1, &v, sent.data(), sl, recv.data(), rl);
    if (r == ProtoOk) id = v;
    keepFailed(r, sl, rl);
    return r;
  };
  auto readBl = [&] {
    std::uint16_t sl, rl, v = 0;
    const eProtoResult r = BlReadDevId(*port, DefaultTimeout(), DevAddress, v, sent.data(), sl, recv.data(), rl);
    if (r == ProtoOk) id = v;
    keepFailed(r, sl, rl);
    return r;
  };
  const char* const kMbLabel = "Запрос регистра содержащего идентификатор устройства";

  // M1
  if (!open(given.BaudRate, given.Parity, given.StopBits)) return closing();
  PostLog("Пытаемся вычитать идентификатор устройства с указанными настройками связи", clBtnShadow);
  eProtoResult r = Attempts(kMbLabel, readReg);
  if (r == ProtoFail) return fail();

  // M2
  bool m2Ran = false;
  // The standard settings are tried after silence only. If the given ones equal them, M1 has
  // already asked that way. m2Ran remembers which settings the port was left with.
  if (r == ProtoTimeout && !givenIsStd) {
    m2Ran = true;
    Progress = 15;
    PostLog(kSwitchLink, clBtnShadow);
    if (!open(sProtoSettings.StdBaudRate, sProtoSettings.StdParity, sProtoSettings.StdStopBits)) return closing();
    PostLog("Пытаемся вычитать идентификатор устройства с стандартными настройками связи", clBtnShadow);
    r = Attempts(kMbLabel, readReg);
    if (r == ProtoFail) return fail();
  }

  Progress = 30;
  // The order here is own address on the current settings, own on the other, standard on the
  // other, standard on the current. Keeping equal settings together means two switches at most.
  // Current means what M1 or M2 left the port with.
  if (r != ProtoOk && OwnAddressFirst) {
    struct Stage {
      bool stdAddress, otherLink;
      const char* line;
    };
    std::vector<Stage> stages = {{false, false, "Пытаемся вычитать идентификатор устройства с текущими настройками связи"}};
    if (!givenIsStd)
      stages.push_back({false, true, "Пытаемся вычитать идентификатор устройства с альтернативными настройками связи"});
    if (!SkipStdAddress && jobAddress != sProtoSettings.StdDevAddress) {
      if (!givenIsStd)
        stages.push_back({true, true,
                          "Пытаемся вычитать идентификатор устройства с альтернативными настройками связи по "
                          "стандартному адресу."});
      stages.push_back(
          {true, false, "Пытаемся вычитать идентификатор устройства с текущими настройками связи по стандартному адресу"});
    }
    bool onOther = false;
    for (const Stage& stage : stages) {
      if (stage.otherLink != onOther) {
        PostLog(kSwitchLink, clBtnShadow);
        // The other settings are the given ones when M2 switched to the standard ones.
        const bool toGiven = stage.otherLink == m2Ran;
        // After M2 the port is on the standard settings, so stages with otherLink true reopen the
        // given ones and the last stage goes back to the standard ones.
        if (toGiven ? !open(given.BaudRate, given.Parity, given.StopBits)
                    : !open(sProtoSettings.StdBaudRate, sProtoSettings.StdParity, sProtoSettings.StdStopBits))
          return closing();
        onOther = stage.otherLink;
      }
      DevAddress = stage.stdAddress ? sProtoSettings.StdDevAddress : jobAddress;
      PostLog(stage.line, clBtnShadow);
      PostLog("Определим идентификатор устройства.", clBtnShadow);
      r = Attempts("Вычитывание идентификатора устройства", readBl);
      if (r == ProtoFail) return fail();
      Progress = static_cast<std::uint8_t>(std::min(90, Progress + 15));
      if (r == ProtoOk) {
        byBootloader = true;
        break;
      }
    }
    if (r != ProtoOk) {
      // The last stage may have left the standard address here; a failed job gets its own back.
      DevAddress = jobAddress;
      PostLog(" Вычитать идентификатор устройства неудалось!", clRed);
      return fail();
    }
  } else if (r != ProtoOk) {
    // This order finishes both addresses on the current settings before it changes them: own,
    // standard, then own and standard again on the other settings. It needs one switch, in stage
    // 3; stage 4 runs on the port as stage 3 left it.
    for (int stage = 1; stage <= 4; ++stage) {
      switch (stage) {
        case 1:
          PostLog("Пытаемся вычитать идентификатор устройства с текущими настройками связи", clBtnShadow);
          break;
        case 2:
          PostLog("Пытаемся вычитать идентификатор устройства с текущими настройками связи по стандартному адресу",
                  clBtnShadow);
          DevAddress = sProtoSettings.StdDevAddress;
          break;
        case 3:
          DevAddress = jobAddress;
          if (givenIsStd) {
            PostLog(" Вычитать идентификатор устройства неудалось!", clRed);
            return fail();
          }
          PostLog(kSwitchLink, clBtnShadow);
          if (m2Ran ? !open(given.BaudRate, given.Parity, given.StopBits)
                    : !open(sProtoSettings.StdBaudRate, sProtoSettings.StdParity, sProtoSettings.StdStopBits))
            return closing();
          PostLog("Пытаемся вычитать идентификатор устройства с альтернативными настройками связи", clBtnShadow);
          break;
        case 4:
          PostLog("Пытаемся вычитать идентификатор устройства с альтернативными настройками связи по стандартному "
                  "адресу.",
                  clBtnShadow);
          DevAddress = sProtoSettings.StdDevAddress;
          break;
      }
      PostLog("Определим идентификатор устройства.", clBtnShadow);
      r = Attempts("Вычитывание идентификатора устройства", readBl);
      if (r == ProtoFail) return fail();
      Progress = static_cast<std::uint8_t>(Progress + 15);
      if (r == ProtoOk) {
        byBootloader = true;
        break;
      }
    }
    if (r != ProtoOk) {
      PostLog(" Вычитать идентификатор устройства неудалось!", clRed);
      return fail();
    }
  }

  // The results are filled in before Status says WorkerDone. Answered.Address takes DevAddress as
  // it stands, which can be the standard address and not the one the job was given.
  AnsweredByBootloader = byBootloader;
  Answered = link;
  Answered.Address = DevAddress;
  DevId = id;
  Status = WorkerDone;
  PostLog("Идентификатор устройства: 0x" + Hex4(id), clBtnShadow);
  closing();
}

// ---- firmware load ----------------------------------------------------------------------

TProtoLoadFwThread::~TProtoLoadFwThread() { WaitFor(); }

// The image is kept by pointer and not copied, so its memory must last until the thread has ended.
void TProtoLoadFwThread::StartJob(sProtoConParams* params, std::uint8_t address, const std::uint8_t* image,
                                  std::int32_t imageSize, ILogView* logView) {
  Params = params;
  DevAddress = address;
  Image = image;
  ImageSize = imageSize;
  LogView = logView;
  Progress = 0;
  Status = WorkerRunning;
  Start();
}

// Polls for the bootloader instead of sleeping through the whole check time. It sleeps
// FastBootWait, at most the full time, then pings until an answer, a lost port or the end of that
// time. On false, the caller tells a lost port by PortLost.
bool TProtoLoadFwThread::WaitBootloaderFast(CCOMPort& port) {
  // Counted from the request into the bootloader, which has just been answered.
  const std::uint32_t start = GetTickCountMs();
  const std::uint32_t full = static_cast<std::uint32_t>(std::max(0, sProtoSettings.ProtoCalcFwCrcTimeout.load()));
  const std::uint32_t first = std::min<std::uint32_t>(
      full, static_cast<std::uint32_t>(std::max(0, sProtoSettings.FastBootWait.load())));
  SleepMs(first);
  // A short reply timeout sets the pace: a bootloader still checking its flash ignores pings.
  const std::uint32_t pace = std::min<std::uint32_t>(25, DefaultTimeout() > 0 ? DefaultTimeout() : 25);
  int pings = 0;
  line_->SetProbing(true);
  // Unsigned subtraction keeps the elapsed time right across a wrap of the tick counter:
  // 0x00000010 minus 0xFFFFFFF0 is 32 ms.
  while (GetTickCountMs() - start < full) {
    std::uint16_t sl, rl;
    const eProtoResult r = BlPing(port, pace, DevAddress, nullptr, sl, nullptr, rl);
    ++pings;
    const sLineReport line = line_->Report();
    if (line.Trouble == eLineTrouble::PortLost) {
      line_->SetProbing(false);
      NoteLine(line);
      PortLost = true;
      return false;
    }
    if (r == ProtoOk) {
      line_->SetProbing(false);
      PostLog("Быстрый режим: загрузчик ответил через " + std::to_string(GetTickCountMs() - start) + " мс (опросов: " +
                  std::to_string(pings) + ").",
              clBtnShadow);
      // It listens, but may still be checking its firmware: what times out before the check
      // time is over is asked again.
      patient_ = true;
      // Time is counted from start, not from the answer, so the patience ends when the check time
      // does.
      patientFrom_ = start;
      patientFor_ = full;
      return true;
    }
    if (r == ProtoFail) SleepMs(pace);  // noise comes back at once: keep the pace
  }
  line_->SetProbing(false);
  PostLog("Быстрый режим: загрузчик не ответил за время проверки, обычная проверка связи.", clBtnShadow);
  return false;
}

// Runs the load in strict order, from entering the bootloader to leaving it. After the link check,
// link and DevAddress describe where the bootloader answered, and the later steps talk to it
// there.
void TProtoLoadFwThread::Procedure() {
  RaiseThreadPriority();
  PostLog("Начало функции загрузки прошивки в устройство.", clBtnShadow);
  if (!Params || !Image || ImageSize <= 0) {
    PostLog(kBadParams, clRed);
    Status = WorkerFailed;
    return;
  }
  const sProtoConParams& given = *Params;
  const bool givenIsStd = EqualsStd(given);

  std::unique_ptr<CCOMPort> port(new (std::nothrow) CCOMPort);
  std::vector<std::uint8_t> page;
  auto closing = [&] {
    PostLog("Завершение функции загрузки прошивки в устройство.", clBtnShadow);
    page.clear();
    page.shrink_to_fit();
    if (port) port->Close();
    port.reset();
    if (Status == WorkerRunning) {
      Status = WorkerCut;
      Progress = 100;
    }
  };
  // Ends the job as failed. FailReason is chosen in order: a reason already set, then redLine,
  // then the name of the last step. It has to be built before closing, whose own log line is
  // posted as a step and would replace LastStep.
  auto fail = [&](const char* redLine) {
    if (redLine) PostLog(redLine, clRed);
    if (FailReason.empty()) FailReason = redLine ? redLine : "Сбой на шаге «" + LastStep + "».";
    Status = WorkerFailed;
    closing();
  };
  if (!port) return fail(kNoPortObject);

  CLineContext& line = UseLine(*port);
  sAnswerRoute link;  // the settings the port runs now
  // On failure this only sets PortLost; the callers log the error and end the job through fail.
  auto open = [&](std::int32_t baud, std::uint8_t parity, std::uint8_t stop) {
    link.BaudRate = baud;
    link.Parity = parity;
    link.StopBits = stop;
    line.TraceLink(baud, parity, stop);
    if (OpenPort(*port, given.PortName, baud, parity, stop)) return true;
    PortLost = true;
    return false;
  };
  auto openGiven = [&] { return open(given.BaudRate, given.Parity, given.StopBits); };
  auto openStd = [&] { return open(sProtoSettings.StdBaudRate, sProtoSettings.StdParity, sProtoSettings.StdStopBits); };

  if (!openGiven()) return fail(kPortFailed);

  // Into the bootloader.
  auto enter = [&] {
    std::uint16_t sl, rl;
    const eProtoResult res = MbEnterBootloader(*port, DefaultTimeout(), DevAddress, nullptr, sl, nullptr, rl);
    // Set once and not cleared by later attempts: after a sent request the device may be in its
    // bootloader even if its answer was lost.
    if (line.Report().Sent) EnterSent = true;
    const sReplyVerdict& v = line.Report().Verdict;
    if (res == ProtoFail && v.Kind == eReplyKind::Exception) EnterRefusedCode = v.Code;
    return res;
  };
  const char* const kEnterLabel = "Запрос перехода в загрузчик";
  const char* const kNoDevice = "Установить связь с устройством не удалось!";
  bool reopenedStd = false;
  PostLog("Пытаемся перейти в загрузчик с указанными настройками связи", clBtnShadow);
  // A well-formed refusal: the sensor stays in its application and says why.
  auto refused = [&] {
    // Set before fail, which keeps an existing reason; the general line is then logged after it
    // but does not replace it.
    FailReason = " Датчик отказался перейти в загрузчик: " + ModbusExceptionText(EnterRefusedCode) + ".";
    PostLog(FailReason, clRed);
    return fail(kNoDevice);
  };
  eProtoResult r = Attempts(kEnterLabel, enter);
  if (r == ProtoFail) return EnterRefusedCode ? refused() : fail(kNoDevice);
  // Silence with both settings does not end the job: the device may already be in its bootloader,
  // and the link check finds out.
  if (r == ProtoTimeout && !givenIsStd) {
    reopenedStd = true;
    PostLog("Пытаемся перейти в загрузчик с стандартными настройками связи", clBtnShadow);
    if (!openStd()) return fail(kPortFailed);
    r = Attempts(kEnterLabel, enter);
    if (r == ProtoFail) return EnterRefusedCode ? refused() : fail(kNoDevice);
  }

  PostLog("Ждем проверку контрольной суммы загрузчиком...", clBtnShadow);
  const std::uint8_t givenAddress = DevAddress;
  auto ping = [&] {
    std::uint16_t sl, rl;
    return BlPing(*port, DefaultTimeout(), DevAddress, nullptr, sl, nullptr, rl);
  };
  const bool ready = sProtoSettings.FastMode.load() ? WaitBootloaderFast(*port) : false;
  if (PortLost) return fail(nullptr);
  if (ready) {
    // The bootloader answered at the given address with the settings in use: the link
    // check's first stage has succeeded.
    Bootloader = link;
    Bootloader.Address = DevAddress;
  } else if (!sProtoSettings.FastMode.load()) {
    SleepMs(static_cast<std::uint32_t>(sProtoSettings.ProtoCalcFwCrcTimeout.load()));
  }

  // Link check: current settings, standard address, then the other settings.
  const char* const kNoBootloader = "Установить связь с загрузчиком не удалось!";
  // Skipped when the fast wait found the bootloader. Otherwise it ends by an answer, a garbled
  // reply, a failed reopen, stage 3 with no other settings to try, or stage 5 after four silent
  // stages.
  for (int stage = 1; !ready; ++stage) {
    switch (stage) {
      case 1: PostLog("Пытаемся установить с загрузчиком связь с текущими настройками связи", clBtnShadow); break;
      case 2:
        PostLog("Пытаемся установить с загрузчиком связь с текущими настройками связи по стандартному адресу",
                clBtnShadow);
        DevAddress = sProtoSettings.StdDevAddress;
        break;
      case 3:
        DevAddress = givenAddress;
        if (givenIsStd) return fail(kNoBootloader);
        PostLog(kSwitchLink, clBtnShadow);
        // If the entry request moved the port to the standard settings, the other ones are the
        // given ones, and the reverse.
        if (!(reopenedStd ? openGiven() : openStd())) return fail(kPortFailed);
        PostLog("Пытаемся установить с загрузчиком связь с альтернативными настройками связи", clBtnShadow);
        break;
      case 4:
        PostLog("Пытаемся установить с загрузчиком связь с альтернативными настройками связи по стандартному адресу.",
                clBtnShadow);
        DevAddress = sProtoSettings.StdDevAddress;
        break;
      default: return fail(kNoBootloader);
    }
    r = Attempts("Проверка связи с загрузчиком", ping);
    if (r == ProtoOk) {
      Bootloader = link;
      Bootloader.Address = DevAddress;
      break;
    }
    if (r == ProtoFail) return fail(kNoBootloader);
  }

  // Page size.
  PostLog("Определим размер страницы в устройстве.", clBtnShadow);
  std::uint16_t pageSize = 0;
  r = Attempts("Вычитывание размера страницы из устройства", [&] {
    std::uint16_t sl, rl;
    return BlGetPageSize(*port, DefaultTimeout(), DevAddress, pageSize, nullptr, sl, nullptr, rl);
  });
  if (r != ProtoOk) return fail(nullptr);
  PostLog("Размер страницы в устройстве: " + std::to_string(pageSize) + " б.", clBtnShadow);
  // A page must fit one write frame; zero would never end the image.
  if (pageSize == 0 || pageSize > kBlMaxPageData) {
    FailReason = "Недопустимый размер страницы: " + std::to_string(pageSize) + " б. (допустимо от 1 до " +
                 std::to_string(kBlMaxPageData) + ")";
    PostLog(FailReason, clRed);
    return fail(nullptr);
  }

  try {
    // Filled once: the short last page of the image is sent first and keeps 0xFF in its tail, and
    // the following pages fill the buffer completely.
    page.assign(pageSize, 0xFF);
  } catch (const std::bad_alloc&) {
    return fail("Сбой при выделении памяти под буфер страницы!");
  }

  Progress = 1;
  // Rounds up: 300 bytes in pages of 128 make 3. Then k = 1 sends offset 256 with 44 image bytes
  // and 84 of 0xFF, k = 2 offset 128, k = 3 offset 0.
  const std::int32_t pageCount = (ImageSize + pageSize - 1) / pageSize;
  for (std::int32_t k = 1; k <= pageCount; ++k) {
    const std::uint32_t offset = static_cast<std::uint32_t>(pageCount - k) * pageSize;
    const std::int32_t n = std::min<std::int32_t>(pageSize, ImageSize - static_cast<std::int32_t>(offset));
    std::memcpy(page.data(), Image + offset, static_cast<std::size_t>(n));
    PostLog("Запись страницы " + std::to_string(k) + " из " + std::to_string(pageCount), clBtnShadow);
    r = Attempts("Комманда записи страницы прошивки", [&] {
      std::uint16_t sl, rl;
      return BlWritePage(*port, static_cast<std::uint32_t>(sProtoSettings.ProtoWriteProgMemTimeout.load()), DevAddress,
                         offset, pageSize, page.data(), nullptr, sl, nullptr, rl);
    });
    if (r == ProtoFail) return fail(nullptr);
    if (r == ProtoTimeout) return fail("Не удалось сохранить странцу прошивки!");
    // For 3 pages this shows 1, 34 and 67; 100 is left for the exit.
    Progress = static_cast<std::uint8_t>((k - 1) * 99 / pageCount + 1);
  }

  // Checksum.
  PostLog("Даём комманду на рассчет и сохранение контрольной суммы прошивки", clBtnShadow);
  std::uint16_t crc = 0;
  r = Attempts("Комманда рассчеты и сохранения CRC прошивки", [&] {
    std::uint16_t sl, rl;
    return BlCalcFwCrc(*port, static_cast<std::uint32_t>(sProtoSettings.ProtoCalcFwCrcTimeout.load()), DevAddress, crc,
                       nullptr, sl, nullptr, rl);
  });
  if (r == ProtoFail) return fail(nullptr);
  if (r == ProtoTimeout) return fail("Не удалось установить новую контрольную сумму!");
  // The image counts as loaded from here, but the verdict is not final: a failed exit changes it
  // to WorkerFailed, and an exception makes Execute end it as WorkerCut.
  Status = WorkerDone;
  PostLog("Рассчитаная контрольная сумма: 0x" + Hex4(crc), clBtnShadow);

  // Out of the bootloader.
  PostLog("Пытаемся выйти из загрузчика", clBtnShadow);
  r = Attempts("Выход из загрузчика", [&] {
    std::uint16_t sl, rl;
    return BlExit(*port, DefaultTimeout(), DevAddress, nullptr, sl, nullptr, rl);
  });
  if (r == ProtoFail) return fail(nullptr);
  // Set before the timeout is judged, so a job that fails for want of an exit answer also shows
  // 100.
  Progress = 100;
  if (r == ProtoTimeout) return fail("Неудалось выйти из загрузчика");
  Status = WorkerDone;
  closing();
}
