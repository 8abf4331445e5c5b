// The window's records: the bus census from the menu, the trace setting, saving the log and
// the report, over an in-process simulated sensor bus.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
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
#include "common/AboutUnit.h"
#include "common/GlobalsUnit.h"
#include "common/ThreadUnit.h"
#include "sim/SeedSim.h"

namespace {
QString U(const char* s) { return QString::fromUtf8(s); }

// Opened without text mode, so line ends arrive untouched and the CRLF and LF checks below mean
// something. A file that cannot be opened gives an empty array, which then fails the caller's
// content checks.
QByteArray Slurp(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
}  // namespace

// QObject has to stay the first base, because moc requires it under multiple inheritance.
class RecordsTest : public QObject, protected WindowOverBus {
  Q_OBJECT

  std::vector<LogLine> log() const { return ReadLog(form->LogRichEdit->document()); }

  // Matches a line with or without its time stamp and returns the first hit, or null. The pointer
  // leads into the static vector, which the next call refills, so use it before searching again.
  const LogLine* findLine(const QString& body) const {
    static std::vector<LogLine> lines;
    lines = log();
    for (const LogLine& l : lines)
      if (WithoutStamp(l.text) == body || l.text == body) return &l;
    return nullptr;
  }

  void setAddresses(int first, int last, bool serial) {
    form->DeviceAddressSpinEdit->setValue(first);
    form->DeviceToAddressSpinEdit->setValue(last);
    form->SerialUpgradeCheckBox->setChecked(serial);
  }

private slots:
  void initTestCase() {
    SetMainThread();
    InstallSyncWakeHook();
  }

  // Qt Test calls this before each test function, so every test gets a fresh window and bus.
  // OpenOverBus reports failure as a non-empty text.
  void init() {
    const std::string failed = OpenOverBus(seedsim::DefaultBus(), sRunTiming{1, 10, 10});
    QVERIFY2(failed.empty(), failed.c_str());
    sProtoSettings.ProtoTryCnt = 1;
  }

  void cleanup() { CloseWindowAndBus(); }

  // Address 1 matches the image, 2 is another type, nobody at 3.
  void censusFromTheMenu() {
    QVERIFY(!form->MenuItemSaveReport->isEnabled());
    bool busyWhileRunning = false;
    QTimer sampler;
    // The census blocks inside trigger(), so its busy state can only be seen from a timer firing
    // while the run processes events. One sample with both actions disabled and Cancel visible
    // together is enough; samples with the bar hidden are skipped.
    connect(&sampler, &QTimer::timeout, this, [&] {
      if (form->ProgressBar->isHidden()) return;
      busyWhileRunning = busyWhileRunning || (!form->MenuCensus->isEnabled() && !form->FWUpdateButton->isEnabled() &&
                                              form->CancelButton->isVisible());
    });
    sampler.start(20);
    // Returns only when the census is over, so the idle checks below need no waiting.
    form->MenuCensus->trigger();
    sampler.stop();
    QVERIFY(busyWhileRunning);
    QVERIFY(form->MenuCensus->isEnabled());
    QVERIFY(form->ProgressBar->isHidden());

    struct Want {
      const char* body;
      std::uint32_t color;
      bool bold;
    };
    // In the totals the number of addresses comes first and the addresses follow in brackets: "Нет
    // ответа: 1 (3)" is one silent address, number 3.
    const Want wanted[] = {
        {"---------- Опрос шины ----------", clBlack, true},
        {" Тип 0x0600, подходит. Ответило ПО датчика по заданному адресу 1, 250000 бод, нечёт, стоп-бит 1.", clGreen,
         false},
        {" Тип 0x0700, другой тип. Ответило ПО датчика по заданному адресу 2, 250000 бод, нечёт, стоп-бит 1.", clBlue,
         false},
        {" Нет ответа.", clBtnShadow, false},
        {"  Подходят: 1 (1)", clGreen, true},
        {"  Нет ответа: 1 (3)", clBlack, true},
        {"---------- Конец опроса -----------", clBlack, true},
    };
    for (const Want& w : wanted) {
      const LogLine* l = findLine(U(w.body));
      // Must come before the dereferences below: on a null pointer the macro leaves the test
      // function at once.
      QVERIFY2(l, w.body);
      QVERIFY2(l->color == LogColor(w.color), w.body);
      QCOMPARE(l->bold, w.bold);
    }
    // The census only asks; it must not push a sensor into its bootloader.
    QCOMPARE(bus->Report(1).bootEntries, 0);

    QVERIFY(form->MenuItemSaveReport->isEnabled());
    const QString csv = tmp->filePath(U("отчёт.csv"));
    QVERIFY(form->SaveReportTo(csv));
    const QList<QByteArray> rows = Slurp(csv).split('\n');
    // A header and three addresses make four rows, which also guards the indexing up to rows[3].
    // Splitting at LF leaves the CR at the end of each row.
    QVERIFY(rows.size() >= 4);
    // What a spreadsheet of the user's locale opens in columns: a byte-order mark, CRLF, the
    // technician's words.
    QVERIFY(rows[0].startsWith("\xEF\xBB\xBF" "Адрес,Итог,Тип датчика,"));
    QVERIFY(rows[0].endsWith('\r'));
    QVERIFY2(rows[1].startsWith("1,найден,0x0600,программа,1,250000 нечёт 1,да,"), rows[1].constData());
    QVERIFY2(rows[2].startsWith("2,найден,0x0700,"), rows[2].constData());
    QVERIFY2(rows[3].startsWith("3,нет ответа,,"), rows[3].constData());
  }

  // Without the serial box the census asks the one address.
  void censusOfOneAddress() {
    // The upper address 3 is set on purpose: with the serial box off it must be ignored, leaving a
    // single record for address 2.
    setAddresses(2, 3, false);
    form->MenuCensus->trigger();
    QCOMPARE(form->LastRecords.size(), std::size_t(1));
    QCOMPARE(form->LastRecords[0].Address, 2);
    QVERIFY(findLine(U("Датчик № 3")) == nullptr);
  }

  void saveLogAsTextAndHtml() {
    setAddresses(2, 2, false);
    QTest::mouseClick(form->FWUpdateButton, Qt::LeftButton);
    const QString txt = tmp->filePath(QStringLiteral("log.txt")), html = tmp->filePath(QStringLiteral("log.html"));
    QVERIFY(form->SaveLogTo(txt, false));
    // A byte-order mark first, so that Notepad on a Russian system reads UTF-8; LF here.
    const QByteArray bytes = Slurp(txt);
    QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
    QVERIFY(!bytes.contains('\r'));
    // The three bytes of the mark are dropped before decoding, so that the rest can equal the
    // window's text exactly.
    const QString text = QString::fromUtf8(bytes.mid(3));
    QCOMPARE(text, form->LogRichEdit->toPlainText());
    QVERIFY(text.contains(U("Датчик № 2\n")));
    const int at = text.indexOf(U(" Другой тип датчика."));
    QVERIFY(at > 0);
    // Steps back from the verdict to the preceding line break and takes the text from just after
    // it, where the stamp stands. Without a break, lastIndexOf gives -1 and the slice starts at 0.
    QVERIFY(!StampOf(text.mid(text.lastIndexOf(u'\n', at) + 1)).isEmpty());  // the line keeps its time

    QVERIFY(form->SaveLogTo(html, true));
    const QByteArray page = Slurp(html);
    QVERIFY(page.contains(U("Другой тип датчика").toUtf8()));
    // The green comes from the verdict for address 2, the bold weight below from the start and end
    // markers.
    QVERIFY(page.toLower().contains("color:#008000"));
    QVERIFY(page.contains("font-weight:700"));
    QVERIFY(page.contains("<meta charset=\"utf-8\" />"));  // browsers show the Cyrillic right

    // The folder does not exist, so the save has to report failure.
    QVERIFY(!form->SaveLogTo(tmp->filePath(QStringLiteral("missing/log.txt")), false));

    // After "Очистить" only what is shown is saved: nothing.
    form->MenuItemClear->trigger();
    QVERIFY(form->SaveLogTo(txt, false));
    // The same path was written before, so this also shows that saving replaces the old content.
    QCOMPARE(Slurp(txt), QByteArray("\xEF\xBB\xBF"));
  }

  // With the setting on, each run writes a trace beside the executable and says where.
  void traceSettingWritesAFile() {
    sProtoSettings.TraceFrames = true;
    setAddresses(2, 2, false);
    QTest::mouseClick(form->FWUpdateButton, Qt::LeftButton);
    const QString prefix = U("Трасса обмена пишется в файл: ");
    QString path, before, marker;
    QString previous, earlier;
    // Keeps the last two lines while walking the log. Both are shifted after the comparison, so at
    // the trace line "previous" is the line just above it and "earlier" the one above that: start
    // marker, port line, trace line.
    for (const LogLine& l : log()) {
      if (WithoutStamp(l.text).startsWith(prefix)) {
        path = WithoutStamp(l.text).mid(prefix.size());
        before = previous;
        marker = earlier;
      }
      earlier = previous;
      previous = l.text;
    }
    QVERIFY2(!path.isEmpty(), qPrintable(form->LogRichEdit->toPlainText()));
    // The start marker comes first, then the port, start and image, then the trace.
    QCOMPARE(marker, U("---------- Начало процесса ----------"));
    QVERIFY2(before.startsWith(U("Порт ") + QString::fromStdString(sProtoSettings.ComPort) + U("; начало ")),
             qPrintable(before));
    QVERIFY(QFileInfo(path).fileName().startsWith(QStringLiteral("seedflash-trace-")));
    const QByteArray trace = Slurp(path);
    // Removed as soon as it is read, since a failed check below returns at once and would leave
    // the file beside the executable.
    QFile::remove(path);
    QVERIFY(trace.startsWith(QByteArray::fromStdString("# seedflash " + UtilityVersion() + " frame trace, load run")));
    // A Modbus read to address 2: function 03, start 0000, one register, then the CRC with its low
    // byte first. The reply checked next carries two data bytes, 07 00, the type 0x0700 that the
    // census shows for this sensor.
    QVERIFY2(trace.contains("> [250000 odd 1] 02 03 00 00 00 01 84 39\n"), trace.constData());
    QVERIFY(trace.contains("< 02 03 02 07 00"));
  }

  void traceSettingInTheDialog() {
    SettingsForm->show();
    QVERIFY(!SettingsForm->TraceFramesCheckBox->isChecked());
    SettingsForm->TraceFramesCheckBox->setChecked(true);
    QTest::mouseClick(SettingsForm->OkButton, Qt::LeftButton);
    QVERIFY(sProtoSettings.TraceFrames);
    QVERIFY(Slurp(tmp->filePath(QStringLiteral("config.ini"))).contains("TRACE_FRAMES=1"));
    SettingsForm->show();
    QVERIFY(SettingsForm->TraceFramesCheckBox->isChecked());
    // Defaults changes only the box on screen. Cancel then drops that, so the setting stored by OK
    // must still be on at the end.
    QTest::mouseClick(SettingsForm->DefaultsButton, Qt::LeftButton);
    QVERIFY(!SettingsForm->TraceFramesCheckBox->isChecked());
    QTest::mouseClick(SettingsForm->CancelButton, Qt::LeftButton);
    QVERIFY(sProtoSettings.TraceFrames);
  }
};

// Supplies main() and runs the private slots as tests. The moc file is included after it because
// the Q_OBJECT class is defined in a .cpp.
QTEST_MAIN(RecordsTest)
#include "RecordsTest.moc"
