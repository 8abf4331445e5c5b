// The window's firmware file items: choosing a file changes the load button and what a run
// loads; a refused file is explained; the embedded image comes back; nothing is stored.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <memory>

#include "AppTestKit.h"
#include "LogViewUnit.h"
#include "MainFormUnit.h"
#include "SpinEditUnit.h"
#include "common/FwFileUnit.h"
#include "common/GlobalsUnit.h"
#include "common/ThreadUnit.h"
#include "sim/SeedSim.h"
#include "testkit/FwFiles.h"

namespace {
QString U(const char* s) { return QString::fromUtf8(s); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

QByteArray FileBytes(const std::string& path) {
  QFile f(Q(path));
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}
}  // namespace

// Each test gets its own simulated bus, window and temporary folder from init(). The tests drive
// the window through its public members, then check the result in the button, the log, the
// simulated sensor and the globals FwFileInUse() and sFwImageInfo.
class FwFileMenuTest : public QObject {
  Q_OBJECT
  std::unique_ptr<seedsim::Bus> bus;
  std::unique_ptr<TMainForm> form;
  std::unique_ptr<TempFwDir> dir;

  // Also called in the middle of a test to stand for a second program start. The assignment builds
  // the new window first and only then destroys the old one.
  void newForm() {
    form = std::make_unique<TMainForm>();
    MainForm = form.get();
    form->RunTiming = sRunTiming{3, 50, 10};
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
  }

  // The version appears twice in the caption: 0x0016 is 22, shown as 0.22.
  const QString embeddedCaption = U("Загрузить ПО датчиков высева версии: 0.22 (0x0016)");

private slots:
  void initTestCase() {
    SetMainThread();
    InstallSyncWakeHook();
  }

  // Runs before each test. The bus has to be started before its PortPath() goes into the settings,
  // and the reset has to come before the three overrides.
  void init() {
    dir = std::make_unique<TempFwDir>();
    bus = std::make_unique<seedsim::Bus>();
    // The loop variable is a copy, so the changed boot check time reaches only this bus.
    for (seedsim::SensorConfig c : seedsim::DefaultBus()) {
      c.bootCheckMs = 200;
      bus->AddSensor(c);
    }
    std::string error;
    QVERIFY2(bus->Start(&error), error.c_str());
    newForm();
    ResetProtoSettings();
    sProtoSettings.ComPort = bus->PortPath();
    sProtoSettings.LogDebug = false;
    sProtoSettings.ProtoCalcFwCrcTimeout = 1500;
  }

  // The window goes first, while the port it was set to and the folder its file came from still
  // exist.
  void cleanup() {
    form.reset();
    bus.reset();
    dir.reset();
    ResetProtoSettings();
  }

  void itemsAtStart() {
    QCOMPARE(form->FWUpdateButton->text(), embeddedCaption);
    QVERIFY(form->MenuOpenFwFile->isEnabled());
    QVERIFY(!form->MenuEmbeddedFw->isEnabled());  // nothing to return from
  }

  // Follows one file through the whole cycle of choosing, loading over the bus and returning to
  // the embedded image. The configuration is read before the first step and compared after the
  // last, so a write in any of them would show.
  void chosenFileIsShownLoadedAndNotStored() {
    const std::string config = ConfigFilePath();
    const QByteArray configBefore = FileBytes(config);
    const auto bytes = FwBytesFor(0x0600, 0x0017, 4000);
    const std::string path = dir->Write("new.bin", bytes);

    QVERIFY(form->OpenFwFile(Q(path)));
    // 0x0017 is 23, hence 0.23. The button names the file without its folder; the full path is in
    // the tooltip.
    QCOMPARE(form->FWUpdateButton->text(), U("Загрузить ПО датчиков высева версии: 0.23 (0x0017)\nиз файла new.bin"));
    QVERIFY(form->FWUpdateButton->toolTip().contains(Q(path)));
    QVERIFY(form->MenuEmbeddedFw->isEnabled());

    // A run over address 1: the menu items are off while it goes on.
    form->DeviceAddressSpinEdit->setValue(1);
    // With the box checked the run would go on from address 1 to the last address, 3 by default.
    form->SerialUpgradeCheckBox->setChecked(false);
    // itemsOffDuringRun starts true and can only fall to false, so by itself it would also hold if
    // the timer never fired. sampled proves that at least one look was taken during the run.
    bool sampled = false, itemsOffDuringRun = true;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&] {
      // A hidden progress bar means that no run is going on, and then the items may be enabled.
      if (form->ProgressBar->isHidden()) return;
      sampled = true;
      itemsOffDuringRun = itemsOffDuringRun && !form->MenuOpenFwFile->isEnabled() && !form->MenuEmbeddedFw->isEnabled();
    });
    sampler.start(20);
    // The click returns only when the run is over. The sampler ticks meanwhile because the run
    // keeps processing events.
    QTest::mouseClick(form->FWUpdateButton, Qt::LeftButton);
    sampler.stop();
    QVERIFY(sampled);
    QVERIFY(itemsOffDuringRun);
    QVERIFY(form->MenuOpenFwFile->isEnabled());
    QVERIFY(form->MenuEmbeddedFw->isEnabled());

    const std::vector<LogLine> lines = ReadLog(form->LogRichEdit->document());
    QVERIFY(lines.size() > 3);
    // The checks below index up to lines[4]; a failed QVERIFY leaves the test before they are
    // reached.
    QVERIFY(lines.size() > 4);
    QCOMPARE(lines[0].text, U("---------- Начало процесса ----------"));
    // Grey after the marker: the port, the start and the file by its name.
    QVERIFY2(lines[1].text.startsWith(U("Порт ") + Q(bus->PortPath()) + U("; начало ")), qPrintable(lines[1].text));
    QVERIFY2(lines[1].text.contains(U("; ПО из файла «")), qPrintable(lines[1].text));
    QVERIFY(lines[1].color == LogColor(clBtnShadow));
    QCOMPARE(WithoutStamp(lines[2].text),
             Q(DescribeFwFile(*FwFileInUse())) + U("; загружаются байты, прочитанные при выборе файла."));
    QVERIFY(lines[2].color == LogColor(clBlack));
    QCOMPARE(lines[3].text, U("Датчик № 1"));
    QCOMPARE(WithoutStamp(lines[4].text), U(" ПО загружено."));

    // The simulator's own report shows what arrived in the sensor, independently of what the log
    // says.
    const seedsim::SensorReport one = bus->Report(1);
    QVERIFY(one.checksumMatches);
    // std::equal reads bytes.size() elements from the flash, so the flash must be at least that
    // long. It may be longer; only its beginning is compared.
    QVERIFY(one.flash.size() >= bytes.size());
    QVERIFY(std::equal(bytes.begin(), bytes.end(), one.flash.begin()));

    form->MenuEmbeddedFw->trigger();
    QCOMPARE(form->FWUpdateButton->text(), embeddedCaption);
    QVERIFY(form->FWUpdateButton->toolTip().isEmpty());
    QVERIFY(!form->MenuEmbeddedFw->isEnabled());
    // The caption alone would not prove the return: the image data itself has to be the embedded
    // one again.
    QCOMPARE(sFwImageInfo.Data, EmbeddedFwData());

    QCOMPARE(FileBytes(config), configBefore);
  }

  void refusedFileIsExplained() {
    const std::string good = dir->Write("good.bin", FwBytesFor(0x0600, 0x0017));
    QVERIFY(form->OpenFwFile(Q(good)));
    const QString caption = form->FWUpdateButton->text();

    const std::string bad = dir->Write("notag.bin", FwBytes(""));
    BoxSeen box;
    // Set up before the call, because OpenFwFile() comes back only after its message box has been
    // answered.
    AnswerNextBox(this, box);
    QVERIFY(!form->OpenFwFile(Q(bad)));
    QCOMPARE(box.text, U("В файле прошивки «") + Q(bad) + U("» нет метки \"IDSTRING \"."));
    // The file chosen before stays in use.
    QCOMPARE(form->FWUpdateButton->text(), caption);
    QCOMPARE(Q(FwFileInUse()->Path), Q(good));
  }

  // The name has 124 characters, far more than the button can show. The caption must keep its
  // beginning and its end, with the extension, while the tooltip holds it whole.
  void longFileNameStaysOnTheButton() {
    const std::string name = std::string(120, 'n') + ".bin";
    QVERIFY(form->OpenFwFile(Q(dir->Write(name, FwBytesFor(0x0600, 0x0017)))));
    const QString text = form->FWUpdateButton->text();
    QVERIFY2(text.startsWith(U("Загрузить ПО датчиков высева версии: 0.23 (0x0017)\nиз файла nnn")), qPrintable(text));
    QVERIFY2(text.endsWith(QStringLiteral("n.bin")), qPrintable(text));
    // The rectangle is much larger than the text and no wrapping flag is given, so this is the
    // natural size of both caption lines.
    const QRect need = form->FWUpdateButton->fontMetrics().boundingRect(QRect(0, 0, 10000, 1000), 0, text);
    QVERIFY2(need.width() < form->FWUpdateButton->width(), qPrintable(text));
    QVERIFY2(need.height() < form->FWUpdateButton->height(), qPrintable(text));
    QVERIFY(form->FWUpdateButton->toolTip().contains(Q(name)));
  }

  void everyStartBeginsWithTheEmbeddedImage() {
    QVERIFY(form->OpenFwFile(Q(dir->Write("a.bin", FwBytesFor(0x0600, 0x0017)))));
    // The choice lives in globals that outlast a window within one process, so opening a window
    // has to put the embedded image back.
    newForm();
    QCOMPARE(form->FWUpdateButton->text(), embeddedCaption);
    QVERIFY(FwFileInUse() == nullptr);
    QVERIFY(!form->MenuEmbeddedFw->isEnabled());
  }
};

QTEST_MAIN(FwFileMenuTest)
#include "FwFileMenuTest.moc"
