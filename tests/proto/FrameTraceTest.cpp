// The frame trace as a recorder: what reaches the file, and when.
#include <gtest/gtest.h>

#include "common/PlatformUnit.h"
#include "proto/FrameTraceUnit.h"
#include "testkit/TextFiles.h"

namespace {

using testkit::ParseTrace;
using testkit::ReadFile;
using testkit::TempPath;

// Recording never touches the file; only a flush between exchanges does.
TEST(FrameTrace, WritesOnlyWhenFlushed) {
  const std::string path = TempPath("seedflash-trace-unit");
  CFrameTrace trace;
  ASSERT_TRUE(trace.Open(path, {"head"}));
  trace.NoteLink(19200, 2, 2);
  const std::uint8_t req[] = {0x01, 0x02, 0x17}, rep[] = {0x01, 0x02, 0x17};
  trace.BeginExchange(GetTickCountMs(), req, 3);
  trace.EndExchange(true, GetTickCountMs(), rep, 3, "ok");
  trace.BeginExchange(GetTickCountMs(), req, 3);
  trace.EndExchange(true, GetTickCountMs(), rep, 0, "timeout; put aside (late or for another address): 1");
  EXPECT_EQ(ReadFile(path), "# head\n");
  trace.Flush();
  const std::string text = ReadFile(path);
  const auto lines = ParseTrace(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].sent);
  EXPECT_EQ(lines[0].link, "19200 even 2");
  EXPECT_FALSE(lines[1].sent);
  EXPECT_EQ(lines[1].link, "");
  EXPECT_EQ(lines[1].bytes, (std::vector<std::uint8_t>{0x01, 0x02, 0x17}));
  EXPECT_TRUE(lines[2].sent);  // a request nobody answered has no reply line
  // Each verdict as the reception handed it, word for word.
  EXPECT_NE(text.find(" = ok\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" = timeout; put aside (late or for another address): 1\n"), std::string::npos) << text;
  trace.Close();
  std::filesystem::remove(path);
  EXPECT_FALSE(trace.Open("/nonexistent-dir/trace.txt", {}));
  EXPECT_FALSE(trace.Failed());
}

// A request still waiting for its reply reaches the file with a flush (a program stopped at
// once flushes on its way out); its reply and verdict follow with the next one. A request the
// port refused never appears.
TEST(FrameTrace, ARequestOnTheWireIsFlushedAndCompletedLater) {
  const std::string path = TempPath("seedflash-trace-inflight");
  CFrameTrace trace;
  ASSERT_TRUE(trace.Open(path, {}));
  trace.NoteLink(250000, 1, 0);
  const std::uint8_t refused[] = {0x09, 0x02, 0x00}, req[] = {0x01, 0x02, 0x17}, rep[] = {0x01, 0x02, 0x17};
  trace.BeginExchange(GetTickCountMs(), refused, 3);
  trace.EndExchange(false, 0, nullptr, 0, "port error");
  trace.Mark("address 1");
  trace.BeginExchange(GetTickCountMs(), req, 3);
  trace.Flush();
  std::string text = ReadFile(path);
  EXPECT_EQ(text.rfind("# address 1\n", 0), 0u) << text;
  auto lines = ParseTrace(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_TRUE(lines[0].sent);
  EXPECT_EQ(lines[0].link, "250000 odd 1");  // the refused request did not show it
  EXPECT_EQ(lines[0].bytes, (std::vector<std::uint8_t>{0x01, 0x02, 0x17}));
  trace.EndExchange(true, GetTickCountMs(), rep, 3, "ok");
  trace.Close();
  text = ReadFile(path);
  lines = ParseTrace(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_FALSE(lines[1].sent);
  EXPECT_NE(text.find(" = ok\n"), std::string::npos) << text;
  std::filesystem::remove(path);
}


}  // namespace
