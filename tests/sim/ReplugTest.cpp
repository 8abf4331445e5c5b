// The replugged line (`--line replug:N`): the N-th request is lost, the port's user sees a
// hung-up line, and the bus is back under its link, its sensors as they were.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "TestBus.h"
#include "sim/SimOptions.h"

using namespace simtest;

namespace {

class TempLink {
public:
  TempLink() {
    char tmpl[] = "/tmp/seedsim-replug-XXXXXX";
    if (char* d = ::mkdtemp(tmpl)) dir_ = d;
  }
  ~TempLink() {
    ::unlink(path().c_str());
    ::rmdir(dir_.c_str());
  }
  std::string path() const { return dir_ + "/ttySEED"; }
  std::string target() const {
    char buf[256] = {};
    return ::readlink(path().c_str(), buf, sizeof buf - 1) > 0 ? buf : "";
  }

private:
  std::string dir_ = "/tmp";
};

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(Replug, TheNthRequestIsLostAndTheBusIsBackAtItsLink) {
  TempLink link;
  seedsim::Bus bus;
  bus.AddSensor(Sensor(1));
  seedsim::LineEffects l;
  l.replugAtFrame = 2;
  bus.SetLine(l);
  bus.SetLink(link.path());
  std::string error;
  ASSERT_TRUE(bus.Start(&error)) << error;
  const std::string first = bus.PortPath();
  EXPECT_EQ(link.target(), first);
  const Bytes reply = Mb({0x01, 0x03, 0x02, 0x06, 0x00});

  {
    LineClient line(link.path(), kFast);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(HexOf(line.Transact(ReadRegs(1, 0, 1), kReplyMs)), HexOf(reply));
    // The second request: no answer, and the line it went out on has hung up.
    EXPECT_TRUE(line.Transact(ReadRegs(1, 1, 1), 300).empty());
  }
  ASSERT_TRUE(WaitUntil([&] { return bus.PortPath() != first; })) << "no new port";
  const std::string second = bus.PortPath();
  EXPECT_EQ(link.target(), second);
  EXPECT_FALSE(Exists(first)) << "the old port is still there";

  // Opened again by the link: the same bus, the same sensor, answering as before.
  {
    LineClient line(link.path(), kFast);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(HexOf(line.Transact(ReadRegs(1, 0, 1), kReplyMs)), HexOf(reply));
  }
  EXPECT_EQ(bus.Report(1).requestsSeen, 2) << "the lost request was heard";
  const auto frames = bus.Frames();
  std::vector<bool> heard;
  for (const auto& f : frames)
    if (f.toSensor) heard.push_back(f.heard);
  EXPECT_EQ(heard, (std::vector<bool>{true, false, true}));

  // Once only: the fourth request is carried as any other.
  {
    LineClient line(link.path(), kFast);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(HexOf(line.Transact(ReadRegs(1, 0, 1), kReplyMs)), HexOf(reply));
  }
  EXPECT_EQ(bus.PortPath(), second);

  bus.Stop();
  EXPECT_TRUE(link.target().empty()) << "the link outlived the bus";
}

// The old port's user sees the hang-up at once, not silence.
TEST(Replug, TheOldLineHangsUp) {
  TempLink link;
  seedsim::Bus bus;
  bus.AddSensor(Sensor(1));
  seedsim::LineEffects l;
  l.replugAtFrame = 1;
  bus.SetLine(l);
  bus.SetLink(link.path());
  std::string error;
  ASSERT_TRUE(bus.Start(&error)) << error;
  LineClient line(link.path(), kFast);
  ASSERT_TRUE(line.ok());
  const int fd = ::open(bus.PortPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(line.Send(ReadRegs(1, 0, 1)));
  pollfd p{fd, POLLIN, 0};
  bool hungUp = false;
  for (int i = 0; i < 300 && !hungUp; ++i) {
    hungUp = ::poll(&p, 1, 10) > 0 && (p.revents & POLLHUP);
  }
  EXPECT_TRUE(hungUp);
  ::close(fd);
}

TEST(Replug, NeedsALink) {
  seedsim::Bus bus;
  bus.AddSensor(Sensor(1));
  seedsim::LineEffects l;
  l.replugAtFrame = 3;
  bus.SetLine(l);
  std::string error;
  EXPECT_FALSE(bus.Start(&error));
  EXPECT_NE(error.find("link"), std::string::npos) << error;
  EXPECT_FALSE(bus.Running());

  seedsim::Options o;
  error.clear();
  EXPECT_FALSE(seedsim::ParseArgs({"--line", "replug:3"}, &o, &error));
  EXPECT_NE(error.find("--link"), std::string::npos) << error;
  ASSERT_TRUE(seedsim::ParseArgs({"--line", "replug:3", "--link", "/tmp/x"}, &o, &error)) << error;
  EXPECT_EQ(o.line.replugAtFrame, 3);
  for (const char* bad : {"replug", "replug:0", "replug:x"}) {
    error.clear();
    EXPECT_FALSE(seedsim::ParseArgs({"--line", bad, "--link", "/tmp/x"}, &o, &error)) << bad;
  }
}
