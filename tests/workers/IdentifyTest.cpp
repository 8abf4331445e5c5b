/*
 * Checks how a sensor's type is found: which requests go out, at which address and speed, how
 * often, and what is logged. The Identify tests run the worker thread against a simulated bus,
 * then compare its status, progress and log with the frames the bus recorded. M1 and M2 are
 * register reads at the given and at the standard settings; B1 to B4 are bootloader requests at
 * the job's own and the standard address. Silence moves the search on to the next step, while a
 * refusal or a garbled answer ends it. The RouteSteps tests at the end need no bus: they check the
 * computed order of those steps directly.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "testkit/RecordingLog.h"
#include "testkit/SimFixture.h"
#include "workers/IdentifyWorkerUnit.h"

namespace {

using Lines = std::vector<std::pair<std::string, eLogKind>>;

// Pairs each text with its kind by index, so bodies() and pieces() must run in step.
Lines Logged(const RecordingLog& log) {
  Lines out;
  const auto bodies = log.bodies();
  const auto pieces = log.pieces();
  for (std::size_t i = 0; i < bodies.size(); ++i) out.emplace_back(bodies[i], pieces[i].kind);
  return out;
}

// Requests of one kind: Modbus read (function 3) or bootloader read-identifier (0xFD).
int Count(const std::vector<WireRequest>& reqs, std::uint8_t fn, std::uint8_t address, std::int32_t baud) {
  // Speed is part of the match because the same bytes are sent at more than one link setting.
  int n = 0;
  for (const auto& r : reqs)
    if (r.bytes.size() >= 2 && r.bytes[1] == fn && r.bytes[0] == address && r.baud == baud) ++n;
  return n;
}

class Identify : public SimBusTest {
protected:
  int Run(sProtoConParams* p, std::uint8_t address) {
    w_.StartJob(p, address, &log_);
    // Read between StartJob and WaitFor: 1 stands for a job still under way, and the final 0 or 2
    // is read after the wait.
    EXPECT_EQ(w_.Status, 1);
    w_.WaitFor();
    return w_.Status;
  }
  TProtoGetDevIdThread w_;
  RecordingLog log_;
};

TEST_F(Identify, AnsweredAtOnce) {
  StartBus({Sensor(1)});
  auto p = Params();
  EXPECT_EQ(Run(&p, 1), 0);
  EXPECT_EQ(w_.Progress, 30);
  EXPECT_EQ(w_.DevId, 0x0600);
  const Lines expected = {
      {"Начало функции получения идентификатора устройства.", eLogKind::Step},
      {"Пытаемся вычитать идентификатор устройства с указанными настройками связи", eLogKind::Step},
      {"Запрос регистра содержащего идентификатор устройства", eLogKind::Request},
      {" [ Успех ]", eLogKind::Success},
      {"Идентификатор устройства: 0x0600", eLogKind::Step},
      {"Завершение функции получения идентификатора устройства.", eLogKind::Step},
  };
  EXPECT_EQ(Logged(log_), expected);
  for (const auto& piece : log_.pieces()) {
    EXPECT_EQ(LogLookOf(piece.kind).Size, 8);
    EXPECT_EQ(LogLookOf(piece.kind).Style, 0);
  }
  const auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The last two bytes are the Modbus checksum, low byte first.
  EXPECT_EQ(reqs[0].bytes, (std::vector<std::uint8_t>{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
}

TEST_F(Identify, ApplicationAtTheStandardSettingsAnswersInM2) {
  auto s = Sensor(4);
  s.app = {19200, 1, 0};
  // The bootloader would answer at these settings too, so the absence of 0xFD requests shows that
  // the register read alone was enough.
  s.boot = s.app;
  StartBus({s});
  auto p = Params();
  EXPECT_EQ(Run(&p, 4), 0);
  EXPECT_EQ(w_.DevId, 0x0600);
  EXPECT_EQ(w_.Progress, 30);
  EXPECT_FALSE(w_.AnsweredByBootloader);
  EXPECT_EQ(w_.Answered.Address, 4);
  EXPECT_EQ(w_.Answered.BaudRate, 19200);
  const auto reqs = Requests();
  // Three unanswered attempts at the given speed, then one answered at the standard speed: 3 + 1 =
  // 4 requests.
  EXPECT_EQ(Count(reqs, 0x03, 4, 250000), 3);
  EXPECT_EQ(Count(reqs, 0x03, 4, 19200), 1);
  EXPECT_EQ(reqs.size(), 4u);  // no bootloader request
  EXPECT_EQ(bus_.Report(4).mode, "application");
}

TEST_F(Identify, SilentAddressWithOwnSettingsTriesEveryFallback) {
  // A sensor is present but at address 2, and none of the steps for address 7 asks there.
  StartBus({Sensor(2)});
  auto p = Params();
  EXPECT_EQ(Run(&p, 7), 2);
  EXPECT_EQ(w_.Progress, 90);
  const auto reqs = Requests();
  EXPECT_EQ(Count(reqs, 0x03, 7, 250000), 3);
  EXPECT_EQ(Count(reqs, 0x03, 7, 19200), 3);
  EXPECT_EQ(Count(reqs, 0xFD, 7, 19200), 3);    // B1
  EXPECT_EQ(Count(reqs, 0xFD, 1, 19200), 3);    // B2
  EXPECT_EQ(Count(reqs, 0xFD, 7, 250000), 3);   // B3
  EXPECT_EQ(Count(reqs, 0xFD, 1, 250000), 3);   // B4
  // Six steps of three attempts each: two register reads and four bootloader requests, 6 x 3 = 18.
  EXPECT_EQ(reqs.size(), 18u);
  const auto lines = Logged(log_);
  // Without this guard, size() - 2 on a shorter log would wrap around to a huge index.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], (std::pair<std::string, eLogKind>{" Вычитать идентификатор устройства неудалось!", eLogKind::Failure}));
  EXPECT_EQ(lines.back().first, "Завершение функции получения идентификатора устройства.");
}

TEST_F(Identify, SilentAddressWithStandardSettingsStopsAfterB2) {
  StartBus({});
  // The given settings are already the standard ones, so M2, B3 and B4 would repeat earlier
  // requests and drop out. That leaves M1, B1 and B2, 3 x 3 = 9 requests, and progress ends at 60
  // instead of 90.
  auto p = Params(19200);
  EXPECT_EQ(Run(&p, 7), 2);
  EXPECT_EQ(w_.Progress, 60);
  const auto reqs = Requests();
  EXPECT_EQ(Count(reqs, 0x03, 7, 19200), 3);
  EXPECT_EQ(Count(reqs, 0xFD, 7, 19200), 3);
  EXPECT_EQ(Count(reqs, 0xFD, 1, 19200), 3);
  EXPECT_EQ(reqs.size(), 9u);
}

TEST_F(Identify, SensorHeldInBootloaderAtStandardAddressFoundInB2) {
  auto s = Sensor(4, 0x0600);
  s.startInBootloader = true;
  s.boot = {19200, 1, 0};
  s.bootAddress = seedsim::BootAddress::Standard;
  StartBus({s});
  auto p = Params();
  // The job asks for address 9, yet sensor 4 answers, because its bootloader listens at the
  // standard address. Success here therefore does not prove that a sensor has address 9.
  EXPECT_EQ(Run(&p, 9), 0);
  EXPECT_EQ(w_.Progress, 60);
  EXPECT_EQ(w_.DevId, 0x0600);
  const auto reqs = Requests();
  EXPECT_EQ(Count(reqs, 0xFD, 1, 19200), 1);
  // B3 would be the next step; no request of it may follow an answer in B2.
  EXPECT_EQ(Count(reqs, 0xFD, 9, 250000), 0);
}

// Noise is a failed attempt: the request goes again, like after a timeout.
TEST_F(Identify, BadChecksumOnFirstAnswerIsAskedAgain) {
  auto s = Sensor(1);
  // Garbles one reply, so the second request gets a good one; the next test uses -1 to garble them
  // all.
  s.faults.badCrcReply = 1;
  StartBus({s});
  auto p = Params();
  EXPECT_EQ(Run(&p, 1), 0);
  EXPECT_EQ(w_.DevId, 0x0600);
  EXPECT_EQ(Requests().size(), 2u);
  const auto lines = Logged(log_);
  const Lines expected = {
      {"Начало функции получения идентификатора устройства.", eLogKind::Step},
      {"Пытаемся вычитать идентификатор устройства с указанными настройками связи", eLogKind::Step},
      {"Запрос регистра содержащего идентификатор устройства", eLogKind::Request},
      {" [ Сбой  ]", eLogKind::Failure},
      {"Запрос регистра содержащего идентификатор устройства", eLogKind::Request},
      {" [ Успех ]", eLogKind::Success},
      {"Идентификатор устройства: 0x0600", eLogKind::Step},
      {"Завершение функции получения идентификатора устройства.", eLogKind::Step},
  };
  EXPECT_EQ(lines, expected);
}

// Garbled on every attempt: the step fails, and no fallback follows a garbled answer.
TEST_F(Identify, BadChecksumOnEveryAnswerEndsAfterTheAttempts) {
  auto s = Sensor(1);
  s.faults.badCrcReply = -1;
  StartBus({s});
  auto p = Params();
  EXPECT_EQ(Run(&p, 1), 2);
  // Silence at this point would have led on to M2 and the bootloader steps.
  EXPECT_EQ(Requests().size(), 3u) << "three attempts at the given settings, then nothing else";
}

// A well-formed refusal is an answer: not asked again.
TEST_F(Identify, ExceptionEndsAtOnce) {
  auto s = Sensor(1);
  s.faults.modbusException = true;
  StartBus({s});
  auto p = Params();
  EXPECT_EQ(Run(&p, 1), 2);
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(Identify, PortThatCannotBeOpened) {
  sProtoConParams p{"/dev/seedflash-no-such-port", 250000, 1, 0, &liveSettings_};
  EXPECT_EQ(Run(&p, 1), 2);
  // Progress stays at 0 because the port is opened before the first step.
  EXPECT_EQ(w_.Progress, 0);
  const Lines expected = {
      {"Начало функции получения идентификатора устройства.", eLogKind::Step},
      {"Неудалось подключиться к компорту!", eLogKind::Failure},
      {"Завершение функции получения идентификатора устройства.", eLogKind::Step},
  };
  EXPECT_EQ(Logged(log_), expected);
}

TEST_F(Identify, NoParameters) {
  EXPECT_EQ(Run(nullptr, 1), 2);
  // With null parameters the job ends without the closing line that a failed port opening still
  // logs.
  const Lines expected = {
      {"Начало функции получения идентификатора устройства.", eLogKind::Step},
      {"Некорректные парамерты ф-ции!", eLogKind::Failure},
  };
  EXPECT_EQ(Logged(log_), expected);
}

TEST_F(Identify, AttemptCountBelowOneStillTriesOnce) {
  StartBus({});
  // Zero is raised to one attempt per step; taken literally, nothing would be sent at all.
  sProtoSettings.ProtoTryCnt = 0;
  auto p = Params(19200);
  EXPECT_EQ(Run(&p, 7), 2);
  EXPECT_EQ(Requests().size(), 3u);  // M1, B1, B2 once each
}

TEST_F(Identify, WithoutLogViewOrDebugNothingIsWrittenAndTheSameRequestsGo) {
  StartBus({});
  auto p = Params(19200);
  sProtoSettings.LogDebug = false;
  EXPECT_EQ(Run(&p, 7), 2);
  EXPECT_TRUE(log_.pieces().empty());
  const auto quiet = Requests();
  // Requests() reads the recorded frames, so without clearing them the second run's list would
  // also hold the first run's requests.
  bus_.ClearFrames();

  // Detailed logging is back on, so this time the missing log view alone keeps the job quiet.
  sProtoSettings.LogDebug = true;
  TProtoGetDevIdThread noView;
  noView.StartJob(&p, 7, nullptr);
  noView.WaitFor();
  EXPECT_EQ(noView.Status, 2);
  const auto again = Requests();
  // Stops the test on unequal lengths, which would let the loop index past the end of the shorter
  // list.
  ASSERT_EQ(quiet.size(), again.size());
  for (std::size_t i = 0; i < quiet.size(); ++i) EXPECT_EQ(quiet[i].bytes, again[i].bytes);
}

// The order of addresses and link settings that identification, the load's link check and the
// address check walk. "own"/"std": the job's address or the standard one; "same"/"other": the
// link settings the fallbacks start from or the other ones.
struct StepCase {
  const char* name;
  std::uint8_t address;
  std::int32_t givenBaud;
  std::size_t inUse;  // the link step the port runs when the fallbacks begin
  sRouteOrder order;
  // Expected steps in the form Described() gives them, compared in order.
  std::vector<std::string> links, fallbacks;
};

// Gives, for example, "std other 1 250000/1/0": standard address, the other link settings, address
// 1, 250000 baud, parity 1, stop bits 0.
std::string Described(const sRouteStep& s) {
  return std::string(s.StdAddress ? "std " : "own ") + (s.OtherLink ? "other " : "same ") +
         std::to_string(s.Route.Address) + " " + std::to_string(s.Route.BaudRate) + "/" +
         std::to_string(s.Route.Parity) + "/" + std::to_string(s.Route.StopBits);
}

// GoogleTest finds this overload through the argument's type and prints the case name instead of
// raw bytes.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class RouteSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(RouteSteps, WalkTheFallbacksInTheirOrder) {
  const StepCase& c = GetParam();
  sProtoConParams given;
  given.BaudRate = c.givenBaud;
  given.Parity = 1;
  given.StopBits = 0;
  std::vector<std::string> links, fallbacks;
  // Kept in a variable because FallbackSteps works from this same list and inUse is an index into
  // it.
  const auto linkSteps = LinkSteps(c.address, given);
  for (const auto& s : linkSteps) links.push_back(Described(s));
  for (const auto& s : FallbackSteps(linkSteps, c.inUse, c.order)) fallbacks.push_back(Described(s));
  EXPECT_EQ(links, c.links);
  EXPECT_EQ(fallbacks, c.fallbacks);
}

const sRouteOrder kDefault{};
// The first flag asks the job's own address at both settings before the standard one, which then
// starts at the settings already in use. For address 7 the speeds run 19200, 250000, 250000,
// 19200.
const sRouteOrder kCensus{true, false};
// The second flag leaves out both steps at the standard address.
const sRouteOrder kCensusStdKnown{true, true};
const std::vector<std::string> kBothLinks = {"own same 7 250000/1/0", "own other 7 19200/1/0"};

// "Same" and "other" change meaning between the two lists: in links they are relative to the given
// settings, in fallbacks to the link at inUse. With inUse 1 the port stands at 19200, so 19200 is
// "other" in links but "same" in fallbacks. A census of the standard address itself drops the
// "std" steps, which would only repeat the "own" ones, while the default order keeps them.
INSTANTIATE_TEST_SUITE_P(
    Orders, RouteSteps,
    ::testing::Values(
        // The application silent at both settings: the bootloader from the standard settings on.
        StepCase{"after_both_links", 7, 250000, 1, kDefault, kBothLinks,
                 {"own same 7 19200/1/0", "std same 1 19200/1/0", "own other 7 250000/1/0", "std other 1 250000/1/0"}},
        // The load's request into the bootloader answered at the given settings.
        StepCase{"from_the_given_link", 7, 250000, 0, kDefault, kBothLinks,
                 {"own same 7 250000/1/0", "std same 1 250000/1/0", "own other 7 19200/1/0", "std other 1 19200/1/0"}},
        StepCase{"given_link_is_the_standard", 7, 19200, 0, kDefault, {"own same 7 19200/1/0"},
                 {"own same 7 19200/1/0", "std same 1 19200/1/0"}},
        // The standard address is asked even when it is the job's own.
        StepCase{"own_address_is_the_standard", 1, 250000, 1, kDefault,
                 {"own same 1 250000/1/0", "own other 1 19200/1/0"},
                 {"own same 1 19200/1/0", "std same 1 19200/1/0", "own other 1 250000/1/0", "std other 1 250000/1/0"}},
        StepCase{"census", 7, 250000, 1, kCensus, kBothLinks,
                 {"own same 7 19200/1/0", "own other 7 250000/1/0", "std other 1 250000/1/0", "std same 1 19200/1/0"}},
        StepCase{"census_standard_address_known", 7, 250000, 1, kCensusStdKnown, kBothLinks,
                 {"own same 7 19200/1/0", "own other 7 250000/1/0"}},
        StepCase{"census_at_the_standard_address", 1, 250000, 1, kCensus,
                 {"own same 1 250000/1/0", "own other 1 19200/1/0"}, {"own same 1 19200/1/0", "own other 1 250000/1/0"}},
        StepCase{"census_given_link_is_the_standard", 7, 19200, 0, kCensus, {"own same 7 19200/1/0"},
                 {"own same 7 19200/1/0", "std same 1 19200/1/0"}}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

}  // namespace
