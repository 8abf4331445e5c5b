// The command line over a line that misbehaves, and its fast mode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testkit/CliRunner.h"
#include "testkit/SimFixture.h"

namespace {

class CliLine : public SimBusTest {
protected:
  void SetUp() override {
    SimBusTest::SetUp();
    const auto dir = std::filesystem::temp_directory_path();
    const std::string stem = "seedflash-cli-line-" + std::to_string(::getpid());
    config_ = (dir / (stem + ".ini")).string();
    report_ = (dir / (stem + ".csv")).string();
    err_ = (dir / (stem + ".err")).string();
    WriteConfig("");
  }
  void TearDown() override {
    for (const auto& p : {config_, report_, err_}) std::filesystem::remove(p);
    SimBusTest::TearDown();
  }
  void WriteConfig(const std::string& extra, int modbusEof = 30) {
    std::ofstream(config_) << QuickIniText({.modbusEof = modbusEof, .extra = extra});
  }
  std::string Common() const { return "--config " + config_ + " --pause 0 --port " + bus_.PortPath(); }
  std::string Read(const std::string& path) const {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
  }
  std::string config_, report_, err_;
};

// Pulled at the 5th page of address 1 over 1..5: exit status 3, the port named in the short
// log, 2..5 not run.
TEST_F(CliLine, PulledAdapterEndsWithStatusThreeAndTheRestNotRun) {
  seedsim::LineEffects l;
  l.vanishAtFrame = 9;
  bus_.SetLine(l);
  StartBus({Sensor(1), Sensor(2)});
  const std::string port = bus_.PortPath();
  const auto r = RunCli(Common() + " --address 1 --to 5 --report " + report_);
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_NE(r.out.find(" COM-порт " + port + " пропал"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Датчик № 1, вероятно, остался в загрузчике"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Неудалось загрузить ПО: 1 / \n"), std::string::npos) << r.out;
  const std::string csv = Read(report_);
  for (int a = 2; a <= 5; ++a) EXPECT_NE(csv.find("\r\n" + std::to_string(a) + ",not_run,"), std::string::npos) << csv;
}

// An echoing adapter and a zero ahead of every reply: the example bus's outcome as on a clean line.
TEST_F(CliLine, EchoAndTurnaroundBytesGiveTheCleanOutcome) {
  seedsim::LineEffects l;
  l.echo = true;
  l.leadByte = 0x00;
  bus_.SetLine(l);
  StartBus({Sensor(1), Sensor(2, 0x0700)});
  const auto r = RunCli(Common() + " --address 1 --to 3");
  EXPECT_EQ(r.exitCode, 1) << r.out;  // 3 does not answer
  EXPECT_NE(r.out.find("  ПО удачно загружено: 1 / \n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Загрузка ПО не требуется: 2 / \n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Неудалось загрузить ПО: 3 / \n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("эхо отбрасывается"), std::string::npos) << r.out;
  EXPECT_TRUE(bus_.Report(1).checksumMatches);
}

TEST_F(CliLine, FastOptionLoadsAndSaysSo) {
  StartBus({Sensor(1)});
  const auto r = RunCli(Common() + " --fast --address 1");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find(" Быстрый режим:"), std::string::npos) << r.out;
  EXPECT_TRUE(bus_.Report(1).checksumMatches);
  const auto plain = RunCli(Common() + " --address 1");
  EXPECT_EQ(plain.out.find("Быстрый режим"), std::string::npos) << "off unless asked for";
}

TEST_F(CliLine, ShortEndOfFrameIsAcceptedWithAWarning) {
  WriteConfig("", 10);
  StartBus({Sensor(1, 0x0700)});
  const auto r = RunCli(Common() + " --address 1", err_);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("USB"), std::string::npos) << r.err;
  WriteConfig("");
  const auto quiet = RunCli(Common() + " --address 1", err_);
  EXPECT_EQ(quiet.err.find("USB"), std::string::npos) << quiet.err;
}

}  // namespace
