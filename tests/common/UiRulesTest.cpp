/*
 * Checks the rules behind the dialogs through plain function calls: how typed text becomes a
 * number in a range, how the settings dialog's values are taken from the settings and put back,
 * when short end-of-frame times draw a warning, and how ports are named and listed. The settings
 * tests work on the one global sProtoSettings, so each resets it first, and the two that store
 * into it reset it again at the end. The other tests only pass values in and compare what comes
 * back.
 */
#include <gtest/gtest.h>

#include "common/GlobalsUnit.h"
#include "common/UiRulesUnit.h"

namespace {

// The two expected answers are independent: "300" may stand while typing and still reads as 247
// once the field is left.
struct SpinTextCase {
  const char* name;
  const char* text;
  sSpinRange range;
  int value;        // read when the field is left
  bool acceptable;  // may stand while typing
};

class SpinText : public ::testing::TestWithParam<SpinTextCase> {};

// SpinTextAcceptable gets no range, so it judges only the form of the text; the range is applied
// by SpinValueFromText.
TEST_P(SpinText, ReadsAndFilters) {
  const auto& c = GetParam();
  EXPECT_EQ(SpinValueFromText(c.text, c.range), c.value);
  EXPECT_EQ(SpinTextAcceptable(c.text), c.acceptable);
}

// A number outside the range goes to the nearer end: 300 gives 247, -5 in 2..5000 gives 2. Text
// that is not a whole number gives the lower end, and its leading digits are not used: "12x" in
// 1..10 gives 1, where a clamped 12 would give 10. The names become part of the test names, so
// they must be unique and without blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpinText,
    ::testing::Values(SpinTextCase{"in_range", "17", kDeviceAddressRange, 17, true},
                      SpinTextCase{"above_address", "300", kDeviceAddressRange, 247, true},
                      SpinTextCase{"above_last_address", "247", kDeviceToAddressRange, 199, true},
                      SpinTextCase{"zero", "0", kDeviceAddressRange, 1, true},
                      SpinTextCase{"negative", "-5", sSpinRange{2, 5000}, 2, true},
                      SpinTextCase{"plus_sign_and_blanks", " +42 ", sSpinRange{4, 5000}, 42, true},
                      SpinTextCase{"huge_goes_to_top", "99999999999999999999999", sSpinRange{8, 20000}, 20000, true},
                      SpinTextCase{"empty_is_lower", "", sSpinRange{8, 20000}, 8, true},
                      SpinTextCase{"lone_sign_is_lower", "-", sSpinRange{1, 10}, 1, true},
                      SpinTextCase{"letters_are_lower", "abc", sSpinRange{4, 5000}, 4, false},
                      SpinTextCase{"digits_then_letters", "12x", sSpinRange{1, 10}, 1, false},
                      SpinTextCase{"sign_inside", "1-2", sSpinRange{1, 10}, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsDialogValues, ShowClampsAndStoreKeepsTheOrder) {
  ResetProtoSettings();
  sProtoSettings.ComPort = "COM17";
  sProtoSettings.ProtoTryCnt = 0;
  sProtoSettings.ModbusEofTimeout = 1;
  sProtoSettings.ProtoCalcFwCrcTimeout = 50000;
  sSettingsDialogValues v = SettingsDialogValues();
  EXPECT_EQ(v.Port, "COM17");
  EXPECT_TRUE(v.LogDebug);
  // The order is attempts, Modbus end of frame, bootloader end of frame, default, program write,
  // firmware CRC. The attempts rise from 0 to 1, the Modbus time from 1 to 4, and the CRC time
  // falls from 50000 to 20000; the middle three are the built-in values.
  const int shown[kSettingsFieldCount] = {1, 4, 50, 200, 2000, 20000};
  for (int i = 0; i < kSettingsFieldCount; ++i) EXPECT_EQ(v.Values[i], shown[i]) << "field " << i;
  // Showing changes nothing in force.
  EXPECT_EQ(sProtoSettings.ProtoTryCnt.load(), 0);

  // Six different numbers, so two fields stored in each other's place would show.
  const int typed[kSettingsFieldCount] = {7, 11, 12, 13, 14, 15};
  for (int i = 0; i < kSettingsFieldCount; ++i) v.Values[i] = typed[i];
  v.LogDebug = false;
  v.Port = "COM3";
  StoreSettingsDialogValues(v);
  EXPECT_EQ(sProtoSettings.ComPort, "COM3");
  EXPECT_FALSE(sProtoSettings.LogDebug.load());
  EXPECT_EQ(sProtoSettings.ProtoTryCnt.load(), 7);
  EXPECT_EQ(sProtoSettings.ModbusEofTimeout.load(), 11);
  EXPECT_EQ(sProtoSettings.BootloaderEofTimeout.load(), 12);
  EXPECT_EQ(sProtoSettings.ProtoDefaultTimeout.load(), 13);
  EXPECT_EQ(sProtoSettings.ProtoWriteProgMemTimeout.load(), 14);
  EXPECT_EQ(sProtoSettings.ProtoCalcFwCrcTimeout.load(), 15);
  ResetProtoSettings();
}

TEST(SettingsDialogValues, DefaultsAreTheLoadDefaultsAndKeepThePort) {
  ResetProtoSettings();
  sSettingsDialogValues built = SettingsDialogValues();  // the built-in values, debug on
  sSettingsDialogValues v;
  v.Port = "COM9";
  v.LogDebug = true;
  v.FastMode = true;
  // Five is none of the built-in numbers, so a field the defaults skipped would fail the
  // comparison below.
  for (int& x : v.Values) x = 5;
  ApplySettingsDefaults(v);
  EXPECT_EQ(v.Port, "COM9");
  // Checked against false and not against built, because the built-in values have debug on while
  // the defaults turn it off.
  EXPECT_FALSE(v.LogDebug);
  EXPECT_FALSE(v.FastMode) << "fast mode is opt-in: the defaults have it off";
  for (int i = 0; i < kSettingsFieldCount; ++i) EXPECT_EQ(v.Values[i], built.Values[i]) << "field " << i;
}

TEST(SettingsDialogValues, FastModeTravelsBothWays) {
  ResetProtoSettings();
  EXPECT_FALSE(SettingsDialogValues().FastMode);
  sSettingsDialogValues v = SettingsDialogValues();
  v.FastMode = true;
  StoreSettingsDialogValues(v);
  EXPECT_TRUE(sProtoSettings.FastMode.load());
  EXPECT_TRUE(SettingsDialogValues().FastMode);
  ResetProtoSettings();
}

struct EofWarningCase {
  int modbus, bootloader;
  bool warns;
};

TEST(EofTimeoutWarning, OnlyBelowTwentyMilliseconds) {
  // The bound is strict and holds for each time by itself: 20 passes, and 19 in either place
  // warns. An empty string means no warning.
  for (const auto& c : {EofWarningCase{50, 50, false}, EofWarningCase{20, 20, false}, EofWarningCase{19, 50, true},
                        EofWarningCase{50, 19, true}, EofWarningCase{2, 2, true}}) {
    const std::string w = EofTimeoutWarning(c.modbus, c.bootloader);
    EXPECT_EQ(!w.empty(), c.warns) << c.modbus << "/" << c.bootloader;
    if (c.warns) EXPECT_NE(w.find("USB"), std::string::npos);
  }
}

// The line beside the load button: the port as the settings name it, or where to choose one.
TEST(LoadPortText, NamesThePortOrSaysWhereToChooseIt) {
  EXPECT_EQ(LoadPortText("COM5"), "Порт: COM5");
  EXPECT_EQ(LoadPortText("/dev/serial/by-id/usb-FTDI-if00"), "Порт: /dev/serial/by-id/usb-FTDI-if00");
  EXPECT_EQ(LoadPortText(""), "Порт не выбран: Меню > Настройки");
  // The bench: every port the button loads at once.
  EXPECT_EQ(LoadPortsText({"COM5", "COM6", "COM7"}), "Порты: COM5, COM6, COM7");
  EXPECT_EQ(LoadPortsText({"/dev/ttyUSB0", "/dev/ttyUSB1"}), "Порты: /dev/ttyUSB0, /dev/ttyUSB1");
}

// The bench dialog's list: the system's ports, the chosen ones checked, a chosen port gone from
// the system still there to uncheck.
TEST(BenchPortChoices, TheSystemsPortsThenTheChosenOnesItLacks) {
  using C = sBenchPortChoice;
  // The system's order wins over the order of choice: COM6 was chosen first but stays third.
  EXPECT_EQ(BenchPortChoices({"COM3", "COM5", "COM6"}, {"COM6", "COM3"}),
            (std::vector<C>{{"COM3", true}, {"COM5", false}, {"COM6", true}}));
  // Chosen ports the system lacks follow in the order they were chosen, and COM3 is not listed
  // twice.
  EXPECT_EQ(BenchPortChoices({"COM3"}, {"COM9", "COM3", "COM8"}),
            (std::vector<C>{{"COM3", true}, {"COM9", true}, {"COM8", true}}));
  EXPECT_EQ(BenchPortChoices({}, {}), std::vector<C>{});
  EXPECT_EQ(BenchPortChoices({"COM1", "COM1"}, {}), (std::vector<C>{{"COM1", false}}));
}

}  // namespace
