/*
 * Checks how the protocol settings are loaded from an INI file into the global sProtoSettings and
 * saved back, and how the INI class and the integer parser beneath treat odd input. Tests on the
 * SettingsFile fixture work in a temporary folder: they write a file as raw bytes, call
 * LoadProtoSettingsFrom or SaveProtoSettingsTo, then compare the record or the bytes on disk.
 * Because the record is shared by the whole process, a test sets a field to a wrong value before a
 * load, or resets the record, to prove that what it sees came from the file. The
 * value-parameterized suites run one body over a table of files. Some cases rely on Linux and
 * POSIX calls: permissions, fork with a file size limit, and inotify.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "proto/ReceptionUnit.h"

#include "common/GlobalsUnit.h"
#include "common/IniFileUnit.h"

namespace fs = std::filesystem;

namespace {

// Gives each test an empty folder of its own and a record at its built-in values, and resets the
// record afterwards so that no setting leaks into the next test of the process.
class SettingsFile : public ::testing::Test {
protected:
  void SetUp() override {
    ResetProtoSettings();
    // A table's rows are named "Test/Row": one flat folder each all the same.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    // The process id keeps test programs running at the same time apart, and the test name keeps
    // the tests of one program apart.
    dir_ = fs::temp_directory_path() / ("seedflash-settings-" + std::to_string(::getpid()) + "-" + name);
    // A run that was cut short may have left a folder of the same name; its config.ini would spoil
    // the tests that expect no file.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "config.ini").string();
  }
  void TearDown() override {
    // Some tests take the write permission from the folder. Without it back, remove_all could not
    // delete the entries and would throw.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
    ResetProtoSettings();
  }
  void Write(const std::string& text) {
    // Opening truncates the old contents, and the temporary stream closes at the end of the
    // statement, so the bytes are in the file before the test's next call. Binary mode keeps CR LF
    // as given.
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  // SetUp only names the file and does not create it: a test that needs one calls Write or saves
  // first.
  std::string path_;
};

TEST_F(SettingsFile, ReadOnlyFileIsMadeWritableAndRead) {
  Write("[PROTO_SETTINGS]\nPROTO_TRY_CNT=7\n");
  ::chmod(path_.c_str(), 0444);
  // The load itself has to add the owner's write bit: the file goes in with mode 0444, and the
  // stat below must find S_IWUSR set.
  LoadProtoSettingsFrom(path_);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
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
    // The folder loses its write permission too, so that no new file can be made there to take the
    // old one's place.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  sProtoSettings.ProtoTryCnt = 3;
  // Where the file exists it says 7, so a 3 after this load shows that nothing was taken from it.
  LoadProtoSettingsFrom(path_);
  // Debug logging goes on when the file cannot be used. A file that is merely missing from a
  // writable folder leaves it off, as NoFileBeforeTheFirstSave checks.
  EXPECT_TRUE(sProtoSettings.LogDebug);
  EXPECT_EQ(sProtoSettings.ProtoTryCnt, 3);
  std::string error;
  EXPECT_FALSE(SaveProtoSettingsTo(path_, &error));
  EXPECT_EQ(error, "");  // nothing is reported for a file that cannot be updated at all
}

// Every stored field of the record, with the values a file without the key gives.
struct Fields {
  std::string comPort = "COM1";
  bool logDebug = false;
  int modbusEof = 50, bootloaderEof = 50, defaultTimeout = 200, writeTimeout = 2000, calcCrcTimeout = 4000;
  int tryCnt = 3;
  bool traceFrames = false;
  // Compares member by member, so a field added here and in Loaded is checked by the existing
  // tests without further change.
  bool operator==(const Fields&) const = default;
  // GoogleTest finds this by argument-dependent lookup and prints the fields by name when a
  // comparison fails.
  friend void PrintTo(const Fields& f, std::ostream* os) {
    *os << "{COMPORT=" << f.comPort << " LOG_DEBUG=" << f.logDebug << " MODBUS_EOF=" << f.modbusEof
        << " BOOTLOADER_EOF=" << f.bootloaderEof << " DEFAULT=" << f.defaultTimeout << " WRITE=" << f.writeTimeout
        << " CALC_CRC=" << f.calcCrcTimeout << " TRY_CNT=" << f.tryCnt << " TRACE=" << f.traceFrames << "}";
  }
};

// Snapshot of the global record for comparing in one go. The initialisers are positional, so their
// order must follow the members of Fields: the five timeouts and the attempt count are all
// integers, and two of them swapped would still compile.
Fields Loaded() {
  return {sProtoSettings.ComPort,         sProtoSettings.LogDebug,
          sProtoSettings.ModbusEofTimeout, sProtoSettings.BootloaderEofTimeout,
          sProtoSettings.ProtoDefaultTimeout, sProtoSettings.ProtoWriteProgMemTimeout,
          sProtoSettings.ProtoCalcFwCrcTimeout, sProtoSettings.ProtoTryCnt,
          sProtoSettings.TraceFrames};
}

// One input file and the record expected after loading it. Fields a row leaves out keep the
// defaults of Fields, so {} stands for the built-in values throughout.
struct ValueCase {
  const char* name;
  friend void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }
  const char* file;  // nullptr: there is no file
  Fields fields;
};

// Parameterized tests get names such as "ReadAsTheRulesSay/MissingFile"; the slash is what SetUp
// replaces, as it would otherwise make a nested folder.
class SettingsValues : public SettingsFile, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(SettingsValues, ReadAsTheRulesSay) {
  const ValueCase& c = GetParam();
  // A null pointer and "" differ: the first leaves the folder empty, the second creates a file of
  // no bytes.
  if (c.file) Write(c.file);
  LoadProtoSettingsFrom(path_);
  EXPECT_EQ(Loaded(), c.fields);
  // A missing file stays missing: it appears with the first save.
  EXPECT_EQ(fs::exists(path_), c.file != nullptr);
}

// The hex rows expect 0x12C = 256 + 32 + 12 = 300. $FFFFFFFF reads as -1, a negative time, so the
// timeout falls back to 200, while an attempt count of -2 comes through unchanged. Text that is
// not wholly a number gives the default and not its leading digits: "12ms" yields 200, not 12. The
// lambda at the end turns a row's name into the test's name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsValues,
    ::testing::Values(
        ValueCase{"MissingFile", nullptr, {}},
        ValueCase{"EmptyFile", "", {}},
        ValueCase{"DebugAnyNonZero", "[PROTO_SETTINGS]\nLOG_DEBUG=2\n", {.logDebug = true}},
        ValueCase{"DebugNotANumber", "[PROTO_SETTINGS]\nLOG_DEBUG=yes\n", {}},
        ValueCase{"HexWithPrefix", "[PROTO_SETTINGS]\nLOG_DEBUG=1\nPROTO_DEFAULT_TIMEOUT=0x12C\n",
                  {.logDebug = true, .defaultTimeout = 300}},
        ValueCase{"HexWithDollar", "[PROTO_SETTINGS]\nPROTO_DEFAULT_TIMEOUT=$12c\n", {.defaultTimeout = 300}},
        // A negative time takes the key's default; the attempts below one are the workers' business.
        ValueCase{"NegativeTimeout", "[PROTO_SETTINGS]\nPROTO_DEFAULT_TIMEOUT=-5\n", {}},
        ValueCase{"NegativeThroughHex", "[PROTO_SETTINGS]\nPROTO_DEFAULT_TIMEOUT=$FFFFFFFF\nPROTO_TRY_CNT=-2\n",
                  {.tryCnt = -2}},
        ValueCase{"EveryTimeoutNegative",
                  "[PROTO_SETTINGS]\nMODBUS_END_OF_FRAME_TIMEOUT=-1\nBOOTLOADER_END_OF_FRAME_TIMEOUT=-50\n"
                  "PROTO_DEFAULT_TIMEOUT=-2147483648\nPROTO_WRITE_PROG_MEM_TIMEOUT=-3\nPROTO_CALC_FW_CRC_TIMEOUT=-1\n",
                  {}},
        ValueCase{"EveryTimeoutZeroOrMore",
                  "[PROTO_SETTINGS]\nMODBUS_END_OF_FRAME_TIMEOUT=0\nBOOTLOADER_END_OF_FRAME_TIMEOUT=1\n"
                  "PROTO_DEFAULT_TIMEOUT=30000\nPROTO_WRITE_PROG_MEM_TIMEOUT=7\nPROTO_CALC_FW_CRC_TIMEOUT=99999\n",
                  {.modbusEof = 0, .bootloaderEof = 1, .defaultTimeout = 30000, .writeTimeout = 7,
                   .calcCrcTimeout = 99999}},
        ValueCase{"ByteOrderMarkAndCrLf", "\xEF\xBB\xBF[PROTO_SETTINGS]\r\nPROTO_TRY_CNT=6\r\n", {.tryCnt = 6}},
        ValueCase{"UnitAfterTheNumber", "[PROTO_SETTINGS]\nPROTO_DEFAULT_TIMEOUT=12ms\n", {}},
        ValueCase{"EmptyValue", "[PROTO_SETTINGS]\nPROTO_DEFAULT_TIMEOUT=\n", {}},
        ValueCase{"Overflow", "[PROTO_SETTINGS]\nPROTO_DEFAULT_TIMEOUT=99999999999\n", {}},
        ValueCase{"ZeroAttempts", "[PROTO_SETTINGS]\nPROTO_TRY_CNT=0\n", {.tryCnt = 0}},
        ValueCase{"EmptyPortName", "[PROTO_SETTINGS]\nCOMPORT=\n", {.comPort = ""}},
        ValueCase{"NamesInAnyCaseWithSpaces",
                  "[proto_settings]\ncomport = /dev/ttyUSB0\nproto_try_cnt= 5 \n", {.comPort = "/dev/ttyUSB0", .tryCnt = 5}},
        ValueCase{"OtherSectionsAndComments", "[OTHER]\nPROTO_TRY_CNT=9\n[PROTO_SETTINGS]\n; PROTO_TRY_CNT=8\n", {}},
        ValueCase{"EveryFieldSet",
                  "[PROTO_SETTINGS]\nCOMPORT=ttyUSB3\nMODBUS_END_OF_FRAME_TIMEOUT=35\n"
                  "BOOTLOADER_END_OF_FRAME_TIMEOUT=70\nPROTO_DEFAULT_TIMEOUT=210\nPROTO_WRITE_PROG_MEM_TIMEOUT=2100\n"
                  "PROTO_CALC_FW_CRC_TIMEOUT=4100\nLOG_DEBUG=1\nPROTO_TRY_CNT=4\nTRACE_FRAMES=1\n",
                  {"ttyUSB3", true, 35, 70, 210, 2100, 4100, 4, true}}),
    [](const auto& info) { return std::string(info.param.name); });

// The bench's ports: COMPORTS, the names separated by ';'.
struct PortListCase {
  const char* name;
  friend void PrintTo(const PortListCase& c, std::ostream* os) { *os << c.name; }
  const char* file;
  std::vector<std::string> ports;
};

class SettingsPortList : public SettingsFile, public ::testing::WithParamInterface<PortListCase> {};

// The test body also expects ComPort to be COM4, so each row's file has to contain COMPORT=COM4.
TEST_P(SettingsPortList, ReadAsTheRulesSay) {
  Write(GetParam().file);
  // Leftovers put in before the load: the rows without names expect an empty list, so the load has
  // to clear the old one and not merely add to it.
  sProtoSettings.ComPorts = {"left", "over"};
  LoadProtoSettingsFrom(path_);
  EXPECT_EQ(sProtoSettings.ComPorts, GetParam().ports);
  EXPECT_EQ(sProtoSettings.ComPort, "COM4");  // COMPORT keeps its own meaning
}

// In the HandEdited row the value splits at ';' into six places: two are empty and are dropped,
// and the second /dev/ttyUSB0 is a repeat, which leaves two names in the order they first appear.
// NameWithBlank shows that a blank inside a name stays and that the CR of the line end does not
// become part of the last name.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsPortList,
    ::testing::Values(
        PortListCase{"NoKey", "[PROTO_SETTINGS]\nCOMPORT=COM4\n", {}},
        PortListCase{"Empty", "[PROTO_SETTINGS]\nCOMPORT=COM4\nCOMPORTS=\n", {}},
        PortListCase{"Three", "[PROTO_SETTINGS]\nCOMPORT=COM4\nCOMPORTS=COM5;COM6;COM7\n", {"COM5", "COM6", "COM7"}},
        PortListCase{"OneAlone", "[PROTO_SETTINGS]\nCOMPORT=COM4\nCOMPORTS=COM9\n", {"COM9"}},
        // Blanks around the names, empty places and repeats, as a hand may leave them.
        PortListCase{"HandEdited", "[PROTO_SETTINGS]\nCOMPORT=COM4\ncomports = /dev/ttyUSB0 ;; /dev/ttyUSB1;\t/dev/ttyUSB0;\n",
                     {"/dev/ttyUSB0", "/dev/ttyUSB1"}},
        PortListCase{"NameWithBlank", "[PROTO_SETTINGS]\r\nCOMPORT=COM4\r\nCOMPORTS=Port A;Port B\r\n", {"Port A", "Port B"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that never named a bench stays without the key; once named, it is stored and read back,
// and an emptied choice is stored empty.
TEST_F(SettingsFile, ThePortListIsStoredOnceChosen) {
  Write("[PROTO_SETTINGS]\nCOMPORT=COM4\n");
  LoadProtoSettingsFrom(path_);
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
  EXPECT_EQ(Read().find("COMPORTS"), std::string::npos) << Read();

  sProtoSettings.ComPorts = {"COM5", "COM6", "COM7"};
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
  EXPECT_NE(Read().find("\nCOMPORTS=COM5;COM6;COM7\n"), std::string::npos) << Read();
  // rfind with position 0 can match only at the very start, so a result of 0 means that the text
  // begins with this string.
  EXPECT_EQ(Read().rfind("[PROTO_SETTINGS]\nCOMPORT=COM4\n", 0), 0u) << Read();
  // Clears the list in memory, so the names compared below can only have come from the file.
  ResetProtoSettings();
  LoadProtoSettingsFrom(path_);
  EXPECT_EQ(sProtoSettings.ComPorts, (std::vector<std::string>{"COM5", "COM6", "COM7"}));
  EXPECT_EQ(sProtoSettings.ComPort, "COM4");

  sProtoSettings.ComPorts.clear();
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
  // The key is in the file by now, so an empty list is written as an empty value. In the first
  // save above, with no key there, the same empty list wrote nothing.
  EXPECT_NE(Read().find("\nCOMPORTS=\n"), std::string::npos) << Read();
  sProtoSettings.ComPorts = {"x", "y"};
  LoadProtoSettingsFrom(path_);
  EXPECT_TRUE(sProtoSettings.ComPorts.empty());
}

// Nothing appears in the folder before a save: not the file, not the writability probe's.
TEST_F(SettingsFile, NoFileBeforeTheFirstSave) {
  // The opposite of the expected result, so the check below shows that the load assigned the
  // field.
  sProtoSettings.LogDebug = true;
  LoadProtoSettingsFrom(path_);
  EXPECT_FALSE(sProtoSettings.LogDebug);  // read as an empty file would be
  // The first argument is the folder with its trailing slash, the second a user folder that does
  // not exist. The path must come out in the first, and asking for it must leave that folder
  // empty.
  EXPECT_EQ(ConfigFilePathFor(dir_.string() + "/", "/nonexistent-user-dir"), path_);
  EXPECT_TRUE(fs::is_empty(dir_));
  sProtoSettings.ProtoTryCnt = 6;
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
  EXPECT_EQ(Read().rfind("[PROTO_SETTINGS]\nCOMPORT=COM1\n", 0), 0u) << Read();
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);  // config.ini alone, no temporary left
}

// A folder that takes no file: built-in values as for an unusable file, and a refused save
// leaves nothing.
TEST_F(SettingsFile, MissingFileInAFolderThatTakesNone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes any folder";
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  LoadProtoSettingsFrom(path_);
  // The same missing file in a writable folder gives false, so the state of the folder is what
  // decides here.
  EXPECT_TRUE(sProtoSettings.LogDebug);
  EXPECT_FALSE(SaveProtoSettingsTo(path_));
  EXPECT_TRUE(fs::is_empty(dir_));
}

// TRACE_FRAMES and COMPORTS would be further keys; they stay out because the trace is off, the
// port list is empty and the file does not name them.
TEST_F(SettingsFile, SavingIntoAnEmptyFileWritesTheSectionWithEightKeysInOrder) {
  Write("");
  // Each field its own value, so that no key can be written from another's field.
  const Fields saved{"ttyUSB0", true, 35, 70, 210, 2100, 4100, 4, false};
  sProtoSettings.ComPort = saved.comPort;
  sProtoSettings.LogDebug = saved.logDebug;
  sProtoSettings.ModbusEofTimeout = saved.modbusEof;
  sProtoSettings.BootloaderEofTimeout = saved.bootloaderEof;
  sProtoSettings.ProtoDefaultTimeout = saved.defaultTimeout;
  sProtoSettings.ProtoWriteProgMemTimeout = saved.writeTimeout;
  sProtoSettings.ProtoCalcFwCrcTimeout = saved.calcCrcTimeout;
  sProtoSettings.ProtoTryCnt = saved.tryCnt;
  // Starts non-empty so that the comparison below proves a successful save clears the message.
  std::string error = "x";
  ASSERT_TRUE(SaveProtoSettingsTo(path_, &error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(Read(),
            "[PROTO_SETTINGS]\nCOMPORT=ttyUSB0\nMODBUS_END_OF_FRAME_TIMEOUT=35\nBOOTLOADER_END_OF_FRAME_TIMEOUT=70\n"
            "PROTO_DEFAULT_TIMEOUT=210\nPROTO_WRITE_PROG_MEM_TIMEOUT=2100\nPROTO_CALC_FW_CRC_TIMEOUT=4100\n"
            "LOG_DEBUG=1\nPROTO_TRY_CNT=4\n");
  // Puts the defaults back, so that Loaded can equal the saved values only by way of the file.
  ResetProtoSettings();
  LoadProtoSettingsFrom(path_);
  EXPECT_EQ(Loaded(), saved);
}

// The file differs from what a save would write by itself: section and key in other letter case, a
// comment between keys, CR LF ends and a last line without an end. The two keys present keep their
// places and spelling; the six missing ones go in after PROTO_TRY_CNT=5, ahead of the blank line
// that closes the section, with the CR LF of their neighbours.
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
  LoadProtoSettingsFrom(path_);
  EXPECT_EQ(sProtoSettings.ComPort, "COM4");
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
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
  EXPECT_NE(Read().find("\nTRACE_FRAMES=1\n"), std::string::npos) << Read();
  // Memory says off while the file says 1, so the load has to turn the trace on again.
  sProtoSettings.TraceFrames = false;
  LoadProtoSettingsFrom(path_);
  EXPECT_TRUE(sProtoSettings.TraceFrames);
  sProtoSettings.TraceFrames = false;
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
  // Turning the trace off rewrites the key as 0 and does not remove it; the first save, with no
  // key in the file, left it out.
  EXPECT_NE(Read().find("\nTRACE_FRAMES=0\n"), std::string::npos) << Read();
  LoadProtoSettingsFrom(path_);
  EXPECT_FALSE(sProtoSettings.TraceFrames);
}

// A save the system cuts short (a file size limit refuses the write even for root; tried in a
// child): the path reported, the file as it was, nothing left beside it; without the limit
// the same save goes through.
struct LimitedSaveCase {
  const char* name;
  friend void PrintTo(const LimitedSaveCase& c, std::ostream* os) { *os << c.name; }
  std::string before;
  rlim_t limit;                    // bytes the child may write
  // Runs in the child process only, so the parent's record keeps its defaults. That is why the
  // later save by the parent is expected to hold PROTO_TRY_CNT=3 and COM1, not the values set
  // here.
  void (*change)();                // what the child changed before saving
  std::vector<std::string> after;  // found in the file once saved without the limit
};

class LimitedSave : public SettingsFile, public ::testing::WithParamInterface<LimitedSaveCase> {};

TEST_P(LimitedSave, LeavesTheFileByteForByteAndReportsThePath) {
  const LimitedSaveCase& c = GetParam();
  Write(c.before);
  ::chmod(path_.c_str(), 0640);
  // The limit and the changed settings must not reach the test program itself, so the failing save
  // happens in a forked copy of it.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // A write past RLIMIT_FSIZE raises SIGXFSZ, which kills the process by default. With the signal
  // ignored the write fails with an error instead, which is the path under test.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{c.limit, c.limit};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    c.change();
    // The child reports only through its exit status: 0 if the save failed with exactly the
    // expected message, otherwise 1. It leaves by _exit, so it does not go on to TearDown and
    // delete the folder the parent is about to inspect.
    std::string error;
    const bool ok = SaveProtoSettingsTo(path_, &error);
    ::_exit(!ok && error == "Unable to write to " + path_ ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit status, so this must hold before WEXITSTATUS means
  // anything.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(), c.before);
  // The same bits as the 0640 set above. They are checked after the refused save and again after
  // the good one, since a file put in place of the old one has to carry its permissions over.
  const auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  // Counts the folder's entries: 1 is config.ini alone, so a temporary file left behind would show
  // as 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, mode);

  // Same file, no limit: the parent was never restricted, so this save has to succeed.
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
  for (const auto& text : c.after) EXPECT_NE(Read().find(text), std::string::npos) << text << "\n" << Read();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, mode);
}

// With a limit of 8 bytes not even the 16 characters of "[PROTO_SETTINGS]" fit. In the second row
// the first two lines take 11 + 36 = 47 bytes and the Site line runs to 65, so a limit of 60 falls
// inside that line.
INSTANTIATE_TEST_SUITE_P(
    Cases, LimitedSave,
    ::testing::Values(LimitedSaveCase{"EmptyFileRefusedAtOnce", "", 8, [] { sProtoSettings.ProtoTryCnt = 9; },
                                      {"[PROTO_SETTINGS]\nCOMPORT=COM1\n", "PROTO_TRY_CNT=3\n"}},
                      // Other sections, a second section after ours, and a limit that cuts the write midway.
                      LimitedSaveCase{"OtherSectionsCutMidway",
                                      "[General]\r\nOperator=Line three, evening shift\r\nSite=North field\r\n"
                                      "[PROTO_SETTINGS]\r\nCOMPORT=/dev/ttyUSB0\r\nPROTO_TRY_CNT=5\r\n"
                                      "[Tail]\r\nnote=kept across saves\r\n",
                                      60,
                                      [] { sProtoSettings.ComPort = "/dev/ttyUSB1"; },
                                      {"[General]\r\nOperator=Line three, evening shift\r\n",
                                       "[Tail]\r\nnote=kept across saves\r\n", "COMPORT=COM1\r\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsFile, SaveReplacesTheFileOnceWithoutWritingIntoIt) {
  Write("[PROTO_SETTINGS]\nCOMPORT=COM3\n");
  // Non-blocking, so that the read loop below ends once the queue is empty instead of waiting for
  // further events.
  const int fd = ::inotify_init1(IN_NONBLOCK);
  ASSERT_GE(fd, 0);
  // The watch is on the folder and not on the file: a rename over config.ini brings in another
  // inode, which a watch on the old file would not follow.
  ASSERT_GE(::inotify_add_watch(fd, dir_.c_str(), IN_MODIFY | IN_MOVED_TO | IN_CREATE), 0);
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
  int modifiedInPlace = 0, movedIn = 0;
  // The kernel fills the buffer with inotify_event records that are read in place through a cast,
  // so the buffer needs their alignment.
  alignas(inotify_event) char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // One read may return several records of differing size: a fixed header followed by ev->len
    // bytes of name, padding included. The step at the end of the loop body must add both parts to
    // land on the next record.
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      const std::string name = ev->len ? ev->name : "";
      if (name == "config.ini" && (ev->mask & IN_MODIFY)) ++modifiedInPlace;
      if (name == "config.ini" && (ev->mask & IN_MOVED_TO)) ++movedIn;
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(fd);
  EXPECT_EQ(modifiedInPlace, 0);
  // One rename for the whole save, although several keys are missing from the file: a replacement
  // per key would count higher.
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

// Calls CIniFile directly, one key per row, so each expected text shows the effect of a single
// WriteString.
TEST_F(SettingsFile, WriteKeepsEveryLineEndAndTheByteOrderMark) {
  // The length 4 in the first row counts LF, CR, LF and P. The unfinished line P takes CR LF from
  // the line above it, and so do the new section and key. In the row with a new key, C=3 follows
  // A=1 and takes its LF, although the other lines of that section end in CR LF.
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
    // A fresh object reads the key back from disk, so the value cannot come from what the writing
    // object holds in memory.
    EXPECT_EQ(CIniFile(path_).ReadString(c.section, c.key, "missing"), c.value);
  }
}

// Signs may stand before a prefix, so "-$10" is -16. Hex covers the full 32 bits and wraps, which
// makes $FFFFFFFF -1, while decimal 2147483648 is refused as out of range. Leading blanks are
// accepted, trailing ones are not.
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
    // No row expects 12345, so a call that returns true without storing a result fails the
    // comparison.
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
  // Only the lines below the section header; the test puts "[PROTO_SETTINGS]" in front.
  const char* text;
  std::int32_t echo;
  bool fast;
  std::int32_t bootWait;
};

TEST_F(SettingsFile, EchoAndFastModeKeysAreReadWithTheirFallbacks) {
  // LINE_ECHO knows 1 as on and 2 as off; the 7 in the last row falls back to automatic. A
  // negative boot wait, -3, gives the default of 500, as a missing key does.
  for (const auto& c : {OptionalKeyCase{"", kEchoAuto, false, 500},
                        OptionalKeyCase{"LINE_ECHO=1\nFAST_MODE=1\nFAST_MODE_BOOT_WAIT=250\n", kEchoOn, true, 250},
                        OptionalKeyCase{"LINE_ECHO=2\n", kEchoOff, false, 500},
                        OptionalKeyCase{"LINE_ECHO=7\nFAST_MODE_BOOT_WAIT=-3\n", kEchoAuto, false, 500}}) {
    // One test walks through the rows, so the record is reset for each and no row starts from the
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
  // The search text is also the beginning of FAST_MODE_BOOT_WAIT, so this shows that neither key
  // was written.
  EXPECT_EQ(Read().find("FAST_MODE"), std::string::npos);
  sProtoSettings.FastMode = true;
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
  EXPECT_NE(Read().find("\nFAST_MODE=1\n"), std::string::npos) << Read();
  // Off again, but the key is in the file now, so the save must store 0 and not drop the line.
  sProtoSettings.FastMode = false;
  ASSERT_TRUE(SaveProtoSettingsTo(path_));
  EXPECT_NE(Read().find("\nFAST_MODE=0\n"), std::string::npos) << Read();
}
