/*
 * Runs the modal dialog in which serial ports are ticked, and stores the choice in
 * sProtoSettings.ComPorts. Create builds the window hidden and must succeed before ShowModal,
 * which refills the list, centres the window and stays in RunModal until done_ is set. Messages
 * reach OnMessage through WndProc; Close sets only ok_ and done_, so the same window serves the
 * next showing. The ticks live in the list view alone, and both a refresh and OK read them back
 * through Ticked.
 */
#include "BenchFormUnit.h"

#include "common/GlobalsUnit.h"
#include "link/ComPortUnit.h"

TBenchForm* BenchForm = nullptr;

namespace {
const wchar_t* const kClass = L"SeedflashBenchForm";
constexpr int kWidth = 260, kHeight = 262;  // client area at 96 dpi
constexpr DWORD kStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
}  // namespace

// DestroyWindow delivers WM_NCDESTROY before it returns, and that handler still uses this object.
// The font goes afterwards, once no child control can draw with it.
TBenchForm::~TBenchForm() {
  if (hwnd_) DestroyWindow(hwnd_);
  if (font_) DeleteObject(font_);
  if (BenchForm == this) BenchForm = nullptr;
}

bool TBenchForm::Create(HWND owner) {
  owner_ = owner;
  HINSTANCE inst = GetModuleHandleW(nullptr);
  // The class is registered once per process and the result is kept, so a failure also fails later
  // calls.
  static const bool registered = RegisterFormClass(kClass, &TBenchForm::WndProc);
  if (!registered) return false;
  // The last argument carries this object to WndProc. The size here is provisional: SetClientSize
  // below sets it for the actual dpi.
  hwnd_ = CreateWindowExW(kExStyle, kClass, Widen(kBenchDialogCaption).c_str(), kStyle, 0, 0, kWidth, kHeight, owner,
                          nullptr, inst, this);
  if (!hwnd_) return false;
  dpi_ = WindowDpi(owner ? owner : hwnd_);

  // Created in tab order: the list, the refresh, OK, cancel. The hint takes no focus.
  HintLabel = MakeChild(hwnd_, L"STATIC", Widen(kBenchDialogHint).c_str(), SS_LEFT | SS_NOPREFIX, IDC_BENCH_HINT);
  PortList = MakeChild(hwnd_, WC_LISTVIEWW, L"",
                       WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_NOCOLUMNHEADER | LVS_SINGLESEL | LVS_SHOWSELALWAYS,
                       IDC_BENCH_LIST);
  ListView_SetExtendedListViewStyle(PortList, LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
  LVCOLUMNW col{};
  col.mask = LVCF_WIDTH;
  col.cx = Scale(200, dpi_);
  ListView_InsertColumn(PortList, 0, &col);
  // "&Обновить": Alt+О as well as F5, like the settings' refresh.
  RefreshButton = MakeChild(hwnd_, L"BUTTON", (L"&" + Widen(kBenchRefreshCaption)).c_str(), WS_TABSTOP | BS_PUSHBUTTON,
                            IDC_BENCH_REFRESH);
  OkButton = MakeChild(hwnd_, L"BUTTON", L"Сохранить", WS_TABSTOP | BS_DEFPUSHBUTTON, IDOK);
  CancelButton = MakeChild(hwnd_, L"BUTTON", L"Отмена", WS_TABSTOP | BS_PUSHBUTTON, IDCANCEL);

  ApplyFont();
  SetClientSize(hwnd_, Scale(kWidth, dpi_), Scale(kHeight, dpi_), kStyle, kExStyle, false, dpi_);
  Layout();
  return true;
}

// Controls hold the font handle without owning it, so the new font is given to them before the old
// one is deleted. On the first call there is no old one.
void TBenchForm::ApplyFont() {
  HFONT old = font_;
  font_ = CreateUiFont(dpi_);
  SetFontOnChildren(hwnd_, font_);
  if (old) DeleteObject(old);
}

void TBenchForm::Layout() {
  auto S = [this](int v) { return Scale(v, dpi_); };
  MoveWindow(HintLabel, S(8), S(8), S(244), S(40), TRUE);
  MoveWindow(PortList, S(8), S(52), S(244), S(168), TRUE);
  // Room is left for a vertical scroll bar so that a long list needs no horizontal one: at 96 dpi
  // with a 17-pixel bar the column gets 244 - 17 - 4 = 223 pixels.
  ListView_SetColumnWidth(PortList, 0, S(244) - GetSystemMetrics(SM_CXVSCROLL) - S(4));
  MoveWindow(RefreshButton, S(8), S(229), S(75), S(25), TRUE);
  MoveWindow(OkButton, S(96), S(229), S(75), S(25), TRUE);
  MoveWindow(CancelButton, S(177), S(229), S(75), S(25), TRUE);
}

std::vector<sBenchPortChoice> TBenchForm::Choices() const {
  std::vector<sBenchPortChoice> out;
  const int n = ListView_GetItemCount(PortList);
  for (int i = 0; i < n; ++i) {
    wchar_t name[256] = {};
    ListView_GetItemText(PortList, i, 0, name, 256);
    out.push_back({Narrow(name), ListView_GetCheckState(PortList, i) != 0});
  }
  return out;
}

std::vector<std::string> TBenchForm::Ticked() const {
  std::vector<std::string> out;
  for (const sBenchPortChoice& c : Choices())
    if (c.Checked) out.push_back(c.Port);
  return out;
}

// The focused port is remembered by name, since a port that came or went can shift the rows. A
// name no longer listed leaves the focus on row 0.
void TBenchForm::Fill(const std::vector<std::string>& ticked) {
  std::vector<std::string> system;
  ListComPorts(system);
  // The line with the keyboard's place stays there when the list is refilled.
  const int focused = ListView_GetNextItem(PortList, -1, LVNI_FOCUSED);
  std::string at;
  if (focused >= 0) {
    wchar_t name[256] = {};
    ListView_GetItemText(PortList, focused, 0, name, 256);
    at = Narrow(name);
  }
  ListView_DeleteAllItems(PortList);
  int i = 0, focus = 0;
  for (const sBenchPortChoice& c : BenchPortChoices(system, ticked)) {
    std::wstring name = Widen(c.Port);
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = i;
    item.pszText = name.data();
    ListView_InsertItem(PortList, &item);
    ListView_SetCheckState(PortList, i, c.Checked);
    if (c.Port == at) focus = i;
    ++i;
  }
  if (i > 0) ListView_SetItemState(PortList, focus, LVIS_FOCUSED | LVIS_SELECTED, LVIS_FOCUSED | LVIS_SELECTED);
}

bool TBenchForm::ShowModal() {
  // Messages still run while the dialog is open, so a second call can arrive; it gets false, the
  // same as a cancel.
  if (showing_) return false;
  Fill(sProtoSettings.ComPorts);
  focus_ = PortList;  // takes the focus once the dialog is active
  CenterOver(hwnd_, owner_);
  showing_ = true;
  // Cleared before the loop starts, as done_ is true at first and again after a close.
  done_ = false;
  ok_ = false;
  RunModal(hwnd_, owner_, &done_);
  showing_ = false;
  return ok_;
}

void TBenchForm::Close(bool ok) {
  ok_ = ok;
  done_ = true;
}

void TBenchForm::RefreshButtonClick() { Fill(Ticked()); }  // the ticks given so far stay

void TBenchForm::OkButtonClick() {
  sProtoSettings.ComPorts = Ticked();
  std::string error;
  const bool saved = ConfigPath.empty() ? SaveProtoSettings(&error) : SaveProtoSettingsTo(ConfigPath, &error);
  if (!saved && !error.empty())
    MessageBoxW(hwnd_, Widen(error).c_str(), Widen(kBenchDialogCaption).c_str(), MB_OK | MB_ICONERROR);
}

LRESULT CALLBACK TBenchForm::WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = static_cast<TBenchForm*>(WindowObject(hwnd, msg, lParam));
  if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
  if (msg == WM_NCCREATE) self->hwnd_ = hwnd;
  return self->OnMessage(msg, wParam, lParam);
}

LRESULT TBenchForm::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  // A copy, because WM_NCDESTROY clears hwnd_ before the final DefWindowProcW call.
  HWND const self = hwnd_;
  switch (msg) {
    case WM_APP_SYNC:
      return 0;
    case WM_APP_FKEY:
      if (wParam == VK_F5) {
        RefreshButtonClick();
        return 1;
      }
      // F1: the manual, as the main window opens it; a message about it over this dialog, whose
      // owner must stay disabled while it is open.
      return owner_ ? SendMessageW(owner_, WM_APP_FKEY, wParam, reinterpret_cast<LPARAM>(self)) : 0;
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      // A control passes its handle in lParam; the high word is then a notification code, and just
      // clicks count.
      if (lParam && HIWORD(wParam) != BN_CLICKED) break;
      switch (id) {
        case IDOK:  // the button or Enter
          // Close only sets flags, so the save and its error box finish before ShowModal returns.
          Close(true);
          OkButtonClick();
          return 0;
        case IDCANCEL:  // the button or Esc
          Close(false);
          return 0;
        case IDC_BENCH_REFRESH: RefreshButtonClick(); return 0;
        default: break;
      }
      break;
    }
    case WM_ACTIVATE:
      KeepDialogFocus(self, wParam, &focus_);
      return 0;
    case DM_GETDEFID:
      return MAKELRESULT(IDOK, DC_HASDEFID);
    case WM_DPICHANGED: {
      // dpi_ comes first because the font and the layout are scaled by it: at 144 dpi a width of
      // 244 becomes 366.
      dpi_ = HIWORD(wParam);
      ApplyFont();
      MoveToSuggestedRect(self, lParam);
      Layout();
      return 0;
    }
    case WM_CLOSE:  // the close box: like "Отмена"; the dialog lives on, hidden
      Close(false);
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
