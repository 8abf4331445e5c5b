// seedflash-cli on a terminal: the log coloured on stdout unless NO_COLOR is set, the progress
// bar on stderr only when that is a terminal. Each stream goes to a pseudo-terminal or a file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "testkit/CliRunner.h"
#include "testkit/PtyPair.h"
#include "testkit/SimFixture.h"
#include "ui/cli/TerminalLog.h"

namespace {

// The terminal's looks, kind by kind: escape codes as the window's colours and weight come
// nearest, and the console colours where no escape sequences are taken.
TEST(TerminalLooks, EachKindHasItsCodesAndConsoleColour) {
  const struct {
    eLogKind kind;
    const char* sequence;
    int console;  // 1 blue, 2 green, 4 red, 8 bright; 0 the console's own
  } table[] = {
      {eLogKind::Info, "", 0},
      {eLogKind::Request, "", 0},
      {eLogKind::Step, "\033[90m", 0x8},
      {eLogKind::Success, "\033[32m", 0xA},
      {eLogKind::Failure, "\033[31m", 0xC},
      {eLogKind::Urgent, "\033[1;31m", 0xC},
      {eLogKind::Note, "\033[34m", 0xB},
      {eLogKind::Heading, "\033[1m", 0},
      {eLogKind::Summary, "\033[1m", 0},
      {eLogKind::SummaryGood, "\033[1;32m", 0xA},
      {eLogKind::SummaryOther, "\033[1;34m", 0xB},
      {eLogKind::SummaryBad, "\033[1;31m", 0xC},
      {eLogKind::PortHeading, "\033[1;34m", 0xB},
  };
  ASSERT_EQ(std::size(table), static_cast<std::size_t>(kLogKinds)) << "a kind without its look";
  for (const auto& row : table) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    EXPECT_EQ(AnsiFor(row.kind), row.sequence);
    EXPECT_EQ(TermLookOf(row.kind).ConsoleColor, row.console);
  }
}

struct TerminalRun {
  int exitCode = -1;
  std::string out, err;
};

// Reads what is waiting on a master without blocking.
void Drain(const PtyPair& pty, std::string& into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pty.master(), buf, sizeof buf);
    if (n <= 0) return;
    into.append(buf, static_cast<std::size_t>(n));
  }
}

std::string ReadFile(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

// Runs the program with stdout and stderr each on a pseudo-terminal (true) or a file, and
// NO_COLOR set or not; reads the terminals while it runs (a full one would stall it).
TerminalRun RunOnTerminals(const std::vector<std::string>& args, bool outTty, bool errTty, bool noColor,
                           const std::string& fileBase) {
  TerminalRun r;
  PtyPair outPty, errPty;
  if (!outPty.ok() || !errPty.ok()) return r;
  const std::string outFile = fileBase + ".out", errFile = fileBase + ".err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outTty ? outPty.slavePath().c_str() : outFile.c_str(),
                                   O_WRONLY | O_NOCTTY | (outTty ? 0 : O_CREAT | O_TRUNC), 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errTty ? errPty.slavePath().c_str() : errFile.c_str(),
                                   O_WRONLY | O_NOCTTY | (errTty ? 0 : O_CREAT | O_TRUNC), 0600);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "NO_COLOR=", 9) != 0 && std::strncmp(*e, "LC_ALL=", 7) != 0) env.emplace_back(*e);
  if (noColor) env.emplace_back("NO_COLOR=1");
  env.emplace_back("LC_ALL=C.UTF-8");  // the English header line below
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(SEEDFLASH_CLI)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, SEEDFLASH_CLI, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return r;

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    pollfd p[2] = {{outPty.master(), POLLIN, 0}, {errPty.master(), POLLIN, 0}};
    ::poll(p, 2, 20);
    Drain(outPty, r.out);
    Drain(errPty, r.err);
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return r;
    }
  }
  // Whatever the child wrote last is in the terminals' queues by now.
  Drain(outPty, r.out);
  Drain(errPty, r.err);
  if (!outTty) r.out = ReadFile(outFile);
  if (!errTty) r.err = ReadFile(errFile);
  std::filesystem::remove(outFile);
  std::filesystem::remove(errFile);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

struct TerminalCase {
  const char* name;
  friend void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }
  bool outTty, errTty, noColor;
  bool colored, bar;
};

class CliTerminal : public SimBusTest, public ::testing::WithParamInterface<TerminalCase> {
protected:
  void SetUp() override {
    SimBusTest::SetUp();
    base_ = (std::filesystem::temp_directory_path() / ("seedflash-cli-tty-" + std::to_string(::getpid()))).string();
    config_ = base_ + ".ini";
    std::ofstream(config_) << QuickIniText({.comPort = "COM1"});
  }
  void TearDown() override {
    std::filesystem::remove(config_);
    SimBusTest::TearDown();
  }
  std::string base_, config_;
};

// Address 1 loads, address 2's load breaks off: green, red and bold lines, and a bar that moves.
TEST_P(CliTerminal, ColoursAndBarFollowTheStreamsAndNoColor) {
  const auto& c = GetParam();
  auto two = Sensor(2);
  two.faults.writeErrorAtPage = 2;
  StartBus({Sensor(1), two});
  const TerminalRun r = RunOnTerminals({"--config", config_, "--pause", "0", "--port", bus_.PortPath(), "--address",
                                        "1", "--to", "2"},
                                       c.outTty, c.errTty, c.noColor, base_);
  ASSERT_EQ(r.exitCode, 1) << r.out << r.err;

  const char* const loaded = " ПО загружено.";
  const char* const failed = " Процесс загрузки прошивки в устройство завершен с ошибкой.";
  if (c.colored) {
    // Each line coloured on its own, the reset before its line end.
    EXPECT_NE(r.out.find("\033[1m---------- Начало процесса ----------\033[0m\n"), std::string::npos) << r.out;
    // The start note in the terminal's grey.
    EXPECT_NE(r.out.find("\033[90mПорт " + bus_.PortPath() + "; начало "), std::string::npos) << r.out;
    // Time-stamped verdicts: the colour takes in the stamp.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\033\\[32m\\d{1,2}:\\d\\d:\\d\\d  ПО загружено\\.\033\\[0m\n\n")))
        << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\033\\[31m\\d{1,2}:\\d\\d:\\d\\d  Процесс загрузки прошивки в устройство завершен с "
                          "ошибкой\\.\033\\[0m\n\n")))
        << r.out;
    EXPECT_NE(r.out.find("\033[1;32m  ПО удачно загружено: 1 / \033[0m\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\033[1;31m  Неудалось загрузить ПО: 2 / \033[0m\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Датчик № 2\n"), std::string::npos) << "black stays the terminal's own colour";
  } else {
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string(loaded) + "\n\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string(failed) + "\n\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("---------- Начало процесса ----------\nПорт " + bus_.PortPath() + "; начало "), std::string::npos)
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\\(0x0016\\)\nДатчик № 1\n"))) << r.out;
  }
  // The bar never reaches the log.
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_EQ(r.out.find('#'), std::string::npos);

  // The first lines of stderr name the image and the port either way.
  EXPECT_NE(r.err.find("Port " + bus_.PortPath() + ", address 1 to 2\n"), std::string::npos) << r.err;
  static const std::regex kBar(R"(\r\[#*\.*\] +(\d+)%)");
  std::vector<int> shown;
  for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), kBar); it != std::sregex_iterator(); ++it)
    shown.push_back(std::stoi((*it)[1]));
  if (c.bar) {
    ASSERT_FALSE(shown.empty()) << r.err;
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_GT(shown.back(), 50) << "the bar stood still";
    for (int p : shown) EXPECT_LE(p, 100);
    // Every bar is wiped before the log goes on, and at the end.
    EXPECT_GE(r.err.size(), 4u);
    EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\033[K");
  } else {
    EXPECT_TRUE(shown.empty()) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\033'), std::string::npos) << r.err;
  }
  EXPECT_TRUE(bus_.Report(1).checksumMatches);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, CliTerminal,
    ::testing::Values(TerminalCase{"BothOnATerminal", true, true, false, true, true},
                      TerminalCase{"BothOnATerminalWithNoColor", true, true, true, false, true},
                      TerminalCase{"LogOnATerminalErrorsInAFile", true, false, false, true, false},
                      TerminalCase{"LogInAFileErrorsOnATerminal", false, true, false, false, true},
                      TerminalCase{"BothInFiles", false, false, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
