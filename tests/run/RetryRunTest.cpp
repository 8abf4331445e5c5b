// A run over a list of addresses, what a cancel or a lost port leaves unreached, and the
// second pass over the addresses a run left behind, against the virtual bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "proto/ReceptionUnit.h"
#include "run/RetryUnit.h"
#include "run/UpgradeRunUnit.h"
#include "testkit/RunFixture.h"

namespace {

class RetryRun : public RunFixture {
protected:
  void SetUp() override {
    RunFixture::SetUp();
    sProtoSettings.LogDebug = false;
  }
  // The addresses the requests on the wire went to, in order of first appearance.
  static std::set<int> Addressed(const std::vector<seedsim::FrameRecord>& frames) {
    std::set<int> out;
    for (const auto& f : frames)
      if (f.toSensor && !f.bytes.empty()) out.insert(f.bytes[0]);
    return out;
  }
  bool HoldsImage(const seedsim::Bus& bus, std::uint8_t address) const {
    const auto r = bus.Report(address);
    return r.flash.size() >= static_cast<std::size_t>(sFwImageInfo.Size) &&
           std::equal(sFwImageInfo.Data, sFwImageInfo.Data + sFwImageInfo.Size, r.flash.begin()) &&
           r.checksumMatches && r.mode == "application";
  }
  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    for (const auto& p : view_.log.pieces()) out.push_back(StripStamp(p.text));  // line ends kept
    return out;
  }
  bool Logged(const std::string& body) const {
    const auto b = Bodies();
    return std::find(b.begin(), b.end(), body) != b.end();
  }
};

TEST_F(RetryRun, AListRunsItsAddressesAndNoOther) {
  StartBus({Sensor(1, 0x0700), Sensor(2, 0x0700), Sensor(3, 0x0700), Sensor(4, 0x0700), Sensor(5, 0x0700)});
  UseBus();
  const sRunOutcome out = RunAddressList(view_, {1, 2, 3, 5}, timing_, Bus());
  EXPECT_EQ(out.Skipped, 4);
  EXPECT_EQ(bus_.Report(4).requestsSeen, 0);
  EXPECT_EQ(Addressed(bus_.Frames()), (std::set<int>{1, 2, 3, 5}));
  ASSERT_EQ(out.Records.size(), 4u);
  EXPECT_EQ(out.Records[3].Address, 5);
  EXPECT_TRUE(Logged("  Загрузка ПО не требуется: 1 / 2 / 3 / 5 / \n")) << view_.log.text();
  EXPECT_EQ(view_.started, (std::vector<int>{1, 2, 3, 5}));
  // The bar reaches the end over four slots, never beyond.
  for (int p : view_.progress) EXPECT_LE(p, 100);
  EXPECT_TRUE(std::is_sorted(view_.progress.begin(), view_.progress.end()));
}

// A cancel during address 2 of 1..6: the summary accounts for 3..6, and their rows say why.
TEST_F(RetryRun, ACancelNamesTheAddressesNotReached) {
  StartBus({Sensor(1, 0x0700), Sensor(2, 0x0700), Sensor(3, 0x0700)});
  UseBus();
  view_.onMessages = [this](RecordingView& v) {
    if (v.cancelEnabled && !v.started.empty() && v.started.back() == 2) PressCancel(v);
  };
  const sRunOutcome out = Go(1, 6, true);
  EXPECT_EQ(out.NotReached, (std::vector<int>{3, 4, 5, 6}));
  const auto bodies = Bodies();
  ASSERT_GE(bodies.size(), 3u);
  EXPECT_EQ(bodies[bodies.size() - 3], "  Загрузка ПО не требуется: 1 / 2 / \n");
  EXPECT_EQ(bodies[bodies.size() - 2], "  Не обработаны: 3 / 4 / 5 / 6 / \n");
  ASSERT_EQ(out.Records.size(), 6u);
  for (int i = 2; i < 6; ++i) {
    EXPECT_EQ(out.Records[i].Outcome, eAddrOutcome::NotRun);
    EXPECT_EQ(out.Records[i].Reason, kCancelledReason);
  }
  EXPECT_NE(RecordsCsv(out.Records).find("\r\n3,not_run,,,,,,,Не обработан: процесс отменён.,"), std::string::npos);
  EXPECT_EQ(bus_.Report(3).requestsSeen, 0);
}

// The sensor at 4 refuses its 3rd page and stays in its bootloader: the second pass asks at
// 4 (and, for the identification's fallback, at the standard address) and loads it; 2, 3 and
// 5 hear nothing.
TEST_F(RetryRun, TheSecondPassGoesOnlyToTheFailedAddress) {
  auto four = Sensor(4);
  four.faults.writeErrorAtPage = 3;
  StartBus({Sensor(1), Sensor(2), Sensor(3), four, Sensor(5)});
  UseBus();
  CRetryOffer offer;
  const sRunOutcome first = Go(1, 5, true);
  EXPECT_EQ(first.Loaded, 4);
  ASSERT_EQ(first.Failed, 1);
  EXPECT_EQ(first.Records[3].Outcome, eAddrOutcome::Failed);
  EXPECT_EQ(bus_.Report(4).mode, "bootloader");
  offer.After(first);
  ASSERT_TRUE(offer.Available());
  EXPECT_EQ(offer.Addresses(), std::vector<int>{4});

  bus_.ClearFrames();
  view_.log.clear();
  const sRunOutcome again =
      RunAddressList(view_, offer.Addresses(), timing_, Bus(), sRunPass{RetryMarkerText(offer.Addresses()), true});
  EXPECT_EQ(again.Loaded, 1);
  EXPECT_TRUE(HoldsImage(bus_, 4));
  const auto to = Addressed(bus_.Frames());
  EXPECT_TRUE(to.count(4));
  for (int other : {2, 3, 5}) EXPECT_FALSE(to.count(other)) << other;
  for (int a : to) EXPECT_TRUE(a == 4 || a == sProtoSettings.StdDevAddress) << a;
  // Marked, then as any run; nothing left, so nothing offered.
  const auto bodies = Bodies();
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], "Повтор для адресов: 4\n");
  EXPECT_EQ(bodies[1], "---------- Начало процесса ----------\n");
  EXPECT_TRUE(Logged("  ПО удачно загружено: 4 / \n"));
  EXPECT_FALSE(Logged(std::string(kRetryAvailableText) + "\n"));
  offer.After(again);
  EXPECT_FALSE(offer.Available());
}

// In a view that offers the second pass, the summary says so, after the summary's lines.
TEST_F(RetryRun, TheSummarySaysTheSecondPassIsAvailable) {
  StartBus({Sensor(1, 0x0700)});
  UseBus();
  Go(1, 2, true);
  EXPECT_FALSE(Logged(std::string(kRetryAvailableText) + "\n")) << "a view without the item is not told";
  view_.log.clear();
  RunSerialUpgrade(view_, 1, 2, true, timing_, Bus(), sRunPass{"", true});
  const auto bodies = Bodies();
  ASSERT_GE(bodies.size(), 3u);
  EXPECT_EQ(bodies[bodies.size() - 3], "  Неудалось загрузить ПО: 2 / \n");
  EXPECT_EQ(bodies[bodies.size() - 2], std::string(kRetryAvailableText) + "\n");
  view_.log.clear();
  RunSerialUpgrade(view_, 1, 1, true, timing_, Bus(), sRunPass{"", true});
  EXPECT_FALSE(Logged(std::string(kRetryAvailableText) + "\n")) << "nothing left to retry";
}

// Pulled at address 2 of 1..5: 2..5 are not reached, with the port named; plugged in again
// (here: another bus), the second pass loads 2..5.
TEST_F(RetryRun, AfterAPulledAdapterTheSecondPassRunsTheRest) {
  seedsim::LineEffects l;
  l.vanishAtFrame = 2;  // 1 is another type: one request; the 2nd is address 2's first
  bus_.SetLine(l);
  const std::vector<seedsim::SensorConfig> sensors = {Sensor(1, 0x0700), Sensor(2), Sensor(3), Sensor(4), Sensor(5)};
  StartBus(sensors);
  UseBus();
  const std::string port = bus_.PortPath();
  const sRunOutcome first = Go(1, 5, true);
  EXPECT_TRUE(first.PortLost);
  EXPECT_EQ(first.NotReached, (std::vector<int>{2, 3, 4, 5}));
  EXPECT_TRUE(Logged("  Не обработаны: 2 / 3 / 4 / 5 / \n")) << view_.log.text();
  for (int i = 1; i < 5; ++i)
    EXPECT_NE(first.Records[i].Reason.find("COM-порт " + port + " пропал"), std::string::npos) << i;
  const std::vector<int> retry = AddressesToRetry(first.Records);
  EXPECT_EQ(retry, (std::vector<int>{2, 3, 4, 5}));
  bus_.Stop();

  seedsim::Bus again;
  for (const auto& s : sensors) again.AddSensor(s);
  std::string error;
  ASSERT_TRUE(again.Start(&error)) << error;
  sProtoSettings.ComPort = again.PortPath();
  view_.log.clear();
  const sRunOutcome second = RunAddressList(view_, retry, timing_, Bus(), sRunPass{RetryMarkerText(retry), false});
  EXPECT_EQ(second.Loaded, 4);
  for (std::uint8_t a = 2; a <= 5; ++a) EXPECT_TRUE(HoldsImage(again, a)) << int(a);
  EXPECT_EQ(again.Report(1).requestsSeen, 0);
  EXPECT_EQ(Bodies()[0], "Повтор для адресов: 2–5\n");
  again.Stop();
}

}  // namespace
