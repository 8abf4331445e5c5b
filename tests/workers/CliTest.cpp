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

#include "link/ComPortUnit.h"
#include "tests/workers/SimFixture.h"

namespace {

struct CliResult {
  int exitCode = -1;
  std::string out;
};

// Runs seedflash-cli with stdout captured (so not a terminal) and stderr discarded.
CliResult RunCli(const std::string& args) {
  CliResult r;
  const std::string cmd = std::string(SEEDFLASH_CLI) + " " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int status = ::pclose(p);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class Cli : public SimBusTest {
protected:
  void SetUp() override {
    SimBusTest::SetUp();
    config_ = (std::filesystem::temp_directory_path() / ("seedflash-cli-" + std::to_string(::getpid()) + ".ini")).string();
    std::ofstream(config_) << "[PROTO_SETTINGS]\nCOMPORT=COM1\nMODBUS_END_OF_FRAME_TIMEOUT=30\n"
                              "BOOTLOADER_END_OF_FRAME_TIMEOUT=30\nPROTO_DEFAULT_TIMEOUT=150\n"
                              "PROTO_WRITE_PROG_MEM_TIMEOUT=1000\nPROTO_CALC_FW_CRC_TIMEOUT=400\nLOG_DEBUG=0\n"
                              "PROTO_TRY_CNT=3\n";
  }
  void TearDown() override {
    std::filesystem::remove(config_);
    SimBusTest::TearDown();
  }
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

TEST_F(Cli, FailingAddressInARange) {
  StartBus({Sensor(1, 0x0700)});
  const auto r = RunCli(Common() + " --address 1 --to 2");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find(" Другой тип датчика. Загрузка ПО не требуется."), std::string::npos);
  EXPECT_NE(r.out.find(" Сбой! Нет связи."), std::string::npos);
  EXPECT_NE(r.out.find("  Неудалось загрузить ПО: 2 / \n"), std::string::npos);
}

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

TEST_F(Cli, DebugFlagTurnsOnTheDetailedLog) {
  StartBus({Sensor(1, 0x0700)});
  const auto r = RunCli(Common() + " --debug");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Начало функции получения идентификатора устройства."), std::string::npos) << r.out;
}

TEST_F(Cli, MissingPort) {
  const auto r = RunCli("--config " + config_ + " --pause 0 --port /dev/seedflash-no-such-port");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Не удалось подключиться к COM-порту! Проверь настройки.\n"), std::string::npos) << r.out;
}

// Starts seedflash-cli with its stdout on a pipe; the caller reads and waits.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child Spawn(const std::vector<std::string>& args) {
  Child c;
  int fds[2];
  if (::pipe(fds) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(SEEDFLASH_CLI)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&c.pid, SEEDFLASH_CLI, &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  c.out = fds[0];
  return c;
}

// Reads until text has appeared (or the end); what was read stays in s.
bool ReadUntil(int fd, const std::string& text, std::string& s) {
  char buf[256];
  ssize_t n;
  while (s.find(text) == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0)
    s.append(buf, static_cast<std::size_t>(n));
  return s.find(text) != std::string::npos;
}

std::string ReadAll(int fd, std::string s = {}) {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return s;
}

TEST_F(Cli, CtrlCFinishesTheAddressInProgressThenStops) {
  StartBus({Sensor(1, 0x0700), Sensor(2, 0x0700)});
  // The start marker comes after the handler is in place; the long pause follows it.
  Child c = Spawn({"--config", config_, "--pause", "20", "--port", bus_.PortPath(), "--address", "1", "--to", "2"});
  ASSERT_GT(c.pid, 0);
  std::string head;
  ASSERT_TRUE(ReadUntil(c.out, "Начало процесса", head));
  ::kill(c.pid, SIGINT);
  const std::string out = ReadAll(c.out, head);
  int status = 0;
  ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("Датчик № 1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Датчик № 2"), std::string::npos) << out;
  EXPECT_NE(out.find("  Загрузка ПО не требуется: 1 / \n---------- Конец процесса"), std::string::npos) << out;
  EXPECT_EQ(bus_.Report(2).requestsSeen, 0);
}

TEST_F(Cli, SecondCtrlCStopsAtOnceAndFreesThePort) {
  StartBus({});
  Child c = Spawn({"--config", config_, "--pause", "0", "--port", bus_.PortPath(), "--address", "5"});
  ASSERT_GT(c.pid, 0);
  // Wait until the identification is talking to the (empty) bus, then interrupt twice.
  for (int i = 0; i < 500 && Requests().empty(); ++i) ::usleep(10 * 1000);
  ASSERT_FALSE(Requests().empty());
  ::kill(c.pid, SIGINT);
  ::usleep(100 * 1000);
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
  for (const char* args : {"--address 0", "--address 248", "--to x", "--bogus", "--config", "--config /nonexistent/x.ini"}) {
    const auto r = RunCli(args);
    EXPECT_EQ(r.exitCode, 2) << args;
    EXPECT_EQ(r.out, "") << args;
  }
  const auto help = RunCli("--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--to M"), std::string::npos);
}

}  // namespace
