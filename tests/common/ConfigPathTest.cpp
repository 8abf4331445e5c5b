/*
 * Checks where the settings file is placed: beside the executable when that folder accepts a new
 * file, otherwise under the user's settings folder if one is given. Each test gets its own
 * temporary tree, whose bin folder plays the program's folder, and passes paths from it to the
 * path rule. Later tests run the rule against the real executable folder and environment, then
 * save and reload the global settings through the chosen path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/GlobalsUnit.h"
#include "common/PlatformUnit.h"

namespace fs = std::filesystem;

namespace {

class ConfigPath : public ::testing::Test {
protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and neighbouring tests out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("seedflash-cfgpath-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
  }
  void TearDown() override {
    // One test makes bin read-only; without write permission back, anything left inside it could
    // not be deleted.
    fs::permissions(root_ / "bin", fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  // Ends in a slash because the file name is appended directly; User() has none.
  std::string Bin() const { return (root_ / "bin").string() + "/"; }
  std::string User() const { return (root_ / "home" / ".config").string(); }
  fs::path root_;
};

TEST_F(ConfigPath, ACopyInAWritableFolderKeepsItsFileBesideIt) {
  EXPECT_EQ(ConfigFilePathFor(Bin(), User()), Bin() + "config.ini");
  // The probe leaves nothing behind.
  EXPECT_TRUE(fs::is_empty(root_ / "bin"));
}

TEST_F(ConfigPath, AnInstalledCopyUsesTheUsersSettingsFolder) {
  // A folder that cannot take a new file: missing (refused even to root), or read-only.
  const std::string missing = (root_ / "no-such-dir").string() + "/";
  EXPECT_EQ(ConfigFilePathFor(missing, User()), User() + "/seedflash/config.ini");
  // Root bypasses permission bits, so the read-only case would not be refused there.
  if (::geteuid() != 0) {
    fs::permissions(root_ / "bin", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(ConfigFilePathFor(Bin(), User()), User() + "/seedflash/config.ini");
  }
}

TEST_F(ConfigPath, WithoutAUserFolderTheFileStaysBesideTheExecutable) {
  const std::string missing = (root_ / "no-such-dir").string() + "/";
  EXPECT_EQ(ConfigFilePathFor(missing, ""), missing + "config.ini");
}

TEST_F(ConfigPath, ThisProgramFollowsTheRuleAndCreatesOnlyTheFolderItUses) {
  // A build folder run by its owner keeps the file beside the program; run by another user
  // (a root-owned build run as nobody) it goes to the user's folder, which is then created.
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", User().c_str(), 1);
  const std::string path = ConfigFilePath();
  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(path, ConfigFilePathFor(ExeDir(), User()));
  // Exactly one must hold: the file sits beside the program, or the user's folder was created.
  EXPECT_EQ(fs::is_directory(User() + "/seedflash"), path != ExeDir() + "config.ini") << path;
}

TEST_F(ConfigPath, SettingsSavedInTheUsersFolderAreReadBack) {
  ASSERT_TRUE(MakeDirs(User() + "/seedflash"));
  const std::string path = ConfigFilePathFor((root_ / "no-such-dir").string() + "/", User());
  ResetProtoSettings();
  sProtoSettings.ProtoTryCnt = 7;
  sProtoSettings.ComPort = "/dev/ttyUSB3";
  ASSERT_TRUE(SaveProtoSettingsTo(path));
  // Clears the global values, so 7 and the port can only come from the file.
  ResetProtoSettings();
  LoadProtoSettingsFrom(path);
  EXPECT_EQ(sProtoSettings.ProtoTryCnt, 7);
  EXPECT_EQ(sProtoSettings.ComPort, "/dev/ttyUSB3");
  ResetProtoSettings();
}

TEST_F(ConfigPath, MakeDirsCreatesNestedFoldersWithAnyName) {
  const std::string nested = (root_ / "настройки" / "seedflash").string();
  EXPECT_TRUE(MakeDirs(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(MakeDirs(nested));  // already there
  std::ofstream(root_ / "file") << "x";
  EXPECT_FALSE(MakeDirs((root_ / "file" / "sub").string()));
}

}  // namespace
