// The seedsim program, run as a child process the way a technician or a script runs it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "TestBus.h"

using namespace simtest;

namespace {

// Runs seedsim with its stdout and stderr on two pipes and collects what it prints in out and err.
// Tests start it, wait for a line that shows it is ready, talk to its port, then signal it and
// call Wait. The destructor cleans up when a failed assertion leaves early.
class Child {
public:
  explicit Child(const std::vector<std::string>& args) {
    int out[2], err[2];
    // Close-on-exec drops the child's spare pipe ends when the program starts; the copies dup2
    // puts on 1 and 2 do not inherit the flag and stay open.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv;
      std::string exe = SEEDSIM_EXE;
      argv.push_back(exe.data());
      // execv wants pointers to writable characters, so the arguments are copied. The copy is
      // complete before pointers into it are taken and lives until the call.
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its write ends, so the pipes reach end of file once the child is gone.
    // Reading is set to non-blocking because Drain reads until nothing is left.
    out_ = out[0];
    err_ = err[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    // A status of 0 or more means Wait has already collected the child; its process number may
    // then belong to another process and must not be signalled.
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // Reads stdout until it holds text (or the time is up); true when it does.
  bool WaitFor(const std::string& text, int timeoutMs = 3000) {
    // The deadline is fixed once, so steady output without the wanted text cannot prolong the
    // wait.
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Searches everything collected so far, so text that arrived during an earlier wait is found
    // at once.
    while (out.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) continue;
      // At end of file nothing more can come, so the last bytes read decide.
      if (!Drain(out_, &out)) return out.find(text) != std::string::npos;
    }
    return true;
  }

  // Waits for the exit; the exit code, or -1 when it did not end in time.
  int Wait(int timeoutMs = 5000) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
      // Both pipes are emptied in every round; a child blocked on a full pipe would never exit.
      Drain(out_, &out);
      Drain(err_, &err);
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // Death by a signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives 137,
        // which cannot pass for a clean 0.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // The child may have printed between the last read and its exit; those bytes are still in
        // the pipe.
        Drain(out_, &out);
        Drain(err_, &err);
        return status_;
      }
      ::usleep(5000);
    }
    return -1;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // Everything printed so far; nothing is removed after a match, so a repeated line also matches
  // its first appearance.
  std::string out, err;

private:
  // Appends all that is available now. True means the pipe is empty but still open.
  static bool Drain(int fd, std::string* to) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        to->append(buf, std::size_t(n));
        continue;
      }
      return n < 0 && errno == EAGAIN;  // false at end of file
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  // Stays -1 until Wait has collected the child.
  int status_ = -1;
};

std::string TempDir() {
  // mkdtemp writes the final name over the X characters, so this has to be an array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/seedsim-test-XXXXXX";
  char* d = ::mkdtemp(tmpl);
  return d ? d : "/tmp";
}

// Cuts the port's path out of the start message: "seedsim: bus on /dev/pts/3" gives "/dev/pts/3".
// Empty when the line has not arrived, so call it after waiting for a later line.
std::string PortFrom(const std::string& out) {
  const std::string head = "seedsim: bus on ";
  auto at = out.find(head);
  if (at == std::string::npos) return "";
  auto end = out.find('\n', at);
  return out.substr(at + head.size(), end - at - head.size());
}

}  // namespace

TEST(Executable, DefaultBusLinkReportAndCleanExit) {
  const std::string dir = TempDir(), link = dir + "/ttySEED";
  Child sim({"--link", link});
  // The link is announced after the port, so both can be used from here on.
  ASSERT_TRUE(sim.WaitFor("seedsim: link")) << sim.out;
  // The port's line comes first.
  ASSERT_EQ(sim.out.rfind("seedsim: bus on /dev/", 0), 0u) << sim.out;
  const std::string port = PortFrom(sim.out);
  char target[256] = {};
  // readlink adds no terminating zero; the zeroed array and the byte held back supply it.
  ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(port, target);

  // Through the link: address 1 is a 0x0600, address 2 something else, 3 nobody.
  {
    LineClient line(link, kFast);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(line.Transact(ReadRegs(1, 0, 1), kReplyMs), Mb({0x01, 0x03, 0x02, 0x06, 0x00}));
    Bytes two = line.Transact(ReadRegs(2, 0, 1), kReplyMs);
    ASSERT_EQ(two.size(), 7u);
    // Joins the two data bytes, high byte first: 06 and 00 would give 0x0600.
    EXPECT_NE(two[3] << 8 | two[4], 0x0600);
    EXPECT_TRUE(line.Transact(ReadRegs(3, 0, 1), 250).empty());
  }

  // SIGUSR1 prints the report while the program keeps running. The two searches after the wait
  // only look at what it has collected.
  sim.Signal(SIGUSR1);
  ASSERT_TRUE(sim.WaitFor("requests seen")) << sim.out;
  EXPECT_NE(sim.out.find("sensor 1 (type 0x0600):"), std::string::npos) << sim.out;
  EXPECT_NE(sim.out.find("mode:               application"), std::string::npos) << sim.out;

  sim.Signal(SIGTERM);
  // Exit code 0 shows that the signal was handled; dying from SIGTERM would give 128 + 15 = 143.
  EXPECT_EQ(sim.Wait(), 0) << sim.err;
  EXPECT_NE(sim.out.find("seedsim: stopped"), std::string::npos) << sim.out;
  struct stat st;
  // lstat looks at the link itself; stat would also fail for a leftover link whose port is gone.
  EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link outlived seedsim";
  ::rmdir(dir.c_str());
}

TEST(Executable, TraceShowsFramesAndModeChanges) {
  Child sim({"--trace", "--sensor", "addr=4,type=0x0600,check=50"});
  ASSERT_TRUE(sim.WaitFor("seedsim: sensor 4")) << sim.out;
  LineClient line(PortFrom(sim.out), kFast);
  ASSERT_TRUE(line.ok());
  const Bytes enter = Mb({0x04, 0x42, 0x00});
  ASSERT_EQ(line.Transact(enter, kReplyMs), enter);
  EXPECT_TRUE(sim.WaitFor("-> " + HexOf(enter))) << sim.out;
  EXPECT_TRUE(sim.WaitFor("<- sensor 4: " + HexOf(enter))) << sim.out;
  // Entering takes two steps, and the trace must name both.
  EXPECT_TRUE(sim.WaitFor("sensor 4: application -> bootloader-check")) << sim.out;
  EXPECT_TRUE(sim.WaitFor("sensor 4: bootloader-check -> bootloader")) << sim.out;
  // Only the client changes its settings, so the next frame reaches the bus but no sensor, and the
  // trace must say so.
  line.Configure(kStd);
  line.Transact(Bl({0x04, 0x02}), 250);
  EXPECT_TRUE(sim.WaitFor("nobody listens at these settings")) << sim.out;
  sim.Signal(SIGINT);
  EXPECT_EQ(sim.Wait(), 0);
  // Stopping prints a final report, which Wait has collected by the time it returns.
  EXPECT_NE(sim.out.find("mode:               bootloader"), std::string::npos) << sim.out;
  EXPECT_NE(sim.out.find("bootloader entries: 1"), std::string::npos) << sim.out;
}

// Twins from the command line: both answer, the trace and the report tell them apart.
TEST(Executable, TwinsShareAnAddress) {
  Child sim({"--trace", "--sensor", "addr=5", "--sensor", "addr=5,type=0x0700,twin=1"});
  ASSERT_TRUE(sim.WaitFor("seedsim: sensor 5 type 0x0700")) << sim.out;
  EXPECT_NE(sim.out.find("may share its address (twin)"), std::string::npos) << sim.out;
  LineClient line(PortFrom(sim.out), kFast);
  ASSERT_TRUE(line.ok());
  // One request brings two answers, expected back to back with the sensor named first on the
  // command line in front: 06 00, then 07 00.
  EXPECT_EQ(HexOf(line.Transact(ReadRegs(5, 0, 1), kReplyMs, 150)),
            HexOf(Mb({0x05, 0x03, 0x02, 0x06, 0x00})) + " " + HexOf(Mb({0x05, 0x03, 0x02, 0x07, 0x00})));
  EXPECT_TRUE(sim.WaitFor("<- sensor 5#2: ")) << sim.out;
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0) << sim.err;
  EXPECT_NE(sim.out.find("sensor 5#1 (type 0x0600):"), std::string::npos) << sim.out;
  EXPECT_NE(sim.out.find("sensor 5#2 (type 0x0700):"), std::string::npos) << sim.out;

  // The same pair without twin=1 is taken for a mistake and refused with exit code 2.
  Child refused({"--sensor", "addr=5", "--sensor", "addr=5,type=0x0700"});
  EXPECT_EQ(refused.Wait(), 2);
  EXPECT_NE(refused.err.find("two sensors at address 5"), std::string::npos) << refused.err;
}

TEST(Executable, RefusesBadArgumentsAndForeignFiles) {
  const std::vector<std::vector<std::string>> bad = {
      {"--sensor", "addr=300"}, {"--bogus"}, {"--link"}, {"--sensor", "fault=loud"}};
  for (const auto& args : bad) {
    Child sim(args);
    // Bad arguments must end the program with code 2 and a message on stderr, before any bus is
    // announced.
    EXPECT_EQ(sim.Wait(), 2) << args[0];
    EXPECT_FALSE(sim.err.empty()) << args[0];
    EXPECT_EQ(sim.out.find("bus on"), std::string::npos);
  }
  const std::string dir = TempDir(), file = dir + "/regular";
  { std::ofstream(file) << "keep me"; }
  // The file was closed above, so its text is on disk. A regular file in the link's place must be
  // refused, not replaced.
  Child sim({"--link", file});
  EXPECT_EQ(sim.Wait(), 2);
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
}

TEST(Executable, ReplacesAStaleSymlinkAndHelps) {
  const std::string dir = TempDir(), link = dir + "/port";
  // Plays the part of a link left behind by an earlier run; unlike a regular file, it may be
  // replaced.
  ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);
  {
    Child sim({"--link", link});
    ASSERT_TRUE(sim.WaitFor("seedsim: link")) << sim.out << sim.err;
    char target[256] = {};
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    // The link must now lead to the new port instead of /dev/null.
    EXPECT_EQ(std::string(target), PortFrom(sim.out));
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
  }
  ::unlink(link.c_str());
  ::rmdir(dir.c_str());

  Child help({"--help"});
  EXPECT_EQ(help.Wait(), 0);
  // Help that was asked for belongs on stdout and ends with 0, unlike the argument errors.
  EXPECT_NE(help.out.find("usage: seedsim"), std::string::npos);
  for (const char* option : {"fault=F", "transit=MS", "deafwrite", "pingcheck", "twin=0|1", "nostart", "earlyack",
                             "exitlost", "babbleafter:N[:MS]"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}
