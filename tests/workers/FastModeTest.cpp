// Fast mode: replies taken once complete, the bootloader used as soon as it answers; and the
// cases where it must fall back to the normal stages.
#include <gtest/gtest.h>

#include <algorithm>

#include "testkit/RecordingLog.h"
#include "testkit/SimFixture.h"
#include "workers/LoadWorkerUnit.h"

namespace {

bool Logged(const RecordingLog& log, const std::string& body) {
  const auto b = log.bodies();
  return std::find(b.begin(), b.end(), body) != b.end();
}

class FastLoad : public SimBusTest {
protected:
  void SetUp() override {
    SimBusTest::SetUp();
    std::string caption;
    ASSERT_TRUE(PrepareFwImage(caption, nullptr));
    sProtoSettings.FastMode = true;
    sProtoSettings.FastBootWait = 100;
    sProtoSettings.ProtoCalcFwCrcTimeout = 4000;
  }
  int Load(std::uint8_t address) {
    params_ = Params();
    w_.StartJob(&params_, address, sFwImageInfo.Data, sFwImageInfo.Size, &log_);
    w_.WaitFor();
    return w_.Status;
  }
  bool FlashHoldsImage(std::uint8_t address) const {
    const auto r = bus_.Report(address);
    return r.flash.size() >= static_cast<std::size_t>(sFwImageInfo.Size) &&
           std::equal(sFwImageInfo.Data, sFwImageInfo.Data + sFwImageInfo.Size, r.flash.begin()) && r.checksumMatches;
  }
  // Bus time from the request into the bootloader to the first page written.
  std::uint32_t EnterToFirstPageMs() const {
    std::uint32_t enter = 0, page = 0;
    for (const auto& f : bus_.Frames()) {
      if (!f.toSensor || f.bytes.size() < 2) continue;
      if (f.bytes[1] == 0x42 && !enter) enter = f.timeMs;
      if (f.bytes[1] == 0x05 && f.bytes.size() > 9 && !page) page = f.timeMs;
    }
    return page - enter;
  }
  int Count(std::uint8_t address, std::uint8_t cmd) const {
    int n = 0;
    for (const auto& r : Requests()) n += r.bytes.size() == 3 && r.bytes[0] == address && r.bytes[1] == cmd;
    return n;
  }
  TProtoLoadFwThread w_;
  RecordingLog log_;
  sProtoConParams params_;
};

// Busy for a while after entry, the bootloader ignores the pings; the first it answers ends
// the wait, long before the full checksum time.
TEST_F(FastLoad, BootloaderIsUsedAsSoonAsItAnswers) {
  auto s = Sensor(1);
  s.bootCheckMs = 600;
  StartBus({s});
  EXPECT_EQ(Load(1), 0);
  EXPECT_TRUE(FlashHoldsImage(1));
  EXPECT_EQ(bus_.Report(1).mode, "application");
  EXPECT_GT(Count(1, 0x02), 1) << "pinged while the bootloader was still busy";
  EXPECT_LT(EnterToFirstPageMs(), 3000u) << "waited out the full checksum time";
  EXPECT_EQ(w_.Bootloader.Address, 1);
  EXPECT_FALSE(Logged(log_, "Пытаемся установить с загрузчиком связь с текущими настройками связи"))
      << "the answered ping is the link check";
}

// Pings never answered at the given address: after the full wait, the normal stages find it.
TEST_F(FastLoad, BootloaderOnlyAtTheStandardAddressGoesThroughTheNormalStages) {
  auto s = Sensor(4);
  s.bootAddress = seedsim::BootAddress::Standard;
  StartBus({s});
  sProtoSettings.ProtoCalcFwCrcTimeout = 800;
  EXPECT_EQ(Load(4), 0);
  EXPECT_TRUE(FlashHoldsImage(4));
  EXPECT_EQ(w_.Bootloader.Address, 1);
  EXPECT_TRUE(Logged(log_, "Пытаемся установить с загрузчиком связь с текущими настройками связи по стандартному адресу"));
}

TEST_F(FastLoad, BootloaderBusyForThreeSecondsStillLoads) {
  auto s = Sensor(1);
  s.bootCheckMs = 3000;
  StartBus({s});
  sProtoSettings.FastBootWait = 500;
  EXPECT_EQ(Load(1), 0);
  EXPECT_TRUE(FlashHoldsImage(1));
  EXPECT_EQ(bus_.Report(1).mode, "application");
}

// Off, the waits are as always: nothing but the link check after the full checksum time.
TEST_F(FastLoad, OffSendsNoPingDuringTheWait) {
  sProtoSettings.FastMode = false;
  sProtoSettings.ProtoCalcFwCrcTimeout = 400;
  StartBus({Sensor(1)});
  EXPECT_EQ(Load(1), 0);
  EXPECT_EQ(Count(1, 0x02), 1);
  EXPECT_GE(EnterToFirstPageMs(), 400u);
}

}  // namespace
