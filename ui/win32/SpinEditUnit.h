#pragma once
// A numeric field: an edit box with small up and down buttons stepping by 1. Typed text may
// leave the range for a moment; leaving the field brings it to the nearest limit, and text
// that is not a number reads as the lower limit (rules in common/UiRulesUnit.h).
#include "WinUiUnit.h"
#include "common/UiRulesUnit.h"

class TSpinEdit {
public:
  // Creates both parts; the edit gets id, the buttons id + 1.
  void Create(HWND parent, int id, sSpinRange range, int value);
  // Places the field at a rectangle in pixels (buttons included).
  void Place(int x, int y, int w, int h);

  int Value() const;            // as the field's text reads now
  void SetValue(int value);     // brought into the range
  void Normalize();             // what leaving the field does
  void Step(int delta);         // the buttons and the arrow keys
  void Enable(bool enabled);
  bool Enabled() const;

  // The parent hands these on; true when the message was this field's.
  bool OnCommand(WPARAM wParam, LPARAM lParam);
  bool OnNotify(LPARAM lParam, LRESULT* result);

  HWND Edit() const { return edit_; }
  HWND Buttons() const { return buttons_; }
  sSpinRange Range() const { return range_; }

private:
  HWND edit_ = nullptr;
  HWND buttons_ = nullptr;
  sSpinRange range_{0, 0};
  std::wstring lastGood_;  // the text before a keystroke that made it unreadable
  bool filtering_ = false;
};
