// Whole runs with an image chosen from a file: the device-type check and the load take the
// file's identity and bytes.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/FwFileUnit.h"
#include "common/Sha256Unit.h"
#include "run/UpgradeRunUnit.h"
#include "testkit/FwFiles.h"
#include "testkit/QuietView.h"
#include "testkit/RecordingLog.h"
#include "testkit/SimFixture.h"

namespace {

class FwFileRun : public SimBusTest {
protected:
  void TearDown() override {
    std::string caption, error;
    EXPECT_TRUE(UseEmbeddedFw(caption, error)) << error;
    SimBusTest::TearDown();
  }
  TempFwDir dir_;
  QuietView view_;
  CWindowRuns runs_;
};

// The whole flash after a load of bytes into an erased sensor: the image, then erased bytes.
std::vector<std::uint8_t> FlashAfterLoad(const std::vector<std::uint8_t>& bytes, std::size_t flashSize) {
  std::vector<std::uint8_t> flash(flashSize, 0xFF);
  std::copy(bytes.begin(), bytes.end(), flash.begin());
  return flash;
}

TEST_F(FwFileRun, TheSensorOfTheFilesTypeGetsExactlyItsBytes) {
  StartBus({Sensor(1, 0x0600), Sensor(2, 0x0700)});
  sProtoSettings.ComPort = bus_.PortPath();
  sProtoSettings.LogDebug = false;
  sRunTiming timing;
  timing.PauseSteps = 0;
  const std::uint16_t kTypes[] = {0x0600, 0x0700};
  for (std::uint16_t type : kTypes) {
    SCOPED_TRACE(type);
    const std::uint8_t loaded = type == 0x0600 ? 1 : 2, other = type == 0x0600 ? 2 : 1;
    const std::string otherFlash = bus_.Report(other).flashSha256;
    const int otherPages = bus_.Report(other).pagesWritten;
    const auto bytes = FwBytesFor(type, 0x0101, 2500 + type / 0x100);  // a short last page
    std::string caption, error;
    ASSERT_TRUE(UseFwFile(dir_.Write("fw.bin", bytes), caption, error)) << error;
    view_.log.clear();

    const sRunOutcome out = RunSerialUpgrade(view_, 1, 2, true, timing, runs_.Bus(""));
    EXPECT_EQ(out.Loaded, 1);
    EXPECT_EQ(out.Skipped, 1);
    EXPECT_EQ(out.Failed, 0);

    const auto r = bus_.Report(loaded);
    const auto expected = FlashAfterLoad(bytes, r.flash.size());
    EXPECT_EQ(r.flash, expected);
    EXPECT_EQ(r.flashSha256, Sha256Hex(expected.data(), expected.size()));
    EXPECT_TRUE(r.checksumMatches);
    EXPECT_EQ(r.mode, "application");
    EXPECT_EQ(bus_.Report(other).flashSha256, otherFlash);
    EXPECT_EQ(bus_.Report(other).pagesWritten, otherPages);

    // The start note names the file by its name, then the file's own line follows; the rest
    // is a normal run's log.
    const auto lines = view_.log.bodies();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "---------- Начало процесса ----------");
    char typeHex[8];
    std::snprintf(typeHex, sizeof typeHex, "%04X", static_cast<unsigned>(type));
    EXPECT_EQ(lines[1], "Порт " + bus_.PortPath() + "; начало " + out.Records[0].Run.Started +
                            "; ПО из файла «fw.bin»: тип датчика 0x" + typeHex + ", версия 1.1 (0x0101)");
    EXPECT_EQ(lines[2], DescribeFwFile(*FwFileInUse()) + "; загружаются байты, прочитанные при выборе файла.");
    EXPECT_EQ(lines[3], "Датчик № 1");
  }
}

}  // namespace
