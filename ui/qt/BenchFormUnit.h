#pragma once
// "Несколько портов…": the ports the load button loads at once, checked in a list of the
// system's ports; "Сохранить" stores the choice (COMPORTS in config.ini).
#include <QDialog>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;

class TBenchForm : public QDialog {
  Q_OBJECT
public:
  explicit TBenchForm(QWidget* owner = nullptr);

  // Where "Сохранить" stores the settings; empty means config.ini where the program keeps it.
  std::string ConfigPath;
  // Where the port list comes from: the serial devices present (tests give their own).
  std::function<void(std::vector<std::string>&)> ListPortsFn;

  QLabel* HintLabel;
  QListWidget* PortList;
  QPushButton* RefreshButton;
  QPushButton* OkButton;
  QPushButton* CancelButton;

  // The ports checked now, in the list's order.
  std::vector<std::string> Checked() const;

  void setVisible(bool visible) override;

private:
  // Fills the list anew, keeping what is checked in it (or, on opening, what the settings name).
  void FillList(const std::vector<std::string>& checked);
  void Save();
};
