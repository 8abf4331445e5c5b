#pragma once
// The main window: address inputs, the load and cancel buttons, the progress bar, the log and
// the menus. The upgrade run itself lives in the core; the window only drives it.
#include <QMainWindow>
#include <functional>
#include <string>
#include <vector>

#include "run/WindowSessionUnit.h"

class QMenuBar;
class QMenu;
class QAction;
class QPushButton;
class QLabel;
class QCheckBox;
class QProgressBar;
class TLogView;
class TBenchForm;
class TSpinEdit;

class TMainForm : public QMainWindow, public IWindowView {
  Q_OBJECT
  // The runs, the records and which controls may be used: before the fields that refer to it.
  CWindowSession session_{*this};

public:
  explicit TMainForm(QWidget* owner = nullptr);
  ~TMainForm() override;

  // False when the firmware image could not be prepared: the program then ends unshown.
  bool FwPrepared() const { return fwPrepared_; }

  // IWindowView
  void SetProgressVisible(bool visible) override;
  void SetProgress(int percent) override;
  void SetCancelVisible(bool visible) override;
  void SetCancelEnabled(bool enabled) override;
  void ProcessMessages() override;
  ILogView& Log() override;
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

  // In declaration order of the design.
  QMenuBar* MainMenu;
  QMenu* Menu;
  QAction* MenuSettings;
  QAction* N1;
  QAction* MenuExit;
  TLogView* LogRichEdit;
  QMenu* LogRichEditPopupMenu;
  QAction* MenuItemClear;
  QPushButton* FWUpdateButton;
  QLabel* DevAddrLabel;
  TSpinEdit* DeviceAddressSpinEdit;
  QCheckBox* SerialUpgradeCheckBox;
  TSpinEdit* DeviceToAddressSpinEdit;
  QProgressBar* ProgressBar;
  QAction* MenuAbout;
  QPushButton* CancelButton;
  QMenu* MenuHelp;
  QAction* MenuOpenHelp;
  QAction* MenuCensus;
  QAction* MenuItemSaveLog;
  QAction* MenuItemSaveReport;

  // Per-address records of the last load run or census ("Сохранить отчёт…").
  const std::vector<sAddressRecord>& LastRecords = session_.LastRecords();
  // Firmware chosen at run time; the choice lasts until the program ends.
  QAction* MenuOpenFwFile;
  QAction* MenuEmbeddedFw;
  QAction* N2;
  // A second pass over the addresses the last run failed or did not reach (Ctrl+R).
  QAction* MenuRetryFailed;
  // Beside the load button: the port it loads through, as the settings name it.
  QLabel* PortLabel;
  // "Несколько портов…": the ports the load button loads at once.
  QAction* MenuBench;
  TBenchForm* BenchForm;
  // The bench's progress per port, between the buttons and the log; hidden with one port.
  QWidget* BusPanel;
  struct sBusRow {
    QLabel* Port;
    QProgressBar* Bar;
    QLabel* State;
  };
  std::vector<sBusRow> BusRows;

public slots:
  void FWUpdateButtonClick();
  void CancelButtonClick();
  void MenuSettingsClick();
  void MenuExitClick();
  void MenuItemClearClick();
  void MenuAboutClick();
  void MenuOpenHelpClick();
  void MenuCensusClick();
  void MenuItemSaveLogClick();
  void MenuItemSaveReportClick();
  void MenuOpenFwFileClick();
  void MenuEmbeddedFwClick();
  void MenuRetryFailedClick();
  void MenuBenchClick();

public:
  // True when the window may close: no run in progress.
  bool FormCloseQuery() const;
  // The text of the about box.
  static QString AboutText();
  // The log as shown: UTF-8 text with the times, or HTML keeping colours and bold.
  bool SaveLogTo(const QString& path, bool html) const;
  // The CSV of LastRecords.
  bool SaveReportTo(const QString& path) const;
  // Makes the file the image in use; a refusal is shown in a message box. False then.
  bool OpenFwFile(const QString& path);
  // What "Помощь" opens: the manual help/index.html beside the executable or in the installed
  // data folder (../share/seedflash/help), else the folder help/ beside the executable; empty
  // when there is none of them.
  static QString HelpTarget();

protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Enter that no control took (an address field, the serial box): the load button's.
  void keyPressEvent(QKeyEvent* event) override;

private:
  void BuildControls();
  void ApplyAnchors();
  // The address fields as typed, text still being typed brought into range first.
  sAddressInputs AddressInputs();
  // The load button's caption for the image in use.
  void ShowFwInUse(const std::string& caption);

  QWidget* client_ = nullptr;
  bool fwPrepared_ = false;
  QString fwButtonText_;  // the load button's caption before the version
  QString fwDir_;         // where the file dialog opens
  QWidget* runFocus_ = nullptr;  // the input that had the focus when a run disabled it
};

extern TMainForm* MainForm;
