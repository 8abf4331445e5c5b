/*
 * Shows a read-only log and keeps a second list of the same pieces for saving. Both append calls
 * end in AppendLook, which writes the document and pieces_ together, and Clear empties both, so
 * the screen and a saved file agree. The context menu is built here, but its clear action is left
 * for the owner to connect.
 */
#include "LogViewUnit.h"

#include <QAction>
#include <QKeyEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

TLogView::TLogView(QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  setUndoRedoEnabled(false);  // a growing undo stack would cost memory and time per append
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A bar that came and went would change the wrap width and reflow the whole text.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setTabChangesFocus(true);  // Tab and Shift+Tab leave the log for the window's controls

  popup_ = new QMenu(this);
  popup_->setObjectName("LogRichEditPopupMenu");
  clearAction_ = popup_->addAction(QString::fromUtf8("&Очистить"));
  clearAction_->setObjectName("MenuItemClear");
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { popup_->exec(viewport()->mapToGlobal(pos)); });
}

void TLogView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
    event->accept();
    // Sent as the signal a right click produces, so both ways share the handler that maps viewport
    // coordinates to the screen.
    emit customContextMenuRequested(cursorRect().bottomLeft());  // the caret, in the viewport
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

void TLogView::AppendAtEnd(const std::string& text, eLogKind kind) { AppendLook(text, LogLookOf(kind)); }

void TLogView::AppendLook(const std::string& text, const sLogLook& look) {
  const std::uint32_t color = look.Color;
  const int size = look.Size;
  const std::uint8_t style = look.Style;
  // A cursor of our own: the reader's caret and selection stay where they are.
  QTextCursor end(document());
  end.movePosition(QTextCursor::End);

  QTextCharFormat fmt;
  fmt.setFontPointSize(size);
  fmt.setFontWeight((style & fsBold) ? QFont::Bold : QFont::Normal);
  fmt.setFontItalic((style & fsItalic) != 0);
  fmt.setFontUnderline((style & fsUnderline) != 0);
  fmt.setFontStrikeOut((style & fsStrikeOut) != 0);
  fmt.setForeground(QColor::fromRgb(0xFF000000u | ColorToRgb(color)));
  end.insertText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), fmt);
  pieces_.Append(text, color, size, style);

  // Jumps to the newest text on each append, even when the reader has scrolled up.
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(bar->maximum());
}

void TLogView::Clear() {
  // QPlainTextEdit::clear alone would leave pieces_ holding text that is no longer shown.
  clear();
  pieces_.Clear();
}
