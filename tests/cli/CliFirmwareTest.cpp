// seedflash-cli --firmware FILE end to end against a virtual bus.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/Sha256Unit.h"
#include "testkit/FwFiles.h"
#include "testkit/CliRunner.h"
#include "testkit/SimFixture.h"

namespace {

// Runs the real command line against one simulated sensor bus and checks what a firmware file
// given by name leads to: refusal, a skipped sensor or a load. Each test starts the bus, writes
// its file into the fixture's temporary directory, calls Run, then compares the exit code and both
// output streams with what the bus recorded. The bus must be started before Run, which puts its
// port path into the arguments.
class CliFirmware : public SimBusTest {
protected:
  void SetUp() override {
    SimBusTest::SetUp();
    config_ = dir_.Path("config.ini");
    // The temporary stream closes at the end of this statement, so the settings are on disk before
    // a child process reads them.
    std::ofstream(config_) << QuickIniText();
  }

  // Runs seedflash-cli over the bus with standard output and standard error kept apart.
  CliResult Run(const std::string& args) {
    return RunCli("--config " + config_ + " --pause 0 --port " + bus_.PortPath() + " " + args, dir_.Path("stderr.txt"));
  }

  TempFwDir dir_;
  std::string config_;
};

// Without a newline, find gives npos and substr returns the whole text, so empty output yields an
// empty line.
std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST_F(CliFirmware, RefusedFilesTouchNoSensor) {
  StartBus({Sensor(1, 0x0600)});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool missing;
    const char* reason;
  };
  // Each reason starts with the closing quote because the check below puts the opening quote and
  // the path ahead of it. The huge file is 1048577 bytes, one over the limit its message names.
  const Case cases[] = {
      {"notag.bin", FwBytes(""), false, "» нет метки \"IDSTRING \"."},
      {"broken.bin", FwBytes("IDSTRING DEVID:0x0600 VERSION:0x00 17"), false, "» не читается"},
      {"empty.bin", {}, false, "» пуст."},
      {"huge.bin", FwBytesFor(0x0600, 0x0017, 1024 * 1024 + 1), false, "» больше 1048576 байт"},
      {"missing.bin", {}, true, "» не найден."},
  };
  for (const auto& c : cases) {
    // For the missing case only the path is built, and nothing is written there.
    const std::string path = c.missing ? dir_.Path(c.name) : dir_.Write(c.name, c.bytes);
    const CliResult r = Run("--firmware " + path);
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find("seedflash-cli: "), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("«" + path + c.reason), std::string::npos) << c.name << ": " << r.err;
  }
  // One bus serves all the cases, so a request sent during any of them shows up here.
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(bus_.Report(1).pagesWritten, 0);
}

TEST_F(CliFirmware, MissingFileNameIsAUsageError) {
  StartBus({Sensor(1, 0x0600)});
  const CliResult r = Run("--firmware");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("--firmware: нужно имя файла"), std::string::npos) << r.err;
  EXPECT_TRUE(Requests().empty());
}

TEST_F(CliFirmware, FileOfAnotherTypeSkipsTheSensor) {
  StartBus({Sensor(1, 0x0600)});
  const std::string before = bus_.Report(1).flashSha256;
  const CliResult r = Run("--firmware " + dir_.Write("other.bin", FwBytesFor(0x0700, 0x0002)));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Position 0 makes this a prefix check, leaving the size and hash that follow unchecked.
  EXPECT_EQ(FirstLine(r.out).find("Файл прошивки " + dir_.Path("other.bin") + ": тип датчика 0x0700, версия 0.2 (0x0002)"),
            0u)
      << r.out;
  EXPECT_NE(r.out.find(" Другой тип датчика. Загрузка ПО не требуется.\n"), std::string::npos) << r.out;
  EXPECT_EQ(bus_.Report(1).pagesWritten, 0);
  EXPECT_EQ(bus_.Report(1).flashSha256, before);
}

TEST_F(CliFirmware, ValidFileLoadsAndIsNamedFirst) {
  StartBus({Sensor(1, 0x0600)});
  const auto bytes = FwBytesFor(0x0600, 0x0017, 5000);
  const std::string path = dir_.Write("new.bin", bytes);
  const std::string sha = Sha256Hex(bytes.data(), bytes.size());
  const CliResult r = Run("--firmware " + path);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The low version byte is shown in decimal: 0x17 is 23, hence 0.23.
  const std::string named =
      "Файл прошивки " + path + ": тип датчика 0x0600, версия 0.23 (0x0017), 5000 байт, SHA-256 " + sha;
  EXPECT_EQ(FirstLine(r.out), named);
  EXPECT_NE(r.out.find("---------- Начало процесса ----------\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" " + named + "; загружаются байты, прочитанные при выборе файла.\nДатчик № 1\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" ПО загружено.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("версии: 0.23 (0x0017)\nиз файла new.bin\n"), std::string::npos) << r.err;

  const auto rep = bus_.Report(1);
  // Stops the test here if the flash is shorter than the file, since std::equal would then read
  // past its end.
  ASSERT_GE(rep.flash.size(), bytes.size());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), rep.flash.begin()));
  // Past the 5000 file bytes the flash must read as 0xFF; ASSERT ends at the first mismatch
  // instead of reporting thousands.
  for (std::size_t i = bytes.size(); i < rep.flash.size(); ++i) ASSERT_EQ(rep.flash[i], 0xFF) << i;
  EXPECT_TRUE(rep.checksumMatches);
}

TEST_F(CliFirmware, WithoutTheOptionTheOutputIsUnchanged) {
  StartBus({Sensor(1, 0x0700)});
  const CliResult r = Run("");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(FirstLine(r.out), "---------- Начало процесса ----------");
  EXPECT_EQ(r.out.find("Файл прошивки"), std::string::npos) << r.out;
}

}  // namespace
