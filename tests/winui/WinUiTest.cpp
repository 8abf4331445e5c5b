// The Windows window and settings dialog, driven in this process with window messages.
// With --port NAME it also runs the example over addresses 1..3 against a sensor bus behind
// that port (a virtual one in the test script); --shots DIR saves pictures of both windows.
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <algorithm>
#include <functional>
#include <map>
#include <regex>

#include <richedit.h>
#include <string>
#include <vector>

#include "BenchFormUnit.h"
#include "MainFormUnit.h"
#include "SettingsFormUnit.h"
#include "common/AboutUnit.h"
#include "common/GlobalsUnit.h"
#include "common/PlatformUnit.h"
#include "common/ThreadUnit.h"
#include "common/UiRulesUnit.h"

namespace {

int g_failures = 0;
std::string g_port;
std::string g_shots;
std::string g_logOut;
// The bench's ports, each with its own sensor bus behind it (--bench COM11;COM12;...).
std::vector<std::string> g_bench;

void Fail(const char* file, int line, const std::string& what) {
  ++g_failures;
  std::printf("%s:%d: FAILED: %s\n", file, line, what.c_str());
  std::fflush(stdout);
}
#define CHECK(cond) \
  do {              \
    if (!(cond)) Fail(__FILE__, __LINE__, #cond); \
  } while (0)
#define CHECK_EQ(a, b)                                                                     \
  do {                                                                                     \
    const auto& va_ = (a);                                                                 \
    const auto& vb_ = (b);                                                                 \
    if (!(va_ == vb_)) Fail(__FILE__, __LINE__, std::string(#a " == " #b ": ") + Show(va_) + " vs " + Show(vb_)); \
  } while (0)

std::string Show(const std::string& s) { return "\"" + s + "\""; }
template <typename T>
std::string Show(const T& v) {
  return std::to_string(v);
}

// Runs what is pending, for about ms milliseconds.
void Pump(int ms) {
  const DWORD start = GetTickCount();
  do {
    PumpPendingMessages();
    Sleep(5);
  } while (GetTickCount() - start < static_cast<DWORD>(ms));
}

// A closed main window posts a quit; it must not end the next case's loops.
void DrainQuit() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
}

// Probes that run from inside whatever loop is spinning then (a run's, a modal dialog's).
struct sProbe {
  UINT_PTR id;
  std::function<void()> fn;
};
std::vector<sProbe> g_pending;
void CALLBACK RunProbe(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  for (std::size_t i = 0; i < g_pending.size(); ++i) {
    if (g_pending[i].id == id) {
      std::function<void()> fn = std::move(g_pending[i].fn);
      g_pending.erase(g_pending.begin() + static_cast<std::ptrdiff_t>(i));
      fn();
      return;
    }
  }
}
void After(int ms, std::function<void()> fn) {
  const UINT_PTR id = SetTimer(nullptr, 0, static_cast<UINT>(ms), &RunProbe);
  g_pending.push_back({id, std::move(fn)});
}
// Drops the probes that have not run: they may refer to a finished case's locals.
void CancelProbes() {
  for (const sProbe& p : g_pending) KillTimer(nullptr, p.id);
  g_pending.clear();
}
// Every ms until fn answers true.
void Every(int ms, std::function<bool()> fn) {
  After(ms, [ms, fn] {
    if (!fn()) Every(ms, fn);
  });
}

std::string TempDir() {
  wchar_t buf[MAX_PATH];
  GetTempPathW(MAX_PATH, buf);
  return Narrow(buf);
}

std::string ReadAll(const std::string& path) {
  std::string s;
  if (FILE* f = OpenFile(path, "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

void WriteAll(const std::string& path, const std::string& data) {
  if (FILE* f = OpenFile(path, "wb")) {
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
}

// The main window and the settings dialog as the program makes them.
struct sForms {
  TMainForm main;
  TSettingsForm settings;
  TBenchForm bench;
  bool ok = false;
  explicit sForms(const std::string& configPath = {}) {
    MainForm = &main;
    ok = main.Create();
    InstallWin32SyncWakeHook(main.Handle());
    SettingsForm = &settings;
    ok = settings.Create(main.Handle()) && ok;
    settings.ConfigPath = configPath;
    BenchForm = &bench;
    ok = bench.Create(main.Handle()) && ok;
    bench.ConfigPath = configPath;
    // The window has read config.ini beside the program; a case's own file comes after it.
    if (!configPath.empty()) LoadProtoSettingsFrom(configPath);
    main.Show(SW_SHOW);
    SetForegroundWindow(main.Handle());
    Pump(50);
  }
  ~sForms() {
    SetSyncWakeHook(nullptr);
    MainForm = nullptr;
    SettingsForm = nullptr;
    BenchForm = nullptr;
  }
};

std::string Text(HWND h) { return WindowTextUtf8(h); }
std::string MenuText(HMENU m, UINT pos) {
  wchar_t buf[128] = {};
  GetMenuStringW(m, pos, buf, 128, MF_BYPOSITION);
  return Narrow(buf);
}

// --- cases ------------------------------------------------------------------------------

// How far text drawn in a font reaches: the last column with ink, drawn as a static control
// draws it.
int InkWidth(HGDIOBJ font, const std::wstring& text) {
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  const int w = 600, h = 60;
  HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ oldBmp = SelectObject(dc, bmp);
  HGDIOBJ oldFont = SelectObject(dc, font);
  RECT all{0, 0, w, h};
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(0, 0, 0));
  DrawTextW(dc, text.c_str(), -1, &all, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX | DT_EXPANDTABS);
  int right = 0;
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y)
      if ((GetPixel(dc, x, y) & 0xFFFFFF) != 0xFFFFFF) {
        right = x + 1;
        break;
      }
  SelectObject(dc, oldFont);
  SelectObject(dc, oldBmp);
  DeleteObject(bmp);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  return right;
}

void WindowStartsAsLaidOut() {
  sForms f;
  CHECK(f.ok);
  HWND w = f.main.Handle();
  CHECK_EQ(Text(w), std::string("Утилита для загрузки ПО датчиков высева"));
  const std::string load = Text(f.main.FWUpdateButton);
  CHECK(load.rfind("Загрузить ПО датчиков высева версии: ", 0) == 0);
  CHECK_EQ(Text(f.main.DevAddrLabel), std::string("Адрес устройства"));
  CHECK_EQ(Text(f.main.SerialUpgradeCheckBox), std::string("серийно до:"));
  CHECK_EQ(Text(f.main.CancelButton), std::string("Отмена"));
  CHECK_EQ(f.main.DeviceAddressSpinEdit.Value(), 1);
  CHECK_EQ(f.main.DeviceToAddressSpinEdit.Value(), 3);
  CHECK(SendMessageW(f.main.SerialUpgradeCheckBox, BM_GETCHECK, 0, 0) == BST_CHECKED);
  CHECK(!IsWindowVisible(f.main.ProgressBar));
  CHECK(!IsWindowVisible(f.main.CancelButton));

  RECT rc{};
  GetClientRect(w, &rc);
  const UINT dpi = WindowDpi(w);
  CHECK_EQ(rc.right, Scale(584, dpi));
  CHECK_EQ(rc.bottom, Scale(342, dpi));

  HMENU bar = GetMenu(w);
  CHECK_EQ(MenuText(bar, 0), std::string("&Меню"));
  CHECK_EQ(MenuText(bar, 1), std::string("&Справка"));
  HMENU menu = GetSubMenu(bar, 0), help = GetSubMenu(bar, 1);
  CHECK_EQ(MenuText(menu, 0), std::string("&Открыть файл прошивки…"));
  CHECK_EQ(MenuText(menu, 1), std::string("&Вернуться к встроенной прошивке"));
  CHECK(GetMenuState(menu, 1, MF_BYPOSITION) & MF_GRAYED);  // the embedded image is in use
  CHECK(GetMenuState(menu, 2, MF_BYPOSITION) & MF_SEPARATOR);
  CHECK_EQ(MenuText(menu, 3), std::string("Опрос &шины..."));
  CHECK(!(GetMenuState(menu, 3, MF_BYPOSITION) & MF_GRAYED));
  CHECK_EQ(MenuText(menu, 4), std::string("&Повторить для неудачных\tCtrl+R"));
  CHECK(GetMenuState(menu, 4, MF_BYPOSITION) & MF_GRAYED);  // until a run leaves addresses behind
  CHECK_EQ(MenuText(menu, 5), std::string("&Настройки..."));
  CHECK_EQ(MenuText(menu, 6), std::string("Несколько по&ртов…"));
  CHECK(!(GetMenuState(menu, 6, MF_BYPOSITION) & MF_GRAYED));
  CHECK(GetMenuState(menu, 7, MF_BYPOSITION) & MF_SEPARATOR);
  CHECK_EQ(MenuText(menu, 8), std::string("В&ыход"));
  CHECK_EQ(MenuText(help, 0), std::string("&Помощь\tF1"));
  CHECK_EQ(MenuText(help, 1), std::string("&О программе"));
  HMENU popup = f.main.LogRichEditPopupMenu;
  CHECK_EQ(MenuText(popup, 0), std::string("&Очистить"));
  CHECK(GetMenuState(popup, 1, MF_BYPOSITION) & MF_SEPARATOR);
  CHECK_EQ(MenuText(popup, 2), std::string("Сохранить &журнал…"));
  CHECK_EQ(MenuText(popup, 3), std::string("Сохранить о&тчёт…"));
  CHECK(GetMenuState(popup, 3, MF_BYPOSITION) & MF_GRAYED);  // nothing to report before a run

  // The address label shows its whole text: as wide as the text drawn in its font reaches (its
  // ink, which ClearType draws past the measured extent), as tall as the font, and left of the
  // field it names.
  {
    HWND label = f.main.DevAddrLabel;
    const std::wstring caption = L"Адрес устройства";
    const auto font = reinterpret_cast<HGDIOBJ>(SendMessageW(label, WM_GETFONT, 0, 0));
    const int ink = InkWidth(font, caption);
    HDC dc = GetDC(label);
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(label, dc);
    RECT box{}, field{};
    GetWindowRect(label, &box);
    GetWindowRect(f.main.DeviceAddressSpinEdit.Edit(), &field);
    if (box.right - box.left < ink)
      Fail(__FILE__, __LINE__, "the label is " + std::to_string(box.right - box.left) + " wide, its text " + std::to_string(ink));
    CHECK(box.bottom - box.top >= tm.tmHeight);
    CHECK(box.right <= field.left);
  }

  // Tab order: log, load button, address, serial box, last address (cancel is hidden).
  HWND order[] = {f.main.LogRichEdit.Handle(), f.main.FWUpdateButton, f.main.DeviceAddressSpinEdit.Edit(),
                  f.main.SerialUpgradeCheckBox, f.main.DeviceToAddressSpinEdit.Edit()};
  for (std::size_t i = 0; i < std::size(order); ++i) {
    HWND next = GetNextDlgTabItem(w, order[i], FALSE);
    CHECK_EQ(reinterpret_cast<std::uintptr_t>(next), reinterpret_cast<std::uintptr_t>(order[(i + 1) % std::size(order)]));
  }
  // Anchors: the log and the bar grow with the window, the cancel button keeps its right margin.
  RECT before{}, after{};
  GetWindowRect(f.main.LogRichEdit.Handle(), &before);
  RECT wr{};
  GetWindowRect(w, &wr);
  SetWindowPos(w, nullptr, 0, 0, wr.right - wr.left + 100, wr.bottom - wr.top + 50, SWP_NOMOVE | SWP_NOZORDER);
  GetWindowRect(f.main.LogRichEdit.Handle(), &after);
  CHECK_EQ(after.right - after.left, before.right - before.left + 100);
  CHECK_EQ(after.bottom - after.top, before.bottom - before.top + 50);
}

void AddressFieldsClampWhenLeft() {
  sForms f;
  struct Case {
    const char* name;
    bool last;
    const char* typed;
    int shown;
  } cases[] = {
      {"address 300", false, "300", 247}, {"address 247", false, "247", 247}, {"address 0", false, "0", 1},
      {"last 300", true, "300", 199},     {"last 247", true, "247", 199},     {"last -4", true, "-4", 1},
      {"address empty", false, "", 1},
  };
  for (const Case& c : cases) {
    TSpinEdit& spin = c.last ? f.main.DeviceToAddressSpinEdit : f.main.DeviceAddressSpinEdit;
    SetFocus(spin.Edit());
    SetWindowTextUtf8(spin.Edit(), c.typed);
    SetFocus(f.main.FWUpdateButton);  // leaving the field
    Pump(20);
    if (Text(spin.Edit()) != std::to_string(c.shown)) Fail(__FILE__, __LINE__, std::string(c.name) + ": " + Text(spin.Edit()));
  }
  // Letters cannot be typed: the field keeps its number.
  f.main.DeviceAddressSpinEdit.SetValue(5);
  SetWindowTextW(f.main.DeviceAddressSpinEdit.Edit(), L"5x");
  CHECK_EQ(Text(f.main.DeviceAddressSpinEdit.Edit()), std::string("5"));
  // The arrow keys step by one and stop at the limits.
  struct Step {
    bool last;
    int from;
    WPARAM key;
    int to;
  } steps[] = {{false, 246, VK_UP, 247}, {false, 247, VK_UP, 247}, {false, 1, VK_DOWN, 1}, {true, 198, VK_UP, 199},
               {true, 199, VK_UP, 199}};
  for (const Step& s : steps) {
    TSpinEdit& spin = s.last ? f.main.DeviceToAddressSpinEdit : f.main.DeviceAddressSpinEdit;
    spin.SetValue(s.from);
    SetFocus(spin.Edit());
    SendMessageW(spin.Edit(), WM_KEYDOWN, s.key, 0);
    SendMessageW(spin.Edit(), WM_KEYUP, s.key, 0);
    Pump(20);
    if (spin.Value() != s.to)
      Fail(__FILE__, __LINE__, "step from " + std::to_string(s.from) + " gave " + std::to_string(spin.Value()));
  }
}

void LogAppendsAtTheEndKeepingSelectionAndLooks() {
  sForms f;
  TLogRichEdit& log = f.main.LogRichEdit;
  log.AppendLook("first bold\n", {clBlack, 10, fsBold});
  log.AppendLook("second red ", {clRed, 8, 0});
  log.AppendLook("continues green\n", {clGreen, 8, 0});
  // The reader selects a word in the first line; the next lines still go to the end.
  CHARRANGE sel{6, 10};
  SendMessageW(log.Handle(), EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&sel));
  log.AppendLook("grey\n", {clBtnShadow, 8, 0});
  CHECK_EQ(log.Text(), std::string("first bold\nsecond red continues green\ngrey\n"));
  CHARRANGE now{};
  SendMessageW(log.Handle(), EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&now));
  CHECK_EQ(now.cpMin, 6L);
  CHECK_EQ(now.cpMax, 10L);
  struct Look {
    long at;
    COLORREF color;
    int size;
    bool bold;
  } looks[] = {{0, RGB(0, 0, 0), 10, true},
               {11, RGB(255, 0, 0), 8, false},
               {22, RGB(0, 128, 0), 8, false},
               {38, GetSysColor(COLOR_BTNSHADOW), 8, false}};
  for (const Look& l : looks) {
    const auto got = log.LookAt(l.at);
    if (got.Color != l.color || got.Size != l.size || got.Bold != l.bold)
      Fail(__FILE__, __LINE__, "look at " + std::to_string(l.at) + ": colour " + std::to_string(got.Color) + " size " +
                                   std::to_string(got.Size) + " bold " + std::to_string(got.Bold));
  }
  // More than the control's default limit of text.
  std::string big(40000, 'x');
  log.AppendLook(big + "\n", {clBlack, 8, 0});
  CHECK(log.Text().size() > 40000);
  // "Очистить" empties it.
  SendMessageW(f.main.Handle(), WM_COMMAND, IDM_CLEAR, 0);
  CHECK_EQ(log.Text(), std::string());
}

const char* const kIni =
    "[OTHER]\r\nNAME=keep me\r\n; a comment\r\n\r\n"
    "[PROTO_SETTINGS]\r\nCOMPORT=COM7\r\nPROTO_TRY_CNT=0\r\nMODBUS_END_OF_FRAME_TIMEOUT=1\r\nLOG_DEBUG=1\r\n\r\n"
    "[LAST]\r\nX=1\r\n";

// The parts of a file outside its [PROTO_SETTINGS] section.
std::string OutsideSettings(const std::string& ini) {
  const std::size_t b = ini.find("[PROTO_SETTINGS]");
  if (b == std::string::npos) return ini;
  const std::size_t e = ini.find("\n[", b);
  return ini.substr(0, b) + (e == std::string::npos ? std::string() : ini.substr(e + 1));
}

std::string KeyValue(const std::string& ini, const std::string& key) {
  const std::size_t at = ini.find("\n" + key + "=");
  if (at == std::string::npos) return "<none>";
  const std::size_t v = at + key.size() + 2;
  return ini.substr(v, ini.find_first_of("\r\n", v) - v);
}

void PressKey(WORD vk, bool shift = false, bool ctrl = false);

void SettingsDialogFillsAndSaves() {
  const std::string path = TempDir() + "seedflash-winui-config.ini";
  WriteAll(path, kIni);
  sForms f(path);
  TSettingsForm& s = f.settings;

  // Opened, looked at, changed and cancelled: nothing changes.
  After(300, [&] {
    CHECK(s.Showing());
    CHECK(IsWindowVisible(s.Handle()));
    CHECK_EQ(Text(s.Handle()), std::string("Настройки"));
    CHECK_EQ(Text(s.PortComboBox), std::string("COM7"));
    CHECK(SendMessageW(s.DebugLogCheckBox, BM_GETCHECK, 0, 0) == BST_CHECKED);
    CHECK(SendMessageW(s.TraceFramesCheckBox, BM_GETCHECK, 0, 0) == BST_UNCHECKED);
    CHECK_EQ(Text(s.TraceFramesCheckBox), std::string("Трасса обмена в файл"));
    const char* shown[] = {"1", "4", "50", "200", "2000", "4000"};
    for (int i = 0; i < kSettingsFieldCount; ++i) CHECK_EQ(Text(s.Spins[i].Edit()), std::string(shown[i]));
    // A 4 ms end of frame is kept, with the reason it is risky in sight; fast mode is off.
    CHECK(IsWindowVisible(s.EofWarningLabel));
    CHECK_EQ(Text(s.FastModeCheckBox), std::string("Быстрый режим"));
    CHECK(SendMessageW(s.FastModeCheckBox, BM_GETCHECK, 0, 0) == BST_UNCHECKED);
    SendMessageW(s.FastModeCheckBox, BM_SETCHECK, BST_CHECKED, 0);
    SendMessageW(s.DefaultsButton, BM_CLICK, 0, 0);
    CHECK(!IsWindowVisible(s.EofWarningLabel));
    CHECK(SendMessageW(s.FastModeCheckBox, BM_GETCHECK, 0, 0) == BST_UNCHECKED);
    CHECK(SendMessageW(s.DebugLogCheckBox, BM_GETCHECK, 0, 0) == BST_UNCHECKED);
    CHECK_EQ(Text(s.Spins[0].Edit()), std::string("3"));
    CHECK_EQ(Text(s.PortComboBox), std::string("COM7"));
    // Tab order: the six numbers (fast mode right after the end-of-frame gaps it sits among),
    // the buttons, the port, the debug and trace switches; not the refresh button.
    std::vector<HWND> order;
    for (const TSpinEdit& spin : s.Spins) {
      order.push_back(spin.Edit());
      if (&spin == &s.Spins[kBlEofField]) order.push_back(s.FastModeCheckBox);
    }
    for (HWND h : {s.OkButton, s.CancelButton, s.DefaultsButton, s.PortComboBox, s.DebugLogCheckBox,
                   s.TraceFramesCheckBox})
      order.push_back(h);
    for (std::size_t i = 0; i < order.size(); ++i) {
      HWND next = GetNextDlgTabItem(s.Handle(), order[i], FALSE);
      if (next != order[(i + 1) % order.size()]) Fail(__FILE__, __LINE__, "tab order after " + std::to_string(i));
    }
    SendMessageW(s.CancelButton, BM_CLICK, 0, 0);
  });
  SendMessageW(f.main.Handle(), WM_COMMAND, IDM_SETTINGS, 0);
  CHECK(!s.Showing());
  CHECK_EQ(sProtoSettings.ProtoTryCnt.load(), 0);
  CHECK_EQ(sProtoSettings.ModbusEofTimeout.load(), 1);
  CHECK_EQ(ReadAll(path), std::string(kIni));

  // Typed port kept over a refresh, a typed number beyond its limit, then "Сохранить".
  After(300, [&] {
    SetWindowTextW(s.PortComboBox, L"COM17");
    SendMessageW(s.RefreshSpeedButton, BM_CLICK, 0, 0);
    CHECK_EQ(Text(s.PortComboBox), std::string("COM17"));
    // F5 from a field refills an emptied list, as the refresh button would (the Windows stage
    // maps ports, so the list is never empty there).
    const LRESULT listed = SendMessageW(s.PortComboBox, CB_GETCOUNT, 0, 0);
    SendMessageW(s.PortComboBox, CB_RESETCONTENT, 0, 0);
    SetWindowTextW(s.PortComboBox, L"COM17");
    SetFocus(s.Spins[0].Edit());
    PressKey(VK_F5);
    CHECK_EQ(SendMessageW(s.PortComboBox, CB_GETCOUNT, 0, 0), listed);
    CHECK_EQ(Text(s.PortComboBox), std::string("COM17"));
    CHECK(GetFocus() == s.Spins[0].Edit());
    SetWindowTextW(s.Spins[kBlEofField].Edit(), L"9000");
    SendMessageW(s.DebugLogCheckBox, BM_CLICK, 0, 0);  // clears it
    SendMessageW(s.TraceFramesCheckBox, BM_CLICK, 0, 0);  // ticks it
    SendMessageW(s.OkButton, BM_CLICK, 0, 0);
  });
  SendMessageW(f.main.Handle(), WM_COMMAND, IDM_SETTINGS, 0);
  CHECK(!s.Showing());
  CHECK_EQ(sProtoSettings.ComPort, std::string("COM17"));
  // Beside the load button, in the core's words: the port the next run takes.
  CHECK_EQ(Text(f.main.PortLabel), std::string("Порт: COM17"));
  CHECK_EQ(Text(f.main.PortLabel), LoadPortText("COM17"));
  CHECK(IsWindowVisible(f.main.PortLabel));
  CHECK_EQ(sProtoSettings.ProtoTryCnt.load(), 1);
  CHECK_EQ(sProtoSettings.ModbusEofTimeout.load(), 4);
  CHECK_EQ(sProtoSettings.BootloaderEofTimeout.load(), 5000);
  CHECK(!sProtoSettings.LogDebug.load());
  CHECK(sProtoSettings.TraceFrames.load());
  const std::string saved = ReadAll(path);
  CHECK_EQ(OutsideSettings(saved), OutsideSettings(kIni));
  CHECK_EQ(KeyValue(saved, "COMPORT"), std::string("COM17"));
  CHECK_EQ(KeyValue(saved, "PROTO_TRY_CNT"), std::string("1"));
  CHECK_EQ(KeyValue(saved, "MODBUS_END_OF_FRAME_TIMEOUT"), std::string("4"));
  CHECK_EQ(KeyValue(saved, "BOOTLOADER_END_OF_FRAME_TIMEOUT"), std::string("5000"));
  CHECK_EQ(KeyValue(saved, "PROTO_CALC_FW_CRC_TIMEOUT"), std::string("4000"));
  CHECK_EQ(KeyValue(saved, "LOG_DEBUG"), std::string("0"));
  CHECK_EQ(KeyValue(saved, "TRACE_FRAMES"), std::string("1"));

  // Shown ticked again, cleared by "По умолчанию"; Enter in a field confirms the dialog,
  // with the text typed there.
  After(300, [&] {
    CHECK(SendMessageW(s.TraceFramesCheckBox, BM_GETCHECK, 0, 0) == BST_CHECKED);
    SendMessageW(s.DefaultsButton, BM_CLICK, 0, 0);
    CHECK(SendMessageW(s.TraceFramesCheckBox, BM_GETCHECK, 0, 0) == BST_UNCHECKED);
    SetFocus(s.Spins[0].Edit());
    SetWindowTextW(s.Spins[0].Edit(), L"7");
    PostMessageW(s.Spins[0].Edit(), WM_KEYDOWN, VK_RETURN, 0);
  });
  SendMessageW(f.main.Handle(), WM_COMMAND, IDM_SETTINGS, 0);
  CHECK_EQ(sProtoSettings.ProtoTryCnt.load(), 7);
  CHECK_EQ(KeyValue(ReadAll(path), "PROTO_TRY_CNT"), std::string("7"));
  CHECK(!sProtoSettings.TraceFrames.load());
  CHECK_EQ(KeyValue(ReadAll(path), "TRACE_FRAMES"), std::string("0"));
  RemoveFile(path);
  ResetProtoSettings();
}

// A firmware file taken instead of the embedded image, and back; a file without an identity
// tag is refused with a message and changes nothing.
void FirmwareFileInsteadOfTheEmbeddedImage() {
  sForms f;
  HMENU menu = GetSubMenu(GetMenu(f.main.Handle()), 0);
  const std::string embedded = Text(f.main.FWUpdateButton);
  const std::string good = TempDir() + "seedflash-winui-fw.bin";
  const std::string bad = TempDir() + "seedflash-winui-bad.bin";
  WriteAll(good, std::string(reinterpret_cast<const char*>(EmbeddedFwData()), static_cast<std::size_t>(EmbeddedFwSize())));
  WriteAll(bad, std::string(4096, '\x5A'));

  CHECK(f.main.OpenFwFile(good));
  CHECK_EQ(Text(f.main.FWUpdateButton), embedded + "\r\nиз файла seedflash-winui-fw.bin");
  CHECK(!(GetMenuState(menu, IDM_EMBEDDEDFW, MF_BYCOMMAND) & MF_GRAYED));

  bool boxSeen = false;
  After(300, [&] {
    HWND box = FindWindowW(L"#32770", L"Открыть файл прошивки");
    boxSeen = box != nullptr;
    if (box) PostMessageW(box, WM_COMMAND, IDOK, 0);
  });
  CHECK(!f.main.OpenFwFile(bad));
  CHECK(boxSeen);
  CHECK_EQ(Text(f.main.FWUpdateButton), embedded + "\r\nиз файла seedflash-winui-fw.bin");

  SendMessageW(f.main.Handle(), WM_COMMAND, IDM_EMBEDDEDFW, 0);
  CHECK_EQ(Text(f.main.FWUpdateButton), embedded);
  CHECK(GetMenuState(menu, IDM_EMBEDDEDFW, MF_BYCOMMAND) & MF_GRAYED);
  RemoveFile(good);
  RemoveFile(bad);
}

void CloseAllowedWhenIdle() {
  sForms f;
  HWND w = f.main.Handle();
  SendMessageW(w, WM_COMMAND, IDM_EXIT, 0);
  CHECK(!IsWindow(w));
  DrainQuit();
}

// "Сохранить журнал…": the text as shown, or a page with the looks; a folder that is not
// there is a failure, not a crash.
void SaveLogAsTextAndHtml() {
  sForms f;
  TLogRichEdit& log = f.main.LogRichEdit;
  log.AppendAtEnd("---------- Начало процесса ----------\n", eLogKind::Heading);
  LogPlain(log, "Датчик № 2\n", eLogKind::Info);
  LogStamped(log, " Другой тип датчика. Загрузка ПО не требуется.", eLogKind::Success);
  log.AppendAtEnd("  Неудалось загрузить ПО: 3 < 4\n", eLogKind::SummaryBad);
  const std::string dir = TempDir() + "seedflash-winui-журнал\\";
  CreateDirectoryW(Widen(dir).c_str(), nullptr);
  const std::string txt = dir + "журнал.txt", html = dir + "журнал.html";

  CHECK(f.main.SaveLogTo(txt, false));
  const std::string text = ReadAll(txt);
  // A byte-order mark and CRLF: Notepad on a Russian system shows it as written.
  std::string crlf = "\xEF\xBB\xBF";
  for (char c : log.Text()) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  CHECK_EQ(text, crlf);
  CHECK(text.find("Датчик № 2\r\n") != std::string::npos);
  CHECK(std::regex_search(text, std::regex("\n[0-9]{1,2}:[0-9]{2}:[0-9]{2}  Другой тип датчика\\.")));

  CHECK(f.main.SaveLogTo(html, true));
  const std::string page = ReadAll(html);
  CHECK(page.find("<meta charset=\"utf-8\" />") != std::string::npos);
  const char* looks[] = {
      "<span style=\"color:#000000; font-size:10pt; font-weight:700\">---------- Начало процесса",
      "<span style=\"color:#ff0000; font-size:10pt; font-weight:700\">  Неудалось загрузить ПО: 3 &lt; 4\n</span>",
  };
  for (const char* l : looks)
    if (page.find(l) == std::string::npos) Fail(__FILE__, __LINE__, std::string("no ") + l + " in " + page);
  // A stamped line: the time in the line's own colour.
  CHECK(std::regex_search(
      page, std::regex("<span style=\"color:#008000; font-size:8pt\">[0-9]{1,2}:[0-9]{2}:[0-9]{2}  Другой тип")));

  CHECK(!f.main.SaveLogTo(dir + "missing\\log.txt", false));
  // After "Очистить" only what came later is saved.
  SendMessageW(f.main.Handle(), WM_COMMAND, IDM_CLEAR, 0);
  log.AppendLook("после\n", {clBlack, 8, 0});
  CHECK(f.main.SaveLogTo(txt, false));
  CHECK_EQ(ReadAll(txt), std::string("\xEF\xBB\xBFпосле\r\n"));
  RemoveFile(txt);
  RemoveFile(html);
  RemoveDirectoryW(Widen(dir).c_str());
}

// The report's lines, without their line ends.
std::vector<std::string> Rows(const std::string& csv) {
  std::vector<std::string> rows;
  std::size_t at = 0;
  while (at < csv.size()) {
    const std::size_t e = csv.find('\n', at);
    rows.push_back(csv.substr(at, e == std::string::npos ? std::string::npos : e - at));
    if (e == std::string::npos) break;
    at = e + 1;
  }
  return rows;
}

// Each row starts as given and holds the second text (the seconds in between vary, the run's own
// columns follow).
void CheckReport(sForms& f, const std::vector<std::pair<std::string, std::string>>& want) {
  HMENU popup = f.main.LogRichEditPopupMenu;
  CHECK(!(GetMenuState(popup, IDM_SAVEREPORT, MF_BYCOMMAND) & MF_GRAYED));
  const std::string path = TempDir() + "seedflash-winui-отчёт.csv";
  CHECK(f.main.SaveReportTo(path));
  std::string csv = ReadAll(path);
  RemoveFile(path);
  // What a spreadsheet of the user's locale opens in columns: a byte-order mark, CRLF.
  CHECK(csv.rfind("\xEF\xBB\xBF", 0) == 0);
  if (csv.rfind("\xEF\xBB\xBF", 0) == 0) csv.erase(0, 3);
  std::vector<std::string> rows = Rows(csv);
  for (std::string& row : rows) {
    CHECK(row.empty() || row.back() == '\r');
    if (!row.empty() && row.back() == '\r') row.pop_back();
  }
  CHECK_EQ(rows.size(), want.size() + 1);
  if (!rows.empty()) CHECK(rows[0].rfind("Адрес,Итог,Тип датчика,", 0) == 0);
  for (std::size_t i = 0; i < want.size() && i + 1 < rows.size(); ++i) {
    const std::string& row = rows[i + 1];
    const bool holds = row.find(want[i].second, want[i].first.size()) != std::string::npos;
    if (row.rfind(want[i].first, 0) != 0 || !holds) Fail(__FILE__, __LINE__, "report row " + row);
  }
  CHECK(!f.main.SaveReportTo(TempDir() + "seedflash-winui-missing\\r.csv"));
}

// --- the keyboard ------------------------------------------------------------------------

// One key as the keyboard delivers it: posted to the window with the focus (the active window
// when none has it) with its scan code, through the message loop and its dialog keys, while
// the modifiers are held in the thread's key state.
void PressKey(WORD vk, bool shift, bool ctrl) {
  BYTE keys[256] = {};
  GetKeyboardState(keys);
  BYTE held[256];
  std::memcpy(held, keys, sizeof keys);
  if (shift) held[VK_SHIFT] = held[VK_LSHIFT] = 0x80;
  if (ctrl) held[VK_CONTROL] = held[VK_LCONTROL] = 0x80;
  SetKeyboardState(held);
  HWND to = GetFocus() ? GetFocus() : GetActiveWindow();
  const LPARAM scan = static_cast<LPARAM>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)) << 16;
  PostMessageW(to, WM_KEYDOWN, vk, scan | 1);
  PostMessageW(to, WM_KEYUP, vk, scan | 1 | (LPARAM(3) << 30));
  Pump(60);
  SetKeyboardState(keys);
}

// Characters as TranslateMessage hands them to the focused control.
void TypeChars(const wchar_t* text) {
  for (const wchar_t* c = text; *c; ++c) PostMessageW(GetFocus(), WM_CHAR, *c, 1);
  Pump(60);
}

// Alt with a letter: the character the keyboard layout gives, with the Alt bit.
void AltChar(wchar_t c) { PostMessageW(GetFocus() ? GetFocus() : GetActiveWindow(), WM_SYSCHAR, c, 1 | (1 << 29)); }

std::string FocusName(const sForms& f) {
  const HWND h = GetFocus();
  if (h == f.main.LogRichEdit.Handle()) return "log";
  if (h == f.main.FWUpdateButton) return "load button";
  if (h == f.main.DeviceAddressSpinEdit.Edit()) return "address";
  if (h == f.main.SerialUpgradeCheckBox) return "serial box";
  if (h == f.main.DeviceToAddressSpinEdit.Edit()) return "last address";
  if (h == f.main.Handle()) return "window";
  return h ? "other" : "none";
}

std::size_t Count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Esc never closes the window, Tab and Shift+Tab leave the log, and the settings dialog's Esc
// does not carry over.
void EscAndTabFromTheLog() {
  sForms f;
  HWND w = f.main.Handle();
  SetFocus(f.main.LogRichEdit.Handle());
  PressKey(VK_ESCAPE);
  CHECK(IsWindow(w));
  CHECK_EQ(FocusName(f), std::string("log"));

  struct Step {
    WORD vk;
    bool shift, ctrl;
    const char* then;
  } steps[] = {
      {VK_TAB, false, false, "load button"}, {VK_TAB, false, false, "address"},  {VK_TAB, true, false, "load button"},
      {VK_TAB, true, false, "log"},          {VK_TAB, false, true, "load button"}, {VK_TAB, true, false, "log"},
      {VK_TAB, true, false, "last address"},
  };
  for (const Step& s : steps) {
    PressKey(s.vk, s.shift, s.ctrl);
    if (FocusName(f) != s.then) Fail(__FILE__, __LINE__, std::string("focus on ") + FocusName(f) + ", not " + s.then);
  }

  // Esc closes the settings dialog; the next Esc, in the log again, leaves the window open.
  SetFocus(f.main.LogRichEdit.Handle());
  bool escaped = false, leftOpen = false;
  After(300, [&] {
    CHECK(f.settings.Showing());
    escaped = true;
    PressKey(VK_ESCAPE);
    After(2000, [&] {  // still open: Esc did nothing there
      leftOpen = true;
      SendMessageW(f.settings.CancelButton, BM_CLICK, 0, 0);
    });
  });
  SendMessageW(w, WM_COMMAND, IDM_SETTINGS, 0);
  CancelProbes();
  CHECK(escaped);
  CHECK(!leftOpen);
  Pump(100);
  CHECK_EQ(FocusName(f), std::string("log"));
  PressKey(VK_ESCAPE);
  PressKey(VK_ESCAPE);
  CHECK(IsWindow(w));
}

// Enter starts a run from an address field and from the focused load button, and the focus
// is back where it was after each run, so the next Enter starts the next one. The port does
// not exist: each run ends at its port test.
void EnterStartsRunsAndTheFocusComesBack() {
  sForms f;
  sProtoSettings.ComPort = "COM199";
  f.main.RunTiming.PauseSteps = 0;
  const std::string failed = "Не удалось подключиться к COM-порту! Проверь настройки.";

  SetFocus(f.main.DeviceAddressSpinEdit.Edit());
  SendMessageW(f.main.DeviceAddressSpinEdit.Edit(), EM_SETSEL, 0, -1);
  TypeChars(L"2");
  PressKey(VK_RETURN);
  CHECK_EQ(Count(f.main.LogRichEdit.Text(), failed), std::size_t{1});
  CHECK_EQ(FocusName(f), std::string("address"));
  CHECK_EQ(f.main.DeviceAddressSpinEdit.Value(), 2);
  CHECK(f.main.LastRecords.size() == 2 && f.main.LastRecords[0].Address == 2);  // the run took the typed 2

  SendMessageW(f.main.SerialUpgradeCheckBox, BM_SETCHECK, BST_UNCHECKED, 0);
  PressKey(VK_TAB, true);  // back to the load button
  CHECK_EQ(FocusName(f), std::string("load button"));
  for (std::size_t run = 2; run <= 3; ++run) {
    PressKey(VK_RETURN);
    CHECK_EQ(Count(f.main.LogRichEdit.Text(), failed), run);
    CHECK_EQ(FocusName(f), std::string("load button"));
    CHECK(IsWindowEnabled(f.main.FWUpdateButton));
  }
  // The serial box has no Enter of its own: the load button's.
  PressKey(VK_TAB);
  PressKey(VK_TAB);
  CHECK_EQ(FocusName(f), std::string("serial box"));
  PressKey(VK_RETURN);
  CHECK_EQ(Count(f.main.LogRichEdit.Text(), failed), std::size_t{4});
  CHECK_EQ(FocusName(f), std::string("serial box"));
  ResetProtoSettings();
}

// Alt with a menu's letter opens it and the item's letter chooses it: "Справка → О программе"
// as Alt+С, О, with the about box in the form the build configured. Every menu's letters
// differ from each other.
void MenuLettersAndTheAboutBox() {
  sForms f;
  HWND w = f.main.Handle();
  auto letters = [](HMENU m) {
    std::vector<wchar_t> seen;
    for (int i = 0; i < GetMenuItemCount(m); ++i) {
      wchar_t buf[128] = {};
      if (!GetMenuStringW(m, static_cast<UINT>(i), buf, 128, MF_BYPOSITION)) continue;  // a separator
      const wchar_t* amp = std::wcschr(buf, L'&');
      if (!amp || !amp[1]) {
        Fail(__FILE__, __LINE__, "no letter in " + Narrow(buf));
        continue;
      }
      const wchar_t c = static_cast<wchar_t>(reinterpret_cast<UINT_PTR>(CharUpperW(reinterpret_cast<LPWSTR>(static_cast<UINT_PTR>(amp[1])))));
      for (wchar_t s : seen)
        if (s == c) Fail(__FILE__, __LINE__, "letter used twice: " + Narrow(buf));
      seen.push_back(c);
    }
  };
  HMENU bar = GetMenu(w);
  for (HMENU m : {bar, GetSubMenu(bar, 0), GetSubMenu(bar, 1), f.main.LogRichEditPopupMenu}) letters(m);

  SetFocus(f.main.LogRichEdit.Handle());
  std::string shown;
  // The item's letter once the menu is open (its loop runs the probes), then the box.
  After(300, [&] { PostMessageW(GetFocus() ? GetFocus() : w, WM_CHAR, L'о', 1); });
  After(900, [&] {
    HWND box = FindWindowW(L"#32770", L"О программе");
    if (!box) {
      EndMenu();  // the letters did not reach the item: do not leave the menu open
      return;
    }
    wchar_t text[512] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 512);
    shown = Narrow(text);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  });
  AltChar(L'с');
  Pump(1500);
  CHECK_EQ(shown, AboutText());
  CHECK(shown.rfind("Утилита для загрузки ПО датчиков высева\nВерсия: 1.00\n\n", 0) == 0);
  CHECK(IsWindow(w));
}

// A small window keeps the design's client area; typed characters that cannot make a number
// leave the field's text, caret and selection as they were.
void SmallWindowAndTypingIntoAField() {
  sForms f;
  HWND w = f.main.Handle();
  SetWindowPos(w, nullptr, 0, 0, 360, 260, SWP_NOMOVE | SWP_NOZORDER);
  RECT rc{};
  GetClientRect(w, &rc);
  const UINT dpi = WindowDpi(w);
  CHECK(rc.right >= Scale(584, dpi));
  CHECK(rc.bottom >= Scale(342, dpi));
  RECT bar{}, cancel{}, last{};
  GetWindowRect(f.main.ProgressBar, &bar);
  GetWindowRect(f.main.CancelButton, &cancel);
  GetWindowRect(f.main.DeviceToAddressSpinEdit.Buttons(), &last);
  CHECK(bar.right - bar.left >= Scale(192, dpi));
  CHECK(cancel.left >= last.right);

  TSpinEdit& spin = f.main.DeviceAddressSpinEdit;
  spin.SetValue(100);
  SetFocus(spin.Edit());
  SendMessageW(spin.Edit(), EM_SETSEL, 0, -1);
  TypeChars(L"abc");
  CHECK_EQ(Text(spin.Edit()), std::string("100"));
  DWORD from = 9, to = 9;
  SendMessageW(spin.Edit(), EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
  CHECK_EQ(from, DWORD{0});
  CHECK_EQ(to, DWORD{3});
  TypeChars(L"-5");
  CHECK_EQ(Text(spin.Edit()), std::string("-5"));
  SendMessageW(spin.Edit(), EM_SETSEL, 1, 1);  // caret between "-" and "5"
  TypeChars(L"x");
  CHECK_EQ(Text(spin.Edit()), std::string("-5"));
  SendMessageW(spin.Edit(), EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
  CHECK_EQ(from, DWORD{1});
  CHECK_EQ(to, DWORD{1});
  SetFocus(f.main.FWUpdateButton);  // leaving: below the range is its lower limit
  Pump(20);
  CHECK_EQ(Text(spin.Edit()), std::string("1"));
}

// A config.ini that Notepad saved as "Юникод" (UTF-16 LE): the dialog shows its port, and
// "Сохранить" writes it back in UTF-16 LE with the other lines as they were.
void Utf16ConfigShownAndSavedBack() {
  const std::string path = TempDir() + "seedflash-winui-utf16.ini";
  const std::wstring before = L"; участок №3\r\n[PROTO_SETTINGS]\r\nCOMPORT=COM5\r\nPROTO_TRY_CNT=4\r\n";
  auto utf16le = [](const std::wstring& text) {
    std::string bytes = "\xFF\xFE";
    for (wchar_t c : text) {
      bytes += static_cast<char>(c & 0xFF);
      bytes += static_cast<char>((c >> 8) & 0xFF);
    }
    return bytes;
  };
  WriteAll(path, utf16le(before));
  sForms f(path);
  std::string port;
  After(300, [&] {
    port = Text(f.settings.PortComboBox);
    SendMessageW(f.settings.OkButton, BM_CLICK, 0, 0);
  });
  SendMessageW(f.main.Handle(), WM_COMMAND, IDM_SETTINGS, 0);
  CHECK_EQ(port, std::string("COM5"));
  const std::string saved = ReadAll(path);
  const std::string want = utf16le(before + L"MODBUS_END_OF_FRAME_TIMEOUT=50\r\nBOOTLOADER_END_OF_FRAME_TIMEOUT=50\r\n"
                                            L"PROTO_DEFAULT_TIMEOUT=200\r\nPROTO_WRITE_PROG_MEM_TIMEOUT=2000\r\n"
                                            L"PROTO_CALC_FW_CRC_TIMEOUT=4000\r\nLOG_DEBUG=0\r\n");
  CHECK(saved == want);
  if (saved != want) std::printf("saved %zu bytes, want %zu\n", saved.size(), want.size());
  RemoveFile(path);
  ResetProtoSettings();
}

// "Помощь" opens help\index.html beside the program, or the folder without it.
void HelpOpensTheManual() {
  const std::string dir = ExeDir() + "help\\";
  const bool had = GetFileAttributesW(Widen(dir).c_str()) != INVALID_FILE_ATTRIBUTES;
  if (had) {
    std::printf("a help folder lies beside the test program: left alone\n");
    return;
  }
  CHECK_EQ(TMainForm::HelpTarget(), std::string());
  CreateDirectoryW(Widen(dir).c_str(), nullptr);
  CHECK_EQ(TMainForm::HelpTarget(), dir);
  WriteAll(dir + "index.html", "<html></html>");
  CHECK_EQ(TMainForm::HelpTarget(), dir + "index.html");
  RemoveFile(dir + "index.html");
  RemoveDirectoryW(Widen(dir).c_str());

  // F1 from a field, with no manual there: a message names where it should be.
  sForms f;
  SetFocus(f.main.DeviceAddressSpinEdit.Edit());
  std::string shown;
  After(300, [&] {
    HWND box = FindWindowW(L"#32770", L"Справка");
    if (!box) return;
    wchar_t text[1024] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 1024);
    shown = Narrow(text);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  });
  PressKey(VK_F1);
  Pump(600);
  CHECK_EQ(shown, HelpMissingText(dir + "index.html"));
  CHECK(IsWindow(f.main.Handle()));
}

// Shift+F10 on the log opens its menu (as the system key it is), as the right mouse button does.
void ShiftF10OpensTheLogMenu() {
  sForms f;
  SetFocus(f.main.LogRichEdit.Handle());
  bool shown = false;
  After(300, [&] {
    HWND menu = FindWindowW(L"#32768", nullptr);
    shown = menu && IsWindowVisible(menu);
    EndMenu();
  });
  BYTE keys[256] = {};
  GetKeyboardState(keys);
  BYTE held[256];
  std::memcpy(held, keys, sizeof keys);
  held[VK_SHIFT] = held[VK_LSHIFT] = 0x80;
  SetKeyboardState(held);
  const LPARAM scan = static_cast<LPARAM>(MapVirtualKeyW(VK_F10, MAPVK_VK_TO_VSC)) << 16;
  PostMessageW(GetFocus(), WM_SYSKEYDOWN, VK_F10, scan | 1);
  Pump(60);
  SetKeyboardState(keys);
  PostMessageW(GetFocus(), WM_SYSKEYUP, VK_F10, scan | 1 | (LPARAM(3) << 30));
  Pump(600);
  CHECK(shown);
  CHECK(IsWindow(f.main.Handle()));
}

// --- the example run --------------------------------------------------------------------

struct sLine {
  const char* text;  // "T" stands for the time of day
  COLORREF color;
  int size;
  bool bold;
};

std::string MaskTimes(const std::string& log) {
  static const std::regex time("(^|\n)[0-9]{1,2}:[0-9]{2}:[0-9]{2} ");
  return std::regex_replace(log, time, "$1T ");
}

void SaveBitmapOfWindow(HWND w, const std::string& path);
void SaveBitmapOfOpenMenu(HWND w, const std::string& path);

void ExampleRunOverThreeAddresses() {
  sForms f;
  HWND w = f.main.Handle();
  sProtoSettings.ComPort = g_port;
  sProtoSettings.LogDebug = false;
  f.main.RunTiming.PauseSteps = 3;

  bool probed = false;
  After(150, [&] {
    probed = true;
    CHECK(!IsWindowEnabled(f.main.FWUpdateButton));
    CHECK(!f.main.DeviceAddressSpinEdit.Enabled());
    CHECK(!IsWindowEnabled(f.main.SerialUpgradeCheckBox));
    CHECK(!f.main.DeviceToAddressSpinEdit.Enabled());
    CHECK(IsWindowVisible(f.main.ProgressBar));
    CHECK(IsWindowVisible(f.main.CancelButton));
    CHECK(IsWindowEnabled(f.main.CancelButton));
    HMENU menu = GetSubMenu(GetMenu(w), 0);
    CHECK(GetMenuState(menu, IDM_OPENFW, MF_BYCOMMAND) & MF_GRAYED);  // no image swap under a run
    CHECK(!(GetMenuState(menu, IDM_SETTINGS, MF_BYCOMMAND) & MF_GRAYED));
    // Every way of closing is refused while the run goes on.
    SendMessageW(w, WM_CLOSE, 0, 0);
    CHECK(IsWindow(w));
    SendMessageW(w, WM_COMMAND, IDM_EXIT, 0);
    CHECK(IsWindow(w));
    SendMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);
    CHECK(IsWindow(w));
  });
  SendMessageW(f.main.FWUpdateButton, BM_CLICK, 0, 0);  // returns when the run has ended
  CHECK(probed);
  CHECK(IsWindow(w));
  CHECK(IsWindowEnabled(f.main.FWUpdateButton));
  CHECK(f.main.DeviceAddressSpinEdit.Enabled());
  CHECK(IsWindowEnabled(f.main.SerialUpgradeCheckBox));
  CHECK(f.main.DeviceToAddressSpinEdit.Enabled());
  CHECK(!IsWindowVisible(f.main.ProgressBar));
  CHECK(!IsWindowVisible(f.main.CancelButton));

  const COLORREF black = RGB(0, 0, 0), green = RGB(0, 128, 0), red = RGB(255, 0, 0);
  const COLORREF grey = GetSysColor(COLOR_BTNSHADOW);
  // After the marker, grey: the port, the start and the embedded image.
  CHECK(!f.main.LastRecords.empty());
  const std::string note = f.main.LastRecords.empty() ? std::string() : RunStartText(f.main.LastRecords[0].Run);
  CHECK(note.rfind("Порт " + g_port + "; начало ", 0) == 0);
  CHECK(note.find("; ПО встроенное: тип датчика 0x0600, версия 0.22 (0x0016)") != std::string::npos);
  const sLine lines[] = {
      {"---------- Начало процесса ----------", black, 10, true},
      {note.c_str(), grey, 8, false},
      {"Датчик № 1", black, 8, false},
      {"T  ПО загружено.", green, 8, false},
      {"", 0, 0, false},
      {"Датчик № 2", black, 8, false},
      {"T  Другой тип датчика. Загрузка ПО не требуется.", green, 8, false},
      {"", 0, 0, false},
      {"Датчик № 3", black, 8, false},
      {"T  Сбой! Нет связи.", red, 8, false},
      {"", 0, 0, false},
      {"T  Процесс серийной загрузки ПО завершен.", black, 8, false},
      {"  ПО удачно загружено: 1 / ", green, 10, true},
      {"  Загрузка ПО не требуется: 2 / ", green, 10, true},
      {"  Неудалось загрузить ПО: 3 / ", red, 10, true},
      // The window offers the second pass over address 3 (the command line has no such line).
      {"  Доступен повтор только для этих адресов: Меню > Повторить для неудачных (Ctrl+R)", black, 8, false},
      {"---------- Конец процесса -----------", black, 10, true},
      {"", 0, 0, false},
  };
  std::string want;
  for (const sLine& l : lines) want += std::string(l.text) + "\n";
  const std::string got = f.main.LogRichEdit.Text();
  CHECK_EQ(MaskTimes(got), want);
  if (!g_logOut.empty()) WriteAll(g_logOut, got);

  // Each line's look, taken at its first and last character.
  const std::wstring wide = Widen(got);
  long at = 0;
  for (const sLine& l : lines) {
    const long len = static_cast<long>(wide.find(L'\n', static_cast<std::size_t>(at))) - at;
    if (len > 0) {
      for (long pos : {at, at + len - 1}) {
        const auto look = f.main.LogRichEdit.LookAt(pos);
        if (look.Color != l.color || look.Size != l.size || look.Bold != l.bold)
          Fail(__FILE__, __LINE__, std::string("look of \"") + l.text + "\" at " + std::to_string(pos));
      }
    }
    at += len + 1;
  }

  // The report of the run, as "Сохранить отчёт…" writes it.
  CheckReport(f, {{"1,загружено,0x0600,программа,1,250000 нечёт 1,,", ","},
                  {"2,пропущен,0x0700,программа,2,250000 нечёт 1,,", ",Другой тип датчика. Загрузка ПО не требуется."},
                  {"3,ошибка,,,,,,", ",Сбой! Нет связи."}});

  if (!g_shots.empty()) {
    SetForegroundWindow(w);
    SendMessageW(f.main.LogRichEdit.Handle(), WM_VSCROLL, SB_TOP, 0);
    Pump(300);
    SaveBitmapOfWindow(w, g_shots + "\\screenshot-windows-main.bmp");
    SaveBitmapOfOpenMenu(w, g_shots + "\\screenshot-windows-menu.bmp");
    After(400, [&] {
      SaveBitmapOfWindow(f.settings.Handle(), g_shots + "\\screenshot-windows-settings.bmp");
      SendMessageW(f.settings.CancelButton, BM_CLICK, 0, 0);
    });
    SendMessageW(w, WM_COMMAND, IDM_SETTINGS, 0);
  }
  ResetProtoSettings();
}

void RunUnderModal(const char* name, int command, const std::function<void(sForms&)>& close);

// A modal window opened during a run: the workers' lines keep arriving while it is open.
void LogKeepsGrowingUnderModalWindows() {
  struct Case {
    const char* name;
    int command;
    std::function<void(sForms&)> close;
  } cases[] = {
      {"about box", IDM_ABOUT,
       [](sForms&) {
         HWND box = FindWindowW(L"#32770", L"О программе");
         CHECK(box != nullptr);
         wchar_t text[512] = {};
         GetDlgItemTextW(box, 0xFFFF, text, 512);  // the message box's text
         CHECK(Narrow(text) == AboutText());
         if (box) PostMessageW(box, WM_COMMAND, IDOK, 0);
       }},
      {"settings dialog", IDM_SETTINGS,
       [](sForms& f) {
         CHECK(f.settings.Showing());
         SendMessageW(f.settings.CancelButton, BM_CLICK, 0, 0);
       }},
  };
  for (const Case& c : cases) {
    RunUnderModal(c.name, c.command, c.close);
    DrainQuit();  // the closed window's quit must not stop the next run's message pumping
  }
}

void RunUnderModal(const char* name, int command, const std::function<void(sForms&)>& close) {
  sForms f;
  sProtoSettings.ComPort = g_port;
  sProtoSettings.LogDebug = true;
  SendMessageW(f.main.SerialUpgradeCheckBox, BM_SETCHECK, BST_UNCHECKED, 0);
  f.main.DeviceAddressSpinEdit.SetValue(1);
  std::size_t atOpen = 0, beforeClose = 0;
  // Opened once the first worker is at work; closed once a line has arrived while it was
  // open, or after a long while.
  Every(50, [&] {
    const std::string log = f.main.LogRichEdit.Text();
    if (log.find("Датчик № 1") == std::string::npos) return false;
    atOpen = log.size();
    const DWORD opened = GetTickCount();
    Every(50, [&, opened] {
      beforeClose = f.main.LogRichEdit.Text().size();
      if (beforeClose == atOpen && GetTickCount() - opened < 60000) return false;
      close(f);
      return true;
    });
    SendMessageW(f.main.Handle(), WM_COMMAND, static_cast<WPARAM>(command), 0);
    return true;
  });
  SendMessageW(f.main.FWUpdateButton, BM_CLICK, 0, 0);
  CancelProbes();
  if (!(atOpen > 0 && beforeClose > atOpen))
    Fail(__FILE__, __LINE__, std::string(name) + ": log " + std::to_string(atOpen) + " -> " + std::to_string(beforeClose));
  const std::string log = f.main.LogRichEdit.Text();
  CHECK(log.find(" ПО загружено.\n") != std::string::npos);
  CHECK(log.find("---------- Конец процесса -----------\n") != std::string::npos);
  ResetProtoSettings();
}

// "Опрос шины..." over the default bus with the trace on: address 1 matches the image, 2 is
// another type, nobody at 3; the log, the trace file it names and the report.
void CensusOfTheDefaultBus() {
  sForms f;
  HWND w = f.main.Handle();
  HMENU menu = GetSubMenu(GetMenu(w), 0);
  sProtoSettings.ComPort = g_port;
  sProtoSettings.LogDebug = false;
  sProtoSettings.ProtoTryCnt = 1;  // a silent address asks each stage once
  sProtoSettings.TraceFrames = true;
  f.main.RunTiming.PauseSteps = 3;
  f.main.LogRichEdit.AppendLook("before\n", {clBlack, 8, 0});

  bool probed = false;
  After(150, [&] {
    probed = true;
    CHECK(GetMenuState(menu, IDM_CENSUS, MF_BYCOMMAND) & MF_GRAYED);
    CHECK(!IsWindowEnabled(f.main.FWUpdateButton));
    CHECK(!f.main.DeviceAddressSpinEdit.Enabled());
    CHECK(IsWindowVisible(f.main.ProgressBar));
    CHECK(IsWindowVisible(f.main.CancelButton));
    CHECK(IsWindowEnabled(f.main.CancelButton));
    // A second census from the menu is ignored while this one goes on.
    const std::size_t records = f.main.LastRecords.size();
    SendMessageW(w, WM_COMMAND, IDM_CENSUS, 0);
    CHECK_EQ(f.main.LastRecords.size(), records);
    SendMessageW(w, WM_CLOSE, 0, 0);
    CHECK(IsWindow(w));
  });
  SendMessageW(w, WM_COMMAND, IDM_CENSUS, 0);  // returns when the census has ended
  CHECK(probed);
  CHECK(!(GetMenuState(menu, IDM_CENSUS, MF_BYCOMMAND) & MF_GRAYED));
  CHECK(IsWindowEnabled(f.main.FWUpdateButton));
  CHECK(!IsWindowVisible(f.main.ProgressBar));
  CHECK(!IsWindowVisible(f.main.CancelButton));

  const std::string got = f.main.LogRichEdit.Text();
  const std::string log = MaskTimes(got);
  // The trace file's line after the start marker and its note of the port, start and image.
  const std::string marker = "before\n---------- Опрос шины ----------\n" +
                             (f.main.LastRecords.empty() ? std::string() : RunStartText(f.main.LastRecords[0].Run)) +
                             "\n";
  CHECK(marker.find("\nПорт " + g_port + "; начало ") != std::string::npos);
  const std::string prefix = "T Трасса обмена пишется в файл: ";
  const std::size_t traceAt = log.find(marker + prefix);
  CHECK(traceAt != std::string::npos);
  std::string tracePath;
  if (traceAt != std::string::npos) {
    const std::size_t b = traceAt + marker.size() + prefix.size();
    tracePath = log.substr(b, log.find('\n', b) - b);
  }
  const char* const match = "T  Тип 0x0600, подходит. Ответило ПО датчика по заданному адресу 1, 250000 бод, нечёт, стоп-бит 1.";
  const char* const other = "T  Тип 0x0700, другой тип. Ответило ПО датчика по заданному адресу 2, 250000 бод, нечёт, стоп-бит 1.";
  const std::string want = std::string("Датчик № 1\n") + match + "\n\n"
                           "Датчик № 2\n" + other + "\n\n"
                           "Датчик № 3\n"
                           "T  Нет ответа.\n\n";
  CHECK(log.find(want) != std::string::npos);
  const std::string summary =
      "  Найдено: 2 (1, 2)\n  Подходят: 1 (1)\n  Другой тип: 1 (2)\n  В загрузчике: 0\n  Отвечает с ошибками: 0\n"
      "  Нет ответа: 1 (3)\n"
      "---------- Конец опроса -----------\n";
  CHECK(log.find(summary) != std::string::npos);
  if (traceAt == std::string::npos || log.find(want) == std::string::npos || log.find(summary) == std::string::npos)
    std::printf("census log:\n%s\n", got.c_str());

  // The found lines in their colours, taken at their first character.
  struct Look {
    std::string line;
    COLORREF color;
  } looks[] = {{match + 1, RGB(0, 128, 0)}, {other + 1, RGB(0, 0, 255)}, {"  Нет ответа.", GetSysColor(COLOR_BTNSHADOW)}};
  const std::wstring wide = Widen(got);
  for (const Look& l : looks) {
    const std::size_t at = wide.find(Widen(l.line));
    if (at == std::wstring::npos || f.main.LogRichEdit.LookAt(static_cast<long>(at) + 2).Color != l.color)
      Fail(__FILE__, __LINE__, "look of " + l.line);
  }

  // The trace: its header, then the frames; the file goes away with the case.
  const std::string trace = ReadAll(tracePath);
  CHECK(trace.rfind("# seedflash " + UtilityVersion() + " frame trace, bus census", 0) == 0);
  CHECK(trace.find("> [250000 odd 1] 01 03 ") != std::string::npos);
  CHECK(trace.find("< 02 03 02 07 00") != std::string::npos);
  if (!tracePath.empty()) RemoveFile(tracePath);

  CheckReport(f, {{"1,найден,0x0600,программа,1,250000 нечёт 1,да,", ","},
                  {"2,найден,0x0700,программа,2,250000 нечёт 1,нет,", ","},
                  {"3,нет ответа,,,,,,", ",Нет ответа."}});
  if (!g_shots.empty()) {
    f.main.LogRichEdit.Clear();  // the census alone, without this case's own first line
    sProtoSettings.TraceFrames = false;  // no second trace file to clear away
    SendMessageW(w, WM_COMMAND, IDM_CENSUS, 0);
    SetForegroundWindow(w);
    SendMessageW(f.main.LogRichEdit.Handle(), WM_VSCROLL, SB_TOP, 0);
    SaveBitmapOfWindow(w, g_shots + "\\screenshot-windows-census.bmp");
  }
  ResetProtoSettings();
}

// --- pictures ---------------------------------------------------------------------------

void SaveBitmapOfScreen(const RECT& r, const std::string& path);

void SaveBitmapOfWindow(HWND w, const std::string& path) {
  RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
  Pump(200);
  RECT r{};
  GetWindowRect(w, &r);
  SaveBitmapOfScreen(r, path);
}

// The window with its "Меню" dropped down, as the keyboard opens it (Alt+М): the picture spans
// both, since the open menu is a window of its own.
void SaveBitmapOfOpenMenu(HWND w, const std::string& path) {
  After(600, [w, path] {
    RECT r{};
    GetWindowRect(w, &r);
    if (HWND popup = FindWindowW(L"#32768", nullptr)) {
      RECT m{};
      GetWindowRect(popup, &m);
      UnionRect(&r, &r, &m);
    } else {
      Fail(__FILE__, __LINE__, "the menu did not open for its picture");
    }
    SaveBitmapOfScreen(r, path);
    EndMenu();
  });
  SendMessageW(w, WM_SYSCOMMAND, SC_KEYMENU, L'м');  // returns when the menu has closed
}

void SaveBitmapOfScreen(const RECT& r, const std::string& path) {
  const int width = r.right - r.left, height = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
  GdiFlush();
  const DWORD stride = ((static_cast<DWORD>(width) * 3 + 3) & ~3u);
  const DWORD size = stride * static_cast<DWORD>(height);
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof(fh) + sizeof(bi.bmiHeader);
  fh.bfSize = fh.bfOffBits + size;
  std::string data(reinterpret_cast<const char*>(&fh), sizeof(fh));
  bi.bmiHeader.biSizeImage = size;
  data.append(reinterpret_cast<const char*>(&bi.bmiHeader), sizeof(bi.bmiHeader));
  data.append(static_cast<const char*>(bits), size);
  WriteAll(path, data);
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  std::printf("saved %s (%dx%d)\n", path.c_str(), width, height);
}

// "Повторить для неудачных" from the keyboard over the example bus (3 silent): grayed before a
// run, offered by the summary after it, Ctrl+R runs address 3 alone, and a change of settings
// withdraws it.
void RetryFailedFromTheKeyboard() {
  sForms f;
  HWND w = f.main.Handle();
  HMENU menu = GetSubMenu(GetMenu(w), 0);
  sProtoSettings.ComPort = g_port;
  sProtoSettings.LogDebug = false;
  sProtoSettings.ProtoTryCnt = 1;
  f.main.RunTiming.PauseSteps = 3;
  auto grayed = [&] { return (GetMenuState(menu, IDM_RETRYFAILED, MF_BYCOMMAND) & MF_GRAYED) != 0; };
  CHECK(grayed());
  CHECK(MenuText(menu, 4).find("Ctrl+R") != std::string::npos);

  SetFocus(f.main.FWUpdateButton);
  PressKey('R', false, true);  // grayed: nothing starts
  CHECK(f.main.LogRichEdit.Text().empty());
  PressKey(VK_RETURN);
  const std::vector<sAddressRecord> line = f.main.LastRecords;
  const std::string first = f.main.LogRichEdit.Text();
  CHECK(first.find("  Неудалось загрузить ПО: 3 / \n  Доступен повтор только для этих адресов: ") != std::string::npos);
  CHECK(!grayed());

  f.main.LogRichEdit.Clear();
  PressKey('R', false, true);
  const std::string again = f.main.LogRichEdit.Text();
  CHECK(again.rfind("Повтор для адресов: 3\n---------- Начало процесса ----------\nПорт " + g_port + "; начало ", 0) == 0);
  CHECK(again.find("\nДатчик № 3\n") != std::string::npos);
  // 1 and 2 answered in the first pass: the silent 3 is no reason to doubt the line.
  CHECK(first.find(kNoAnswerHint) == std::string::npos);
  CHECK(again.find(kNoAnswerHint) == std::string::npos);
  CHECK_EQ(Count(again, "Датчик № "), std::size_t{1});
  CHECK(again.find("  Неудалось загрузить ПО: 3 / ") != std::string::npos);
  CHECK(!grayed());  // 3 is still silent
  CHECK_EQ(FocusName(f), std::string("load button"));
  // The report keeps the whole line: the run's rows, 3's from the second pass.
  CHECK_EQ(f.main.LastRecords.size(), line.size());
  for (std::size_t i = 0; i < line.size() && i < f.main.LastRecords.size(); ++i) {
    const sAddressRecord& r = f.main.LastRecords[i];
    CHECK_EQ(r.Address, line[i].Address);
    CHECK_EQ(r.Pass, r.Address == 3 ? 2 : 1);
    if (r.Address == 3) CHECK(r.Outcome == eAddrOutcome::Failed);
  }

  // Another number of tries, confirmed in the settings dialog: withdrawn.
  sProtoSettings.ProtoTryCnt = 2;
  After(200, [&] { SendMessageW(f.settings.CancelButton, BM_CLICK, 0, 0); });
  SendMessageW(w, WM_COMMAND, IDM_SETTINGS, 0);
  CHECK(grayed());
  f.main.LogRichEdit.Clear();
  PressKey('R', false, true);
  CHECK(f.main.LogRichEdit.Text().empty());
  ResetProtoSettings();
}

// --- the bench ----------------------------------------------------------------------------

// What each bench bus holds (the Windows stage starts them so) and what a load over 1..3 gives.
struct sBenchBus {
  const char* results[3];  // addresses 1..3: the line after "Датчик № N"
  const char* outcomes[3];  // the report's "Итог"
  const char* summary;  // the port's line in the summary, after its name
  eBusState end;
};
const char* const kLoaded = "T  ПО загружено.";
const char* const kOther = "T  Другой тип датчика. Загрузка ПО не требуется.";
const char* const kSilent = "T  Сбой! Нет связи.";
const sBenchBus kBenchBuses[4] = {
    {{kLoaded, kOther, kSilent}, {"загружено", "пропущен", "ошибка"},
     ": загружено 1, не требуется 1, не удалось 1, не обработано 0", eBusState::Failed},
    {{kLoaded, kLoaded, kLoaded}, {"загружено", "загружено", "загружено"},
     ": загружено 3, не требуется 0, не удалось 0, не обработано 0", eBusState::Good},
    {{kSilent, kOther, kLoaded}, {"ошибка", "пропущен", "загружено"},
     ": загружено 1, не требуется 1, не удалось 1, не обработано 0", eBusState::Failed},
    {{kLoaded, kOther, kOther}, {"загружено", "пропущен", "пропущен"},
     ": загружено 1, не требуется 2, не удалось 0, не обработано 0", eBusState::Good},
};

// The log cut into the blocks headed "[PORT]": each port's lines in their order; the lines
// after the last block (the summary over the ports) under "".
std::map<std::string, std::vector<std::string>> BlocksByPort(const std::string& log, std::vector<std::string>& order) {
  std::map<std::string, std::vector<std::string>> out;
  std::string port;
  std::size_t at = 0;
  while (at < log.size()) {
    const std::size_t e = log.find('\n', at);
    const std::string line = log.substr(at, e == std::string::npos ? std::string::npos : e - at);
    at = e == std::string::npos ? log.size() : e + 1;
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      port = line.substr(1, line.size() - 2);
      order.push_back(port);
      continue;
    }
    if (line == "---------- Итог по портам ----------") port.clear();
    out[port].push_back(line);
  }
  return out;
}

// The report's rows of one port (its column "Порт"), each from its address to its outcome.
std::vector<std::string> ReportRowsOf(const std::vector<std::string>& rows, const std::string& port) {
  std::vector<std::string> out;
  for (const std::string& row : rows)
    if (row.find("," + port + ",") != std::string::npos) out.push_back(row.substr(0, row.find(',', row.find(',') + 1)));
  return out;
}

// A dialog the keys failed to close would hold the case for ever: closed by its button after a
// long while, as a failure.
void CloseBenchFormLater(TBenchForm& b, int ms) {
  After(ms, [&b] {
    if (!b.Showing()) return;
    Fail(__FILE__, __LINE__, "the ports dialog stayed open");
    SendMessageW(b.CancelButton, BM_CLICK, 0, 0);
  });
}

// "Несколько портов…" by the keyboard: the four bench ports ticked with Space among the system's
// (a port chosen before but gone now is listed, ticked, and unticked), Enter confirms; the load
// button loads all four at once: whole blocks headed by their port, a progress per port to its
// end with how it ended, the summary per port and in total, every port's rows in the report;
// the second pass each port's own; fewer than two ports and the window is its one-port self.
void BenchOfFourBuses() {
  const std::string path = TempDir() + "seedflash-winui-bench.ini";
  WriteAll(path, "[PROTO_SETTINGS]\r\nCOMPORT=" + g_port + "\r\nCOMPORTS=" + g_bench[0] + ";COM99\r\nLOG_DEBUG=0\r\n");
  sForms f(path);
  HWND w = f.main.Handle();
  HMENU menu = GetSubMenu(GetMenu(w), 0);
  TBenchForm& b = f.bench;
  sProtoSettings.ProtoTryCnt = 1;  // a silent address asks each stage once
  f.main.RunTiming.PauseSteps = 3;

  auto itemOf = [&](const std::string& port) {
    const std::vector<sBenchPortChoice> c = b.Choices();
    for (std::size_t i = 0; i < c.size(); ++i)
      if (c[i].Port == port) return static_cast<int>(i);
    return -1;
  };
  bool shown = false;
  After(300, [&] { PostMessageW(GetFocus() ? GetFocus() : w, WM_CHAR, L'р', 1); });
  After(1200, [&] {
    shown = b.Showing();
    if (!shown) {
      EndMenu();
      return;
    }
    CHECK_EQ(Text(b.Handle()), std::string("Несколько портов"));
    CHECK_EQ(Text(b.HintLabel), std::string(kBenchDialogHint));
    CHECK_EQ(Text(b.RefreshButton), std::string("&Обновить"));
    CHECK(GetFocus() == b.PortList);
    // The system's ports, the four among them unticked but the one chosen; COM99, chosen but
    // absent, last and ticked.
    std::vector<sBenchPortChoice> c = b.Choices();
    CHECK(!c.empty() && c.back() == (sBenchPortChoice{"COM99", true}));
    for (const std::string& p : g_bench) {
      const int i = itemOf(p);
      if (i < 0 || i + 1 == static_cast<int>(c.size())) Fail(__FILE__, __LINE__, p + " not among the system's ports");
      else CHECK_EQ(c[static_cast<std::size_t>(i)].Checked, p == g_bench[0]);
    }
    // Tab order: the list, the refresh, OK, cancel.
    const HWND order[] = {b.PortList, b.RefreshButton, b.OkButton, b.CancelButton};
    for (std::size_t i = 0; i < 4; ++i)
      if (GetNextDlgTabItem(b.Handle(), order[i], FALSE) != order[(i + 1) % 4])
        Fail(__FILE__, __LINE__, "tab order after " + std::to_string(i));
    // Down the list with the arrows, Space where a port is to change.
    PressKey(VK_HOME);
    for (std::size_t i = 0; i < c.size(); ++i) {
      const std::string& p = c[i].Port;
      const bool want = std::find(g_bench.begin(), g_bench.end(), p) != g_bench.end();
      if (want != c[i].Checked) PressKey(VK_SPACE);
      PressKey(VK_DOWN);
    }
    c = b.Choices();
    for (const sBenchPortChoice& one : c)
      if (one.Checked != (std::find(g_bench.begin(), g_bench.end(), one.Port) != g_bench.end()))
        Fail(__FILE__, __LINE__, one.Port + " ticked wrong");
    // F5 refills the list from the system and keeps the ticks: COM99, unticked now, is gone.
    PressKey(VK_F5);
    CHECK(itemOf("COM99") < 0);
    for (const std::string& p : g_bench) CHECK(itemOf(p) >= 0 && b.Choices()[static_cast<std::size_t>(itemOf(p))].Checked);
    PressKey(VK_RETURN);
  });
  CloseBenchFormLater(b, 30000);
  AltChar(L'м');
  Pump(2500);
  CancelProbes();
  CHECK(shown);
  CHECK(!b.Showing());
  CHECK(sProtoSettings.ComPorts == g_bench);
  std::string joined;
  for (const std::string& p : g_bench) joined += (joined.empty() ? "" : ";") + p;
  CHECK_EQ(KeyValue(ReadAll(path), "COMPORTS"), joined);
  CHECK_EQ(KeyValue(ReadAll(path), "COMPORT"), g_port);
  CHECK_EQ(Text(f.main.PortLabel), LoadPortsText(g_bench));
  CHECK(f.main.BusRows.empty());  // no progresses before a load

  // F1 from the list: the manual (none beside the test program: the message where it should be,
  // over the dialog, which stays open). Esc leaves the choice as it was.
  std::string help;
  After(300, [&] {
    CHECK(b.Showing());
    After(300, [&] {
      HWND box = FindWindowW(L"#32770", L"Справка");
      if (!box) return;
      CHECK(GetWindow(box, GW_OWNER) == b.Handle());
      wchar_t text[1024] = {};
      GetDlgItemTextW(box, 0xFFFF, text, 1024);
      help = Narrow(text);
      PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    PressKey(VK_F1);
    Pump(600);
    CHECK(b.Showing());
    CHECK(!IsWindowEnabled(w));
    PressKey(VK_SPACE);
    PressKey(VK_ESCAPE);
  });
  CloseBenchFormLater(b, 30000);
  SendMessageW(w, WM_COMMAND, IDM_BENCH, 0);
  CancelProbes();
  CHECK(!b.Showing());
  CHECK(sProtoSettings.ComPorts == g_bench);
  if (TMainForm::HelpTarget().empty()) CHECK_EQ(help, HelpMissingText(ExeDir() + "help\\index.html"));

  bool probed = false;
  After(300, [&] {
    probed = true;
    CHECK_EQ(f.main.BusRows.size(), g_bench.size());
    CHECK(!IsWindowVisible(f.main.ProgressBar));  // one progress per port instead
    CHECK(IsWindowVisible(f.main.CancelButton));
    CHECK(!IsWindowEnabled(f.main.FWUpdateButton));
    CHECK(GetMenuState(menu, IDM_BENCH, MF_BYCOMMAND) & MF_GRAYED);
    for (std::size_t i = 0; i < f.main.BusRows.size() && i < g_bench.size(); ++i) {
      CHECK_EQ(Text(f.main.BusRows[i].Name), g_bench[i]);
      CHECK(IsWindowVisible(f.main.BusRows[i].Bar));
    }
    SendMessageW(w, WM_CLOSE, 0, 0);
    CHECK(IsWindow(w));
  });
  SendMessageW(f.main.FWUpdateButton, BM_CLICK, 0, 0);  // returns when every bus is through
  CHECK(probed);
  CHECK(IsWindowEnabled(f.main.FWUpdateButton));
  CHECK(!IsWindowVisible(f.main.CancelButton));
  CHECK(!(GetMenuState(menu, IDM_BENCH, MF_BYCOMMAND) & MF_GRAYED));

  // Every port's progress at its end, with how the bus ended.
  CHECK_EQ(f.main.BusRows.size(), g_bench.size());
  for (std::size_t i = 0; i < f.main.BusRows.size() && i < 4; ++i) {
    const TMainForm::sBusRow& row = f.main.BusRows[i];
    CHECK_EQ(static_cast<int>(SendMessageW(row.Bar, PBM_GETPOS, 0, 0)), 100);
    CHECK_EQ(Text(row.State), std::string(BusStateText(kBenchBuses[i].end)));
    CHECK(IsWindowVisible(row.Bar));
  }

  // Per port, its blocks put together: its start, its three addresses, its own summary, never
  // a line of another port among them.
  const std::string got = f.main.LogRichEdit.Text();
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> blocks = BlocksByPort(MaskTimes(got), order);
  bool dump = false;
  for (std::size_t i = 0; i < g_bench.size() && i < 4; ++i) {
    const sBenchBus& bus = kBenchBuses[i];
    std::string want = "---------- Начало процесса ----------\n";
    for (int a = 0; a < 3; ++a) want += "Датчик № " + std::to_string(a + 1) + "\n" + bus.results[a] + "\n\n";
    std::string text;
    for (const std::string& line : blocks[g_bench[i]]) text += line + "\n";
    // The start's note names the port.
    const std::string note = "\nПорт " + g_bench[i] + "; начало ";
    const std::size_t noteAt = text.find(note);
    if (noteAt != std::string::npos) text.erase(noteAt + 1, text.find('\n', noteAt + 1) - noteAt);
    if (text.rfind(want, 0) != 0 || noteAt == std::string::npos) {
      Fail(__FILE__, __LINE__, "the blocks of " + g_bench[i]);
      dump = true;
    }
    CHECK(text.find("T  Процесс серийной загрузки ПО завершен.\n") != std::string::npos);
  }
  // All four ran at once: every port's first block came before any port's last one.
  std::size_t lastFirst = 0, firstLast = order.size();
  for (const std::string& p : g_bench) {
    const auto first = std::find(order.begin(), order.end(), p);
    const auto last = std::find(order.rbegin(), order.rend(), p);
    if (first == order.end()) continue;
    lastFirst = (std::max)(lastFirst, static_cast<std::size_t>(first - order.begin()));
    firstLast = (std::min)(firstLast, static_cast<std::size_t>(order.rend() - last - 1));
  }
  CHECK(lastFirst < firstLast);
  const std::string summary = [&] {
    std::string s = "---------- Итог по портам ----------\n";
    for (std::size_t i = 0; i < g_bench.size() && i < 4; ++i) s += "  " + g_bench[i] + kBenchBuses[i].summary + "\n";
    return s + "  Всего: загружено 6, не требуется 4, не удалось 2, не обработано 0\n";
  }();
  std::string tail;
  for (const std::string& line : blocks[""]) tail += line + "\n";
  if (tail.rfind(summary, 0) != 0) {
    Fail(__FILE__, __LINE__, "the summary over the ports");
    dump = true;
  }
  if (dump) std::printf("bench log:\n%s\n", got.c_str());

  // The report: every port's three rows.
  const std::string report = TempDir() + "seedflash-winui-bench.csv";
  CHECK(f.main.SaveReportTo(report));
  const std::vector<std::string> rows = Rows(ReadAll(report));
  RemoveFile(report);
  CHECK_EQ(rows.size(), std::size_t{1 + 3 * 4});  // the header, then the rows
  for (std::size_t i = 0; i < g_bench.size() && i < 4; ++i) {
    std::vector<std::string> want;
    for (int a = 0; a < 3; ++a) want.push_back(std::to_string(a + 1) + "," + kBenchBuses[i].outcomes[a]);
    if (ReportRowsOf(rows, g_bench[i]) != want) Fail(__FILE__, __LINE__, "report rows of " + g_bench[i]);
  }

  if (!g_shots.empty()) {
    SetForegroundWindow(w);
    SendMessageW(f.main.LogRichEdit.Handle(), WM_VSCROLL, SB_BOTTOM, 0);
    Pump(300);
    SaveBitmapOfWindow(w, g_shots + "\\screenshot-windows-bench.bmp");
  }

  // Ctrl+R: each port's own failed address on that port, no other port touched.
  CHECK(!(GetMenuState(menu, IDM_RETRYFAILED, MF_BYCOMMAND) & MF_GRAYED));
  f.main.LogRichEdit.Clear();
  SetFocus(f.main.FWUpdateButton);
  PressKey('R', false, true);
  order.clear();
  blocks = BlocksByPort(MaskTimes(f.main.LogRichEdit.Text()), order);
  CHECK_EQ(f.main.BusRows.size(), std::size_t{2});
  for (std::size_t i : {std::size_t{0}, std::size_t{2}}) {
    std::string text;
    for (const std::string& line : blocks[g_bench[i]]) text += line + "\n";
    const std::string silent = i == 0 ? "3" : "1";
    if (text.rfind("Повтор для адресов: " + silent + "\n", 0) != 0 || Count(text, "Датчик № ") != 1 ||
        text.find("Датчик № " + silent + "\n" + kSilent + "\n") == std::string::npos)
      Fail(__FILE__, __LINE__, "second pass on " + g_bench[i] + ":\n" + text);
  }
  CHECK(blocks.count(g_bench[1]) == 0 && blocks.count(g_bench[3]) == 0);
  // The report keeps every port's rows.
  CHECK_EQ(f.main.LastRecords.size(), std::size_t{12});

  // "Отмена" early in a load stops every bus after its address in progress: no port reaches
  // address 2, every port's 2 and 3 are left unprocessed, each port still gets its summary line.
  f.main.LogRichEdit.Clear();
  bool cancelled = false;
  After(300, [&] {
    cancelled = IsWindowEnabled(f.main.CancelButton) != FALSE;
    SendMessageW(f.main.CancelButton, BM_CLICK, 0, 0);
    CHECK(!IsWindowEnabled(f.main.CancelButton));
  });
  SendMessageW(f.main.FWUpdateButton, BM_CLICK, 0, 0);
  CHECK(cancelled);
  const std::string stopped = f.main.LogRichEdit.Text();
  CHECK(stopped.find("Датчик № 2") == std::string::npos);
  for (const std::string& p : g_bench) CHECK(stopped.find("  " + p + ": загружено ") != std::string::npos);
  CHECK_EQ(f.main.LastRecords.size(), std::size_t{12});
  for (const sAddressRecord& r : f.main.LastRecords)
    if (r.Address > 1 && r.Outcome != eAddrOutcome::NotRun)
      Fail(__FILE__, __LINE__, "address " + std::to_string(r.Address) + " on " + r.Run.Port + " not left");

  // One port left ticked: the window as with one port, the offer withdrawn.
  After(300, [&] {
    PressKey(VK_HOME);
    for (std::size_t i = 0; i < b.Choices().size(); ++i) {
      if (b.Choices()[i].Checked && b.Choices()[i].Port != g_bench[1]) PressKey(VK_SPACE);
      PressKey(VK_DOWN);
    }
    SetFocus(b.OkButton);
    PressKey(VK_RETURN);
  });
  CloseBenchFormLater(b, 30000);
  SendMessageW(w, WM_COMMAND, IDM_BENCH, 0);
  CancelProbes();
  CHECK(sProtoSettings.ComPorts == std::vector<std::string>{g_bench[1]});
  CHECK(f.main.BusRows.empty());
  CHECK_EQ(Text(f.main.PortLabel), LoadPortText(g_port));
  CHECK(GetMenuState(menu, IDM_RETRYFAILED, MF_BYCOMMAND) & MF_GRAYED);
  RECT log{};
  GetWindowRect(f.main.LogRichEdit.Handle(), &log);
  POINT top{log.left, log.top};
  ScreenToClient(w, &top);
  CHECK_EQ(static_cast<int>(top.y), Scale(96, WindowDpi(w)));
  RemoveFile(path);
  ResetProtoSettings();
}

struct sCase {
  const char* name;
  void (*fn)();
  bool needsBus;
  bool needsBench = false;
};
const sCase kCases[] = {
    {"WindowStartsAsLaidOut", &WindowStartsAsLaidOut, false},
    {"AddressFieldsClampWhenLeft", &AddressFieldsClampWhenLeft, false},
    {"LogAppendsAtTheEndKeepingSelectionAndLooks", &LogAppendsAtTheEndKeepingSelectionAndLooks, false},
    {"SettingsDialogFillsAndSaves", &SettingsDialogFillsAndSaves, false},
    {"FirmwareFileInsteadOfTheEmbeddedImage", &FirmwareFileInsteadOfTheEmbeddedImage, false},
    {"CloseAllowedWhenIdle", &CloseAllowedWhenIdle, false},
    {"SaveLogAsTextAndHtml", &SaveLogAsTextAndHtml, false},
    {"EscAndTabFromTheLog", &EscAndTabFromTheLog, false},
    {"EnterStartsRunsAndTheFocusComesBack", &EnterStartsRunsAndTheFocusComesBack, false},
    {"MenuLettersAndTheAboutBox", &MenuLettersAndTheAboutBox, false},
    {"ShiftF10OpensTheLogMenu", &ShiftF10OpensTheLogMenu, false},
    {"SmallWindowAndTypingIntoAField", &SmallWindowAndTypingIntoAField, false},
    {"Utf16ConfigShownAndSavedBack", &Utf16ConfigShownAndSavedBack, false},
    {"HelpOpensTheManual", &HelpOpensTheManual, false},
    {"ExampleRunOverThreeAddresses", &ExampleRunOverThreeAddresses, true},
    {"LogKeepsGrowingUnderModalWindows", &LogKeepsGrowingUnderModalWindows, true},
    {"CensusOfTheDefaultBus", &CensusOfTheDefaultBus, true},
    {"RetryFailedFromTheKeyboard", &RetryFailedFromTheKeyboard, true},
    {"BenchOfFourBuses", &BenchOfFourBuses, true, true},
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::wstring a = argv[i];
    const std::string next = i + 1 < argc ? Narrow(argv[i + 1]) : std::string();
    if (a == L"--port") g_port = next, ++i;
    else if (a == L"--shots") g_shots = next, ++i;
    else if (a == L"--log-out") g_logOut = next, ++i;
    else if (a == L"--only") only = next, ++i;
    else if (a == L"--bench") g_bench = SplitPortList(next), ++i;
    else {
      std::printf("usage: winui_tests [--port COMn] [--bench COMa;COMb;COMc;COMd] [--shots DIR] [--log-out FILE] [--only CASE]\n");
      return 2;
    }
  }
  // The Windows test stage names its mapped port for every test program this way.
  if (g_port.empty()) {
    wchar_t env[64] = {};
    if (GetEnvironmentVariableW(L"SEEDFLASH_WIN_TEST_PORT", env, 64) > 0) g_port = Narrow(env);
  }
  if (g_bench.empty()) {
    wchar_t env[256] = {};
    if (GetEnvironmentVariableW(L"SEEDFLASH_WIN_BENCH_PORTS", env, 256) > 0) g_bench = SplitPortList(Narrow(env));
  }
  SetMainThread();
  INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES | ICC_PROGRESS_CLASS |
                                            ICC_UPDOWN_CLASS | ICC_BAR_CLASSES};
  InitCommonControlsEx(&icc);

  int skipped = 0;
  for (const sCase& c : kCases) {
    if (!only.empty() && only != c.name) continue;
    if (c.needsBus && g_port.empty()) {
      std::printf("[ SKIP ] %s: no --port with a sensor bus behind it\n", c.name);
      ++skipped;
      continue;
    }
    if (c.needsBench && g_bench.size() != 4) {
      std::printf("[ SKIP ] %s: no --bench with four sensor buses behind its ports\n", c.name);
      ++skipped;
      continue;
    }
    std::printf("[ RUN  ] %s\n", c.name);
    std::fflush(stdout);
    const int before = g_failures;
    c.fn();
    CancelProbes();
    DrainQuit();
    std::printf("[ %s ] %s\n", g_failures == before ? " OK " : "FAIL", c.name);
    std::fflush(stdout);
  }
  std::printf("%d failure(s), %d case(s) skipped\n", g_failures, skipped);
  return g_failures ? 1 : 0;
}
