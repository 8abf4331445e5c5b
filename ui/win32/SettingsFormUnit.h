#pragma once
// The settings dialog: serial port, debug log and frame trace switches, attempts, end-of-frame gaps and reply
// timeouts. Filled from sProtoSettings each time it is shown; only "Сохранить" changes them.
#include <array>
#include <string>

#include "SpinEditUnit.h"
#include "WinUiUnit.h"
#include "common/UiRulesUnit.h"

enum : int {
  IDC_PORT = 300,
  IDC_REFRESH = 301,
  IDC_DEBUGLOG = 302,
  IDC_DEFAULTS = 303,
  IDC_TRACEFRAMES = 304,
  IDC_FASTMODE = 305,
  IDC_EOFWARNING = 306,
  IDC_LABEL1 = 310,  // Label1 .. Label6 are 310 .. 315
  IDC_TRYCNT = 320,  // the six numeric fields 320, 322, ... 330 (their buttons one above)
};

class TSettingsForm {
public:
  TSettingsForm() = default;
  ~TSettingsForm();
  TSettingsForm(const TSettingsForm&) = delete;
  TSettingsForm& operator=(const TSettingsForm&) = delete;

  bool Create(HWND owner);
  // Fills the controls and shows the dialog modally over its owner until it is closed.
  void ShowModal();
  HWND Handle() const { return hwnd_; }
  bool Showing() const { return showing_; }

  // Where "Сохранить" stores the settings; empty means config.ini beside the executable.
  std::string ConfigPath;

  // Handlers.
  void FormShow();
  void RefreshSpeedButtonClick();
  void DefaultsButtonClick();
  void OkButtonClick();

  HWND PortComboBox = nullptr;
  HWND RefreshSpeedButton = nullptr;
  HWND DebugLogCheckBox = nullptr;
  HWND TraceFramesCheckBox = nullptr;
  HWND FastModeCheckBox = nullptr;
  // Shown while an end-of-frame time is below the safe value for USB adapters.
  HWND EofWarningLabel = nullptr;
  // In the order of the settings they show: attempts, Modbus and bootloader end of frame,
  // basic reply timeout, page write, firmware checksum.
  std::array<TSpinEdit, kSettingsFieldCount> Spins;
  HWND DefaultsButton = nullptr;
  HWND OkButton = nullptr;
  HWND CancelButton = nullptr;

private:
  void UpdateEofWarning();
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam);
  void ListPorts();
  void Layout();
  void ApplyFont();
  void DrawRefreshButton(const DRAWITEMSTRUCT& di);
  void Close();

  HWND hwnd_ = nullptr;
  HWND owner_ = nullptr;
  HWND labels_[6] = {};
  HWND tooltip_ = nullptr;
  HWND focus_ = nullptr;  // the control that had the focus when the dialog was last active
  HFONT font_ = nullptr;
  HIMAGELIST pictures_ = nullptr;  // normal and disabled refresh sign
  UINT dpi_ = 96;
  bool showing_ = false;
  bool done_ = true;
};

extern TSettingsForm* SettingsForm;
