#pragma once
// The two device procedures, each on a worker thread of its own.
#include <atomic>
#include <cstdint>
#include <string>
#include "common/GlobalsUnit.h"
#include "common/LogUnit.h"
#include "common/ThreadUnit.h"
#include "proto/ProtoTypes.h"

// Where a device answered: its address and the link settings in force. Read after WaitFor.
struct sAnswerRoute {
  std::uint8_t Address = 0;  // 0: nobody answered
  std::int32_t BaudRate = 0;
  std::uint8_t Parity = 0;
  std::uint8_t StopBits = 0;
};

class CCOMPort;

// Fields and log hand-off shared by both workers.
class TProtoWorker : public TWorkerThread {
public:
  sProtoConParams* Params = nullptr;
  std::uint8_t DevAddress = 255;
  ILogView* LogView = nullptr;
  std::string LogText;
  std::uint32_t LogColor = clBlack;
  std::atomic<std::uint8_t> Progress{0};
  std::atomic<std::int32_t> Status{0};
  // Attempts per request for this job; 0 takes ProtoTryCnt.
  int TryCntOverride = 0;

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
  // Opens port for the job (8192-byte queues); true on success. A driver that keeps its own
  // queues is noted in the detailed log.
  bool OpenPort(CCOMPort& port, const std::string& name, std::int32_t baud, std::uint8_t parity, std::uint8_t stop);

  // Up to TryCount() attempts of op: each logs the label and the verdict; a timeout leads to
  // the next attempt, anything else ends them.
  template <class Op>
  eProtoResult Attempts(const char* label, Op op) {
    eProtoResult r = ProtoTimeout;
    for (int i = 0, tries = TryCount(); i < tries; ++i) {
      r = op();
      PostLog(label, clBlack);
      LogVerdict(r);
      if (r != ProtoTimeout) break;
    }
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

protected:
  void Procedure() override;
};
