// seedflash-cli through a network serial server: ser2net (Debian's) on loopback in front of a
// virtual bus, over RFC 2217 and as a raw TCP port. Skipped when ser2net is not installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "link/ComPortUnit.h"
#include "testkit/CliRunner.h"
#include "testkit/LoopbackServer.h"
#include "testkit/SimFixture.h"

namespace {

std::string Ser2netPath() {
  for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

class CliNet : public SimBusTest {
protected:
  void SetUp() override {
    ser2net_ = Ser2netPath();
    if (ser2net_.empty()) GTEST_SKIP() << "ser2net is not installed (scripts/install-deps.sh installs it)";
    SimBusTest::SetUp();
    const auto dir = std::filesystem::temp_directory_path();
    const std::string stem = "seedflash-cli-net-" + std::to_string(::getpid());
    config_ = (dir / (stem + ".ini")).string();
    report_ = (dir / (stem + ".csv")).string();
    serverConfig_ = (dir / (stem + ".yaml")).string();
    serverLog_ = (dir / (stem + ".log")).string();
    pidFile_ = (dir / (stem + ".pid")).string();
    std::ofstream(config_) << QuickIniText();
  }
  void TearDown() override {
    StopServer();
    for (const auto& p : {config_, report_, serverConfig_, serverLog_, pidFile_}) std::filesystem::remove(p);
    if (!ser2net_.empty()) SimBusTest::TearDown();
  }

  // ser2net as the current user, in the foreground, with a configuration of its own: one
  // connection from a loopback port to the bus's pseudo-terminal at the sensors' settings.
  // The device is only opened while a client is connected; a new client takes over from a
  // stale one.
  void StartServer(bool rfc2217) {
    port_ = FreeLoopbackPort();
    std::ofstream(serverConfig_) << "connection: &bus\n"
                                 << "  accepter: " << (rfc2217 ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1,"
                                 << port_ << "\n"
                                 << "  connector: serialdev," << bus_.PortPath() << ",250000o81,local\n"
                                 << "  options:\n    kickolduser: true\n";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, serverLog_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const std::vector<std::string> args{ser2net_, "-n", "-u", "-c", serverConfig_, "-P", pidFile_};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&server_, ser2net_.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ConnectsTo(port_)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "ser2net never listened:\n" << Read(serverLog_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void StopServer() {
    if (server_ <= 0) return;
    ::kill(server_, SIGKILL);
    ::waitpid(server_, nullptr, 0);
    server_ = -1;
  }
  std::string Url(const char* scheme) const { return std::string(scheme) + "127.0.0.1:" + std::to_string(port_); }
  std::string Read(const std::string& path) const {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
  }

  std::string ser2net_, config_, report_, serverConfig_, serverLog_, pidFile_;
  std::uint16_t port_ = 0;
  pid_t server_ = -1;
};

// The example bus through either kind of server: 1 loaded, 2 of another type skipped, 3
// silent, as on a local port. The raw port says once that it cannot switch the link for the
// fallback to the standard settings.
TEST_F(CliNet, LoadsThroughTheServerAsOnALocalPort) {
  StartBus({Sensor(1), Sensor(2, 0x0700)});
  struct sCase {
    const char* Scheme;
    bool Rfc2217;
  };
  for (const sCase c : {sCase{"rfc2217://", true}, sCase{"tcp://", false}}) {
    SCOPED_TRACE(c.Scheme);
    StartServer(c.Rfc2217);
    std::filesystem::remove(report_);
    const auto r = RunCli("--config " + config_ + " --pause 0 --debug --port " + Url(c.Scheme) +
                          " --address 1 --to 3 --report " + report_);
    EXPECT_EQ(r.exitCode, 1) << r.out << Read(serverLog_);  // 3 does not answer
    EXPECT_NE(r.out.find("  ПО удачно загружено: 1 / \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Загрузка ПО не требуется: 2 / \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Неудалось загрузить ПО: 3 / \n"), std::string::npos) << r.out;
    EXPECT_TRUE(BusFlashHoldsImage(bus_, 1));
    const std::string csv = Read(report_);
    EXPECT_NE(csv.find("\r\n1,loaded,"), std::string::npos) << csv;
    const std::string fixed = "не может их переключить";
    const std::size_t note = r.out.find(fixed);
    const bool switched = r.out.find("Переключаем настройками связи") != std::string::npos;
    bool heardStd = false;  // requests at the standard 19200 baud reached the bus
    for (const auto& f : bus_.Frames())
      if (f.toSensor && f.line.baud == 19200) heardStd = true;
    if (c.Rfc2217) {
      // The fallback for the silent address switches the server to the standard settings.
      EXPECT_EQ(note, std::string::npos) << r.out;
      EXPECT_TRUE(switched) << r.out;
      EXPECT_TRUE(heardStd);
    } else {
      ASSERT_NE(note, std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(fixed, note + 1), std::string::npos) << "said more than once:\n" << r.out;
      EXPECT_FALSE(switched) << r.out;
      EXPECT_FALSE(heardStd);
    }
    StopServer();
    bus_.ClearFrames();
  }
}

// The server killed while pages are being written: the port is gone (status 3), the addresses
// after it not run.
TEST_F(CliNet, ServerDroppedMidLoadIsAPortGone) {
  StartBus({Sensor(1), Sensor(2)});
  StartServer(true);
  Child cli = Spawn({"--config", config_, "--pause", "0", "--port", Url("rfc2217://"), "--address", "1", "--to", "3",
                     "--report", report_});
  ASSERT_GT(cli.pid, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool writing = false;
  while (!writing && std::chrono::steady_clock::now() < until) {
    for (const auto& f : bus_.Frames())
      if (f.toSensor && f.bytes.size() > 2 && f.bytes[1] == 0x05) writing = true;
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(writing) << "no page was written";
  StopServer();
  const std::string out = ReadAll(cli.out);
  int status = 0;
  ::waitpid(cli.pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << out;
  EXPECT_NE(out.find(" COM-порт " + Url("rfc2217://") + " пропал"), std::string::npos) << out;
  const std::string csv = Read(report_);
  for (int a = 2; a <= 3; ++a) EXPECT_NE(csv.find("\r\n" + std::to_string(a) + ",not_run,"), std::string::npos) << csv;
}

// Every reply of the sensor in three pieces, 50 ms apart: far beyond the 30 ms end-of-frame
// silence, which on a local line ends a reply. Through the network the replies' known lengths
// decide when they are whole: the load goes through, nothing is taken for noise.
TEST_F(CliNet, RepliesInPiecesWithLongGapsAreTakenWhole) {
  seedsim::SensorConfig s = Sensor(1);
  s.faults.splitPieces = 3;
  s.faults.splitGapMs = 50;
  StartBus({s});
  StartServer(false);
  const auto r = RunCli("--config " + config_ + " --pause 0 --debug --port " + Url("tcp://") +
                        " --address 1 --report " + report_);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(Read(report_).find("\r\n1,loaded,"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[ Сбой  ]"), std::string::npos) << r.out;
  EXPECT_TRUE(BusFlashHoldsImage(bus_, 1));
}

}  // namespace
