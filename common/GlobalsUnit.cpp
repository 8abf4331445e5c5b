#include "common/GlobalsUnit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/IniFileUnit.h"
#include "common/PlatformUnit.h"

extern const unsigned char kFwImageBytes[];
extern const std::int32_t kFwImageLength;

sProtoSettingsRec sProtoSettings;
sFwImageInfoRec sFwImageInfo;

namespace {
const char* const kSection = "PROTO_SETTINGS";
}  // namespace

void ResetProtoSettings() {
  const sProtoValues d;  // the built-in values
  sProtoSettings.ComPort = "COM1";
  sProtoSettings.ComPorts.clear();
  sProtoSettings.LogDebug = d.LogDebug;
  sProtoSettings.ModbusEofTimeout = d.ModbusEofTimeout;
  sProtoSettings.BootloaderEofTimeout = d.BootloaderEofTimeout;
  sProtoSettings.ProtoDefaultTimeout = d.ProtoDefaultTimeout;
  sProtoSettings.ProtoWriteProgMemTimeout = d.ProtoWriteProgMemTimeout;
  sProtoSettings.ProtoCalcFwCrcTimeout = d.ProtoCalcFwCrcTimeout;
  sProtoSettings.ProtoTryCnt = d.ProtoTryCnt;
  sProtoSettings.TraceFrames = false;
  sProtoSettings.LineEcho = d.LineEcho;
  sProtoSettings.FastMode = d.FastMode;
  sProtoSettings.FastBootWait = d.FastBootWait;
}

std::vector<std::string> SplitPortList(const std::string& text) {
  std::vector<std::string> ports;
  std::size_t from = 0;
  for (;;) {
    const std::size_t end = std::min(text.find(';', from), text.size());
    std::size_t a = from, b = end;
    while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    std::string name = text.substr(a, b - a);
    if (!name.empty() && std::find(ports.begin(), ports.end(), name) == ports.end()) ports.push_back(std::move(name));
    if (end >= text.size()) break;
    from = end + 1;
  }
  return ports;
}

std::string JoinPortList(const std::vector<std::string>& ports) {
  std::string text;
  for (const auto& p : ports) text += (text.empty() ? "" : ";") + p;
  return text;
}

sProtoValues ProtoValuesNow() {
  const auto& s = sProtoSettings;
  sProtoValues v;
  v.LogDebug = s.LogDebug.load();
  v.ModbusEofTimeout = s.ModbusEofTimeout.load();
  v.BootloaderEofTimeout = s.BootloaderEofTimeout.load();
  v.ProtoDefaultTimeout = s.ProtoDefaultTimeout.load();
  v.ProtoWriteProgMemTimeout = s.ProtoWriteProgMemTimeout.load();
  v.ProtoCalcFwCrcTimeout = s.ProtoCalcFwCrcTimeout.load();
  v.ProtoTryCnt = s.ProtoTryCnt.load();
  v.LineEcho = s.LineEcho.load();
  v.FastMode = s.FastMode.load();
  v.FastBootWait = s.FastBootWait.load();
  return v;
}

std::string ConfigFilePathFor(const std::string& exeDir, const std::string& userConfigDir) {
  // Without a settings folder of the user's the file stays beside the executable, where
  // the usual rule applies (unusable file: built-in values, nothing stored).
  if (userConfigDir.empty() || IsDirWritable(exeDir)) return exeDir + "config.ini";
  return userConfigDir + "/seedflash/config.ini";
}

std::string ConfigFilePath() {
  const std::string exeDir = ExeDir(), userDir = UserConfigDir();
  const std::string path = ConfigFilePathFor(exeDir, userDir);
  if (path != exeDir + "config.ini") MakeDirs(userDir + "/seedflash");
  return path;
}

void PrepareFile(const std::string& path) {
  if (FILE* f = OpenFile(path.c_str(), "rb")) {
    std::fclose(f);
  } else {
    if (FileExists(path)) return;  // exists but unreadable: leave it
    FILE* created = OpenFile(path.c_str(), "wb");
    if (!created) return;
    std::fclose(created);
  }
  ClearReadOnly(path);
}

bool CanUpdateFile(const std::string& path) {
  FILE* f = OpenFile(path.c_str(), "rb+");
  if (!f) return false;
  std::fclose(f);
  return true;
}

// A negative time from a hand-edited file would wait for weeks (it ends up unsigned): the
// key's default then.
static std::int32_t ReadTimeout(const CIniFile& ini, const char* key, std::int32_t def) {
  const int v = ini.ReadInteger(kSection, key, def);
  return v < 0 ? def : v;
}

static void ReadKeys(const CIniFile& ini) {
  const sProtoValues d;  // the built-in values
  sProtoSettings.ComPort = ini.ReadString(kSection, "COMPORT", "COM1");
  sProtoSettings.ComPorts = SplitPortList(ini.ReadString(kSection, "COMPORTS", ""));
  sProtoSettings.ModbusEofTimeout = ReadTimeout(ini, "MODBUS_END_OF_FRAME_TIMEOUT", d.ModbusEofTimeout);
  sProtoSettings.BootloaderEofTimeout = ReadTimeout(ini, "BOOTLOADER_END_OF_FRAME_TIMEOUT", d.BootloaderEofTimeout);
  sProtoSettings.ProtoDefaultTimeout = ReadTimeout(ini, "PROTO_DEFAULT_TIMEOUT", d.ProtoDefaultTimeout);
  sProtoSettings.ProtoWriteProgMemTimeout = ReadTimeout(ini, "PROTO_WRITE_PROG_MEM_TIMEOUT", d.ProtoWriteProgMemTimeout);
  sProtoSettings.ProtoCalcFwCrcTimeout = ReadTimeout(ini, "PROTO_CALC_FW_CRC_TIMEOUT", d.ProtoCalcFwCrcTimeout);
  sProtoSettings.LogDebug = ini.ReadBool(kSection, "LOG_DEBUG", false);
  sProtoSettings.ProtoTryCnt = ini.ReadInteger(kSection, "PROTO_TRY_CNT", d.ProtoTryCnt);
  sProtoSettings.TraceFrames = ini.ReadBool(kSection, "TRACE_FRAMES", false);
  {
    const int echo = ini.ReadInteger(kSection, "LINE_ECHO", 0);
    sProtoSettings.LineEcho = echo >= 0 && echo <= 2 ? echo : 0;
  }
  sProtoSettings.FastMode = ini.ReadBool(kSection, "FAST_MODE", false);
  sProtoSettings.FastBootWait = ReadTimeout(ini, "FAST_MODE_BOOT_WAIT", d.FastBootWait);
}

namespace {
// Whether the file may be written: an existing one made writable and opened for update, a
// missing one by a real try in its folder (which leaves nothing behind). Nothing is created.
bool CanStoreIn(const std::string& path) {
  if (FileExists(path)) {
    PrepareFile(path);
    return CanUpdateFile(path);
  }
  const std::size_t sep = path.find_last_of("/\\");
  return IsDirWritable(sep == std::string::npos ? std::string(".") : path.substr(0, sep + 1));
}
}  // namespace

void LoadProtoSettingsFrom(const std::string& path) {
  // A file that could be made reads as an empty one; it appears with the first save.
  if (!CanStoreIn(path)) return;
  ReadKeys(CIniFile(path));
}

void LoadProtoSettings() { LoadProtoSettingsFrom(ConfigFilePath()); }

bool ReadProtoSettingsFile(const std::string& path) {
  FILE* f = OpenFile(path.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  ReadKeys(CIniFile(path));
  return true;
}

void ReadProtoSettingsBytes(const std::string& bytes) {
  CIniFile ini{std::string()};  // no path: nothing is read from disk
  ini.LoadBytes(bytes);
  ReadKeys(ini);
}

bool SaveProtoSettingsTo(const std::string& path, std::string* error) {
  if (error) error->clear();
  if (!CanStoreIn(path)) return false;
  CIniFile ini(path);
  const auto& s = sProtoSettings;
  ini.SetString(kSection, "COMPORT", s.ComPort);
  // Only files that have ever named a bench carry its key.
  if (!s.ComPorts.empty() || ini.HasKey(kSection, "COMPORTS")) ini.SetString(kSection, "COMPORTS", JoinPortList(s.ComPorts));
  ini.SetString(kSection, "MODBUS_END_OF_FRAME_TIMEOUT", std::to_string(s.ModbusEofTimeout));
  ini.SetString(kSection, "BOOTLOADER_END_OF_FRAME_TIMEOUT", std::to_string(s.BootloaderEofTimeout));
  ini.SetString(kSection, "PROTO_DEFAULT_TIMEOUT", std::to_string(s.ProtoDefaultTimeout));
  ini.SetString(kSection, "PROTO_WRITE_PROG_MEM_TIMEOUT", std::to_string(s.ProtoWriteProgMemTimeout));
  ini.SetString(kSection, "PROTO_CALC_FW_CRC_TIMEOUT", std::to_string(s.ProtoCalcFwCrcTimeout));
  ini.SetString(kSection, "LOG_DEBUG", s.LogDebug ? "1" : "0");
  ini.SetString(kSection, "PROTO_TRY_CNT", std::to_string(s.ProtoTryCnt));
  // Only files that have ever had the trace on carry its key.
  if (s.TraceFrames || ini.HasKey(kSection, "TRACE_FRAMES")) ini.SetString(kSection, "TRACE_FRAMES", s.TraceFrames ? "1" : "0");
  // Likewise fast mode: a file that never had it on stays as it was.
  if (s.FastMode || ini.HasKey(kSection, "FAST_MODE")) ini.SetString(kSection, "FAST_MODE", s.FastMode ? "1" : "0");
  // Every key in one replacement of the file: a refused write leaves it as it was.
  const bool ok = ini.UpdateFile();
  if (!ok && error) *error = "Unable to write to " + path;
  return ok;
}

bool SaveProtoSettings(std::string* error) { return SaveProtoSettingsTo(ConfigFilePath(), error); }

std::int32_t FindBytes(const std::uint8_t* bytes, const std::uint8_t* pattern, std::int32_t n, std::int32_t m) {
  // Nothing to find, or nothing to search in: no position (the pattern is never read then).
  if (!bytes || !pattern || m <= 0 || n < m) return -1;
  for (std::int32_t p = 0; p <= n - m; ++p) {
    if (bytes[p] == pattern[0] && std::memcmp(bytes + p, pattern, static_cast<std::size_t>(m)) == 0) return p;
  }
  return -1;
}

namespace {
// Six characters after the field name, fewer where the tag text ends.
bool ReadTagField(const std::uint8_t* tag, std::int32_t tagLen, const char* name, bool& found, std::uint16_t& out) {
  const std::int32_t nameLen = static_cast<std::int32_t>(std::strlen(name));
  const std::int32_t p = FindBytes(tag, reinterpret_cast<const std::uint8_t*>(name), tagLen, nameLen);
  found = p >= 0;
  if (!found) return true;
  const std::int32_t start = p + nameLen;
  const std::int32_t len = std::min<std::int32_t>(6, tagLen - start);
  int v;
  if (!TryStrToInt(std::string(reinterpret_cast<const char*>(tag + start), static_cast<std::size_t>(len)), v))
    return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}
}  // namespace

int ParseFwIdTag(const std::uint8_t* image, std::int32_t len, std::uint16_t& devId, std::uint16_t& version) {
  static const char kMarker[] = "IDSTRING ";
  const std::int32_t p = FindBytes(image, reinterpret_cast<const std::uint8_t*>(kMarker), len, 9);
  if (p < 0) return kTagNoMarker;
  std::int32_t end = p;
  while (end < len && image[end] != 0) ++end;
  const std::uint8_t* tag = image + p;
  const std::int32_t tagLen = end - p;
  bool found;
  if (!ReadTagField(tag, tagLen, "DEVID:", found, devId)) return kTagBadNumber;
  if (!found) return kTagNoDevId;
  if (!ReadTagField(tag, tagLen, "VERSION:", found, version)) return kTagBadNumber;
  if (!found) return kTagNoVersion;
  return kTagOk;
}

bool PrepareFwImageFrom(const std::uint8_t* data, std::int32_t size, std::string& caption,
                        const ShowErrorFn& showError) {
  sFwImageInfoRec info;
  info.Data = data;
  info.Size = size;
  // An image whose identity cannot be read must never be loaded under a made-up type.
  if (!data || ParseFwIdTag(data, size, info.DevId, info.Version) != kTagOk) {
    if (showError) showError("Firmware prepare exception");
    return false;
  }
  sFwImageInfo = info;
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(info.Version));
  caption += " версии: " + std::to_string(info.Version >> 8) + "." + std::to_string(info.Version & 0xFF) + " (0x" +
             hex + ")";
  return true;
}

bool PrepareFwImage(std::string& caption, const ShowErrorFn& showError) {
  return PrepareFwImageFrom(EmbeddedFwData(), EmbeddedFwSize(), caption, showError);
}

const std::uint8_t* EmbeddedFwData() { return kFwImageBytes; }
std::int32_t EmbeddedFwSize() { return kFwImageLength; }
