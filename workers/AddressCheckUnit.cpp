#include "workers/AddressCheckUnit.h"

#include <new>
#include <vector>

#include "common/PlatformUnit.h"
#include "link/ComPortUnit.h"
#include "proto/ModbusUnit.h"

TProtoAddressCheckThread::~TProtoAddressCheckThread() { WaitFor(); }

void TProtoAddressCheckThread::StartJob(sProtoConParams* params, std::uint8_t address, std::uint16_t devId,
                                        ILogView* logView) {
  Expected = devId;
  Launch(params, address, logView);
}

void TProtoAddressCheckThread::Procedure() {
  RaiseThreadPriority();
  if (!Params) {
    Status = WorkerFailed;
    return;
  }
  PostLog("Проверяем, отвечает ли датчик по адресу " + std::to_string(DevAddress) + ".", eLogKind::Step);

  port_.reset(new (std::nothrow) CCOMPort);
  if (!port_) {
    Status = WorkerFailed;
    return;
  }
  CLineContext& line = UseLine();
  // Every read asks the same: does the address answer yet. An earlier read's answer tells it.
  line.SetProbing(true);
  const std::int32_t limit = Settings().ProtoCalcFwCrcTimeout;
  const std::uint32_t window = limit > 0 ? static_cast<std::uint32_t>(limit) : 0;
  const std::uint32_t start = GetTickCountMs();
  // The link settings by turns; each switch is marked in the trace.
  const std::vector<sRouteStep> links = LinkSteps(DevAddress, *Params);
  std::size_t at = 0;
  bool opened = false;
  for (;;) {
    if (!opened) {
      if (!OpenLink(links[at].Route)) {
        // The port was in use a moment ago: it has gone.
        PostRed(eRedLine::PortReopenFailed);
        Status = WorkerFailed;
        break;
      }
      opened = true;
    }
    std::uint16_t v = 0;
    const sExchangeOutcome out = MbReadHoldingRegs(line, *port_, DefaultTimeout(), DevAddress, 0, 1, &v);
    const eProtoResult r = out.Result;
    PostLog("Запрос регистра содержащего идентификатор устройства", eLogKind::Request);
    LogVerdict(r);
    NoteLine(out.Report);
    if (out.Report.Trouble == eLineTrouble::PortLost) {
      PortLost = true;
      Status = WorkerFailed;
      break;
    }
    if (r == ProtoOk) {
      Answered = true;
      AnsweredDevId = v;
      Status = v == Expected ? WorkerDone : WorkerFailed;
      break;
    }
    const std::uint32_t elapsed = GetTickCountMs() - start;
    Progress = static_cast<std::uint8_t>(window ? (elapsed >= window ? 100 : elapsed * 100 / window) : 100);
    if (elapsed >= window) {
      Status = WorkerFailed;
      break;
    }
    // A garbled reply or a refused write comes back at once: do not spin on it.
    if (r == ProtoFail) SleepMs(10);
    if (links.size() > 1) {
      at = (at + 1) % links.size();
      opened = false;
    }
  }
  line.SetProbing(false);
  port_->Close();
  Progress = 100;
}
