/*
 * Runs the command-line loader as a real child process against a simulated sensor bus and judges
 * it by its exit status, its printed text, the files it writes and what the bus saw. The fixture
 * writes a private settings file with short timeouts and builds the arguments most runs share.
 * Plain runs go through RunCli, which returns once the program is done; the signal tests use Spawn
 * instead, because they must act while the program is still running. Those tests read the pipe to
 * its end first and reap the child afterwards. Across the tests, 0 means that no address failed, 1
 * a failure, 2 bad arguments and 130 a stop by signal.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/AboutUnit.h"
#include "common/GlobalsUnit.h"
#include "link/ComPortUnit.h"
#include "tests/workers/CliRunner.h"
#include "tests/workers/SimFixture.h"

namespace {

class Cli : public SimBusTest {
protected:
  void SetUp() override {
    SimBusTest::SetUp();
    // The process id keeps test processes running side by side from overwriting each other's
    // settings; the report and trace paths below are built from this name too.
    config_ = (std::filesystem::temp_directory_path() / ("seedflash-cli-" + std::to_string(::getpid()) + ".ini")).string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any test starts the program.
    std::ofstream(config_) << "[PROTO_SETTINGS]\nCOMPORT=COM1\nMODBUS_END_OF_FRAME_TIMEOUT=30\n"
                              "BOOTLOADER_END_OF_FRAME_TIMEOUT=30\nPROTO_DEFAULT_TIMEOUT=150\n"
                              "PROTO_WRITE_PROG_MEM_TIMEOUT=1000\nPROTO_CALC_FW_CRC_TIMEOUT=400\nLOG_DEBUG=0\n"
                              "PROTO_TRY_CNT=3\n";
  }
  void TearDown() override {
    std::filesystem::remove(config_);
    SimBusTest::TearDown();
  }
  // Needs the bus for its port path. Tests append their own options after it, hence their leading
  // space.
  std::string Common() const { return "--config " + config_ + " --pause 0 --port " + bus_.PortPath(); }
  std::string config_;
};

TEST_F(Cli, LoadedBus) {
  StartBus({Sensor(1)});
  const auto r = RunCli(Common() + " --address 1");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("---------- Начало процесса ----------\nДатчик № 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" ПО загружено.\n\n---------- Конец процесса -----------\n\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\033'), std::string::npos);  // no colours into a pipe
  EXPECT_TRUE(bus_.Report(1).checksumMatches);
}

// Address 1 is skipped for its type and nobody is at 2. One failure is enough for exit status 1,
// and the skipped address must not appear in the list of failed ones.
TEST_F(Cli, FailingAddressInARange) {
  StartBus({Sensor(1, 0x0700)});
  const auto r = RunCli(Common() + " --address 1 --to 2");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find(" Другой тип датчика. Загрузка ПО не требуется."), std::string::npos);
  EXPECT_NE(r.out.find(" Сбой! Нет связи."), std::string::npos);
  EXPECT_NE(r.out.find("  Неудалось загрузить ПО: 2 / \n"), std::string::npos);
}

// The load of address 1 breaks at page 3. The attempt for address 2 then reaches a sensor through
// standard address 1 and writes the image there, so the simulated sensor 1 ends with a matching
// checksum although both 1 and 2 are listed as failed. Address 3 has another type and stays out of
// that list.
TEST_F(Cli, AnAddressReachedOnlyThroughTheStandardAddressIsNotReportedLoaded) {
  auto one = Sensor(1);
  one.faults.writeErrorAtPage = 3;
  StartBus({one, Sensor(3, 0x0700)});
  const auto r = RunCli(Common() + " --address 1 --to 3");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("Датчик № 2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" ПО записано в датчик, ответивший по стандартному адресу 1, но по адресу 2 датчик не отвечает.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(" ПО загружено."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Неудалось загрузить ПО: 1 / 2 / \n"), std::string::npos) << r.out;
  EXPECT_TRUE(bus_.Report(1).checksumMatches);
}

TEST_F(Cli, SkippedOnlyIsSuccess) {
  StartBus({Sensor(1, 0x0700)});
  EXPECT_EQ(RunCli(Common() + " --address 1").exitCode, 0);
}

// The settings file has LOG_DEBUG=0, so the detailed line can appear only because of the flag.
TEST_F(Cli, DebugFlagTurnsOnTheDetailedLog) {
  StartBus({Sensor(1, 0x0700)});
  const auto r = RunCli(Common() + " --debug");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Начало функции получения идентификатора устройства."), std::string::npos) << r.out;
}

// Common() would pass the simulated bus's port, so the arguments are spelled out here with a path
// that does not exist.
TEST_F(Cli, MissingPort) {
  const auto r = RunCli("--config " + config_ + " --pause 0 --port /dev/seedflash-no-such-port");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Не удалось подключиться к COM-порту! Проверь настройки.\n"), std::string::npos) << r.out;
}

// Starts seedflash-cli with its stdout on a pipe; the caller reads and waits.
struct Child {
  // Stays -1 when nothing was started. Check it before kill(), where -1 would address every
  // process the user may signal.
  pid_t pid = -1;
  int out = -1;
};

Child Spawn(const std::vector<std::string>& args) {
  Child c;
  int fds[2];
  if (::pipe(fds) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child gets the write end as its stdout and drops the read end, which belongs to the test.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawn wants non-const pointers but does not write through them. They point into args,
  // which outlives the call.
  std::vector<char*> argv{const_cast<char*>(SEEDFLASH_CLI)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // posix_spawn returns an error number and may leave the pid unspecified, so it is set back to
  // -1.
  if (posix_spawn(&c.pid, SEEDFLASH_CLI, &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // The parent's copy of the write end is closed by now; otherwise the read end would not reach
  // end of file when the child exits, and ReadAll would hang.
  c.out = fds[0];
  return c;
}

// Reads until text has appeared (or the end); what was read stays in s.
bool ReadUntil(int fd, const std::string& text, std::string& s) {
  char buf[256];
  ssize_t n;
  // The whole of s is searched after each read, so a text split between two reads is still found.
  // A read may also take in bytes beyond the text, so callers pass s on to ReadAll.
  while (s.find(text) == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0)
    s.append(buf, static_cast<std::size_t>(n));
  return s.find(text) != std::string::npos;
}

// Appends to what was already read and closes fd, so the descriptor must not be used afterwards.
std::string ReadAll(int fd, std::string s = {}) {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return s;
}

// Whether sig waits, not yet taken, for the whole process (it is blocked in every thread).
bool SignalPending(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The mask is hexadecimal with signal n at bit n - 1: SIGINT is 2, so a mask of 2 shifted right
  // by 1 gives 1, pending.
  while (std::getline(status, line))
    if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

class CliStop : public Cli, public ::testing::WithParamInterface<int> {};

TEST_P(CliStop, FinishesTheAddressInProgressThenStopsWith130) {
  StartBus({Sensor(1, 0x0700), Sensor(2, 0x0700)});
  // The start marker comes after the handler is in place; the long pause follows it.
  Child c = Spawn({"--config", config_, "--pause", "20", "--port", bus_.PortPath(), "--address", "1", "--to", "2"});
  ASSERT_GT(c.pid, 0);
  std::string head;
  ASSERT_TRUE(ReadUntil(c.out, "Начало процесса", head));
  ::kill(c.pid, GetParam());
  // Read to the end before waitpid: a child blocked on a full pipe would not exit.
  const std::string out = ReadAll(c.out, head);
  int status = 0;
  ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Address 2 was never touched: not the 0 of a complete run.
  EXPECT_EQ(WEXITSTATUS(status), 130) << out;
  EXPECT_NE(out.find("Датчик № 1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Датчик № 2"), std::string::npos) << out;
  // The first signal still lets the program print its summary and end marker, with address 1 alone
  // in it.
  EXPECT_NE(out.find("  Загрузка ПО не требуется: 1 / \n---------- Конец процесса"), std::string::npos) << out;
  EXPECT_EQ(bus_.Report(2).requestsSeen, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, CliStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "CtrlC" : "Term"); });

// The bus is empty, so identification is still busy with its attempts when the signals arrive.
// Unlike after a single signal, the end marker must be missing.
TEST_F(Cli, SecondCtrlCStopsAtOnceAndFreesThePort) {
  StartBus({});
  Child c = Spawn({"--config", config_, "--pause", "0", "--port", bus_.PortPath(), "--address", "5"});
  ASSERT_GT(c.pid, 0);
  // Wait until the identification is talking to the (empty) bus, then interrupt twice.
  for (int i = 0; i < 500 && Requests().empty(); ++i) ::usleep(10 * 1000);
  // The wait above gives up after 500 rounds of 10 ms, about 5 seconds; this turns a timeout into
  // a failure before any signal is sent.
  ASSERT_FALSE(Requests().empty());
  ::kill(c.pid, SIGINT);
  // A second SIGINT sent while the first still waits would merge with it: send it once the
  // program has taken the first.
  for (int i = 0; i < 500 && SignalPending(c.pid, SIGINT); ++i) ::usleep(10 * 1000);
  ASSERT_FALSE(SignalPending(c.pid, SIGINT));
  ::kill(c.pid, SIGINT);
  const std::string out = ReadAll(c.out);
  int status = 0;
  ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(out.find("Конец процесса"), std::string::npos) << out;
  // The port is free again at once.
  CCOMPort port;
  EXPECT_EQ(port.Open(bus_.PortPath(), 250000, 1, 0, 8192), kComOk);
}

TEST(CliUsage, BadArgumentsExitWithTwo) {
  // 0 and 248 lie just outside the accepted addresses. The other entries are a non-number, an
  // unknown option, a missing value and a settings file that does not exist.
  for (const char* args : {"--address 0", "--address 248", "--to x", "--bogus", "--config", "--config /nonexistent/x.ini"}) {
    const auto r = RunCli(args);
    EXPECT_EQ(r.exitCode, 2) << args;
    EXPECT_EQ(r.out, "") << args;
  }
  const auto help = RunCli("--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--to M"), std::string::npos);
  EXPECT_NE(help.out.find("130 stopped by Ctrl-C or SIGTERM"), std::string::npos);
}

// A file that cannot be opened gives an empty string, so the caller's text checks fail.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(Cli, ScanListsTheBusAndWritesItsReport) {
  StartBus({Sensor(1, 0x0600), Sensor(2, 0x0700)});
  const std::string report = config_ + ".csv", trace = config_ + ".trace";
  const auto r = RunCli(Common() + " --scan --address 1 --to 3 --tries 1 --report " + report + " --trace " + trace);
  EXPECT_EQ(r.exitCode, 1) << r.out;  // nobody at 3
  EXPECT_NE(r.out.find("Датчик № 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" Тип 0x0600, подходит."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" Тип 0x0700, другой тип."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Датчик № 3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Нет ответа: 1 (3)\n"), std::string::npos) << r.out;
  const std::string csv = Slurp(report);
  // rfind with position 0 can match only at the start, so this checks how the file begins.
  EXPECT_EQ(csv.rfind("address,outcome,device_type,", 0), 0u) << csv;
  // The leading newline ties the match to the start of a row, so the address cannot match inside
  // another field.
  EXPECT_NE(csv.find("\n1,found,0x0600,application,1,250000 odd 1,yes,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\n2,found,0x0700,application,2,250000 odd 1,no,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\n3,none,,,,,,"), std::string::npos) << csv;
  const std::string wire = Slurp(trace);
  EXPECT_EQ(wire.rfind("# seedflash " + UtilityVersion() + " frame trace, bus census", 0), 0u) << wire;
  EXPECT_NE(wire.find("> [250000 odd 1] 01 03 00 00 00 01 84 0A\n"), std::string::npos) << wire;
  EXPECT_EQ(bus_.Report(1).bootEntries, 0);  // a census loads nothing
  std::filesystem::remove(report);
  std::filesystem::remove(trace);

  // Both addresses answer, so the census succeeds even though sensor 2 has another type.
  EXPECT_EQ(RunCli(Common() + " --scan --address 1 --to 2").exitCode, 0);
}

// The trace names a firmware file in use, so support knows which bytes went out.
TEST_F(Cli, TraceHeaderNamesAFirmwareFile) {
  StartBus({Sensor(1, 0x0700)});
  const std::string fw = config_ + ".bin", trace = config_ + ".trace";
  // Writes the built-in image out as a file, which gives the program a firmware file it will
  // accept.
  std::ofstream(fw, std::ios::binary)
      .write(reinterpret_cast<const char*>(EmbeddedFwData()), static_cast<std::streamsize>(EmbeddedFwSize()));
  EXPECT_EQ(RunCli(Common() + " --scan --firmware " + fw + " --trace " + trace).exitCode, 0);
  const std::string wire = Slurp(trace);
  EXPECT_NE(wire.find("\n# firmware file: " + fw + ", SHA-256 "), std::string::npos) << wire;
  std::filesystem::remove(fw);
  std::filesystem::remove(trace);
}

TEST_F(Cli, ReportOfALoadRun) {
  StartBus({Sensor(1, 0x0700)});
  const std::string report = config_ + ".csv";
  EXPECT_EQ(RunCli(Common() + " --address 1 --report " + report).exitCode, 0);
  // The field after the link settings, yes or no in a census, is empty in a load run.
  EXPECT_NE(Slurp(report).find("\n1,skipped,0x0700,application,1,250000 odd 1,,"), std::string::npos) << Slurp(report);
  std::filesystem::remove(report);
  // A report that cannot be written makes the run's exit status 1.
  EXPECT_EQ(RunCli(Common() + " --address 1 --report /nonexistent-dir/r.csv").exitCode, 1);
}

TEST(CliUsage, RecordOptionsNeedTheirValues) {
  // Attempt counts of 0 and 101 are out of range; the remaining entries end where a value should
  // follow.
  for (const char* args : {"--tries 0", "--tries 101", "--scan --tries", "--report", "--trace"}) {
    const auto r = RunCli(args);
    EXPECT_EQ(r.exitCode, 2) << args;
  }
}

}  // namespace
