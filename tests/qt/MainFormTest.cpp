// The main window without a run: controls and their defaults, the address fields, the log
// view's appending, the log's context menu, the about box and the help folder.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>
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

// Test data columns travel through Qt's metatype system; the color column of
// logPiecesKeepTheirAttributes() has this type.
Q_DECLARE_METATYPE(std::uint32_t)

namespace {
QString U(const char* s) { return QString::fromUtf8(s); }
}  // namespace

// Receives what the help menu hands to the desktop.
class UrlSink : public QObject {
  Q_OBJECT
public:
  // Kept in order of arrival, so a test can check both the number of calls and what each one
  // carried.
  QList<QUrl> urls;
public slots:
  // QDesktopServices calls this by the name given to setUrlHandler() as a string. It must stay a
  // slot called "open" with one QUrl parameter; the compiler would not notice a rename.
  void open(const QUrl& url) { urls.push_back(url); }
};

// Every test, and every row of a data-driven test, starts with a fresh active window, so nothing
// typed or logged carries over. Widgets are mostly looked up by object name, which makes those
// names part of what is tested.
class MainFormTest : public QObject {
  Q_OBJECT
  std::unique_ptr<TMainForm> form;

  // Matches the object name and the type together and gives null if no child has both.
  template <class T>
  T* find(const char* name) {
    return form->findChild<T*>(QString::fromLatin1(name));
  }

  // Types into a field the way a user would and leaves it for the load button.
  void typeAndLeave(TSpinEdit* field, const QString& text) {
    // hasFocus() may turn true only after events have been processed, hence the wait before any
    // key is sent.
    field->setFocus();
    QVERIFY(WaitUntil([&] { return field->hasFocus(); }, 5000));
    // With everything selected the first accepted key replaces the old value instead of adding to
    // it.
    field->selectAll();
    QTest::keyClicks(field, text);
    // Losing the focus ends the editing, and that is when an out-of-range number is brought to its
    // limit.
    form->FWUpdateButton->setFocus();
    QVERIFY(WaitUntil([&] { return !field->hasFocus(); }, 5000));
  }

private slots:
  void initTestCase() {
    SetMainThread();
    InstallSyncWakeHook();
  }

  // Activation matters as well as showing: a widget reports hasFocus() only in the active window,
  // and several tests wait for that.
  void init() {
    form = std::make_unique<TMainForm>();
    MainForm = form.get();
    form->show();
    QApplication::setActiveWindow(form.get());
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
  }

  void cleanup() { form.reset(); }

  void opensWithDefaults() {
    QVERIFY(form->FwPrepared());
    QCOMPARE(form->windowTitle(), U("Утилита для загрузки ПО датчиков высева"));
    QCOMPARE(find<TSpinEdit>("DeviceAddressSpinEdit")->value(), 1);
    QCOMPARE(find<QCheckBox>("SerialUpgradeCheckBox")->isChecked(), true);
    QCOMPARE(find<QCheckBox>("SerialUpgradeCheckBox")->text(), U("серийно до:"));
    QCOMPARE(find<TSpinEdit>("DeviceToAddressSpinEdit")->value(), 3);
    QCOMPARE(find<TSpinEdit>("DeviceAddressSpinEdit")->maximum(), 247);
    // The two fields have different upper limits, 247 for the first address and 199 for the last
    // one.
    QCOMPARE(find<TSpinEdit>("DeviceToAddressSpinEdit")->maximum(), 199);
    QCOMPARE(find<QLabel>("DevAddrLabel")->text(), U("Адрес устройства"));
    QCOMPARE(find<TSpinEdit>("DeviceAddressSpinEdit")->toolTip(), U("Адресс устройства"));
    QCOMPARE(find<TSpinEdit>("DeviceToAddressSpinEdit")->toolTip(), U("Адресс устройства"));
    // isHidden() looks at the widget's own state, whether or not its parents are on screen.
    QVERIFY(find<QProgressBar>("ProgressBar")->isHidden());
    QVERIFY(find<QPushButton>("CancelButton")->isHidden());
    QCOMPARE(find<QPushButton>("CancelButton")->text(), U("Отмена"));
    QVERIFY(find<QPushButton>("FWUpdateButton")->isEnabled());
    QCOMPARE(find<QPushButton>("FWUpdateButton")->text(),
             U("Загрузить ПО датчиков высева версии: 0.22 (0x0016)"));
    QCOMPARE(sFwImageInfo.Version, std::uint16_t{0x0016});
    QVERIFY(find<TLogView>("LogRichEdit")->isReadOnly());
    QVERIFY(find<TLogView>("LogRichEdit")->document()->isEmpty());
    // The size has to be among the icon's own images. QIcon does not enlarge a smaller one, so the
    // pixmap below would then come out smaller than 48 by 48.
    QVERIFY(form->windowIcon().availableSizes().contains(QSize(48, 48)));
    QCOMPARE(form->windowIcon().pixmap(QSize(48, 48)).size(), QSize(48, 48));
  }

  void menusAndTheirItems() {
    QCOMPARE(find<QMenu>("Menu")->title(), U("&Меню"));
    QCOMPARE(find<QMenu>("MenuHelp")->title(), U("&Справка"));
    QStringList menu, help;
    // Separators are written as "-", so the comparison also covers the grouping of the items.
    for (QAction* a : find<QMenu>("Menu")->actions()) menu << (a->isSeparator() ? QStringLiteral("-") : a->text());
    for (QAction* a : find<QMenu>("MenuHelp")->actions()) help << a->text();
    // Order, punctuation and the letter after each "&" are all compared; a new or moved item needs
    // the same change here.
    QCOMPARE(menu, (QStringList{U("&Открыть файл прошивки…"), U("&Вернуться к встроенной прошивке"),
                                QStringLiteral("-"), U("Опрос &шины..."), U("&Повторить для неудачных"),
                                U("&Настройки..."), U("Несколько по&ртов…"), QStringLiteral("-"), U("В&ыход")}));
    QVERIFY(!find<QAction>("MenuRetryFailed")->isEnabled());  // until a run leaves addresses behind
    QCOMPARE(help, (QStringList{U("&Помощь"), U("&О программе")}));
    // The menus show the keys: F1 beside "Помощь", Ctrl+R beside the second pass.
    QCOMPARE(find<QAction>("MenuOpenHelp")->shortcut(), QKeySequence(Qt::Key_F1));
    QCOMPARE(find<QAction>("MenuRetryFailed")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));
    QVERIFY(!QCoreApplication::testAttribute(Qt::AA_DontShowShortcutsInContextMenus));
    QCOMPARE(find<QAction>("MenuItemClear")->text(), U("&Очистить"));
    QVERIFY(find<QMenu>("LogRichEditPopupMenu")->actions().contains(find<QAction>("MenuItemClear")));
  }

  void layoutFollowsTheWindow() {
    auto* log = find<TLogView>("LogRichEdit");
    auto* bar = find<QProgressBar>("ProgressBar");
    auto* cancel = find<QPushButton>("CancelButton");
    auto* button = find<QPushButton>("FWUpdateButton");
    // The log begins at 96 and is 246 high, which reaches exactly to the lower edge at 342.
    QCOMPARE(form->centralWidget()->size(), QSize(584, 342));
    QCOMPARE(log->geometry(), QRect(0, 96, 584, 246));
    QCOMPARE(button->geometry(), QRect(8, 41, 353, 40));
    form->resize(form->width() + 100, form->height() + 50);
    // A resize may reach the layout only after events have run. 584 + 100 = 684 shows that it has
    // arrived.
    QVERIFY(WaitUntil([&] { return form->centralWidget()->width() == 684; }, 5000));
    // The log takes up the whole growth: 100 in width and 50 in height, 246 + 50 = 296.
    QCOMPARE(log->geometry(), QRect(0, 96, 684, 296));
    // The bar keeps its left edge and stretches, ending at 303 + 292 = 595. The cancel button
    // starts 6 further on, at 601, and ends at 676, 8 short of the right edge.
    QCOMPARE(bar->geometry(), QRect(303, 8, 292, 16));
    QCOMPARE(cancel->geometry(), QRect(601, 3, 75, 25));
    QCOMPARE(button->geometry(), QRect(8, 41, 353, 40));  // not anchored
  }

  // Qt Test pairs this with addressFields() by the _data suffix and runs that test once for each
  // row.
  void addressFields_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("expected");
    // The digits of 300 can all be typed; the value is cut to 247 when the field is left.
    QTest::newRow("address above range") << "DeviceAddressSpinEdit" << "300" << 247;
    QTest::newRow("address at top") << "DeviceAddressSpinEdit" << "247" << 247;
    QTest::newRow("address zero") << "DeviceAddressSpinEdit" << "0" << 1;
    QTest::newRow("address in range") << "DeviceAddressSpinEdit" << "120" << 120;
    QTest::newRow("address emptied") << "DeviceAddressSpinEdit" << "" << 1;
    // Refusal works key by key: a and b are dropped and the 4 between them stays.
    QTest::newRow("address letters refused") << "DeviceAddressSpinEdit" << "a4b" << 4;
    QTest::newRow("last address above range") << "DeviceToAddressSpinEdit" << "300" << 199;
    // The same 247 that is valid in the first field lies above this field's limit.
    QTest::newRow("last address 247") << "DeviceToAddressSpinEdit" << "247" << 199;
    QTest::newRow("last address in range") << "DeviceToAddressSpinEdit" << "17" << 17;
  }

  void addressFields() {
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(int, expected);
    auto* spin = form->findChild<TSpinEdit*>(field);
    QVERIFY(spin);
    typeAndLeave(spin, typed);
    // Value and text are checked separately, since the field could hold 247 and still display the
    // typed 300.
    QCOMPARE(spin->value(), expected);
    QCOMPARE(spin->text(), QString::number(expected));
  }

  void stepsStopAtTheLimits_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("start");
    // The key travels as an int column and is turned back into Qt::Key when it is pressed.
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("expected");
    QTest::newRow("address up at 246") << "DeviceAddressSpinEdit" << 246 << int(Qt::Key_Up) << 247;
    QTest::newRow("address up at 247") << "DeviceAddressSpinEdit" << 247 << int(Qt::Key_Up) << 247;
    QTest::newRow("address down at 1") << "DeviceAddressSpinEdit" << 1 << int(Qt::Key_Down) << 1;
    QTest::newRow("last up at 198") << "DeviceToAddressSpinEdit" << 198 << int(Qt::Key_Up) << 199;
    QTest::newRow("last up at 199") << "DeviceToAddressSpinEdit" << 199 << int(Qt::Key_Up) << 199;
  }

  void stepsStopAtTheLimits() {
    QFETCH(QString, field);
    QFETCH(int, start);
    QFETCH(int, key);
    QFETCH(int, expected);
    auto* spin = form->findChild<TSpinEdit*>(field);
    spin->setValue(start);
    spin->setFocus();
    QTest::keyClick(spin, Qt::Key(key));
    // At a limit the step has no effect and does not wrap round: Up at 247 stays at 247 and Down
    // at 1 stays at 1.
    QCOMPARE(spin->value(), expected);
  }

  // What the load button would run with: a value still being typed counts.
  void typedValueIsTakenWithoutLeavingTheField() {
    auto* spin = find<TSpinEdit>("DeviceToAddressSpinEdit");
    spin->setFocus();
    QVERIFY(WaitUntil([&] { return spin->hasFocus(); }, 5000));
    spin->selectAll();
    QTest::keyClicks(spin, QStringLiteral("250"));
    // The field still has the focus, so leaving it has not corrected the 250. This call alone has
    // to read the text and limit it to 199.
    spin->interpretText();
    QCOMPARE(spin->value(), 199);
  }

  void logPiecesKeepTheirAttributes_data() {
    QTest::addColumn<std::uint32_t>("color");
    QTest::addColumn<int>("size");
    // The style is a set of fs flags joined with "or", carried as an int and narrowed to
    // std::uint8_t for the append.
    QTest::addColumn<int>("style");
    QTest::newRow("black 10 bold") << clBlack << 10 << int(fsBold);
    QTest::newRow("green 8 plain") << clGreen << 8 << 0;
    QTest::newRow("red 8 italic") << clRed << 8 << int(fsItalic);
    QTest::newRow("blue 12 underline") << clBlue << 12 << int(fsUnderline);
    QTest::newRow("shadow 8 strike") << clBtnShadow << 8 << int(fsStrikeOut);
    QTest::newRow("all styles") << clRed << 9 << int(fsBold | fsItalic | fsUnderline | fsStrikeOut);
  }

  // A piece goes to the very end with its own attributes, whatever the reader selected, and
  // the text before it keeps its own.
  void logPiecesKeepTheirAttributes() {
    QFETCH(std::uint32_t, color);
    QFETCH(int, size);
    QFETCH(int, style);
    auto* log = form->LogRichEdit;
    // Even lines are green and odd ones red, so a format spilling over to a neighbour would show.
    // 200 lines are also far more than the view can display, which gives it something to scroll.
    for (int i = 0; i < 200; ++i)
      log->AppendLook("line " + std::to_string(i) + "\n", {i % 2 ? clRed : clGreen, 8, 0});
    // No line break here, so the next piece has to continue this line.
    log->AppendLook("no end ", {clBlack, 8, 0});

    // The reader selects a word near the top and scrolls up there.
    QTextCursor sel(log->document());
    sel.setPosition(5);
    sel.setPosition(7, QTextCursor::KeepAnchor);
    log->setTextCursor(sel);
    const QString selected = log->textCursor().selectedText();
    // Comes after setTextCursor(), which may scroll by itself. The view is now at the top, and
    // only the append can bring it to the bottom.
    log->verticalScrollBar()->setValue(0);

    // The break inside the piece splits it: "tail" completes the open line and "next" becomes the
    // last one.
    log->AppendLook("tail\nnext", {color, size, std::uint8_t(style)});

    const QString all = log->toPlainText();
    QVERIFY(all.endsWith(QStringLiteral("line 199\nno end tail\nnext")));
    QCOMPARE(log->textCursor().selectedText(), selected);  // selection neither moved nor replaced
    QCOMPARE(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());

    const std::vector<LogLine> lines = ReadLog(log->document());
    // 200 numbered lines, then "no end tail" and "next".
    QCOMPARE(lines.size(), std::size_t(202));
    // "no end " and "tail" share a line: the first part keeps black 8, the second has its own.
    const LogLine& mixed = lines[200];
    QCOMPARE(mixed.text, QStringLiteral("no end tail"));
    // The line holds two formats, so it can't be uniform unless the row itself asks for black 8
    // plain. No present row does.
    QVERIFY(!mixed.uniform || (color == clBlack && size == 8 && style == 0));
    QCOMPARE(mixed.color, LogColor(clBlack));
    QCOMPARE(mixed.pointSize, 8.0);
    const LogLine& last = lines[201];
    QCOMPARE(last.text, QStringLiteral("next"));
    QCOMPARE(last.color, LogColor(color));
    QCOMPARE(last.pointSize, double(size));
    QCOMPARE(last.bold, (style & fsBold) != 0);
    QCOMPARE(last.italic, (style & fsItalic) != 0);
    QCOMPARE(last.underline, (style & fsUnderline) != 0);
    QCOMPARE(last.strike, (style & fsStrikeOut) != 0);
    // Earlier lines untouched.
    QCOMPARE(lines[0].color, LogColor(clGreen));
    QCOMPARE(lines[1].color, LogColor(clRed));
    QCOMPARE(lines[1].pointSize, 8.0);
    QVERIFY(!lines[1].bold);
  }

  void clearFromTheContextMenu() {
    auto* log = form->LogRichEdit;
    log->AppendLook("something\n", {clRed, 10, fsBold});
    QVERIFY(!log->document()->isEmpty());
    // The context menu opens on request; its item is chosen with the keyboard.
    bool shown = false;
    // Queued before the request, because the menu runs its own event loop and the emit returns
    // only when it has closed. The lambda runs inside that loop, and its Return key is what ends
    // it.
    QTimer::singleShot(0, [&] {
      QMenu* popup = find<QMenu>("LogRichEditPopupMenu");
      shown = WaitUntil([&] { return popup->isVisible(); }, 5000);
      popup->setActiveAction(find<QAction>("MenuItemClear"));
      QTest::keyClick(popup, Qt::Key_Return);
    });
    emit log->customContextMenuRequested(QPoint(10, 10));
    QVERIFY(shown);
    QVERIFY(log->document()->isEmpty());
    // The first piece after clearing must show its own green, not the red of the removed text.
    log->AppendLook("after\n", {clGreen, 8, 0});
    const auto lines = ReadLog(log->document());
    QCOMPARE(lines.front().text, QStringLiteral("after"));
    QCOMPARE(lines.front().color, LogColor(clGreen));
  }

  void aboutBox() {
    BoxSeen box;
    // Has to be armed before the trigger, which does not return until the box is answered.
    AnswerNextBox(this, box);
    form->MenuAbout->trigger();
    QCOMPARE(box.icon, int(QMessageBox::Information));
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    const QString text = box.text;
    // The core's text: the title, the version, the maker and contacts of this build.
    QCOMPARE(text, QString::fromStdString(AboutText()));
    // The comparison with AboutText() would follow any change of that text; this one pins its
    // title and version.
    QVERIFY2(text.startsWith(U("Утилита для загрузки ПО датчиков высева\nВерсия: 1.00\n\n")), qPrintable(text));
  }

  void helpFolder_data() {
    QTest::addColumn<bool>("present");
    QTest::newRow("missing") << false;
    QTest::newRow("present") << true;
  }

  // The folder beside the executable goes to the desktop as a file URL; a missing one is
  // told, with the path where the manual should be.
  void helpFolder() {
    QFETCH(bool, present);
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/help");
    // A folder that was there before the test is never removed, so the "missing" case can't be
    // tried beside it.
    if (QDir(dir).exists() && !present) QSKIP("a help folder lies beside the test executable");
    // True only if this test created the folder, and only then is it deleted below. mkpath() is
    // not reached when the row wants no folder or one already exists.
    const bool made = present && !QDir(dir).exists() && QDir().mkpath(dir);
    if (present && !QDir(dir).exists()) QSKIP("no right to create a help folder beside the test executable");
    UrlSink sink;
    // Takes over file URLs for the time of the test, so that no file manager opens.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &sink, "open");
    BoxSeen box;
    if (!present) AnswerNextBox(this, box);
    form->MenuOpenHelp->trigger();
    QTest::qWait(50);
    // The handler points to a local object, so it has to go before the test returns. This and the
    // folder's removal come ahead of the checks, because a failed one leaves the function at once.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    if (made) QDir(dir).removeRecursively();

    // No message box may be left open in either case.
    QCOMPARE(OpenMessageBox(), nullptr);
    QCOMPARE(box.shown, !present);
    if (!present)
      QCOMPARE(box.text, QStringLiteral("Справка не найдена: нет файла «") +
                             QDir::toNativeSeparators(dir + QStringLiteral("/index.html")) + QStringLiteral("»."));
    if (present) {
      QCOMPARE(sink.urls.size(), 1);
      QVERIFY(sink.urls[0].isLocalFile());
      // The folder made here is empty, and the URL is the folder itself with a closing slash.
      // KeyboardTest puts an index.html into it and expects that page instead.
      QCOMPARE(sink.urls[0].toLocalFile(), dir + u'/');
    } else {
      QCOMPARE(sink.urls.size(), 0);
    }
  }

  void exitClosesWhenIdle() {
    QVERIFY(form->isVisible());
    // Closing only hides the window. The object still belongs to form, and cleanup() destroys it,
    // so it must not delete itself on close.
    form->MenuExit->trigger();
    QVERIFY(!form->isVisible());
  }
};

// Supplies main() with the application object and runs the private slots. The .moc include after
// it is needed because classes with Q_OBJECT are defined in this source file.
QTEST_MAIN(MainFormTest)
#include "MainFormTest.moc"
