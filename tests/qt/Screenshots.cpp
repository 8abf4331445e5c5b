// Takes the README's pictures: the main window after a whole run over a simulated sensor bus
// (debug log on), the settings dialog, a bus census in the log, and the manual's bench: three
// buses loaded at once. Not a test; run it under a real X server, e.g.
//   xvfb-run -a -s "-screen 0 1024x768x24" ./seedflash-screenshots docs
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QAction>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <vector>

#include "AppUnit.h"
#include "MainFormUnit.h"
#include "SettingsFormUnit.h"
#include "SpinEditUnit.h"
#include "common/GlobalsUnit.h"
#include "common/ThreadUnit.h"
#include "sim/SeedSim.h"

namespace {
bool Save(QWidget* w, const QString& path) {
  const QPixmap shot = w->grab();
  if (!shot.save(path, "PNG")) {
    std::fprintf(stderr, "screenshots: cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("screenshots: wrote %s (%dx%d)\n", qPrintable(path), shot.width(), shot.height());
  return true;
}
}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("seedflash"));
  const QString outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  SetMainThread();
  InstallSyncWakeHook();

  seedsim::Bus bus;
  for (const seedsim::SensorConfig& c : seedsim::DefaultBus()) bus.AddSensor(c);
  std::string error;
  if (!bus.Start(&error)) {
    std::fprintf(stderr, "screenshots: no simulated bus: %s\n", error.c_str());
    return 1;
  }

  QTemporaryDir tmp;
  MainForm = new TMainForm();
  SettingsForm = new TSettingsForm(MainForm);
  SettingsForm->ConfigPath = tmp.filePath(QStringLiteral("config.ini")).toStdString();
  // The settings of a first start with the debug log on, on the simulated bus.
  ResetProtoSettings();
  sProtoSettings.ComPort = bus.PortPath();
  sProtoSettings.LogDebug = true;

  MainForm->show();
  if (!QTest::qWaitForWindowExposed(MainForm)) return 1;
  QTest::mouseClick(MainForm->FWUpdateButton, Qt::LeftButton);  // the whole run
  QTest::qWait(200);
  QDir().mkpath(outDir);
  bool ok = Save(MainForm, QDir(outDir).filePath(QStringLiteral("screenshot-main.png")));

  SettingsForm->show();
  if (!QTest::qWaitForWindowExposed(SettingsForm)) return 1;
  QTest::qWait(200);
  ok = Save(SettingsForm, QDir(outDir).filePath(QStringLiteral("screenshot-settings.png"))) && ok;
  SettingsForm->hide();

  // A census over a second bus that also holds a sensor stuck in its bootloader at address 4.
  seedsim::Bus censusBus;
  for (const seedsim::SensorConfig& c : seedsim::DefaultBus()) censusBus.AddSensor(c);
  seedsim::SensorConfig stuck;
  stuck.address = 4;
  stuck.startInBootloader = true;
  censusBus.AddSensor(stuck);
  if (!censusBus.Start(&error)) {
    std::fprintf(stderr, "screenshots: no simulated bus: %s\n", error.c_str());
    return 1;
  }
  sProtoSettings.ComPort = censusBus.PortPath();
  sProtoSettings.LogDebug = false;
  MainForm->MenuItemClearClick();
  MainForm->DeviceToAddressSpinEdit->setValue(4);
  MainForm->MenuCensus->trigger();
  QTest::qWait(200);
  ok = Save(MainForm, QDir(outDir).filePath(QStringLiteral("screenshot-census.png"))) && ok;

  // The bench: three buses at once, the third with nobody at its last address.
  std::vector<std::unique_ptr<seedsim::Bus>> bench;
  for (int i = 0; i < 3; ++i) {
    bench.push_back(std::make_unique<seedsim::Bus>());
    seedsim::SensorConfig c;
    for (std::uint8_t a = 1; a <= (i == 2 ? 2 : 3); ++a) {
      c.address = a;
      bench.back()->AddSensor(c);
    }
    if (!bench.back()->Start(&error)) {
      std::fprintf(stderr, "screenshots: no simulated bus: %s\n", error.c_str());
      return 1;
    }
    sProtoSettings.ComPorts.push_back(bench.back()->PortPath());
  }
  MainForm->MenuItemClearClick();
  MainForm->DeviceAddressSpinEdit->setValue(1);
  MainForm->DeviceToAddressSpinEdit->setValue(3);
  MainForm->resize(MainForm->width(), MainForm->height() + 120);  // room for the log under the rows
  MainForm->FWUpdateButton->click();
  QTest::qWait(200);
  ok = Save(MainForm, QDir(outDir).filePath(QStringLiteral("screenshot-bench.png"))) && ok;
  delete MainForm;
  return ok ? 0 : 1;
}
