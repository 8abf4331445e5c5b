// The main window at the keyboard, with key events: Esc never closes it, Tab leaves the log,
// Enter starts a run from the load button or an address field and the focus is back after it,
// the menus open with Alt and their letters; a small window keeps the design's room, a field
// refuses keys that make no number, the Save dialog's type names the file, and "Помощь" opens
// the manual.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <memory>

#include "AppTestKit.h"
#include "LogViewUnit.h"
#include "MainFormUnit.h"
#include "SettingsFormUnit.h"
#include "SpinEditUnit.h"
#include "common/AboutUnit.h"
#include "common/GlobalsUnit.h"
#include "common/ThreadUnit.h"

namespace {
QString U(const char* s) { return QString::fromUtf8(s); }
}  // namespace

// Receives what the help menu hands to the desktop.
class HelpUrlSink : public QObject {
  Q_OBJECT
public:
  QList<QUrl> urls;
public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

class KeyboardTest : public QObject {
  Q_OBJECT
  std::unique_ptr<TMainForm> form;

  QString focusName() const {
    QWidget* f = QApplication::focusWidget();
    if (!f) return QStringLiteral("none");
    for (QWidget* w = f; w; w = w->parentWidget()) {
      if (w == form->LogRichEdit) return QStringLiteral("log");
      if (w == form->FWUpdateButton) return QStringLiteral("load button");
      if (w == form->DeviceAddressSpinEdit) return QStringLiteral("address");
      if (w == form->SerialUpgradeCheckBox) return QStringLiteral("serial box");
      if (w == form->DeviceToAddressSpinEdit) return QStringLiteral("last address");
    }
    return f->objectName();
  }

  int runs() const { return form->LogRichEdit->toPlainText().count(U("---------- Начало процесса ----------")); }

  // A key to whatever has the focus now, as the keyboard delivers it.
  static void press(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* to = QApplication::focusWidget();
    QVERIFY(to);
    QTest::keyClick(to, key, mods);
  }

  // A Cyrillic letter as the keyboard layout gives it (the key code is its capital).
  static void clickLetter(QWidget* to, char16_t letter, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    const QChar c(letter);
    const auto key = Qt::Key(c.toUpper().unicode());
    QTest::sendKeyEvent(QTest::Press, to, key, QString(c), mods);
    QTest::sendKeyEvent(QTest::Release, to, key, QString(c), mods);
  }

private slots:
  void initTestCase() {
    SetMainThread();
    InstallSyncWakeHook();
  }

  void init() {
    ResetProtoSettings();
    sProtoSettings.ComPort = "/nonexistent/seedflash-port";  // each run ends at its port test
    form = std::make_unique<TMainForm>();
    MainForm = form.get();
    form->RunTiming.PauseSteps = 0;
    form->show();
    QApplication::setActiveWindow(form.get());
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
  }

  void cleanup() {
    form.reset();
    ResetProtoSettings();
  }

  void escNeverClosesAndTabLeavesTheLog() {
    form->LogRichEdit->setFocus();
    QVERIFY(WaitUntil([&] { return form->LogRichEdit->hasFocus(); }, 5000));
    press(Qt::Key_Escape);
    QVERIFY(form->isVisible());
    QCOMPARE(focusName(), QStringLiteral("log"));

    struct Step {
      Qt::Key key;
      Qt::KeyboardModifiers mods;
      const char* then;
    } steps[] = {
        {Qt::Key_Tab, Qt::NoModifier, "load button"}, {Qt::Key_Tab, Qt::NoModifier, "address"},
        {Qt::Key_Tab, Qt::ShiftModifier, "load button"}, {Qt::Key_Tab, Qt::ShiftModifier, "log"},
        {Qt::Key_Backtab, Qt::ShiftModifier, "last address"},
    };
    for (const Step& s : steps) {
      press(s.key, s.mods);
      QCOMPARE(focusName(), QString::fromLatin1(s.then));
    }
  }

  void enterStartsRunsAndTheFocusComesBack() {
    TSpinEdit* address = form->DeviceAddressSpinEdit;
    address->setFocus();
    QVERIFY(WaitUntil([&] { return address->hasFocus(); }, 5000));
    address->selectAll();
    QTest::keyClicks(address, QStringLiteral("2"));
    press(Qt::Key_Return);
    QCOMPARE(runs(), 1);
    QCOMPARE(focusName(), QStringLiteral("address"));
    QVERIFY(form->LastRecords.size() == 2 && form->LastRecords[0].Address == 2);  // the typed 2

    form->SerialUpgradeCheckBox->setChecked(false);
    press(Qt::Key_Tab, Qt::ShiftModifier);
    QCOMPARE(focusName(), QStringLiteral("load button"));
    for (int run = 2; run <= 3; ++run) {
      press(Qt::Key_Return);
      QCOMPARE(runs(), run);
      QCOMPARE(focusName(), QStringLiteral("load button"));
      QVERIFY(form->FWUpdateButton->isEnabled());
    }
    press(Qt::Key_Tab);
    press(Qt::Key_Tab);
    QCOMPARE(focusName(), QStringLiteral("serial box"));
    press(Qt::Key_Enter, Qt::KeypadModifier);  // the keypad's Enter too
    QCOMPARE(runs(), 4);
    QCOMPARE(focusName(), QStringLiteral("serial box"));
  }

  // Alt+С, О: "Справка → О программе"; every menu's letters differ from each other.
  void menuLettersAndTheAboutBox() {
    const QList<QMenu*> menus = {form->Menu, form->MenuHelp, form->LogRichEditPopupMenu};
    QStringList bar;
    for (QMenu* m : menus.mid(0, 2)) bar << m->title();
    auto letters = [](const QStringList& texts) {
      QList<QChar> seen;
      for (const QString& t : texts) {
        const int amp = t.indexOf(u'&');
        QVERIFY2(amp >= 0 && amp + 1 < t.size(), qPrintable(t));
        const QChar c = t.at(amp + 1).toUpper();
        QVERIFY2(!seen.contains(c), qPrintable(t));
        seen << c;
      }
    };
    letters(bar);
    for (QMenu* m : menus) {
      QStringList items;
      for (QAction* a : m->actions())
        if (!a->isSeparator()) items << a->text();
      letters(items);
    }

    form->LogRichEdit->setFocus();
    QVERIFY(WaitUntil([&] { return form->LogRichEdit->hasFocus(); }, 5000));
    QString shown;
    bool menuOpened = false;
    QTimer::singleShot(0, [&] {
      if (!WaitUntil([&] { return form->MenuHelp->isVisible(); }, 5000)) return;
      menuOpened = true;
      QTimer::singleShot(0, [&] {  // runs inside the about box's own loop
        if (!WaitUntil([] { return OpenMessageBox() != nullptr; }, 5000)) return;
        shown = OpenMessageBox()->text();
        OpenMessageBox()->button(QMessageBox::Ok)->click();
      });
      clickLetter(form->MenuHelp, u'о');
    });
    clickLetter(form->LogRichEdit, u'с', Qt::AltModifier);
    QVERIFY(WaitUntil([&] { return !shown.isEmpty(); }, 8000));
    QVERIFY(menuOpened);
    QCOMPARE(shown, QString::fromStdString(AboutText()));
    QVERIFY(form->isVisible());
  }

  void smallWindowKeepsTheDesignsRoom() {
    form->resize(360, 260);
    QTest::qWait(50);
    QWidget* client = form->centralWidget();
    QVERIFY(client->width() >= 584);
    QVERIFY(client->height() >= 342);
    QVERIFY(form->ProgressBar->width() >= 192);
    QVERIFY(form->CancelButton->x() >= form->DeviceToAddressSpinEdit->geometry().right());
  }

  void keysThatMakeNoNumberAreRefused() {
    TSpinEdit* spin = form->DeviceAddressSpinEdit;
    spin->setValue(100);
    spin->setFocus();
    QVERIFY(WaitUntil([&] { return spin->hasFocus(); }, 5000));
    spin->selectAll();
    QTest::keyClicks(spin, QStringLiteral("abc"));
    QLineEdit* edit = spin->findChild<QLineEdit*>();
    QCOMPARE(spin->text(), QStringLiteral("100"));
    QCOMPARE(edit->selectedText(), QStringLiteral("100"));
    QTest::keyClicks(spin, QStringLiteral("-5"));
    QCOMPARE(spin->text(), QStringLiteral("-5"));
    edit->setCursorPosition(1);
    QTest::keyClicks(spin, QStringLiteral("x"));
    QCOMPARE(spin->text(), QStringLiteral("-5"));
    QCOMPARE(edit->cursorPosition(), 1);
    form->FWUpdateButton->setFocus();
    QVERIFY(WaitUntil([&] { return !spin->hasFocus(); }, 5000));
    QCOMPARE(spin->text(), QStringLiteral("1"));  // below the range: its lower limit
  }

  // The HTML type chosen over the proposed .txt name: the page goes into a .html file.
  void saveLogTypeSetsTheExtension() {
    QTemporaryDir dir;
    form->LogRichEdit->AppendLook("Датчик № 2\n", {clRed, 8, 0});
    bool driven = false;
    QTimer::singleShot(0, [&] {
      QFileDialog* dlg = nullptr;
      WaitUntil([&] { return (dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) != nullptr; }, 5000);
      if (!dlg) return;
      driven = true;
      dlg->selectNameFilter(U("HTML с цветами (*.html)"));
      dlg->selectFile(dir.filePath(U("журнал.txt")));
      static_cast<QDialog*>(dlg)->accept();  // the Save button
    });
    form->MenuItemSaveLog->trigger();
    QVERIFY(driven);
    QFile page(dir.filePath(U("журнал.html")));
    QVERIFY(page.open(QIODevice::ReadOnly));
    QVERIFY(QString::fromUtf8(page.readAll()).contains(U("<span style=\"color:#ff0000; font-size:8pt\">Датчик № 2\n</span>")));
    QVERIFY(!QFile::exists(dir.filePath(U("журнал.txt"))));
  }

  void helpOpensTheManual() {
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/help");
    if (QDir(dir).exists()) QSKIP("a help folder lies beside the test executable");
    if (!QDir().mkpath(dir)) QSKIP("no right to create a help folder beside the test executable");
    {
      QFile index(dir + QStringLiteral("/index.html"));
      QVERIFY(index.open(QIODevice::WriteOnly));
      index.write("<html></html>");
    }
    HelpUrlSink sink;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &sink, "open");
    form->MenuOpenHelp->trigger();
    QTest::qWait(50);
    // F1, from wherever the focus is.
    form->DeviceAddressSpinEdit->setFocus();
    press(Qt::Key_F1);
    QTest::qWait(50);
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QDir(dir).removeRecursively();
    QCOMPARE(sink.urls.size(), 2);
    for (const QUrl& url : sink.urls) QCOMPARE(url.toLocalFile(), dir + QStringLiteral("/index.html"));
  }

  // Shift+F10 on the log opens its menu, as the right mouse button does.
  void shiftF10OpensTheLogMenu() {
    form->LogRichEdit->setFocus();
    bool shown = false;
    QTimer::singleShot(0, [&] {
      QMenu* popup = form->LogRichEditPopupMenu;
      shown = WaitUntil([&] { return popup->isVisible(); }, 3000);
      popup->close();
    });
    press(Qt::Key_F10, Qt::ShiftModifier);
    QVERIFY(WaitUntil([&] { return shown; }, 4000));
  }

  // No manual beside the program: F1 says where it should be.
  void helpMissingNamesItsPath() {
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/help");
    if (QDir(dir).exists()) QSKIP("a help folder lies beside the test executable");
    BoxSeen box;
    AnswerNextBox(this, box);
    press(Qt::Key_F1);
    QVERIFY(WaitUntil([&] { return box.shown; }, 5000));
    QCOMPARE(box.text, U("Справка не найдена: нет файла «") + QDir::toNativeSeparators(dir + "/index.html") + U("»."));
  }
};

QTEST_MAIN(KeyboardTest)
#include "KeyboardTest.moc"
