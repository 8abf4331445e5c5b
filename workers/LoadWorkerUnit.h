#pragma once
// The load: the sensor into its bootloader, the link check along the fallback steps, the image
// page by page, the checksum, and out of the bootloader.
#include <cstddef>
#include <cstdint>
#include <vector>
#include "workers/WorkerUnit.h"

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
  // The bootloader computed and stored the checksum (Checksum): the whole image is written.
  // Whether the sensor runs it only its answer afterwards can tell, exit answered or not.
  bool ChecksumStored = false;
  std::uint16_t Checksum = 0;
  bool ExitAnswered = false;

protected:
  void Procedure() override;
  // Fast mode's wait for the bootloader: after the first wait, pings at the given address
  // and settings until one is answered (true) or the bootloader's full check time is over.
  bool WaitBootloaderFast();

private:
  // The steps of the load, in order. Each answers false once the job has failed and closed.
  bool EnterBootloader(const std::vector<sRouteStep>& links, std::size_t& lastLink);
  bool FindBootloader(const std::vector<sRouteStep>& steps);
  bool ReadPageSize(std::uint16_t& pageSize);
  bool WritePages(std::uint16_t pageSize);
  bool StoreChecksum();
  bool LeaveBootloader();

  sExchangeOutcome AskEnter();
  // A well-formed refusal: the sensor stays in its application and says why.
  void Refused();
};
