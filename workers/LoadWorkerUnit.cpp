/*
 * Writes a firmware image into a device over a serial line. Procedure runs the stages in a fixed
 * order: enter the bootloader, find it, read the page size, write the pages, store the checksum,
 * leave. A stage that returns false has already reported the failure and closed the job, so the
 * chain just stops. lastLink passes from the entry stage to the fallback steps, and the stages
 * after the link check use the port and DevAddress as that check left them. EnterSent,
 * ChecksumStored and ExitAnswered record how far a failed job got.
 */
#include "workers/LoadWorkerUnit.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "link/ComPortUnit.h"
#include "proto/BootloaderProtoUnit.h"
#include "proto/ModbusUnit.h"

namespace {
const char* const kEndLine = "Завершение функции загрузки прошивки в устройство.";

// The link check's steps, by [standard address][other link settings].
const char* const kLinkCheckLines[2][2] = {
    {"Пытаемся установить с загрузчиком связь с текущими настройками связи",
     "Пытаемся установить с загрузчиком связь с альтернативными настройками связи"},
    {"Пытаемся установить с загрузчиком связь с текущими настройками связи по стандартному адресу",
     "Пытаемся установить с загрузчиком связь с альтернативными настройками связи по стандартному адресу."},
};
}  // namespace

// Procedure works on this class's members, so the thread must end before they are destroyed.
TProtoLoadFwThread::~TProtoLoadFwThread() { WaitFor(); }

void TProtoLoadFwThread::StartJob(sProtoConParams* params, std::uint8_t address, const std::uint8_t* image,
                                  std::int32_t imageSize, ILogView* logView) {
  // Stored before Launch, because Procedure reads both. Only the pointer is kept, so the image
  // must stay in memory and unchanged until the thread ends.
  Image = image;
  ImageSize = imageSize;
  Launch(params, address, logView);
}

void TProtoLoadFwThread::Procedure() {
  RaiseThreadPriority();
  PostLog("Начало функции загрузки прошивки в устройство.", eLogKind::Step);
  if (!Params || !Image || ImageSize <= 0) {
    PostRed(eRedLine::BadParams);
    Status = WorkerFailed;
    return;
  }
  if (!BeginJob(kEndLine)) return;
  const std::vector<sRouteStep> links = LinkSteps(DevAddress, *Params);
  std::size_t lastLink = 0;
  std::uint16_t pageSize = 0;
  // Short-circuit evaluation keeps the order and stops at the first false; ReadPageSize fills
  // pageSize before WritePages takes it.
  if (!EnterBootloader(links, lastLink) || !FindBootloader(FallbackSteps(links, lastLink)) ||
      !ReadPageSize(pageSize) || !WritePages(pageSize) || !StoreChecksum() || !LeaveBootloader())
    return;
  Status = WorkerDone;
  Closing();
}

// A timeout at every link step still goes on: the sensor may be in its bootloader already.
bool TProtoLoadFwThread::EnterBootloader(const std::vector<sRouteStep>& links, std::size_t& lastLink) {
  if (!OpenLink(links[0].Route)) {
    Fail(eRedLine::PortReopenFailed);
    return false;
  }
  eProtoResult r = ProtoTimeout;
  for (std::size_t i = 0; i < links.size() && r == ProtoTimeout; ++i) {
    PostLog(links[i].OtherLink ? "Пытаемся перейти в загрузчик с стандартными настройками связи"
                               : "Пытаемся перейти в загрузчик с указанными настройками связи",
            eLogKind::Step);
    if (i > 0 && !OpenLink(links[i].Route)) {
      Fail(eRedLine::PortReopenFailed);
      return false;
    }
    lastLink = i;
    r = Attempts("Запрос перехода в загрузчик", [this] { return AskEnter(); });
    // A nonzero EnterRefusedCode means the device answered with a Modbus exception, which gets its
    // own reason in the log; other failures are reported as no device.
    if (r == ProtoFail) {
      if (EnterRefusedCode)
        Refused();
      else
        Fail(eRedLine::NoDevice);
      return false;
    }
  }
  return true;
}

bool TProtoLoadFwThread::FindBootloader(const std::vector<sRouteStep>& steps) {
  PostLog("Ждем проверку контрольной суммы загрузчиком...", eLogKind::Step);
  const sProtoValues settings = Settings();
  const bool ready = settings.FastMode ? WaitBootloaderFast() : false;
  // WaitBootloaderFast returns false both for a lost port and for a bootloader that stayed silent.
  // PortLost tells them apart, and only silence goes on to the link check.
  if (PortLost) {
    Fail();
    return false;
  }
  if (ready) {
    // The bootloader answered at the given address with the settings in use: the link
    // check's first stage has succeeded.
    Bootloader = link_;
    Bootloader.Address = DevAddress;
    return true;
  }
  // Fast mode has already spent this time waiting and pinging, so only the normal mode sleeps
  // through the whole check before the first ping.
  if (!settings.FastMode) SleepMs(static_cast<std::uint32_t>(Settings().ProtoCalcFwCrcTimeout));

  for (const sRouteStep& step : steps) {
    if (LinkOutOfReach(step)) continue;
    if (!SwitchTo(step)) return false;
    PostLog(kLinkCheckLines[step.StdAddress][step.OtherLink], eLogKind::Step);
    const eProtoResult r = Attempts("Проверка связи с загрузчиком", [this] {
      return BlPing(*line_, *port_, DefaultTimeout(), DevAddress);
    });
    if (r == ProtoOk) {
      Bootloader = link_;
      Bootloader.Address = DevAddress;
      return true;
    }
    // A garbled reply ends the search without trying the remaining steps; a timeout goes on to the
    // next one.
    if (r == ProtoFail) break;
  }
  Fail(eRedLine::NoBootloader);
  return false;
}

bool TProtoLoadFwThread::ReadPageSize(std::uint16_t& pageSize) {
  PostLog("Определим размер страницы в устройстве.", eLogKind::Step);
  const eProtoResult r = Attempts("Вычитывание размера страницы из устройства", [&] {
    return BlGetPageSize(*line_, *port_, DefaultTimeout(), DevAddress, pageSize);
  });
  if (r != ProtoOk) {
    Fail();
    return false;
  }
  PostLog("Размер страницы в устройстве: " + std::to_string(pageSize) + " б.", eLogKind::Step);
  // A page must fit one write frame; zero would never end the image.
  if (pageSize == 0 || pageSize > kBlMaxPageData) {
    // A size equal to kBlMaxPageData is still accepted; the reason names both the size read and
    // the limit.
    FailReason = RedText(eRedLine::BadPageSize, {std::to_string(pageSize), std::to_string(kBlMaxPageData)});
    FailReasonLogged = PostLog(FailReason, RedLineKind(eRedLine::BadPageSize));
    Fail();
    return false;
  }
  return true;
}

// From the image's last page to its first.
bool TProtoLoadFwThread::WritePages(std::uint16_t pageSize) {
  std::vector<std::uint8_t> page;
  try {
    // One fill of 0xFF is enough: the image's short last page goes out first and needs the
    // padding, and the later pages overwrite the whole buffer.
    page.assign(pageSize, 0xFF);
  } catch (const std::bad_alloc&) {
    Fail(eRedLine::PageBufferFailed);
    return false;
  }
  Progress = 1;
  // Rounds up. With 1000 bytes and 256-byte pages, (1000 + 255) / 256 gives 4 pages: k = 1 writes
  // offset 768 with 232 image bytes and 24 of 0xFF, k = 4 writes offset 0.
  const std::int32_t pageCount = (ImageSize + pageSize - 1) / pageSize;
  for (std::int32_t k = 1; k <= pageCount; ++k) {
    const std::uint32_t offset = static_cast<std::uint32_t>(pageCount - k) * pageSize;
    const std::int32_t n = std::min<std::int32_t>(pageSize, ImageSize - static_cast<std::int32_t>(offset));
    std::memcpy(page.data(), Image + offset, static_cast<std::size_t>(n));
    PostLog("Запись страницы " + std::to_string(k) + " из " + std::to_string(pageCount), eLogKind::Step);
    const eProtoResult r = Attempts("Комманда записи страницы прошивки", [&] {
      return BlWritePage(*line_, *port_, static_cast<std::uint32_t>(Settings().ProtoWriteProgMemTimeout),
                         DevAddress, offset, pageSize, page.data());
    });
    if (r != ProtoOk) {
      if (r == ProtoTimeout)
        Fail(eRedLine::PageNotSaved);
      else
        Fail();
      return false;
    }
    // Stays below 100, which is left to LeaveBootloader: with 4 pages it shows 1, 25, 50 and 75.
    Progress = static_cast<std::uint8_t>((k - 1) * 99 / pageCount + 1);
  }
  return true;
}

bool TProtoLoadFwThread::StoreChecksum() {
  PostLog("Даём комманду на рассчет и сохранение контрольной суммы прошивки", eLogKind::Step);
  std::uint16_t crc = 0;
  const eProtoResult r = Attempts("Комманда рассчеты и сохранения CRC прошивки", [&] {
    return BlCalcFwCrc(*line_, *port_, static_cast<std::uint32_t>(Settings().ProtoCalcFwCrcTimeout),
                       DevAddress, crc);
  });
  if (r != ProtoOk) {
    if (r == ProtoTimeout)
      Fail(eRedLine::ChecksumNotSet);
    else
      Fail();
    return false;
  }
  // The checksum is stored: done, unless leaving the bootloader fails.
  ChecksumStored = true;
  Checksum = crc;
  // Provisional until the exit succeeds; an exception on the way there makes Execute withdraw it.
  Status = WorkerDone;
  PostLog("Рассчитаная контрольная сумма: 0x" + Hex4(crc), eLogKind::Step);
  return true;
}

bool TProtoLoadFwThread::LeaveBootloader() {
  PostLog("Пытаемся выйти из загрузчика", eLogKind::Step);
  const eProtoResult r = Attempts("Выход из загрузчика", [this] {
    return BlExit(*line_, *port_, DefaultTimeout(), DevAddress);
  });
  if (r == ProtoFail) {
    Fail();
    return false;
  }
  Progress = 100;
  // A timeout counts as a failed exit, yet ChecksumStored stays true, so a caller can tell this
  // from an image that was not finished.
  if (r == ProtoTimeout) {
    Fail(eRedLine::ExitFailed);
    return false;
  }
  ExitAnswered = true;
  return true;
}

sExchangeOutcome TProtoLoadFwThread::AskEnter() {
  const sExchangeOutcome out = MbEnterBootloader(*line_, *port_, DefaultTimeout(), DevAddress);
  // Set once and kept: later attempts do not clear it, even if they are not sent.
  if (out.Report.Sent) EnterSent = true;
  const sReplyVerdict& v = out.Report.Verdict;
  if (out.Result == ProtoFail && v.Kind == eReplyKind::Exception) EnterRefusedCode = v.Code;
  return out;
}

void TProtoLoadFwThread::Refused() {
  // For code 6 the reason carries 06 and the device-busy text; the general no-device line follows
  // it.
  FailReason = RedText(eRedLine::EnterRefused, {ModbusExceptionText(EnterRefusedCode)});
  FailReasonLogged = PostLog(FailReason, RedLineKind(eRedLine::EnterRefused));
  Fail(eRedLine::NoDevice);
}

bool TProtoLoadFwThread::WaitBootloaderFast() {
  // Counted from the request into the bootloader, which has just been answered.
  const std::uint32_t start = GetTickCountMs();
  // A negative setting becomes 0; with full at 0 the loop below sends no ping and the function
  // returns false.
  const std::uint32_t full = static_cast<std::uint32_t>(std::max(0, Settings().ProtoCalcFwCrcTimeout));
  const std::uint32_t first = std::min<std::uint32_t>(
      full, static_cast<std::uint32_t>(std::max(0, Settings().FastBootWait)));
  SleepMs(first);
  // A short reply timeout sets the pace: a bootloader still checking its flash ignores pings.
  const std::uint32_t pace = std::min<std::uint32_t>(25, DefaultTimeout() > 0 ? DefaultTimeout() : 25);
  int pings = 0;
  line_->SetProbing(true);
  // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32
  // ms.
  while (GetTickCountMs() - start < full) {
    // pace is the ping's own reply timeout: 25 for a default timeout of 0 or 100, but 10 for a
    // default of 10.
    const sExchangeOutcome out = BlPing(*line_, *port_, pace, DevAddress);
    const eProtoResult r = out.Result;
    ++pings;
    const sLineReport& line = out.Report;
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
              eLogKind::Step);
      // It listens, but may still be checking its firmware: what times out before the check
      // time is over is asked again.
      patient_ = true;
      patientFrom_ = start;
      patientFor_ = full;
      return true;
    }
    if (r == ProtoFail) SleepMs(pace);  // noise comes back at once: keep the pace
  }
  line_->SetProbing(false);
  PostLog("Быстрый режим: загрузчик не ответил за время проверки, обычная проверка связи.", eLogKind::Step);
  return false;
}
