#pragma once
// Helpers for the window tests: reading the log back with its attributes, waiting for a
// condition while events run, and finding the modal box that is currently open.
#include <QColor>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppUnit.h"
#include "MainFormUnit.h"
#include "sim/SeedSim.h"

class QTextDocument;
class QWidget;

// One paragraph of the log with the attributes of its text. Uniform tells whether every
// piece of the paragraph has the attributes of the first one.
struct LogLine {
  QString text;
  QColor color;
  double pointSize = 0;
  bool bold = false, italic = false, underline = false, strike = false;
  bool uniform = true;
};
std::vector<LogLine> ReadLog(const QTextDocument* doc);

// "H:MM:SS " or "H:MM:SS.mmm " at the start of a line; the stamp or an empty string.
QString StampOf(const QString& line);
QString WithoutStamp(const QString& line);
bool HasMsStamp(const QString& line);

// Runs events until pred() holds or timeoutMs pass; answers pred().
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs);

// The message box shown modally right now, if any.
QMessageBox* OpenMessageBox();

// The colour a log colour value stands for.
QColor LogColor(std::uint32_t color);

// What the next message box showed, once AnswerNextBox has seen it.
struct BoxSeen {
  bool shown = false;
  QString text;
  int icon = -1;
  QMessageBox::StandardButtons buttons;
};
// As soon as the event loop runs (inside whatever opens the box): waits up to 5 s for a
// modal message box, notes what it shows and presses its OK. seen must outlive the box.
void AnswerNextBox(QObject* context, BoxSeen& seen);

// The window over an in-process simulated bus, for a test class to derive from: bus, form
// and a temporary folder for the settings dialog's file.
class WindowOverBus {
protected:
  // Starts a bus of these sensors, opens the window and its settings dialog (its file in a
  // fresh temporary folder), and points the settings at the bus with the debug log off.
  // Empty when all went well, otherwise what failed.
  std::string OpenOverBus(const std::vector<seedsim::SensorConfig>& sensors, const sRunTiming& timing);
  void CloseWindowAndBus();

  std::unique_ptr<seedsim::Bus> bus;
  std::unique_ptr<TMainForm> form;
  std::unique_ptr<QTemporaryDir> tmp;
};
