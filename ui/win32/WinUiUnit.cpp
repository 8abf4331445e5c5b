/*
 * Wraps Win32 calls for text conversion, DPI-aware sizing, control creation, label measuring and
 * message dispatch. Both message pumps send what they fetch through DispatchOne and also call
 * CheckSynchronize, so work handed over by other threads runs during modal dialogs as well. The
 * wake hook posts WM_APP_SYNC to end a wait in GetMessageW. The accelerator window and table are
 * shared globals that hold one pair at a time and are consulted by DispatchOne.
 */
#include "WinUiUnit.h"

#include <algorithm>
#include <cstdint>

#include "common/ThreadUnit.h"

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  // The length is passed explicitly, so n counts no terminator. Empty input has to return earlier
  // because the API treats a length of 0 as an error.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string WindowTextUtf8(HWND hwnd) {
  const int n = GetWindowTextLengthW(hwnd);
  std::wstring w(static_cast<std::size_t>(n) + 1, L'\0');
  const int got = GetWindowTextW(hwnd, w.data(), n + 1);
  // GetWindowTextLengthW may report more than the real length, so the buffer is cut to what was
  // copied; the extra element was room for the terminator.
  w.resize(static_cast<std::size_t>(got > 0 ? got : 0));
  return Narrow(w);
}

void SetWindowTextUtf8(HWND hwnd, const std::string& utf8) { SetWindowTextW(hwnd, Widen(utf8).c_str()); }

namespace {
// Newer calls looked up at run time, so the program still starts on older systems.
template <typename Fn>
Fn UserCall(const char* name) {
  static HMODULE user = GetModuleHandleW(L"user32.dll");
  return user ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(user, name))) : nullptr;
}
}  // namespace

UINT WindowDpi(HWND hwnd) {
  using Fn = UINT(WINAPI*)(HWND);
  // Looked up once and kept. A null window, or a system without the call, falls back to the
  // screen's dpi.
  static const Fn forWindow = UserCall<Fn>("GetDpiForWindow");
  if (forWindow && hwnd) {
    const UINT dpi = forWindow(hwnd);
    if (dpi) return dpi;
  }
  HDC dc = GetDC(nullptr);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(nullptr, dc);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

SIZE OuterSize(int w, int h, DWORD style, DWORD exStyle, bool menu, UINT dpi) {
  RECT r{0, 0, w, h};
  using Fn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static const Fn forDpi = UserCall<Fn>("AdjustWindowRectExForDpi");
  if (!(forDpi && forDpi(&r, style, menu, exStyle, dpi))) AdjustWindowRectEx(&r, style, menu, exStyle);
  // The adjusted rectangle grows outwards, so left and top can turn negative and the size has to
  // be a difference: -8 to 308 is 316 wide.
  return SIZE{r.right - r.left, r.bottom - r.top};
}

bool RegisterFormClass(const wchar_t* name, WNDPROC proc, HICON icon, HICON smallIcon) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hIcon = icon;
  wc.hIconSm = smallIcon;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = name;
  return RegisterClassExW(&wc) != 0;
}

// WM_GETMINMAXINFO can arrive before WM_NCCREATE, so a window procedure must be ready for a null
// result.
void* WindowObject(HWND hwnd, UINT msg, LPARAM lParam) {
  if (msg == WM_NCCREATE)
    SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
  return reinterpret_cast<void*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

HWND MakeControl(HWND parent, const wchar_t* cls, const wchar_t* text, DWORD style, int id, DWORD exStyle) {
  return CreateWindowExW(exStyle, cls, text, WS_CHILD | style, 0, 0, 10, 10, parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
}

void SetClientSize(HWND hwnd, int w, int h, DWORD style, DWORD exStyle, bool menu, UINT dpi) {
  const SIZE outer = OuterSize(w, h, style, exStyle, menu, dpi);
  SetWindowPos(hwnd, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CenterOver(HWND hwnd, HWND owner) {
  RECT o{}, r{};
  if (owner) GetWindowRect(owner, &o);
  GetWindowRect(hwnd, &r);
  const int w = r.right - r.left, h = r.bottom - r.top;
  // An owner spanning 100 to 900 and a dialog 300 wide give 100 + (800 - 300) / 2 = 350 for the
  // left edge.
  SetWindowPos(hwnd, nullptr, o.left + (o.right - o.left - w) / 2, o.top + (o.bottom - o.top - h) / 2, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void MoveToSuggestedRect(HWND hwnd, LPARAM lParam) {
  const RECT* r = reinterpret_cast<const RECT*>(lParam);
  SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
}

void KeepDialogFocus(HWND dialog, WPARAM wParam, HWND* focus) {
  if (LOWORD(wParam) == WA_INACTIVE) {
    if (HWND f = GetFocus(); f && IsChild(dialog, f)) *focus = f;
  } else if (*focus) {
    SetFocus(*focus);
  }
}

HFONT CreateUiFont(UINT dpi) {
  // A negative height asks for character height without internal leading: 8 pt gives 11 pixels at
  // 96 dpi (10.67 rounded) and 16 at 144.
  return CreateFontW(-MulDiv(8, static_cast<int>(dpi), 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, RUSSIAN_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Tahoma");
}

void SetFontOnChildren(HWND parent, HFONT font, HWND except) {
  struct Args {
    HFONT font;
    HWND except;
  } args{font, except};
  // EnumChildWindows finishes before it returns, so passing the address of the local args is
  // valid; it also visits children of children.
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM p) -> BOOL {
        const auto* a = reinterpret_cast<const Args*>(p);
        if (child != a->except) SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(a->font), TRUE);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&args));
}

namespace {
// How far text reaches when drawn in dc's font: ClearType may draw a few pixels past the extent
// GDI measures, which a label as wide as the extent cuts off.
int InkWidth(HDC dc, const std::wstring& text, SIZE extent) {
  const int w = extent.cx * 2 + 32, h = extent.cy + 8;
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = w;
  // A negative height makes the bitmap top-down, so row y starts at pixel y * w.
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!mem || !bmp || !bits) {
    if (bmp) DeleteObject(bmp);
    if (mem) DeleteDC(mem);
    return extent.cx;
  }
  HGDIOBJ oldBmp = SelectObject(mem, bmp);
  HGDIOBJ oldFont = SelectObject(mem, GetCurrentObject(dc, OBJ_FONT));
  auto* px = static_cast<std::uint32_t*>(bits);
  std::fill(px, px + static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0xFFFFFFFFu);
  SetBkMode(mem, TRANSPARENT);
  SetTextColor(mem, RGB(0, 0, 0));
  RECT r{0, 0, w, h};
  DrawTextW(mem, text.c_str(), static_cast<int>(text.size()), &r, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX);
  // GDI may batch drawing; the flush makes sure the text is in memory before the pixels are read
  // directly.
  GdiFlush();
  int right = 0;
  // Each row is searched from the right edge back to the furthest ink found so far: ink at x = 40
  // makes right 41, and later rows stop at 41. The mask drops the high byte, which carries no
  // colour.
  for (int y = 0; y < h; ++y)
    for (int x = w - 1; x >= right; --x)
      if ((px[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] & 0xFFFFFFu) !=
          0xFFFFFFu) {
        right = x + 1;
        break;
      }
  // The bitmap must be out of the DC before it can be deleted; the font is merely borrowed from dc
  // and is not deleted here.
  SelectObject(mem, oldFont);
  SelectObject(mem, oldBmp);
  DeleteObject(bmp);
  DeleteDC(mem);
  return right;
}
}  // namespace

int LabelWidth(HWND label, int designWidth) {
  const std::wstring text = Widen(WindowTextUtf8(label));
  HDC dc = GetDC(label);
  // A DC from GetDC starts with a default font, so the label's own must be selected before
  // measuring.
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(label, WM_GETFONT, 0, 0)));
  SIZE sz{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &sz);
  const int need = (std::max)(static_cast<int>(sz.cx), InkWidth(dc, text, sz));
  SelectObject(dc, old);
  ReleaseDC(label, dc);
  return need > designWidth ? need : designWidth;
}

int LabelHeight(HWND label, int designHeight) {
  HDC dc = GetDC(label);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(label, WM_GETFONT, 0, 0)));
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(label, dc);
  return tm.tmHeight > designHeight ? tm.tmHeight : designHeight;
}

HWND CreateTooltip(HWND owner) {
  HWND tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, owner, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
  return tip;
}

void AddTooltip(HWND tooltip, HWND owner, HWND control, const wchar_t* text) {
  TOOLINFOW ti{};
  ti.cbSize = sizeof(ti);
  // With TTF_IDISHWND uId holds a window handle, and TTF_SUBCLASS lets the tooltip watch the
  // control's mouse messages itself, with no relaying by the owner.
  ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  ti.hwnd = owner;
  ti.uId = reinterpret_cast<UINT_PTR>(control);
  ti.lpszText = const_cast<wchar_t*>(text);
  SendMessageW(tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
}

void InstallWin32SyncWakeHook(HWND target) {
  SetSyncWakeHook([target] { PostMessageW(target, WM_APP_SYNC, 0, 0); });
}

namespace {
HWND gAccelWindow = nullptr;
HACCEL gAccelTable = nullptr;
}  // namespace

void SetWindowAccelerators(HWND window, HACCEL table) {
  gAccelWindow = window;
  gAccelTable = table;
}

// The order decides who gets a key: accelerators, the F1/F5 offer, dialog navigation, then normal
// dispatch. IsDialogMessageW dispatches what it accepts, so a second dispatch must not follow.
// GA_ROOT follows parents, not owners, so keys in an owned dialog do not trigger its owner's
// accelerators.
void DispatchOne(MSG& msg) {
  HWND top = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
  // A shortcut whose menu item is grayed is not sent.
  if (top && top == gAccelWindow && gAccelTable && TranslateAcceleratorW(top, gAccelTable, &msg)) return;
  if (top && msg.message == WM_KEYDOWN && (msg.wParam == VK_F1 || msg.wParam == VK_F5) &&
      SendMessageW(top, WM_APP_FKEY, msg.wParam, 0) == 1)
    return;
  if (top && IsDialogMessageW(top, &msg)) return;
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
}

bool PumpPendingMessages() {
  MSG msg;
  bool quit = false;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // PeekMessageW has removed the quit, so it is posted anew; without the break this loop would
      // keep fetching it.
      PostQuitMessage(static_cast<int>(msg.wParam));
      quit = true;
      break;
    }
    DispatchOne(msg);
  }
  CheckSynchronize();
  return !quit;
}

// *done has to be false on entry, or the dialog is hidden again at once. It is tested between
// messages, so setting it while no message arrives leaves the loop waiting in GetMessageW.
void RunModal(HWND dialog, HWND owner, const bool* done) {
  if (owner) EnableWindow(owner, FALSE);
  ShowWindow(dialog, SW_SHOW);
  SetForegroundWindow(dialog);
  MSG msg;
  while (!*done) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {  // the program is ending: leave the quit for the outer loop
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (got < 0) break;
    DispatchOne(msg);
    CheckSynchronize();
  }
  // The owner first, so it, not some other program, becomes active again.
  if (owner) EnableWindow(owner, TRUE);
  ShowWindow(dialog, SW_HIDE);
  if (owner) SetActiveWindow(owner);
}
