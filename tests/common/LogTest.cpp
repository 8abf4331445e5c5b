#include <gtest/gtest.h>

#include <iterator>
#include <regex>

#include "common/LogUnit.h"
#include "common/PlatformUnit.h"
#include "testkit/RecordingLog.h"

namespace {

TEST(Log, StampedPlainAndWorkerLineFormats) {
  RecordingLog log;
  LogStamped(log, " ПО загружено.\n", eLogKind::Success);
  LogPlain(log, "Датчик № 1", eLogKind::Info);
  log.AppendAtEnd(WorkerLogLine("Выход из загрузчика"), eLogKind::Request);
  const auto p = log.pieces();
  ASSERT_EQ(p.size(), 3u);
  // A text ending in "\n" is followed by an empty line.
  EXPECT_TRUE(std::regex_match(p[0].text, std::regex(R"(\d{1,2}:\d\d:\d\d  ПО загружено\.\n\n)"))) << p[0].text;
  EXPECT_EQ(p[0].kind, eLogKind::Success);
  EXPECT_EQ(p[1].text, "Датчик № 1");
  EXPECT_TRUE(std::regex_match(p[2].text, std::regex(R"(\d{1,2}:\d\d:\d\d\.\d{3} Выход из загрузчика\n)")))
      << p[2].text;
}

TEST(Log, TimeOfDayFormat) {
  struct Case {
    sTimeOfDay t;
    const char* text;
  } cases[] = {{{0, 0, 0, 0}, "0:00:00"}, {{9, 5, 7, 7}, "9:05:07"}, {{23, 59, 59, 999}, "23:59:59"}};
  for (const auto& c : cases) EXPECT_EQ(FormatTimeOfDay(c.t), c.text);
}

TEST(Log, MillisecondsHaveThreeDigits) {
  // Whatever the moment, the worker line carries exactly three digits after the point. The
  // clock is watched until it has shown a moment in the first tenth of a second, where the
  // padding matters; that takes about a second at most.
  const std::regex format(R"(\d{1,2}:\d\d:\d\d\.(\d{3}) x\n)");
  bool sawFirstTenth = false;
  const std::uint32_t start = GetTickCountMs();
  while (!sawFirstTenth && GetTickCountMs() - start < 3000) {
    const std::string line = WorkerLogLine("x");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, format)) << line;
    sawFirstTenth = std::stoi(m[1]) < 100;
    SleepMs(5);
  }
  EXPECT_TRUE(sawFirstTenth) << "the clock never showed a moment below .100";
}

TEST(Log, WorkerLineAtAGivenMomentPadsTheMilliseconds) {
  struct Case {
    sTimeOfDay t;
    const char* line;
  } cases[] = {{{9, 5, 7, 7}, "9:05:07.007 x\n"},
               {{0, 0, 0, 0}, "0:00:00.000 x\n"},
               {{12, 30, 0, 42}, "12:30:00.042 x\n"},
               {{23, 59, 59, 999}, "23:59:59.999 x\n"}};
  for (const auto& c : cases) EXPECT_EQ(WorkerLogLineAt(c.t, "x"), c.line);
}

// The windows' looks, kind by kind: what both windows and the saved log show.
TEST(Log, EachKindHasTheWindowsLook) {
  const struct {
    eLogKind kind;
    sLogLook look;
  } table[] = {
      {eLogKind::Info, {clBlack, 8, 0}},           {eLogKind::Request, {clBlack, 8, 0}},
      {eLogKind::Step, {clBtnShadow, 8, 0}},       {eLogKind::Success, {clGreen, 8, 0}},
      {eLogKind::Failure, {clRed, 8, 0}},          {eLogKind::Urgent, {clRed, 8, fsBold}},
      {eLogKind::Note, {clBlue, 8, 0}},            {eLogKind::Heading, {clBlack, 10, fsBold}},
      {eLogKind::Summary, {clBlack, 10, fsBold}},  {eLogKind::SummaryGood, {clGreen, 10, fsBold}},
      {eLogKind::SummaryOther, {clBlue, 10, fsBold}}, {eLogKind::SummaryBad, {clRed, 10, fsBold}},
      {eLogKind::PortHeading, {clBlue, 10, fsBold}},
  };
  ASSERT_EQ(std::size(table), static_cast<std::size_t>(kLogKinds)) << "a kind without its look";
  for (const auto& row : table) {
    const sLogLook got = LogLookOf(row.kind);
    EXPECT_EQ(got.Color, row.look.Color) << static_cast<int>(row.kind);
    EXPECT_EQ(got.Size, row.look.Size) << static_cast<int>(row.kind);
    EXPECT_EQ(got.Style, row.look.Style) << static_cast<int>(row.kind);
  }
}

TEST(Log, ColorsToRgb) {
  EXPECT_EQ(ColorToRgb(clRed), 0xFF0000u);
  EXPECT_EQ(ColorToRgb(clGreen), 0x008000u);
  EXPECT_EQ(ColorToRgb(clBlue), 0x0000FFu);
  EXPECT_EQ(ColorToRgb(clBlack), 0x000000u);
  EXPECT_EQ(ColorToRgb(clBtnShadow), 0xA0A0A0u);
}

}  // namespace
