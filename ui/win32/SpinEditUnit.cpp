/*
 * Pairs an edit box with an up-down control and treats the edit's text as the number, so reading,
 * stepping and normalizing start from that text. Typed characters are tested in a subclass
 * procedure before they land, while pasted text is tested afterwards through EN_CHANGE. The parent
 * therefore has to pass WM_COMMAND to OnCommand and WM_NOTIFY to OnNotify, and Create must come
 * before the calls that use the two handles.
 */
#include "SpinEditUnit.h"

#include <string>
#include <utility>

namespace {
constexpr int kButtonsWidth = 16;  // at 96 dpi

// A typed character is checked before the edit sees it: one that would make the text
// unreadable is refused with a beep, and the text, caret and selection stay as they were.
LRESULT CALLBACK EditKeysProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
  // Control characters such as Backspace (0x08) and Ctrl+V (0x16) arrive as WM_CHAR too and pass
  // straight through; 0x7F is what Ctrl+Backspace sends.
  if (msg == WM_CHAR && wParam >= 0x20 && wParam != 0x7F) {
    DWORD from = 0, to = 0;
    SendMessageW(hwnd, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
    const int n = GetWindowTextLengthW(hwnd);
    std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), n + 1)));
    if (from > to) std::swap(from, to);
    if (to > text.size()) to = static_cast<DWORD>(text.size());
    if (from > to) from = to;
    // Builds the text as it would stand after the key: with 120 and its 2 selected (from 1, to 2),
    // typing 5 gives 150.
    text.replace(from, to - from, 1, static_cast<wchar_t>(wParam));
    if (!SpinTextAcceptable(Narrow(text))) {
      MessageBeep(MB_OK);
      return 0;
    }
  }
  return DefSubclassProc(hwnd, msg, wParam, lParam);
}
}  // namespace

void TSpinEdit::Create(HWND parent, int id, sSpinRange range, int value) {
  range_ = range;
  HINSTANCE inst = GetModuleHandleW(nullptr);
  edit_ = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, 0, 0,
                          10, 10, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), inst, nullptr);
  buttons_ = CreateWindowExW(0, UPDOWN_CLASSW, L"", WS_CHILD | WS_VISIBLE | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 0, 0, 10,
                             10, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id + 1)), inst, nullptr);
  SetWindowSubclass(edit_, &EditKeysProc, 1, 0);
  // UDS_SETBUDDYINT is absent, so the pairing does not write numbers into the edit by itself; it
  // lets UDS_ARROWKEYS turn arrow keys in the edit into button steps.
  SendMessageW(buttons_, UDM_SETBUDDY, reinterpret_cast<WPARAM>(edit_), 0);
  SendMessageW(buttons_, UDM_SETRANGE32, static_cast<WPARAM>(range.Min), static_cast<LPARAM>(range.Max));
  SetValue(value);
}

void TSpinEdit::Place(int x, int y, int w, int h) {
  const int bw = Scale(kButtonsWidth, WindowDpi(edit_));
  MoveWindow(edit_, x, y, w - bw, h, TRUE);
  MoveWindow(buttons_, x + w - bw, y, bw, h, TRUE);
}

int TSpinEdit::Value() const { return SpinValueFromText(WindowTextUtf8(edit_), range_); }

void TSpinEdit::SetValue(int value) {
  const int v = ClampToRange(value, range_);
  lastGood_ = std::to_wstring(v);
  // Setting the text raises EN_CHANGE before SetWindowTextW returns; the flag makes OnCommand skip
  // it.
  filtering_ = true;
  SetWindowTextW(edit_, lastGood_.c_str());
  filtering_ = false;
  SendMessageW(buttons_, UDM_SETPOS32, 0, v);
}

void TSpinEdit::Normalize() {
  const std::wstring want = std::to_wstring(Value());
  if (Widen(WindowTextUtf8(edit_)) != want) SetValue(Value());
}

void TSpinEdit::Step(int delta) { SetValue(Value() + delta); }

void TSpinEdit::Enable(bool enabled) {
  EnableWindow(edit_, enabled);
  EnableWindow(buttons_, enabled);
}

bool TSpinEdit::Enabled() const { return IsWindowEnabled(edit_) != FALSE; }

bool TSpinEdit::OnCommand(WPARAM wParam, LPARAM lParam) {
  if (reinterpret_cast<HWND>(lParam) != edit_) return false;
  switch (HIWORD(wParam)) {
    case EN_KILLFOCUS:
      Normalize();
      break;
    case EN_CHANGE:
      if (filtering_) break;
      // Only digits with an optional sign may be typed; anything else is undone at once.
      if (SpinTextAcceptable(WindowTextUtf8(edit_))) {
        lastGood_ = Widen(WindowTextUtf8(edit_));
      } else {
        // The caret is read first because replacing the text resets it. For one refused character,
        // 12x with the caret at 3 returns to 12 with the caret at 2.
        DWORD caret = 0;
        SendMessageW(edit_, EM_GETSEL, reinterpret_cast<WPARAM>(&caret), 0);
        filtering_ = true;
        SetWindowTextW(edit_, lastGood_.c_str());
        filtering_ = false;
        const DWORD back = caret > 0 ? caret - 1 : 0;
        SendMessageW(edit_, EM_SETSEL, back, back);
        MessageBeep(MB_OK);
      }
      break;
    default:
      break;
  }
  return true;
}

bool TSpinEdit::OnNotify(LPARAM lParam, LRESULT* result) {
  const auto* hdr = reinterpret_cast<const NMHDR*>(lParam);
  if (hdr->hwndFrom != buttons_ || hdr->code != UDN_DELTAPOS) return false;
  const auto* ud = reinterpret_cast<const NMUPDOWN*>(lParam);
  // A held button can report larger deltas as it speeds up; taking just the sign keeps the step at
  // 1.
  Step(ud->iDelta > 0 ? 1 : -1);
  *result = TRUE;  // the buttons keep no value of their own: the text is the value
  return true;
}
