#pragma once
// The settings dialog: serial port, debug log switch, attempts, end-of-frame gaps and reply
// timeouts. Filled from sProtoSettings each time it is opened (not when the window system shows
// it again, as after a restore from minimised); only "Сохранить" changes them.
#include <QDialog>
#include <array>
#include <functional>
#include <string>
#include <vector>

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
  // Where the port list comes from: the serial devices present (tests give their own).
  std::function<void(std::vector<std::string>&)> ListPortsFn;

  QComboBox* PortComboBox;
  QToolButton* RefreshSpeedButton;
  QCheckBox* DebugLogCheckBox;
  QCheckBox* TraceFramesCheckBox;
  QCheckBox* FastModeCheckBox;
  // Shown while an end-of-frame time is below the safe value for USB adapters.
  QLabel* EofWarningLabel;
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
  void UpdateEofWarning();

  void setVisible(bool visible) override;

private:
  void ListPorts();
  // The six numeric fields in the order of the settings they show.
  std::array<TSpinEdit*, kSettingsFieldCount> Spins() const;
};

extern TSettingsForm* SettingsForm;
