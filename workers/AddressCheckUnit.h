#pragma once
// After every load: does the given address itself now answer, from its application, with the
// image's device type? Only that shows the sensor runs the new image.
#include <cstdint>
#include "workers/WorkerUnit.h"

class TProtoAddressCheckThread : public TProtoWorker {
public:
  ~TProtoAddressCheckThread() override;
  // Asks DevAddress for holding register 0 with the settings of params, then with the
  // standard ones, by turns, until one answers or ProtoCalcFwCrcTimeout has passed (the
  // sensor needs that long to leave its bootloader). Status WorkerDone: it answered with devId.
  void StartJob(sProtoConParams* params, std::uint8_t address, std::uint16_t devId, ILogView* logView);
  std::uint16_t Expected = 0;
  // After WaitFor: whether anyone answered, and with which type.
  bool Answered = false;
  std::uint16_t AnsweredDevId = 0;

protected:
  void Procedure() override;
};
