#pragma once
// The settings dialog: serial port, debug log switch, attempts, end-of-frame gaps and reply
// timeouts. Filled from sProtoSettings each time it is shown; only "Сохранить" changes them.
#include <QDialog>
#include <array>
#include <string>

#include "common/UiRulesUnit.h"

class QComboBox;
class QToolButton;
class QCheckBox;
class QLabel;
class QPushButton;
class TSpinEdit;

class TSettingsForm : public QDialog {
  Q_OBJECT
public:
  explicit TSettingsForm(QWidget* owner = nullptr);

  // Where "Сохранить" stores the settings; empty means config.ini beside the executable.
  std::string ConfigPath;

  QComboBox* PortComboBox;
  QToolButton* RefreshSpeedButton;
  QCheckBox* DebugLogCheckBox;
  QLabel* Label1;
  TSpinEdit* TryCntSpinEdit;
  QLabel* Label2;
  TSpinEdit* MbEofSpinEdit;
  QLabel* Label3;
  TSpinEdit* BlEofSpinEdit;
  QLabel* Label4;
  TSpinEdit* ProtoDefaultTimeoutSpinEdit;
  QLabel* Label6;
  TSpinEdit* ProtoWriteProgMemTimeoutSpinEdit;
  QLabel* Label5;
  TSpinEdit* ProtoCalcFwCrcTimeoutSpinEdit;
  QPushButton* DefaultsButton;
  QPushButton* OkButton;
  QPushButton* CancelButton;

public slots:
  void FormShow();
  void RefreshSpeedButtonClick();
  void DefaultsButtonClick();
  void OkButtonClick();

protected:
  void showEvent(QShowEvent* event) override;

private:
  void ListPorts();
  // The six numeric fields in the order of the settings they show.
  std::array<TSpinEdit*, kSettingsFieldCount> Spins() const;
};

extern TSettingsForm* SettingsForm;
