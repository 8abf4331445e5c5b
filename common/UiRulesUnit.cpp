/*
 * Turns settings and port lists into the texts and values the windows show, and turns typed text
 * back into numbers within limits. SpinTextAcceptable judges text still being typed,
 * SpinValueFromText reads it once complete, and numbers from there and from the settings pass
 * through ClampToRange. SettingsDialogValues copies the shared sProtoSettings into a plain struct,
 * ApplySettingsDefaults changes only that struct, and StoreSettingsDialogValues writes it back, so
 * an edit has no effect on the shared settings until it is stored.
 */
#include "common/UiRulesUnit.h"

#include <algorithm>

#include "common/GlobalsUnit.h"

const char* const kAppCaption = "Утилита для загрузки ПО датчиков высева";
const char* const kFwUpdateCaption = "Загрузить ПО датчиков высева";

std::string LoadPortText(const std::string& port) {
  return port.empty() ? "Порт не выбран: Меню > Настройки" : "Порт: " + port;
}

std::string LoadPortsText(const std::vector<std::string>& ports) {
  std::string text = "Порты: ";
  for (std::size_t i = 0; i < ports.size(); ++i) text += (i ? ", " : "") + ports[i];
  return text;
}

const char* const kBenchMenuCaption = "Несколько портов…";
const char* const kBenchDialogCaption = "Несколько портов";
const char* const kBenchDialogHint =
    "Отмеченные порты загружаются одновременно, каждый своей шиной. Меньше двух: один порт из настроек.";
const char* const kBenchRefreshCaption = "Обновить";

// Builds the list in two passes; the none_of test in each keeps a port from appearing twice, even
// when an input repeats it. System ports COM3, COM5 with COM5, COM9 chosen give COM3 unchecked,
// COM5 checked, then COM9 checked.
std::vector<sBenchPortChoice> BenchPortChoices(const std::vector<std::string>& system,
                                               const std::vector<std::string>& chosen) {
  std::vector<sBenchPortChoice> out;
  const auto isChosen = [&](const std::string& p) { return std::find(chosen.begin(), chosen.end(), p) != chosen.end(); };
  for (const auto& p : system)
    if (std::none_of(out.begin(), out.end(), [&](const sBenchPortChoice& c) { return c.Port == p; }))
      out.push_back({p, isChosen(p)});
  for (const auto& p : chosen)
    if (std::none_of(out.begin(), out.end(), [&](const sBenchPortChoice& c) { return c.Port == p; }))
      out.push_back({p, true});
  return out;
}

// Compares as long long before narrowing, so a value too big for int ends at a limit instead of
// wrapping. Min must not be greater than Max.
int ClampToRange(long long value, sSpinRange range) {
  if (value < range.Min) return range.Min;
  if (value > range.Max) return range.Max;
  return static_cast<int>(value);
}

namespace {
// Plain comparisons instead of isspace, which must not be given a negative char, as a byte of
// UTF-8 text can be.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

int SpinValueFromText(const std::string& text, sSpinRange range) {
  std::size_t b = 0, e = text.size();
  while (b < e && IsBlank(text[b])) ++b;
  while (e > b && IsBlank(text[e - 1])) --e;
  bool negative = false;
  if (b < e && (text[b] == '-' || text[b] == '+')) negative = text[b++] == '-';
  // Blank text and a lone sign both end here, with no digits left.
  if (b == e) return range.Min;
  // The last step that adds a digit starts below 10^12, so v stays below 10^13 and cannot
  // overflow. With limits 1..247, "300" gives 247 and "-7" gives 1.
  long long v = 0;
  for (std::size_t i = b; i < e; ++i) {
    // Tested for digits past the cap below too, so a long number with a letter at its end still
    // reads as Min.
    if (!IsDigit(text[i])) return range.Min;
    // Past any limit there is nothing more to learn from further digits.
    if (v < 1000000000000LL) v = v * 10 + (text[i] - '0');
  }
  return ClampToRange(negative ? -v : v, range);
}

bool SpinTextAcceptable(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && IsBlank(text[b])) ++b;
  while (e > b && IsBlank(text[e - 1])) --e;
  // A lone sign passes, so "-5" can be typed one key at a time. A blank between digits, as in "1
  // 2", is refused.
  for (std::size_t i = b; i < e; ++i) {
    if (IsDigit(text[i])) continue;
    if (i == b && (text[i] == '-' || text[i] == '+')) continue;
    return false;
  }
  return true;
}

// Indexed by eSettingsField, so the rows must keep its order. Each default must lie within its own
// range, because ApplySettingsDefaults copies it without clamping.
const sSettingsFieldRule kSettingsFields[kSettingsFieldCount] = {
    {{1, 10}, 3},       // attempts
    {{4, 5000}, 50},    // Modbus end of frame
    {{2, 5000}, 50},    // bootloader end of frame
    {{8, 20000}, 200},  // reply timeout of the basic commands
    {{8, 20000}, 2000}, // page write
    {{8, 20000}, 4000}, // firmware checksum
};

sSettingsDialogValues SettingsDialogValues() {
  sSettingsDialogValues v;
  v.Port = sProtoSettings.ComPort;
  v.LogDebug = sProtoSettings.LogDebug.load();
  v.TraceFrames = sProtoSettings.TraceFrames.load();
  v.FastMode = sProtoSettings.FastMode.load();
  // Filled by position in the order of eSettingsField; a swapped pair would still compile but show
  // one setting in another's field.
  const long long raw[kSettingsFieldCount] = {
      sProtoSettings.ProtoTryCnt.load(),         sProtoSettings.ModbusEofTimeout.load(),
      sProtoSettings.BootloaderEofTimeout.load(), sProtoSettings.ProtoDefaultTimeout.load(),
      sProtoSettings.ProtoWriteProgMemTimeout.load(), sProtoSettings.ProtoCalcFwCrcTimeout.load()};
  for (int i = 0; i < kSettingsFieldCount; ++i) v.Values[i] = ClampToRange(raw[i], kSettingsFields[i].Range);
  return v;
}

void ApplySettingsDefaults(sSettingsDialogValues& values) {
  values.LogDebug = false;
  values.TraceFrames = false;
  values.FastMode = false;
  for (int i = 0; i < kSettingsFieldCount; ++i) values.Values[i] = kSettingsFields[i].Default;
}

void StoreSettingsDialogValues(const sSettingsDialogValues& values) {
  int v[kSettingsFieldCount];
  // Clamped into a local array, so the caller's values stay as they were.
  for (int i = 0; i < kSettingsFieldCount; ++i) v[i] = ClampToRange(values.Values[i], kSettingsFields[i].Range);
  sProtoSettings.ComPort = values.Port;
  sProtoSettings.LogDebug = values.LogDebug;
  sProtoSettings.TraceFrames = values.TraceFrames;
  sProtoSettings.FastMode = values.FastMode;
  sProtoSettings.ProtoTryCnt = v[kTryCntField];
  sProtoSettings.ModbusEofTimeout = v[kMbEofField];
  sProtoSettings.BootloaderEofTimeout = v[kBlEofField];
  sProtoSettings.ProtoDefaultTimeout = v[kProtoDefaultField];
  sProtoSettings.ProtoWriteProgMemTimeout = v[kWriteProgMemField];
  sProtoSettings.ProtoCalcFwCrcTimeout = v[kCalcFwCrcField];
}

std::string EofTimeoutWarning(int modbusEofMs, int bootloaderEofMs) {
  // One short time is enough to warn: 50 and 19 give the text, 20 and 20 give none. The field
  // limits go down to 4 and 2, so values already clamped can still be short.
  if (modbusEofMs >= kSafeEofMs && bootloaderEofMs >= kSafeEofMs) return {};
  return "Конец кадра меньше " + std::to_string(kSafeEofMs) +
         " мс: USB-адаптеры передают ответ частями примерно через 16 мс, и ответ может оказаться разрезан. "
         "Надёжнее " + std::to_string(kSafeEofMs) + " мс и больше.";
}

std::string HelpMissingText(const std::string& path) { return "Справка не найдена: нет файла «" + path + "»."; }

std::string HelpNotOpenedText(const std::string& path) {
  return "Не удалось открыть справку «" + path + "»: откройте этот файл в браузере.";
}
