#pragma once
// The two device procedures, each on a worker thread of its own.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>
#include "common/GlobalsUnit.h"
#include "common/LogUnit.h"
#include "common/PlatformUnit.h"
#include "common/ThreadUnit.h"
#include "proto/ProtoTypes.h"
#include "proto/ReceptionUnit.h"

class CCOMPort;

// Where a device answered: its address and the link settings in force. Read after WaitFor.
struct sAnswerRoute {
  std::uint8_t Address = 0;  // 0: nobody answered
  std::int32_t BaudRate = 0;
  std::uint8_t Parity = 0;
  std::uint8_t StopBits = 0;
};

// The exchange that ended a job with a garbled or wrong answer: what went out, what came back.
struct sFailedExchange {
  bool Have = false;
  eProtoResult Result = ProtoOk;
  std::vector<std::uint8_t> Request, Reply;
};
class CCOMPort;

// "исключение Modbus 01 (недопустимая функция)"
std::string ModbusExceptionText(int code);

// A job's status. The numbers are what the detailed log prints as its completion code.
enum eWorkerStatus : std::int32_t {
  WorkerDone = 0,     // the job did what it was for
  WorkerRunning = 1,  // still at it
  WorkerFailed = 2,   // it ended with a failure it reported
  WorkerCut = -1,     // it stopped without a verdict (cancel, or cut short)
};

// Fields and log hand-off shared by both workers.
class TProtoWorker : public TWorkerThread {
public:
  sProtoConParams* Params = nullptr;
  // The run's line: its echo, the requests still awaited, its trace. Set before StartJob;
  // without one the job's port keeps a line of its own.
  CLineContext* Line = nullptr;
  std::uint8_t DevAddress = 255;
  ILogView* LogView = nullptr;
  std::string LogText;
  std::uint32_t LogColor = clBlack;
  std::atomic<std::uint8_t> Progress{0};
  std::atomic<std::int32_t> Status{WorkerDone};
  // Attempts per request for this job; 0 takes ProtoTryCnt.
  int TryCntOverride = 0;
  // What the line did during the job; read after WaitFor. PortLost: the port failed under
  // the job (write or read error, or it could not be opened again) and the job stopped.
  bool PortLost = false;
  int LateReplies = 0;  // frames put aside as answers to other requests
  bool EchoFound = false;
  // Read after WaitFor. The red line that ended a failed job (or the step it failed at), whether
  // or not the log shows it; and the failing exchange where the worker keeps it.
  std::string FailReason;
  sFailedExchange FailedExchange;

protected:
  // Runs Procedure; whatever happens there, the run must not poll a running status forever.
  void Execute() final;
  virtual void Procedure() = 0;
  // Hands one line to the user-interface thread and waits until it is written; does nothing
  // without a view or with LogDebug off.
  void PostLog(const std::string& text, std::uint32_t color);
  void SyncWriteLog();
  void LogVerdict(int result);
  // Tries a settings value of attempts as at least one.
  int TryCount() const;
  // The last step line (grey), kept even when the log is off.
  std::string LastStep;
  // Opens port for the job (8192-byte queues); true on success. A driver that keeps its own
  // queues is noted in the detailed log.
  bool OpenPort(CCOMPort& port, const std::string& name, std::int32_t baud, std::uint8_t parity, std::uint8_t stop);

  // What the last exchange met on the line, into the detailed log and the job's fields.
  void NoteLine(const sLineReport& line);
  // The line the job's port belongs to, from here on (the run's, or the port's own).
  CLineContext& UseLine(CCOMPort& port);
  CLineContext* line_ = nullptr;
  // Until then a timeout does not use up an attempt: a bootloader that answered a ping may
  // still be checking its firmware and drop what else it is asked.
  bool patient_ = false;
  std::uint32_t patientFrom_ = 0, patientFor_ = 0;

  // Up to TryCount() attempts of op: each logs the label and the verdict. A timeout or noise
  // (a reply that makes no frame) leads to the next attempt; a well-formed refusal ends them,
  // and so does a port that has gone away (as ProtoFail).
  template <class Op>
  eProtoResult Attempts(const char* label, Op op) {
    eProtoResult r = ProtoTimeout;
    for (int i = 0, tries = TryCount(); i < tries; ++i) {
      r = op();
      const sLineReport line = line_->Report();
      PostLog(label, clBlack);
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
      if (r == ProtoTimeout || (r == ProtoFail && line.Trouble == eLineTrouble::Noise)) continue;
      break;
    }
    if (r == ProtoOk) patient_ = false;
    return r;
  }
};

class TProtoGetDevIdThread : public TProtoWorker {
public:
  ~TProtoGetDevIdThread() override;
  void StartJob(sProtoConParams* params, std::uint8_t address, ILogView* logView);
  std::atomic<std::uint16_t> DevId{0};
  // Who gave DevId: the application (Modbus) or the bootloader, and where.
  bool AnsweredByBootloader = false;
  sAnswerRoute Answered;
  // The census's order: the bootloader at the address itself with both link settings before the
  // standard address; SkipStdAddress leaves the standard address out (already accounted for).
  bool OwnAddressFirst = false;
  bool SkipStdAddress = false;

protected:
  void Procedure() override;
};

class TProtoLoadFwThread : public TProtoWorker {
public:
  ~TProtoLoadFwThread() override;
  void StartJob(sProtoConParams* params, std::uint8_t address, const std::uint8_t* image, std::int32_t imageSize,
                ILogView* logView);
  const std::uint8_t* Image = nullptr;
  std::int32_t ImageSize = 0;
  // Where the bootloader answered the link check; the image went there.
  sAnswerRoute Bootloader;
  // The request into the bootloader went out: a failure after it may leave the sensor there.
  bool EnterSent = false;
  // The sensor answered the request into the bootloader with a Modbus exception: it refused
  // and still runs its application. Its code.
  int EnterRefusedCode = 0;

protected:
  void Procedure() override;
  // Fast mode's wait for the bootloader: after the first wait, pings at the given address
  // and settings until one is answered (true) or the bootloader's full check time is over.
  bool WaitBootloaderFast(CCOMPort& port);
};
