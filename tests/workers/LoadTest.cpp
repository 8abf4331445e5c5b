#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "common/GlobalsUnit.h"
#include "proto/BootloaderProtoUnit.h"
#include "testkit/RecordingLog.h"
#include "testkit/SimFixture.h"
#include "workers/LoadWorkerUnit.h"

namespace {

// Keeps each line together with the worker's Progress at the moment it was written: the
// worker is blocked then, so the value is exact.
class ProgressLog : public RecordingLog {
public:
  const TProtoWorker* worker = nullptr;
  std::vector<int> progressAt, statusAt;
  std::string throwOn;  // a line containing this makes the view throw, as a broken view would
  void AppendAtEnd(const std::string& text, eLogKind kind) override {
    if (!throwOn.empty() && text.find(throwOn) != std::string::npos) throw std::runtime_error("view failed");
    progressAt.push_back(worker ? worker->Progress.load() : -1);
    statusAt.push_back(worker ? worker->Status.load() : -100);
    RecordingLog::AppendAtEnd(text, kind);
  }
  // Status when each line starting with prefix was written.
  std::vector<int> StatusAt(const std::string& prefix) const {
    std::vector<int> out;
    const auto b = bodies();
    for (std::size_t i = 0; i < b.size(); ++i)
      if (b[i].rfind(prefix, 0) == 0) out.push_back(statusAt[i]);
    return out;
  }
  // Progress when each line starting with prefix was written.
  std::vector<int> At(const std::string& prefix) const {
    std::vector<int> out;
    const auto b = bodies();
    for (std::size_t i = 0; i < b.size(); ++i)
      if (b[i].rfind(prefix, 0) == 0) out.push_back(progressAt[i]);
    return out;
  }
  bool Has(const std::string& body, eLogKind kind) const {
    const auto b = bodies();
    const auto p = pieces();
    for (std::size_t i = 0; i < b.size(); ++i)
      if (b[i] == body && p[i].kind == kind) return true;
    return false;
  }
};

struct PageWrite {
  std::uint8_t address;
  std::uint32_t offset;
  std::vector<std::uint8_t> data;
};

class Load : public SimBusTest {
protected:
  void SetUp() override {
    SimBusTest::SetUp();
    std::string caption;
    ASSERT_TRUE(PrepareFwImage(caption, nullptr));
    log_.worker = &w_;
  }
  int Run(sProtoConParams* p, std::uint8_t address, const std::uint8_t* image, std::int32_t size) {
    w_.StartJob(p, address, image, size, &log_);
    w_.WaitFor();
    return w_.Status;
  }
  int RunImage(std::uint8_t address, std::int32_t baud = 250000) {
    params_ = Params(baud);
    return Run(&params_, address, sFwImageInfo.Data, sFwImageInfo.Size);
  }
  std::vector<PageWrite> Writes() const {
    std::vector<PageWrite> out;
    for (const auto& r : Requests()) {
      const auto& b = r.bytes;
      if (b.size() < 9 || b[1] != 0x05) continue;
      const std::uint32_t off = b[2] | b[3] << 8 | b[4] << 16 | static_cast<std::uint32_t>(b[5]) << 24;
      const std::size_t n = b[6] | b[7] << 8;
      if (b.size() != n + 9) continue;
      out.push_back({b[0], off, std::vector<std::uint8_t>(b.begin() + 8, b.begin() + 8 + static_cast<long>(n))});
    }
    return out;
  }
  int CountCommand(std::uint8_t cmd) const {
    int n = 0;
    for (const auto& r : Requests())
      if (r.bytes.size() == 3 && r.bytes[1] == cmd) ++n;
    return n;
  }
  TProtoLoadFwThread w_;
  ProgressLog log_;
  sProtoConParams params_;
};

std::vector<std::uint8_t> Image() { return {sFwImageInfo.Data, sFwImageInfo.Data + sFwImageInfo.Size}; }

TEST_F(Load, WholeImageWith1024BytePages) {
  StartBus({Sensor(1)});
  EXPECT_EQ(RunImage(1), 0);
  EXPECT_EQ(w_.Progress, 100);

  const auto writes = Writes();
  ASSERT_EQ(writes.size(), 16u);
  for (std::size_t k = 0; k < writes.size(); ++k) {
    EXPECT_EQ(writes[k].offset, (15 - k) * 1024u) << k;
    EXPECT_EQ(writes[k].data.size(), 1024u) << k;
  }
  const auto img = Image();
  // The first write is the image's last page: 608 image bytes, then 416 bytes 0xFF.
  EXPECT_TRUE(std::equal(img.begin() + 15360, img.end(), writes[0].data.begin()));
  EXPECT_EQ(std::count(writes[0].data.begin() + 608, writes[0].data.end(), 0xFF), 416);

  const std::vector<int> progress = {1, 7, 13, 19, 25, 31, 38, 44, 50, 56, 62, 69, 75, 81, 87, 93};
  auto before = log_.At("Запись страницы ");
  ASSERT_EQ(before.size(), 16u);
  // Each page line shows the value left by the previous page; the checksum line the last.
  std::vector<int> after(before.begin() + 1, before.end());
  after.push_back(log_.At("Даём комманду")[0]);
  EXPECT_EQ(after, progress);
  EXPECT_EQ(before[0], 1);

  const auto r = bus_.Report(1);
  EXPECT_EQ(r.mode, "application");
  EXPECT_TRUE(r.checksumMatches);
  EXPECT_TRUE(std::equal(img.begin(), img.end(), r.flash.begin()));
  EXPECT_EQ(std::count(r.flash.begin() + 15968, r.flash.begin() + 16384, 0xFF), 416);
  EXPECT_TRUE(log_.Has("Размер страницы в устройстве: 1024 б.", eLogKind::Step));
  EXPECT_TRUE(log_.Has("Запись страницы 1 из 16", eLogKind::Step));
  char crcLine[128];
  std::snprintf(crcLine, sizeof crcLine, "Рассчитаная контрольная сумма: 0x%04X", r.storedChecksum);
  EXPECT_TRUE(log_.Has(crcLine, eLogKind::Step));
  EXPECT_EQ(log_.bodies().back(), "Завершение функции загрузки прошивки в устройство.");
}

TEST_F(Load, WholeImageWith2048BytePages) {
  auto s = Sensor(1);
  s.pageSize = 2048;
  StartBus({s});
  EXPECT_EQ(RunImage(1), 0);
  const auto writes = Writes();
  ASSERT_EQ(writes.size(), 8u);
  EXPECT_EQ(writes[0].offset, 14336u);
  EXPECT_EQ(std::count(writes[0].data.begin() + 1632, writes[0].data.end(), 0xFF), 416);
  EXPECT_EQ(writes.back().offset, 0u);
  const auto img = Image();
  EXPECT_TRUE(std::equal(img.begin(), img.end(), bus_.Report(1).flash.begin()));
}

TEST_F(Load, BootloaderAnsweringOnlyAtTheStandardAddress) {
  auto s = Sensor(5);
  s.bootAddress = seedsim::BootAddress::Standard;
  StartBus({s});
  EXPECT_EQ(RunImage(5), 0);
  EXPECT_TRUE(log_.Has("Пытаемся установить с загрузчиком связь с текущими настройками связи по стандартному адресу",
                       eLogKind::Step));
  const auto writes = Writes();
  ASSERT_EQ(writes.size(), 16u);
  for (const auto& w : writes) EXPECT_EQ(w.address, 1);
  EXPECT_TRUE(bus_.Report(5).checksumMatches);
}

// The bootloader checks the stored firmware before it listens; the load waits the checksum
// time for it, so a sensor that checks for a second is not asked in vain.
TEST_F(Load, FirstLinkCheckComesAfterTheChecksumTime) {
  sProtoSettings.ProtoCalcFwCrcTimeout = 1500;
  auto s = Sensor(1);
  s.bootCheckMs = 1000;
  StartBus({s});
  EXPECT_EQ(RunImage(1), 0);
  EXPECT_TRUE(bus_.Report(1).checksumMatches);
  const auto frames = bus_.Frames();
  auto isRequest = [](const seedsim::FrameRecord& f, std::uint8_t cmd, std::size_t size) {
    return f.toSensor && f.bytes.size() == size && f.bytes[1] == cmd;
  };
  const auto enter = std::find_if(frames.begin(), frames.end(), [&](const auto& f) { return isRequest(f, 0x42, 5); });
  ASSERT_NE(enter, frames.end());
  const auto ping = std::find_if(enter, frames.end(), [&](const auto& f) { return isRequest(f, kBlCmdPing, 3); });
  ASSERT_NE(ping, frames.end());
  // The first ping found the bootloader listening: it was answered, and no ping went before it.
  EXPECT_EQ(CountCommand(kBlCmdPing), 1);
  ASSERT_NE(ping + 1, frames.end());
  EXPECT_FALSE((ping + 1)->toSensor) << "the first ping went unanswered";
  EXPECT_GE(ping->timeMs - enter->timeMs, 1500u - 20u);
}

TEST_F(Load, PageWriteTimingOutOnEveryAttempt) {
  auto s = Sensor(1);
  s.faults.powerLossAfterPages = 1;
  StartBus({s});
  EXPECT_EQ(RunImage(1), 2);
  EXPECT_EQ(Writes().size(), 4u);  // one answered, then three unanswered attempts
  EXPECT_TRUE(log_.Has("Не удалось сохранить странцу прошивки!", eLogKind::Failure));
  EXPECT_EQ(CountCommand(0x03), 0);
}

TEST_F(Load, PageWriteStatusErrorEndsWithoutAnExtraLine) {
  auto s = Sensor(1);
  s.faults.writeErrorAtPage = 2;
  StartBus({s});
  EXPECT_EQ(RunImage(1), 2);
  EXPECT_EQ(Writes().size(), 2u);
  const auto b = log_.bodies();
  ASSERT_GE(b.size(), 3u);
  EXPECT_EQ(b[b.size() - 2], " [ Сбой  ]");
  EXPECT_EQ(b.back(), "Завершение функции загрузки прошивки в устройство.");
}

// A garbled link check is a failed attempt, tried again; garbled every time, it ends the step.
TEST_F(Load, GarbledLinkCheckIsTriedAgain) {
  auto s = Sensor(1);
  s.faults.badCrcReply = 2;  // the echo of the bootloader request is good, the ping's reply not
  StartBus({s});
  EXPECT_EQ(RunImage(1), 0);
  EXPECT_EQ(CountCommand(0x02), 2);
  EXPECT_FALSE(log_.Has("Установить связь с загрузчиком не удалось!", eLogKind::Failure));
}

TEST_F(Load, ImageOfSizeZeroOpensNothing) {
  StartBus({Sensor(1)});
  params_ = Params();
  EXPECT_EQ(Run(&params_, 1, sFwImageInfo.Data, 0), 2);
  EXPECT_EQ(log_.bodies(), (std::vector<std::string>{"Начало функции загрузки прошивки в устройство.",
                                                      "Некорректные парамерты ф-ции!"}));
  EXPECT_TRUE(bus_.Frames().empty());
}

// A whole load of the image into one sensor on a bus of its own.
struct LoneLoad {
  int status;
  std::vector<std::vector<std::uint8_t>> requests;
  std::vector<LogPiece> log;
};

LoneLoad LoadAlone(const seedsim::SensorConfig& sensor) {
  seedsim::Bus bus;
  bus.AddSensor(sensor);
  if (!bus.Start()) return {-100, {}, {}};
  const CProcessProtoSettings live;
  sProtoConParams p{bus.PortPath(), 250000, 1, 0, &live};
  TProtoLoadFwThread w;
  RecordingLog log;
  w.StartJob(&p, sensor.address, sFwImageInfo.Data, sFwImageInfo.Size, &log);
  w.WaitFor();
  LoneLoad out{w.Status, {}, log.pieces()};
  for (const auto& f : bus.Frames())
    if (f.toSensor) out.requests.push_back(f.bytes);
  return out;
}

TEST_F(Load, PageSizesThatCannotBeSentEndWithAFailure) {
  for (std::uint32_t page : {0u, 8184u, 16384u}) {
    SCOPED_TRACE(page);
    auto s = Sensor(1);
    s.pageSize = page;
    const LoneLoad r = LoadAlone(s);
    EXPECT_EQ(r.status, 2);
    for (const auto& req : r.requests) EXPECT_FALSE(req.size() > 3 && req[1] == 0x05) << "a page was written";
    bool red = false;
    for (const auto& piece : r.log)
      red |= piece.kind == eLogKind::Failure && piece.text.find("Недопустимый размер страницы") != std::string::npos;
    EXPECT_TRUE(red);
  }
}

TEST_F(Load, WithDebugOffTheSensorSeesExactlyTheSameRequests) {
  const LoneLoad withLog = LoadAlone(Sensor(1));
  EXPECT_EQ(withLog.status, 0);
  EXPECT_FALSE(withLog.log.empty());
  sProtoSettings.LogDebug = false;
  const LoneLoad quiet = LoadAlone(Sensor(1));
  EXPECT_EQ(quiet.status, 0);
  EXPECT_TRUE(quiet.log.empty());
  ASSERT_FALSE(withLog.requests.empty());
  EXPECT_EQ(withLog.requests, quiet.requests);
}

TEST_F(Load, StandardSettingsWithSilentSensorTryNoFallbackLink) {
  StartBus({});
  sProtoSettings.ProtoCalcFwCrcTimeout = 50;
  EXPECT_EQ(RunImage(3, 19200), 2);
  int enter = 0;
  for (const auto& r : Requests()) {
    EXPECT_EQ(r.baud, 19200);  // never reopened with other settings
    if (r.bytes.size() == 5 && r.bytes[1] == 0x42) ++enter;
  }
  EXPECT_EQ(enter, 3);
  EXPECT_EQ(CountCommand(0x02), 6);  // stages 1 and 2; stage 3 fails at once
  EXPECT_TRUE(log_.Has("Установить связь с загрузчиком не удалось!", eLogKind::Failure));
}

// Replies of a whole load of the embedded image with 1024-byte pages, in order: the
// application's to the enter request, ping, page size, 16 page writes, checksum, exit.
constexpr int kExitReply = 3 + 16 + 1 + 1;

TEST_F(Load, ExitNeverAnsweredEndsWithFailureAfterTheChecksumHadSetZero) {
  auto s = Sensor(1);
  s.faults.muteBootCommand = kBlCmdExit;
  StartBus({s});
  EXPECT_EQ(RunImage(1), 2);
  EXPECT_EQ(w_.Progress, 100);  // the exit step's attempts have ended
  EXPECT_TRUE(log_.Has("Неудалось выйти из загрузчика", eLogKind::Failure));
  EXPECT_EQ(CountCommand(kBlCmdExit), 3);
  // A poller saw 0 from the checksum on, until the exit step turned it to 2.
  EXPECT_EQ(log_.StatusAt("Пытаемся выйти из загрузчика"), std::vector<int>{0});
  EXPECT_EQ(log_.StatusAt("Рассчитаная контрольная сумма"), std::vector<int>{0});
  EXPECT_EQ(log_.bodies().back(), "Завершение функции загрузки прошивки в устройство.");
}

// The garbled exit reply is asked again; the sensor has left by then, so the repeats go
// unanswered and the step ends as an exit that was never answered.
TEST_F(Load, ExitAnsweredWithACorruptFrameIsAskedAgain) {
  auto s = Sensor(1);
  s.faults.badCrcReply = kExitReply;
  StartBus({s});
  EXPECT_EQ(RunImage(1), 2);
  EXPECT_EQ(w_.Progress, 100);
  EXPECT_EQ(CountCommand(kBlCmdExit), 3);
  EXPECT_TRUE(log_.Has("Неудалось выйти из загрузчика", eLogKind::Failure));
  EXPECT_EQ(bus_.Report(1).mode, "application");
}

TEST_F(Load, ChecksumNeverAnsweredEndsBeforeTheExit) {
  auto s = Sensor(1);
  s.faults.muteBootCommand = kBlCmdCalcFwCrc;
  StartBus({s});
  EXPECT_EQ(RunImage(1), 2);
  EXPECT_TRUE(log_.Has("Не удалось установить новую контрольную сумму!", eLogKind::Failure));
  EXPECT_EQ(CountCommand(kBlCmdCalcFwCrc), 3);
  EXPECT_EQ(CountCommand(kBlCmdExit), 0);
  EXPECT_EQ(w_.Progress, 93);
  EXPECT_EQ(bus_.Report(1).mode, "bootloader");
}

// The link check's stage 3 goes to the other pair of settings: the given ones when the port
// was reopened with the standard ones to enter the bootloader, the standard ones otherwise.
struct AlternativeCase {
  const char* name;
  friend void PrintTo(const AlternativeCase& c, std::ostream* os) { *os << c.name; }
  std::int32_t appBaud, bootBaud;
};

class LoadAlternative : public Load, public ::testing::WithParamInterface<AlternativeCase> {};

TEST_P(LoadAlternative, BootloaderFoundAtTheOtherSettings) {
  const AlternativeCase& c = GetParam();
  auto s = Sensor(2);
  s.app = {c.appBaud, 1, 0};
  s.boot = {c.bootBaud, 1, 0};
  StartBus({s});
  EXPECT_EQ(RunImage(2, 250000), 0);
  EXPECT_TRUE(log_.Has("Пытаемся установить с загрузчиком связь с альтернативными настройками связи", eLogKind::Step));
  EXPECT_EQ(w_.Bootloader.BaudRate, c.bootBaud);
  EXPECT_EQ(w_.Bootloader.Address, 2);
  int writes = 0;
  for (const auto& r : Requests())
    if (r.bytes.size() > 9 && r.bytes[1] == kBlCmdWritePage) {
      ++writes;
      EXPECT_EQ(r.baud, c.bootBaud);
    }
  EXPECT_EQ(writes, 16);
  EXPECT_TRUE(bus_.Report(2).checksumMatches);
  EXPECT_EQ(bus_.Report(2).mode, "application");
}

INSTANTIATE_TEST_SUITE_P(Load, LoadAlternative,
                         ::testing::Values(AlternativeCase{"application_at_19200_bootloader_at_250000", 19200, 250000},
                                           AlternativeCase{"bootloader_at_19200", 250000, 19200}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Load, ImageOfWholePagesIsSentWithoutFill) {
  StartBus({Sensor(1)});
  const std::vector<std::uint8_t> img(sFwImageInfo.Data, sFwImageInfo.Data + 2048);
  params_ = Params();
  EXPECT_EQ(Run(&params_, 1, img.data(), static_cast<std::int32_t>(img.size())), 0);
  const auto writes = Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].offset, 1024u);  // ImageSize - page size
  EXPECT_EQ(writes[0].data, std::vector<std::uint8_t>(img.begin() + 1024, img.end()));
  EXPECT_EQ(writes[1].offset, 0u);
  EXPECT_EQ(writes[1].data, std::vector<std::uint8_t>(img.begin(), img.begin() + 1024));
}

// Something thrown once the checksum had set 0: the sensor never left its bootloader, so the
// verdict must not stay 0.
TEST_F(Load, ExceptionAfterTheChecksumEndsWithoutAVerdict) {
  StartBus({Sensor(1)});
  log_.throwOn = "Рассчитаная контрольная сумма";
  EXPECT_EQ(RunImage(1), -1);
  EXPECT_EQ(w_.Progress, 100);
  EXPECT_EQ(CountCommand(kBlCmdExit), 0);
  EXPECT_EQ(bus_.Report(1).mode, "bootloader");
}

}  // namespace
