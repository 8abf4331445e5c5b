#include "AppTestKit.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>

#include "common/LogUnit.h"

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
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > timeoutMs) return false;
    QTest::qWait(5);
  }
  return true;
}

QMessageBox* OpenMessageBox() { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }

QColor LogColor(std::uint32_t color) { return QColor::fromRgb(0xFF000000u | ColorToRgb(color)); }
