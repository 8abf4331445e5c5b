/*
 * Checks how settings travel between the global sProtoSettings and an ini file: what a missing,
 * malformed or negative value turns into, what a save adds or leaves alone, and what remains when
 * the system refuses the write. The fixture gives each test a directory of its own and freshly
 * reset settings; a test then writes a file, loads or saves, and compares the settings or the
 * file's exact bytes. Refused writes are provoked in a forked child, so the lowered size limit
 * never touches the test process itself. Line-level writing and integer conversion are also tested
 * directly, without the settings.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "proto/ReceptionUnit.h"

#include "common/GlobalsUnit.h"
#include "common/IniFileUnit.h"

namespace fs = std::filesystem;

namespace {

// Keeps path_ inside dir_, so removing the directory clears the file and whatever a save may have
// left beside it.
class SettingsFile : public ::testing::Test {
protected:
  void SetUp() override {
    ResetProtoSettings();
    // The process id keeps test programs running at the same time out of each other's directories.
    dir_ = fs::temp_directory_path() / ("seedflash-settings-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // A parameterised test's name holds a slash, as in ReadAsTheRulesSay/0, so the path can be one
    // level deeper and its parents must be created too.
    fs::create_directories(dir_);
    path_ = (dir_ / "config.ini").string();
  }
  void TearDown() override {
    // A test may have taken the directory's write right away; without it the entries inside could
    // not be deleted.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
    ResetProtoSettings();
  }
  // Replaces the whole content. Binary mode keeps CR LF as given, and the temporary stream closes
  // at the end of the statement, so the bytes are in the file before the next call.
  void Write(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(SettingsFile, MissingFileIsCreatedEmptyAndDefaultsApplyWithDebugOff) {
  ASSERT_FALSE(fs::exists(path_));
  LoadProtoSettingsFrom(path_);
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(fs::file_size(path_), 0u);
  // The reset leaves debug on, so off here shows that the load set it.
  EXPECT_FALSE(sProtoSettings.LogDebug);
  EXPECT_EQ(sProtoSettings.ComPort, "COM1");
  EXPECT_EQ(sProtoSettings.ModbusEofTimeout, 50);
  EXPECT_EQ(sProtoSettings.BootloaderEofTimeout, 50);
  EXPECT_EQ(sProtoSettings.ProtoDefaultTimeout, 200);
  EXPECT_EQ(sProtoSettings.ProtoWriteProgMemTimeout, 2000);
  EXPECT_EQ(sProtoSettings.ProtoCalcFwCrcTimeout, 4000);
  EXPECT_EQ(sProtoSettings.ProtoTryCnt, 3);
}

TEST_F(SettingsFile, ReadOnlyFileIsMadeWritableAndRead) {
  Write("[PROTO_SETTINGS]\nPROTO_TRY_CNT=7\n");
  ::chmod(path_.c_str(), 0444);
  LoadProtoSettingsFrom(path_);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The file started as 0444, so the owner's write bit can only have come from the load.
  EXPECT_TRUE(st.st_mode & S_IWUSR);
  EXPECT_EQ(sProtoSettings.ProtoTryCnt, 7);
}

TEST_F(SettingsFile, UnusableFileKeepsBuiltInValuesWithDebugOn) {
  if (::geteuid() == 0) {
    // Root opens anything; a directory in the file's place is unusable for everyone.
    fs::create_directories(path_);
  } else {
    Write("[PROTO_SETTINGS]\nPROTO_TRY_CNT=7\n");
    ::chmod(path_.c_str(), 0000);
    // The directory loses its write right too, so a save cannot put a new file in the old one's
    // place.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  sProtoSettings.ProtoTryCnt = 3;
  LoadProtoSettingsFrom(path_);
  // A file that could be read but lacks LOG_DEBUG would turn debug off; on means nothing was taken
  // from it.
  EXPECT_TRUE(sProtoSettings.LogDebug);
  EXPECT_EQ(sProtoSettings.ProtoTryCnt, 3);
  std::string error;
  EXPECT_FALSE(SaveProtoSettingsTo(path_, &error));
  EXPECT_EQ(error, "");  // nothing is reported for a file that cannot be updated at all
}

struct ValueCase {
  const char* file;
  bool logDebug;
  int tryCnt;
  int defaultTimeout;
  const char* comPort;
};

// SettingsFile already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class SettingsValues : public SettingsFile, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(SettingsValues, ReadAsTheRulesSay) {
  Write(GetParam().file);
  LoadProtoSettingsFrom(path_);
  EXPECT_EQ(sProtoSettings.LogDebug, GetParam().logDebug);
  EXPECT_EQ(sProtoSettings.ProtoTryCnt, GetParam().tryCnt);
  EXPECT_EQ(sProtoSettings.ProtoDefaultTimeout, GetParam().defaultTimeout);
  EXPECT_EQ(sProtoSettings.ComPort, GetParam().comPort);
}

// Any non-zero number turns LOG_DEBUG on, and "yes" is no number, so it counts as off. 0x12C and
// $12c are both 256 + 32 + 12 = 300. $FFFFFFFF reads as -1 and so falls under the rule for
// negative times. "12ms" is refused whole and gives 200, not 12. An empty COMPORT stays empty,
// while a missing one gives COM1. Section and key names match in any case, and blanks around the
// equals sign are dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsValues,
    ::testing::Values(
        ValueCase{"[PROTO_SETTINGS]\nLOG_DEBUG=2\n", true, 3, 200, "COM1"},
        ValueCase{"[PROTO_SETTINGS]\nLOG_DEBUG=yes\n", false, 3, 200, "COM1"},
        ValueCase{"[PROTO_SETTINGS]\nLOG_DEBUG=1\nPROTO_DEFAULT_TIMEOUT=0x12C\n", true, 3, 300, "COM1"},
        ValueCase{"[PROTO_SETTINGS]\nPROTO_DEFAULT_TIMEOUT=$12c\n", false, 3, 300, "COM1"},
        // A negative time takes the key's default; the attempts below one are the workers' business.
        ValueCase{"[PROTO_SETTINGS]\nPROTO_DEFAULT_TIMEOUT=-5\n", false, 3, 200, "COM1"},
        ValueCase{"[PROTO_SETTINGS]\nPROTO_DEFAULT_TIMEOUT=$FFFFFFFF\nPROTO_TRY_CNT=-2\n", false, -2, 200, "COM1"},
        ValueCase{"\xEF\xBB\xBF[PROTO_SETTINGS]\r\nPROTO_TRY_CNT=6\r\n", false, 6, 200, "COM1"},
        ValueCase{"[PROTO_SETTINGS]\nPROTO_DEFAULT_TIMEOUT=12ms\n", false, 3, 200, "COM1"},
        ValueCase{"[PROTO_SETTINGS]\nPROTO_DEFAULT_TIMEOUT=\n", false, 3, 200, "COM1"},
        ValueCase{"[PROTO_SETTINGS]\nPROTO_DEFAULT_TIMEOUT=99999999999\n", false, 3, 200, "COM1"},
        ValueCase{"[PROTO_SETTINGS]\nPROTO_TRY_CNT=0\n", false, 0, 200, "COM1"},
        ValueCase{"[PROTO_SETTINGS]\nCOMPORT=\n", false, 3, 200, ""},
        ValueCase{"[proto_settings]\ncomport = /dev/ttyUSB0\nproto_try_cnt= 5 \n", false, 5, 200, "/dev/ttyUSB0"},
        ValueCase{"[OTHER]\nPROTO_TRY_CNT=9\n[PROTO_SETTINGS]\n; PROTO_TRY_CNT=8\n", false, 3, 200, "COM1"}));

TEST_F(SettingsFile, SavingIntoAnEmptyFileWritesTheSectionWithEightKeysInOrder) {
  Write("");
  sProtoSettings.ComPort = "ttyUSB0";
  sProtoSettings.LogDebug = true;
  sProtoSettings.ProtoTryCnt = 4;
  // Filled beforehand, so the check below shows that a successful save clears it.
  std::string error = "x";
  ASSERT_TRUE(SaveProtoSettingsTo(path_, &error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(Read(),
            "[PROTO_SETTINGS]\nCOMPORT=ttyUSB0\nMODBUS_END_OF_FRAME_TIMEOUT=50\nBOOTLOADER_END_OF_FRAME_TIMEOUT=50\n"
            "PROTO_DEFAULT_TIMEOUT=200\nPROTO_WRITE_PROG_MEM_TIMEOUT=2000\nPROTO_CALC_FW_CRC_TIMEOUT=4000\n"
            "LOG_DEBUG=1\nPROTO_TRY_CNT=4\n");
}

TEST_F(SettingsFile, SavingKeepsEveryOtherLineByteForByte) {
  const std::string before =
      "; site settings\r\n"
      "[General]\r\n"
      "Name=Line 3\r\n"
      "\r\n"
      "[Proto_Settings]\r\n"
      "comport=COM4\r\n"
      "; tuned on site\r\n"
      "PROTO_TRY_CNT=5\r\n"
      "\r\n"
      "[Tail]\r\n"
      "x=1";
  Write(before);
  // Without this load the save would write the reset values over COM4 and 5.
  LoadProtoSettingsFrom(path_);
  EXPECT_EQ(sProtoSettings.ComPort, "COM4");
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
  // The two keys present keep their place and spelling. The six missing ones go in after the
  // section's last key, before the blank line, with the CR LF used there, and the last line still
  // has no end.
  EXPECT_EQ(Read(),
            "; site settings\r\n"
            "[General]\r\n"
            "Name=Line 3\r\n"
            "\r\n"
            "[Proto_Settings]\r\n"
            "comport=COM4\r\n"
            "; tuned on site\r\n"
            "PROTO_TRY_CNT=5\r\n"
            "MODBUS_END_OF_FRAME_TIMEOUT=50\r\n"
            "BOOTLOADER_END_OF_FRAME_TIMEOUT=50\r\n"
            "PROTO_DEFAULT_TIMEOUT=200\r\n"
            "PROTO_WRITE_PROG_MEM_TIMEOUT=2000\r\n"
            "PROTO_CALC_FW_CRC_TIMEOUT=4000\r\n"
            "LOG_DEBUG=0\r\n"
            "\r\n"
            "[Tail]\r\n"
            "x=1");
  // A second save changes nothing more.
  const std::string once = Read();
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
  EXPECT_EQ(Read(), once);
}

// The trace switch: its key appears once the trace is on and then stays, holding 0 or 1.
TEST_F(SettingsFile, TraceKeyOnlyOnceTheTraceWasOn) {
  Write("");
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
  EXPECT_EQ(Read().find("TRACE_FRAMES"), std::string::npos);
  sProtoSettings.TraceFrames = true;
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
  // The leading line feed ties the match to the start of a line.
  EXPECT_NE(Read().find("\nTRACE_FRAMES=1\n"), std::string::npos) << Read();
  // Switched off in memory, so the true after the load can only come from the file.
  sProtoSettings.TraceFrames = false;
  LoadProtoSettingsFrom(path_);
  EXPECT_TRUE(sProtoSettings.TraceFrames);
  // The key is in the file by now, so this save has to write 0 and not leave the old 1 standing.
  sProtoSettings.TraceFrames = false;
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
  EXPECT_NE(Read().find("\nTRACE_FRAMES=0\n"), std::string::npos) << Read();
  LoadProtoSettingsFrom(path_);
  EXPECT_FALSE(sProtoSettings.TraceFrames);
}

TEST_F(SettingsFile, RefusedWriteReportsThePath) {
  // A file size limit makes the system refuse the write even for root; try it in a child.
  Write("");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit status, since a failed expectation here would not reach the
  // parent. It leaves by _exit, which skips TearDown and so keeps the directory the parent still
  // needs.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Eight bytes do not even hold the section header. With SIGXFSZ ignored, a write past the
    // limit returns an error and does not kill the child.
    rlimit lim{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    sProtoSettings.ProtoTryCnt = 9;
    std::string error;
    const bool ok = SaveProtoSettingsTo(path_, &error);
    ::_exit(!ok && error == "Unable to write to " + path_ ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit status to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Nothing was written.
  EXPECT_EQ(Read(), "");
}

// Only values below zero are replaced: -2147483648 is a readable integer and still gives 200,
// while 0 stays 0. There is no upper limit on loading either, so 99999 passes unchanged.
TEST_F(SettingsFile, NegativeTimeoutsTakeTheirDefaultsAndPositiveOnesStay) {
  Write("[PROTO_SETTINGS]\nMODBUS_END_OF_FRAME_TIMEOUT=-1\nBOOTLOADER_END_OF_FRAME_TIMEOUT=-50\n"
        "PROTO_DEFAULT_TIMEOUT=-2147483648\nPROTO_WRITE_PROG_MEM_TIMEOUT=-3\nPROTO_CALC_FW_CRC_TIMEOUT=-1\n");
  LoadProtoSettingsFrom(path_);
  EXPECT_EQ(sProtoSettings.ModbusEofTimeout, 50);
  EXPECT_EQ(sProtoSettings.BootloaderEofTimeout, 50);
  EXPECT_EQ(sProtoSettings.ProtoDefaultTimeout, 200);
  EXPECT_EQ(sProtoSettings.ProtoWriteProgMemTimeout, 2000);
  EXPECT_EQ(sProtoSettings.ProtoCalcFwCrcTimeout, 4000);
  Write("[PROTO_SETTINGS]\nMODBUS_END_OF_FRAME_TIMEOUT=0\nBOOTLOADER_END_OF_FRAME_TIMEOUT=1\n"
        "PROTO_DEFAULT_TIMEOUT=30000\nPROTO_WRITE_PROG_MEM_TIMEOUT=7\nPROTO_CALC_FW_CRC_TIMEOUT=99999\n");
  LoadProtoSettingsFrom(path_);
  EXPECT_EQ(sProtoSettings.ModbusEofTimeout, 0);
  EXPECT_EQ(sProtoSettings.BootloaderEofTimeout, 1);
  EXPECT_EQ(sProtoSettings.ProtoDefaultTimeout, 30000);
  EXPECT_EQ(sProtoSettings.ProtoWriteProgMemTimeout, 7);
  EXPECT_EQ(sProtoSettings.ProtoCalcFwCrcTimeout, 99999);
}

TEST_F(SettingsFile, FailedSaveLeavesTheFileByteForByte) {
  // Other sections, a second section after ours, and a limit that cuts the write midway.
  const std::string before =
      "[General]\r\nOperator=Line three, evening shift\r\nSite=North field\r\n"
      "[PROTO_SETTINGS]\r\nCOMPORT=/dev/ttyUSB0\r\nPROTO_TRY_CNT=5\r\n"
      "[Tail]\r\nnote=kept across saves\r\n";
  Write(before);
  ::chmod(path_.c_str(), 0640);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Sixty bytes end inside the Site line, before our section, so a save writing straight into
    // the file would lose everything after it.
    rlimit lim{60, 60};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    sProtoSettings.ComPort = "/dev/ttyUSB1";
    std::string error;
    const bool ok = SaveProtoSettingsTo(path_, &error);
    ::_exit(!ok && error == "Unable to write to " + path_ ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(), before);
  // No leftovers beside it, and the file's permissions as they were.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // This is 0640 again, the mode set before the fork.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // Without the limit the same save goes through, permissions kept.
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
  EXPECT_NE(Read().find("[Tail]\r\nnote=kept across saves\r\n"), std::string::npos);
  // The child changed only its own copy of the settings, so the parent still saves the reset port
  // COM1.
  EXPECT_NE(Read().find("COMPORT=COM1\r\n"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(SettingsFile, SaveReplacesTheFileOnceWithoutWritingIntoIt) {
  Write("[PROTO_SETTINGS]\nCOMPORT=COM3\n");
  const int fd = ::inotify_init1(IN_NONBLOCK);
  ASSERT_GE(fd, 0);
  // The watch starts after Write, so only the save's own events are counted. It is on the
  // directory because a rename onto config.ini is reported there.
  ASSERT_GE(::inotify_add_watch(fd, dir_.c_str(), IN_MODIFY | IN_MOVED_TO | IN_CREATE), 0);
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
  int modifiedInPlace = 0, movedIn = 0;
  // Event records are read in place from this buffer, so it needs their alignment.
  alignas(inotify_event) char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // The descriptor does not block: an empty queue gives -1, which ends the loop.
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      const std::string name = ev->len ? ev->name : "";
      if (name == "config.ini" && (ev->mask & IN_MODIFY)) ++modifiedInPlace;
      if (name == "config.ini" && (ev->mask & IN_MOVED_TO)) ++movedIn;
      // Records differ in size: a fixed header, then len bytes of padded name, with len 0 when
      // there is no name.
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(fd);
  // No change in place and one move in mean that the new content was written under another name
  // and renamed over the file once.
  EXPECT_EQ(modifiedInPlace, 0);
  EXPECT_EQ(movedIn, 1);
  EXPECT_NE(Read().find("PROTO_TRY_CNT=3\n"), std::string::npos);
}

// One key written into a file: the file as expected, every other byte as it was.
struct LineEndCase {
  const char* name;
  std::string before;
  const char* section;
  const char* key;
  const char* value;
  std::string after;
};

TEST_F(SettingsFile, WriteKeepsEveryLineEndAndTheByteOrderMark) {
  // An added line takes the end of the nearest line above that has one: P stands below a CR LF, so
  // it and the new section get CR LF, while C follows A=1 and gets LF. Only a file without any
  // line end falls back to LF. An extra CR counts as part of the line's end, so [X] is still found
  // and B keeps both its CRs.
  const LineEndCase cases[] = {
      {"mixed ends, new section after a last line without one", std::string("\n\r\nP", 4), "PROTO_SETTINGS", "K",
       "1", std::string("\n\r\nP\r\n[PROTO_SETTINGS]\r\nK=1\r\n")},
      {"an untouched LF line after CR LF lines", "[PROTO_SETTINGS]\r\nA=1\r\n; note\n", "PROTO_SETTINGS", "A", "2",
       "[PROTO_SETTINGS]\r\nA=2\r\n; note\n"},
      {"a line ending in two CRs", "[PROTO_SETTINGS]\r\r\nA=1\n[X]\r\r\nB=2\r\r\n", "X", "B", "3",
       "[PROTO_SETTINGS]\r\r\nA=1\n[X]\r\r\nB=3\r\r\n"},
      {"a new key takes the end of the line above", "[S]\r\nA=1\n\r\n[T]\nB=2", "S", "C", "3",
       "[S]\r\nA=1\nC=3\n\r\n[T]\nB=2"},
      {"a single line without an end takes a plain LF", "[S]", "S", "A", "1", "[S]\nA=1\n"},
      {"byte-order mark kept, first section found", "\xEF\xBB\xBF[S]\r\nA=1\r\n", "S", "A", "9",
       "\xEF\xBB\xBF[S]\r\nA=9\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.before);
    CIniFile ini(path_);
    ASSERT_TRUE(ini.WriteString(c.section, c.key, c.value));
    EXPECT_EQ(Read(), c.after);
    // A new object has to read the file again, so the value comes from the disk and not from what
    // the first one holds.
    EXPECT_EQ(CIniFile(path_).ReadString(c.section, c.key, "missing"), c.value);
  }
}

// The whole text must be a number: blanks may lead but not follow, so "  7" is read and "12 "
// refused. Hexadecimal covers all 32 bits and wraps, $FFFFFFFF giving -1, while decimal 2147483648
// is refused as too large.
TEST(IniConversion, IntegerForms) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  } cases[] = {
      {"0", true, 0},          {"42", true, 42},         {"+42", true, 42},          {"-42", true, -42},
      {"0x12C", true, 300},    {"0X12c", true, 300},     {"$12C", true, 300},        {"x10", true, 16},
      {"  7", true, 7},        {"-$10", true, -16},      {"$FFFFFFFF", true, -1},    {"2147483647", true, 2147483647},
      {"2147483648", false, 0}, {"-2147483648", true, INT32_MIN}, {"", false, 0},   {"0x", false, 0},
      {"12 ", false, 0},       {"1536 V", false, 0},     {"0x0600", true, 0x600},    {"yes", false, 0},
      {"1.5", false, 0},       {"0x1g", false, 0},
  };
  for (const auto& c : cases) {
    // A value no case expects, so a conversion that reports success without storing a result
    // fails.
    int v = 12345;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace

// The keys a hand or the fast-mode switch adds: read from the file, with their fallbacks.
struct OptionalKeyCase {
  const char* text;
  std::int32_t echo;
  bool fast;
  std::int32_t bootWait;
};

// LINE_ECHO accepts 1 for on and 2 for off; an unknown 7 falls back to automatic, as a missing key
// does. A negative boot wait gives 500.
TEST_F(SettingsFile, EchoAndFastModeKeysAreReadWithTheirFallbacks) {
  for (const auto& c : {OptionalKeyCase{"", kEchoAuto, false, 500},
                        OptionalKeyCase{"LINE_ECHO=1\nFAST_MODE=1\nFAST_MODE_BOOT_WAIT=250\n", kEchoOn, true, 250},
                        OptionalKeyCase{"LINE_ECHO=2\n", kEchoOff, false, 500},
                        OptionalKeyCase{"LINE_ECHO=7\nFAST_MODE_BOOT_WAIT=-3\n", kEchoAuto, false, 500}}) {
    // SetUp runs once for the whole loop, so each case needs its own reset or it would inherit the
    // values of the one before.
    ResetProtoSettings();
    Write(std::string("[PROTO_SETTINGS]\n") + c.text);
    LoadProtoSettingsFrom(path_);
    EXPECT_EQ(sProtoSettings.LineEcho.load(), c.echo) << c.text;
    EXPECT_EQ(sProtoSettings.FastMode.load(), c.fast) << c.text;
    EXPECT_EQ(sProtoSettings.FastBootWait.load(), c.bootWait) << c.text;
  }
}

// Fast mode's key appears once it was on, like the trace's, and a file without it stays so.
TEST_F(SettingsFile, FastModeKeyOnlyOnceItWasOn) {
  Write("");
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
  // The search also matches FAST_MODE_BOOT_WAIT, so this shows that neither key is written.
  EXPECT_EQ(Read().find("FAST_MODE"), std::string::npos);
  sProtoSettings.FastMode = true;
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
  EXPECT_NE(Read().find("\nFAST_MODE=1\n"), std::string::npos) << Read();
  sProtoSettings.FastMode = false;
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
  // Switching the mode off rewrites the key as 0 and does not remove it.
  EXPECT_NE(Read().find("\nFAST_MODE=0\n"), std::string::npos) << Read();
}
