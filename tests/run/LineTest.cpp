// Runs over a line that behaves like a technician's bench: an adapter that echoes, turnaround
// bytes, late replies, chunked delivery, an adapter pulled mid-load, a port another program holds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "proto/ReceptionUnit.h"
#include "run/UpgradeRunUnit.h"
#include "testkit/PortHolder.h"
#include "testkit/RunFixture.h"
#include "workers/IdentifyWorkerUnit.h"

namespace {

bool HasText(const RecordingLog& log, const std::string& part) {
  for (const auto& b : log.bodies())
    if (b.find(part) != std::string::npos) return true;
  return false;
}

class LineRun : public RunFixture {
protected:
  sRunOutcome Go(int first, int last) {
    UseBus();
    return RunFixture::Go(first, last, true);
  }
  bool FlashHoldsImage(std::uint8_t address) const {
    const auto r = bus_.Report(address);
    return r.flash.size() >= static_cast<std::size_t>(sFwImageInfo.Size) &&
           std::equal(sFwImageInfo.Data, sFwImageInfo.Data + sFwImageInfo.Size, r.flash.begin()) && r.checksumMatches &&
           r.mode == "application";
  }
};

struct LineCase {
  const char* name;
  friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
  seedsim::LineEffects line;
  int replyTimeoutMs;  // 0: the fixture's
};

seedsim::LineEffects Effects(std::function<void(seedsim::LineEffects&)> set) {
  seedsim::LineEffects l;
  set(l);
  return l;
}

class ExampleBus : public LineRun, public ::testing::WithParamInterface<LineCase> {};

// 1 matching, 2 another type, 3 nobody: the same outcome through every kind of line.
TEST_P(ExampleBus, GivesTheSameOutcomeAsOnACleanLine) {
  const LineCase& c = GetParam();
  if (c.replyTimeoutMs) sProtoSettings.ProtoDefaultTimeout = c.replyTimeoutMs;
  bus_.SetLine(c.line);
  StartBus({Sensor(1), Sensor(2, 0x0700)});
  const sRunOutcome out = Go(1, 3);
  ASSERT_EQ(out.Records.size(), 3u);
  EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Loaded);
  EXPECT_EQ(out.Records[1].Outcome, eAddrOutcome::Skipped);
  EXPECT_EQ(out.Records[2].Outcome, eAddrOutcome::Failed);
  EXPECT_EQ(out.Records[2].Reason.rfind("Сбой! Нет связи.", 0), 0u) << out.Records[2].Reason;
  EXPECT_TRUE(FlashHoldsImage(1));
  EXPECT_EQ(bus_.Report(2).pagesWritten, 0);
  EXPECT_TRUE(HasText(view_.log, " ПО загружено."));
  EXPECT_TRUE(HasText(view_.log, " Другой тип датчика. Загрузка ПО не требуется."));
  EXPECT_EQ(HasText(view_.log, "Адаптер возвращает отправленные байты (эхо); эхо отбрасывается."), c.line.echo)
      << "the echo is said in the short log exactly when there is one";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ExampleBus,
    ::testing::Values(LineCase{"clean", {}, 0},
                      LineCase{"echo", Effects([](auto& l) { l.echo = true; }), 0},
                      LineCase{"zero_before_every_reply", Effects([](auto& l) { l.leadByte = 0x00; }), 0},
                      LineCase{"ff_before_every_7th_reply",
                               Effects([](auto& l) {
                                 l.leadByte = 0xFF;
                                 l.leadEvery = 7;
                               }),
                               0},
                      LineCase{"every_reply_250ms_late", Effects([](auto& l) { l.lateMs = 250; }), 200},
                      LineCase{"usb_chunks", Effects([](auto& l) {
                                 l.chunkBytes = 4;
                                 l.chunkGapMs = 5;
                               }),
                               0}),
    [](const auto& info) { return std::string(info.param.name); });

// The adapter pulled at the 5th page of address 1: requests 1 identification, 2 into the
// bootloader, 3 link check, 4 page size, 5.. pages.
TEST_F(LineRun, PulledAdapterStopsTheRunAndLeavesTheRestNotRun) {
  seedsim::LineEffects l;
  l.vanishAtFrame = 9;
  bus_.SetLine(l);
  StartBus({Sensor(1), Sensor(2)});
  const std::string port = bus_.PortPath();
  const sRunOutcome out = Go(1, 5);
  EXPECT_TRUE(out.PortLost);
  ASSERT_EQ(out.Records.size(), 5u);
  EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Failed);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(out.Records[i].Outcome, eAddrOutcome::NotRun) << i;
  EXPECT_EQ(out.Failed, 1);
  EXPECT_TRUE(HasText(view_.log, " COM-порт " + port + " пропал"));
  EXPECT_TRUE(HasText(view_.log, "Датчик № 1, вероятно, остался в загрузчике"));
  EXPECT_EQ(view_.started, std::vector<int>{1}) << "no address after the lost port is tried";
  EXPECT_NE(out.Records[0].Reason.find("остался в загрузчике"), std::string::npos);
  EXPECT_NE(out.Records[1].Reason.find("пропал"), std::string::npos);
}

// A port that vanishes while an identification runs: that address is not a failed sensor.
TEST_F(LineRun, PortLostDuringIdentificationIsNotAFailedSensor) {
  seedsim::LineEffects l;
  l.vanishAtFrame = 1;
  bus_.SetLine(l);
  StartBus({Sensor(1)});
  const sRunOutcome out = Go(1, 3);
  EXPECT_TRUE(out.PortLost);
  EXPECT_EQ(out.Failed, 0);
  ASSERT_EQ(out.Records.size(), 3u);
  for (const auto& r : out.Records) EXPECT_EQ(r.Outcome, eAddrOutcome::NotRun);
  EXPECT_FALSE(HasText(view_.log, "остался в загрузчике"));
  // Nobody answered because nobody could be asked: the lost port is the news, not the wiring.
  EXPECT_FALSE(HasText(view_.log, kNoAnswerHint)) << view_.log.text();
}

// The adapter drops off for a moment and is back under the same name (the bus's link) when
// the n-th request arrives: that request is lost and the port hangs up, but it opens again by
// its name, so the exchange is one failed attempt, asked again. Address 1 loads, address 2
// (another type) is identified, and the run does not stop. Requests: 1 identification, 2 into
// the bootloader, 3 link check, 4 page size, 5.. pages.
struct ReplugCase {
  const char* name;
  int at;
  std::uint8_t command;  // of the request lost there, which goes out twice
};

class LineReplug : public LineRun, public ::testing::WithParamInterface<ReplugCase> {};

TEST_P(LineReplug, APortBackAtOnceIsAFailedAttemptNotALostPort) {
  const ReplugCase& c = GetParam();
  char tmpl[] = "/tmp/seedflash-replug-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, link = dir + "/ttyUSB0";
  seedsim::LineEffects l;
  l.replugAtFrame = c.at;
  bus_.SetLine(l);
  bus_.SetLink(link);
  StartBus({Sensor(1), Sensor(2, 0x0700)});
  const std::string first = bus_.PortPath();
  sProtoSettings.ComPort = link;
  const sRunOutcome out = RunFixture::Go(1, 2, true);
  EXPECT_NE(bus_.PortPath(), first) << "the line was never replugged";
  EXPECT_FALSE(out.PortLost);
  ASSERT_EQ(out.Records.size(), 2u);
  EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Loaded) << out.Records[0].Reason;
  EXPECT_EQ(out.Records[1].Outcome, eAddrOutcome::Skipped) << out.Records[1].Reason;
  EXPECT_TRUE(FlashHoldsImage(1));
  EXPECT_EQ(view_.started, (std::vector<int>{1, 2}));
  EXPECT_TRUE(HasText(view_.log, "Сбой записи или чтения COM-порта; порт на месте.")) << view_.log.text();
  EXPECT_FALSE(HasText(view_.log, "пропал")) << view_.log.text();
  // The lost request and the one after it are the same request: asked again, nothing else.
  const auto requests = Requests();
  ASSERT_GT(requests.size(), static_cast<std::size_t>(c.at));
  EXPECT_EQ(requests[c.at - 1].bytes[1], c.command);
  EXPECT_EQ(requests[c.at].bytes, requests[c.at - 1].bytes);
  bus_.Stop();
  ::rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Line, LineReplug,
                         ::testing::Values(ReplugCase{"identification", 1, 0x03},
                                           ReplugCase{"into_the_bootloader", 2, 0x42},
                                           ReplugCase{"first_page", 5, 0x05}),
                         [](const auto& info) { return std::string(info.param.name); });

// Noise on one reply mid-load costs one more attempt, not the sensor.
TEST_F(LineRun, GarbledPageReplyIsWrittenAgainAndTheLoadCompletes) {
  auto s = Sensor(1);
  s.faults.badCrcReply = 6;  // 1 identification, 2 bootloader, 3 link, 4 page size, 5 page, 6 page
  StartBus({s});
  const sRunOutcome out = Go(1, 1);
  ASSERT_EQ(out.Records.size(), 1u);
  EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Loaded);
  EXPECT_TRUE(FlashHoldsImage(1));
  int writes = 0;
  for (const auto& r : Requests()) writes += r.bytes.size() > 2 && r.bytes[1] == 0x05;
  const int pages = (sFwImageInfo.Size + 1023) / 1024;
  EXPECT_EQ(writes, pages + 1) << "exactly the garbled page went twice";
}

// A failure after the sensor was sent into its bootloader says where it is and how to get it back.
TEST_F(LineRun, LoadFailingAfterTheBootloaderRequestNamesTheSensorLeftThere) {
  auto s = Sensor(1);
  s.faults.writeErrorAtPage = 3;
  StartBus({s});
  const sRunOutcome out = Go(1, 1);
  ASSERT_EQ(out.Records.size(), 1u);
  EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Failed);
  EXPECT_TRUE(HasText(view_.log, "Датчик № 1, вероятно, остался в загрузчике; повторная загрузка ПО по этому адресу "
                                 "восстановит его."));
  EXPECT_NE(out.Records[0].Reason.find("остался в загрузчике"), std::string::npos);
  EXPECT_EQ(bus_.Report(1).mode, "bootloader");
}

TEST_F(LineRun, NoAnswerAnywhereEndsWithWhatToCheck) {
  StartBus({Sensor(9)});
  sProtoSettings.ProtoTryCnt = 1;
  const sRunOutcome out = Go(1, 2);
  EXPECT_EQ(out.Failed, 2);
  EXPECT_TRUE(HasText(view_.log, kNoAnswerHint));
  const auto bodies = view_.log.bodies();
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_NE(bodies[bodies.size() - 2].find("Ни один датчик не ответил"), std::string::npos)
      << "the hint comes last, before the end marker";
}

TEST_F(LineRun, AnAnswerSomewhereGivesNoHint) {
  StartBus({Sensor(2, 0x0700)});
  sProtoSettings.ProtoTryCnt = 1;
  Go(1, 2);
  EXPECT_FALSE(HasText(view_.log, kNoAnswerHint));
}

// Another program holding the port (its lock) is named, as far as the system shows it.
TEST_F(LineRun, PortHeldByAnotherProgramSaysSoAndNamesIt) {
  StartBus({Sensor(1)});
  const std::string path = bus_.PortPath();
  const PortHolder holder(path);
  ASSERT_TRUE(holder.Locked());
  const pid_t child = holder.Pid();
  const sRunOutcome out = Go(1, 1);
  EXPECT_TRUE(out.PortFailed);
  EXPECT_TRUE(HasText(view_.log, "Не удалось подключиться к COM-порту! Проверь настройки."));
  EXPECT_TRUE(HasText(view_.log, " COM-порт «" + path + "» занят другой программой: " + std::to_string(child) + " ("));
  EXPECT_EQ(bus_.Report(1).requestsSeen, 0);
}

// The census checks the port as the run does, and says just as much about who holds it.
TEST_F(LineRun, CensusOnAPortHeldByAnotherProgramSaysSoAndNamesIt) {
  StartBus({Sensor(1), Sensor(2)});
  UseBus();
  const std::string path = bus_.PortPath();
  const PortHolder holder(path);
  ASSERT_TRUE(holder.Locked());
  const sCensusOutcome out = Census(1, 2);
  EXPECT_TRUE(out.PortFailed);
  EXPECT_FALSE(out.Cancelled);
  const auto& bodies = view_.log.bodies();
  const std::string busy = " COM-порт «" + path + "» занят другой программой: " + std::to_string(holder.Pid()) + " (";
  // Nothing between: no summary and no "nobody answered" for a census that never started;
  // after the marker the port it tried.
  ASSERT_EQ(bodies.size(), 5u) << view_.log.text();
  EXPECT_EQ(bodies[0], "---------- Опрос шины ----------");
  EXPECT_EQ(bodies[1].rfind("Порт " + path + "; начало ", 0), 0u) << bodies[1];
  EXPECT_EQ(bodies[2], "Не удалось подключиться к COM-порту! Проверь настройки.");
  EXPECT_EQ(bodies[3].rfind(busy, 0), 0u) << bodies[3];
  EXPECT_NE(bodies[3].find(". Закройте её и повторите."), std::string::npos) << bodies[3];
  EXPECT_EQ(bodies[4], "---------- Конец опроса -----------\n");
  ASSERT_EQ(out.Records.size(), 2u);
  for (const auto& r : out.Records) {
    EXPECT_EQ(r.Outcome, eAddrOutcome::NotRun) << r.Address;
    EXPECT_EQ(r.Reason, "Не удалось подключиться к COM-порту! Проверь настройки.") << r.Address;
  }
  EXPECT_EQ(bus_.Report(1).requestsSeen + bus_.Report(2).requestsSeen, 0);
}

// Garbled answers in a bootloader stage end the identification: no other stage may find
// a sensor somewhere else and have it taken for this address's.
TEST_F(LineRun, GarbledBootloaderStageTriesNoOtherStage) {
  // Both bootloaders at the standard settings, asked with them: the first bootloader stage
  // (own address) meets the garbled one, the next (standard address) would find the clean one.
  const seedsim::LinkSettings std19200{19200, 1, 0};
  auto garbled = Sensor(2);
  garbled.startInBootloader = true;
  garbled.boot = std19200;
  garbled.faults.badCrcReply = -1;
  auto clean = Sensor(1);
  clean.startInBootloader = true;
  clean.boot = std19200;
  clean.bootAddress = seedsim::BootAddress::Standard;
  StartBus({garbled, clean});
  sProtoSettings.ProtoTryCnt = 2;
  sProtoConParams p = Params(19200);
  TProtoGetDevIdThread w;
  RecordingLog log;
  w.StartJob(&p, 2, &log);
  w.WaitFor();
  EXPECT_EQ(w.Status, 2);
  int atOwn = 0, atStd = 0;
  for (const auto& r : Requests()) {
    if (r.bytes.size() < 2 || r.bytes[1] != 0xFD) continue;
    atOwn += r.bytes[0] == 2;
    atStd += r.bytes[0] == 1;
  }
  EXPECT_EQ(atOwn, 2) << "noise is retried within the attempts";
  EXPECT_EQ(atStd, 0) << "went on to the standard address after a garbled answer";
}

}  // namespace
