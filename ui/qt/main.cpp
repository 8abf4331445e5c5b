// Start-up: settings and firmware image first (inside the main window's construction), then
// the settings dialog, then the window and its message loop.
#include <QApplication>
#include <QIcon>

#include "AppUnit.h"
#include "MainFormUnit.h"
#include "SettingsFormUnit.h"
#include "common/ThreadUnit.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("seedflash"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/seedflash.png")));
  QGuiApplication::setDesktopFileName(QStringLiteral("seedflash"));

  SetMainThread();
  InstallSyncWakeHook();

  MainForm = new TMainForm();
  if (!MainForm->FwPrepared()) {  // the failure has been shown already
    delete MainForm;
    return 0;
  }
  SettingsForm = new TSettingsForm(MainForm);

  MainForm->show();
  const int rc = app.exec();
  delete MainForm;  // owns the settings dialog
  return rc;
}
