#pragma once
// The base of the device jobs, each on a worker thread of its own: the port and line of a job,
// its log hand-off, its attempts and how it ends.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "common/GlobalsUnit.h"
#include "common/LogUnit.h"
#include "common/PlatformUnit.h"
#include "common/RedLineUnit.h"
#include "common/ThreadUnit.h"
#include "proto/ProtoTypes.h"
#include "proto/ReceptionUnit.h"
#include "workers/RouteStepsUnit.h"

class CCOMPort;

// The exchange that ended a job with a garbled or wrong answer: what went out, what came back.
struct sFailedExchange {
  bool Have = false;
  eProtoResult Result = ProtoOk;
  std::vector<std::uint8_t> Request, Reply;
};

// "исключение Modbus 01 (недопустимая функция)"
std::string ModbusExceptionText(int code);
// "01 03 02 06 00"
std::string HexBytes(const std::uint8_t* b, std::size_t n);

// A job's status. The numbers are what the detailed log prints as its completion code.
enum eWorkerStatus : std::int32_t {
  WorkerDone = 0,     // the job did what it was for
  WorkerRunning = 1,  // still at it
  WorkerFailed = 2,   // it ended with a failure it reported
  WorkerCut = -1,     // it stopped without a verdict (cancel, or cut short)
};

// Fields and log hand-off shared by the workers.
class TProtoWorker : public TWorkerThread {
public:
  ~TProtoWorker() override;
  sProtoConParams* Params = nullptr;
  // The run's line: its echo, the requests still awaited, its trace. Set before StartJob;
  // without one the job keeps a line of its own.
  CLineContext* Line = nullptr;
  std::uint8_t DevAddress = 255;
  ILogView* LogView = nullptr;
  std::string LogText;
  eLogKind LogKind = eLogKind::Info;
  std::atomic<std::uint8_t> Progress{0};
  std::atomic<std::int32_t> Status{WorkerDone};
  // Attempts per request for this job; 0 takes the settings' ProtoTryCnt.
  int TryCntOverride = 0;
  // What the line did during the job; read after WaitFor. PortLost: the port failed under
  // the job (write or read error, or it could not be opened again) and the job stopped.
  bool PortLost = false;
  int LateReplies = 0;  // answers that came after their request's timeout
  int PutAside = 0;     // frames put aside: late ones and other devices'
  bool EchoFound = false;
  // Two answers came to one request from the address (DoubledText: both, in hex): two devices
  // share it. The job stopped there.
  bool Doubled = false;
  int DoubledAt = 0;
  std::string DoubledText;
  // The line would not fall silent during an exchange (a babbling device or adapter).
  bool NotQuiet = false;
  // Read after WaitFor. The red line that ended a failed job (or the step it failed at), whether
  // or not the log shows it; and the failing exchange where the worker keeps it.
  std::string FailReason;
  // The log already shows FailReason as the worker's own red line: the run need not repeat it.
  bool FailReasonLogged = false;
  sFailedExchange FailedExchange;

protected:
  // Every job's start: the fields all jobs share set, the status running, the thread started.
  void Launch(sProtoConParams* params, std::uint8_t address, ILogView* logView);
  static constexpr const char* kSwitchLink = "Переключаем настройками связи с текущих на альтернативные.";
  // The protocol settings of the job's run, as they stand now.
  sProtoValues Settings() const { return Source().Values(); }
  const IProtoSettings& Source() const;
  std::uint32_t DefaultTimeout() const;
  static std::string Hex4(std::uint16_t v);

  // Runs Procedure; whatever happens there, the run must not poll a running status forever.
  void Execute() final;
  virtual void Procedure() = 0;
  // Hands one line to the user-interface thread and waits until it is written; does nothing
  // without a view or with LogDebug off.
  // True when the line reached the log (it does only with the detailed log on).
  bool PostLog(const std::string& text, eLogKind kind);
  // PostLog of a line of the red table.
  bool PostRed(eRedLine line, std::initializer_list<std::string_view> values = {});
  void SyncWriteLog();
  void LogVerdict(int result);
  // Tries a settings value of attempts as at least one.
  int TryCount() const;
  // The last step line, kept even when the log is off.
  std::string LastStep;
  // Opens port for the job (8192-byte queues); true on success. A driver that keeps its own
  // queues is noted in the detailed log.
  bool OpenPort(CCOMPort& port, const std::string& name, std::int32_t baud, std::uint8_t parity, std::uint8_t stop);

  // What the last exchange met on the line, into the detailed log and the job's fields.
  void NoteLine(const sLineReport& line);
  // The line the job's requests run on, from here on (the run's, or one of the job's own).
  CLineContext& UseLine();
  CLineContext* line_ = nullptr;
  std::unique_ptr<CLineContext> ownLine_;
  // Until then a timeout does not use up an attempt: a bootloader that answered a ping may
  // still be checking its firmware and drop what else it is asked.
  bool patient_ = false;
  std::uint32_t patientFrom_ = 0, patientFor_ = 0;

  // The job's port, and the link settings it was last opened with.
  std::unique_ptr<CCOMPort> port_;
  sAnswerRoute link_;
  // Makes the job's port on its line; endLine is what Closing logs from then on. A job
  // without memory for a port has failed and closed (false).
  bool BeginJob(const char* endLine);
  // Opens the port at route's link settings (the trace marks them). False: the port has gone
  // (PortLost); nothing is logged.
  bool OpenLink(const sAnswerRoute& route);
  // Points the job at step's address and, where step's link settings are not the port's, says
  // so and reopens the port at them. False: the port has gone, and the job has failed.
  bool SwitchTo(const sRouteStep& step);
  // A step at other link settings than the port's, on a port that cannot set them (a raw TCP
  // gateway): left out, and the run says once why. True: leave the step out.
  bool LinkOutOfReach(const sRouteStep& step);
  static constexpr const char* kFixedLink =
      "Сетевой порт tcp:// работает на настройках связи шлюза и не может их переключить: шаги на других "
      "настройках связи пропущены.";
  // Logs the end line and gives the port up; a job still running has no verdict (cut).
  void Closing();
  // Ends the job as failed: FailReason the step it failed at, unless a reason was already set;
  // then Closing.
  void Fail();
  // Ends the job as failed with redLine: into the log and FailReason (unless a reason was
  // already set), then Closing.
  void Fail(eRedLine redLine);

  // Up to TryCount() attempts of op (a request, its outcome returned): each logs the label and
  // the verdict. A timeout, noise (a reply that makes no frame) or a port that failed and is
  // still there leads to the next attempt; a well-formed refusal ends them, and so does a port
  // that has gone away (as ProtoFail).
  template <class Op>
  eProtoResult Attempts(const char* label, Op op) {
    eProtoResult r = ProtoTimeout;
    for (int i = 0, tries = TryCount(); i < tries; ++i) {
      const sExchangeOutcome out = op();
      r = out.Result;
      const sLineReport& line = out.Report;
      PostLog(label, eLogKind::Request);
      LogVerdict(r);
      NoteLine(line);
      if (line.Trouble == eLineTrouble::PortLost) {
        PortLost = true;
        return ProtoFail;
      }
      if (r == ProtoTimeout && patient_ && GetTickCountMs() - patientFrom_ < patientFor_) {
        --i;  // still inside the bootloader's check: asked again, not counted
        continue;
      }
      if (r == ProtoTimeout || (r == ProtoFail && (line.Trouble == eLineTrouble::Noise ||
                                                   line.Trouble == eLineTrouble::PortRecovered)))
        continue;
      break;
    }
    if (r == ProtoOk) patient_ = false;
    return r;
  }

private:
  const char* endLine_ = "";
};
