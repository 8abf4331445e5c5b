#pragma once
// Helpers for the window tests: reading the log back with its attributes, waiting for a
// condition while events run, and finding the modal box that is currently open.
#include <QColor>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

class QTextDocument;
class QWidget;
class QMessageBox;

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
