// Prints how the log view copes with a long log: time per block of 10 000 appended lines
// (flat figures mean an append costs the same at line 100 000 as at line 1), the cost of one
// append with its scroll and repaint once the log is long, and of clearing it.
// For comparison the same appends go into a QTextEdit with undo switched off.
// Usage: seedflash-logbench [lines]   (QT_QPA_PLATFORM=offscreen works)
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <cstdio>
#include <fstream>
#include <string>

#include "LogViewUnit.h"

namespace {

// The same append as the log view's, on a QTextEdit.
class RichTextLog : public QTextEdit, public ILogView {
public:
  RichTextLog() {
    setReadOnly(true);
    document()->setUndoRedoEnabled(false);
  }
  void AppendAtEnd(const std::string& text, eLogKind kind) override {
    const sLogLook look = LogLookOf(kind);
    const std::uint32_t color = look.Color;
    const int size = look.Size;
    const std::uint8_t style = look.Style;
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    QTextCharFormat fmt;
    fmt.setFontPointSize(size);
    fmt.setFontWeight((style & fsBold) ? QFont::Bold : QFont::Normal);
    fmt.setForeground(QColor::fromRgb(0xFF000000u | ColorToRgb(color)));
    end.insertText(QString::fromStdString(text), fmt);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
  }
};

long RssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// One line in the mix a debug run writes: worker lines in grey or black with a verdict, a
// heading now and then.
void AppendLine(ILogView& log, int i) {
  static const eLogKind kinds[] = {eLogKind::Step, eLogKind::Request, eLogKind::Success, eLogKind::Failure,
                                   eLogKind::Note};
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "12:%02d:%02d.%03d ", (i / 60000) % 60, (i / 1000) % 60, i % 1000);
  if (i % 50 == 0) {
    log.AppendAtEnd("Датчик № " + std::to_string(i / 50 % 247 + 1) + "\n", eLogKind::Info);
  } else if (i % 3 == 0) {
    log.AppendAtEnd(std::string(stamp) + "Запись страницы " + std::to_string(i), eLogKind::Request);
    log.AppendAtEnd(" [ Успех ]\n", eLogKind::Success);
  } else {
    log.AppendAtEnd(std::string(stamp) + "Попытка чтения идентификатора устройства: адрес 1, 250000 бод",
                    i % 17 == 0 ? eLogKind::Heading : kinds[i % 5]);
    log.AppendAtEnd("\n", kinds[i % 5]);
  }
}

template <class View>
void Measure(const char* name, View& view, int lines) {
  view.resize(584, 246);
  view.show();
  QApplication::processEvents();
  std::printf("\n%s, %d lines (events processed every 100 lines, as a run's polling would)\n", name, lines);
  std::printf("  %-18s %12s %14s\n", "lines", "ms / 10 000", "us per line");
  QElapsedTimer total;
  total.start();
  QElapsedTimer chunk;
  chunk.start();
  for (int i = 1; i <= lines; ++i) {
    AppendLine(view, i);
    if (i % 100 == 0) QApplication::processEvents();
    if (i % 10000 == 0) {
      const double ms = chunk.nsecsElapsed() / 1e6;
      std::printf("  %6d..%-10d %12.1f %14.1f\n", i - 9999, i, ms, ms * 1000.0 / 10000);
      chunk.restart();
    }
  }
  std::printf("  all appends: %.0f ms; blocks %d; RSS %ld kB\n", total.nsecsElapsed() / 1e6,
              view.document()->blockCount(), RssKb());

  // One more line on the long log, as one worker line costs: append, scroll, repaint.
  QElapsedTimer one;
  const int reps = 200;
  one.start();
  for (int r = 0; r < reps; ++r) {
    AppendLine(view, lines + r);
    view.viewport()->repaint();
  }
  std::printf("  one line + scroll + repaint at the end of the log: %.3f ms\n", one.nsecsElapsed() / 1e6 / reps);
  const bool atBottom = view.verticalScrollBar()->value() == view.verticalScrollBar()->maximum();
  std::printf("  view at the bottom: %s\n", atBottom ? "yes" : "NO");

  QElapsedTimer clr;
  clr.start();
  view.clear();
  QApplication::processEvents();
  std::printf("  clear: %.1f ms\n", clr.nsecsElapsed() / 1e6);
  view.hide();
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  const int lines = argc > 1 ? std::atoi(argv[1]) : 100000;
  {
    TLogView log;
    Measure("TLogView (QPlainTextEdit)", log, lines);
  }
  {
    RichTextLog log;
    Measure("QTextEdit, undo off", log, lines);
  }
  return 0;
}
