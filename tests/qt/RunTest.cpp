// Whole runs driven from the window over an in-process simulated sensor bus: the log's text
// and colours, the progress bar, the sensor's flash afterwards, the close guard, cancel,
// clearing the log and the settings dialog while a run goes on.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

#include "AppTestKit.h"
#include "LogViewUnit.h"
#include "MainFormUnit.h"
#include "SettingsFormUnit.h"
#include "SpinEditUnit.h"
#include "common/GlobalsUnit.h"
#include "common/UiRulesUnit.h"
#include "common/ThreadUnit.h"
#include "sim/SeedSim.h"

namespace {
QString U(const char* s) { return QString::fromUtf8(s); }

// What a line of the log should be. An empty stamp kind means no time stamp.
struct Expect {
  const char* text;
  std::uint32_t color;
  int size;
  bool bold;
  bool stamped;
};
}  // namespace

class RunTest : public QObject, protected WindowOverBus {
  Q_OBJECT

  std::vector<LogLine> log() const { return ReadLog(form->LogRichEdit->document()); }

  int countLines(const QString& needle) const {
    int n = 0;
    for (const LogLine& l : log()) n += l.text.contains(needle) ? 1 : 0;
    return n;
  }

  void click() { QTest::mouseClick(form->FWUpdateButton, Qt::LeftButton); }

  void setAddresses(int first, int last, bool serial) {
    form->DeviceAddressSpinEdit->setValue(first);
    form->DeviceToAddressSpinEdit->setValue(last);
    form->SerialUpgradeCheckBox->setChecked(serial);
  }

  void checkIdle() {
    QVERIFY(form->ProgressBar->isHidden());
    QVERIFY(form->CancelButton->isHidden());
    QVERIFY(form->FWUpdateButton->isEnabled());
    QVERIFY(form->DeviceAddressSpinEdit->isEnabled());
    QVERIFY(form->DeviceToAddressSpinEdit->isEnabled());
    QVERIFY(form->SerialUpgradeCheckBox->isEnabled());
  }

private slots:
  void initTestCase() {
    SetMainThread();
    InstallSyncWakeHook();
  }

  void init() {
    std::vector<seedsim::SensorConfig> sensors = seedsim::DefaultBus();
    for (auto& c : sensors) c.bootCheckMs = 200;  // well below the wait after the bootloader request (below)
    const std::string failed = OpenOverBus(sensors, sRunTiming{3, 50, 10});
    QVERIFY2(failed.empty(), failed.c_str());
    sProtoSettings.ProtoCalcFwCrcTimeout = 1500;
  }

  void cleanup() { CloseWindowAndBus(); }

  // Address 1 loads, 2 is another sensor type, nobody answers at 3.
  void serialRunOverThreeAddresses() {
    QCOMPARE(form->DeviceAddressSpinEdit->value(), 1);
    QCOMPARE(form->DeviceToAddressSpinEdit->value(), 3);
    QVERIFY(form->SerialUpgradeCheckBox->isChecked());

    std::vector<int> progress;
    bool inputsDisabled = false, cancelShown = false;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&] {
      if (form->ProgressBar->isHidden()) return;
      progress.push_back(form->ProgressBar->value());
      inputsDisabled = inputsDisabled || !form->FWUpdateButton->isEnabled();
      cancelShown = cancelShown || (form->CancelButton->isVisible() && form->CancelButton->isEnabled());
    });
    sampler.start(20);
    click();
    sampler.stop();

    // Grey after the marker: the port, the start and the embedded image.
    QVERIFY(!form->LastRecords.empty());
    const std::string note = RunStartText(form->LastRecords[0].Run);
    QVERIFY2(note.rfind("Порт " + bus->PortPath() + "; начало ", 0) == 0, note.c_str());
    const Expect expected[] = {
        {"---------- Начало процесса ----------", clBlack, 10, true, false},
        {note.c_str(), clBtnShadow, 8, false, false},
        {"Датчик № 1", clBlack, 8, false, false},
        {" ПО загружено.", clGreen, 8, false, true},
        {"", 0, 0, false, false},
        {"Датчик № 2", clBlack, 8, false, false},
        {" Другой тип датчика. Загрузка ПО не требуется.", clGreen, 8, false, true},
        {"", 0, 0, false, false},
        {"Датчик № 3", clBlack, 8, false, false},
        {" Сбой! Нет связи.", clRed, 8, false, true},
        {"", 0, 0, false, false},
        {" Процесс серийной загрузки ПО завершен.", clBlack, 8, false, true},
        {"  ПО удачно загружено: 1 / ", clGreen, 10, true, false},
        {"  Загрузка ПО не требуется: 2 / ", clGreen, 10, true, false},
        {"  Неудалось загрузить ПО: 3 / ", clRed, 10, true, false},
        // The window offers the second pass over address 3.
        {"  Доступен повтор только для этих адресов: Меню > Повторить для неудачных (Ctrl+R)", clBlack, 8, false,
         false},
        {"---------- Конец процесса -----------", clBlack, 10, true, false},
        {"", 0, 0, false, false},
    };
    const std::vector<LogLine> lines = log();
    QString all;
    for (const LogLine& l : lines) all += l.text + u'\n';
    QCOMPARE(lines.size(), std::size(expected) + 1);  // the caret's empty line after the last "\n"
    QVERIFY(lines.back().text.isEmpty());
    for (std::size_t i = 0; i < std::size(expected); ++i) {
      const Expect& e = expected[i];
      const LogLine& l = lines[i];
      const QString where = QStringLiteral("line %1: ").arg(i + 1) + l.text + QStringLiteral("\n") + all;
      if (!*e.text) {
        QVERIFY2(l.text.isEmpty(), qPrintable(where));
        continue;
      }
      QVERIFY2(l.uniform, qPrintable(where));
      if (e.stamped) {
        QVERIFY2(!StampOf(l.text).isEmpty() && !HasMsStamp(l.text), qPrintable(where));
        QCOMPARE(WithoutStamp(l.text), U(e.text));
      } else {
        QCOMPARE(l.text, U(e.text));
      }
      QVERIFY2(l.color == LogColor(e.color), qPrintable(where));
      QCOMPARE(l.pointSize, double(e.size));
      QCOMPARE(l.bold, e.bold);
    }

    checkIdle();
    QVERIFY(inputsDisabled);
    QVERIFY(cancelShown);
    QVERIFY(!progress.empty());
    for (std::size_t i = 1; i < progress.size(); ++i) QVERIFY(progress[i] >= progress[i - 1]);
    QVERIFY(progress.back() >= 66 && progress.back() <= 100);

    const seedsim::SensorReport one = bus->Report(1);
    QVERIFY(one.checksumMatches);
    QCOMPARE(QString::fromStdString(one.mode), QStringLiteral("application"));
    QVERIFY(one.flash.size() >= std::size_t(sFwImageInfo.Size));
    QVERIFY(std::equal(sFwImageInfo.Data, sFwImageInfo.Data + sFwImageInfo.Size, one.flash.begin()));
    QCOMPARE(bus->Report(2).pagesWritten, 0);
  }

  // With the debug switch on, the workers' own lines come in between, each a paragraph of
  // its own with a millisecond stamp and its colour.
  void debugRunShowsWorkerLines() {
    sProtoSettings.LogDebug = true;
    setAddresses(1, 1, false);
    click();
    checkIdle();

    const std::vector<LogLine> lines = log();
    int worker = 0, grey = 0, successes = 0;
    bool sawCompletion = false;
    for (const LogLine& l : lines) {
      if (HasMsStamp(l.text)) {
        ++worker;
        QVERIFY2(l.uniform, qPrintable(l.text));
        QCOMPARE(l.pointSize, 8.0);
        QVERIFY(!l.bold);
        grey += l.color == LogColor(clBtnShadow) ? 1 : 0;
        if (WithoutStamp(l.text) == U(" [ Успех ]")) {
          ++successes;
          QCOMPARE(l.color, LogColor(clGreen));
        }
      }
      if (WithoutStamp(l.text) == U(" Загрузка ПО завершена. Код завершения:0")) {
        sawCompletion = true;
        QCOMPARE(l.color, LogColor(clBlue));
      }
    }
    QVERIFY2(worker >= 10, qPrintable(QString::number(worker)));
    QVERIFY(grey >= 2);
    QVERIFY(successes >= 3);
    QVERIFY(sawCompletion);
    QCOMPARE(countLines(U(" ПО загружено.")), 1);
    QCOMPARE(countLines(U("Процесс серийной загрузки")), 0);  // single mode: no summary
    QVERIFY(bus->Report(1).checksumMatches);
  }

  void closeGuardDuringRun_data() {
    QTest::addColumn<bool>("viaMenu");
    QTest::newRow("close request") << false;
    QTest::newRow("menu Выход") << true;
  }

  void closeGuardDuringRun() {
    QFETCH(bool, viaMenu);
    setAddresses(2, 2, false);
    form->RunTiming = sRunTiming{20, 50, 10};
    bool running = false, openAfterRequest = false, boxShown = false;
    QTimer::singleShot(100, this, [&] {
      running = form->ProgressBar->isVisible();
      if (viaMenu)
        form->MenuExit->trigger();
      else
        form->close();
      QApplication::processEvents();
      boxShown = QApplication::activeModalWidget() != nullptr;
      openAfterRequest = form->isVisible();
    });
    click();
    QVERIFY(running);
    QVERIFY(openAfterRequest);
    QVERIFY(!boxShown);  // refused without a word
    QVERIFY(form->isVisible());
    QCOMPARE(countLines(U("---------- Конец процесса -----------")), 1);
    // After the run the same request closes the window.
    if (viaMenu)
      form->MenuExit->trigger();
    else
      form->close();
    QVERIFY(!form->isVisible());
  }

  // Nobody at 2, sensor 1 left in its bootloader by a broken load: 2 must not read as loaded.
  void addressReachedOnlyThroughTheStandardAddressIsNotLoaded() {
    bus = std::make_unique<seedsim::Bus>();
    seedsim::SensorConfig one, three;
    one.address = 1;
    one.bootCheckMs = 200;
    one.faults.writeErrorAtPage = 3;
    three.address = 3;
    three.devId = 0x0700;
    bus->AddSensor(one);
    bus->AddSensor(three);
    std::string error;
    QVERIFY2(bus->Start(&error), error.c_str());
    sProtoSettings.ComPort = bus->PortPath();
    setAddresses(1, 3, true);
    click();
    checkIdle();
    QCOMPARE(countLines(U(" ПО загружено.")), 0);
    QCOMPARE(countLines(U(" ПО записано в датчик, ответивший по стандартному адресу 1, но по адресу 2 датчик не отвечает.")),
             1);
    QCOMPARE(countLines(U("  Неудалось загрузить ПО: 1 / 2 / ")), 1);
    QCOMPARE(countLines(U("  Загрузка ПО не требуется: 3 / ")), 1);
    QVERIFY(bus->Report(1).checksumMatches);
  }

  // Cancel during the pause: the first address is still handled, then the run ends.
  void cancelStopsAfterTheCurrentAddress() {
    setAddresses(2, 3, true);
    form->RunTiming = sRunTiming{20, 50, 10};
    bool disabledByPress = false;
    QTimer::singleShot(100, this, [&] {
      QTest::mouseClick(form->CancelButton, Qt::LeftButton);
      disabledByPress = !form->CancelButton->isEnabled() && form->CancelButton->isVisible();
    });
    click();
    QVERIFY(disabledByPress);
    checkIdle();
    QCOMPARE(countLines(U("Датчик № 2")), 1);
    QCOMPARE(countLines(U("Датчик № 3")), 0);
    QCOMPARE(countLines(U("  Загрузка ПО не требуется: 2 / ")), 1);
    QCOMPARE(countLines(U("Неудалось загрузить ПО")), 0);
    QCOMPARE(countLines(U(" Процесс серийной загрузки ПО завершен.")), 1);
  }

  // "Очистить" during a run clears what is there; later lines appear in the empty log.
  void clearDuringRun() {
    setAddresses(2, 2, false);
    form->RunTiming = sRunTiming{20, 50, 10};
    bool hadStart = false;
    QTimer::singleShot(100, this, [&] {
      hadStart = countLines(U("Начало процесса")) == 1;
      form->MenuItemClear->trigger();
    });
    click();
    QVERIFY(hadStart);
    const std::vector<LogLine> lines = log();
    QVERIFY(!lines.empty());
    QCOMPARE(lines.front().text, U("Датчик № 2"));
    QCOMPARE(countLines(U("Начало процесса")), 0);
    QCOMPARE(countLines(U("---------- Конец процесса -----------")), 1);
  }

  // Beside the load button: the port the next run takes, in the core's words, and the one
  // the settings dialog chose once it is closed with "Сохранить"; "Отмена" changes nothing.
  void portLineFollowsTheSettingsDialog() {
    auto* label = form->findChild<QLabel*>(QStringLiteral("PortLabel"));
    QVERIFY(label);
    QVERIFY(label->isVisible());
    auto choose = [&](const QString& port, QPushButton* TSettingsForm::*button) {
      QTimer::singleShot(0, this, [&, port, button] {
        if (!WaitUntil([] { return SettingsForm->isVisible(); }, 5000)) return;
        SettingsForm->PortComboBox->setEditText(port);
        QTest::mouseClick(SettingsForm->*button, Qt::LeftButton);
      });
      form->MenuSettings->trigger();  // modal: returns once the dialog is closed
    };
    const QString port = QString::fromStdString(bus->PortPath());
    choose(port, &TSettingsForm::OkButton);
    QCOMPARE(label->text(), U("Порт: ") + port);
    QCOMPARE(label->text().toStdString(), LoadPortText(bus->PortPath()));
    choose(U("/dev/ttyUSB7"), &TSettingsForm::OkButton);
    QCOMPARE(label->text(), U("Порт: /dev/ttyUSB7"));
    choose(U("/dev/ttyUSB9"), &TSettingsForm::CancelButton);
    QCOMPARE(label->text(), U("Порт: /dev/ttyUSB7"));
    QCOMPARE(sProtoSettings.ComPort, std::string("/dev/ttyUSB7"));
  }

  // The settings dialog opened during a run: the worker's lines keep coming while it is
  // open, and switching the debug log off there silences the rest of the run's debug lines.
  void settingsDialogDuringRun() {
    sProtoSettings.LogDebug = true;
    setAddresses(2, 3, true);
    bool opened = false, grewWhileOpen = false;
    int linesAtConfirm = -1;
    QTimer watcher;
    connect(&watcher, &QTimer::timeout, this, [&] {
      if (opened || countLines(U("Датчик № 3")) == 0) return;
      opened = true;
      watcher.stop();
      QTimer::singleShot(0, this, [&] {
        if (!WaitUntil([] { return SettingsForm->isVisible(); }, 5000)) return;
        const std::size_t before = log().size();
        grewWhileOpen = WaitUntil([&] { return log().size() >= before + 3; }, 20000);
        SettingsForm->DebugLogCheckBox->setChecked(false);
        linesAtConfirm = int(log().size());
        QTest::mouseClick(SettingsForm->OkButton, Qt::LeftButton);
      });
      form->MenuSettings->trigger();  // modal: returns once the dialog is closed
    });
    watcher.start(10);
    click();

    QVERIFY(opened);
    QVERIFY(grewWhileOpen);
    QVERIFY(!sProtoSettings.LogDebug);
    QVERIFY(linesAtConfirm > 0);
    const std::vector<LogLine> lines = log();
    // A worker line already on its way when the switch changed may still land.
    int workerAfter = 0;
    for (std::size_t i = std::size_t(linesAtConfirm); i < lines.size(); ++i)
      workerAfter += HasMsStamp(lines[i].text) ? 1 : 0;
    QVERIFY2(workerAfter <= 1, qPrintable(QString::number(workerAfter)));
    // The run's own gated line for address 3 is not written any more; its verdict is.
    QCOMPARE(countLines(U("Получение идентификатора типа устройства завершено. Код завершения:")), 1);
    QCOMPARE(countLines(U(" Сбой! Нет связи.")), 1);
    checkIdle();
  }
};

QTEST_MAIN(RunTest)
#include "RunTest.moc"
