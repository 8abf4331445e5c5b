#pragma once
// The main window: address inputs, the load and cancel buttons, the progress bar, the log and
// the menus. The upgrade run itself lives in the core; the window only drives it.
#include <string>
#include <vector>

#include "LogRichEditUnit.h"
#include "SpinEditUnit.h"
#include "WinUiUnit.h"
#include "run/RunRecordUnit.h"
#include "run/WindowSessionUnit.h"

// Control and menu ids, also what the tests look controls up by.
enum : int {
  IDC_LOG = 100,
  IDC_FWUPDATE = 101,
  IDC_DEVADDR_LABEL = 102,
  IDC_SERIAL = 103,
  IDC_PROGRESS = 104,
  IDC_CANCEL = 105,
  IDC_PORT_LABEL = 106,
  IDC_DEVADDR = 110,  // its buttons 111
  IDC_DEVTO = 112,    // its buttons 113
  IDM_SETTINGS = 200,
  IDM_EXIT = 201,
  IDM_OPENHELP = 202,
  IDM_ABOUT = 203,
  IDM_CLEAR = 204,
  IDM_OPENFW = 205,
  IDM_EMBEDDEDFW = 206,
  IDM_CENSUS = 207,
  IDM_SAVELOG = 208,
  IDM_SAVEREPORT = 209,
  IDM_RETRYFAILED = 210,  // Ctrl+R
  IDM_BENCH = 211,
  // The bench's progresses: for bus i the port's name IDC_BUS_FIRST + 3i, its bar one above,
  // the word how it ended two above.
  IDC_BUS_FIRST = 1000,
};

class TMainForm : public IWindowView {
  // The runs, the records and which controls may be used: before the fields that refer to it.
  CWindowSession session_{*this};

public:
  TMainForm() = default;
  ~TMainForm() override;
  TMainForm(const TMainForm&) = delete;
  TMainForm& operator=(const TMainForm&) = delete;

  // Builds the window and its controls, loads config.ini and prepares the firmware image.
  // False when the image could not be prepared (the failure has been shown then) or the
  // window could not be made.
  bool Create();
  // Centred on the screen.
  void Show(int showCommand);
  HWND Handle() const { return hwnd_; }

  // IWindowView
  void SetProgressVisible(bool visible) override;
  void SetProgress(int percent) override;
  void SetCancelVisible(bool visible) override;
  void SetCancelEnabled(bool enabled) override;
  void ProcessMessages() override;
  ILogView& Log() override { return LogRichEdit; }
  void ShowControls(const sWindowControls& controls) override;
  void ParkFocus() override;
  void GiveFocusBack() override;
  void ShowPort(const std::string& text) override;
  void ShowBuses(const std::vector<std::string>& ports) override;
  void SetBusProgress(int bus, int percent) override;
  void SetBusState(int bus, eBusState state) override;

  // Pauses and polling period of the run; tests shorten the pause before the first address.
  sRunTiming& RunTiming = session_.Timing;
  // Its runs' cancel, journal and live settings.
  CWindowRuns& Runs = session_.Runs();

  // Handlers.
  void FWUpdateButtonClick();
  void CancelButtonClick();
  void MenuSettingsClick();
  // "Несколько портов…": the ports loaded at once.
  void MenuBenchClick();
  void MenuExitClick();
  void MenuItemClearClick();
  void MenuAboutClick();
  // over: the window its message (no manual found) stands over; the main window by default.
  void MenuOpenHelpClick(HWND over = nullptr);
  void MenuOpenFwFileClick();
  void MenuEmbeddedFwClick();
  void MenuCensusClick();
  void MenuItemSaveLogClick();
  void MenuItemSaveReportClick();
  // "Повторить для неудачных": the addresses the last run failed or did not reach.
  void MenuRetryFailedClick();
  // The log as UTF-8 text, or as an HTML page with its looks; false when it cannot be written.
  bool SaveLogTo(const std::string& path, bool html) const;
  // The CSV of LastRecords.
  bool SaveReportTo(const std::string& path) const;
  // Makes the file the image of the next runs; a refusal is shown in a message box.
  bool OpenFwFile(const std::string& path);
  // What "Помощь" opens: help\index.html beside the executable, else the folder help\ itself;
  // empty when there is neither.
  static std::string HelpTarget();
  // True when the window may close: no run in progress.
  bool FormCloseQuery() const;

  // In declaration order of the design.
  HMENU MainMenu = nullptr;
  HMENU Menu = nullptr;
  TLogRichEdit LogRichEdit;
  HMENU LogRichEditPopupMenu = nullptr;
  HWND FWUpdateButton = nullptr;
  HWND DevAddrLabel = nullptr;
  TSpinEdit DeviceAddressSpinEdit;
  HWND SerialUpgradeCheckBox = nullptr;
  TSpinEdit DeviceToAddressSpinEdit;
  HWND ProgressBar = nullptr;
  HWND CancelButton = nullptr;
  // Beside the load button: the port it loads through, as the settings name it.
  HWND PortLabel = nullptr;
  HMENU MenuHelp = nullptr;
  // The bench's progress of one port, below the load button while a bench is shown.
  struct sBusRow {
    HWND Name = nullptr;
    HWND Bar = nullptr;
    HWND State = nullptr;  // how the bus ended, in words
    eBusState Shown = eBusState::Running;
  };
  std::vector<sBusRow> BusRows;
  // What the last run or census found at each address: the report's rows.
  const std::vector<sAddressRecord>& LastRecords = session_.LastRecords();

private:
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK LogSubclassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                          DWORD_PTR self);
  LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam);
  void BuildControls();
  void BuildMenus();
  void Layout();
  // Height the bench's rows take above the log; 0 without a bench.
  int BusRowsHeight() const;
  void ApplyFont();
  void ShowLogMenu(LPARAM where);
  // The load button's caption for the image in use.
  void ShowFwInUse(const std::string& caption);
  // The address fields as typed, text still being typed brought into range first.
  sAddressInputs AddressInputs();
  // The Save dialog; empty when the user cancelled. filterIndex: the one chosen, from 1.
  std::string AskSavePath(const wchar_t* title, const wchar_t* filter, const std::wstring& name, const wchar_t* ext,
                          DWORD* filterIndex);
  void ReportSaveFailure(const std::string& path);

  HWND hwnd_ = nullptr;
  HWND tooltip_ = nullptr;
  HWND focus_ = nullptr;  // the control that had the focus when the window was last active
  HWND runFocus_ = nullptr;  // the input that had the focus when a run disabled it
  HFONT font_ = nullptr;
  UINT dpi_ = 96;
  std::wstring fwDir_;  // where the file dialog opens
  std::wstring saveDir_;  // where the Save dialog opens: the folder of the last save
  HACCEL accel_ = nullptr;
};

extern TMainForm* MainForm;

// The class name of the main window, for finding it from outside.
extern const wchar_t* const kMainFormClass;
