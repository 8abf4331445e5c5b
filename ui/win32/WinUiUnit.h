#pragma once
// Small pieces every window of the Windows front end needs: text conversion, the face, DPI
// scaling, tooltips and the message pumps that keep the workers' log hand-offs running.
#include <windows.h>
#include <commctrl.h>

#include <string>

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);
std::string WindowTextUtf8(HWND hwnd);
void SetWindowTextUtf8(HWND hwnd, const std::string& utf8);

// Dots per inch of the monitor a window is on (96 where the system cannot tell).
UINT WindowDpi(HWND hwnd);
// A design length at 96 dpi scaled to dpi.
inline int Scale(int v, UINT dpi) { return MulDiv(v, static_cast<int>(dpi), 96); }
// Outer size of a window whose client area is w × h at dpi.
SIZE OuterSize(int w, int h, DWORD style, DWORD exStyle, bool menu, UINT dpi);

// Registers the class of one of our top-level windows: arrow cursor, dialog face, the icons if
// given. Call once per class (a second registration fails).
bool RegisterFormClass(const wchar_t* name, WNDPROC proc, HICON icon = nullptr, HICON smallIcon = nullptr);
// The object behind one of our windows: the pointer given to CreateWindowExW, kept from
// WM_NCCREATE on; nullptr before it and after WM_NCDESTROY cleared it.
void* WindowObject(HWND hwnd, UINT msg, LPARAM lParam);
// A control with its place still to be laid out; shown only when style has WS_VISIBLE.
HWND MakeControl(HWND parent, const wchar_t* cls, const wchar_t* text, DWORD style, int id, DWORD exStyle = 0);
// A control shown from the start.
inline HWND MakeChild(HWND parent, const wchar_t* cls, const wchar_t* text, DWORD style, int id, DWORD exStyle = 0) {
  return MakeControl(parent, cls, text, WS_VISIBLE | style, id, exStyle);
}
// Sizes a window so its client area is w × h (already scaled to dpi); it stays where it is.
void SetClientSize(HWND hwnd, int w, int h, DWORD style, DWORD exStyle, bool menu, UINT dpi);
// Moves a window to the centre of owner (of the screen's origin without one).
void CenterOver(HWND hwnd, HWND owner);
// WM_DPICHANGED: takes the place and size the system suggests (lParam).
void MoveToSuggestedRect(HWND hwnd, LPARAM lParam);
// WM_ACTIVATE of a dialog: remembers the focused control on leaving, gives it back on return.
void KeepDialogFocus(HWND dialog, WPARAM wParam, HWND* focus);

// Tahoma 8 pt, Russian character set; the caller deletes it.
HFONT CreateUiFont(UINT dpi);
void SetFontOnChildren(HWND parent, HFONT font, HWND except = nullptr);

// Width a label needs for its text in its font, as far as the text is drawn (ClearType reaches
// past the measured extent); labels grow to it and never shrink below the design width, as
// auto-sized labels do.
int LabelWidth(HWND label, int designWidth);
// Height a label needs for one line in its font (descenders included).
int LabelHeight(HWND label, int designHeight);

// A tooltip window for the top-level window owner; Add attaches a hint to one control.
HWND CreateTooltip(HWND owner);
void AddTooltip(HWND tooltip, HWND owner, HWND control, const wchar_t* text);

// A message for one of our windows from anywhere in the process: the workers' hand-offs.
constexpr UINT WM_APP_SYNC = WM_APP + 1;
// Makes worker log hand-offs wake the user-interface thread by posting WM_APP_SYNC to target;
// every message loop (a modal one included) then runs them.
void InstallWin32SyncWakeHook(HWND target);

// The keyboard shortcuts of a top-level window (Ctrl+R), taken by DispatchOne before the dialog
// keys; nullptr, nullptr: none.
void SetWindowAccelerators(HWND window, HACCEL table);
// F1 or F5 pressed anywhere in a top-level window, offered to that window first (wParam: the
// key); a window that acts on it answers 1. The keys reach no control then.
constexpr UINT WM_APP_FKEY = WM_APP + 2;

// One message through the shortcuts and dialog keys of its top-level window (Tab, Enter, Esc,
// F1, F5), or as is.
void DispatchOne(MSG& msg);
// Runs every pending message and hand-off without waiting; false once WM_QUIT was seen (it is
// posted again for the outer loop).
bool PumpPendingMessages();
// Shows dialog modally over owner until *done becomes true; hand-offs keep running.
void RunModal(HWND dialog, HWND owner, const bool* done);
