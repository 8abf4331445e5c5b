#include "SpinEditUnit.h"

#include <QLineEdit>

TSpinEdit::TSpinEdit(QWidget* parent) : QSpinBox(parent) {
  setAccelerated(false);
  setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  setKeyboardTracking(false);  // the value changes on leaving the field, not per key
}

// Any run of digits, with an optional leading sign, may be typed; the range applies later.
// Empty text and a lone sign are accepted too: they read as the lower limit.
QValidator::State TSpinEdit::validate(QString& text, int&) const {
  const QString t = text.trimmed();
  for (int i = 0; i < t.size(); ++i) {
    const QChar c = t[i];
    if (c.isDigit() && c.unicode() < 128) continue;
    if (i == 0 && (c == u'-' || c == u'+')) continue;
    return QValidator::Invalid;
  }
  return QValidator::Acceptable;
}

int TSpinEdit::valueFromText(const QString& text) const {
  bool ok = false;
  const qlonglong v = text.trimmed().toLongLong(&ok);
  if (!ok) return minimum();
  if (v < minimum()) return minimum();
  if (v > maximum()) return maximum();
  return static_cast<int>(v);
}

void TSpinEdit::fixup(QString& text) const { text = textFromValue(valueFromText(text)); }
