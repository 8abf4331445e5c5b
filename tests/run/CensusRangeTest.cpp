// Which addresses a census asks: its range as typed, and a cancel left over from before; whose
// answer it takes for whose, when it says that nobody answered, and where a lost port stops it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "testkit/RunFixture.h"

namespace {

class CensusRange : public RunFixture {
protected:
  void SetUp() override {
    RunFixture::SetUp();
    sProtoSettings.LogDebug = false;
  }
  static std::vector<int> Addresses(const sCensusOutcome& out) {
    std::vector<int> a;
    for (const auto& r : out.Records) a.push_back(r.Address);
    return a;
  }
  bool Logged(const std::string& part) const {
    for (const auto& b : view_.log.bodies())
      if (b.find(part) != std::string::npos) return true;
    return false;
  }
};

// As in a load run, a last address below the first asks the first one alone.
TEST_F(CensusRange, LastAddressBelowTheFirstAsksTheFirstAlone) {
  StartBus({Sensor(5, 0x0600), Sensor(3, 0x0600)});
  UseBus();
  const auto out = Census(5, 3);
  EXPECT_EQ(Addresses(out), std::vector<int>{5});
  EXPECT_EQ(out.Found, 1);
  EXPECT_FALSE(out.Cancelled);
  EXPECT_TRUE(out.AllAnswered());
  EXPECT_EQ(bus_.Report(3).requestsSeen, 0);
}

// The census's time is written with its run's decimal separator: a window's run takes the user's
// (a comma on a Russian system), seedflash-cli's keeps the point.
TEST_F(CensusRange, TheTimeTakesTheRunsDecimalSeparator) {
  StartBus({Sensor(1, 0x0600)});
  UseBus();
  EXPECT_EQ(Bus().Decimal, LocaleDecimalSeparator());
  EXPECT_EQ(sRunBus{}.Decimal, '.');
  for (const char decimal : {',', '.'}) {
    view_.log.clear();
    sRunBus bus = Bus();
    bus.Decimal = decimal;
    RunBusCensus(view_, 1, 1, 0, timing_, bus);
    const std::regex took(std::string(R"( Опрос шины завершен\. Время: \d+)") + (decimal == '.' ? "\\." : ",") +
                          R"(\d с\.)");
    const auto bodies = view_.log.bodies();
    EXPECT_EQ(std::count_if(bodies.begin(), bodies.end(), [&](const std::string& b) { return std::regex_match(b, took); }),
              1)
        << decimal << "\n" << view_.log.text();
  }
}

// A census or run cancelled before leaves its request behind; the next census starts afresh.
TEST_F(CensusRange, ACensusAfterACancelledRunAsksItsWholeRange) {
  StartBus({Sensor(1, 0x0700), Sensor(2, 0x0700)});
  UseBus();
  view_.onMessages = [this](RecordingView& v) {
    if (v.cancelEnabled) PressCancel(v);
  };
  Go(1, 2, true);
  ASSERT_TRUE(runs_.CancelRequested());
  view_.onMessages = nullptr;
  const auto out = Census(1, 2);
  EXPECT_EQ(Addresses(out), (std::vector<int>{1, 2}));
  EXPECT_EQ(out.Found, 2);
  EXPECT_FALSE(out.Cancelled);
}

// A garbled answer to the question at the standard address is not this address's own: here
// nobody answered, and the reason says what came from the standard address.
TEST_F(CensusRange, AGarbledAnswerAtTheStandardAddressIsNotThisAddresses) {
  auto garbled = Sensor(1);
  garbled.startInBootloader = true;  // its bootloader answers at 1 only, every reply spoilt
  garbled.faults.badCrcReply = -1;
  StartBus({garbled});
  UseBus();
  const auto out = Census(3, 3, 1);
  ASSERT_EQ(out.Records.size(), 1u);
  EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::None);
  EXPECT_EQ(out.Records[0].Reason,
            "Нет ответа; по стандартному адресу 1 ответ с ошибками: неверная контрольная сумма.");
  EXPECT_EQ(out.Errors, 0);
  EXPECT_EQ(out.Silent, 1);
  EXPECT_TRUE(Logged("  Отвечает с ошибками: 0")) << view_.log.text();
  EXPECT_TRUE(Logged("  Нет ответа: 1 (3)")) << view_.log.text();
  EXPECT_GT(bus_.Report(1).requestsSeen, 0) << "the standard address was not asked";
}

// A sensor found in its bootloader is the standard address's only when it is at the standard
// address: only then is that address left out for the rest of the range.
TEST_F(CensusRange, ABootloaderAtItsOwnAddressIsTheStandardAddressesOnlyThere) {
  struct Case {
    const char* name;
    std::uint8_t stuck;  // in its bootloader, answering at this address alone
    int first, last;
    bool standardTaken;
  };
  const std::vector<Case> cases = {
      {"at an address of its own", 5, 5, 6, false},
      {"at the standard address itself", 1, 1, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seedsim::Bus bus;
    auto stuck = Sensor(c.stuck);
    stuck.startInBootloader = true;
    bus.AddSensor(stuck);
    std::string error;
    ASSERT_TRUE(bus.Start(&error)) << error;
    sProtoSettings.ComPort = bus.PortPath();
    view_.log.clear();
    const auto out = Census(c.first, c.last, 1);
    ASSERT_EQ(out.Records.size(), 2u);
    EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Found);
    EXPECT_TRUE(out.Records[0].ByBootloader);
    EXPECT_EQ(out.Records[0].AnswerAddress, c.stuck);
    EXPECT_EQ(out.InBootloader, 1);
    EXPECT_EQ(out.StdBootloader, c.standardTaken);
    // Named at its own address, never as one heard at the standard address for another.
    EXPECT_FALSE(Logged("По стандартному адресу 1 отвечает загрузчик")) << view_.log.text();
    // The second address: the standard address asked for it unless its bootloader is known.
    int atStdForLast = 0;
    bool atLast = false;
    for (const auto& f : bus.Frames()) {
      if (!f.toSensor) continue;
      atLast |= f.bytes[0] == c.last;
      atStdForLast += atLast && f.bytes[0] == 1;
    }
    EXPECT_EQ(atStdForLast > 0, !c.standardTaken) << atStdForLast;
  }
}

// "Nobody answered" is said only when nothing at all answered: not for garbled answers, not
// for a bootloader at the standard address, not when a sensor was found.
TEST_F(CensusRange, SaysNobodyAnsweredOnlyWhenNothingDid) {
  auto garbled = Sensor(5);
  garbled.faults.badCrcReply = -1;
  auto atStd = Sensor(6);
  atStd.startInBootloader = true;
  atStd.bootAddress = seedsim::BootAddress::Standard;
  struct Case {
    const char* name;
    std::vector<seedsim::SensorConfig> sensors;
    int first, last;
    bool hint;
  };
  const std::vector<Case> cases = {
      {"nobody", {}, 3, 3, true},
      {"garbled answers", {garbled}, 5, 5, false},
      {"a bootloader at the standard address", {atStd}, 3, 3, false},
      {"a sensor found", {Sensor(2)}, 2, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seedsim::Bus bus;
    for (const auto& s : c.sensors) bus.AddSensor(s);
    std::string error;
    ASSERT_TRUE(bus.Start(&error)) << error;
    sProtoSettings.ComPort = bus.PortPath();
    view_.log.clear();
    const auto out = Census(c.first, c.last, 1);
    EXPECT_FALSE(out.AllAnswered());
    EXPECT_EQ(Logged(kNoAnswerHint), c.hint) << view_.log.text();
  }
}

// The adapter pulled under a census: it stops at that address, the rest are not run, and the
// lost port is said instead of a hint about silent sensors.
TEST_F(CensusRange, ALostPortStopsTheCensusThere) {
  seedsim::LineEffects line;
  line.vanishAtFrame = 2;  // the first request to address 2
  bus_.SetLine(line);
  StartBus({Sensor(1), Sensor(3)});
  UseBus();
  const std::string port = bus_.PortPath();
  const auto out = Census(1, 3, 1);
  EXPECT_TRUE(out.PortLost);
  EXPECT_FALSE(out.Cancelled);
  EXPECT_FALSE(out.AllAnswered());
  ASSERT_EQ(out.Records.size(), 3u);
  EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Found);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(out.Records[i].Outcome, eAddrOutcome::NotRun) << i;
    EXPECT_NE(out.Records[i].Reason.find("COM-порт " + port + " пропал"), std::string::npos) << out.Records[i].Reason;
  }
  EXPECT_TRUE(Logged(" COM-порт " + port + " пропал")) << view_.log.text();
  EXPECT_EQ(std::count(view_.started.begin(), view_.started.end(), 3), 0)
      << "an address after the lost port was asked\n" << view_.log.text();
  EXPECT_FALSE(Logged(kNoAnswerHint)) << view_.log.text();
  EXPECT_EQ(bus_.Report(3).requestsSeen, 0);
}

}  // namespace
