// A port the user has no rights to: the run says why, and how to get them.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/GlobalsUnit.h"
#include "link/ComPortUnit.h"
#include "run/CensusUnit.h"
#include "run/UpgradeRunUnit.h"
#include "testkit/PtyPair.h"
#include "testkit/QuietView.h"
#include "testkit/RecordingLog.h"

namespace {

struct Attempt {
  bool denied = false;  // CCOMPort::OpenDenied after its failed Open
  std::string log;      // the run's log, time stamps cut off
};

// Opens the port and runs (or takes a census) over it as a user without special rights: root
// drops to nobody in a child process, anyone else is already such a user.
Attempt AttemptAsUser(const std::string& port, bool census = false) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(3);
    CCOMPort p;
    const bool failed = p.Open(port, 250000, 1, 0, 8192) != kComOk;
    std::string out = (failed && p.OpenDenied()) ? "D" : "-";
    ResetProtoSettings();
    sProtoSettings.ComPort = port;
    QuietView view;
    sRunTiming timing;
    timing.PauseSteps = 0;
    CWindowRuns runs;
    if (census)
      RunBusCensus(view, 1, 1, 1, timing, runs.Bus(""));
    else
      RunSerialUpgrade(view, 1, 1, false, timing, runs.Bus(""));
    for (const auto& b : view.log.bodies()) out += b + "\n";
    const ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  if (got.empty()) return {};
  return {got[0] == 'D', got.substr(1)};
}

const std::string kFailLine = "Не удалось подключиться к COM-порту! Проверь настройки.";

// The log without the line after the start marker, which must name the port the run tried.
std::string WithoutStartNote(const std::string& log, const std::string& port) {
  const std::size_t from = log.find('\n') + 1, to = log.find('\n', from);
  if (from == 0 || to == std::string::npos) return log;
  const std::string note = log.substr(from, to - from);
  EXPECT_EQ(note.rfind("Порт " + port + "; начало ", 0), 0u) << note;
  return log.substr(0, from) + log.substr(to + 1);
}

TEST(PortAccess, APortWithoutRightsGetsTheGroupHint) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_EQ(::chmod(pty.slavePath().c_str(), 0), 0);
  const Attempt a = AttemptAsUser(pty.slavePath());
  EXPECT_TRUE(a.denied);
  EXPECT_EQ(WithoutStartNote(a.log, pty.slavePath()), "---------- Начало процесса ----------\n" + kFailLine + "\n COM-порт «" + pty.slavePath() +
                       "»: доступ запрещён.\n" + kPortAccessHint + "\n---------- Конец процесса -----------\n\n");
  EXPECT_NE(std::string(kPortAccessHint).find("sudo usermod -aG dialout $USER"), std::string::npos);
}

// The census checks the port as the run does: the same reason, the same hint.
TEST(PortAccess, ACensusOnAPortWithoutRightsGetsTheGroupHintToo) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_EQ(::chmod(pty.slavePath().c_str(), 0), 0);
  const Attempt a = AttemptAsUser(pty.slavePath(), true);
  EXPECT_TRUE(a.denied);
  EXPECT_EQ(WithoutStartNote(a.log, pty.slavePath()), "---------- Опрос шины ----------\n" + kFailLine + "\n COM-порт «" + pty.slavePath() +
                       "»: доступ запрещён.\n" + kPortAccessHint + "\n---------- Конец опроса -----------\n\n");
}

TEST(PortAccess, OtherFailuresNameThePortAndTheReasonWithoutTheHint) {
  struct Case {
    std::string port, reason;
  };
  const Case cases[] = {
      {"/dev/seedflash-no-such-port", " COM-порт «/dev/seedflash-no-such-port» не найден: такого порта в системе нет."},
      // A name that is not the device's own: the device is named too.
      {"seedflash-no-such-port", " COM-порт «seedflash-no-such-port» не найден: такого порта в системе нет."},
      {"COM250", " COM-порт «COM250» (/dev/ttyS249) не найден: такого порта в системе нет."},
      // Opened, but no terminal.
      {"/dev/null", " COM-порт «/dev/null» открылся, но не принял настройки линии (код 4)."},
  };
  for (const Case& c : cases) {
    const Attempt a = AttemptAsUser(c.port);
    EXPECT_FALSE(a.denied) << c.port;
    EXPECT_EQ(WithoutStartNote(a.log, c.port), "---------- Начало процесса ----------\n" + kFailLine + "\n" + c.reason +
                         "\n---------- Конец процесса -----------\n\n")
        << c.port;
  }
}

// The census names the port and the reason the same way.
TEST(PortAccess, CensusNamesTheMissingPort) {
  ResetProtoSettings();
  sProtoSettings.ComPort = "/dev/seedflash-no-such-port";
  QuietView view;
  sRunTiming timing;
  timing.PauseSteps = 0;
  CWindowRuns runs;
  const sCensusOutcome out = RunBusCensus(view, 1, 2, 1, timing, runs.Bus(""));
  EXPECT_TRUE(out.PortFailed);
  std::string log;
  for (const auto& b : view.log.bodies()) log += b + "\n";
  EXPECT_NE(log.find(kFailLine + "\n COM-порт «/dev/seedflash-no-such-port» не найден: такого порта в системе нет.\n"),
            std::string::npos)
      << log;
  ResetProtoSettings();
}

}  // namespace
