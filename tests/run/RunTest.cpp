#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>

#include "common/FwFileUnit.h"
#include "run/UpgradeRunUnit.h"
#include "testkit/RunFixture.h"

namespace {

struct Piece {
  std::string body;  // text without its time stamp
  eLogKind kind;
  bool operator==(const Piece&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Piece& p) {
  return os << '"' << p.body << "\" kind=" << static_cast<int>(p.kind);
}

std::vector<Piece> Pieces(const RecordingLog& log) {
  std::vector<Piece> out;
  for (const auto& p : log.pieces()) out.push_back({StripStamp(p.text), p.kind});
  return out;
}

class Run : public RunFixture {};

const Piece kStart{"---------- Начало процесса ----------\n", eLogKind::Heading};
const Piece kEnd{"---------- Конец процесса -----------\n\n", eLogKind::Heading};
Piece Heading(int a) { return {"Датчик № " + std::to_string(a) + "\n", eLogKind::Info}; }
const Piece kLoaded{" ПО загружено.\n\n", eLogKind::Success};
const Piece kOtherType{" Другой тип датчика. Загрузка ПО не требуется.\n\n", eLogKind::Success};
const Piece kNoLink{" Сбой! Нет связи.\n\n", eLogKind::Failure};
const Piece kLoadFailed{" Процесс загрузки прошивки в устройство завершен с ошибкой.\n\n", eLogKind::Failure};
const Piece kSerialDone{" Процесс серийной загрузки ПО завершен.\n", eLogKind::Info};
// A run in which nobody answered ends with what to check.
const Piece kNoAnswer{std::string(kNoAnswerHint) + "\n", eLogKind::Failure};
// A load that failed after the request into the bootloader says where the sensor is.
// The grey line after the start marker: port, start, image.
Piece StartNote(const sRunOutcome& out) { return {RunStartText(out.Records.at(0).Run) + "\n", eLogKind::Step}; }
// A refused page write: its cause, before what became of the sensor.
Piece FailedAtPage(int k) {
  const int pages = (sFwImageInfo.Size + 1023) / 1024;  // the simulated sensor's 1024-byte pages
  return {" Сбой на шаге «Запись страницы " + std::to_string(k) + " из " + std::to_string(pages) + "».\n",
          eLogKind::Failure};
}
Piece LeftInBootloader(int a) {
  return {" Датчик № " + std::to_string(a) +
              ", вероятно, остался в загрузчике; повторная загрузка ПО по этому адресу восстановит его.\n",
          eLogKind::Failure};
}

TEST_F(Run, ExampleOverThreeAddressesWithDebugOff) {
  StartBus(std::vector<seedsim::SensorConfig>{Sensor(1, 0x0600), Sensor(2, 0x0700)});
  UseBus();
  sProtoSettings.LogDebug = false;
  const auto out = Go(1, 3, true);
  EXPECT_EQ(out.Loaded, 1);
  EXPECT_EQ(out.Skipped, 1);
  EXPECT_EQ(out.Failed, 1);
  const std::vector<Piece> expected = {
      kStart,
      StartNote(out),
      Heading(1),
      kLoaded,
      Heading(2),
      kOtherType,
      Heading(3),
      kNoLink,
      kSerialDone,
      {"  ПО удачно загружено: 1 / \n", eLogKind::SummaryGood},
      {"  Загрузка ПО не требуется: 2 / \n", eLogKind::SummaryGood},
      {"  Неудалось загрузить ПО: 3 / \n", eLogKind::SummaryBad},
      kEnd,
  };
  EXPECT_EQ(Pieces(view_.log), expected);
  // The log's lines: the table's sixteen, with its empty lines, and the start note.
  std::string text = view_.log.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17);

  const auto r = bus_.Report(1);
  EXPECT_TRUE(r.checksumMatches);
  EXPECT_TRUE(std::equal(sFwImageInfo.Data, sFwImageInfo.Data + sFwImageInfo.Size, r.flash.begin()));
  EXPECT_EQ(bus_.Report(2).pagesWritten, 0);

  // Idle again: inputs back, bar and cancel hidden.
  EXPECT_TRUE(view_.inputsEnabled);
  EXPECT_FALSE(view_.progressVisible);
  EXPECT_FALSE(view_.cancelVisible);
  ASSERT_FALSE(view_.progress.empty());
  EXPECT_EQ(view_.progress.front(), 0);
  for (int p : view_.progress) EXPECT_LE(p, 100);
  EXPECT_TRUE(std::is_sorted(view_.progress.begin(), view_.progress.end()));
}

struct SingleCase {
  const char* name;
  friend void PrintTo(const SingleCase& c, std::ostream* os) { *os << c.name; }
  std::uint16_t type;    // 0: nobody at the address
  int writeErrorAt;
  std::vector<Piece> result;  // between the heading and the end marker
  int loaded, skipped, failed;
};

class RunSingle : public Run, public ::testing::WithParamInterface<SingleCase> {};

TEST_P(RunSingle, ResultThenEndMarker) {
  const auto& c = GetParam();
  std::vector<seedsim::SensorConfig> sensors;
  if (c.type) {
    auto s = Sensor(4, c.type);
    s.faults.writeErrorAtPage = c.writeErrorAt;
    sensors.push_back(s);
  }
  StartBus(sensors);
  UseBus();
  sProtoSettings.LogDebug = false;
  const auto out = Go(4, 9, false);  // the last address does not matter in single mode
  std::vector<Piece> expected{kStart, StartNote(out), Heading(4)};
  if (c.writeErrorAt) expected.push_back(FailedAtPage(c.writeErrorAt));
  expected.insert(expected.end(), c.result.begin(), c.result.end());
  expected.push_back(kEnd);
  EXPECT_EQ(Pieces(view_.log), expected);
  EXPECT_EQ(out.Loaded, c.loaded);
  EXPECT_EQ(out.Skipped, c.skipped);
  EXPECT_EQ(out.Failed, c.failed);
  EXPECT_FALSE(view_.cancelVisible);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunSingle,
                         ::testing::Values(SingleCase{"NoAnswer", 0, 0, {kNoLink, kNoAnswer}, 0, 0, 1},
                                           SingleCase{"OtherType", 0x0700, 0, {kOtherType}, 0, 1, 0},
                                           SingleCase{"OtherTypeInTheLowByte", 0x0601, 0, {kOtherType}, 0, 1, 0},
                                           SingleCase{"Loaded", 0x0600, 0, {kLoaded}, 1, 0, 0},
                                           SingleCase{"LoadFailed", 0x0600, 3, {LeftInBootloader(4), kLoadFailed}, 0,
                                                      0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The built-in timing: a pause of 30 steps of 100 ms before the first address, then a poll
// of the worker every 10 ms.
TEST_F(Run, DefaultTimingPausesThirtyTenthsThenPollsEveryTenMs) {
  StartBus({});  // nobody answers: the identification runs through every fallback, polled all along
  UseBus();
  sProtoSettings.LogDebug = false;
  using Clock = std::chrono::steady_clock;
  int pauseCalls = 0, pollCalls = 0;
  Clock::time_point firstPoll{}, lastPoll{};
  view_.onMessages = [&](RecordingView& v) {
    if (v.started.empty()) {
      ++pauseCalls;
      return;
    }
    const auto now = Clock::now();
    if (pollCalls++ == 0) firstPoll = now;
    lastPoll = now;
  };
  const auto t0 = Clock::now();
  const auto out = RunSerialUpgrade(view_, 1, 1, false, sRunTiming{}, Bus());
  EXPECT_EQ(out.Failed, 1);
  EXPECT_EQ(pauseCalls, 30);
  ASSERT_GE(pollCalls, 10);
  // Thirty sleeps of 100 ms came before the first poll.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(firstPoll - t0).count(), 2990);
  // At most one poll per 10 ms (a loaded machine only makes them rarer).
  const auto pollSpan = std::chrono::duration_cast<std::chrono::milliseconds>(lastPoll - firstPoll).count();
  EXPECT_LE(pollCalls - 1, pollSpan / 10 + 1) << pollCalls << " polls in " << pollSpan << " ms";
}

TEST_F(Run, EveryAddressLoadedGivesOnlyTheLoadedSummary) {
  StartBus({Sensor(3), Sensor(4), Sensor(5)});
  UseBus();
  sProtoSettings.LogDebug = false;
  Go(3, 5, true);
  const auto pieces = Pieces(view_.log);
  ASSERT_GE(pieces.size(), 3u);
  EXPECT_EQ(pieces[pieces.size() - 3], kSerialDone);
  EXPECT_EQ(pieces[pieces.size() - 2], (Piece{"  ПО удачно загружено: 3 / 4 / 5 / \n", eLogKind::SummaryGood}));
  for (int a : {3, 4, 5}) EXPECT_TRUE(bus_.Report(static_cast<std::uint8_t>(a)).checksumMatches) << a;
}

TEST_F(Run, CancelDuringThePauseStillHandlesTheFirstAddress) {
  StartBus({Sensor(1, 0x0700), Sensor(2, 0x0700)});
  UseBus();
  sProtoSettings.LogDebug = false;
  timing_.PauseSteps = 5;
  view_.onMessages = [this](RecordingView& v) {
    if (v.cancelEnabled) PressCancel(v);
  };
  const auto out = Go(1, 2, true);
  EXPECT_FALSE(view_.cancelEnabled);
  // The summary accounts for the address the cancel left out.
  EXPECT_EQ(Pieces(view_.log), (std::vector<Piece>{kStart, StartNote(out), Heading(1), kOtherType, kSerialDone,
                                                   {"  Загрузка ПО не требуется: 1 / \n", eLogKind::SummaryGood},
                                                   {"  Не обработаны: 2 / \n", eLogKind::SummaryBad},
                                                   kEnd}));
  EXPECT_EQ(out.Skipped, 1);
}

// A cancelled run leaves the request behind; the next run starts afresh all the same.
TEST_F(Run, ARunAfterACancelledOneHandlesItsWholeRange) {
  StartBus({Sensor(1, 0x0700), Sensor(2, 0x0700)});
  UseBus();
  sProtoSettings.LogDebug = false;
  view_.onMessages = [this](RecordingView& v) {
    if (v.cancelEnabled) PressCancel(v);
  };
  EXPECT_EQ(Go(1, 2, true).Skipped, 1);
  ASSERT_TRUE(runs_.CancelRequested());

  view_.onMessages = nullptr;
  view_.log.clear();
  const auto out = Go(1, 2, true);
  EXPECT_EQ(out.Skipped, 2);
  const auto pieces = Pieces(view_.log);
  EXPECT_NE(std::find(pieces.begin(), pieces.end(), Heading(2)), pieces.end()) << view_.log.text();
}

TEST_F(Run, CancelDuringALoadFinishesItAndStartsNoFurtherAddress) {
  StartBus({Sensor(1), Sensor(2)});
  UseBus();
  sProtoSettings.LogDebug = false;
  view_.onMessages = [this](RecordingView& v) {
    if (v.cancelEnabled && v.lastProgress > 20) PressCancel(v);
  };
  const auto out = Go(1, 2, true);
  EXPECT_EQ(out.Loaded, 1);
  EXPECT_TRUE(bus_.Report(1).checksumMatches);
  EXPECT_EQ(bus_.Report(2).requestsSeen, 0);
  const auto pieces = Pieces(view_.log);
  EXPECT_EQ(pieces[3], kLoaded);
  EXPECT_EQ(pieces[4], kSerialDone);
}

TEST_F(Run, PortTestFailure) {
  sProtoSettings.ComPort = "/dev/seedflash-no-such-port";
  const auto out = Go(1, 3, true);
  EXPECT_TRUE(out.PortFailed);
  EXPECT_EQ(Pieces(view_.log),
            (std::vector<Piece>{kStart,
                                StartNote(out),
                                {"Не удалось подключиться к COM-порту! Проверь настройки.\n", eLogKind::Failure},
                                {" COM-порт «/dev/seedflash-no-such-port» не найден: такого порта в системе нет.\n",
                                 eLogKind::Failure},
                                kEnd}));
  EXPECT_TRUE(view_.inputsEnabled);
  EXPECT_FALSE(view_.progressVisible);
  EXPECT_FALSE(view_.cancelVisible);
}

TEST_F(Run, LastAddressBelowTheFirstHandlesTheFirstAlone) {
  StartBus({Sensor(5, 0x0700)});
  UseBus();
  sProtoSettings.LogDebug = false;
  const auto out = Go(5, 2, true);
  EXPECT_EQ(out.Skipped, 1);
  const auto pieces = Pieces(view_.log);
  EXPECT_EQ(pieces[2], Heading(5));
  for (int p : view_.progress) {
    EXPECT_GE(p, 0);
    EXPECT_LE(p, 100);
  }
}

TEST_F(Run, DebugOnAddsTheGatedLinesAndTheWorkersLines) {
  StartBus({Sensor(1, 0x0700)});
  UseBus();
  sProtoSettings.LogDebug = true;
  Go(1, 1, false);
  const auto pieces = Pieces(view_.log);
  auto has = [&](const Piece& p) { return std::find(pieces.begin(), pieces.end(), p) != pieces.end(); };
  EXPECT_TRUE(has({"Получение идентификатора типа устройства...\n", eLogKind::Info}));
  EXPECT_TRUE(has({"Получение идентификатора типа устройства завершено. Код завершения:0\n", eLogKind::Note}));
  EXPECT_TRUE(has({" Процесс получения идентификатора типа устройства успешно завершен.\n", eLogKind::Success}));
  EXPECT_TRUE(has({"Идентификатор устройства: 0x0700\n", eLogKind::Step}));
  EXPECT_TRUE(has(kOtherType));
}

// ---- answers that came only through the standard address ---------------------------------

seedsim::SensorConfig StuckAtStd(std::uint8_t address, std::uint16_t type = 0x0600) {
  auto c = QuickSensor(address, type);
  c.startInBootloader = true;
  c.bootAddress = seedsim::BootAddress::Standard;
  return c;
}

TEST_F(Run, ALoadThatWentToAnotherSensorIsNoSuccessForTheAddress) {
  // Sensor 1's load breaks off and leaves it in its bootloader at the standard address; nobody
  // is at 2, so the fallback reaches sensor 1 again; 3 is another type.
  auto one = Sensor(1);
  one.faults.writeErrorAtPage = 3;
  StartBus({one, Sensor(3, 0x0700)});
  UseBus();
  sProtoSettings.LogDebug = false;
  const auto out = Go(1, 3, true);
  const std::vector<Piece> expected = {
      kStart,
      StartNote(out),
      Heading(1),
      FailedAtPage(3),
      LeftInBootloader(1),
      kLoadFailed,
      Heading(2),
      {" ПО записано в датчик, ответивший по стандартному адресу 1, но по адресу 2 датчик не отвечает.\n\n", eLogKind::Failure},
      Heading(3),
      kOtherType,
      kSerialDone,
      {"  Загрузка ПО не требуется: 3 / \n", eLogKind::SummaryGood},
      {"  Неудалось загрузить ПО: 1 / 2 / \n", eLogKind::SummaryBad},
      kEnd,
  };
  EXPECT_EQ(Pieces(view_.log), expected);
  EXPECT_EQ(out.Loaded, 0);
  EXPECT_EQ(out.Failed, 2);
  EXPECT_EQ(out.Skipped, 1);
  // What the fallback did reach: sensor 1, now holding the image and running it.
  const auto r = bus_.Report(1);
  EXPECT_EQ(r.mode, "application");
  EXPECT_TRUE(r.checksumMatches);
  EXPECT_TRUE(std::equal(sFwImageInfo.Data, sFwImageInfo.Data + sFwImageInfo.Size, r.flash.begin()));
}

struct FallbackCase {
  const char* name;
  friend void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }
  std::vector<seedsim::SensorConfig> sensors;
  int address;
  std::vector<Piece> result;  // between the heading and the end marker
  int loaded;
  std::uint8_t holder;        // the sensor that must hold the image afterwards; 0 none
  bool checkedAfterLoad;      // a Modbus read of the address follows the bootloader's exit
};

class RunFallback : public Run, public ::testing::WithParamInterface<FallbackCase> {};

bool IsBootloaderExit(const std::vector<std::uint8_t>& b) { return b.size() == 3 && b[1] == 0x01; }
bool IsRegisterRead(const std::vector<std::uint8_t>& b, int address) {
  return b.size() == 8 && b[0] == address && b[1] == 0x03;
}

TEST_P(RunFallback, OnlyTheAddressItselfProvesALoad) {
  const auto& c = GetParam();
  StartBus(c.sensors);
  UseBus();
  sProtoSettings.LogDebug = false;
  const auto out = Go(c.address, c.address, false);
  std::vector<Piece> expected = {kStart, StartNote(out), Heading(c.address)};
  expected.insert(expected.end(), c.result.begin(), c.result.end());
  expected.push_back(kEnd);
  EXPECT_EQ(Pieces(view_.log), expected);
  EXPECT_EQ(out.Loaded, c.loaded);
  if (c.holder) {
    const auto r = bus_.Report(c.holder);
    EXPECT_TRUE(r.checksumMatches);
    EXPECT_TRUE(std::equal(sFwImageInfo.Data, sFwImageInfo.Data + sFwImageInfo.Size, r.flash.begin()));
  }
  // After the exit: register reads of the address when it is checked, nothing otherwise.
  const auto requests = Requests();
  const auto exit = std::find_if(requests.rbegin(), requests.rend(),
                                 [](const WireRequest& w) { return IsBootloaderExit(w.bytes); });
  if (c.holder) {
    ASSERT_NE(exit, requests.rend());
    const auto after = std::vector<WireRequest>(exit.base(), requests.end());
    if (c.checkedAfterLoad) {
      ASSERT_FALSE(after.empty());
      for (const auto& w : after) EXPECT_TRUE(IsRegisterRead(w.bytes, c.address));
    } else {
      EXPECT_TRUE(after.empty()) << after.size() << " requests after the exit";
    }
  }
}

const Piece kLoadedHere{" Датчик отвечал по стандартному адресу 1; после загрузки он отвечает по адресу 4.\n",
                        eLogKind::Step};

INSTANTIATE_TEST_SUITE_P(
    Cases, RunFallback,
    ::testing::Values(
        // The recovery: a sensor stuck in its bootloader at the standard address, asked at its own.
        FallbackCase{"StuckSensorAnswersAtItsAddressAfterTheLoad", {StuckAtStd(4)}, 4, {kLoadedHere, kLoaded}, 1, 4, true},
        // Nobody at 2: the image went to sensor 1, and 2 is not reported as loaded.
        FallbackCase{"NobodyAtTheAddress",
                     {[] {
                       auto c = QuickSensor(1);
                       c.startInBootloader = true;
                       return c;
                     }()},
                     2,
                     {{" ПО записано в датчик, ответивший по стандартному адресу 1, но по адресу 2 датчик не отвечает.\n\n",
                       eLogKind::Failure}},
                     0,
                     1,
                     true},
        // Asked at the standard address, found in its bootloader: proven by its application too.
        FallbackCase{"InItsBootloaderAtTheStandardAddress",
                     {[] {
                       auto c = QuickSensor(1);
                       c.startInBootloader = true;
                       return c;
                     }()},
                     1,
                     {{" Датчик отвечал из загрузчика; после загрузки он отвечает по адресу 1.\n", eLogKind::Step},
                      kLoaded},
                     1,
                     1,
                     true},
        // Asked at the standard address, another sensor's bootloader answered there: that one
        // was loaded, and address 1 is not reported as loaded.
        FallbackCase{"AnotherSensorsBootloaderAtTheStandardAddress",
                     {StuckAtStd(3)},
                     1,
                     // At address 1 the standard address is its own: the sensor that answered
                     // there is silent now, nothing speaks of another one.
                     {{" ПО записано, но датчик не запустил его: по адресу 1 он не отвечает.\n", eLogKind::Failure},
                      LeftInBootloader(1),
                      kLoadFailed},
                     0,
                     3,
                     true},
        // Its application answered at its own address, but its bootloader cannot be reached;
        // the load found another sensor's bootloader at the standard address, and the address
        // itself, asked afterwards, is silent.
        FallbackCase{"ApplicationAnsweredButTheLoadWentThroughTheStandardAddress",
                     {[] {
                        auto c = QuickSensor(4);
                        c.boot.baud = 115200;  // neither the given settings nor the standard ones
                        return c;
                      }(),
                      StuckAtStd(7)},
                     4,
                     {{" ПО записано в датчик, ответивший по стандартному адресу 1, но по адресу 4 датчик не отвечает.\n\n",
                       eLogKind::Failure}},
                     0,
                     7,
                     true},
        // Every load ends with the address read: the sensor seen running the image.
        FallbackCase{"TheAddressIsTheStandardOne", {QuickSensor(1)}, 1, {kLoaded}, 1, 1, true},
        FallbackCase{"NormalPath", {QuickSensor(5)}, 5, {kLoaded}, 1, 5, true},
        // Another type found only at the standard address says where the answer came from.
        FallbackCase{"OtherTypeOnlyAtTheStandardAddress",
                     {StuckAtStd(1, 0x0700)},
                     3,
                     {{" Ответил датчик по стандартному адресу 1, а не по адресу 3.\n", eLogKind::Step}, kOtherType},
                     0,
                     0,
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a small fault campaign -------------------------------------------------------------

// Random buses of up to three sensors with random faults and states; whatever happens, an
// address reported as loaded has a sensor of its own that runs the image.
class RunCampaign : public Run, public ::testing::WithParamInterface<unsigned> {};

seedsim::SensorConfig RandomSensor(std::mt19937& rng, std::uint8_t address) {
  auto c = QuickSensor(address, rng() % 4 == 0 ? 0x0700 : 0x0600);
  c.startInBootloader = rng() % 3 == 0;
  c.bootAddress = static_cast<seedsim::BootAddress>(rng() % 3);
  if (rng() % 4 == 0) c.app.baud = 19200;
  auto& f = c.faults;
  for (int n = static_cast<int>(rng() % 3); n > 0; --n) {
    switch (rng() % 9) {
      case 0: f.silent = true; break;
      case 1: f.badCrcReply = 1 + static_cast<int>(rng() % 6); break;
      case 2: f.modbusException = true; break;
      case 3: f.wrongAddressReply = 1; break;
      case 4: f.splitPieces = 3, f.splitGapMs = 5; break;
      case 5: f.delayMs = 40; break;
      case 6: f.babble = true, f.babbleLimit = 4096; break;
      case 7: f.writeErrorAtPage = 1 + static_cast<int>(rng() % 16); break;
      case 8: f.powerLossAfterPages = 1 + static_cast<int>(rng() % 16); break;
    }
  }
  return c;
}

TEST_P(RunCampaign, NoAddressReadsLoadedWithoutItsOwnSensorRunningTheImage) {
  std::mt19937 rng(GetParam());
  std::vector<seedsim::SensorConfig> sensors;
  for (std::uint8_t a = 1; a <= 3; ++a)
    if (rng() % 4 != 0) sensors.push_back(RandomSensor(rng, a));
  StartBus(sensors);
  UseBus();
  sProtoSettings.LogDebug = false;
  const auto out = Go(1, 3, true);

  ASSERT_EQ(out.Records.size(), 3u);
  for (const auto& rec : out.Records) {
    if (rec.Outcome != eAddrOutcome::Loaded) continue;
    const int address = rec.Address;
    SCOPED_TRACE("address " + std::to_string(address));
    ASSERT_TRUE(std::any_of(sensors.begin(), sensors.end(), [&](const auto& c) { return c.address == address; }));
    const auto r = bus_.Report(static_cast<std::uint8_t>(address));
    EXPECT_EQ(r.mode, "application");
    EXPECT_TRUE(r.checksumMatches);
    EXPECT_TRUE(std::equal(sFwImageInfo.Data, sFwImageInfo.Data + sFwImageInfo.Size, r.flash.begin()));
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RunCampaign, ::testing::Range(1u, 9u));

}  // namespace

namespace {

// ---- what a run's log says of itself and of a failed load --------------------------------

TEST(RunStartText, NamesThePortTheStartAndTheImage) {
  sRunInfo info;
  info.Port = "COM5";
  info.Started = "2026-05-14 09:30:00";
  info.FwDevId = 0x0A01;
  info.FwVersion = 0x0102;
  struct Case {
    const char* port;
    const char* file;
    const char* text;
  } cases[] = {
      {"COM5", "", "Порт COM5; начало 2026-05-14 09:30:00; ПО встроенное: тип датчика 0x0A01, версия 1.2 (0x0102)"},
      {"/dev/ttyUSB0", "/home/t/прошивки/fw 2.bin",
       "Порт /dev/ttyUSB0; начало 2026-05-14 09:30:00; ПО из файла «fw 2.bin»: тип датчика 0x0A01, версия 1.2 (0x0102)"},
      {"COM12", "C:\\ПО\\seed.bin",
       "Порт COM12; начало 2026-05-14 09:30:00; ПО из файла «seed.bin»: тип датчика 0x0A01, версия 1.2 (0x0102)"},
      {"", "", "Порт не выбран; начало 2026-05-14 09:30:00; ПО встроенное: тип датчика 0x0A01, версия 1.2 (0x0102)"},
  };
  for (const Case& c : cases) {
    info.Port = c.port;
    info.FwFile = c.file;
    EXPECT_EQ(RunStartText(info), c.text) << c.port;
  }
}

// A load, a census and a load whose port does not open: each start marker, exactly as it was,
// then one grey line naming this port, the start the report gives and the embedded image.
TEST_F(Run, EveryStartMarkerIsFollowedByTheRunsPortStartAndImage) {
  StartBus({Sensor(1, 0x0700)});
  UseBus();
  sProtoSettings.LogDebug = false;
  char type[8];
  std::snprintf(type, sizeof type, "%04X", static_cast<unsigned>(sFwImageInfo.DevId));
  const std::string image = std::string("; ПО встроенное: тип датчика 0x") + type + ", версия " +
                            FwVersionText(sFwImageInfo.Version);
  auto check = [&](const std::string& marker, const std::string& port, const std::vector<sAddressRecord>& records) {
    const auto pieces = Pieces(view_.log);
    ASSERT_GE(pieces.size(), 2u) << view_.log.text();
    EXPECT_EQ(pieces[0], (Piece{marker, eLogKind::Heading}));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(pieces[1], (Piece{"Порт " + port + "; начало " + records[0].Run.Started + image + "\n", eLogKind::Step}));
    EXPECT_EQ(LogLookOf(pieces[1].kind).Color, clBtnShadow) << "the window shows it grey";
    EXPECT_EQ(std::count(pieces.begin(), pieces.end(), pieces[1]), 1);
  };
  {
    SCOPED_TRACE("load");
    check(kStart.body, bus_.PortPath(), Go(1, 1, false).Records);
  }
  view_.log.clear();
  {
    SCOPED_TRACE("census");
    check("---------- Опрос шины ----------\n", bus_.PortPath(), Census(1, 2).Records);
  }
  view_.log.clear();
  sProtoSettings.ComPort = "/dev/seedflash-no-such-port";
  {
    SCOPED_TRACE("port not opened");
    check(kStart.body, "/dev/seedflash-no-such-port", Go(1, 1, false).Records);
  }
}

// A load that fails inside the bootloader says why before it says where the sensor is, once:
// the worker's own red line (detailed log) is not repeated.
struct CauseCase {
  const char* name;
  friend void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }
  bool debug;
  bool refusedWrite;  // the 2nd page write refused; else page writes go unanswered
  const char* cause;  // the line before the bootloader line
};

class RunCause : public Run, public ::testing::WithParamInterface<CauseCase> {};

TEST_P(RunCause, TheCauseStandsAboveTheBootloaderLineOnce) {
  const CauseCase& c = GetParam();
  auto s = Sensor(1);
  if (c.refusedWrite)
    s.faults.writeErrorAtPage = 2;
  else
    s.faults.muteBootCommand = 5;
  StartBus({s});
  UseBus();
  sProtoSettings.LogDebug = c.debug;
  if (!c.refusedWrite) sProtoSettings.ProtoTryCnt = 1;  // one unanswered write is enough
  const auto out = Go(1, 1, false);
  ASSERT_EQ(out.Records.size(), 1u);
  EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Failed);
  // Written by the run (" text") or by the worker ("text"): the same line either way.
  auto trimmed = [](const std::string& t) { return ReasonText(t); };
  const std::string cause = trimmed(c.cause[0] ? c.cause : FailedAtPage(2).body);
  const auto pieces = Pieces(view_.log);
  std::vector<std::size_t> at;
  std::size_t bootloaderAt = pieces.size();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (trimmed(pieces[i].body) == cause) at.push_back(i);
    if (pieces[i] == LeftInBootloader(1)) bootloaderAt = i;
  }
  ASSERT_LT(bootloaderAt, pieces.size()) << view_.log.text();
  ASSERT_EQ(at.size(), 1u) << view_.log.text();
  EXPECT_LT(at[0], bootloaderAt) << view_.log.text();
  EXPECT_EQ(pieces[at[0]].kind, eLogKind::Failure);
  // The report says the same.
  EXPECT_EQ(out.Records[0].Reason.rfind(cause, 0), 0u) << out.Records[0].Reason;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunCause,
    ::testing::Values(CauseCase{"RefusedWriteShortLog", false, true, ""},
                      CauseCase{"RefusedWriteDetailedLog", true, true, ""},
                      CauseCase{"UnansweredWriteShortLog", false, false, " Не удалось сохранить странцу прошивки!\n"},
                      CauseCase{"UnansweredWriteDetailedLog", true, false, "Не удалось сохранить странцу прошивки!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
