// Which addresses a census asks: its range as typed, and a cancel left over from before.
#include <gtest/gtest.h>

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

// A census or run cancelled before leaves its request behind; the next census starts afresh.
TEST_F(CensusRange, ACensusAfterACancelledRunAsksItsWholeRange) {
  StartBus({Sensor(1, 0x0700), Sensor(2, 0x0700)});
  UseBus();
  view_.onMessages = [](RecordingView& v) {
    if (v.cancelEnabled) RequestCancel(v);
  };
  Go(1, 2, true);
  ASSERT_TRUE(CancelRequested);
  view_.onMessages = nullptr;
  const auto out = Census(1, 2);
  EXPECT_EQ(Addresses(out), (std::vector<int>{1, 2}));
  EXPECT_EQ(out.Found, 2);
  EXPECT_FALSE(out.Cancelled);
}

}  // namespace
