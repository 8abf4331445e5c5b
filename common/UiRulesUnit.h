#pragma once
// What every window front end shows and how it reads its fields: captions, the about text,
// the limits of the numeric fields and how typed text becomes a value, and the settings
// dialog's values. Kept here so the windows only draw and never decide.
#include <string>
#include <vector>

extern const char* const kAppCaption;       // the main window's caption
extern const char* const kFwUpdateCaption;  // the load button before the image's version is added

// Beside the load button: the port the next run will use, as the settings name it ("Порт:
// COM5"); no port named: where to choose one.
std::string LoadPortText(const std::string& port);
// The same for the bench, every port the load button will load at once: "Порты: COM5, COM6".
std::string LoadPortsText(const std::vector<std::string>& ports);

// The bench's menu item and dialog: "Несколько портов…", a list of the system's ports with check
// boxes, a refresh, and the line above the list.
extern const char* const kBenchMenuCaption;
extern const char* const kBenchDialogCaption;
extern const char* const kBenchDialogHint;
extern const char* const kBenchRefreshCaption;
// One line of the dialog's list.
struct sBenchPortChoice {
  std::string Port;
  bool Checked = false;
  bool operator==(const sBenchPortChoice&) const = default;
};
// The list the dialog shows: the system's ports in its order, those chosen checked; a chosen
// port the system does not list now (an adapter unplugged) after them, still checked, so that it
// can be unchecked.
std::vector<sBenchPortChoice> BenchPortChoices(const std::vector<std::string>& system,
                                               const std::vector<std::string>& chosen);

struct sSpinRange {
  int Min;
  int Max;
};

// Main window: first address, last address of a serial run.
constexpr sSpinRange kDeviceAddressRange{1, 247};
constexpr sSpinRange kDeviceToAddressRange{1, 199};
constexpr int kDefaultDeviceAddress = 1;
constexpr int kDefaultDeviceToAddress = 3;

// A value brought to the nearest limit.
int ClampToRange(long long value, sSpinRange range);
// Text typed into a numeric field, read when the field is left: an integer (optional sign,
// blanks around it) goes to the nearest limit, however many digits it has; anything else
// reads as the lower limit.
int SpinValueFromText(const std::string& text, sSpinRange range);
// Whether text may stand in a numeric field while it is being typed: digits with an optional
// leading sign, or nothing yet.
bool SpinTextAcceptable(const std::string& text);

// The settings dialog's numeric fields, in the order they are filled and stored.
enum eSettingsField { kTryCntField, kMbEofField, kBlEofField, kProtoDefaultField, kWriteProgMemField,
                      kCalcFwCrcField, kSettingsFieldCount };
struct sSettingsFieldRule {
  sSpinRange Range;
  int Default;  // what "По умолчанию" puts in
};
extern const sSettingsFieldRule kSettingsFields[kSettingsFieldCount];

struct sSettingsDialogValues {
  std::string Port;  // UTF-8
  bool LogDebug = false;
  bool TraceFrames = false;
  bool FastMode = false;  // "Быстрый режим"
  int Values[kSettingsFieldCount] = {};
};
// What the dialog shows for sProtoSettings; a value beyond its field's limits shows as the
// nearest limit.
sSettingsDialogValues SettingsDialogValues();
// Why end-of-frame times below 20 ms are risky: USB adapters hand replies over in chunks about
// 16 ms apart, so a shorter silence cuts a reply. Empty when both are 20 ms or more.
constexpr int kSafeEofMs = 20;
std::string EofTimeoutWarning(int modbusEofMs, int bootloaderEofMs);

// "По умолчанию": the debug, trace and fast-mode switches cleared and every number at its
// default; the port stays.
void ApplySettingsDefaults(sSettingsDialogValues& values);
// "Сохранить": the values into sProtoSettings (each brought into its limits first).
void StoreSettingsDialogValues(const sSettingsDialogValues& values);

// F1 and "Справка → Помощь" where the manual is not there (path: where it was looked for) or
// the system would not open it.
std::string HelpMissingText(const std::string& path);
std::string HelpNotOpenedText(const std::string& path);
