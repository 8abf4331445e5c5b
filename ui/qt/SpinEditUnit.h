#pragma once
// An integer field with up/down stepping whose typed text may leave the range for a moment:
// the value is brought back to the nearest limit when the field loses the focus, and text
// that is not a number reads as the lower limit.
#include <QSpinBox>

class TSpinEdit : public QSpinBox {
  Q_OBJECT
public:
  explicit TSpinEdit(QWidget* parent = nullptr);

protected:
  QValidator::State validate(QString& text, int& pos) const override;
  int valueFromText(const QString& text) const override;
  void fixup(QString& text) const override;
};
