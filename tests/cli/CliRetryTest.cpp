// seedflash-cli over a list of addresses and --retry-failed REPORT, against a virtual bus.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "common/PlatformUnit.h"
#include "testkit/FwFiles.h"
#include "testkit/CliRunner.h"
#include "testkit/SimFixture.h"

namespace {

// Fixture for runs that feed on one another: a test starts the bus, runs the program, then hands
// the report of that run to the next one. Results are judged from the exit code, the printed text,
// the report file and the requests the bus recorded.
class CliRetry : public SimBusTest {
protected:
  // The base is set up first. The stream is a temporary, closed at the end of its statement, so
  // the configuration is complete on disk before a child reads it.
  void SetUp() override {
    SimBusTest::SetUp();
    config_ = dir_.Path("config.ini");
    report_ = dir_.Path("report.csv");
    std::ofstream(config_) << QuickIniText();
  }
  // Without --port: the report's port is the one used.
  CliResult Run(const std::string& args) {
    return RunCli("--config " + config_ + " --pause 0 " + args, dir_.Path("stderr.txt"));
  }
  // The leading space lets the option be joined to whatever text stands before it.
  std::string Port() const { return " --port " + bus_.PortPath(); }
  // Binary mode keeps the "\r\n" that the row searches rely on. A file that cannot be opened gives
  // an empty string, so a check that some text is absent proves something only next to one that
  // finds text in the same report.
  std::string Read(const std::string& path) const {
    std::stringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
  }
  // The addresses the program sent requests to, taken from the first byte of a request. Repeats
  // fold into one entry, and an empty request is passed over because it has no first byte. Frames
  // of an earlier run count too unless ClearFrames came in between.
  std::set<int> Addressed() const {
    std::set<int> out;
    for (const auto& r : Requests())
      if (!r.bytes.empty()) out.insert(r.bytes[0]);
    return out;
  }

  TempFwDir dir_;
  std::string config_, report_;
};

TEST_F(CliRetry, AnAddressListRunsJustThoseAddresses) {
  // All five are of the other type, 0x0700, so a run identifies and skips them without loading.
  // Address 4 is on the bus as well: leaving it out must show in its request counter, not merely
  // in a missing answer.
  StartBus({Sensor(1, 0x0700), Sensor(2, 0x0700), Sensor(3, 0x0700), Sensor(4, 0x0700), Sensor(5, 0x0700)});
  const auto r = Run(Port() + " --address 1-3,5 --report " + report_);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  Загрузка ПО не требуется: 1 / 2 / 3 / 5 / \n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Датчик № 4"), std::string::npos);
  EXPECT_EQ(bus_.Report(4).requestsSeen, 0);
  // The sets must be equal, so a stray address fails the test just as a missing one does.
  EXPECT_EQ(Addressed(), (std::set<int>{1, 2, 3, 5}));
  const std::string csv = Read(report_);
  // The line end in front ties the number to the start of a row; "3," alone could match inside
  // another field.
  EXPECT_NE(csv.find("\r\n3,skipped,"), std::string::npos);
  EXPECT_NE(csv.find("\r\n5,skipped,"), std::string::npos);
  EXPECT_EQ(csv.find("\r\n4,"), std::string::npos);
}

// No bus is started and the files and ports named need not exist: the arguments alone must end the
// run with status 2 and the message on stderr. In the first case 5-1 fails because its end lies
// below its start, in the second 300 exceeds the limit of 247.
TEST_F(CliRetry, AddressListErrors) {
  struct Case {
    const char* args;
    const char* err;
  };
  for (const Case& c : {Case{"--address 5-1", "--address: нужен номер от 1 до 247 или список вида 1-5,8,12: диапазон 5-1 идёт назад"},
                        Case{"--address 1-300", "вне пределов от 1 до 247"},
                        Case{"--address 1-3,5 --to 7", "--to: не вместе со списком адресов"},
                        Case{"--address 1-3 --scan", "--scan: опрашивает диапазон"},
                        Case{"--retry-failed x.csv --address 3", "--retry-failed: адреса берутся из отчёта"},
                        Case{"--retry-failed x.csv --scan", "--retry-failed: адреса берутся из отчёта"},
                        Case{"--any-firmware --address 3", "--any-firmware: только вместе с --retry-failed"},
                        Case{"--port /dev/ttyUSB0=/dev/ttyUSB1 --address 3", "СТАРЫЙ=НОВЫЙ — только вместе с --retry-failed"},
                        Case{"--retry-failed x.csv --port =/dev/ttyUSB1", "--port: нужно СТАРЫЙ=НОВЫЙ"},
                        Case{"--retry-failed", "--retry-failed: нужно имя файла отчёта"},
                        Case{"--report r.csv --report-format ods", "--report-format: нужно csv или excel, а не «ods»"},
                        Case{"--report r.csv --report-format", "--report-format: нужно csv или excel"},
                        Case{"--report-format excel --address 3", "--report-format: только вместе с --report"}}) {
    const auto r = Run(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.args;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
  }
}

// The sensor at 4 refuses its 3rd page and is left in its bootloader; the second pass from the
// report goes to 4 alone (the standard address for the identification's fallback) and loads it.
TEST_F(CliRetry, RetryFailedRunsOnlyTheFailedAddressOnTheReportsPort) {
  auto four = Sensor(4);
  four.faults.writeErrorAtPage = 3;
  StartBus({Sensor(1), Sensor(2), Sensor(3), four, Sensor(5)});
  const auto first = Run(Port() + " --address 1 --to 5 --report " + report_);
  EXPECT_EQ(first.exitCode, 1) << first.out;
  EXPECT_NE(first.out.find("  Неудалось загрузить ПО: 4 / \n"), std::string::npos) << first.out;
  // Fatal if it fails, since the second pass is meant to find a sensor stuck in its bootloader.
  ASSERT_EQ(bus_.Report(4).mode, "bootloader");

  // Without this the requests of the first pass, to 1 through 5, would still be in Addressed() and
  // fail the loop below.
  bus_.ClearFrames();
  // A separate file keeps the first report intact and serves as the input of the third run, where
  // its one row says loaded.
  const std::string again = dir_.Path("again.csv");
  const auto r = Run("--retry-failed " + report_ + " --report " + again);  // no --port: the report's
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // rfind with position 0 can match only at the very start, so this checks that the output begins
  // with these two lines.
  EXPECT_EQ(r.out.rfind("Повтор для адресов: 4\n---------- Начало процесса ----------\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  ПО удачно загружено: 4 / \n"), std::string::npos) << r.out;
  const auto to = Addressed();
  EXPECT_TRUE(to.count(4));
  for (int a : to) EXPECT_TRUE(a == 4 || a == 1) << a;
  EXPECT_TRUE(bus_.Report(4).checksumMatches);
  EXPECT_EQ(bus_.Report(4).mode, "application");
  const std::string csv = Read(again);
  EXPECT_NE(csv.find("\r\n4,loaded,"), std::string::npos) << csv;

  // Nothing left in the second report: refused, nothing sent.
  bus_.ClearFrames();
  const auto none = Run("--retry-failed " + again);
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_NE(none.err.find("повторять нечего"), std::string::npos) << none.err;
  EXPECT_TRUE(Requests().empty());
}

// --report-format excel writes the window's form for people: the locale's separators, Russian
// names and words; --retry-failed takes it as it takes the machine's. csv is the machine's.
TEST_F(CliRetry, TheSpreadsheetFormIsForPeopleAndGivesTheSecondPassToo) {
  auto four = Sensor(4);
  four.faults.writeErrorAtPage = 3;
  StartBus({Sensor(1), Sensor(2, 0x0700), four});
  const std::string machine = dir_.Path("machine.csv");
  // Stops at 2, before the faulty sensor, so the run ends with 0: address 1 is loaded and 2
  // skipped. The next run covers 1 again and loads it a second time.
  const auto plain = Run(Port() + " --address 1 --to 2 --report-format csv --report " + machine);
  EXPECT_EQ(plain.exitCode, 0) << plain.out << plain.err;
  // The match at offset 0 also shows that the machine's form has no byte order mark, unlike the
  // sheet below.
  EXPECT_EQ(Read(machine).rfind("address,outcome,device_type,", 0), 0u) << Read(machine);

  const auto first = Run(Port() + " --address 1 --to 4 --report-format excel --report " + report_);
  EXPECT_EQ(first.exitCode, 1) << first.out << first.err;
  const std::string sheet = Read(report_);
  // The child reads the locale this test runs in.
  const std::string sep(1, LocaleListSeparator());
  // The three bytes are the UTF-8 byte order mark, by which spreadsheet programs recognise the
  // encoding. With ';' as the separator the heading starts "Адрес;Итог;" and the first row
  // "1;загружено;".
  EXPECT_EQ(sheet.rfind("\xEF\xBB\xBF" "Адрес" + sep + "Итог" + sep + "Тип датчика" + sep, 0), 0u) << sheet;
  EXPECT_NE(sheet.find("\r\n1" + sep + "загружено" + sep), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("\r\n2" + sep + "пропущен" + sep), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("\r\n3" + sep + "ошибка" + sep), std::string::npos) << sheet;  // nobody there
  EXPECT_NE(sheet.find("\r\n4" + sep + "ошибка" + sep), std::string::npos) << sheet;
  EXPECT_NE(sheet.find(sep + "загрузка" + sep), std::string::npos) << sheet;
  EXPECT_EQ(sheet.find("loaded"), std::string::npos) << sheet;

  bus_.ClearFrames();
  const std::string again = dir_.Path("again.csv");
  const auto r = Run("--retry-failed " + report_ + " --report-format excel --report " + again);  // the report's port
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;  // 3 is still silent
  // Neighbouring addresses are shown as one range with an en dash: the failed rows 3 and 4 become
  // 3–4.
  EXPECT_EQ(r.out.rfind("Повтор для адресов: 3–4\n---------- Начало процесса ----------\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  ПО удачно загружено: 4 / \n"), std::string::npos) << r.out;
  EXPECT_EQ(bus_.Report(4).mode, "application");
  // Address 1 is allowed although its row succeeded, because the silent address 3 makes the
  // identification fall back to the standard address.
  for (int a : Addressed()) EXPECT_TRUE(a == 3 || a == 4 || a == 1) << a;
  EXPECT_NE(Read(again).find("\r\n4" + sep + "загружено" + sep), std::string::npos) << Read(again);
}

// A report whose rows show sensors answering: the second pass over the silent address does
// not send the technician to the adapter and the wiring. A report of a silent line does.
TEST_F(CliRetry, TheSecondPassBlamesTheLineOnlyWhenTheReportHeardNothing) {
  const std::string kHint = "Ни один датчик не ответил";
  StartBus({Sensor(1, 0x0700), Sensor(2, 0x0700)});
  const auto first = Run(Port() + " --address 1 --to 3 --report " + report_);
  EXPECT_EQ(first.exitCode, 1) << first.out;
  EXPECT_EQ(first.out.find(kHint), std::string::npos) << first.out;
  const auto again = Run("--retry-failed " + report_ + " --report " + dir_.Path("again.csv"));
  EXPECT_EQ(again.exitCode, 1) << again.out << again.err;
  EXPECT_NE(again.out.find("Повтор для адресов: 3\n"), std::string::npos) << again.out;
  // This pass hears nobody itself, as 3 is not on the bus. The hint stays away because the rows
  // for 1 and 2 in the report show a working line.
  EXPECT_EQ(again.out.find(kHint), std::string::npos) << again.out;
  // The start note names the report's port.
  EXPECT_NE(again.out.find("---------- Начало процесса ----------\nПорт " + bus_.PortPath() + "; начало "),
            std::string::npos)
      << again.out;

  // Overwrites the report with a single row for the silent address, so the retry after it has no
  // sign of an answering sensor to go by.
  const auto silent = Run(Port() + " --address 3 --report " + report_);
  EXPECT_NE(silent.out.find(kHint), std::string::npos) << silent.out;
  const auto silentAgain = Run("--retry-failed " + report_);
  EXPECT_NE(silentAgain.out.find(kHint), std::string::npos) << silentAgain.out;
}

// Pulled at address 2 of 1..5, plugged back in elsewhere: --port names the new port, and the
// second pass loads 2..5.
TEST_F(CliRetry, AfterAPulledAdapterTheRestRunsOnTheNewPort) {
  seedsim::LineEffects l;
  l.vanishAtFrame = 2;
  bus_.SetLine(l);
  // Kept in a variable because the same sensors go onto the second bus. Address 1 is of the other
  // type and done before the port vanishes, so the addresses not run start at 2.
  const std::vector<seedsim::SensorConfig> sensors = {Sensor(1, 0x0700), Sensor(2), Sensor(3), Sensor(4), Sensor(5)};
  StartBus(sensors);
  const auto first = Run(Port() + " --address 1 --to 5 --report " + report_);
  EXPECT_EQ(first.exitCode, 3) << first.out;
  EXPECT_NE(first.out.find("  Не обработаны: 2 / 3 / 4 / 5 / \n"), std::string::npos) << first.out;
  bus_.Stop();

  seedsim::Bus plugged;
  for (const auto& s : sensors) plugged.AddSensor(s);
  std::string error;
  ASSERT_TRUE(plugged.Start(&error)) << error;
  // A plain path is enough here, without the OLD=NEW form: the first run used one port, and this
  // one takes its place.
  const auto r = Run("--retry-failed " + report_ + " --port " + plugged.PortPath());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("Повтор для адресов: 2–5\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  ПО удачно загружено: 2 / 3 / 4 / 5 / \n"), std::string::npos) << r.out;
  // The cast makes a failure print the address as a number; a std::uint8_t would be streamed as a
  // character.
  for (std::uint8_t a = 2; a <= 5; ++a) EXPECT_TRUE(plugged.Report(a).checksumMatches) << int(a);
  // Address 1 was skipped, not failed, so the retry leaves it out. Nor is it asked as the standard
  // address, since 2 to 5 all answer at their own.
  EXPECT_EQ(plugged.Report(1).requestsSeen, 0);
  plugged.Stop();
}

// Refused before anything is sent: not our report, a census, other firmware (unless
// --any-firmware).
TEST_F(CliRetry, ReportsThatCannotBeRetriedAreRefused) {
  StartBus({Sensor(1), Sensor(2, 0x0700)});
  // A report made with a firmware file: address 3 (nobody) failed.
  const std::string fw = dir_.Write("fw.bin", FwBytesFor(0x0600, 0x0017));
  // Address 2 is of the other type and skipped, 3 is silent and fails. That gives status 1 and a
  // report with one row to retry, made with fw.bin and not the configured firmware.
  const auto made = Run(Port() + " --firmware " + fw + " --address 2 --to 3 --report " + report_);
  ASSERT_EQ(made.exitCode, 1) << made.out << made.err;
  const std::string census = dir_.Path("census.csv");
  ASSERT_EQ(Run(Port() + " --scan --address 2 --to 3 --tries 1 --report " + census).exitCode, 1);
  // Well-formed CSV with a foreign heading, so it has to be refused for its content and not for
  // being unreadable.
  const std::string notOurs = dir_.Write("notes.csv", {'a', ',', 'b', '\r', '\n', '1', ',', '2', '\r', '\n'});
  bus_.ClearFrames();
  struct Case {
    std::string args, err;
  };
  // The case with the unknown old port carries --any-firmware, so the differing firmware cannot be
  // what stops it. The last case leaves the option out and must fail on exactly that.
  for (const Case& c : {Case{"--retry-failed " + notOurs, "— не отчёт о загрузке seedflash"},
                        Case{"--retry-failed " + dir_.Path("missing.csv"), "не удалось прочитать отчёт"},
                        Case{"--retry-failed " + census, "— отчёт опроса шины"},
                        Case{"--retry-failed " + report_ + " --any-firmware --port /dev/seedflash-gone=" + bus_.PortPath(),
                             "порта «/dev/seedflash-gone» нет в отчёте «" + report_ + "» (в нём: " + bus_.PortPath() + ")"},
                        Case{"--retry-failed " + report_, "сделан с другой прошивкой"}}) {
    const auto r = Run(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.args;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
    // Empty stdout means the refusal came before the start heading was printed.
    EXPECT_EQ(r.out, "") << c.args;
  }
  EXPECT_TRUE(Requests().empty());
  // The same file again, or the option that takes the other one: the pass runs (3 stays silent).
  for (const std::string& extra : {" --firmware " + fw, std::string(" --any-firmware")}) {
    // No --report is given, so the report read here stays as it was for the next turn of the loop.
    // Status 1 is the expected end: the pass ran, and 3 is still silent.
    const auto r = Run("--retry-failed " + report_ + extra + " --tries 1");
    EXPECT_EQ(r.exitCode, 1) << extra << ": " << r.err;
    EXPECT_NE(r.out.find("Повтор для адресов: 3\n"), std::string::npos) << extra << ": " << r.out;
    EXPECT_NE(r.out.find("  Неудалось загрузить ПО: 3 / \n"), std::string::npos) << r.out;
  }
}

}  // namespace
