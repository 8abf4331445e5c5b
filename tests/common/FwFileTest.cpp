/*
 * Tests the switch between the firmware image built into the program and one read from a chosen
 * file. UseFwFile reads the file, checks its size and tag and puts its bytes behind the global
 * sFwImageInfo; UseEmbeddedFw undoes that, and FwFileInUse is null while no file is chosen. A run
 * takes the current image with FwImageForRun, and HoldFwImageForRun blocks switching for as long
 * as the hold lives. The state is global, so the fixture restores the embedded image around the
 * tests, and a refused switch must leave everything as it was.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/FwFileUnit.h"
#include "common/GlobalsUnit.h"
#include "common/Sha256Unit.h"
#include "testkit/FwFiles.h"
#include "testkit/RecordingLog.h"

namespace {

const std::string kButton = "Загрузить ПО датчиков высева";

// Restores the embedded image before and after the test body, so that no test sees another's file.
// A hold must be gone by TearDown, because UseEmbeddedFw refuses while one is alive; the tests
// here keep theirs in inner scopes.
class FwFileTest : public ::testing::Test {
protected:
  void SetUp() override { BackToEmbedded(); }
  void TearDown() override { BackToEmbedded(); }
  // ASSERT_TRUE returns from this function only and needs it to be void. When it fails inside
  // SetUp, gtest does not run the test body.
  static void BackToEmbedded() {
    std::string caption = kButton, error;
    ASSERT_TRUE(UseEmbeddedFw(caption, error)) << error;
  }
  static std::vector<std::uint8_t> InUse() {
    return std::vector<std::uint8_t>(sFwImageInfo.Data, sFwImageInfo.Data + sFwImageInfo.Size);
  }
  TempFwDir dir_;
};

TEST_F(FwFileTest, ValidFileBecomesTheImageInUseAndTheEmbeddedOneComesBack) {
  const auto bytes = FwBytesFor(0x0600, 0x0017);
  const std::string path = dir_.Write("new.bin", bytes);
  std::string caption = kButton, error;
  ASSERT_TRUE(UseFwFile(path, caption, error)) << error;
  EXPECT_EQ(error, "");
  // The high byte is the major number and the low byte the minor one, both in decimal: 0x0017
  // gives 0 and 23. Only the file's name is shown, without its folder.
  EXPECT_EQ(caption, kButton + " версии: 0.23 (0x0017)\nиз файла new.bin");

  ASSERT_NE(FwFileInUse(), nullptr);
  // The record of the file in use. The return to the embedded image ends that use, so f is not
  // read afterwards.
  const sFwFile& f = *FwFileInUse();
  EXPECT_EQ(f.Path, path);
  EXPECT_EQ(f.Bytes, bytes);
  EXPECT_EQ(f.DevId, 0x0600);
  EXPECT_EQ(f.Version, 0x0017);
  EXPECT_EQ(f.Sha256, Sha256Hex(bytes.data(), bytes.size()));
  // What the run compares and loads.
  EXPECT_EQ(sFwImageInfo.Data, f.Bytes.data());
  EXPECT_EQ(InUse(), bytes);
  EXPECT_EQ(sFwImageInfo.DevId, 0x0600);
  EXPECT_EQ(sFwImageInfo.Version, 0x0017);
  EXPECT_EQ(DescribeFwFile(f), "Файл прошивки " + path + ": тип датчика 0x0600, версия 0.23 (0x0017), 3000 байт, SHA-256 " +
                                   f.Sha256);

  // The file changes on disk, then goes away: the bytes read when it was chosen stay.
  dir_.Write("new.bin", FwBytesFor(0x0700, 0x0099));
  EXPECT_EQ(InUse(), bytes);
  // The rewritten file carries type 0x0700, so reading it again would show here as well as in the
  // bytes.
  EXPECT_EQ(sFwImageInfo.DevId, 0x0600);
  std::filesystem::remove(path);
  EXPECT_EQ(InUse(), bytes);

  // A successful switch appends to the caption it gets, so the text has to start afresh before it
  // is compared.
  caption = kButton;
  ASSERT_TRUE(UseEmbeddedFw(caption, error)) << error;
  EXPECT_EQ(caption, kButton + " версии: 0.22 (0x0016)");
  EXPECT_EQ(FwFileInUse(), nullptr);
  EXPECT_EQ(sFwImageInfo.Data, EmbeddedFwData());
  EXPECT_EQ(sFwImageInfo.Size, EmbeddedFwSize());
  EXPECT_EQ(sFwImageInfo.DevId, 0x0600);
  EXPECT_EQ(sFwImageInfo.Version, 0x0016);
}

TEST_F(FwFileTest, PreparingAnotherImageEndsTheFile) {
  std::string caption = kButton, error;
  ASSERT_TRUE(UseFwFile(dir_.Write("a.bin", FwBytesFor(0x0600, 1)), caption, error)) << error;
  ASSERT_TRUE(PrepareFwImage(caption, nullptr));  // as a window's start-up does
  EXPECT_EQ(FwFileInUse(), nullptr);
  // A hold on a file's image logs one line, so an empty log shows that the run got an image
  // without a file.
  RecordingLog log;
  { const CFwImageHold hold = HoldFwImageForRun(log, FwImageForRun()); }
  EXPECT_EQ(log.text(), "");
}

TEST_F(FwFileTest, SizeLimitIsInclusive) {
  std::string caption = kButton, error;
  EXPECT_TRUE(UseFwFile(dir_.Write("max.bin", FwBytesFor(0x0600, 1, kMaxFwFileSize)), caption, error)) << error;
  EXPECT_EQ(sFwImageInfo.Size, kMaxFwFileSize);
  EXPECT_FALSE(UseFwFile(dir_.Write("over.bin", FwBytesFor(0x0600, 2, kMaxFwFileSize + 1)), caption, error));
  // The two files differ in version, 1 and 2, so a 1 here means the oversized file did not replace
  // the accepted one.
  EXPECT_EQ(sFwImageInfo.Version, 1);
}

struct Refusal {
  const char* name;
  std::vector<std::uint8_t> bytes;  // written unless missing
  bool missing;
  std::string reason;  // the part of the message after the file
};

TEST_F(FwFileTest, RefusedFilesChangeNothing) {
  // Each file has one defect. The huge one has a valid tag, so only its size can refuse it, and
  // 0x06G0 fails because G is not a hexadecimal digit. The reasons start with the closing quote so
  // that the search below matches path and reason as one unbroken text.
  const std::vector<Refusal> cases = {
      {"notag.bin", FwBytes(""), false, "» нет метки \"IDSTRING \"."},
      {"broken.bin", FwBytes("IDSTRING DEVID:0x06G0 VERSION:0x0017"), false,
       "» не читается: поле \"DEVID:\" или \"VERSION:\" не является числом."},
      {"nodevid.bin", FwBytes("IDSTRING VERSION:0x0017"), false, "» нет поля \"DEVID:\"."},
      {"noversion.bin", FwBytes("IDSTRING DEVID:0x0600"), false, "» нет поля \"VERSION:\"."},
      {"empty.bin", {}, false, "» пуст."},
      {"huge.bin", FwBytesFor(0x0600, 0x0017, 3 * kMaxFwFileSize), false,
       "» больше 1048576 байт: это не прошивка датчика."},
      {"missing.bin", {}, true, "» не найден."},
  };
  // A file already in use stays in use through every refusal.
  const auto good = FwBytesFor(0x0600, 0x0005);
  std::string caption = kButton, error;
  ASSERT_TRUE(UseFwFile(dir_.Write("good.bin", good), caption, error)) << error;
  for (const auto& c : cases) {
    const std::string path = c.missing ? dir_.Path(c.name) : dir_.Write(c.name, c.bytes);
    // Starts as "C" for each case, so that anything appended by a refused call would show.
    std::string cap = "C";
    EXPECT_FALSE(UseFwFile(path, cap, error)) << c.name;
    EXPECT_NE(error.find("«" + path + c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(cap, "C") << c.name;
    EXPECT_EQ(InUse(), good) << c.name;
    ASSERT_NE(FwFileInUse(), nullptr);
    EXPECT_EQ(FwFileInUse()->Bytes, good) << c.name;
  }
  // A folder: it does not open (Windows) or does not read (POSIX).
  std::string cap = "C";
  EXPECT_FALSE(UseFwFile(dir_.Dir(), cap, error));
  // rfind with position 0 tests for a prefix. The end of the message is left open because it
  // depends on whether opening or reading failed.
  EXPECT_EQ(error.rfind("Файл прошивки «" + dir_.Dir() + "» не удалось ", 0), 0u) << error;
  EXPECT_EQ(InUse(), good);
}

TEST_F(FwFileTest, FileWithoutReadPermissionIsRefused) {
  const std::string path = dir_.Write("locked.bin", FwBytesFor(0x0600, 0x0017));
  // Removing the rights does not stop every user or platform from reading, so the test first tries
  // to open the file itself and skips if that works.
  std::filesystem::permissions(path, std::filesystem::perms::none);
  if (FILE* f = std::fopen(path.c_str(), "rb")) {  // root reads it anyway
    std::fclose(f);
    GTEST_SKIP() << "permissions do not apply to this user";
  }
  std::string caption = kButton, error;
  EXPECT_FALSE(UseFwFile(path, caption, error));
  EXPECT_EQ(error, "Файл прошивки «" + path + "» не удалось открыть.");
  EXPECT_EQ(FwFileInUse(), nullptr);
}

TEST_F(FwFileTest, RunHoldNamesTheFileAndBlocksSwapping) {
  RecordingLog log;
  {
    const CFwImageHold hold = HoldFwImageForRun(log, FwImageForRun());
    EXPECT_EQ(log.text(), "");  // the embedded image: a normal run's log stays as it is
  }
  const auto bytes = FwBytesFor(0x0600, 0x0017);
  const std::string path = dir_.Write("held.bin", bytes);
  std::string caption = kButton, error;
  ASSERT_TRUE(UseFwFile(path, caption, error)) << error;
  {
    const CFwImageHold hold = HoldFwImageForRun(log, FwImageForRun());
    // One entry in total also proves that the earlier hold on the embedded image added none, and
    // makes the index below valid.
    ASSERT_EQ(log.bodies().size(), 1u);
    EXPECT_EQ(log.bodies()[0], DescribeFwFile(*FwFileInUse()) + "; загружаются байты, прочитанные при выборе файла.");
    EXPECT_EQ(log.pieces()[0].kind, eLogKind::Info);

    const std::string other = dir_.Write("other.bin", FwBytesFor(0x0600, 0x0018));
    std::string cap = "C";
    EXPECT_FALSE(UseFwFile(other, cap, error));
    EXPECT_EQ(error, "Идет загрузка ПО: прошивку можно сменить после окончания процесса.");
    // The hold blocks both directions: neither another file nor the embedded image can replace the
    // one being loaded.
    EXPECT_FALSE(UseEmbeddedFw(cap, error));
    EXPECT_EQ(cap, "C");
    EXPECT_EQ(InUse(), bytes);
    EXPECT_EQ(FwFileInUse()->Path, path);
  }
  // The hold ended with the block above, so the same call that was refused there now succeeds.
  caption = kButton;
  EXPECT_TRUE(UseEmbeddedFw(caption, error)) << error;
}

// A run's image is its own: another file chosen after the run took it (the window between two
// runs, or while runs of another front end go on) leaves the run's bytes, identity and file as
// they were, and the next run takes the new one.
TEST_F(FwFileTest, ARunKeepsTheBytesItTookWhateverIsChosenAfter) {
  const auto first = FwBytesFor(0x0600, 0x0017), second = FwBytesFor(0x0700, 0x0018);
  const std::string firstPath = dir_.Write("first.bin", first), secondPath = dir_.Write("second.bin", second);
  std::string caption = kButton, error;
  ASSERT_TRUE(UseFwFile(firstPath, caption, error)) << error;
  // Taking the image does not block switching; only a hold does. That is why the next UseFwFile
  // can succeed while taken is still around.
  const sRunFirmware taken = FwImageForRun();

  caption = kButton;
  ASSERT_TRUE(UseFwFile(secondPath, caption, error)) << error;
  ASSERT_EQ(InUse(), second);
  EXPECT_EQ(std::vector<std::uint8_t>(taken.Data, taken.Data + taken.Size), first);
  EXPECT_EQ(taken.DevId, 0x0600);
  EXPECT_EQ(taken.Version, 0x0017);
  ASSERT_NE(taken.File, nullptr);
  EXPECT_EQ(taken.File->Path, firstPath);

  const sRunFirmware next = FwImageForRun();
  EXPECT_EQ(std::vector<std::uint8_t>(next.Data, next.Data + next.Size), second);
  EXPECT_EQ(next.DevId, 0x0700);
  ASSERT_NE(next.File, nullptr);
  EXPECT_EQ(next.File->Path, secondPath);
  BackToEmbedded();
  EXPECT_EQ(FwImageForRun().File, nullptr);
  // Neither the second file nor the embedded image has disturbed the first run's bytes: its Data
  // pointer must stay valid after the global has moved on twice.
  EXPECT_EQ(std::vector<std::uint8_t>(taken.Data, taken.Data + taken.Size), first);
}

}  // namespace
