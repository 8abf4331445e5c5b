// "Повторить для неудачных" in the Qt window, from the keyboard: offered after a run that left
// an address failed, the summary saying so; Ctrl+R runs just that address with the same port,
// settings and firmware; a change of settings or a new run withdraws it.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <set>

#include "AppTestKit.h"
#include "LogViewUnit.h"
#include "MainFormUnit.h"
#include "SpinEditUnit.h"
#include "common/GlobalsUnit.h"
#include "common/ThreadUnit.h"
#include "run/RetryUnit.h"
#include "sim/SeedSim.h"
#include "testkit/SimSensors.h"

namespace {
QString U(const char* s) { return QString::fromUtf8(s); }
}  // namespace

class RetryTest : public QObject, protected WindowOverBus {
  Q_OBJECT

  QStringList lines() const {
    QStringList out;
    for (const LogLine& l : ReadLog(form->LogRichEdit->document())) out << WithoutStamp(l.text);
    return out;
  }

  std::set<int> addressed() const {
    std::set<int> out;
    for (const auto& f : bus->Frames())
      if (f.toSensor && !f.bytes.empty()) out.insert(f.bytes[0]);
    return out;
  }

  static void press(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* to = QApplication::focusWidget();
    QVERIFY(to);
    QTest::keyClick(to, key, mods);
  }

private slots:
  void initTestCase() {
    SetMainThread();
    InstallSyncWakeHook();
  }

  void init() {
    auto four = QuickSensor(4);
    four.faults.writeErrorAtPage = 3;  // refuses its 3rd page: left in its bootloader
    const std::string failed = OpenOverBus({QuickSensor(1), QuickSensor(2), QuickSensor(3), four, QuickSensor(5)}, sRunTiming{1, 10, 10});
    QVERIFY2(failed.empty(), failed.c_str());
    sProtoSettings.ModbusEofTimeout = 30;
    sProtoSettings.BootloaderEofTimeout = 30;
    sProtoSettings.ProtoDefaultTimeout = 150;
    sProtoSettings.ProtoWriteProgMemTimeout = 1000;
    sProtoSettings.ProtoCalcFwCrcTimeout = 1500;
    QApplication::setActiveWindow(form.get());
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    form->DeviceAddressSpinEdit->setValue(1);
    form->DeviceToAddressSpinEdit->setValue(5);
    form->SerialUpgradeCheckBox->setChecked(true);
  }

  void cleanup() { CloseWindowAndBus(); }

  void ctrlRRunsJustTheFailedAddress() {
    QVERIFY(!form->MenuRetryFailed->isEnabled());  // nothing to retry before a run
    QCOMPARE(form->MenuRetryFailed->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));
    form->FWUpdateButton->setFocus();
    QVERIFY(WaitUntil([&] { return form->FWUpdateButton->hasFocus(); }, 5000));
    press(Qt::Key_R, Qt::ControlModifier);  // disabled: nothing happens
    QVERIFY(form->LogRichEdit->toPlainText().isEmpty());

    press(Qt::Key_Return);
    QStringList log = lines();
    QVERIFY2(log.contains(U("  Неудалось загрузить ПО: 4 / ")), qPrintable(log.join(u'\n')));
    const int hint = static_cast<int>(log.indexOf(U(kRetryAvailableText)));
    QVERIFY2(hint > 0, qPrintable(log.join(u'\n')));
    QCOMPARE(log[hint - 1], U("  Неудалось загрузить ПО: 4 / "));
    QVERIFY(form->MenuRetryFailed->isEnabled());
    QCOMPARE(QString::fromStdString(bus->Report(4).mode), U("bootloader"));

    bus->ClearFrames();
    form->LogRichEdit->Clear();
    press(Qt::Key_R, Qt::ControlModifier);
    log = lines();
    QVERIFY2(log.size() > 2, qPrintable(log.join(u'\n')));
    QCOMPARE(log[0], U("Повтор для адресов: 4"));
    QCOMPARE(log[1], U("---------- Начало процесса ----------"));
    QVERIFY(log.contains(U("Датчик № 4")));
    QVERIFY2(log.contains(U("  ПО удачно загружено: 4 / ")), qPrintable(log.join(u'\n')));
    QVERIFY(!log.contains(U(kRetryAvailableText)));
    const std::set<int> to = addressed();
    QVERIFY(to.count(4));
    for (int a : to) QVERIFY2(a == 4 || a == 1, qPrintable(QString::number(a)));  // 1: the standard address
    QVERIFY(bus->Report(4).checksumMatches);
    QCOMPARE(QString::fromStdString(bus->Report(4).mode), U("application"));
    QVERIFY(!form->MenuRetryFailed->isEnabled());  // nothing left
    // The report keeps the whole line: the run's rows, 4's from the second pass.
    QCOMPARE(form->LastRecords.size(), std::size_t(5));
    for (const sAddressRecord& r : form->LastRecords) {
      QVERIFY(r.Outcome == eAddrOutcome::Loaded);
      QCOMPARE(r.Pass, r.Address == 4 ? 2 : 1);
    }
    QVERIFY(form->FWUpdateButton->hasFocus());  // the keyboard's place kept
  }

  // Withdrawn by a change of settings, and by a new run that leaves nothing behind.
  void aChangeOrANewRunWithdrawsIt() {
    form->DeviceAddressSpinEdit->setValue(4);
    form->DeviceToAddressSpinEdit->setValue(6);  // nobody at 6
    sProtoSettings.ProtoTryCnt = 1;
    form->FWUpdateButton->click();
    QVERIFY(form->MenuRetryFailed->isEnabled());
    // What the settings dialog's "Сохранить" would store; the window looks again once it closes.
    sProtoSettings.ProtoTryCnt = 2;
    bool closed = false;
    QTimer::singleShot(0, [&] {
      if (!WaitUntil([] { return QApplication::activeModalWidget() != nullptr; }, 5000)) return;
      closed = QApplication::activeModalWidget()->close();
    });
    form->MenuSettings->trigger();
    QVERIFY(closed);
    QVERIFY(!form->MenuRetryFailed->isEnabled());
    sProtoSettings.ProtoTryCnt = 1;
    form->FWUpdateButton->click();  // 4 loads now, 6 stays silent
    QVERIFY(form->MenuRetryFailed->isEnabled());
    form->SerialUpgradeCheckBox->setChecked(false);
    form->DeviceAddressSpinEdit->setValue(5);
    form->FWUpdateButton->click();  // 5 loads: nothing left behind
    QVERIFY(!form->MenuRetryFailed->isEnabled());
  }
};

QTEST_MAIN(RetryTest)
#include "RetryTest.moc"
