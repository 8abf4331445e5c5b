// The fuzz targets' kept inputs (their minimised corpora and whatever once broke them), each
// through the same entry its target calls: no crash, and every property the entry checks holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz/FuzzEntries.h"

// gtest names a failing case's entry by this.
void PrintTo(const sFuzzEntry& e, std::ostream* os) { *os << e.Name; }

namespace {

class CorpusReplay : public ::testing::TestWithParam<sFuzzEntry> {};

TEST_P(CorpusReplay, EveryKeptInputHoldsItsProperties) {
  const std::filesystem::path dir = std::filesystem::path(SEEDFLASH_FUZZ_CORPUS) / GetParam().Name;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    ASSERT_TRUE(in.is_open()) << e.path();
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ++files;
    EXPECT_EQ(GetParam().Run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "")
        << e.path().filename();
  }
  // A misplaced corpus must not pass for a replayed one.
  EXPECT_GT(files, 0u) << dir;
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, ::testing::ValuesIn(kFuzzEntries),
                         [](const ::testing::TestParamInfo<sFuzzEntry>& info) { return std::string(info.param.Name); });

}  // namespace
