#pragma once
// Identification: which device type answers at an address, asked of the application over
// Modbus and then of the bootloader, along the fallback steps.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>
#include "workers/WorkerUnit.h"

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

private:
  // Each step answers ProtoOk (DevId found), ProtoTimeout (nobody: on to the next step) or
  // ProtoFail (the job has failed and closed).
  eProtoResult AskApplication(const std::vector<sRouteStep>& links, std::size_t& lastLink);
  eProtoResult AskBootloader(const std::vector<sRouteStep>& steps);
  void Found(bool byBootloader);

  sExchangeOutcome ReadRegister();
  sExchangeOutcome ReadBootloaderId();
  // Keeps the exchange that makes the job's failure: a garbled answer, or a frame that was not
  // its answer where its own never came.
  void KeepFailed(const sExchangeOutcome& out);
  std::uint16_t id_ = 0;
  // Frame copies only to say what was wrong with a garbled answer; the wire does not change.
  sFrameCopy frames_;
};
