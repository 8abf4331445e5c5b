/*
 * Shows a dialog in which several ports can be checked, and stores the choice in the shared
 * settings. Opening fills the list from sProtoSettings.ComPorts, while a refresh fills it from the
 * items checked at that moment. The list items themselves hold the state: Checked reads it back
 * from them, and Save copies it to the settings and writes the configuration. Handlers run inside
 * GuardHandler, so an exception ends in a message box.
 */
#include "BenchFormUnit.h"

#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <algorithm>

#include "AppUnit.h"
#include "UiFontUnit.h"
#include "common/GlobalsUnit.h"
#include "common/UiRulesUnit.h"
#include "link/ComPortUnit.h"

namespace {
QString U(const char* utf8) { return QString::fromUtf8(utf8); }
}  // namespace

TBenchForm::TBenchForm(QWidget* owner) : QDialog(owner) {
  InitAppResources();
  setObjectName("BenchForm");
  setWindowTitle(U(kBenchDialogCaption));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  // The size is fixed and the children are placed by hand with margins of 8: 8 + 337 + 8 = 353. A
  // change here means moving them too.
  setFixedSize(353, 273);
  setFont(UiFont());

  HintLabel = new QLabel(U(kBenchDialogHint), this);
  HintLabel->setObjectName("HintLabel");
  HintLabel->setWordWrap(true);
  HintLabel->setGeometry(8, 6, 337, 32);

  PortList = new QListWidget(this);
  PortList->setObjectName("PortList");
  PortList->setGeometry(8, 42, 337, 190);
  HintLabel->setBuddy(PortList);

  RefreshButton = new QPushButton(U(kBenchRefreshCaption), this);
  RefreshButton->setObjectName("RefreshButton");
  RefreshButton->setGeometry(8, 241, 97, 25);
  RefreshButton->setToolTip(U("Заново прочитать список портов системы (F5)"));

  OkButton = new QPushButton(U("Сохранить"), this);
  OkButton->setObjectName("OkButton");
  OkButton->setGeometry(189, 241, 75, 25);
  OkButton->setDefault(true);  // Enter anywhere in the dialog, the list included

  CancelButton = new QPushButton(U("Отмена"), this);
  CancelButton->setObjectName("CancelButton");
  CancelButton->setGeometry(270, 241, 75, 25);

  setTabOrder(PortList, RefreshButton);
  setTabOrder(RefreshButton, OkButton);
  setTabOrder(OkButton, CancelButton);

  // The default source of ports; it can be replaced after construction, because FillList looks it
  // up at each call.
  ListPortsFn = [](std::vector<std::string>& list) { ListComPorts(list); };
  // Checked() returns a copy before FillList clears the list, so the ticks survive a refresh.
  const auto refresh = [this] { GuardHandler(this, [this] { FillList(Checked()); }); };
  connect(RefreshButton, &QPushButton::clicked, this, refresh);
  auto* refreshKey = new QShortcut(QKeySequence(Qt::Key_F5), this);
  connect(refreshKey, &QShortcut::activated, this, refresh);
  connect(OkButton, &QPushButton::clicked, this, [this] {
    GuardHandler(this, [this] { Save(); });
    // Outside the guard, so the dialog closes with Accepted once any message from Save has been
    // dismissed.
    accept();
  });
  connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

void TBenchForm::setVisible(bool visible) {
  // Opening shows the settings' choice; a show event alone keeps what is being checked.
  if (visible && !isVisible())
    GuardHandler(this, [this] {
      // Ticks left from an opening that was cancelled are dropped here, since the list is rebuilt
      // from the settings.
      FillList(sProtoSettings.ComPorts);
      PortList->setCurrentRow(0);
      PortList->setFocus();
    });
  // The base class comes last, so the list is already filled when the dialog appears.
  QDialog::setVisible(visible);
}

void TBenchForm::FillList(const std::vector<std::string>& checked) {
  std::vector<std::string> system;
  if (ListPortsFn) ListPortsFn(system);
  // Read before clear(), which leaves the list with no current row.
  const int row = PortList->currentRow();
  PortList->clear();
  for (const auto& choice : BenchPortChoices(system, checked)) {
    auto* item = new QListWidgetItem(QString::fromStdString(choice.Port), PortList);
    // The item can be ticked but not edited, so its text stays the port name that Checked() reads
    // back.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(choice.Checked ? Qt::Checked : Qt::Unchecked);
  }
  // Keeps the current row within the new list: row 5 with three ports left becomes 2, and -1 (no
  // row) becomes 0. An empty list has no row to set.
  if (PortList->count() > 0) PortList->setCurrentRow(std::min(std::max(row, 0), PortList->count() - 1));
}

std::vector<std::string> TBenchForm::Checked() const {
  std::vector<std::string> out;
  for (int i = 0; i < PortList->count(); ++i)
    if (PortList->item(i)->checkState() == Qt::Checked) out.push_back(PortList->item(i)->text().toStdString());
  return out;
}

void TBenchForm::Save() {
  // The choice takes effect in memory before it is written, and stays in effect for this session
  // even if the write fails.
  sProtoSettings.ComPorts = Checked();
  std::string error;
  const bool saved = ConfigPath.empty() ? SaveProtoSettings(&error) : SaveProtoSettingsTo(ConfigPath, &error);
  // A failed save is reported only when it came with a message.
  if (!saved && !error.empty())
    QMessageBox::critical(this, QGuiApplication::applicationDisplayName(), QString::fromStdString(error),
                          QMessageBox::Ok);
}
