#include <gtest/gtest.h>

#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/AboutUnit.h"
#include "common/GlobalsUnit.h"
#include "common/PlatformUnit.h"
#include "link/ComPortUnit.h"
#include "run/RetryUnit.h"
#include "testkit/CliRunner.h"
#include "testkit/SimFixture.h"

namespace {

class Cli : public SimBusTest {
protected:
  void SetUp() override {
    SimBusTest::SetUp();
    config_ = (std::filesystem::temp_directory_path() / ("seedflash-cli-" + std::to_string(::getpid()) + ".ini")).string();
    std::ofstream(config_) << QuickIniText({.comPort = "COM1"});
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
  // The marker, then the port, the start and the image, then the address.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("---------- Начало процесса ----------\nПорт " + bus_.PortPath() +
                                                  "; начало \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d; ПО "
                                                  "встроенное: тип датчика 0x0600, версия 0\\.22 \\(0x0016\\)\nДатчик № 1\n")))
      << r.out;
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

// A port problem, as with several buses: 3.
TEST_F(Cli, MissingPort) {
  const auto r = RunCli("--config " + config_ + " --pause 0 --port /dev/seedflash-no-such-port");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.out.find("Не удалось подключиться к COM-порту! Проверь настройки.\n"), std::string::npos) << r.out;
}

// Whether sig waits, not yet taken, for the whole process (it is blocked in every thread).
bool SignalPending(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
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
  const std::string out = ReadAll(c.out, head);
  int status = 0;
  ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Address 2 was never touched: not the 0 of a complete run.
  EXPECT_EQ(WEXITSTATUS(status), 130) << out;
  EXPECT_NE(out.find("Датчик № 1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Датчик № 2"), std::string::npos) << out;
  // The summary accounts for the address the stop left out.
  EXPECT_NE(out.find("  Загрузка ПО не требуется: 1 / \n  Не обработаны: 2 / \n---------- Конец процесса"),
            std::string::npos)
      << out;
  EXPECT_EQ(bus_.Report(2).requestsSeen, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, CliStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "CtrlC" : "Term"); });

TEST_F(Cli, SecondCtrlCStopsAtOnceAndFreesThePort) {
  StartBus({});
  Child c = Spawn({"--config", config_, "--pause", "0", "--port", bus_.PortPath(), "--address", "5"});
  ASSERT_GT(c.pid, 0);
  // Wait until the identification is talking to the (empty) bus, then interrupt twice.
  for (int i = 0; i < 500 && Requests().empty(); ++i) ::usleep(10 * 1000);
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

// The help with the language variables cleared but for those given ("LANG=C").
std::string HelpIn(const std::string& env) {
  const std::string cmd =
      "env -u LC_ALL -u LC_MESSAGES -u LANG " + env + " " + std::string(SEEDFLASH_CLI) + " --help 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << env;
  return out;
}

TEST(CliUsage, BadArgumentsExitWithTwo) {
  for (const char* args : {"--address 0", "--address 248", "--to x", "--bogus", "--config", "--config /nonexistent/x.ini"}) {
    const auto r = RunCli(args);
    EXPECT_EQ(r.exitCode, 2) << args;
    EXPECT_EQ(r.out, "") << args;
  }
  const auto help = HelpIn("LANG=C");
  EXPECT_NE(help.find("--to M"), std::string::npos);
  EXPECT_NE(help.find("130 stopped by Ctrl-C, SIGTERM or SIGHUP"), std::string::npos);
}

// The help speaks the user's language: LC_ALL, then LC_MESSAGES, then LANG decide; anything but
// Russian is English. The man page is made with C.UTF-8.
TEST(CliUsage, HelpFollowsTheUsersLanguage) {
  struct Case {
    const char* env;
    bool russian;
  };
  const Case cases[] = {
      {"LANG=ru_RU.UTF-8", true},
      {"LANG=C", false},
      {"LANG=en_US.UTF-8", false},
      {"LC_MESSAGES=ru_RU.UTF-8 LANG=C", true},
      {"LC_ALL=C.UTF-8 LANG=ru_RU.UTF-8", false},
      {"LC_ALL=ru_RU.UTF-8 LC_MESSAGES=C", true},
      {"", false},
  };
  for (const Case& c : cases) {
    const std::string help = HelpIn(c.env);
    if (c.russian) {
      EXPECT_EQ(help.rfind("Запуск: seedflash-cli [параметры]\n", 0), 0u) << c.env << "\n" << help;
      EXPECT_NE(help.find("130 остановлено Ctrl-C, SIGTERM или SIGHUP"), std::string::npos) << c.env;
      EXPECT_NE(help.find("Эта копия читает: "), std::string::npos) << c.env;
      EXPECT_EQ(help.find("Usage"), std::string::npos) << c.env;
    } else {
      EXPECT_EQ(help.rfind("Usage: seedflash-cli [options]\n", 0), 0u) << c.env << "\n" << help;
      EXPECT_NE(help.find("This copy reads: "), std::string::npos) << c.env;
    }
    // Both name every option.
    for (const char* option : {"--config", "--port", "--address", "--to", "--debug", "--no-debug", "--pause", "--scan",
                               "--tries", "--fast", "--no-fast", "--report", "--report-format", "--trace", "--firmware", "--help"})
      EXPECT_NE(help.find("  " + std::string(option) + " "), std::string::npos) << c.env << " " << option;
  }
}

// The help speaks of this system only: its settings folder, its ports, its signals; none of the
// Windows build's (tests/win checks that one).
TEST(CliUsage, HelpSpeaksOfThisSystemOnly) {
  for (const char* env : {"LANG=C", "LANG=ru_RU.UTF-8"}) {
    const std::string help = HelpIn(env);
    for (const char* word : {"$XDG_CONFIG_HOME/seedflash/config.ini", "SIGHUP", "/dev/ttyUSB0"})
      EXPECT_NE(help.find(word), std::string::npos) << env << " " << word;
    for (const char* word : {"%APPDATA%", "APPDATA", "seedflash-cli.exe", "Ctrl+Break", "console window", "консоли"})
      EXPECT_EQ(help.find(word), std::string::npos) << env << " " << word;
  }
}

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
  EXPECT_EQ(csv.rfind("address,outcome,device_type,", 0), 0u) << csv;
  EXPECT_NE(csv.find("\n1,found,0x0600,application,1,250000 odd 1,yes,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\n2,found,0x0700,application,2,250000 odd 1,no,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\n3,none,,,,,,"), std::string::npos) << csv;
  const std::string wire = Slurp(trace);
  EXPECT_EQ(wire.rfind("# seedflash " + UtilityVersion() + " frame trace, bus census", 0), 0u) << wire;
  EXPECT_NE(wire.find("> [250000 odd 1] 01 03 00 00 00 01 84 0A\n"), std::string::npos) << wire;
  // The attempts the census used, not the settings' 3.
  EXPECT_NE(wire.find(" PROTO_TRY_CNT=1 (for this run; the settings say 3) "), std::string::npos) << wire;
  EXPECT_EQ(bus_.Report(1).bootEntries, 0);  // a census loads nothing
  std::filesystem::remove(report);
  std::filesystem::remove(trace);

  EXPECT_EQ(RunCli(Common() + " --scan --address 1 --to 2").exitCode, 0);
}

// The trace names a firmware file in use, so support knows which bytes went out.
TEST_F(Cli, TraceHeaderNamesAFirmwareFile) {
  StartBus({Sensor(1, 0x0700)});
  const std::string fw = config_ + ".bin", trace = config_ + ".trace";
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
  EXPECT_NE(Slurp(report).find("\n1,skipped,0x0700,application,1,250000 odd 1,,"), std::string::npos) << Slurp(report);
  std::filesystem::remove(report);
}

TEST(CliUsage, RecordOptionsNeedTheirValues) {
  for (const char* args : {"--tries 0", "--tries 101", "--scan --tries", "--report", "--trace"}) {
    const auto r = RunCli(args);
    EXPECT_EQ(r.exitCode, 2) << args;
  }
}

// ---- what support relies on ----

// An option whose value is missing takes no other option as its value: "--trace --scan" must not
// load firmware into the sensors and write a file named --scan.
TEST_F(Cli, AnOptionNeverSwallowsTheNextOne) {
  StartBus({Sensor(1), Sensor(2)});
  const std::string err = config_ + ".err";
  struct Case {
    std::string args, option;
  };
  for (const Case& c : {Case{"--trace --scan --address 1 --to 2", "--trace"}, Case{"--report --scan --address 1", "--report"},
                        Case{"--firmware --scan", "--firmware"}, Case{"--address --to 2", "--address"}}) {
    const auto r = RunCli(Common() + " " + c.args, err);
    EXPECT_EQ(r.exitCode, 2) << c.args;
    EXPECT_EQ(r.err.rfind("seedflash-cli: " + c.option + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("«--"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists("--scan")) << c.args;
  }
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(bus_.Report(1).bootEntries, 0);
  std::filesystem::remove(err);
}

// Command-line errors speak the log's language.
TEST(CliUsage, ErrorsAreInRussianAndNameTheOption) {
  const std::string err = (std::filesystem::temp_directory_path() / ("cli-err-" + std::to_string(::getpid()))).string();
  struct Case {
    const char* args;
    std::string first;
  };
  for (const Case& c : {Case{"--bogus", "seedflash-cli: неизвестный параметр «--bogus»\n"},
                        Case{"--address 0", "seedflash-cli: --address: нужен номер от 1 до 247\n"},
                        Case{"--tries", "seedflash-cli: --tries: нужно число от 1 до 100\n"},
                        Case{"--config /nonexistent/x.ini", "seedflash-cli: --config: не удалось прочитать файл настроек "
                                                            "«/nonexistent/x.ini»\n"}}) {
    const auto r = RunCli(c.args, err);
    EXPECT_EQ(r.exitCode, 2) << c.args;
    EXPECT_EQ(r.err.rfind(c.first, 0), 0u) << r.err;
  }
  EXPECT_EQ(RunCli("--bogus", err).err, "seedflash-cli: неизвестный параметр «--bogus»\nСправка: seedflash-cli --help\n");
  std::filesystem::remove(err);
  // The report's columns are documented where the options are, in either language.
  for (const char* env : {"LANG=C", "LANG=ru_RU.UTF-8"}) {
    const std::string help = HelpIn(env);
    for (const char* column : {"answered_by", "load_address", "load_link", "firmware_sha256", "started", "not_run"})
      EXPECT_NE(help.find(column), std::string::npos) << env << " " << column;
  }
}

// The report and the trace may not destroy the firmware file, the settings or each other, and
// an unwritable report is found before anything is sent.
TEST_F(Cli, OutputsThatWouldDestroyAFileAreRefusedBeforeAnythingIsSent) {
  StartBus({Sensor(1)});
  const std::string dir = config_ + ".d";
  std::filesystem::create_directories(dir);
  const std::string fw = dir + "/fw.bin", link = dir + "/fw-link.bin", out = dir + "/out.txt";
  std::ofstream(fw, std::ios::binary)
      .write(reinterpret_cast<const char*>(EmbeddedFwData()), static_cast<std::streamsize>(EmbeddedFwSize()));
  std::filesystem::create_symlink(fw, link);
  // The report and the trace as one file through another path or a link: out.txt not there
  // yet (a link to it goes nowhere until a run writes it), kept.txt there already.
  const std::string outAgain = dir + "/../" + std::filesystem::path(dir).filename().string() + "/out.txt",
                    outLink = dir + "/out-link.txt", kept = dir + "/kept.txt", keptLink = dir + "/kept-link.txt";
  std::filesystem::create_symlink("out.txt", outLink);
  std::ofstream(kept) << "kept\n";
  std::filesystem::create_symlink(kept, keptLink);
  const std::string fwBefore = Slurp(fw), configBefore = Slurp(config_);
  const std::string err = dir + "/err";
  struct Case {
    std::string args, says;
  };
  const std::vector<Case> cases = {
      {"--firmware " + fw + " --report " + fw, "--report: «" + fw + "» — это файл прошивки"},
      {"--firmware " + fw + " --trace " + fw, "--trace: «" + fw + "» — это файл прошивки"},
      {"--firmware " + fw + " --report " + link, "это файл прошивки"},
      {"--report " + config_, "это файл настроек"},
      {"--trace " + dir + "/../" + std::filesystem::path(dir).filename().string() + "/../" +
           std::filesystem::path(config_).filename().string(),
       "это файл настроек"},
      {"--report " + out + " --trace " + out, "--report и --trace указывают на один файл"},
      {"--report " + out + " --trace " + outAgain, "--report и --trace указывают на один файл"},
      {"--report " + outLink + " --trace " + out, "--report и --trace указывают на один файл"},
      {"--report " + kept + " --trace " + keptLink, "--report и --trace указывают на один файл"},
      {"--report /nonexistent-dir/r.csv", "--report: отчёт «/nonexistent-dir/r.csv» не записать: папки"},
      {"--report " + dir, "это папка"},
  };
  for (const Case& c : cases) {
    const auto r = RunCli(Common() + " --address 1 " + c.args, err);
    EXPECT_EQ(r.exitCode, 2) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
  }
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(Slurp(fw), fwBefore);
  EXPECT_EQ(Slurp(config_), configBefore);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(Slurp(kept), "kept\n");
  std::filesystem::remove_all(dir);
}

// A trace that cannot be written is said before the run, like a report that cannot.
TEST_F(Cli, AnUnwritableTraceIsRefused) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  StartBus({Sensor(1)});
  const std::string err = config_ + ".err";
  const auto r = RunCli(Common() + " --address 1 --trace /dev/full", err);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("seedflash-cli: --trace: не удалось записать трассу обмена в «/dev/full»"), std::string::npos)
      << r.err;
  EXPECT_TRUE(Requests().empty());
  std::filesystem::remove(err);
}

// Only regular files are read as firmware: a pipe or a device is refused at once, not waited on.
TEST_F(Cli, FirmwareThatIsNotAFileIsRefusedAtOnce) {
  const std::string fifo = config_ + ".fifo", err = config_ + ".err";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/ptmx"), std::filesystem::temp_directory_path().string()}) {
    // timeout(1) ends a program that hangs with 124.
    CliResult r;
    const std::string cmd = "timeout 10 " + std::string(SEEDFLASH_CLI) + " --config " + config_ +
                            " --pause 0 --port /dev/null --firmware " + path + " 2>" + err;
    r.exitCode = WEXITSTATUS(std::system(cmd.c_str()));
    r.err = Slurp(err);
    EXPECT_EQ(r.exitCode, 1) << path;
    EXPECT_NE(r.err.find("не удалось открыть: это "), std::string::npos) << path << ": " << r.err;
  }
  std::filesystem::remove(fifo);
  std::filesystem::remove(err);
}

// The example of a sensor stuck in its bootloader, answering at the standard address and at its
// own 6, asked over 2..3: nobody at 2 or 3, the sensor named once.
TEST_F(Cli, CensusCountsABootloaderAtTheStandardAddressOnce) {
  auto stuck = Sensor(6);
  stuck.startInBootloader = true;
  stuck.bootAddress = seedsim::BootAddress::Both;
  StartBus({stuck});
  const auto r = RunCli(Common() + " --scan --address 2 --to 3 --tries 1");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("  Найдено: 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  В загрузчике: 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Нет ответа: 2 (2, 3)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  По стандартному адресу 1 отвечает загрузчик: тип 0x0600, подходит, 250000 бод"),
            std::string::npos)
      << r.out;
}

// Stopped at once during a load (a second Ctrl-C, or a hang-up): the report is still written,
// the address in progress failed and the rest not_run, and the trace holds the request the
// sensor never answered.
class CliHardStop : public Cli, public ::testing::WithParamInterface<std::vector<int>> {};

TEST_P(CliHardStop, WritesTheReportAndTheTraceUpToTheLastRequest) {
  // The sensor never answers a page write, and the worker waits long for it.
  std::ofstream(config_) << QuickIniText({.comPort = "COM1", .writeProgMemTimeout = 30000});
  auto mute = Sensor(1);
  mute.faults.muteBootCommand = 0x05;
  StartBus({mute});
  const std::string report = config_ + ".csv", trace = config_ + ".trace";
  Child c = Spawn({"--config", config_, "--pause", "0", "--port", bus_.PortPath(), "--address", "1", "--to", "3",
                   "--report", report, "--trace", trace});
  ASSERT_GT(c.pid, 0);
  auto pageWriteSeen = [&] {
    for (const auto& q : Requests())
      if (q.bytes.size() > 8 && q.bytes[1] == 0x05) return true;
    return false;
  };
  for (int i = 0; i < 1000 && !pageWriteSeen(); ++i) ::usleep(10 * 1000);
  ASSERT_TRUE(pageWriteSeen());
  for (std::size_t i = 0; i < GetParam().size(); ++i) {
    if (i) ::usleep(100 * 1000);
    ::kill(c.pid, GetParam()[i]);
  }
  ReadAll(c.out);
  int status = 0;
  ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);

  const std::string csv = Slurp(report);
  EXPECT_NE(csv.find("\r\n1,failed,0x0600,application,1,250000 odd 1,,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("Программа остановлена во время загрузки ПО"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\r\n2,not_run,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\r\n3,not_run,"), std::string::npos) << csv;

  // The trace's requests are the bus's, the unanswered page write last.
  std::vector<std::string> traced;
  const std::string text = Slurp(trace);
  for (std::size_t at = 0, e; at < text.size(); at = e + 1) {
    e = text.find('\n', at);
    if (e == std::string::npos) break;
    const std::string line = text.substr(at, e - at);
    const std::size_t gt = line.find(" > ");
    if (line[0] == '#' || gt == std::string::npos) continue;
    std::string bytes = line.substr(gt + 3);
    if (bytes[0] == '[') bytes = bytes.substr(bytes.find("] ") + 2);
    traced.push_back(bytes);
  }
  std::vector<std::string> seen;
  for (const auto& q : Requests()) {
    std::string hex;
    for (std::size_t i = 0; i < q.bytes.size(); ++i) {
      char b[4];
      std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", q.bytes[i]);
      hex += b;
    }
    seen.push_back(hex);
  }
  ASSERT_FALSE(traced.empty());
  EXPECT_EQ(traced, seen);
  EXPECT_EQ(traced.back().substr(0, 5), "01 05");
  std::filesystem::remove(report);
  std::filesystem::remove(trace);
}

// A hang-up with --report-format excel: what is known still goes to disk in the form asked for,
// and a second pass takes it.
TEST_F(Cli, AHangUpWritesTheSpreadsheetFormWhenAsked) {
  std::ofstream(config_) << QuickIniText({.comPort = "COM1", .writeProgMemTimeout = 30000});
  auto mute = Sensor(1);
  mute.faults.muteBootCommand = 0x05;  // never answers a page write
  StartBus({mute});
  const std::string report = config_ + ".csv";
  Child c = Spawn({"--config", config_, "--pause", "0", "--port", bus_.PortPath(), "--address", "1", "--to", "3",
                   "--report", report, "--report-format", "excel"});
  ASSERT_GT(c.pid, 0);
  auto pageWriteSeen = [&] {
    for (const auto& q : Requests())
      if (q.bytes.size() > 8 && q.bytes[1] == 0x05) return true;
    return false;
  };
  for (int i = 0; i < 1000 && !pageWriteSeen(); ++i) ::usleep(10 * 1000);
  ASSERT_TRUE(pageWriteSeen());
  ::kill(c.pid, SIGHUP);
  ReadAll(c.out);
  int status = 0;
  ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);

  const std::string sheet = Slurp(report);
  std::filesystem::remove(report);
  const std::string sep(1, LocaleListSeparator());  // the child's locale is this test's
  EXPECT_EQ(sheet.rfind("\xEF\xBB\xBF" "Адрес" + sep, 0), 0u) << sheet;
  EXPECT_NE(sheet.find("\r\n1" + sep + "ошибка" + sep), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("\r\n2" + sep + "не выполнялось" + sep), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("\r\n3" + sep + "не выполнялось" + sep), std::string::npos) << sheet;
  sReportRetry retry;
  ASSERT_EQ(ReadReportForRetry(sheet, retry), eReportRetry::Ok) << sheet;
  EXPECT_EQ(retry.Addresses, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(retry.Port, bus_.PortPath());
}

INSTANTIATE_TEST_SUITE_P(Stops, CliHardStop,
                         ::testing::Values(std::vector<int>{SIGINT, SIGINT}, std::vector<int>{SIGHUP}),
                         [](const auto& info) { return std::string(info.param.size() == 2 ? "SecondCtrlC" : "HangUp"); });

}  // namespace
