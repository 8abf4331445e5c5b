/*
 * Appends styled text to the end of a rich-text control and reads it back. AppendAtEnd looks up
 * the kind's look and passes it to AppendLook, which records the piece in pieces_, then formats
 * and inserts it through the control's selection. Create must succeed first; without a window
 * AppendLook drops the text, record included. Text and LookAt query the control itself, not
 * pieces_.
 */
#include "LogRichEditUnit.h"

#include <richedit.h>

namespace {
const wchar_t* const kRichEditClass = L"RICHEDIT50W";

// Heights are in twips, twentieths of a point, so 8 points are 160. SCF_ALL restyles the text
// present and SCF_DEFAULT sets the look for text to come.
void SetDefaultLook(HWND h) {
  CHARFORMAT2W cf{};
  cf.cbSize = sizeof(cf);
  cf.dwMask = CFM_FACE | CFM_CHARSET | CFM_SIZE | CFM_COLOR | CFM_BOLD | CFM_ITALIC | CFM_UNDERLINE | CFM_STRIKEOUT;
  lstrcpynW(cf.szFaceName, L"Tahoma", LF_FACESIZE);
  cf.bCharSet = RUSSIAN_CHARSET;
  cf.yHeight = 8 * 20;
  cf.crTextColor = GetSysColor(COLOR_WINDOWTEXT);
  SendMessageW(h, EM_SETCHARFORMAT, SCF_ALL, reinterpret_cast<LPARAM>(&cf));
  SendMessageW(h, EM_SETCHARFORMAT, SCF_DEFAULT, reinterpret_cast<LPARAM>(&cf));
}

// Counts a paragraph end as one character, which matches the positions that EM_EXSETSEL takes.
long TextLength(HWND h) {
  GETTEXTLENGTHEX gl{GTL_NUMCHARS | GTL_PRECISE, 1200};
  return static_cast<long>(SendMessageW(h, EM_GETTEXTLENGTHEX, reinterpret_cast<WPARAM>(&gl), 0));
}
}  // namespace

bool TLogRichEdit::Create(HWND parent, int id) {
  // Loading the library registers the RICHEDIT50W class, so it has to precede CreateWindowExW.
  static HMODULE lib = LoadLibraryW(L"Msftedit.dll");
  if (!lib) return false;
  hwnd_ = CreateWindowExW(WS_EX_CLIENTEDGE, kRichEditClass, L"",
                          WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_READONLY |
                              ES_AUTOVSCROLL | ES_NOHIDESEL,
                          0, 0, 10, 10, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                          GetModuleHandleW(nullptr), nullptr);
  if (!hwnd_) return false;
  // The log is never trimmed: lift the 32K default, and keep no undo history per append.
  SendMessageW(hwnd_, EM_EXLIMITTEXT, 0, 0x7FFFFFFE);
  SendMessageW(hwnd_, EM_SETUNDOLIMIT, 0, 0);
  SendMessageW(hwnd_, EM_SETBKGNDCOLOR, 0, GetSysColor(COLOR_BTNFACE));
  SetDefaultLook(hwnd_);
  return true;
}

// A high byte of FF marks a system colour index in the low byte: 0xFF000008 gives GetSysColor(8).
// Otherwise the low 24 bits are the colour itself.
COLORREF TLogRichEdit::ToColorRef(std::uint32_t color) {
  if ((color & 0xFF000000u) == 0xFF000000u) return GetSysColor(static_cast<int>(color & 0xFFu));
  return static_cast<COLORREF>(color & 0x00FFFFFFu);
}

void TLogRichEdit::AppendAtEnd(const std::string& text, eLogKind kind) { AppendLook(text, LogLookOf(kind)); }

void TLogRichEdit::AppendLook(const std::string& text, const sLogLook& look) {
  const std::uint32_t color = look.Color;
  const int size = look.Size;
  const std::uint8_t style = look.Style;
  if (!hwnd_ || text.empty()) return;
  pieces_.Append(text, color, size, style);
  CHARRANGE reader{};
  SendMessageW(hwnd_, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&reader));
  const long end = TextLength(hwnd_);
  // Caret left at the end means the reader follows the log; anything else is kept.
  const bool following = reader.cpMin == reader.cpMax && reader.cpMin >= end;

  // Formatting an empty selection at the end sets the look of the text inserted next and leaves
  // earlier text alone, so this must come before EM_REPLACESEL.
  CHARRANGE at{end, end};
  SendMessageW(hwnd_, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&at));
  CHARFORMAT2W cf{};
  cf.cbSize = sizeof(cf);
  cf.dwMask = CFM_SIZE | CFM_BOLD | CFM_ITALIC | CFM_UNDERLINE | CFM_STRIKEOUT | CFM_COLOR;
  cf.yHeight = size * 20;
  cf.dwEffects = ((style & fsBold) ? CFE_BOLD : 0) | ((style & fsItalic) ? CFE_ITALIC : 0) |
                 ((style & fsUnderline) ? CFE_UNDERLINE : 0) | ((style & fsStrikeOut) ? CFE_STRIKEOUT : 0);
  cf.crTextColor = ToColorRef(color);
  SendMessageW(hwnd_, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&cf));

  // A paragraph ends with a carriage return in the control.
  std::wstring w = Widen(text);
  for (wchar_t& c : w)
    if (c == L'\n') c = L'\r';
  SendMessageW(hwnd_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(w.c_str()));

  // Text was added only behind the saved range, so its offsets still fit. A following reader's
  // caret stays after the new text, and the next append finds it at the end again.
  if (!following) SendMessageW(hwnd_, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&reader));
  SendMessageW(hwnd_, WM_VSCROLL, SB_BOTTOM, 0);
}

void TLogRichEdit::Clear() {
  // The record is emptied together with the control, so a log saved later holds no cleared text.
  pieces_.Clear();
  SetWindowTextW(hwnd_, L"");
  SetDefaultLook(hwnd_);
}

std::string TLogRichEdit::Text() const {
  const long n = TextLength(hwnd_);
  std::wstring w(static_cast<std::size_t>(n) + 1, L'\0');
  GETTEXTEX gt{};
  // The size is in bytes and includes the closing null: 10 characters need 22.
  gt.cb = static_cast<DWORD>(w.size() * sizeof(wchar_t));
  gt.flags = GT_DEFAULT;
  gt.codepage = 1200;
  const LRESULT got = SendMessageW(hwnd_, EM_GETTEXTEX, reinterpret_cast<WPARAM>(&gt), reinterpret_cast<LPARAM>(w.data()));
  w.resize(static_cast<std::size_t>(got > 0 ? got : 0));
  std::wstring out;
  out.reserve(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == L'\r') {
      out += L'\n';
      if (i + 1 < w.size() && w[i + 1] == L'\n') ++i;
    } else {
      out += w[i];
    }
  }
  return Narrow(out);
}

// The format is read from a selection, so one character is selected for the query and the reader's
// selection is put back after it.
TLogRichEdit::sCharLook TLogRichEdit::LookAt(long position) const {
  CHARRANGE keep{};
  SendMessageW(hwnd_, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&keep));
  CHARRANGE one{position, position + 1};
  SendMessageW(hwnd_, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&one));
  CHARFORMAT2W cf{};
  cf.cbSize = sizeof(cf);
  cf.dwMask = CFM_SIZE | CFM_BOLD | CFM_COLOR;
  SendMessageW(hwnd_, EM_GETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&cf));
  SendMessageW(hwnd_, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&keep));
  return sCharLook{cf.crTextColor, static_cast<int>(cf.yHeight / 20), (cf.dwEffects & CFE_BOLD) != 0};
}
