/*
 * Edits the protocol settings in a dialog of fixed size. Opening it copies the stored settings
 * into the fields, and only the save button copies them back and then writes them out; the
 * defaults button changes just the fields, so cancelling still discards everything. The six
 * numbers travel as an array whose positions are given by Spins(), which filling, resetting and
 * saving all share. Edits to either end-of-frame field update the warning at once.
 */
#include "SettingsFormUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QAbstractItemView>
#include <QToolButton>
#include <algorithm>
#include <vector>

#include "AppUnit.h"
#include "SpinEditUnit.h"
#include "UiFontUnit.h"
#include "common/GlobalsUnit.h"
#include "common/UiRulesUnit.h"
#include "link/ComPortUnit.h"

TSettingsForm* SettingsForm = nullptr;

namespace {
QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// Sets both the field's width and the place of the refresh button, which starts right at its edge:
// 8 + 200 = 208.
constexpr int kPortFieldWidth = 200;

QLabel* MakeLabel(QWidget* parent, const char* name, const char* text, int x, int y, int w, int h) {
  auto* l = new QLabel(U(text), parent);
  l->setObjectName(name);
  // Labels take the width of their text, as auto-sized labels do; the places are kept.
  l->setGeometry(x, y, std::max(w, l->sizeHint().width()), h);
  return l;
}

TSpinEdit* MakeSpin(QWidget* parent, const char* name, int x, int y, eSettingsField field) {
  auto* s = new TSpinEdit(parent);
  s->setObjectName(name);
  s->setGeometry(x, y, 82, 22);
  // The limits come from the table shared with the rest of the program. QSpinBox also clamps
  // values set from code, so a stored number outside the range shows up as the nearest limit.
  s->setRange(kSettingsFields[field].Range.Min, kSettingsFields[field].Range.Max);
  return s;
}
}  // namespace

TSettingsForm::TSettingsForm(QWidget* owner) : QDialog(owner) {
  InitAppResources();
  setObjectName("SettingsForm");
  setWindowTitle(U("Настройки"));
  // CustomizeWindowHint switches off the default title bar buttons; only the title and the close
  // button are asked for again.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  // The controls sit at fixed coordinates and nothing lays them out anew, so the dialog may not be
  // resized.
  setFixedSize(353, 273);
  setFont(UiFont());

  PortComboBox = new QComboBox(this);
  PortComboBox->setObjectName("PortComboBox");
  PortComboBox->setEditable(true);
  // A port missing from the list can be typed in, and pressing Enter there does not add it to the
  // list.
  PortComboBox->setInsertPolicy(QComboBox::NoInsert);
  // Wide enough for device paths such as /dev/ttyUSB10 or /dev/pts/12; the row is its own.
  PortComboBox->setGeometry(8, 8, kPortFieldWidth, 21);
  PortComboBox->setToolTip(U("Порт"));

  RefreshSpeedButton = new QToolButton(this);
  RefreshSpeedButton->setObjectName("RefreshSpeedButton");
  RefreshSpeedButton->setGeometry(8 + kPortFieldWidth, 8, 21, 21);
  RefreshSpeedButton->setAutoRaise(true);
  // A click on the button leaves the focus in the field being edited.
  RefreshSpeedButton->setFocusPolicy(Qt::NoFocus);
  {
    QIcon icon;
    // The icon carries both pictures, and Qt picks the second by itself while the button is
    // disabled.
    icon.addFile(QStringLiteral(":/refresh.png"), QSize(15, 15), QIcon::Normal);
    icon.addFile(QStringLiteral(":/refresh_disabled.png"), QSize(15, 15), QIcon::Disabled);
    RefreshSpeedButton->setIcon(icon);
    RefreshSpeedButton->setIconSize(QSize(15, 15));
  }

  DebugLogCheckBox = new QCheckBox(U("Вывод отладочных данных"), this);
  DebugLogCheckBox->setObjectName("DebugLogCheckBox");
  DebugLogCheckBox->setGeometry(8, 45, 169, 17);
  TraceFramesCheckBox = new QCheckBox(U("Трасса обмена в файл"), this);
  TraceFramesCheckBox->setObjectName("TraceFramesCheckBox");
  TraceFramesCheckBox->setGeometry(183, 45, 162, 17);
  TraceFramesCheckBox->setToolTip(
      U("Каждый запуск пишет все кадры обмена с датчиками в файл рядом с программой; журнал скажет, где он"));

  Label1 = MakeLabel(this, "Label1", "Количество попыток:", 8, 68, 111, 13);
  Label1->setToolTip(U("Количество попыток для команд которые завершились неудачно"));
  TryCntSpinEdit = MakeSpin(this, "TryCntSpinEdit", 263, 65, kTryCntField);
  Label2 = MakeLabel(this, "Label2", "Modbus \"End Of Frame\" (мС)", 8, 105, 138, 13);
  MbEofSpinEdit = MakeSpin(this, "MbEofSpinEdit", 263, 102, kMbEofField);
  Label3 = MakeLabel(this, "Label3", "Bootloader \"End Of Frame\" (мС)", 8, 128, 153, 13);
  BlEofSpinEdit = MakeSpin(this, "BlEofSpinEdit", 263, 125, kBlEofField);
  // Between the end-of-frame rows and the timeouts: fast mode, and why a short end of frame
  // is risky once one is set below the safe value.
  FastModeCheckBox = new QCheckBox(U("Быстрый режим"), this);
  FastModeCheckBox->setObjectName("FastModeCheckBox");
  FastModeCheckBox->setGeometry(8, 149, 169, 17);
  FastModeCheckBox->setToolTip(
      U("Ответ принимается, как только он полон, а загрузчик используется, как только ответит. Выключено: "
        "обычные паузы протокола"));
  EofWarningLabel = new QLabel(U("Опасно для USB-адаптеров"), this);
  EofWarningLabel->setObjectName("EofWarningLabel");
  EofWarningLabel->setGeometry(183, 149, 162, 17);
  EofWarningLabel->setStyleSheet(QStringLiteral("color: red"));
  // UpdateEofWarning alone decides when it shows; the label keeps its place, so nothing shifts.
  EofWarningLabel->setVisible(false);
  Label4 = MakeLabel(this, "Label4", "Таймаут для базовых комманд протокола (мС)", 8, 170, 237, 13);
  ProtoDefaultTimeoutSpinEdit = MakeSpin(this, "ProtoDefaultTimeoutSpinEdit", 263, 167, kProtoDefaultField);
  Label6 = MakeLabel(this, "Label6", "Таймаут на запись страницы (мС)", 8, 193, 170, 13);
  ProtoWriteProgMemTimeoutSpinEdit = MakeSpin(this, "ProtoWriteProgMemTimeoutSpinEdit", 263, 190, kWriteProgMemField);
  Label5 = MakeLabel(this, "Label5", "Таймаут на рассчет CRC прошивки (мС)", 8, 216, 201, 13);
  ProtoCalcFwCrcTimeoutSpinEdit = MakeSpin(this, "ProtoCalcFwCrcTimeoutSpinEdit", 263, 213, kCalcFwCrcField);

  DefaultsButton = new QPushButton(U("По умолчанию"), this);
  DefaultsButton->setObjectName("DefaultsButton");
  DefaultsButton->setGeometry(8, 240, 97, 25);

  OkButton = new QPushButton(U("Сохранить"), this);
  OkButton->setObjectName("OkButton");
  OkButton->setGeometry(189, 241, 75, 25);
  // Enter in a number field presses this button, which is why OkButtonClick has to deal with
  // half-typed text.
  OkButton->setDefault(true);

  CancelButton = new QPushButton(U("Отмена"), this);
  CancelButton->setObjectName("CancelButton");
  CancelButton->setGeometry(270, 241, 75, 25);

  // Tab order: the six numbers, then the buttons, the port and the debug switch; fast mode
  // where it sits, after the end-of-frame gaps it is about, and the trace after the debug log.
  QWidget* order[] = {TryCntSpinEdit, MbEofSpinEdit, BlEofSpinEdit, FastModeCheckBox, ProtoDefaultTimeoutSpinEdit,
                      ProtoWriteProgMemTimeoutSpinEdit, ProtoCalcFwCrcTimeoutSpinEdit, OkButton, CancelButton,
                      DefaultsButton, PortComboBox, DebugLogCheckBox, TraceFramesCheckBox};
  // Links each control to the one before it: 13 entries make 12 pairs. To move a control, change
  // its place in the array.
  for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
  // QOverload names the signal carrying an int, since Qt 5 also has one of that name carrying a
  // string.
  connect(MbEofSpinEdit, QOverload<int>::of(&QSpinBox::valueChanged), this, [this] { UpdateEofWarning(); });
  connect(BlEofSpinEdit, QOverload<int>::of(&QSpinBox::valueChanged), this, [this] { UpdateEofWarning(); });

  // Kept in a replaceable function object, so the ports can come from another source. ListPorts
  // copes with an empty one by showing no ports.
  ListPortsFn = [](std::vector<std::string>& list) { ListComPorts(list); };
  connect(RefreshSpeedButton, &QToolButton::clicked, this,
          [this] { GuardHandler(this, [this] { RefreshSpeedButtonClick(); }); });
  // The refresh button is skipped by Tab: F5 does what it does.
  auto* refreshKey = new QShortcut(QKeySequence(Qt::Key_F5), this);
  connect(refreshKey, &QShortcut::activated, this, [this] { GuardHandler(this, [this] { RefreshSpeedButtonClick(); }); });
  connect(DefaultsButton, &QPushButton::clicked, this,
          [this] { GuardHandler(this, [this] { DefaultsButtonClick(); }); });
  // The dialog closes after the handler whatever the handler did.
  connect(OkButton, &QPushButton::clicked, this, [this] {
    setResult(QDialog::Accepted);
    GuardHandler(this, [this] { OkButtonClick(); });
    accept();
  });
  // Nothing has to be undone: the edits exist only in the fields, which are filled afresh at the
  // next opening.
  connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

void TSettingsForm::setVisible(bool visible) {
  // Opening fills the fields; a show event alone (restored from minimised, shown again by the
  // window system) keeps what is being edited.
  if (visible && !isVisible()) GuardHandler(this, [this] { FormShow(); });
  // The base call comes last, so the fields are already filled when the dialog appears.
  QDialog::setVisible(visible);
}

void TSettingsForm::ListPorts() {
  // Refilling an editable combo box clears its text; the text typed so far stays.
  const QString typed = PortComboBox->currentText();
  std::vector<std::string> ports;
  // The list starts out empty and stays so when no source is set; the field can still be typed
  // into.
  if (ListPortsFn) ListPortsFn(ports);
  PortComboBox->clear();
  // Widest name in pixels, measured in the combo box's own font. Without ports it stays 0 and the
  // drop-down list gets a minimum width of 24.
  int widest = 0;
  for (const std::string& p : ports) {
    const QString name = QString::fromStdString(p);
    PortComboBox->addItem(name);
    widest = std::max(widest, PortComboBox->fontMetrics().horizontalAdvance(name));
  }
  // Device paths are longer than the field: the drop-down list shows them whole.
  PortComboBox->view()->setMinimumWidth(widest + 24);
  // Has to follow the filling: the first item added to an empty combo box becomes the current one
  // and puts its name into the field.
  PortComboBox->setEditText(typed);
}

void TSettingsForm::FormShow() {
  ListPorts();
  // After ListPorts, which puts back the text left from the last time; the stored port has to
  // replace that. It is shown even when no such port is present now.
  PortComboBox->setEditText(QString::fromStdString(sProtoSettings.ComPort));
  PortComboBox->lineEdit()->setCursorPosition(0);  // a long device path shows its start
  const sSettingsDialogValues v = SettingsDialogValues();
  DebugLogCheckBox->setChecked(v.LogDebug);
  TraceFramesCheckBox->setChecked(v.TraceFrames);
  FastModeCheckBox->setChecked(v.FastMode);
  for (int i = 0; i < kSettingsFieldCount; ++i) Spins()[i]->setValue(v.Values[i]);
  // Called explicitly because valueChanged is not emitted when a field already held the value just
  // set.
  UpdateEofWarning();
  TryCntSpinEdit->setFocus();
  // With the number selected, typing replaces it at once.
  TryCntSpinEdit->selectAll();
}

void TSettingsForm::RefreshSpeedButtonClick() { ListPorts(); }

// Position i here is Values[i] in the loops of FormShow, DefaultsButtonClick and OkButtonClick.
// Two entries swapped would show and store one setting's number under the other's name, so a new
// field has to go in at the same position as in the settings table.
std::array<TSpinEdit*, kSettingsFieldCount> TSettingsForm::Spins() const {
  return {TryCntSpinEdit, MbEofSpinEdit, BlEofSpinEdit, ProtoDefaultTimeoutSpinEdit, ProtoWriteProgMemTimeoutSpinEdit,
          ProtoCalcFwCrcTimeoutSpinEdit};
}

// Works on a local set of values and shows it in the fields; nothing is stored until the save
// button is pressed. The port field is not touched, so the chosen port survives.
void TSettingsForm::DefaultsButtonClick() {
  sSettingsDialogValues v;
  ApplySettingsDefaults(v);
  DebugLogCheckBox->setChecked(v.LogDebug);
  TraceFramesCheckBox->setChecked(v.TraceFrames);
  FastModeCheckBox->setChecked(v.FastMode);
  for (int i = 0; i < kSettingsFieldCount; ++i) Spins()[i]->setValue(v.Values[i]);
  UpdateEofWarning();
}

void TSettingsForm::UpdateEofWarning() {
  // An empty text means both values raise no warning. Otherwise the reason becomes the label's
  // tooltip, as the label itself has room only for the short notice.
  const std::string why = EofTimeoutWarning(MbEofSpinEdit->value(), BlEofSpinEdit->value());
  EofWarningLabel->setToolTip(QString::fromStdString(why));
  EofWarningLabel->setVisible(!why.empty());
}

void TSettingsForm::OkButtonClick() {
  // Enter presses this button without the field losing the focus: read typed text now.
  sSettingsDialogValues v;
  v.Port = PortComboBox->currentText().toStdString();
  v.LogDebug = DebugLogCheckBox->isChecked();
  v.TraceFrames = TraceFramesCheckBox->isChecked();
  v.FastMode = FastModeCheckBox->isChecked();
  for (int i = 0; i < kSettingsFieldCount; ++i) {
    // Turns unfinished typing into a number within the field's range, so value() does not return
    // the one from before the edit.
    Spins()[i]->interpretText();
    v.Values[i] = Spins()[i]->value();
  }
  // Comes before saving because the save calls are given no values of their own. A failed write
  // does not take this step back.
  StoreSettingsDialogValues(v);

  std::string error;
  // A path in ConfigPath directs the file there; an empty one leaves the choice of place to
  // SaveProtoSettings.
  const bool saved = ConfigPath.empty() ? SaveProtoSettings(&error) : SaveProtoSettingsTo(ConfigPath, &error);
  if (!saved && !error.empty())
    QMessageBox::critical(this, QGuiApplication::applicationDisplayName(), QString::fromStdString(error),
                          QMessageBox::Ok);
}
