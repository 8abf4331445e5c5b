#pragma once
// The read-only progress log: each piece of text keeps its own colour, size and style and is
// always added after the last character, wherever the reader has put the caret or a selection.
#include <QPlainTextEdit>
#include <cstdint>
#include <string>

#include "common/LogExportUnit.h"
#include "common/LogUnit.h"

class QMenu;
class QAction;

class TLogView : public QPlainTextEdit, public ILogView {
  Q_OBJECT
public:
  explicit TLogView(QWidget* parent = nullptr);

  // In the kind's look (LogLookOf).
  void AppendAtEnd(const std::string& text, eLogKind kind) override;
  // In a look of its own.
  void AppendLook(const std::string& text, const sLogLook& look);
  void Clear();

  // What was appended since the last Clear, for saving the log as text or HTML.
  const std::vector<sLogPiece>& Pieces() const { return pieces_.Pieces(); }

  QMenu* PopupMenu() const { return popup_; }
  QAction* ClearAction() const { return clearAction_; }

protected:
  // Shift+F10 opens the log's menu, as on Windows.
  void keyPressEvent(QKeyEvent* event) override;

private:
  QMenu* popup_;
  QAction* clearAction_;
  CLogPieces pieces_;
};
