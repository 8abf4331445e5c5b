/*
 * Runs the modal settings dialog: it fills its controls from the current settings, lets the user
 * edit them, and stores and saves them on OK. Create builds the window once, hidden, and each
 * ShowModal refills the same window before showing it, so edits dropped by a cancel do not come
 * back. Closing only raises done_, the flag handed to RunModal; the window itself stays until the
 * destructor or its owner destroys it. Coordinates are kept for 96 dpi and scaled by dpi_ in
 * Layout, which runs again with a new font when the dpi changes.
 */
#include "SettingsFormUnit.h"

#include <vector>

#include "ResourceIds.h"
#include "common/GlobalsUnit.h"
#include "link/ComPortUnit.h"

// The destructor resets it to null if it still points to the form being destroyed.
TSettingsForm* SettingsForm = nullptr;

namespace {
const wchar_t* const kClass = L"SeedflashSettingsForm";
constexpr int kWidth = 353, kHeight = 273;  // client area at 96 dpi
// There is no WS_VISIBLE, so the controls can be built and placed before anything is seen.
constexpr DWORD kStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;

// Position and size in 96 dpi units of the client area; w goes through LabelWidth, which settles
// the final width.
struct sLabelPlace {
  const wchar_t* text;
  int x, y, w, h;
};
// Label1 .. Label6 in id order; each stands left of the field of the same row.
const sLabelPlace kLabels[6] = {
    {L"Количество попыток:", 8, 68, 111, 13},
    {L"Modbus \"End Of Frame\" (мС)", 8, 105, 138, 13},
    {L"Bootloader \"End Of Frame\" (мС)", 8, 128, 153, 13},
    {L"Таймаут для базовых комманд протокола (мС)", 8, 170, 237, 13},
    {L"Таймаут на рассчет CRC прошивки (мС)", 8, 216, 201, 13},  // Label5
    {L"Таймаут на запись страницы (мС)", 8, 193, 170, 13},      // Label6
};
// Top of each numeric field, in the order of the settings.
const int kSpinTops[kSettingsFieldCount] = {65, 102, 125, 167, 190, 213};
}  // namespace

// The window goes first because its controls still use the font and the pictures. If the owner has
// already taken the window down, WM_NCDESTROY has cleared hwnd_ and it is not destroyed twice.
TSettingsForm::~TSettingsForm() {
  if (hwnd_) DestroyWindow(hwnd_);
  if (pictures_) ImageList_Destroy(pictures_);
  if (font_) DeleteObject(font_);
  if (SettingsForm == this) SettingsForm = nullptr;
}

// False when the window class cannot be registered or the window cannot be made. The owner
// supplies the dpi here and is the window ShowModal centres over.
bool TSettingsForm::Create(HWND owner) {
  owner_ = owner;
  HINSTANCE inst = GetModuleHandleW(nullptr);
  // Registered once per process; the result is remembered, so later forms share the class and a
  // failure is not tried again.
  static const bool registered = RegisterFormClass(kClass, &TSettingsForm::WndProc);
  if (!registered) return false;
  // The size given here is provisional, since it counts the frame; SetClientSize below sets the
  // real one. Passing this lets WndProc find the object from the first creation message.
  hwnd_ = CreateWindowExW(kExStyle, kClass, L"Настройки", kStyle, 0, 0, kWidth, kHeight, owner, nullptr, inst, this);
  if (!hwnd_) return false;
  dpi_ = WindowDpi(owner ? owner : hwnd_);

  // Created in tab order: the six numbers, the buttons, the port, the switches (fast mode
  // then moved among the numbers). The labels and the refresh button take no focus.
  for (int i = 0; i < kSettingsFieldCount; ++i) {
    // The last two labels are stored in id order, not row order. Row 4, with its field at 190,
    // takes kLabels[5] at 193; row 5, at 213, takes kLabels[4] at 216. labels_ keeps the id order,
    // so Layout can pair it with kLabels directly.
    static const int labelOfRow[kSettingsFieldCount] = {0, 1, 2, 3, 5, 4};
    const sLabelPlace& l = kLabels[labelOfRow[i]];
    labels_[labelOfRow[i]] =
        MakeChild(hwnd_, L"STATIC", l.text, SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_NOTIFY, IDC_LABEL1 + labelOfRow[i]);
    // Ids go up by two per row, so row 3 starts at IDC_TRYCNT + 6. The row number also picks the
    // entry of kSettingsFields, so both orders must agree.
    Spins[static_cast<std::size_t>(i)].Create(hwnd_, IDC_TRYCNT + 2 * i, kSettingsFields[i].Range,
                                              kSettingsFields[i].Default);
  }
  OkButton = MakeChild(hwnd_, L"BUTTON", L"Сохранить", WS_TABSTOP | BS_DEFPUSHBUTTON, IDOK);
  CancelButton = MakeChild(hwnd_, L"BUTTON", L"Отмена", WS_TABSTOP | BS_PUSHBUTTON, IDCANCEL);
  DefaultsButton = MakeChild(hwnd_, L"BUTTON", L"По умолчанию", WS_TABSTOP | BS_PUSHBUTTON, IDC_DEFAULTS);
  PortComboBox = MakeChild(hwnd_, L"COMBOBOX", L"", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL, IDC_PORT);
  RefreshSpeedButton = MakeChild(hwnd_, L"BUTTON", L"", BS_OWNERDRAW, IDC_REFRESH);
  DebugLogCheckBox =
      MakeChild(hwnd_, L"BUTTON", L"Вывод отладочных данных", WS_TABSTOP | BS_AUTOCHECKBOX, IDC_DEBUGLOG);
  TraceFramesCheckBox =
      MakeChild(hwnd_, L"BUTTON", L"Трасса обмена в файл", WS_TABSTOP | BS_AUTOCHECKBOX, IDC_TRACEFRAMES);
  FastModeCheckBox = MakeChild(hwnd_, L"BUTTON", L"Быстрый режим", WS_TABSTOP | BS_AUTOCHECKBOX, IDC_FASTMODE);
  // Tab reaches fast mode where it sits, right after the end-of-frame gaps it is about.
  SetWindowPos(FastModeCheckBox, Spins[kBlEofField].Buttons(), 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  EofWarningLabel =
      MakeChild(hwnd_, L"STATIC", L"Опасно для USB-адаптеров", SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_NOTIFY, IDC_EOFWARNING);
  // Stays hidden until UpdateEofWarning finds the gaps in the fields risky.
  ShowWindow(EofWarningLabel, SW_HIDE);

  pictures_ = ImageList_Create(15, 15, ILC_COLOR24 | ILC_MASK, 2, 0);
  // The order fixes the picture indexes DrawRefreshButton uses: 0 for normal, 1 for disabled.
  for (int id : {IDB_REFRESH, IDB_REFRESH_DISABLED}) {
    HBITMAP bmp = static_cast<HBITMAP>(LoadImageW(inst, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    if (bmp) {
      // The list keeps its own copy, so the bitmap can be deleted right after.
      ImageList_AddMasked(pictures_, bmp, RGB(255, 0, 255));  // magenta is transparent
      DeleteObject(bmp);
    }
  }

  tooltip_ = CreateTooltip(hwnd_);
  AddTooltip(tooltip_, hwnd_, labels_[0], L"Количество попыток для команд которые завершились неудачно");
  AddTooltip(tooltip_, hwnd_, PortComboBox, L"Порт");
  AddTooltip(tooltip_, hwnd_, TraceFramesCheckBox,
             L"Каждый запуск пишет все кадры обмена с датчиками в файл рядом с программой; журнал скажет, где он");
  AddTooltip(tooltip_, hwnd_, FastModeCheckBox,
             L"Ответ принимается, как только он полон, а загрузчик используется, как только ответит. Выключено: "
             L"обычные паузы протокола");
  // The tip's text is set once, for two gaps of 0; later changes to the fields only show or hide
  // the label.
  AddTooltip(tooltip_, hwnd_, EofWarningLabel, Widen(EofTimeoutWarning(0, 0)).c_str());
  // The combo box's inner edit covers most of it and gets the mouse itself, so it needs the same
  // tip. cbSize must be set before the call.
  COMBOBOXINFO info{};
  info.cbSize = sizeof(info);
  if (GetComboBoxInfo(PortComboBox, &info) && info.hwndItem) AddTooltip(tooltip_, hwnd_, info.hwndItem, L"Порт");

  ApplyFont();
  SetClientSize(hwnd_, Scale(kWidth, dpi_), Scale(kHeight, dpi_), kStyle, kExStyle, false, dpi_);
  Layout();
  return true;
}

// The controls use the font without owning it, so the old one is deleted only after they have the
// new one. The tooltip is a popup, not a child, and has to be told separately.
void TSettingsForm::ApplyFont() {
  HFONT old = font_;
  font_ = CreateUiFont(dpi_);
  SetFontOnChildren(hwnd_, font_);
  SendMessageW(tooltip_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  if (old) DeleteObject(old);
}

// Places everything from dpi_ alone, so it can be repeated at will. The refresh button touches the
// port box: 8 + 65 = 73. The fields and the Cancel button both end at 345, 8 short of the client
// width.
void TSettingsForm::Layout() {
  auto S = [this](int v) { return Scale(v, dpi_); };
  MoveWindow(PortComboBox, S(8), S(8), S(65), S(200), TRUE);  // the height includes the list
  MoveWindow(RefreshSpeedButton, S(73), S(8), S(21), S(21), TRUE);
  MoveWindow(DebugLogCheckBox, S(8), S(45), S(169), S(17), TRUE);
  MoveWindow(TraceFramesCheckBox, S(183), S(45), S(162), S(17), TRUE);
  MoveWindow(FastModeCheckBox, S(8), S(149), S(169), S(17), TRUE);
  MoveWindow(EofWarningLabel, S(183), S(149), S(162), S(17), TRUE);
  for (int i = 0; i < 6; ++i) {
    const sLabelPlace& l = kLabels[i];
    MoveWindow(labels_[i], S(l.x), S(l.y), LabelWidth(labels_[i], S(l.w)), S(l.h), TRUE);
  }
  for (int i = 0; i < kSettingsFieldCount; ++i) Spins[static_cast<std::size_t>(i)].Place(S(263), S(kSpinTops[i]), S(82), S(22));
  MoveWindow(DefaultsButton, S(8), S(240), S(97), S(25), TRUE);
  MoveWindow(OkButton, S(189), S(241), S(75), S(25), TRUE);
  MoveWindow(CancelButton, S(270), S(241), S(75), S(25), TRUE);
}

// Returns once the dialog is closed; a call made while it is already up does nothing. The controls
// are filled before the window appears.
void TSettingsForm::ShowModal() {
  if (showing_) return;
  FormShow();
  // Centred over the main window.
  CenterOver(hwnd_, owner_);
  showing_ = true;
  // The last closing left this true, so it must be lowered before RunModal gets it.
  done_ = false;
  RunModal(hwnd_, owner_, &done_);
  showing_ = false;
}

void TSettingsForm::Close() { done_ = true; }

void TSettingsForm::ListPorts() {
  // Refilling keeps the text typed so far.
  const std::string typed = WindowTextUtf8(PortComboBox);
  std::vector<std::string> ports;
  ListComPorts(ports);
  // This clears the edit text along with the list, hence the copy taken above and put back at the
  // end.
  SendMessageW(PortComboBox, CB_RESETCONTENT, 0, 0);
  HDC dc = GetDC(PortComboBox);
  // A fresh DC carries the system font; the names must be measured in the font the list shows. A
  // widest name of 120 pixels gives a list of 144 at 96 dpi.
  HGDIOBJ oldFont = SelectObject(dc, font_);
  int widest = 0;
  for (const std::string& p : ports) {
    const std::wstring name = Widen(p);
    SendMessageW(PortComboBox, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    SIZE sz{};
    GetTextExtentPoint32W(dc, name.c_str(), static_cast<int>(name.size()), &sz);
    if (sz.cx > widest) widest = sz.cx;
  }
  // The old font goes back before the release, so that font_ is not left selected in a DC when
  // ApplyFont later deletes it.
  SelectObject(dc, oldFont);
  ReleaseDC(PortComboBox, dc);
  // Long names show whole in the drop-down list.
  SendMessageW(PortComboBox, CB_SETDROPPEDWIDTH, static_cast<WPARAM>(widest + Scale(24, dpi_)), 0);
  SetWindowTextUtf8(PortComboBox, typed);
}

void TSettingsForm::FormShow() {
  ListPorts();
  // Comes after ListPorts, which puts the previous text back. A configured port that is not in the
  // list still shows, as the box accepts free text.
  SetWindowTextUtf8(PortComboBox, sProtoSettings.ComPort);
  const sSettingsDialogValues v = SettingsDialogValues();
  SendMessageW(DebugLogCheckBox, BM_SETCHECK, v.LogDebug ? BST_CHECKED : BST_UNCHECKED, 0);
  SendMessageW(TraceFramesCheckBox, BM_SETCHECK, v.TraceFrames ? BST_CHECKED : BST_UNCHECKED, 0);
  SendMessageW(FastModeCheckBox, BM_SETCHECK, v.FastMode ? BST_CHECKED : BST_UNCHECKED, 0);
  for (int i = 0; i < kSettingsFieldCount; ++i) Spins[static_cast<std::size_t>(i)].SetValue(v.Values[i]);
  UpdateEofWarning();
  focus_ = Spins[0].Edit();  // takes the focus once the dialog is active
  SendMessageW(Spins[0].Edit(), EM_SETSEL, 0, -1);
}

void TSettingsForm::RefreshSpeedButtonClick() { ListPorts(); }

// Changes the controls only: nothing is stored until OK, and Cancel still drops it. The port is
// left as it is.
void TSettingsForm::DefaultsButtonClick() {
  sSettingsDialogValues v;
  ApplySettingsDefaults(v);
  SendMessageW(DebugLogCheckBox, BM_SETCHECK, v.LogDebug ? BST_CHECKED : BST_UNCHECKED, 0);
  SendMessageW(TraceFramesCheckBox, BM_SETCHECK, v.TraceFrames ? BST_CHECKED : BST_UNCHECKED, 0);
  SendMessageW(FastModeCheckBox, BM_SETCHECK, v.FastMode ? BST_CHECKED : BST_UNCHECKED, 0);
  for (int i = 0; i < kSettingsFieldCount; ++i) Spins[static_cast<std::size_t>(i)].SetValue(v.Values[i]);
  UpdateEofWarning();
}

// An empty text from EofTimeoutWarning means the two gaps carry no warning. It reads the fields,
// so it has to run after they are set.
void TSettingsForm::UpdateEofWarning() {
  const bool risky = !EofTimeoutWarning(Spins[kMbEofField].Value(), Spins[kBlEofField].Value()).empty();
  ShowWindow(EofWarningLabel, risky ? SW_SHOWNOACTIVATE : SW_HIDE);
}

void TSettingsForm::OkButtonClick() {
  // Enter presses this button without the field losing the focus: typed text counts.
  sSettingsDialogValues v;
  v.Port = WindowTextUtf8(PortComboBox);
  v.LogDebug = SendMessageW(DebugLogCheckBox, BM_GETCHECK, 0, 0) == BST_CHECKED;
  v.TraceFrames = SendMessageW(TraceFramesCheckBox, BM_GETCHECK, 0, 0) == BST_CHECKED;
  v.FastMode = SendMessageW(FastModeCheckBox, BM_GETCHECK, 0, 0) == BST_CHECKED;
  for (int i = 0; i < kSettingsFieldCount; ++i) {
    Spins[static_cast<std::size_t>(i)].Normalize();
    v.Values[i] = Spins[static_cast<std::size_t>(i)].Value();
  }
  // The save takes no values and writes the settings in place, so storing comes first. A failed
  // save does not undo the store.
  StoreSettingsDialogValues(v);
  std::string error;
  const bool saved = ConfigPath.empty() ? SaveProtoSettings(&error) : SaveProtoSettingsTo(ConfigPath, &error);
  if (!saved && !error.empty()) MessageBoxW(hwnd_, Widen(error).c_str(), L"Настройки", MB_OK | MB_ICONERROR);
}

void TSettingsForm::DrawRefreshButton(const DRAWITEMSTRUCT& di) {
  // A flat button: only its picture, sunk a little while pressed.
  FillRect(di.hDC, &di.rcItem, GetSysColorBrush(COLOR_BTNFACE));
  const bool pressed = (di.itemState & ODS_SELECTED) != 0;
  const bool disabled = (di.itemState & ODS_DISABLED) != 0;
  if (pressed) {
    RECT r = di.rcItem;
    DrawEdge(di.hDC, &r, BDR_SUNKENOUTER, BF_RECT);
  }
  // The picture stays 15 pixels at every dpi and is centred: a 21 pixel button gives an offset of
  // 3, or 4 while pressed.
  const int x = di.rcItem.left + (di.rcItem.right - di.rcItem.left - 15) / 2 + (pressed ? 1 : 0);
  const int y = di.rcItem.top + (di.rcItem.bottom - di.rcItem.top - 15) / 2 + (pressed ? 1 : 0);
  ImageList_Draw(pictures_, disabled ? 1 : 0, di.hDC, x, y, ILD_TRANSPARENT);
}

// Messages that come before the object is attached, or after WM_NCDESTROY detaches it, get the
// default handling. hwnd_ is set at WM_NCCREATE because OnMessage needs it before CreateWindowExW
// returns.
LRESULT CALLBACK TSettingsForm::WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = static_cast<TSettingsForm*>(WindowObject(hwnd, msg, lParam));
  if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
  if (msg == WM_NCCREATE) self->hwnd_ = hwnd;
  return self->OnMessage(msg, wParam, lParam);
}

LRESULT TSettingsForm::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  // A copy, because WM_NCDESTROY clears hwnd_ and the handle is still needed for the default
  // handling at the end.
  HWND const self = hwnd_;
  switch (msg) {
    case WM_APP_SYNC:
      return 0;
    case WM_APP_FKEY:  // F5: what the refresh button (skipped by Tab) does
      if (wParam != VK_F5) return 0;
      RefreshSpeedButtonClick();
      return 1;
    case WM_COMMAND: {
      for (TSpinEdit& s : Spins)
        if (s.OnCommand(wParam, lParam)) {
          UpdateEofWarning();
          return 0;
        }
      const int id = LOWORD(wParam);
      // From a control only a click goes further; other notifications, such as typing in the port
      // box, get the default handling. An lParam of 0 means no control sent the command.
      if (lParam && HIWORD(wParam) != BN_CLICKED) break;
      switch (id) {
        case IDOK:  // the button or Enter: the handler, then the dialog closes whatever it did
          // Only raises the flag, so the controls are still there for the handler to read.
          Close();
          OkButtonClick();
          return 0;
        case IDCANCEL:  // the button or Esc
          Close();
          return 0;
        case IDC_DEFAULTS: DefaultsButtonClick(); return 0;
        case IDC_REFRESH: RefreshSpeedButtonClick(); return 0;
        default: break;
      }
      break;
    }
    case WM_NOTIFY: {
      LRESULT result = 0;
      for (TSpinEdit& s : Spins)
        if (s.OnNotify(lParam, &result)) {
          UpdateEofWarning();
          return result;
        }
      break;
    }
    case WM_CTLCOLORSTATIC:
      // Check boxes send this message too, so the label is told apart by its handle. The returned
      // system brush must not be deleted.
      if (reinterpret_cast<HWND>(lParam) == EofWarningLabel) {
        HDC dc = reinterpret_cast<HDC>(wParam);
        SetTextColor(dc, RGB(255, 0, 0));
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
      }
      break;
    case WM_DRAWITEM: {
      const auto* di = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      if (di->hwndItem == RefreshSpeedButton) {
        DrawRefreshButton(*di);
        return TRUE;
      }
      break;
    }
    case WM_ACTIVATE:
      // FormShow points focus_ at the first number, so that is where the focus starts at each
      // showing.
      KeepDialogFocus(self, wParam, &focus_);
      return 0;
    // This is not a system dialog class, so it has to name the default button itself for Enter to
    // press Save.
    case DM_GETDEFID:
      return MAKELRESULT(IDOK, DC_HASDEFID);
    case WM_DPICHANGED: {
      // Set first, because both the font and the layout are scaled from it.
      dpi_ = HIWORD(wParam);
      ApplyFont();
      MoveToSuggestedRect(self, lParam);
      Layout();
      return 0;
    }
    case WM_CLOSE:  // the close box: like "Отмена"; the dialog lives on, hidden
      Close();
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(self, GWLP_USERDATA, 0);
      hwnd_ = nullptr;
      break;
    default:
      break;
  }
  return DefWindowProcW(self, msg, wParam, lParam);
}
