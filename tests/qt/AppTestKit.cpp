/*
 * Gives window tests a main form wired to a simulated bus, and ways to read what it shows.
 * OpenOverBus builds folder, bus and form in that order and CloseWindowAndBus takes them down in
 * reverse, both also changing the global SettingsForm and sProtoSettings. The waits run the Qt
 * event loop, so timers and repaints go on while a condition is polled.
 */
#include "AppTestKit.h"
#include "testkit/Wait.h"

#include <QApplication>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>

#include <QPushButton>
#include <QTimer>

#include "SettingsFormUnit.h"
#include "common/GlobalsUnit.h"
#include "common/LogUnit.h"

// Walks the document block by block; the first valid fragment sets a line's attributes and later
// ones are only compared with it. An empty paragraph still gives a LogLine, with its defaults.
std::vector<LogLine> ReadLog(const QTextDocument* doc) {
  std::vector<LogLine> lines;
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
    LogLine line;
    line.text = b.text();
    bool first = true;
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment f = it.fragment();
      if (!f.isValid()) continue;
      const QTextCharFormat cf = f.charFormat();
      const QColor c = cf.foreground().color();
      const double ps = cf.fontPointSize();
      const bool bold = cf.fontWeight() >= QFont::Bold;
      if (first) {
        line.color = c;
        line.pointSize = ps;
        line.bold = bold;
        line.italic = cf.fontItalic();
        line.underline = cf.fontUnderline();
        line.strike = cf.fontStrikeOut();
        first = false;
      } else if (c != line.color || ps != line.pointSize || bold != line.bold) {
        line.uniform = false;
      }
    }
    lines.push_back(line);
  }
  return lines;
}

// The trailing space is part of the match, so "9:05:07.123 Text" loses 12 characters in
// WithoutStamp and leaves "Text".
static const QRegularExpression& StampRe() {
  static const QRegularExpression re(QStringLiteral("^\\d{1,2}:\\d\\d:\\d\\d(\\.\\d\\d\\d)? "));
  return re;
}

QString StampOf(const QString& line) {
  const auto m = StampRe().match(line);
  return m.hasMatch() ? m.captured(0) : QString();
}

QString WithoutStamp(const QString& line) { return line.mid(StampOf(line).size()); }

bool HasMsStamp(const QString& line) { return StampOf(line).contains(u'.'); }

bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
  return testkit::WaitUntil(pred, timeoutMs, [] { QTest::qWait(5); });
}

QMessageBox* OpenMessageBox() { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }

QColor LogColor(std::uint32_t color) { return QColor::fromRgb(0xFF000000u | ColorToRgb(color)); }

// Call it before the action that opens the box: a modal exec() blocks the caller, and the zero
// timer then fires inside its nested loop.
void AnswerNextBox(QObject* context, BoxSeen& seen) {
  QTimer::singleShot(0, context, [&seen] {
    WaitUntil([] { return OpenMessageBox() != nullptr; }, 5000);
    // Looked up again because the wait may have timed out; seen.shown then stays false.
    if (QMessageBox* box = OpenMessageBox()) {
      seen.shown = true;
      seen.text = box->text();
      seen.icon = int(box->icon());
      seen.buttons = box->standardButtons();
      box->button(QMessageBox::Ok)->click();
    }
  });
}

std::string WindowOverBus::OpenOverBus(const std::vector<seedsim::SensorConfig>& sensors, const sRunTiming& timing) {
  tmp = std::make_unique<QTemporaryDir>();
  bus = std::make_unique<seedsim::Bus>();
  for (const seedsim::SensorConfig& c : sensors) bus->AddSensor(c);
  std::string error;
  if (!bus->Start(&error)) return "bus: " + error;
  form = std::make_unique<TMainForm>();
  MainForm = form.get();
  SettingsForm = new TSettingsForm(form.get());
  SettingsForm->ConfigPath = tmp->filePath(QStringLiteral("config.ini")).toStdString();
  form->RunTiming = timing;
  form->show();
  if (!QTest::qWaitForWindowExposed(form.get())) return "the window never showed";
  // The reset comes before the assignments below, which it would otherwise overwrite.
  ResetProtoSettings();
  sProtoSettings.ComPort = bus->PortPath();
  sProtoSettings.LogDebug = false;
  return {};
}

void WindowOverBus::CloseWindowAndBus() {
  // Cleared before the form goes, so the global does not outlast the window.
  SettingsForm = nullptr;
  form.reset();
  bus.reset();
  tmp.reset();
  ResetProtoSettings();
}
