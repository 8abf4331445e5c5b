#include <gtest/gtest.h>

#include "run/UpgradeRunUnit.h"

namespace {

struct ProgressCase {
  bool load;
  int current, first, last, worker;
  int expected;
};

class Progress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, Formula) {
  const auto& c = GetParam();
  const int got = c.load ? CalcLoadProgress(c.current, c.first, c.last, c.worker)
                         : CalcIdProgress(c.current, c.first, c.last, c.worker);
  EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Progress,
    ::testing::Values(
        // one address
        ProgressCase{false, 5, 5, 5, 100, 10}, ProgressCase{false, 5, 5, 5, 0, 0}, ProgressCase{true, 5, 5, 5, 0, 10},
        ProgressCase{true, 5, 5, 5, 50, 54}, ProgressCase{true, 5, 5, 5, 100, 99},
        // three addresses
        ProgressCase{true, 3, 1, 3, 100, 99}, ProgressCase{true, 1, 1, 3, 100, 33},
        ProgressCase{false, 2, 1, 3, 0, 33}, ProgressCase{false, 2, 1, 3, 90, 36},
        // many addresses: whole-number cases may land one below
        ProgressCase{true, 1, 1, 100, 100, 0}, ProgressCase{false, 100, 1, 100, 100, 99},
        // the last address below the first: the first alone, one slot
        ProgressCase{false, 10, 10, 3, 100, 10}, ProgressCase{true, 10, 10, 3, 100, 99},
        ProgressCase{true, 10, 10, 9, 0, 10}));

TEST(ProgressShares, SinglePrecisionValues) {
  // 100 × s is slightly above 10 and t × 100 + s × 100 slightly below 100.
  EXPECT_EQ(CalcLoadProgress(1, 1, 1, 100), 99);
  EXPECT_EQ(CalcIdProgress(1, 1, 1, 100), 10);
}

}  // namespace
