// CCOMPort over the network: the portable side of the hand-over to CNetPort.
#include "link/ComPortUnit.h"
#include "link/NetPortUnit.h"

CCOMPort::CCOMPort() = default;

bool CCOMPort::CanSetLink() const { return !net_ || net_->CanSetLink(); }

std::uint16_t CCOMPort::OpenNet(const std::string& name, std::int32_t baudRate, std::uint8_t parity,
                                std::uint8_t stopBits, std::int32_t queueSize) {
  // A local port open on this object goes; a connection to the same server is kept.
  if (handle_ != kInvalidHandle) {
    std::unique_ptr<CNetPort> keep = std::move(net_);
    Close();
    net_ = std::move(keep);
  }
  if (!net_) net_ = std::make_unique<CNetPort>();
  openDenied_ = openBusy_ = openMissing_ = false;
  openError_ = 0;
  busyHolder_.clear();
  queueRefused_ = false;
  const std::uint16_t rc = net_->Open(name, baudRate, parity, stopBits, queueSize);
  const sNetOpenFailure& f = net_->Failure();
  openMissing_ = f.Missing;
  openBusy_ = f.Busy;
  openError_ = f.Error;
  if (rc != kComOk) {
    net_.reset();
    return rc;
  }
  name_ = name;
  baudRate_ = baudRate;
  parity_ = parity;
  stopBits_ = stopBits;
  queueSize_ = queueSize;
  return kComOk;
}
