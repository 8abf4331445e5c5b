#include "SpinEditUnit.h"

#include <QLineEdit>

#include "common/UiRulesUnit.h"

TSpinEdit::TSpinEdit(QWidget* parent) : QSpinBox(parent) {
  setAccelerated(false);
  setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  setKeyboardTracking(false);  // the value changes on leaving the field, not per key
}

// Any run of digits, with an optional leading sign, may be typed; the range applies later.
// Empty text and a lone sign are accepted too: they read as the lower limit.
QValidator::State TSpinEdit::validate(QString& text, int&) const {
  return SpinTextAcceptable(text.toStdString()) ? QValidator::Acceptable : QValidator::Invalid;
}

int TSpinEdit::valueFromText(const QString& text) const {
  return SpinValueFromText(text.toStdString(), sSpinRange{minimum(), maximum()});
}

void TSpinEdit::fixup(QString& text) const { text = textFromValue(valueFromText(text)); }
