#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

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
