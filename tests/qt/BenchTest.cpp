// The bench from the window: several seedsim buses loaded at once by the load button, a block
// per address headed by its port, a progress per port, the summary per port and in total, the
// second pass per port; one port chosen keeps the one-port window; the ports' dialog by keyboard.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <map>
#include <memory>

#include "AppTestKit.h"
#include "BenchFormUnit.h"
#include "LogViewUnit.h"
#include "MainFormUnit.h"
#include "SettingsFormUnit.h"
#include "SpinEditUnit.h"
#include "common/GlobalsUnit.h"
#include "common/ThreadUnit.h"
#include "common/UiRulesUnit.h"
#include "testkit/SimSensors.h"
#include "testkit/TextFiles.h"

namespace {
QString U(const char* s) { return QString::fromUtf8(s); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

// A Cyrillic letter as the keyboard layout gives it (the key code is its capital).
void ClickLetter(QWidget* to, char16_t letter, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  const QChar c(letter);
  const auto key = Qt::Key(c.toUpper().unicode());
  QTest::sendKeyEvent(QTest::Press, to, key, QString(c), mods);
  QTest::sendKeyEvent(QTest::Release, to, key, QString(c), mods);
}
}  // namespace

class BenchTest : public QObject, protected WindowOverBus {
  Q_OBJECT

  std::vector<std::unique_ptr<seedsim::Bus>> more_;

  std::vector<LogLine> log() const { return ReadLog(form->LogRichEdit->document()); }
  std::vector<std::string> ports() const {
    std::vector<std::string> out{bus->PortPath()};
    for (const auto& b : more_) out.push_back(b->PortPath());
    return out;
  }
  // The ports checked in the dialog as a technician would: opened from the menu, every port the
  // system lists and the given ones checked, "Сохранить".
  void choose(const std::vector<std::string>& chosen) {
    form->BenchForm->ListPortsFn = [this](std::vector<std::string>& list) { list = ports(); };
    bool saved = false;
    QTimer::singleShot(0, [&] {
      if (!WaitUntil([&] { return QApplication::activeModalWidget() == form->BenchForm; }, 5000)) return;
      QListWidget* list = form->BenchForm->PortList;
      for (int i = 0; i < list->count(); ++i) {
        const bool want = std::find(chosen.begin(), chosen.end(), list->item(i)->text().toStdString()) != chosen.end();
        list->item(i)->setCheckState(want ? Qt::Checked : Qt::Unchecked);
      }
      form->BenchForm->OkButton->click();
      saved = true;
    });
    form->MenuBench->trigger();
    QVERIFY(saved);
  }

private slots:
  void initTestCase() {
    SetMainThread();
    InstallSyncWakeHook();
  }

  void init() {
    const std::string failed = OpenOverBus({QuickSensor(1), QuickSensor(2)}, sRunTiming{1, 10, 10});
    QVERIFY2(failed.empty(), failed.c_str());
    sProtoSettings.ModbusEofTimeout = 30;
    sProtoSettings.BootloaderEofTimeout = 30;
    sProtoSettings.ProtoDefaultTimeout = 150;
    sProtoSettings.ProtoWriteProgMemTimeout = 1000;
    sProtoSettings.ProtoCalcFwCrcTimeout = 400;
    form->BenchForm->ConfigPath = tmp->filePath(QStringLiteral("config.ini")).toStdString();
    // Bus 1 has nobody at 2; buses 2 and 3 load both.
    for (const auto& sensors : std::vector<std::vector<seedsim::SensorConfig>>{
             {QuickSensor(1)}, {QuickSensor(1), QuickSensor(2)}, {QuickSensor(1), QuickSensor(2)}}) {
      std::string error;
      more_.push_back(StartedBus(sensors, &error));
      QVERIFY2(more_.back(), error.c_str());
    }
    form->DeviceAddressSpinEdit->setValue(1);
    form->DeviceToAddressSpinEdit->setValue(2);
    form->SerialUpgradeCheckBox->setChecked(true);
  }

  void cleanup() {
    CloseWindowAndBus();
    more_.clear();
  }

  void fourBusesFromTheLoadButton() {
    const std::vector<std::string> all = ports();
    choose(all);
    QCOMPARE(sProtoSettings.ComPorts, all);
    QCOMPARE(form->PortLabel->text(), Q("Порты: " + all[0] + ", " + all[1] + ", " + all[2] + ", " + all[3]));
    form->FWUpdateButton->setFocus();
    QTest::keyClick(form->FWUpdateButton, Qt::Key_Return);  // Enter on the focused button, as for one port

    // A progress per port, full, with how the bus ended; the one bar stayed hidden.
    QVERIFY(form->BusPanel->isVisible());
    QCOMPARE(form->BusRows.size(), std::size_t(4));
    const char* const states[] = {"готово", "есть неудачи", "готово", "готово"};
    for (std::size_t i = 0; i < 4; ++i) {
      QCOMPARE(form->BusRows[i].Bar->value(), 100);
      QCOMPARE(form->BusRows[i].Port->toolTip(), Q(all[i]));
      QCOMPARE(form->BusRows[i].State->text(), U(states[i]));
      QVERIFY(form->BusRows[i].Bar->geometry().bottom() < form->LogRichEdit->geometry().top() + form->BusPanel->y());
    }
    QVERIFY(form->ProgressBar->isHidden());
    QVERIFY(form->CancelButton->isHidden());
    QVERIFY(form->FWUpdateButton->isEnabled());

    // Every block headed by its port, and only its port's lines in it; the summaries at the end.
    const std::vector<LogLine> lines = log();
    std::map<std::string, int> blocks, headings;
    std::string in;
    std::size_t end = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string t = lines[i].text.toStdString();
      if (t == "---------- Итог по портам ----------") {
        end = i;
        break;
      }
      if (t.size() > 2 && t.front() == '[' && t.back() == ']') {
        in = t.substr(1, t.size() - 2);
        ++blocks[in];
        continue;
      }
      QVERIFY2(!in.empty(), t.c_str());
      for (const auto& p : all)
        if (t.rfind("Порт " + p + ";", 0) == 0) QCOMPARE(Q(p), Q(in));
      if (t.rfind("Датчик № ", 0) == 0 && t.find(' ', 17) == std::string::npos) ++headings[in];
    }
    for (const auto& p : all) {
      QCOMPARE(headings[p], 2);
      QVERIFY(blocks[p] >= 3);  // the run's start, then one per address
    }
    QVERIFY(end + 6 <= lines.size());
    const QStringList summary = {
        U("  ") + Q(all[0]) + U(": загружено 2, не требуется 0, не удалось 0, не обработано 0"),
        U("  ") + Q(all[1]) + U(": загружено 1, не требуется 0, не удалось 1, не обработано 0"),
        U("  ") + Q(all[2]) + U(": загружено 2, не требуется 0, не удалось 0, не обработано 0"),
        U("  ") + Q(all[3]) + U(": загружено 2, не требуется 0, не удалось 0, не обработано 0"),
        U("  Всего: загружено 7, не требуется 0, не удалось 1, не обработано 0")};
    for (int i = 0; i < summary.size(); ++i) QCOMPARE(lines[end + 1 + static_cast<std::size_t>(i)].text, summary[i]);

    // Every port's rows; the second pass on the port that left its address, alone.
    QCOMPARE(form->LastRecords.size(), std::size_t(8));
    QVERIFY(form->MenuRetryFailed->isEnabled());
    form->LogRichEdit->Clear();
    form->MenuRetryFailed->trigger();
    QCOMPARE(form->BusRows.size(), std::size_t(1));
    QCOMPARE(form->BusRows[0].Port->toolTip(), Q(all[1]));
    QCOMPARE(form->BusRows[0].State->text(), U("есть неудачи"));
    bool marker = false;
    for (const LogLine& l : log()) {
      QVERIFY2(!l.text.startsWith(U("[")) || l.text == U("[") + Q(all[1]) + U("]"), qPrintable(l.text));
      marker = marker || l.text == Q(RetryMarkerText({2}));
    }
    QVERIFY(marker);
    QCOMPARE(form->LastRecords.size(), std::size_t(8));

    // Another choice of ports withdraws the offer and the bench's progresses.
    choose({all[0], all[2]});
    QVERIFY(!form->MenuRetryFailed->isEnabled());
    QVERIFY(form->BusPanel->isHidden());
    QCOMPARE(form->PortLabel->text(), Q("Порты: " + all[0] + ", " + all[2]));
    QVERIFY(testkit::ReadFile(form->BenchForm->ConfigPath).find("COMPORTS=" + all[0] + ";" + all[2]) != std::string::npos);
  }

  // "Отмена" stops every bus after the address it is on.
  void theCancelStopsEveryBus() {
    const std::vector<std::string> all = ports();
    choose(all);
    bool clicked = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
      if (clicked || form->BusRows.size() != all.size() || !form->CancelButton->isVisible()) return;
      for (const auto& r : form->BusRows)
        if (r.Bar->value() == 0) return;  // every bus on its first address
      clicked = true;
      form->CancelButton->click();
      QVERIFY(!form->CancelButton->isEnabled());
    });
    poll.start(5);
    form->FWUpdateButton->click();
    poll.stop();
    QVERIFY(clicked);
    QVERIFY(form->CancelButton->isHidden());
    std::map<std::string, std::string> last;
    for (const auto& r : form->LastRecords) last[r.Run.Port] = std::to_string(r.Address) + " " + r.Reason;
    for (const auto& p : all) QCOMPARE(Q(last[p]), Q("2 " + std::string(kCancelledReason)));
  }

  // One port checked is no bench: the window loads through COMPORT as it always has.
  void onePortChosenIsTheOnePortWindow() {
    choose({more_[1]->PortPath()});
    QCOMPARE(form->PortLabel->text(), Q(LoadPortText(bus->PortPath())));
    form->FWUpdateButton->click();
    QVERIFY(form->BusPanel->isHidden());
    QVERIFY(form->BusRows.empty());
    for (const LogLine& l : log()) QVERIFY2(!l.text.startsWith(U("[")), qPrintable(l.text));
    QCOMPARE(form->LastRecords.size(), std::size_t(2));
    for (const auto& r : form->LastRecords) {
      QCOMPARE(Q(r.Run.Port), Q(bus->PortPath()));
      QCOMPARE(int(r.Outcome), int(eAddrOutcome::Loaded));
    }
    QVERIFY(BusFlashHoldsImage(*bus, 2));
    QVERIFY(!BusFlashHoldsImage(*more_[1], 1));
  }

  // Alt+М, Р opens the dialog; the list has the keyboard, Space checks, F5 refreshes keeping the
  // checks, Tab walks the buttons, Esc leaves everything as it was, Enter saves.
  void theDialogByKeyboard() {
    std::vector<std::string> system = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2"};
    form->BenchForm->ListPortsFn = [&](std::vector<std::string>& list) { list = system; };
    const auto open = [&](const std::function<void(TBenchForm*)>& keys) {
      bool done = false;
      form->activateWindow();  // back from the dialog before
      QVERIFY(QTest::qWaitForWindowActive(form.get()));
      form->LogRichEdit->setFocus();
      QVERIFY(WaitUntil([&] { return form->LogRichEdit->hasFocus(); }, 5000));
      QTimer::singleShot(0, [&] {
        if (!WaitUntil([&] { return form->Menu->isVisible(); }, 5000)) return;
        QTimer::singleShot(0, [&] {  // inside the dialog's own loop
          if (!WaitUntil([&] { return QApplication::activeModalWidget() == form->BenchForm; }, 5000)) return;
          keys(form->BenchForm);
          done = true;
        });
        ClickLetter(form->Menu, u'р');
      });
      ClickLetter(form->LogRichEdit, u'м', Qt::AltModifier);
      QVERIFY(WaitUntil([&] { return done && form->BenchForm->isHidden(); }, 8000));
    };
    const auto checked = [](TBenchForm* f) {
      QStringList out;
      for (int i = 0; i < f->PortList->count(); ++i)
        if (f->PortList->item(i)->checkState() == Qt::Checked) out << f->PortList->item(i)->text();
      return out;
    };

    QStringList seen;
    open([&](TBenchForm* f) {
      if (!WaitUntil([&] { return f->PortList->hasFocus(); }, 3000)) return;
      QTest::keyClick(f->PortList, Qt::Key_Space);
      QTest::keyClick(f->PortList, Qt::Key_Down);
      QTest::keyClick(f->PortList, Qt::Key_Down);
      QTest::keyClick(f->PortList, Qt::Key_Space);
      system.push_back("/dev/ttyS3");  // an adapter plugged in meanwhile
      QTest::keyClick(f->PortList, Qt::Key_F5);
      seen = checked(f);
      seen << QString::number(f->PortList->count());
      QTest::keyClick(f->PortList, Qt::Key_Tab);
      seen << f->focusWidget()->objectName();
      QTest::keyClick(f->focusWidget(), Qt::Key_Tab);
      seen << f->focusWidget()->objectName();
      QTest::keyClick(f->focusWidget(), Qt::Key_Tab);
      seen << f->focusWidget()->objectName();
      QTest::keyClick(f->focusWidget(), Qt::Key_Escape);
    });
    QCOMPARE(seen, (QStringList{"/dev/ttyS0", "/dev/ttyS2", "4", "RefreshButton", "OkButton", "CancelButton"}));
    QVERIFY(sProtoSettings.ComPorts.empty());
    QCOMPARE(form->PortLabel->text(), Q(LoadPortText(bus->PortPath())));

    open([&](TBenchForm* f) {
      if (!WaitUntil([&] { return f->PortList->hasFocus(); }, 3000)) return;
      QTest::keyClick(f->PortList, Qt::Key_Space);
      QTest::keyClick(f->PortList, Qt::Key_Down);
      QTest::keyClick(f->PortList, Qt::Key_Down);
      QTest::keyClick(f->PortList, Qt::Key_Space);
      QTest::keyClick(f->PortList, Qt::Key_Return);
    });
    QCOMPARE(sProtoSettings.ComPorts, (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyS2"}));
    QCOMPARE(form->PortLabel->text(), U("Порты: /dev/ttyS0, /dev/ttyS2"));
    const std::string ini = testkit::ReadFile(form->BenchForm->ConfigPath);
    QVERIFY2(ini.find("\nCOMPORTS=/dev/ttyS0;/dev/ttyS2\n") != std::string::npos, ini.c_str());

    // Opened again: the choice checked, a chosen port the system lost still there to uncheck.
    system = {"/dev/ttyS2"};
    open([&](TBenchForm* f) {
      seen = checked(f);
      seen << QString::number(f->PortList->count()) << f->PortList->item(0)->text();
      QTest::keyClick(f->PortList, Qt::Key_Escape);
    });
    QCOMPARE(seen, (QStringList{"/dev/ttyS2", "/dev/ttyS0", "2", "/dev/ttyS2"}));
  }
};

QTEST_MAIN(BenchTest)
#include "BenchTest.moc"
