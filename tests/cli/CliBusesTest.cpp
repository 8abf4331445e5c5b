// seedflash-cli driving several buses at once: every sensor loaded on every bus, each bus's
// frames its own, a pulled adapter or a busy port stopping only its bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "common/PlatformUnit.h"
#include "testkit/PortHolder.h"
#include "testkit/CliRunner.h"
#include "testkit/SimFixture.h"
#include "ui/cli/BusesRun.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string Read(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

// The requests a trace file shows going out, in order.
std::vector<Bytes> TracedRequests(const std::string& text) {
  std::vector<Bytes> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t gt = line.find(" > ");
    if (line.empty() || line[0] == '#' || gt == std::string::npos) continue;
    std::string rest = line.substr(gt + 3);
    if (!rest.empty() && rest[0] == '[') rest = rest.substr(rest.find("] ") + 2);
    Bytes b;
    std::istringstream hex(rest);
    std::string byte;
    while (hex >> byte) b.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    out.push_back(b);
  }
  return out;
}

const std::vector<std::string> kOneToFive{"--address", "1", "--to", "5"};

class CliBuses : public SimBusTest {
protected:
  void SetUp() override {
    SimBusTest::SetUp();
    std::string caption;
    ASSERT_TRUE(PrepareFwImage(caption, nullptr));
    const auto dir = std::filesystem::temp_directory_path();
    stem_ = (dir / ("seedflash-cli-buses-" + std::to_string(::getpid()))).string();
    std::ofstream(stem_ + ".ini") << QuickIniText();
  }
  void TearDown() override {
    for (auto& b : buses_) b->Stop();
    for (const char* ext : {".ini", ".csv", ".err"}) std::filesystem::remove(stem_ + ext);
    for (auto& b : buses_) std::filesystem::remove(TracePathForPort(stem_ + ".txt", b->PortPath()));
    for (auto& p : otherPorts_) std::filesystem::remove(TracePathForPort(stem_ + ".txt", p));
    SimBusTest::TearDown();
  }
  // n buses, each with sensors at 1..5 (of the image's type unless another is given).
  void StartBuses(int n, const std::vector<seedsim::LineEffects>& lines = {}, std::uint16_t type = 0x0600) {
    for (int i = 0; i < n; ++i) {
      auto bus = std::make_unique<seedsim::Bus>();
      if (i < static_cast<int>(lines.size())) bus->SetLine(lines[i]);
      for (int a = 1; a <= 5; ++a) bus->AddSensor(Sensor(static_cast<std::uint8_t>(a), type));
      std::string error;
      ASSERT_TRUE(bus->Start(&error)) << error;
      buses_.push_back(std::move(bus));
    }
  }
  // The buses' ports, then otherPorts_.
  std::vector<std::string> Args(const std::vector<std::string>& addresses = kOneToFive) const {
    std::vector<std::string> args{"--config", stem_ + ".ini", "--pause", "0", "--report", stem_ + ".csv",
                                  "--trace",  stem_ + ".txt"};
    args.insert(args.end(), addresses.begin(), addresses.end());
    for (auto& b : buses_) args.insert(args.end(), {"--port", b->PortPath()});
    for (auto& p : otherPorts_) args.insert(args.end(), {"--port", p});
    return args;
  }
  CliResult Run(const std::vector<std::string>& addresses = kOneToFive) {
    std::string args;
    for (const auto& a : Args(addresses)) args += (args.empty() ? "" : " ") + a;
    return RunCli(args, stem_ + ".err");
  }
  static std::vector<Bytes> Heard(const seedsim::Bus& bus) {
    std::vector<Bytes> out;
    for (const auto& f : bus.Frames())
      if (f.toSensor) out.push_back(f.bytes);
    return out;
  }
  // The report's rows of one port: "address,outcome" each.
  std::vector<std::string> Rows(const std::string& port, const std::string& report = {}) const {
    std::vector<std::string> rows;
    std::istringstream in(Read(report.empty() ? stem_ + ".csv" : report));
    std::string line;
    while (std::getline(in, line))
      if (line.find("," + port + ",") != std::string::npos) {
        const std::size_t c1 = line.find(','), c2 = line.find(',', c1 + 1);
        rows.push_back(line.substr(0, c2));
      }
    return rows;
  }

  std::string stem_;
  std::vector<std::unique_ptr<seedsim::Bus>> buses_;
  std::vector<std::string> otherPorts_;  // ports with no bus behind them
};

TEST_F(CliBuses, FourBusesLoadEverySensorAndKeepTheirFramesApart) {
  StartBuses(4);
  const CliResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  for (auto& b : buses_) {
    for (int a = 1; a <= 5; ++a) EXPECT_TRUE(BusFlashHoldsImage(*b, static_cast<std::uint8_t>(a))) << b->PortPath() << " " << a;
    // What this bus heard is what its own trace says went out on it, and nothing else.
    EXPECT_EQ(Heard(*b), TracedRequests(Read(TracePathForPort(stem_ + ".txt", b->PortPath())))) << b->PortPath();
    EXPECT_EQ(Rows(b->PortPath()), (std::vector<std::string>{"1,loaded", "2,loaded", "3,loaded", "4,loaded", "5,loaded"}));
  }
  EXPECT_NE(r.out.find("  Всего: загружено 20, не требуется 0, не удалось 0, не обработано 0\n"), std::string::npos)
      << r.out;
  // Each bus's start names its own port right after the marker.
  for (auto& b : buses_)
    EXPECT_NE(r.out.find("[" + b->PortPath() + "]\n---------- Начало процесса ----------\nПорт " + b->PortPath() +
                         "; начало "),
              std::string::npos)
        << b->PortPath() << "\n" << r.out;
  // Whole blocks, each headed by its port: an address's heading follows its port's line.
  std::istringstream in(r.out);
  std::string line, previous;
  int blocks = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Датчик № ", 0) == 0) {
      ++blocks;
      EXPECT_TRUE(previous.size() > 2 && previous.front() == '[' && previous.back() == ']') << previous;
    }
    previous = line;
  }
  EXPECT_EQ(blocks, 20);
}

TEST_F(CliBuses, PulledAndBusyPortsStopOnlyTheirOwnBus) {
  seedsim::LineEffects pulled;
  pulled.vanishAtFrame = 9;  // bus 2: 1 identification, 2 into the bootloader, 3 link, 4 page size, 5.. pages
  StartBuses(4, {{}, pulled});
  // Bus 3's port held by another program.
  const std::string held = buses_[2]->PortPath();
  CliResult r;
  {
    const PortHolder holder(held);
    ASSERT_TRUE(holder.Locked());
    r = Run();
  }

  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  for (int i : {0, 3}) {
    for (int a = 1; a <= 5; ++a) EXPECT_TRUE(BusFlashHoldsImage(*buses_[i], static_cast<std::uint8_t>(a)));
    EXPECT_EQ(Rows(buses_[i]->PortPath()),
              (std::vector<std::string>{"1,loaded", "2,loaded", "3,loaded", "4,loaded", "5,loaded"}));
  }
  EXPECT_EQ(Rows(buses_[1]->PortPath()),
            (std::vector<std::string>{"1,failed", "2,not_run", "3,not_run", "4,not_run", "5,not_run"}));
  EXPECT_NE(r.out.find(" COM-порт " + buses_[1]->PortPath() + " пропал"), std::string::npos) << r.out;
  // In bus 3's block.
  const std::size_t block = r.out.find("[" + held + "]\n---------- Начало процесса");
  ASSERT_NE(block, std::string::npos) << r.out;
  const std::size_t failed = r.out.find("Не удалось подключиться к COM-порту! Проверь настройки.\n", block);
  const std::size_t busy = r.out.find(" COM-порт «" + held + "» занят другой программой", block);
  EXPECT_LT(failed, busy) << r.out;
  EXPECT_LT(busy, r.out.find("\n[", block)) << "not in the busy port's own block\n" << r.out;
  EXPECT_EQ(buses_[2]->Report(1).requestsSeen, 0);
}

// --report-format excel with several buses: one spreadsheet, every port's rows in it.
TEST_F(CliBuses, TheSpreadsheetFormHoldsEveryPortsRows) {
  StartBuses(2, {}, 0x0700);  // another type: each address skipped at once
  std::string args;
  for (const auto& a : Args()) args += a + " ";
  const CliResult r = RunCli(args + "--report-format excel", stem_ + ".err");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string sheet = Read(stem_ + ".csv");
  const std::string sep(1, LocaleListSeparator());  // the child's locale is this test's
  EXPECT_EQ(sheet.rfind("\xEF\xBB\xBF" "Адрес" + sep + "Итог" + sep, 0), 0u) << sheet;
  for (auto& b : buses_) {
    std::vector<std::string> rows;
    std::istringstream in(sheet);
    std::string line;
    while (std::getline(in, line))
      if (line.find(sep + b->PortPath() + sep) != std::string::npos)
        rows.push_back(line.substr(0, line.find(sep, line.find(sep) + 1)));  // address and outcome
    EXPECT_EQ(rows, (std::vector<std::string>{"1" + sep + "пропущен", "2" + sep + "пропущен", "3" + sep + "пропущен",
                                              "4" + sep + "пропущен", "5" + sep + "пропущен"}))
        << sheet;
  }
}

TEST_F(CliBuses, APortGivenTwiceIsRefusedBeforeAnythingIsSent) {
  StartBuses(1);
  const std::string port = buses_[0]->PortPath();
  const std::string link = stem_ + ".link";
  std::filesystem::create_symlink(port, link);
  for (const std::string& second : {port, link}) {
    const CliResult r = RunCli("--config " + stem_ + ".ini --pause 0 --port " + port + " --port " + second,
                               stem_ + ".err");
    EXPECT_EQ(r.exitCode, 2) << second;
    EXPECT_NE(r.err.find("указан дважды"), std::string::npos) << r.err;
  }
  std::filesystem::remove(link);
  EXPECT_TRUE(Heard(*buses_[0]).empty());
}

// Ctrl-C (or SIGTERM) with several buses: every bus finishes its address in progress and
// stops; 130, as with one bus, since the addresses after it were never touched.
class CliBusesStop : public CliBuses, public ::testing::WithParamInterface<int> {};

TEST_P(CliBusesStop, EveryBusFinishesItsAddressThenStopsWith130) {
  StartBuses(2);
  Child c = Spawn(Args());
  ASSERT_GT(c.pid, 0);
  // Every bus at its first address (a load takes seconds): the signal handler is in place.
  const auto talking = [&] {
    return std::all_of(buses_.begin(), buses_.end(), [](const auto& b) { return !Heard(*b).empty(); });
  };
  for (int i = 0; i < 1000 && !talking(); ++i) ::usleep(10 * 1000);
  const bool started = talking();
  ::kill(c.pid, started ? GetParam() : SIGKILL);
  const std::string out = ReadAll(c.out);
  int status = 0;
  ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
  ASSERT_TRUE(started) << out;
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 130) << out;
  for (auto& b : buses_) {
    const std::vector<std::string> rows = Rows(b->PortPath());
    ASSERT_EQ(rows.size(), 5u) << b->PortPath() << "\n" << out;
    EXPECT_EQ(rows.front(), "1,loaded") << b->PortPath();
    EXPECT_EQ(rows.back(), "5,not_run") << b->PortPath();
    EXPECT_EQ(b->Report(5).requestsSeen, 0) << b->PortPath();
  }
  EXPECT_NE(Read(stem_ + ".csv").find("Не обработан: процесс отменён."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, CliBusesStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "CtrlC" : "Term"); });

// An address list runs on every bus: just its addresses, in ascending order, each once.
struct ListCase {
  const char* name;
  const char* list;
  std::vector<int> addresses;
  friend void PrintTo(const ListCase& c, std::ostream* os) { *os << c.list; }
};

class CliBusesList : public CliBuses, public ::testing::WithParamInterface<ListCase> {};

TEST_P(CliBusesList, EveryBusRunsExactlyTheListedAddresses) {
  // Another type at every address: each one a quick skip.
  StartBuses(2, {}, 0x0700);
  const CliResult r = Run({"--address", GetParam().list});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  std::vector<std::string> rows;
  for (int a : GetParam().addresses) rows.push_back(std::to_string(a) + ",skipped");
  for (auto& b : buses_) {
    EXPECT_EQ(Rows(b->PortPath()), rows) << b->PortPath();
    // The addresses the bus was asked, an address's requests together.
    std::vector<int> asked;
    for (const Bytes& f : Heard(*b))
      if (asked.empty() || asked.back() != f[0]) asked.push_back(f[0]);
    EXPECT_EQ(asked, GetParam().addresses) << b->PortPath();
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, CliBusesList,
                         ::testing::Values(ListCase{"RangeAndOne", "1-3,5", {1, 2, 3, 5}},
                                           ListCase{"UnorderedWithARepeat", "5,2-3,3", {2, 3, 5}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A port that cannot be opened stops only its own bus, and the exit status is 3 as for a lost
// port, even when every other bus did all it had to (a single port gives 1 here).
struct UnusablePort {
  const char* name;
  bool busy;  // held by another program; otherwise there is no such port
  friend void PrintTo(const UnusablePort& c, std::ostream* os) { *os << c.name; }
};

class CliBusesUnusable : public CliBuses, public ::testing::WithParamInterface<UnusablePort> {};

TEST_P(CliBusesUnusable, StopsOnlyItsOwnBusWithExitStatus3) {
  const bool busy = GetParam().busy;
  StartBuses(busy ? 2 : 1, {}, 0x0700);
  if (!busy) otherPorts_.push_back("/dev/seedflash-no-such-port");
  const std::string bad = busy ? buses_[1]->PortPath() : otherPorts_[0];
  CliResult r;
  {
    std::unique_ptr<PortHolder> holder;
    if (busy) {
      holder = std::make_unique<PortHolder>(bad);
      ASSERT_TRUE(holder->Locked());
    }
    r = Run({"--address", "1", "--to", "3"});
  }
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  EXPECT_EQ(Rows(buses_[0]->PortPath()), (std::vector<std::string>{"1,skipped", "2,skipped", "3,skipped"}));
  EXPECT_EQ(Rows(bad), (std::vector<std::string>{"1,not_run", "2,not_run", "3,not_run"}));
  EXPECT_NE(r.out.find("  " + bad + ": загружено 0, не требуется 0, не удалось 0, не обработано 3; порт не открылся\n"),
            std::string::npos)
      << r.out;
  if (busy) EXPECT_TRUE(Heard(*buses_[1]).empty());
}

INSTANTIATE_TEST_SUITE_P(Ports, CliBusesUnusable,
                         ::testing::Values(UnusablePort{"Busy", true}, UnusablePort{"Missing", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --retry-failed over a report of two buses. Bus A: 2 loads, 3 refuses its 3rd page, 4 is
// another type; bus B: 2 refuses, 3 another type, 4 loads. Each bus is reached through a link of
// its own, as an adapter's name. The second pass runs A's 3 on A and B's 2 on B at once, and
// nothing else: not A's 2, not B's 3 (the same numbers, other sensors). With the move, B's
// adapter came back under another name, the old one gone.
class CliBusesRetry : public CliBuses, public ::testing::WithParamInterface<bool> {
protected:
  void TearDown() override {
    for (const auto& l : files_) std::filesystem::remove(l);
    CliBuses::TearDown();
  }
  std::string Link(std::size_t bus, const std::string& name) {
    const std::string link = stem_ + "-" + name;
    std::filesystem::remove(link);
    std::filesystem::create_symlink(buses_[bus]->PortPath(), link);
    files_.push_back(link);
    return link;
  }
  CliResult Retry(const std::string& extra) {
    return RunCli("--config " + stem_ + ".ini --pause 0 --retry-failed " + stem_ + ".csv" + extra, stem_ + ".err");
  }
  std::vector<std::string> files_;  // links and reports of the test's own
};

TEST_P(CliBusesRetry, EachBusRetriesItsOwnAddressesOnItsOwnPort) {
  const bool moved = GetParam();
  for (int failing : {3, 2}) {
    auto bus = std::make_unique<seedsim::Bus>();
    for (std::uint8_t a = 2; a <= 4; ++a) {
      seedsim::SensorConfig s = Sensor(a, a == failing + 1 ? 0x0700 : 0x0600);
      if (a == failing) s.faults.writeErrorAtPage = 3;
      bus->AddSensor(s);
    }
    std::string error;
    ASSERT_TRUE(bus->Start(&error)) << error;
    buses_.push_back(std::move(bus));
  }
  const std::string a = Link(0, "busA"), b = Link(1, "busB");
  const CliResult first = RunCli("--config " + stem_ + ".ini --pause 0 --report " + stem_ + ".csv --address 2 --to 4" +
                                     " --port " + a + " --port " + b,
                                 stem_ + ".err");
  ASSERT_EQ(first.exitCode, 1) << first.out << first.err;
  ASSERT_EQ(Rows(a), (std::vector<std::string>{"2,loaded", "3,failed", "4,skipped"})) << Read(stem_ + ".csv");
  ASSERT_EQ(Rows(b), (std::vector<std::string>{"2,failed", "3,skipped", "4,loaded"}));
  for (auto& bus : buses_) bus->ClearFrames();

  // Refused before anything is sent.
  const std::string elsewhere = stem_ + "-elsewhere";
  struct Refusal {
    std::string args, err;
  };
  for (const Refusal& c : {
           Refusal{" --port " + b, "повтор на нескольких портах (" + a + ", " + b + "); --port " + b},
           Refusal{" --port " + a + " --port " + b + "=" + elsewhere, "--retry-failed: порт без «=» указывается один раз"},
           Refusal{" --port " + elsewhere + "=" + b, "порта «" + elsewhere + "» нет в отчёте"},
           Refusal{" --port " + a + "=" + b, "порт «" + b + "» указан дважды"},
           Refusal{" --port " + b + "=", "--port: нужно СТАРЫЙ=НОВЫЙ"},
       }) {
    const CliResult r = Retry(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.args << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
  for (auto& bus : buses_) EXPECT_TRUE(Heard(*bus).empty()) << bus->PortPath();

  // B's adapter under a new name: the old one leads nowhere now.
  std::string newB = b;
  if (moved) {
    std::filesystem::remove(b);
    newB = Link(1, "busB-again");
  }
  const std::string again = stem_ + "-again.csv";
  files_.push_back(again);
  const CliResult r = Retry(" --report " + again + (moved ? " --port " + b + "=" + newB : std::string()));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Rows(a, again), std::vector<std::string>{"3,loaded"}) << Read(again);
  EXPECT_EQ(Rows(newB, again), std::vector<std::string>{"2,loaded"}) << Read(again);
  EXPECT_TRUE(BusFlashHoldsImage(*buses_[0], 3));
  EXPECT_TRUE(BusFlashHoldsImage(*buses_[1], 2));
  // Each bus heard its own address (and the standard address 1 of the route's fallback), no
  // other.
  for (const auto& [bus, retried] : {std::pair{0, 3}, std::pair{1, 2}}) {
    std::set<int> asked;
    for (const Bytes& f : Heard(*buses_[bus])) asked.insert(f[0]);
    EXPECT_TRUE(asked.count(retried)) << bus;
    for (int addr : asked) EXPECT_TRUE(addr == retried || addr == 1) << "bus " << bus << " asked " << addr;
  }
  // Each port's block opens with its own marker.
  EXPECT_NE(r.out.find("[" + a + "]\nПовтор для адресов: 3\n---------- Начало процесса ----------\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[" + newB + "]\nПовтор для адресов: 2\n---------- Начало процесса ----------\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  Всего: загружено 2, не требуется 0, не удалось 0, не обработано 0\n"), std::string::npos)
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(Ports, CliBusesRetry, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "OneMoved" : "AsInTheReport"); });

TEST(TracePathForPort, NamesTheFileAfterThePort) {
  EXPECT_EQ(TracePathForPort("trace.txt", "COM5"), "trace-COM5.txt");
  EXPECT_EQ(TracePathForPort("/tmp/t.txt", "/dev/ttyUSB0"), "/tmp/t-dev-ttyUSB0.txt");
  EXPECT_EQ(TracePathForPort("/tmp/a.b/trace", "\\\\.\\COM12"), "/tmp/a.b/trace-COM12");
}

}  // namespace
