#pragma once
// The main window: address inputs, the load and cancel buttons, the progress bar, the log and
// the menus. The upgrade run itself lives in the core; the window only drives it.
#include <QMainWindow>
#include <string>

#include "run/UpgradeRunUnit.h"

class QMenuBar;
class QMenu;
class QAction;
class QPushButton;
class QLabel;
class QCheckBox;
class QProgressBar;
class TLogView;
class TSpinEdit;

class TMainForm : public QMainWindow, public IUpgradeView {
  Q_OBJECT
public:
  explicit TMainForm(QWidget* owner = nullptr);
  ~TMainForm() override;

  // False when the firmware image could not be prepared: the program then ends unshown.
  bool FwPrepared() const { return fwPrepared_; }

  // IUpgradeView
  void SetInputsEnabled(bool enabled) override;
  void SetProgressVisible(bool visible) override;
  void SetProgress(int percent) override;
  void SetCancelVisible(bool visible) override;
  void SetCancelEnabled(bool enabled) override;
  void ProcessMessages() override;
  ILogView& Log() override;

  // Pauses and polling period of the run; tests shorten the pause before the first address.
  sRunTiming RunTiming;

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
  // Firmware chosen at run time; the choice lasts until the program ends.
  QAction* MenuOpenFwFile;
  QAction* MenuEmbeddedFw;
  QAction* N2;

public slots:
  void FWUpdateButtonClick();
  void CancelButtonClick();
  void MenuSettingsClick();
  void MenuExitClick();
  void MenuItemClearClick();
  void MenuAboutClick();
  void MenuOpenHelpClick();
  void MenuOpenFwFileClick();
  void MenuEmbeddedFwClick();

public:
  // True when the window may close: no run in progress.
  bool FormCloseQuery() const;
  // The text of the about box.
  static QString AboutText();
  // Makes the file the image in use; a refusal is shown in a message box. False then.
  bool OpenFwFile(const QString& path);

protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void BuildControls();
  void ApplyAnchors();
  void ShowFwInUse(const std::string& caption);

  QWidget* client_ = nullptr;
  bool fwPrepared_ = false;
  QString fwButtonText_;  // the load button's caption before the version
  QString fwDir_;         // where the file dialog opens
};

extern TMainForm* MainForm;

// Registers the icon and the pictures; the forms call it themselves.
void InitAppResources();

// Lets the workers' log hand-offs run whatever event loop is spinning (a modal dialog's
// included). Call once on the user-interface thread, after SetMainThread().
void InstallSyncWakeHook();
