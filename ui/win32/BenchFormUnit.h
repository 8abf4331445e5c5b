#pragma once
// "Несколько портов…": the system's ports with check boxes; the ticked ones are loaded at once,
// each as its own bus. Filled from sProtoSettings each time it is shown; only OK changes them.
#include <string>
#include <vector>

#include "WinUiUnit.h"
#include "common/UiRulesUnit.h"

enum : int {
  IDC_BENCH_HINT = 400,
  IDC_BENCH_LIST = 401,
  IDC_BENCH_REFRESH = 402,
};

class TBenchForm {
public:
  TBenchForm() = default;
  ~TBenchForm();
  TBenchForm(const TBenchForm&) = delete;
  TBenchForm& operator=(const TBenchForm&) = delete;

  bool Create(HWND owner);
  // Fills the list and shows the dialog modally over its owner until it is closed; true when it
  // was closed with OK (the choice is in sProtoSettings and config.ini then).
  bool ShowModal();
  HWND Handle() const { return hwnd_; }
  bool Showing() const { return showing_; }

  // Where OK stores the settings; empty means config.ini beside the executable.
  std::string ConfigPath;

  // The list as shown: each port and whether it is ticked.
  std::vector<sBenchPortChoice> Choices() const;

  // Handlers.
  void RefreshButtonClick();
  void OkButtonClick();

  HWND HintLabel = nullptr;
  HWND PortList = nullptr;  // a list view with check boxes
  HWND RefreshButton = nullptr;
  HWND OkButton = nullptr;
  HWND CancelButton = nullptr;

private:
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam);
  // The list from the system's ports and the ticks given.
  void Fill(const std::vector<std::string>& ticked);
  std::vector<std::string> Ticked() const;
  void Layout();
  void ApplyFont();
  void Close(bool ok);

  HWND hwnd_ = nullptr;
  HWND owner_ = nullptr;
  HWND focus_ = nullptr;  // the control that had the focus when the dialog was last active
  HFONT font_ = nullptr;
  UINT dpi_ = 96;
  bool showing_ = false;
  bool done_ = true;
  bool ok_ = false;
};

extern TBenchForm* BenchForm;
