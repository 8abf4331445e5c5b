#include "BenchFormUnit.h"

#include "common/GlobalsUnit.h"
#include "link/ComPortUnit.h"

TBenchForm* BenchForm = nullptr;

namespace {
const wchar_t* const kClass = L"SeedflashBenchForm";
constexpr int kWidth = 260, kHeight = 262;  // client area at 96 dpi
constexpr DWORD kStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;

HWND MakeChild(HWND parent, const wchar_t* cls, const wchar_t* text, DWORD style, int id, DWORD exStyle = 0) {
  return CreateWindowExW(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
}
}  // namespace

TBenchForm::~TBenchForm() {
  if (hwnd_) DestroyWindow(hwnd_);
  if (font_) DeleteObject(font_);
  if (BenchForm == this) BenchForm = nullptr;
}

bool TBenchForm::Create(HWND owner) {
  owner_ = owner;
  HINSTANCE inst = GetModuleHandleW(nullptr);
  static const bool registered = [inst] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &TBenchForm::WndProc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kClass;
    return RegisterClassExW(&wc) != 0;
  }();
  if (!registered) return false;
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
  const SIZE outer = OuterSize(Scale(kWidth, dpi_), Scale(kHeight, dpi_), kStyle, kExStyle, false, dpi_);
  SetWindowPos(hwnd_, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  Layout();
  return true;
}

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
  if (showing_) return false;
  Fill(sProtoSettings.ComPorts);
  focus_ = PortList;  // takes the focus once the dialog is active
  RECT o{}, r{};
  if (owner_) GetWindowRect(owner_, &o);
  GetWindowRect(hwnd_, &r);
  const int w = r.right - r.left, h = r.bottom - r.top;
  SetWindowPos(hwnd_, nullptr, o.left + (o.right - o.left - w) / 2, o.top + (o.bottom - o.top - h) / 2, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  showing_ = true;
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
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<TBenchForm*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TBenchForm*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
  return self->OnMessage(msg, wParam, lParam);
}

LRESULT TBenchForm::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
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
      if (lParam && HIWORD(wParam) != BN_CLICKED) break;
      switch (id) {
        case IDOK:  // the button or Enter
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
      if (LOWORD(wParam) == WA_INACTIVE) {
        if (HWND f = GetFocus(); f && IsChild(self, f)) focus_ = f;
      } else if (focus_) {
        SetFocus(focus_);
      }
      return 0;
    case DM_GETDEFID:
      return MAKELRESULT(IDOK, DC_HASDEFID);
    case WM_DPICHANGED: {
      dpi_ = HIWORD(wParam);
      ApplyFont();
      const RECT* r = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(self, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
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
