/*
 * Keeps handler exceptions out of the Qt event loop by showing them in a box, registers the
 * embedded resources once, and moves synchronised work onto the application's thread through a
 * queued call.
 */
#include "AppUnit.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QString>
#include <exception>

#include "common/ThreadUnit.h"

void GuardHandler(QWidget* parent, const std::function<void()>& handler) {
  QString message;
  try {
    handler();
    return;
  } catch (const std::exception& e) {
    message = QString::fromUtf8(e.what());
  } catch (...) {
    // Something thrown that is not a std::exception carries no text to show, so a general message
    // stands in.
    message = QString::fromUtf8("Непредвиденная ошибка.");
  }
  QMessageBox::critical(parent, QGuiApplication::applicationDisplayName(), message, QMessageBox::Ok);
}

void InitAppResources() {
  // The pictures live in a static library: nothing would pull their registration in.
  static const bool done = [] {
    // The static initialiser runs this once, however many forms call the function.
    Q_INIT_RESOURCE(seedflash);
    return true;
  }();
  (void)done;
}

void InstallSyncWakeHook() {
  // The hook only posts: the queued call runs CheckSynchronize in the application object's thread
  // when its event loop gets to it. Without an application object nothing is posted.
  SetSyncWakeHook([] {
    if (QCoreApplication* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, [] { CheckSynchronize(); }, Qt::QueuedConnection);
  });
}
