/*
 * Runs RunSerialUpgrade against a simulated bus and compares what it wrote to the view, piece by
 * piece, with the expected text, colour, size and style. The Run fixture prepares the firmware
 * image and a short pause; a test then starts its sensors, puts the simulator's port into the
 * global sProtoSettings, sets LogDebug and calls Go. During a run, control comes back to the test
 * through RecordingView::ProcessMessages, where the onMessages hook can count calls or request a
 * cancel. Afterwards the tests check the returned counts, the view's last state and the
 * simulator's own report of each sensor.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "run/UpgradeRunUnit.h"
#include "testkit/RecordingLog.h"
#include "tests/workers/SimFixture.h"

namespace {

// The window as the run sees it: records what it was told and serves the workers' lines.
class RecordingView : public IUpgradeView {
public:
  void SetInputsEnabled(bool e) override { inputsEnabled = e; }
  void SetProgressVisible(bool v) override { progressVisible = v; }
  // Keeps the whole sequence as well as the latest value: the sequence proves that progress does
  // not fall, the latest value lets a hook act at a chosen point.
  void SetProgress(int p) override {
    progress.push_back(p);
    lastProgress = p;
  }
  void SetCancelVisible(bool v) override { cancelVisible = v; }
  void SetCancelEnabled(bool e) override { cancelEnabled = e; }
  // The hook runs before CheckSynchronize, so it sees the log as it stood before this call serves
  // what the workers have waiting. Without the CheckSynchronize call their lines would not be
  // served here.
  void ProcessMessages() override {
    ++processed;
    if (onMessages) onMessages(*this);
    CheckSynchronize();
  }
  ILogView& Log() override { return log; }

  RecordingLog log;
  bool inputsEnabled = true, progressVisible = false, cancelVisible = false, cancelEnabled = false;
  // lastProgress starts at -1, below any real percentage, so a hook's threshold cannot be met
  // before the first report.
  int lastProgress = -1, processed = 0;
  std::vector<int> progress;
  // May stay empty; ProcessMessages tests it first. It receives the view, so a hook that needs
  // nothing else can be a lambda without captures.
  std::function<void(RecordingView&)> onMessages;
};

struct Piece {
  std::string body;  // text without its time stamp
  std::uint32_t color;
  int size;
  std::uint8_t style;
  // Compares all four members, so the right words in the wrong colour or size still fail a test.
  bool operator==(const Piece&) const = default;
};

// Used by GoogleTest to print pieces that differ. The stream goes back to decimal after the colour
// so that the size is not printed in hex, and the style is cast because a uint8_t would print as a
// character.
std::ostream& operator<<(std::ostream& os, const Piece& p) {
  return os << '"' << p.body << "\" color=" << std::hex << p.color << std::dec << " size=" << p.size
            << " style=" << int(p.style);
}

// Drops the time stamps, which differ from run to run, so that whole logs can be compared for
// equality.
std::vector<Piece> Pieces(const RecordingLog& log) {
  std::vector<Piece> out;
  for (const auto& p : log.pieces()) out.push_back({StripStamp(p.text), p.color, p.size, p.style});
  return out;
}

class Run : public SimBusTest {
protected:
  // The base fixture is set up first. A failed image preparation is fatal here, which keeps
  // GoogleTest from running the test body. One pause step of 10 ms stands in for the built-in 30
  // steps of 100 ms, saving about three seconds a test.
  void SetUp() override {
    SimBusTest::SetUp();
    std::string caption;
    ASSERT_TRUE(PrepareFwImage(caption, nullptr));
    timing_.PauseSteps = 1;
    timing_.PauseStepMs = 10;
  }
  // Call it after StartBus, as the tests here do, since the path comes from the bus.
  void UseBus() { sProtoSettings.ComPort = bus_.PortPath(); }
  // Passes the fixture's short timing_; a test that wants the built-in timing has to call
  // RunSerialUpgrade itself.
  sRunOutcome Go(int first, int last, bool serial) { return RunSerialUpgrade(view_, first, last, serial, timing_); }
  RecordingView view_;
  sRunTiming timing_;
};

// These pieces are matched exactly, including leading spaces and the number of line ends: a result
// ends in two, which leaves an empty line after it.
const Piece kStart{"---------- Начало процесса ----------\n", clBlack, 10, fsBold};
const Piece kEnd{"---------- Конец процесса -----------\n\n", clBlack, 10, fsBold};
Piece Heading(int a) { return {"Датчик № " + std::to_string(a) + "\n", clBlack, 8, 0}; }
const Piece kLoaded{" ПО загружено.\n\n", clGreen, 8, 0};
const Piece kOtherType{" Другой тип датчика. Загрузка ПО не требуется.\n\n", clGreen, 8, 0};
const Piece kNoLink{" Сбой! Нет связи.\n\n", clRed, 8, 0};
const Piece kLoadFailed{" Процесс загрузки прошивки в устройство завершен с ошибкой.\n\n", clRed, 8, 0};
const Piece kSerialDone{" Процесс серийной загрузки ПО завершен.\n", clBlack, 8, 0};

// One address for each outcome: 1 has type 0x0600 and is loaded, 2 has type 0x0700 and is skipped,
// 3 has no sensor and fails. Each therefore also gets its own summary line.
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
      Heading(1),
      kLoaded,
      Heading(2),
      kOtherType,
      Heading(3),
      kNoLink,
      kSerialDone,
      {"  ПО удачно загружено: 1 / \n", clGreen, 10, fsBold},
      {"  Загрузка ПО не требуется: 2 / \n", clGreen, 10, fsBold},
      {"  Неудалось загрузить ПО: 3 / \n", clRed, 10, fsBold},
      kEnd,
  };
  EXPECT_EQ(Pieces(view_.log), expected);
  // The log's lines: the table's sixteen, with its empty lines.
  std::string text = view_.log.text();
  // Counts line ends: the start, three headings, the serial line and three summaries give 8, and
  // the three results and the end marker give two each, 8 more.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);

  const auto r = bus_.Report(1);
  EXPECT_TRUE(r.checksumMatches);
  // Compares the flash from its first byte over the image's size only; what lies beyond the image
  // is not looked at.
  EXPECT_TRUE(std::equal(sFwImageInfo.Data, sFwImageInfo.Data + sFwImageInfo.Size, r.flash.begin()));
  EXPECT_EQ(bus_.Report(2).pagesWritten, 0);

  // Idle again: inputs back, bar and cancel hidden.
  EXPECT_TRUE(view_.inputsEnabled);
  EXPECT_FALSE(view_.progressVisible);
  EXPECT_FALSE(view_.cancelVisible);
  // Fatal on an empty sequence, because front() on the next line needs an element.
  ASSERT_FALSE(view_.progress.empty());
  EXPECT_EQ(view_.progress.front(), 0);
  for (int p : view_.progress) EXPECT_LE(p, 100);
  // Progress covers the whole range of addresses, so it must not drop back when the next address
  // starts.
  EXPECT_TRUE(std::is_sorted(view_.progress.begin(), view_.progress.end()));
}

struct SingleCase {
  const char* name;
  // GoogleTest finds this by argument lookup and shows the case's name instead of the struct's
  // bytes.
  friend void PrintTo(const SingleCase& c, std::ostream* os) { *os << c.name; }
  std::uint16_t type;    // 0: nobody at the address
  // Page at which the simulated sensor reports a write error; the Loaded case passes 0 and still
  // succeeds.
  int writeErrorAt;
  Piece result;
  int loaded, skipped, failed;
};

class RunSingle : public Run, public ::testing::WithParamInterface<SingleCase> {};

TEST_P(RunSingle, ResultThenEndMarker) {
  const auto& c = GetParam();
  std::vector<seedsim::SensorConfig> sensors;
  // With type 0 the list stays empty, so the bus runs but nothing answers at address 4.
  if (c.type) {
    auto s = Sensor(4, c.type);
    s.faults.writeErrorAtPage = c.writeErrorAt;
    sensors.push_back(s);
  }
  StartBus(sensors);
  UseBus();
  sProtoSettings.LogDebug = false;
  const auto out = Go(4, 9, false);  // the last address does not matter in single mode
  // Equality of the whole log also proves that single mode writes neither the serial line nor a
  // summary, and no heading for 5 to 9.
  EXPECT_EQ(Pieces(view_.log), (std::vector<Piece>{kStart, Heading(4), c.result, kEnd}));
  EXPECT_EQ(out.Loaded, c.loaded);
  EXPECT_EQ(out.Skipped, c.skipped);
  EXPECT_EQ(out.Failed, c.failed);
  EXPECT_FALSE(view_.cancelVisible);
}

// 0x0601 differs from the loadable 0x0600 only in its low byte and must still be skipped, so the
// full 16-bit type has to be compared. The last argument makes the case's name part of the test's
// name.
INSTANTIATE_TEST_SUITE_P(Cases, RunSingle,
                         ::testing::Values(SingleCase{"NoAnswer", 0, 0, kNoLink, 0, 0, 1},
                                           SingleCase{"OtherType", 0x0700, 0, kOtherType, 0, 1, 0},
                                           SingleCase{"OtherTypeInTheLowByte", 0x0601, 0, kOtherType, 0, 1, 0},
                                           SingleCase{"Loaded", 0x0600, 0, kLoaded, 1, 0, 0},
                                           SingleCase{"LoadFailed", 0x0600, 3, kLoadFailed, 0, 0, 1}),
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
  // The heading of address 1 divides the calls: those made before it is in the log belong to the
  // pause, later ones are polls of the worker.
  view_.onMessages = [&](RecordingView& v) {
    if (v.log.text().find("Датчик № 1") == std::string::npos) {
      ++pauseCalls;
      return;
    }
    const auto now = Clock::now();
    if (pollCalls++ == 0) firstPoll = now;
    lastPoll = now;
  };
  const auto t0 = Clock::now();
  // Leaves out the timing argument, so the default applies instead of the fixture's timing_.
  const auto out = RunSerialUpgrade(view_, 1, 1, false);
  EXPECT_EQ(out.Failed, 1);
  EXPECT_EQ(pauseCalls, 30);
  ASSERT_GE(pollCalls, 10);
  // Thirty sleeps of 100 ms came before the first poll.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(firstPoll - t0).count(), 2990);
  // At most one poll per 10 ms (a loaded machine only makes them rarer).
  const auto pollSpan = std::chrono::duration_cast<std::chrono::milliseconds>(lastPoll - firstPoll).count();
  // The extra 1 makes up for the fractions cut off by the division and the millisecond cast: a
  // span of 509 ms allows 50 + 1 = 51 intervals between polls.
  EXPECT_LE(pollCalls - 1, pollSpan / 10 + 1) << pollCalls << " polls in " << pollSpan << " ms";
}

TEST_F(Run, EveryAddressLoadedGivesOnlyTheLoadedSummary) {
  StartBus({Sensor(3), Sensor(4), Sensor(5)});
  UseBus();
  sProtoSettings.LogDebug = false;
  Go(3, 5, true);
  const auto pieces = Pieces(view_.log);
  // Fatal when too short, since the unsigned size would wrap in the subtractions below.
  ASSERT_GE(pieces.size(), 3u);
  EXPECT_EQ(pieces[pieces.size() - 3], kSerialDone);
  // Standing directly between the serial line and the last piece, this leaves no room for a
  // skipped or failed summary.
  EXPECT_EQ(pieces[pieces.size() - 2], (Piece{"  ПО удачно загружено: 3 / 4 / 5 / \n", clGreen, 10, fsBold}));
  for (int a : {3, 4, 5}) EXPECT_TRUE(bus_.Report(static_cast<std::uint8_t>(a)).checksumMatches) << a;
}

TEST_F(Run, CancelDuringThePauseStillHandlesTheFirstAddress) {
  StartBus({Sensor(1, 0x0700), Sensor(2, 0x0700)});
  UseBus();
  sProtoSettings.LogDebug = false;
  // More steps than the fixture's single one, so that the hook runs several times before the first
  // address.
  timing_.PauseSteps = 5;
  view_.onMessages = [](RecordingView& v) {
    // Asks only while the button is enabled; the test expects it to be disabled once the run is
    // over.
    if (v.cancelEnabled) RequestCancel(v);
  };
  const auto out = Go(1, 2, true);
  EXPECT_FALSE(view_.cancelEnabled);
  EXPECT_EQ(Pieces(view_.log), (std::vector<Piece>{kStart, Heading(1), kOtherType, kSerialDone,
                                                   {"  Загрузка ПО не требуется: 1 / \n", clGreen, 10, fsBold},
                                                   kEnd}));
  EXPECT_EQ(out.Skipped, 1);
}

TEST_F(Run, CancelDuringALoadFinishesItAndStartsNoFurtherAddress) {
  StartBus({Sensor(1), Sensor(2)});
  UseBus();
  sProtoSettings.LogDebug = false;
  view_.onMessages = [](RecordingView& v) {
    // Waiting for progress above 20 puts the request inside the first sensor's load rather than in
    // the pause.
    if (v.cancelEnabled && v.lastProgress > 20) RequestCancel(v);
  };
  const auto out = Go(1, 2, true);
  EXPECT_EQ(out.Loaded, 1);
  EXPECT_TRUE(bus_.Report(1).checksumMatches);
  // Stricter than counting pages: not even an identification request may have reached address 2.
  EXPECT_EQ(bus_.Report(2).requestsSeen, 0);
  const auto pieces = Pieces(view_.log);
  EXPECT_EQ(pieces[2], kLoaded);
  EXPECT_EQ(pieces[3], kSerialDone);
}

// No bus is started and the port does not exist. The run must end before any address heading,
// write no serial summary, and still give the inputs back.
TEST_F(Run, PortTestFailure) {
  sProtoSettings.ComPort = "/dev/seedflash-no-such-port";
  const auto out = Go(1, 3, true);
  EXPECT_TRUE(out.PortFailed);
  EXPECT_EQ(Pieces(view_.log),
            (std::vector<Piece>{kStart, {"Не удалось подключиться к COM-порту! Проверь настройки.\n", clRed, 8, 0}, kEnd}));
  EXPECT_TRUE(view_.inputsEnabled);
  EXPECT_FALSE(view_.progressVisible);
  EXPECT_FALSE(view_.cancelVisible);
}

// A range of 5 to 2 is treated as 5 alone, and its progress must stay within 0 to 100 although the
// last address is below the first.
TEST_F(Run, LastAddressBelowTheFirstHandlesTheFirstAlone) {
  StartBus({Sensor(5, 0x0700)});
  UseBus();
  sProtoSettings.LogDebug = false;
  const auto out = Go(5, 2, true);
  EXPECT_EQ(out.Skipped, 1);
  const auto pieces = Pieces(view_.log);
  EXPECT_EQ(pieces[1], Heading(5));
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
  // Looks for a piece anywhere in the log, so these checks depend neither on the order of the
  // debug lines nor on what else is written.
  auto has = [&](const Piece& p) { return std::find(pieces.begin(), pieces.end(), p) != pieces.end(); };
  EXPECT_TRUE(has({"Получение идентификатора типа устройства...\n", clBlack, 8, 0}));
  EXPECT_TRUE(has({"Получение идентификатора типа устройства завершено. Код завершения:0\n", clBlue, 8, 0}));
  EXPECT_TRUE(has({" Процесс получения идентификатора типа устройства успешно завершен.\n", clGreen, 8, 0}));
  EXPECT_TRUE(has({"Идентификатор устройства: 0x0700\n", clBtnShadow, 8, 0}));
  EXPECT_TRUE(has(kOtherType));
}

}  // namespace
