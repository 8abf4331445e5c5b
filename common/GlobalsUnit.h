#pragma once
// Process-wide protocol settings with their config.ini, and the embedded firmware image.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class IProtoSettings;

// Port name and link settings handed to a worker, and where it reads its protocol settings. Parity: 0 none, 1 odd, 2 even, 3 mark,
// 4 space. StopBits: 0 one, 1 one and a half, 2 two.
struct sProtoConParams {
  std::string PortName;
  std::int32_t BaudRate = 0;
  std::uint8_t Parity = 0;
  std::uint8_t StopBits = 0;
  // The run's; none: the built-in values.
  const IProtoSettings* Settings = nullptr;
};

// The standard link settings and address: built in, never stored.
constexpr std::int32_t kStdBaudRate = 19200;
constexpr std::uint8_t kStdParity = 1;
constexpr std::uint8_t kStdStopBits = 0;
constexpr std::uint8_t kStdDevAddress = 1;

// Workers read the numeric fields while the window may write them, hence the atomics.
struct sProtoSettingsRec {
  std::string ComPort = "COM1";  // user-interface thread only
  // The bench: the ports the window loads at once (COMPORTS, separated by ';'); fewer than two
  // mean the one port above. User-interface thread only.
  std::vector<std::string> ComPorts;
  std::atomic<bool> LogDebug{true};
  std::atomic<std::int32_t> ModbusEofTimeout{50};
  std::atomic<std::int32_t> BootloaderEofTimeout{50};
  std::atomic<std::int32_t> ProtoDefaultTimeout{200};
  std::atomic<std::int32_t> ProtoWriteProgMemTimeout{2000};
  std::atomic<std::int32_t> ProtoCalcFwCrcTimeout{4000};
  std::atomic<std::int32_t> ProtoTryCnt{3};
  // Each run and census of the window writes a frame trace file.
  std::atomic<bool> TraceFrames{false};
  // The adapter's local echo: 0 found by itself, 1 always stripped, 2 never (LINE_ECHO).
  std::atomic<std::int32_t> LineEcho{0};
  // Fast mode (FAST_MODE): a reply ends once it is complete, and the bootloader is used as
  // soon as it answers, pinged after FAST_MODE_BOOT_WAIT ms. Off: frames and waits as always.
  std::atomic<bool> FastMode{false};
  std::atomic<std::int32_t> FastBootWait{500};
  // Standard link settings and address: built in, never stored.
  const std::int32_t StdBaudRate = kStdBaudRate;
  const std::uint8_t StdParity = kStdParity;
  const std::uint8_t StdStopBits = kStdStopBits;
  const std::uint8_t StdDevAddress = kStdDevAddress;
};
extern sProtoSettingsRec sProtoSettings;

// The protocol settings a run, its workers and its line read, as plain values (the meanings
// are sProtoSettingsRec's); the defaults are the built-in ones.
struct sProtoValues {
  bool LogDebug = true;
  std::int32_t ModbusEofTimeout = 50;
  std::int32_t BootloaderEofTimeout = 50;
  std::int32_t ProtoDefaultTimeout = 200;
  std::int32_t ProtoWriteProgMemTimeout = 2000;
  std::int32_t ProtoCalcFwCrcTimeout = 4000;
  std::int32_t ProtoTryCnt = 3;
  std::int32_t LineEcho = 0;
  bool FastMode = false;
  std::int32_t FastBootWait = 500;
};
// The process settings' values as they stand now.
sProtoValues ProtoValuesNow();

// Where a run reads its protocol settings from, each time it needs one: runs that share the
// process may each have their own. Any thread may ask.
class IProtoSettings {
public:
  virtual ~IProtoSettings() = default;
  virtual sProtoValues Values() const = 0;
};
// The process settings, read live: a window's run follows its settings dialog as it always has.
class CProcessProtoSettings : public IProtoSettings {
public:
  sProtoValues Values() const override { return ProtoValuesNow(); }
};
// Values fixed when the run was made (the command line's: config.ini with its options on top).
class CFixedProtoSettings : public IProtoSettings {
public:
  explicit CFixedProtoSettings(const sProtoValues& values = {}) : values_(values) {}
  sProtoValues Values() const override { return values_; }

private:
  sProtoValues values_;
};

// COMPORTS as stored: the names separated by ';', blanks around each dropped, empty ones and
// repeats left out; and back.
std::vector<std::string> SplitPortList(const std::string& text);
std::string JoinPortList(const std::vector<std::string>& ports);

// Puts every field back to its built-in value.
void ResetProtoSettings();

// Where config.ini is: beside the executable when its folder is writable (a copy run from
// its own folder), otherwise <userConfigDir>/seedflash/config.ini (an installed copy). Forms
// the path only; exeDir ends with its separator.
std::string ConfigFilePathFor(const std::string& exeDir, const std::string& userConfigDir);
// The same for this executable and user, creating the user's folder when that is the one.
std::string ConfigFilePath();

void PrepareFile(const std::string& path);
bool CanUpdateFile(const std::string& path);

// Loads config.ini beside the executable into sProtoSettings.
void LoadProtoSettings();
// Same rules, for a file of the caller's choice.
void LoadProtoSettingsFrom(const std::string& path);
// Reads the keys of an existing file without creating or changing it; false when unreadable.
bool ReadProtoSettingsFile(const std::string& path);
// The same keys from a file's bytes already in memory.
void ReadProtoSettingsBytes(const std::string& bytes);

// Writes the eight stored fields. Answers false with "Unable to write to <path>" in *error
// when a write is refused; false with an empty error when the file cannot be updated at all
// (nothing is reported then).
bool SaveProtoSettings(std::string* error = nullptr);
bool SaveProtoSettingsTo(const std::string& path, std::string* error = nullptr);

// The embedded firmware image.
struct sFwImageInfoRec {
  const std::uint8_t* Data = nullptr;
  std::int32_t Size = 0;
  std::uint16_t DevId = 0;
  std::uint16_t Version = 0;
};
extern sFwImageInfoRec sFwImageInfo;

std::int32_t FindBytes(const std::uint8_t* bytes, const std::uint8_t* pattern, std::int32_t n, std::int32_t m);

// 0 both fields read; -5 no marker; -6 no "DEVID:"; -7 no "VERSION:".
// -8 a field that does not convert (the platform would raise there).
enum : int { kTagOk = 0, kTagNoMarker = -5, kTagNoDevId = -6, kTagNoVersion = -7, kTagBadNumber = -8 };
int ParseFwIdTag(const std::uint8_t* image, std::int32_t len, std::uint16_t& devId, std::uint16_t& version);

using ShowErrorFn = std::function<void(const std::string& message)>;

// Fills sFwImageInfo from the embedded image and extends the caption with the version.
// On failure calls showError("Firmware prepare exception"), leaves the caption and answers false.
bool PrepareFwImage(std::string& caption, const ShowErrorFn& showError);
// The same for an image of the caller's (tests).
bool PrepareFwImageFrom(const std::uint8_t* data, std::int32_t size, std::string& caption, const ShowErrorFn& showError);

// The embedded bytes as linked into the executable.
const std::uint8_t* EmbeddedFwData();
std::int32_t EmbeddedFwSize();
