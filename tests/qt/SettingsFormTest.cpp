// The settings dialog against a config file of the test's own: what it shows, what
// "Отмена", "По умолчанию" and "Сохранить" do, typed port names and text that is no number.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QShowEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <csignal>
#include <map>
#include <sys/resource.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AppTestKit.h"
#include "SettingsFormUnit.h"
#include "SpinEditUnit.h"
#include "common/GlobalsUnit.h"
#include "common/ThreadUnit.h"

namespace {
QString U(const char* s) { return QString::fromUtf8(s); }

// The keys of the settings section, as written.
std::map<QString, QString> ReadKeys(const QString& path) {
  QFile f(path);
  std::map<QString, QString> keys;
  if (!f.open(QIODevice::ReadOnly)) return keys;
  bool inSection = false;
  for (const QByteArray& raw : f.readAll().split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.startsWith(u'[')) {
      inSection = line == QStringLiteral("[PROTO_SETTINGS]");
      continue;
    }
    const int eq = line.indexOf(u'=');
    if (inSection && eq > 0) keys[line.left(eq)] = line.mid(eq + 1);
  }
  return keys;
}

// Each number field with its key, its limits and its default.
struct Field {
  const char* control;
  const char* key;
  int lo, hi, def;
};
const Field kFields[] = {
    {"TryCntSpinEdit", "PROTO_TRY_CNT", 1, 10, 3},
    {"MbEofSpinEdit", "MODBUS_END_OF_FRAME_TIMEOUT", 4, 5000, 50},
    {"BlEofSpinEdit", "BOOTLOADER_END_OF_FRAME_TIMEOUT", 2, 5000, 50},
    {"ProtoDefaultTimeoutSpinEdit", "PROTO_DEFAULT_TIMEOUT", 8, 20000, 200},
    {"ProtoWriteProgMemTimeoutSpinEdit", "PROTO_WRITE_PROG_MEM_TIMEOUT", 8, 20000, 2000},
    {"ProtoCalcFwCrcTimeoutSpinEdit", "PROTO_CALC_FW_CRC_TIMEOUT", 8, 20000, 4000},
};
}  // namespace

class SettingsFormTest : public QObject {
  Q_OBJECT
  std::unique_ptr<QTemporaryDir> tmp;
  std::unique_ptr<TSettingsForm> dlg;
  QString path;

  void writeConfig(const QByteArray& text) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  }

  QByteArray fileBytes() const {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  // Loads the file as start-up would and shows the dialog.
  void loadAndShow() {
    LoadProtoSettingsFrom(path.toStdString());
    dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
  }

  TSpinEdit* spin(const char* name) { return dlg->findChild<TSpinEdit*>(QString::fromLatin1(name)); }

private slots:
  void initTestCase() { SetMainThread(); }

  void init() {
    ResetProtoSettings();
    tmp = std::make_unique<QTemporaryDir>();
    path = tmp->filePath(QStringLiteral("config.ini"));
    dlg = std::make_unique<TSettingsForm>();
    dlg->ConfigPath = path.toStdString();
  }

  void cleanup() {
    dlg.reset();
    tmp.reset();
    ResetProtoSettings();
  }

  void layoutAndTexts() {
    QCOMPARE(dlg->windowTitle(), U("Настройки"));
    QCOMPARE(dlg->size(), QSize(353, 273));
    QCOMPARE(dlg->minimumSize(), dlg->maximumSize());  // not resizable
    QCOMPARE(dlg->DebugLogCheckBox->text(), U("Вывод отладочных данных"));
    QCOMPARE(dlg->Label1->text(), U("Количество попыток:"));
    QCOMPARE(dlg->Label1->toolTip(), U("Количество попыток для команд которые завершились неудачно"));
    QCOMPARE(dlg->Label2->text(), U("Modbus \"End Of Frame\" (мС)"));
    QCOMPARE(dlg->Label3->text(), U("Bootloader \"End Of Frame\" (мС)"));
    QCOMPARE(dlg->Label4->text(), U("Таймаут для базовых комманд протокола (мС)"));
    QCOMPARE(dlg->Label5->text(), U("Таймаут на рассчет CRC прошивки (мС)"));
    QCOMPARE(dlg->Label6->text(), U("Таймаут на запись страницы (мС)"));
    QCOMPARE(dlg->PortComboBox->toolTip(), U("Порт"));
    QVERIFY(dlg->PortComboBox->isEditable());
    QCOMPARE(dlg->DefaultsButton->text(), U("По умолчанию"));
    QCOMPARE(dlg->OkButton->text(), U("Сохранить"));
    QCOMPARE(dlg->CancelButton->text(), U("Отмена"));
    QVERIFY(dlg->OkButton->isDefault());
    QCOMPARE(dlg->RefreshSpeedButton->focusPolicy(), Qt::NoFocus);
    {
      // Green arrows, and a grey picture while the button is disabled.
      const QIcon icon = dlg->RefreshSpeedButton->icon();
      const QImage normal = icon.pixmap(QSize(15, 15), QIcon::Normal).toImage();
      const QImage grey = icon.pixmap(QSize(15, 15), QIcon::Disabled).toImage();
      QCOMPARE(normal.size(), QSize(15, 15));
      QCOMPARE(grey.size(), QSize(15, 15));
      int green = 0, greyish = 0, colouredInGrey = 0;
      for (int y = 0; y < 15; ++y)
        for (int x = 0; x < 15; ++x) {
          const QColor n = normal.pixelColor(x, y), g = grey.pixelColor(x, y);
          if (n.alpha() > 200 && n.green() > n.red() + 60 && n.green() > n.blue() + 60) ++green;
          if (g.alpha() > 200) {
            const bool flat = std::abs(g.red() - g.green()) < 12 && std::abs(g.green() - g.blue()) < 12;
            ++(flat ? greyish : colouredInGrey);
          }
        }
      QVERIFY2(green >= 20, qPrintable(QString::number(green)));
      QVERIFY2(greyish >= 20 && colouredInGrey == 0, qPrintable(QString::number(greyish)));
    }
    // The port field shows a whole Linux device path; its list button follows it on its row,
    // and nothing below moves.
    const QRect port = dlg->PortComboBox->geometry();
    QCOMPARE(port.topLeft(), QPoint(8, 8));
    QCOMPARE(dlg->RefreshSpeedButton->geometry(), QRect(port.right() + 1, 8, 21, 21));
    QVERIFY(dlg->RefreshSpeedButton->geometry().right() < dlg->width() - 8);
    QLineEdit* portEdit = dlg->PortComboBox->lineEdit();
    for (const char* name : {"/dev/ttyUSB10", "/dev/ttyACM10", "/dev/pts/123", "/dev/ttyS31"})
      QVERIFY2(portEdit->fontMetrics().horizontalAdvance(QString::fromLatin1(name)) < portEdit->width(), name);
    QCOMPARE(dlg->DebugLogCheckBox->geometry(), QRect(8, 45, 169, 17));
    QCOMPARE(dlg->TryCntSpinEdit->geometry(), QRect(263, 65, 82, 22));
    QCOMPARE(dlg->DefaultsButton->geometry(), QRect(8, 240, 97, 25));
    QCOMPARE(dlg->OkButton->geometry(), QRect(189, 241, 75, 25));
    QCOMPARE(dlg->CancelButton->geometry(), QRect(270, 241, 75, 25));
    for (const Field& f : kFields) {
      QVERIFY(spin(f.control));
      QCOMPARE(spin(f.control)->minimum(), f.lo);
      QCOMPARE(spin(f.control)->maximum(), f.hi);
    }
    // Tab goes through the numbers, the buttons, the port and the debug box, then around;
    // fast mode right after the end-of-frame gaps it sits among, the trace after the debug
    // box; the refresh button never.
    const QStringList order = {"TryCntSpinEdit", "MbEofSpinEdit", "BlEofSpinEdit", "FastModeCheckBox",
                               "ProtoDefaultTimeoutSpinEdit", "ProtoWriteProgMemTimeoutSpinEdit",
                               "ProtoCalcFwCrcTimeoutSpinEdit", "OkButton", "CancelButton", "DefaultsButton",
                               "PortComboBox", "DebugLogCheckBox", "TraceFramesCheckBox", "TryCntSpinEdit"};
    QWidget* w = dlg->TryCntSpinEdit;
    for (int i = 1; i < order.size(); ++i) {
      w = w->nextInFocusChain();
      while (w->focusProxy() || !(w->focusPolicy() & Qt::TabFocus)) w = w->nextInFocusChain();
      QCOMPARE(w->objectName(), order[i]);
    }
  }

  void showsStoredValuesClamped_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("shown");
    QTest::newRow("attempts 0") << "PROTO_TRY_CNT" << "0" << "TryCntSpinEdit" << 1;
    QTest::newRow("attempts 11") << "PROTO_TRY_CNT" << "11" << "TryCntSpinEdit" << 10;
    QTest::newRow("attempts 7") << "PROTO_TRY_CNT" << "7" << "TryCntSpinEdit" << 7;
    QTest::newRow("modbus gap 1") << "MODBUS_END_OF_FRAME_TIMEOUT" << "1" << "MbEofSpinEdit" << 4;
    QTest::newRow("modbus gap 9000") << "MODBUS_END_OF_FRAME_TIMEOUT" << "9000" << "MbEofSpinEdit" << 5000;
    QTest::newRow("boot gap 1") << "BOOTLOADER_END_OF_FRAME_TIMEOUT" << "1" << "BlEofSpinEdit" << 2;
    // A negative time is not clamped: the file's reader already gave it the key's default.
    QTest::newRow("boot gap -3") << "BOOTLOADER_END_OF_FRAME_TIMEOUT" << "-3" << "BlEofSpinEdit" << 50;
    QTest::newRow("default timeout 0x12C") << "PROTO_DEFAULT_TIMEOUT" << "0x12C" << "ProtoDefaultTimeoutSpinEdit" << 300;
    QTest::newRow("page write 30000") << "PROTO_WRITE_PROG_MEM_TIMEOUT" << "30000" << "ProtoWriteProgMemTimeoutSpinEdit"
                                      << 20000;
    QTest::newRow("checksum 7") << "PROTO_CALC_FW_CRC_TIMEOUT" << "7" << "ProtoCalcFwCrcTimeoutSpinEdit" << 8;
  }

  void showsStoredValuesClamped() {
    QFETCH(QString, key);
    QFETCH(QString, stored);
    QFETCH(QString, control);
    QFETCH(int, shown);
    writeConfig(("[PROTO_SETTINGS]\nCOMPORT=/dev/ttyUSB7\nLOG_DEBUG=1\n" + key + "=" + stored + "\n").toUtf8());
    loadAndShow();
    QCOMPARE(dlg->findChild<TSpinEdit*>(control)->value(), shown);
    QCOMPARE(dlg->PortComboBox->currentText(), QStringLiteral("/dev/ttyUSB7"));
    QVERIFY(dlg->DebugLogCheckBox->isChecked());
  }

  // 0 attempts and a 1 ms gap: shown as 1 and 4, "Отмена" leaves 0 and 1, "Сохранить" stores 1 and 4.
  void cancelThenSave() {
    writeConfig("[PROTO_SETTINGS]\nPROTO_TRY_CNT=0\nMODBUS_END_OF_FRAME_TIMEOUT=1\n");
    loadAndShow();
    QCOMPARE(spin("TryCntSpinEdit")->value(), 1);
    QCOMPARE(spin("MbEofSpinEdit")->value(), 4);
    const QByteArray before = fileBytes();
    // Change things, press the defaults, then cancel: nothing reaches the settings or the file.
    dlg->PortComboBox->setEditText(QStringLiteral("COM9"));
    spin("BlEofSpinEdit")->setValue(77);
    dlg->DebugLogCheckBox->setChecked(true);
    QTest::mouseClick(dlg->DefaultsButton, Qt::LeftButton);
    QTest::mouseClick(dlg->CancelButton, Qt::LeftButton);
    QVERIFY(!dlg->isVisible());
    QCOMPARE(dlg->result(), int(QDialog::Rejected));
    QCOMPARE(sProtoSettings.ProtoTryCnt.load(), 0);
    QCOMPARE(sProtoSettings.ModbusEofTimeout.load(), 1);
    QCOMPARE(sProtoSettings.BootloaderEofTimeout.load(), 50);
    QCOMPARE(QString::fromStdString(sProtoSettings.ComPort), QStringLiteral("COM1"));
    QVERIFY(!sProtoSettings.LogDebug);
    QCOMPARE(fileBytes(), before);

    // Shown again it starts afresh from the settings; saving stores the clamped values.
    dlg->show();
    QCOMPARE(spin("BlEofSpinEdit")->value(), 50);
    QCOMPARE(dlg->PortComboBox->currentText(), QStringLiteral("COM1"));
    QTest::mouseClick(dlg->OkButton, Qt::LeftButton);
    QVERIFY(!dlg->isVisible());
    QCOMPARE(dlg->result(), int(QDialog::Accepted));
    QCOMPARE(sProtoSettings.ProtoTryCnt.load(), 1);
    QCOMPARE(sProtoSettings.ModbusEofTimeout.load(), 4);
    const auto keys = ReadKeys(path);
    QCOMPARE(keys.at("PROTO_TRY_CNT"), QStringLiteral("1"));
    QCOMPARE(keys.at("MODBUS_END_OF_FRAME_TIMEOUT"), QStringLiteral("4"));
  }

  // Nothing changed: all eight keys are written all the same, other sections stay.
  void saveWritesAllEightKeys() {
    writeConfig("[OTHER]\nKEEP=yes\n[PROTO_SETTINGS]\nPROTO_DEFAULT_TIMEOUT=300\n");
    loadAndShow();
    QTest::mouseClick(dlg->OkButton, Qt::LeftButton);
    const auto keys = ReadKeys(path);
    const std::map<QString, QString> expected = {
        {"COMPORT", "COM1"},
        {"MODBUS_END_OF_FRAME_TIMEOUT", "50"},
        {"BOOTLOADER_END_OF_FRAME_TIMEOUT", "50"},
        {"PROTO_DEFAULT_TIMEOUT", "300"},
        {"PROTO_WRITE_PROG_MEM_TIMEOUT", "2000"},
        {"PROTO_CALC_FW_CRC_TIMEOUT", "4000"},
        {"LOG_DEBUG", "0"},
        {"PROTO_TRY_CNT", "3"},
    };
    QCOMPARE(keys, expected);
    QVERIFY(fileBytes().contains("[OTHER]\nKEEP=yes\n"));
  }

  // Every control reaches its field and key.
  void saveCopiesEveryControl() {
    loadAndShow();
    dlg->PortComboBox->setEditText(QStringLiteral("/dev/ttyACM3"));
    dlg->DebugLogCheckBox->setChecked(true);
    const int values[] = {4, 11, 12, 130, 1400, 1500};
    for (std::size_t i = 0; i < std::size(kFields); ++i) spin(kFields[i].control)->setValue(values[i]);
    QTest::keyClick(dlg.get(), Qt::Key_Return);  // Enter presses "Сохранить"
    QVERIFY(!dlg->isVisible());
    QCOMPARE(QString::fromStdString(sProtoSettings.ComPort), QStringLiteral("/dev/ttyACM3"));
    QVERIFY(sProtoSettings.LogDebug);
    QCOMPARE(sProtoSettings.ProtoTryCnt.load(), 4);
    QCOMPARE(sProtoSettings.ModbusEofTimeout.load(), 11);
    QCOMPARE(sProtoSettings.BootloaderEofTimeout.load(), 12);
    QCOMPARE(sProtoSettings.ProtoDefaultTimeout.load(), 130);
    QCOMPARE(sProtoSettings.ProtoWriteProgMemTimeout.load(), 1400);
    QCOMPARE(sProtoSettings.ProtoCalcFwCrcTimeout.load(), 1500);
    const auto keys = ReadKeys(path);
    QCOMPARE(keys.at("COMPORT"), QStringLiteral("/dev/ttyACM3"));
    QCOMPARE(keys.at("LOG_DEBUG"), QStringLiteral("1"));
    for (std::size_t i = 0; i < std::size(kFields); ++i)
      QCOMPARE(keys.at(kFields[i].key), QString::number(values[i]));
  }

  // Fast mode: shown from the settings, stored by "Сохранить" (and its key written once on),
  // cleared by "По умолчанию".
  void fastModeSwitch() {
    writeConfig("[PROTO_SETTINGS]\nCOMPORT=COM5\n");
    loadAndShow();
    QVERIFY(!dlg->FastModeCheckBox->isChecked());
    QTest::mouseClick(dlg->FastModeCheckBox, Qt::LeftButton);
    QVERIFY(dlg->FastModeCheckBox->isChecked());
    QTest::keyClick(dlg.get(), Qt::Key_Return);
    QVERIFY(sProtoSettings.FastMode);
    QCOMPARE(ReadKeys(path).at("FAST_MODE"), QStringLiteral("1"));
    dlg->show();
    QVERIFY(dlg->FastModeCheckBox->isChecked());
    QTest::mouseClick(dlg->DefaultsButton, Qt::LeftButton);
    QVERIFY(!dlg->FastModeCheckBox->isChecked());
  }

  // An end of frame below 20 ms is accepted, and the dialog says why it is risky.
  void shortEndOfFrameIsFlagged() {
    loadAndShow();
    QVERIFY(!dlg->EofWarningLabel->isVisible());
    spin("MbEofSpinEdit")->setValue(19);
    QVERIFY(dlg->EofWarningLabel->isVisible());
    QVERIFY(dlg->EofWarningLabel->toolTip().contains(QStringLiteral("USB")));
    spin("MbEofSpinEdit")->setValue(20);
    QVERIFY(!dlg->EofWarningLabel->isVisible());
    spin("BlEofSpinEdit")->setValue(5);
    QVERIFY(dlg->EofWarningLabel->isVisible());
    QTest::keyClick(dlg.get(), Qt::Key_Return);
    QCOMPARE(sProtoSettings.BootloaderEofTimeout.load(), 5);
  }

  void defaultsButton() {
    writeConfig("[PROTO_SETTINGS]\nCOMPORT=COM5\nLOG_DEBUG=1\nPROTO_TRY_CNT=9\nMODBUS_END_OF_FRAME_TIMEOUT=7\n"
                "BOOTLOADER_END_OF_FRAME_TIMEOUT=8\nPROTO_DEFAULT_TIMEOUT=9\nPROTO_WRITE_PROG_MEM_TIMEOUT=10\n"
                "PROTO_CALC_FW_CRC_TIMEOUT=11\n");
    loadAndShow();
    QTest::mouseClick(dlg->DefaultsButton, Qt::LeftButton);
    QVERIFY(dlg->isVisible());
    QVERIFY(!dlg->DebugLogCheckBox->isChecked());
    QCOMPARE(dlg->PortComboBox->currentText(), QStringLiteral("COM5"));  // the port is not touched
    for (const Field& f : kFields) QCOMPARE(spin(f.control)->value(), f.def);
    QCOMPARE(sProtoSettings.ProtoTryCnt.load(), 9);  // nothing applied before "Сохранить"
  }

  // Edits survive the window system showing the dialog again (a restore from minimised);
  // only opening it afresh fills it from the settings.
  void editsSurviveAShowEvent() {
    writeConfig("[PROTO_SETTINGS]\nCOMPORT=COM2\nPROTO_TRY_CNT=4\n");
    loadAndShow();
    spin("TryCntSpinEdit")->setValue(8);
    dlg->PortComboBox->setEditText(QStringLiteral("/dev/ttyUSB3"));
    dlg->showMinimized();
    dlg->showNormal();
    QShowEvent again;
    QCoreApplication::sendEvent(dlg.get(), &again);
    QCOMPARE(spin("TryCntSpinEdit")->value(), 8);
    QCOMPARE(dlg->PortComboBox->currentText(), QStringLiteral("/dev/ttyUSB3"));
    dlg->hide();
    dlg->show();
    QCOMPARE(spin("TryCntSpinEdit")->value(), 4);
    QCOMPARE(dlg->PortComboBox->currentText(), QStringLiteral("COM2"));
  }

  // Opening lists the serial devices present; the arrows button lists them again.
  void portListFilledWhenOpenedAndRenewedByRefresh() {
    std::vector<std::string> present = {"ttyS0", "ttyUSB0"};
    int listed = 0;
    dlg->ListPortsFn = [&](std::vector<std::string>& list) {
      ++listed;
      list = present;
    };
    auto items = [&] {
      QStringList l;
      for (int i = 0; i < dlg->PortComboBox->count(); ++i) l << dlg->PortComboBox->itemText(i);
      return l;
    };
    QCOMPARE(listed, 0);  // not before it is opened
    loadAndShow();
    QCOMPARE(listed, 1);
    QCOMPARE(items(), (QStringList{"ttyS0", "ttyUSB0"}));
    present = {"ttyUSB0", "ttyUSB1", "ttyACM0"};
    QTest::mouseClick(dlg->RefreshSpeedButton, Qt::LeftButton);
    QCOMPARE(listed, 2);
    QCOMPARE(items(), (QStringList{"ttyUSB0", "ttyUSB1", "ttyACM0"}));
    QCOMPARE(dlg->PortComboBox->currentText(), QStringLiteral("COM1"));  // the setting stays in the field
  }

  // F5 anywhere in the dialog does what the refresh button (which Tab skips) does.
  void f5RefreshesThePortList() {
    std::vector<std::string> present = {"ttyS0"};
    int listed = 0;
    dlg->ListPortsFn = [&](std::vector<std::string>& list) {
      ++listed;
      list = present;
    };
    loadAndShow();
    QCOMPARE(listed, 1);
    present = {"ttyUSB0", "ttyUSB1"};
    for (QWidget* from : {static_cast<QWidget*>(spin("TryCntSpinEdit")), static_cast<QWidget*>(dlg->FastModeCheckBox)}) {
      from->setFocus();
      QTest::keyClick(from, Qt::Key_F5);
    }
    QCOMPARE(listed, 3);
    QCOMPARE(dlg->PortComboBox->count(), 2);
    QCOMPARE(dlg->PortComboBox->itemText(1), QStringLiteral("ttyUSB1"));
    QVERIFY(dlg->isVisible());
  }

  // A handler that throws: its message in a box, and the dialog goes on working.
  void throwingHandlerShowsItsMessage() {
    loadAndShow();
    dlg->ListPortsFn = [](std::vector<std::string>&) { throw std::runtime_error("port list unreadable"); };
    BoxSeen box;
    AnswerNextBox(this, box);
    QTest::mouseClick(dlg->RefreshSpeedButton, Qt::LeftButton);
    QCOMPARE(box.text, QStringLiteral("port list unreadable"));
    QVERIFY(dlg->isVisible());
    spin("TryCntSpinEdit")->setValue(7);
    QTest::mouseClick(dlg->OkButton, Qt::LeftButton);
    QCOMPARE(sProtoSettings.ProtoTryCnt.load(), 7);
  }

  // A name typed by hand stays through a refresh of the list and is stored as typed.
  void typedPortKept() {
    loadAndShow();
    QLineEdit* edit = dlg->PortComboBox->lineEdit();
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("COM17"));
    QTest::mouseClick(dlg->RefreshSpeedButton, Qt::LeftButton);
    QCOMPARE(dlg->PortComboBox->currentText(), QStringLiteral("COM17"));
    QTest::mouseClick(dlg->OkButton, Qt::LeftButton);
    QCOMPARE(QString::fromStdString(sProtoSettings.ComPort), QStringLiteral("COM17"));
    QCOMPARE(ReadKeys(path).at("COMPORT"), QStringLiteral("COM17"));
  }

  void textThatIsNoNumber_data() {
    QTest::addColumn<int>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("viaEnter");
    for (int i = 0; i < int(std::size(kFields)); ++i) {
      QTest::addRow("%s emptied, Enter", kFields[i].control) << i << QString() << true;
      QTest::addRow("%s lone sign, click", kFields[i].control) << i << QStringLiteral("-") << false;
    }
  }

  // Text left in a field that is not a number stores the field's lower limit.
  void textThatIsNoNumber() {
    QFETCH(int, field);
    QFETCH(QString, typed);
    QFETCH(bool, viaEnter);
    const Field& f = kFields[field];
    loadAndShow();
    QApplication::setActiveWindow(dlg.get());
    QVERIFY(QTest::qWaitForWindowActive(dlg.get()));
    TSpinEdit* s = spin(f.control);
    s->setFocus();
    QVERIFY(WaitUntil([&] { return s->hasFocus(); }, 5000));
    s->selectAll();
    QTest::keyClick(s, Qt::Key_Delete);
    QTest::keyClicks(s, typed);
    QCOMPARE(s->text(), typed);
    if (viaEnter)
      QTest::keyClick(s, Qt::Key_Return);
    else
      QTest::mouseClick(dlg->OkButton, Qt::LeftButton);
    QVERIFY(!dlg->isVisible());
    QCOMPARE(ReadKeys(path).at(f.key), QString::number(f.lo));
  }

  // A refused write is shown; the dialog closes and the values are in force all the same.
  // The refusal comes from a file-size limit: the file opens for update, the write fails.
  void refusedWriteIsShown() {
    writeConfig("");
    dlg->show();
    spin("TryCntSpinEdit")->setValue(6);
    BoxSeen box;
    AnswerNextBox(this, box);
    rlimit old{};
    QVERIFY(getrlimit(RLIMIT_FSIZE, &old) == 0);
    rlimit small = old;
    small.rlim_cur = 16;
    void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    QVERIFY(setrlimit(RLIMIT_FSIZE, &small) == 0);
    QTest::mouseClick(dlg->OkButton, Qt::LeftButton);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    QCOMPARE(box.text, QStringLiteral("Unable to write to ") + path);
    QVERIFY(!dlg->isVisible());
    QCOMPARE(sProtoSettings.ProtoTryCnt.load(), 6);
  }

  // A file that cannot be updated at all is passed over in silence.
  void unwritableFileIsSilent() {
    dlg->ConfigPath = tmp->filePath(QStringLiteral("no/such/dir/config.ini")).toStdString();
    dlg->show();
    spin("TryCntSpinEdit")->setValue(5);
    bool boxSeen = false;
    QTimer probe;
    connect(&probe, &QTimer::timeout, this, [&] {
      if (QMessageBox* box = OpenMessageBox()) {
        boxSeen = true;
        box->button(QMessageBox::Ok)->click();
      }
    });
    probe.start(5);
    QTest::mouseClick(dlg->OkButton, Qt::LeftButton);
    QTest::qWait(50);
    QVERIFY(!boxSeen);
    QVERIFY(!dlg->isVisible());
    QCOMPARE(sProtoSettings.ProtoTryCnt.load(), 5);
  }
};

QTEST_MAIN(SettingsFormTest)
#include "SettingsFormTest.moc"
