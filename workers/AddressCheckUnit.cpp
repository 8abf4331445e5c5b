#include "workers/AddressCheckUnit.h"

#include <memory>
#include <new>

#include "common/PlatformUnit.h"
#include "link/ComPortUnit.h"
#include "proto/ModbusUnit.h"

TProtoAddressCheckThread::~TProtoAddressCheckThread() { WaitFor(); }

void TProtoAddressCheckThread::StartJob(sProtoConParams* params, std::uint8_t address, std::uint16_t devId,
                                        ILogView* logView) {
  Params = params;
  DevAddress = address;
  Expected = devId;
  LogView = logView;
  Progress = 0;
  Status = WorkerRunning;
  Start();
}

void TProtoAddressCheckThread::Procedure() {
  RaiseThreadPriority();
  if (!Params) {
    Status = WorkerFailed;
    return;
  }
  const sProtoConParams& given = *Params;
  const bool givenIsStd = given.BaudRate == sProtoSettings.StdBaudRate && given.Parity == sProtoSettings.StdParity &&
                          given.StopBits == sProtoSettings.StdStopBits;
  PostLog("Проверяем, отвечает ли датчик по адресу " + std::to_string(DevAddress) + ".", clBtnShadow);

  std::unique_ptr<CCOMPort> port(new (std::nothrow) CCOMPort);
  if (!port) {
    Status = WorkerFailed;
    return;
  }
  CLineContext& line = UseLine(*port);
  // Every read asks the same: does the address answer yet. An earlier read's answer tells it.
  line.SetProbing(true);
  const std::int32_t limit = sProtoSettings.ProtoCalcFwCrcTimeout.load();
  const std::uint32_t window = limit > 0 ? static_cast<std::uint32_t>(limit) : 0;
  const std::uint32_t start = GetTickCountMs();
  bool useStd = false;
  bool opened = false;
  for (;;) {
    if (!opened) {
      // The check switches between the given and the standard settings: the trace must say so.
      if (useStd)
        line.TraceLink(sProtoSettings.StdBaudRate, sProtoSettings.StdParity, sProtoSettings.StdStopBits);
      else
        line.TraceLink(given.BaudRate, given.Parity, given.StopBits);
      const bool ok = useStd ? OpenPort(*port, given.PortName, sProtoSettings.StdBaudRate, sProtoSettings.StdParity,
                                        sProtoSettings.StdStopBits)
                             : OpenPort(*port, given.PortName, given.BaudRate, given.Parity, given.StopBits);
      if (!ok) {
        // The port was in use a moment ago: it has gone.
        PostLog("Неудалось подключиться к компорту!", clRed);
        PortLost = true;
        Status = WorkerFailed;
        break;
      }
      opened = true;
    }
    std::uint16_t sl, rl, v = 0;
    const eProtoResult r =
        MbReadHoldingRegs(*port, static_cast<std::uint32_t>(sProtoSettings.ProtoDefaultTimeout.load()), DevAddress, 0,
                          1, &v, nullptr, sl, nullptr, rl);
    PostLog("Запрос регистра содержащего идентификатор устройства", clBlack);
    LogVerdict(r);
    NoteLine(line.Report());
    if (line.Report().Trouble == eLineTrouble::PortLost) {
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
    if (!givenIsStd) {
      useStd = !useStd;
      opened = false;
    }
  }
  line.SetProbing(false);
  port->Close();
  Progress = 100;
}
