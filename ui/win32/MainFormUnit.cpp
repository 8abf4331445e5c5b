#include "MainFormUnit.h"

#include <algorithm>
#include <commdlg.h>
#include <cwchar>
#include <iterator>
#include <shellapi.h>

#include <utility>

#include "BenchFormUnit.h"
#include "SettingsFormUnit.h"
#include "common/AboutUnit.h"
#include "common/FwFileUnit.h"
#include "common/GlobalsUnit.h"
#include "common/PlatformUnit.h"
#include "common/ThreadUnit.h"
#include "common/UiRulesUnit.h"

TMainForm* MainForm = nullptr;
const wchar_t* const kMainFormClass = L"SeedflashMainForm";

namespace {
// Client area of the design at 96 dpi; anchored controls keep their distances to its edges.
constexpr int kDesignWidth = 584;
constexpr int kDesignHeight = 342;
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = WS_EX_CONTROLPARENT;
}  // namespace

TMainForm::~TMainForm() {
  if (hwnd_) DestroyWindow(hwnd_);
  if (LogRichEditPopupMenu) DestroyMenu(LogRichEditPopupMenu);
  if (accel_) {
    SetWindowAccelerators(nullptr, nullptr);
    DestroyAcceleratorTable(accel_);
  }
  if (font_) DeleteObject(font_);
  if (MainForm == this) MainForm = nullptr;
}

bool TMainForm::Create() {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  static const bool registered = RegisterFormClass(
      kMainFormClass, &TMainForm::WndProc,
      static_cast<HICON>(LoadImageW(inst, L"MAINICON", IMAGE_ICON, 0, 0, LR_DEFAULTSIZE)),
      static_cast<HICON>(LoadImageW(inst, L"MAINICON", IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                    GetSystemMetrics(SM_CYSMICON), 0)));
  if (!registered) return false;

  hwnd_ = CreateWindowExW(kExStyle, kMainFormClass, Widen(kAppCaption).c_str(), kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                          kDesignWidth, kDesignHeight, nullptr, nullptr, inst, this);
  if (!hwnd_) return false;
  dpi_ = WindowDpi(hwnd_);
  BuildMenus();
  BuildControls();
  ApplyFont();
  SetClientSize(hwnd_, Scale(kDesignWidth, dpi_), Scale(kDesignHeight, dpi_), kStyle, kExStyle, true, dpi_);
  Layout();

  LoadProtoSettings();
  std::string caption = kFwUpdateCaption;
  const bool prepared = PrepareFwImage(caption, [this](const std::string& message) {
    MessageBoxW(hwnd_, Widen(message).c_str(), Widen(kAppCaption).c_str(), MB_OK | MB_ICONERROR);
  });
  ShowFwInUse(caption);
  session_.Refresh();
  return prepared;
}

void TMainForm::Show(int showCommand) {
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  RECT r{};
  GetWindowRect(hwnd_, &r);
  const int w = r.right - r.left, h = r.bottom - r.top;
  SetWindowPos(hwnd_, nullptr, work.left + (work.right - work.left - w) / 2, work.top + (work.bottom - work.top - h) / 2,
               0, 0, SWP_NOSIZE | SWP_NOZORDER);
  ShowWindow(hwnd_, showCommand);
  UpdateWindow(hwnd_);
}

void TMainForm::BuildMenus() {
  MainMenu = CreateMenu();
  Menu = CreatePopupMenu();
  AppendMenuW(Menu, MF_STRING, IDM_OPENFW, L"&Открыть файл прошивки…");
  AppendMenuW(Menu, MF_STRING | MF_GRAYED, IDM_EMBEDDEDFW, L"&Вернуться к встроенной прошивке");
  AppendMenuW(Menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(Menu, MF_STRING, IDM_CENSUS, L"Опрос &шины...");
  AppendMenuW(Menu, MF_STRING | MF_GRAYED, IDM_RETRYFAILED, L"&Повторить для неудачных\tCtrl+R");
  AppendMenuW(Menu, MF_STRING, IDM_SETTINGS, L"&Настройки...");
  // The bench's item in the core's words, its letter р (the others' letters taken).
  std::wstring bench = Widen(kBenchMenuCaption);
  if (const std::size_t at = bench.find(L'р'); at != std::wstring::npos) bench.insert(at, 1, L'&');
  AppendMenuW(Menu, MF_STRING, IDM_BENCH, bench.c_str());
  AppendMenuW(Menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(Menu, MF_STRING, IDM_EXIT, L"В&ыход");
  MenuHelp = CreatePopupMenu();
  AppendMenuW(MenuHelp, MF_STRING, IDM_OPENHELP, L"&Помощь\tF1");
  AppendMenuW(MenuHelp, MF_STRING, IDM_ABOUT, L"&О программе");
  AppendMenuW(MainMenu, MF_POPUP, reinterpret_cast<UINT_PTR>(Menu), L"&Меню");
  AppendMenuW(MainMenu, MF_POPUP, reinterpret_cast<UINT_PTR>(MenuHelp), L"&Справка");
  SetMenu(hwnd_, MainMenu);
  ACCEL keys[] = {{FVIRTKEY | FCONTROL, 'R', IDM_RETRYFAILED}};
  accel_ = CreateAcceleratorTableW(keys, 1);
  SetWindowAccelerators(hwnd_, accel_);

  LogRichEditPopupMenu = CreatePopupMenu();
  AppendMenuW(LogRichEditPopupMenu, MF_STRING, IDM_CLEAR, L"&Очистить");
  AppendMenuW(LogRichEditPopupMenu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(LogRichEditPopupMenu, MF_STRING, IDM_SAVELOG, L"Сохранить &журнал…");
  // Until a run or census has records.
  AppendMenuW(LogRichEditPopupMenu, MF_STRING | MF_GRAYED, IDM_SAVEREPORT, L"Сохранить о&тчёт…");
}

void TMainForm::BuildControls() {
  // Created in tab order: log, load button, address, serial box, last address, cancel.
  LogRichEdit.Create(hwnd_, IDC_LOG);
  SetWindowSubclass(LogRichEdit.Handle(), &TMainForm::LogSubclassProc, 1, reinterpret_cast<DWORD_PTR>(this));
  FWUpdateButton = MakeControl(hwnd_, L"BUTTON", Widen(kFwUpdateCaption).c_str(),
                             WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON | BS_MULTILINE, IDC_FWUPDATE);  // Enter in a field starts a run
  DevAddrLabel = MakeControl(hwnd_, L"STATIC", L"Адрес устройства", WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_NOPREFIX, IDC_DEVADDR_LABEL);
  DeviceAddressSpinEdit.Create(hwnd_, IDC_DEVADDR, kDeviceAddressRange, kDefaultDeviceAddress);
  SerialUpgradeCheckBox =
      MakeControl(hwnd_, L"BUTTON", L"серийно до:", WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, IDC_SERIAL);
  SendMessageW(SerialUpgradeCheckBox, BM_SETCHECK, BST_CHECKED, 0);
  DeviceToAddressSpinEdit.Create(hwnd_, IDC_DEVTO, kDeviceToAddressRange, kDefaultDeviceToAddress);
  ProgressBar = MakeControl(hwnd_, PROGRESS_CLASSW, L"", PBS_SMOOTH, IDC_PROGRESS);
  SendMessageW(ProgressBar, PBM_SETRANGE32, 0, 100);
  SendMessageW(ProgressBar, PBM_SETSTEP, 1, 0);
  CancelButton = MakeControl(hwnd_, L"BUTTON", L"Отмена", WS_TABSTOP | BS_PUSHBUTTON, IDC_CANCEL);
  PortLabel = MakeControl(hwnd_, L"STATIC", L"", WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_PATHELLIPSIS,
                        IDC_PORT_LABEL);

  tooltip_ = CreateTooltip(hwnd_);
  for (TSpinEdit* s : {&DeviceAddressSpinEdit, &DeviceToAddressSpinEdit}) {
    AddTooltip(tooltip_, hwnd_, s->Edit(), L"Адресс устройства");
    AddTooltip(tooltip_, hwnd_, s->Buttons(), L"Адресс устройства");
  }
}

void TMainForm::ApplyFont() {
  HFONT old = font_;
  font_ = CreateUiFont(dpi_);
  // Not the log: the font message would restyle every line written so far.
  SetFontOnChildren(hwnd_, font_, LogRichEdit.Handle());
  SendMessageW(tooltip_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  if (old) DeleteObject(old);
}

void TMainForm::Layout() {
  if (!ProgressBar) return;
  auto S = [this](int v) { return Scale(v, dpi_); };
  RECT rc{};
  GetClientRect(hwnd_, &rc);
  const int dw = rc.right - S(kDesignWidth);
  const int dh = rc.bottom - S(kDesignHeight);
  // The label as wide and as tall as its text needs in its font (drawn, it reached past the
  // design's 92 pixels and the field covered its end), centred where the design has it; the row
  // moves right of it rather than cover its end.
  const int labelW = LabelWidth(DevAddrLabel, S(92)), labelH = LabelHeight(DevAddrLabel, S(13));
  const int shift = (std::max)(0, S(8) + labelW + S(4) - S(106));
  MoveWindow(DevAddrLabel, S(8), S(8) - (labelH - S(13)) / 2, labelW, labelH, TRUE);
  DeviceAddressSpinEdit.Place(S(106) + shift, S(5), S(47), S(22));
  MoveWindow(SerialUpgradeCheckBox, S(159) + shift, S(7), S(89), S(17), TRUE);
  DeviceToAddressSpinEdit.Place(S(250) + shift, S(5), S(47), S(22));
  // The bar keeps its width while the gap before the cancel button takes the shift.
  const int squeeze = (std::max)(0, shift - S(4));
  MoveWindow(ProgressBar, S(303) + shift, S(8), S(192) + dw - squeeze, S(16), TRUE);
  MoveWindow(CancelButton, S(501) + dw, S(3), S(75), S(25), TRUE);
  MoveWindow(FWUpdateButton, S(8), S(41), S(353), S(40), TRUE);
  // The bench's ports in two lines where one is too short for them; one port keeps its line,
  // a long name shortened in its middle.
  const bool wrap = !CWindowSession::BenchPorts().empty() && LabelWidth(PortLabel, 0) > S(207) + dw;
  const LONG_PTR style = GetWindowLongPtrW(PortLabel, GWL_STYLE) & ~static_cast<LONG_PTR>(SS_TYPEMASK | SS_ELLIPSISMASK);
  SetWindowLongPtrW(PortLabel, GWL_STYLE, style | (wrap ? SS_LEFT : SS_LEFTNOWORDWRAP | SS_PATHELLIPSIS));
  const int portH = 2 * LabelHeight(PortLabel, S(13));
  if (wrap) MoveWindow(PortLabel, S(369), S(61) - portH / 2, S(207) + dw, portH, TRUE);
  else MoveWindow(PortLabel, S(369), S(53), S(207) + dw, S(17), TRUE);
  // The bench's rows, two ports a row, between the load button and the log.
  const int cellW = (S(kDesignWidth) + dw - S(24)) / 2;
  for (std::size_t i = 0; i < BusRows.size(); ++i) {
    const sBusRow& row = BusRows[i];
    const int x = S(8) + static_cast<int>(i % 2) * (cellW + S(8));
    const int y = S(92) + static_cast<int>(i / 2) * S(20);
    const int nameW = (std::min)(LabelWidth(row.Name, S(40)), cellW / 3);
    const int stateW = (std::min)(LabelWidth(row.State, S(86)), cellW / 3);
    const int nameH = LabelHeight(row.Name, S(13));
    MoveWindow(row.Name, x, y + (S(16) - nameH) / 2, nameW, nameH, TRUE);
    MoveWindow(row.Bar, x + nameW + S(4), y, cellW - nameW - stateW - S(8), S(16), TRUE);
    MoveWindow(row.State, x + cellW - stateW, y + (S(16) - nameH) / 2, stateW, nameH, TRUE);
  }
  const int bench = BusRowsHeight();
  MoveWindow(LogRichEdit.Handle(), 0, S(96) + bench, S(kDesignWidth) + dw, S(246) + dh - bench, TRUE);
}

int TMainForm::BusRowsHeight() const {
  return static_cast<int>((BusRows.size() + 1) / 2) * Scale(20, dpi_) + (BusRows.empty() ? 0 : Scale(4, dpi_));
}

// --- IWindowView ------------------------------------------------------------------------

void TMainForm::ParkFocus() {
  // The log holds the keyboard during the run; it goes back where it was afterwards.
  const bool active = GetActiveWindow() == hwnd_;
  const HWND f = active ? GetFocus() : focus_;
  runFocus_ = nullptr;
  for (HWND h : {FWUpdateButton, DeviceAddressSpinEdit.Edit(), SerialUpgradeCheckBox, DeviceToAddressSpinEdit.Edit()})
    if (f == h) runFocus_ = h;
  if (runFocus_ && active) SetFocus(LogRichEdit.Handle());
  else if (runFocus_) focus_ = LogRichEdit.Handle();
}

void TMainForm::ShowControls(const sWindowControls& c) {
  DeviceAddressSpinEdit.Enable(c.Inputs);
  DeviceToAddressSpinEdit.Enable(c.Inputs);
  EnableWindow(SerialUpgradeCheckBox, c.Inputs);
  EnableWindow(FWUpdateButton, c.Inputs);
  const std::pair<int, bool> items[] = {{IDM_CENSUS, c.Census},
                                        {IDM_OPENFW, c.OpenFw},
                                        {IDM_EMBEDDEDFW, c.EmbeddedFw},
                                        {IDM_RETRYFAILED, c.RetryFailed}};
  for (const auto& [id, on] : items) EnableMenuItem(Menu, id, MF_BYCOMMAND | (on ? MF_ENABLED : MF_GRAYED));
  // Another choice of ports waits for the run to end: its progresses belong to the ports it has.
  EnableMenuItem(Menu, IDM_BENCH, MF_BYCOMMAND | (c.Inputs ? MF_ENABLED : MF_GRAYED));
  EnableMenuItem(LogRichEditPopupMenu, IDM_SAVEREPORT, MF_BYCOMMAND | (c.SaveReport ? MF_ENABLED : MF_GRAYED));
}

void TMainForm::GiveFocusBack() {
  const HWND back = runFocus_ ? runFocus_ : FWUpdateButton;
  const bool moved = runFocus_ != nullptr;
  runFocus_ = nullptr;
  // Lost (the cancel button hid or disabled itself) or parked in the log by the run: back to
  // where it was. A reader who moved on to another control keeps their place.
  auto lost = [&](HWND f) {
    return !f || f == hwnd_ || !IsWindowVisible(f) || !IsWindowEnabled(f) || (moved && f == LogRichEdit.Handle());
  };
  if (GetActiveWindow() == hwnd_) {
    if (lost(GetFocus())) SetFocus(back);
  } else if (lost(focus_)) {
    focus_ = back;  // taken when the window is active again
  }
}

void TMainForm::ShowPort(const std::string& text) {
  SetWindowTextW(PortLabel, Widen(text).c_str());
  Layout();  // several ports may need a second line
  InvalidateRect(PortLabel, nullptr, TRUE);
}

void TMainForm::ShowBuses(const std::vector<std::string>& ports) {
  for (const sBusRow& row : BusRows)
    for (HWND h : {row.Name, row.Bar, row.State}) DestroyWindow(h);
  BusRows.clear();
  int id = IDC_BUS_FIRST;
  for (const std::string& port : ports) {
    sBusRow row;
    row.Name = MakeControl(hwnd_, L"STATIC", Widen(port).c_str(), WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_NOPREFIX, id++);
    row.Bar = MakeControl(hwnd_, PROGRESS_CLASSW, L"", WS_VISIBLE | PBS_SMOOTH, id++);
    SendMessageW(row.Bar, PBM_SETRANGE32, 0, 100);
    row.State = MakeControl(hwnd_, L"STATIC", Widen(BusStateText(eBusState::Running)).c_str(),
                          WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_NOPREFIX, id++);
    for (HWND h : {row.Name, row.State}) SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    BusRows.push_back(row);
  }
  Layout();
  RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void TMainForm::SetBusProgress(int bus, int percent) {
  if (bus < 0 || static_cast<std::size_t>(bus) >= BusRows.size()) return;
  SendMessageW(BusRows[static_cast<std::size_t>(bus)].Bar, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
}

void TMainForm::SetBusState(int bus, eBusState state) {
  if (bus < 0 || static_cast<std::size_t>(bus) >= BusRows.size()) return;
  sBusRow& row = BusRows[static_cast<std::size_t>(bus)];
  row.Shown = state;
  SetWindowTextW(row.State, Widen(BusStateText(state)).c_str());
  // A bus that failed somewhere shows it on its bar too, where the system draws bar states.
  const bool bad = state == eBusState::Failed || state == eBusState::PortFailed;
  SendMessageW(row.Bar, PBM_SETSTATE, bad ? PBST_ERROR : PBST_NORMAL, 0);
  Layout();  // the word may need more room
  InvalidateRect(row.State, nullptr, TRUE);
}

void TMainForm::SetProgressVisible(bool visible) { ShowWindow(ProgressBar, visible ? SW_SHOWNA : SW_HIDE); }
void TMainForm::SetProgress(int percent) { SendMessageW(ProgressBar, PBM_SETPOS, static_cast<WPARAM>(percent), 0); }
void TMainForm::SetCancelVisible(bool visible) { ShowWindow(CancelButton, visible ? SW_SHOWNA : SW_HIDE); }
void TMainForm::SetCancelEnabled(bool enabled) { EnableWindow(CancelButton, enabled); }
void TMainForm::ProcessMessages() { PumpPendingMessages(); }

// --- Handlers ---------------------------------------------------------------------------

sAddressInputs TMainForm::AddressInputs() {
  // Text still being typed counts as left: bring it into range first.
  DeviceAddressSpinEdit.Normalize();
  DeviceToAddressSpinEdit.Normalize();
  const bool serial = SendMessageW(SerialUpgradeCheckBox, BM_GETCHECK, 0, 0) == BST_CHECKED;
  return {DeviceAddressSpinEdit.Value(), DeviceToAddressSpinEdit.Value(), serial};
}

void TMainForm::FWUpdateButtonClick() { session_.Load(AddressInputs()); }

void TMainForm::MenuRetryFailedClick() { session_.RetryFailed(); }

void TMainForm::MenuCensusClick() {
  if (!session_.Running()) session_.Census(AddressInputs());
}

// --- Saving the log and the report --------------------------------------------------------

bool TMainForm::SaveLogTo(const std::string& path, bool html) const {
  return WriteLogFile(path, LogRichEdit.Pieces(), html);
}

bool TMainForm::SaveReportTo(const std::string& path) const { return session_.SaveReport(path); }

namespace {
std::wstring StampedName(const wchar_t* prefix, const wchar_t* ext) {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  wchar_t buf[64];
  swprintf(buf, 64, L"%ls%04u%02u%02u-%02u%02u%02u.%ls", prefix, t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
           t.wSecond, ext);
  return buf;
}
}  // namespace

std::string TMainForm::AskSavePath(const wchar_t* title, const wchar_t* filter, const std::wstring& name,
                                   const wchar_t* ext, DWORD* filterIndex) {
  wchar_t file[MAX_PATH * 4] = {};
  lstrcpynW(file, name.c_str(), static_cast<int>(std::size(file)));
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.hwndOwner = hwnd_;
  ofn.lpstrFilter = filter;
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file;
  ofn.nMaxFile = static_cast<DWORD>(std::size(file));
  ofn.lpstrInitialDir = saveDir_.empty() ? nullptr : saveDir_.c_str();
  ofn.lpstrTitle = title;
  ofn.lpstrDefExt = ext;
  ofn.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
  if (!GetSaveFileNameW(&ofn)) return {};
  saveDir_.assign(file, ofn.nFileOffset);
  if (filterIndex) *filterIndex = ofn.nFilterIndex;
  return Narrow(file);
}

void TMainForm::ReportSaveFailure(const std::string& path) {
  MessageBoxW(hwnd_, Widen("Не удалось записать файл:\n" + path).c_str(), L"Сохранение", MB_OK | MB_ICONWARNING);
}

void TMainForm::MenuItemSaveLogClick() {
  static const wchar_t kFilter[] = L"Текст UTF-8 (*.txt)\0*.txt\0HTML с цветами (*.html)\0*.html\0";
  DWORD chosen = 1;
  const std::string path =
      AskSavePath(L"Сохранить журнал", kFilter, StampedName(L"seedflash-log-", L"txt"), L"txt", &chosen);
  if (path.empty()) return;
  // The type chosen names the file: HTML into a name the dialog left as .txt becomes .html.
  const std::string target = LogSavePath(path, chosen == 2);
  if (!SaveLogTo(target, IsHtmlPath(target))) ReportSaveFailure(target);
}

void TMainForm::MenuItemSaveReportClick() {
  if (LastRecords.empty()) return;
  static const wchar_t kFilter[] = L"Отчёт CSV (*.csv)\0*.csv\0";
  const std::string path =
      AskSavePath(L"Сохранить отчёт", kFilter, StampedName(L"seedflash-report-", L"csv"), L"csv", nullptr);
  if (path.empty()) return;
  if (!SaveReportTo(path)) ReportSaveFailure(path);
}

void TMainForm::CancelButtonClick() { session_.Cancel(); }

void TMainForm::MenuSettingsClick() {
  if (SettingsForm) SettingsForm->ShowModal();
  session_.Refresh();  // a change of port or settings withdraws the second pass
}

void TMainForm::MenuBenchClick() {
  if (session_.Running() || !BenchForm) return;
  BenchForm->ShowModal();
  session_.Refresh();  // the port label, the progresses and the second pass follow the choice
}

void TMainForm::MenuExitClick() { SendMessageW(hwnd_, WM_CLOSE, 0, 0); }

void TMainForm::MenuItemClearClick() { LogRichEdit.Clear(); }

void TMainForm::MenuAboutClick() {
  MessageBoxW(hwnd_, Widen(AboutText()).c_str(), L"О программе", MB_OK | MB_ICONINFORMATION);
}

std::string TMainForm::HelpTarget() {
  const std::string dir = ExeDir() + "help\\";
  const std::string index = dir + "index.html";
  const DWORD file = GetFileAttributesW(Widen(index).c_str());
  if (file != INVALID_FILE_ATTRIBUTES && !(file & FILE_ATTRIBUTE_DIRECTORY)) return index;
  const DWORD attr = GetFileAttributesW(Widen(dir).c_str());
  if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) return dir;
  return {};
}

void TMainForm::MenuOpenHelpClick(HWND over) {
  if (!over) over = hwnd_;
  // The manual in the browser; a folder without it in the file browser. Where there is none,
  // or nothing opens it, the technician is told where it should be.
  const std::string target = HelpTarget();
  std::string text;
  if (target.empty())
    text = HelpMissingText(ExeDir() + "help\\index.html");
  else if (reinterpret_cast<INT_PTR>(ShellExecuteW(over, L"open", Widen(target).c_str(), nullptr, nullptr,
                                                   SW_SHOWDEFAULT)) <= 32)
    text = HelpNotOpenedText(target);
  if (!text.empty()) MessageBoxW(over, Widen(text).c_str(), L"Справка", MB_OK | MB_ICONWARNING);
}

// --- Firmware file ----------------------------------------------------------------------

void TMainForm::ShowFwInUse(const std::string& caption) {
  std::string text;
  for (char c : caption) {
    if (c == '\n') text += '\r';
    text += c;
  }
  SetWindowTextUtf8(FWUpdateButton, text);
}

bool TMainForm::OpenFwFile(const std::string& path) {
  std::string caption = kFwUpdateCaption, error;
  if (!session_.UseFile(path, caption, error)) {
    MessageBoxW(hwnd_, Widen(error).c_str(), L"Открыть файл прошивки", MB_OK | MB_ICONWARNING);
    return false;
  }
  ShowFwInUse(caption);
  return true;
}

void TMainForm::MenuOpenFwFileClick() {
  wchar_t file[MAX_PATH * 4] = {};
  static const wchar_t kFilter[] = L"Файлы прошивки (*.bin)\0*.bin\0Все файлы (*)\0*.*\0";
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.hwndOwner = hwnd_;
  ofn.lpstrFilter = kFilter;
  ofn.lpstrFile = file;
  ofn.nMaxFile = static_cast<DWORD>(std::size(file));
  ofn.lpstrInitialDir = fwDir_.empty() ? nullptr : fwDir_.c_str();
  ofn.lpstrTitle = L"Открыть файл прошивки";
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
  if (!GetOpenFileNameW(&ofn)) return;
  fwDir_.assign(file, ofn.nFileOffset);
  OpenFwFile(Narrow(file));
}

void TMainForm::MenuEmbeddedFwClick() {
  std::string caption = kFwUpdateCaption, error;
  if (!session_.UseEmbedded(caption, error)) return;
  ShowFwInUse(caption);
}

bool TMainForm::FormCloseQuery() const { return session_.MayClose(); }

// --- Messages ---------------------------------------------------------------------------

LRESULT CALLBACK TMainForm::WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = static_cast<TMainForm*>(WindowObject(hwnd, msg, lParam));
  if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
  if (msg == WM_NCCREATE) self->hwnd_ = hwnd;
  return self->OnMessage(msg, wParam, lParam);
}

LRESULT CALLBACK TMainForm::LogSubclassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                            DWORD_PTR self) {
  switch (msg) {
    case WM_CONTEXTMENU:
      reinterpret_cast<TMainForm*>(self)->ShowLogMenu(lParam);
      return 0;
    case WM_GETDLGCODE:
      // A multi-line rich edit asks for every key, Tab and Esc included, and turns Esc into a
      // close of the window. The log is read-only: it takes the arrows and characters (for
      // scrolling and copying) and leaves Tab, Enter and Esc to the window's dialog keys.
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      // Shift+F10: the log's menu, where the system does not send WM_CONTEXTMENU for it.
      if (wParam == VK_F10 && GetKeyState(VK_SHIFT) < 0) {
        reinterpret_cast<TMainForm*>(self)->ShowLogMenu(-1);
        return 0;
      }
      if (wParam == VK_ESCAPE) return 0;  // never a close, whatever path the key took
      break;
    case WM_CHAR:
      if (wParam == VK_ESCAPE) return 0;
      break;
    default:
      break;
  }
  return DefSubclassProc(hwnd, msg, wParam, lParam);
}

void TMainForm::ShowLogMenu(LPARAM where) {
  POINT pt{static_cast<short>(LOWORD(where)), static_cast<short>(HIWORD(where))};
  if (where == -1) {  // from the keyboard: at the log's top left corner
    pt = POINT{Scale(8, dpi_), Scale(8, dpi_)};
    ClientToScreen(LogRichEdit.Handle(), &pt);
  }
  TrackPopupMenu(LogRichEditPopupMenu, TPM_LEFTALIGN | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd_, nullptr);
}

LRESULT TMainForm::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  HWND const self = hwnd_;
  switch (msg) {
    case WM_APP_SYNC:
      CheckSynchronize();
      return 0;
    case WM_APP_FKEY:
      if (wParam != VK_F1) return 0;
      MenuOpenHelpClick(reinterpret_cast<HWND>(lParam));  // a dialog's F1 names the dialog
      return 1;
    case WM_COMMAND: {
      if (DeviceAddressSpinEdit.OnCommand(wParam, lParam) || DeviceToAddressSpinEdit.OnCommand(wParam, lParam))
        return 0;
      const int id = LOWORD(wParam);
      const int code = HIWORD(wParam);
      if (lParam && code != BN_CLICKED) break;
      switch (id) {
        case IDC_FWUPDATE: FWUpdateButtonClick(); return 0;
        case IDC_CANCEL: CancelButtonClick(); return 0;
        case IDM_SETTINGS: MenuSettingsClick(); return 0;
        case IDM_BENCH: MenuBenchClick(); return 0;
        case IDM_EXIT: MenuExitClick(); return 0;
        case IDM_CLEAR: MenuItemClearClick(); return 0;
        case IDM_ABOUT: MenuAboutClick(); return 0;
        case IDM_OPENHELP: MenuOpenHelpClick(); return 0;
        case IDM_OPENFW: MenuOpenFwFileClick(); return 0;
        case IDM_EMBEDDEDFW: MenuEmbeddedFwClick(); return 0;
        case IDM_CENSUS: MenuCensusClick(); return 0;
        case IDM_SAVELOG: MenuItemSaveLogClick(); return 0;
        case IDM_SAVEREPORT: MenuItemSaveReportClick(); return 0;
        case IDM_RETRYFAILED: MenuRetryFailedClick(); return 0;
        default: break;
      }
      break;
    }
    case WM_NOTIFY: {
      LRESULT result = 0;
      if (DeviceAddressSpinEdit.OnNotify(lParam, &result) || DeviceToAddressSpinEdit.OnNotify(lParam, &result))
        return result;
      break;
    }
    case WM_ACTIVATE:
      if (LOWORD(wParam) == WA_INACTIVE) {
        if (HWND f = GetFocus(); f && IsChild(self, f)) focus_ = f;
      } else {
        SetFocus(focus_ && IsWindowEnabled(focus_) ? focus_ : LogRichEdit.Handle());
      }
      return 0;
    case WM_CTLCOLORSTATIC: {
      // The word after a bus's bar: green when all went well, red when something failed.
      const HWND from = reinterpret_cast<HWND>(lParam);
      for (const sBusRow& row : BusRows) {
        if (from != row.State || row.Shown == eBusState::Running) continue;
        HDC dc = reinterpret_cast<HDC>(wParam);
        SetTextColor(dc, row.Shown == eBusState::Good ? RGB(0, 128, 0) : RGB(255, 0, 0));
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
      }
      break;
    }
    case WM_SIZE:
      Layout();
      return 0;
    case WM_GETMINMAXINFO: {
      // The design's client area is the least the controls fit in.
      const SIZE least = OuterSize(Scale(kDesignWidth, dpi_), Scale(kDesignHeight, dpi_), kStyle, kExStyle, true, dpi_);
      auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
      info->ptMinTrackSize = POINT{least.cx, least.cy};
      return 0;
    }
    case DM_GETDEFID: {
      // Enter: the focused push button, otherwise the load button (the dialog keys do nothing
      // with it while it is disabled).
      const int id = GetFocus() == CancelButton ? IDC_CANCEL : IDC_FWUPDATE;
      return MAKELRESULT(id, DC_HASDEFID);
    }
    case WM_DPICHANGED: {
      dpi_ = HIWORD(wParam);
      ApplyFont();
      MoveToSuggestedRect(hwnd_, lParam);
      Layout();
      return 0;
    }
    case WM_CLOSE:
      // Refused without a word while a run is in progress.
      if (FormCloseQuery()) DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      hwnd_ = nullptr;
      break;
    default:
      break;
  }
  return DefWindowProcW(self, msg, wParam, lParam);
}
