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

// The adapter pulled under a load run (at the 5th page of address 1) or a census (at its first
// request to address 2), over 1..5: exit status 3, the port named in the short log, the
// addresses after it not run.
TEST_F(CliLine, PulledAdapterEndsWithStatusThreeAndTheRestNotRun) {
  struct Case {
    const char* name;
    std::string args;
    int vanishAtFrame;
    int firstNotRun;
    std::vector<std::string> says;
  };
  const std::vector<Case> cases = {
      // Requests 1 identification, 2 into the bootloader, 3 link check, 4 page size, 5.. pages.
      {"load run", "--address 1 --to 5", 9, 2,
       {"Датчик № 1, вероятно, остался в загрузчике", "  Неудалось загрузить ПО: 1 / \n"}},
      {"census", "--scan --address 1 --to 5 --tries 1", 2, 2, {" Тип 0x0600, подходит."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seedsim::Bus bus;
    seedsim::LineEffects l;
    l.vanishAtFrame = c.vanishAtFrame;
    bus.SetLine(l);
    bus.AddSensor(Sensor(1));
    bus.AddSensor(Sensor(2));
    std::string error;
    ASSERT_TRUE(bus.Start(&error)) << error;
    const std::string port = bus.PortPath();
    std::filesystem::remove(report_);
    const auto r =
        RunCli("--config " + config_ + " --pause 0 --port " + port + " " + c.args + " --report " + report_);
    EXPECT_EQ(r.exitCode, 3) << r.out;
    EXPECT_NE(r.out.find(" COM-порт " + port + " пропал"), std::string::npos) << r.out;
    for (const std::string& line : c.says) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    const std::string csv = Read(report_);
    for (int a = c.firstNotRun; a <= 5; ++a)
      EXPECT_NE(csv.find("\r\n" + std::to_string(a) + ",not_run,"), std::string::npos) << csv;
  }
}

// The adapter drops off at the 5th page of address 1 and is back at once under the name the
// run was given: one failed attempt, the page written again, both addresses done, status 0.
TEST_F(CliLine, AnAdapterBackAtOnceUnderItsNameIsNoLostPort) {
  const std::string link = config_ + ".tty";
  seedsim::LineEffects l;
  l.replugAtFrame = 9;
  bus_.SetLine(l);
  bus_.SetLink(link);
  StartBus({Sensor(1), Sensor(2, 0x0700)});
  const std::string first = bus_.PortPath();
  const auto r = RunCli("--config " + config_ + " --pause 0 --port " + link + " --address 1 --to 2 --report " + report_);
  EXPECT_NE(bus_.PortPath(), first) << "the line was never replugged";
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.find("пропал"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  ПО удачно загружено: 1 / \n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Загрузка ПО не требуется: 2 / \n"), std::string::npos) << r.out;
  const std::string csv = Read(report_);
  EXPECT_NE(csv.find("\r\n1,loaded,"), std::string::npos) << csv;
  EXPECT_TRUE(bus_.Report(1).checksumMatches);
  bus_.Stop();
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

// Fast mode as the settings have it, unless --fast or --no-fast says otherwise for this run;
// a load goes through either way.
TEST_F(CliLine, FastOptionLoadsAndSaysSo) {
  StartBus({Sensor(1)});
  struct Case {
    const char* settings;
    const char* option;
    bool fast;
  };
  const std::vector<Case> cases = {
      {"", "--fast", true},
      {"", "", false},  // off unless asked for
      {"FAST_MODE=1\n", "", true},
      {"FAST_MODE=1\n", "--no-fast", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " " + c.option);
    WriteConfig(c.settings);
    const int pagesBefore = bus_.Report(1).pagesWritten;
    const auto r = RunCli(Common() + " " + c.option + " --address 1");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.find(" Быстрый режим:") != std::string::npos, c.fast) << r.out;
    EXPECT_GT(bus_.Report(1).pagesWritten, pagesBefore);
    EXPECT_TRUE(bus_.Report(1).checksumMatches);
  }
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
