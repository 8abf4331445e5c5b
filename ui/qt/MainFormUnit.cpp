/*
 * Builds the main window control by control, connects its menus and buttons to a session object,
 * and implements the view interface through which that session drives the window. Clicks go down
 * as session_ calls, with the address fields read at that moment; progress, enabled states, port
 * rows and focus come back through the IWindowView methods. Resizing, closing, the Enter key and
 * the file, help and message dialogs are handled here. session_ is constructed before the controls
 * exist, so the view methods may be used only once BuildControls has run.
 */
#include "MainFormUnit.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QKeySequence>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <algorithm>
#include <exception>

#include "AppUnit.h"
#include "BenchFormUnit.h"
#include "LogViewUnit.h"
#include "SettingsFormUnit.h"
#include "SpinEditUnit.h"
#include "UiFontUnit.h"
#include "common/FwFileUnit.h"
#include "common/AboutUnit.h"
#include "common/GlobalsUnit.h"
#include "common/LogExportUnit.h"
#include "common/ThreadUnit.h"
#include "common/UiRulesUnit.h"

TMainForm* MainForm = nullptr;

namespace {
// Client area of the design; anchored controls keep their distances to its edges.
constexpr int kDesignWidth = 584;
constexpr int kDesignHeight = 342;
// One port's row of the bench's progresses.
constexpr int kBusRowHeight = 20;

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

// BuildControls has to come first: the later steps read the load button's text, write its caption
// and refresh the session that works on these controls. A failed firmware preparation does not
// stop construction; it is only remembered in fwPrepared_ for the caller to check.
TMainForm::TMainForm(QWidget* owner) : QMainWindow(owner) {
  InitAppResources();
  BuildControls();
  LoadProtoSettings();

  // Kept because ShowFwInUse overwrites the button's text with a possibly shortened one. Each
  // later choice of firmware starts again from this copy, so versions and file names do not pile
  // up on the button.
  fwButtonText_ = FWUpdateButton->text();
  std::string caption = fwButtonText_.toStdString();
  fwPrepared_ = PrepareFwImage(caption, [this](const std::string& message) {
    QMessageBox::critical(this, QGuiApplication::applicationDisplayName(), QString::fromStdString(message),
                          QMessageBox::Ok);
  });
  ShowFwInUse(caption);
  session_.Refresh();
}

TMainForm::~TMainForm() {
  // The global is cleared only if it points at this window; destroying another instance leaves it
  // alone.
  if (MainForm == this) MainForm = nullptr;
}

void TMainForm::BuildControls() {
  setObjectName("MainForm");
  setWindowTitle(U(kAppCaption));
  setWindowIcon(QIcon(QStringLiteral(":/seedflash.png")));
  setFont(UiFont());

  // Menus
  MainMenu = new QMenuBar(this);
  MainMenu->setObjectName("MainMenu");
  setMenuBar(MainMenu);
  Menu = MainMenu->addMenu(U("&Меню"));
  Menu->setObjectName("Menu");
  MenuOpenFwFile = Menu->addAction(U("&Открыть файл прошивки…"));
  MenuOpenFwFile->setObjectName("MenuOpenFwFile");
  // On macOS Qt may move an item to the application menu because of its text; NoRole keeps it in
  // this menu.
  MenuOpenFwFile->setMenuRole(QAction::NoRole);
  MenuEmbeddedFw = Menu->addAction(U("&Вернуться к встроенной прошивке"));
  MenuEmbeddedFw->setObjectName("MenuEmbeddedFw");
  MenuEmbeddedFw->setMenuRole(QAction::NoRole);
  N2 = Menu->addSeparator();
  N2->setObjectName("N2");
  MenuCensus = Menu->addAction(U("Опрос &шины..."));
  MenuCensus->setObjectName("MenuCensus");
  MenuCensus->setMenuRole(QAction::NoRole);
  MenuCensus->setToolTip(U("Кто отвечает по адресам, заданным в окне; ПО не загружается"));
  MenuRetryFailed = Menu->addAction(U("&Повторить для неудачных"));
  MenuRetryFailed->setObjectName("MenuRetryFailed");
  MenuRetryFailed->setMenuRole(QAction::NoRole);
  MenuRetryFailed->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  MenuRetryFailed->setToolTip(U("Загрузить ПО только по адресам, где прошлый запуск не удался или не дошёл"));
  MenuRetryFailed->setEnabled(false);  // until a run leaves addresses behind
  MenuSettings = Menu->addAction(U("&Настройки..."));
  MenuSettings->setObjectName("MenuSettings");
  MenuSettings->setMenuRole(QAction::NoRole);
  MenuBench = Menu->addAction(U("Несколько по&ртов…"));
  MenuBench->setObjectName("MenuBench");
  MenuBench->setMenuRole(QAction::NoRole);
  MenuBench->setToolTip(U("Порты, которые кнопка загрузки загружает одновременно"));
  N1 = Menu->addSeparator();
  N1->setObjectName("N1");
  MenuExit = Menu->addAction(U("В&ыход"));
  MenuExit->setObjectName("MenuExit");
  MenuExit->setMenuRole(QAction::NoRole);
  MenuHelp = MainMenu->addMenu(U("&Справка"));
  MenuHelp->setObjectName("MenuHelp");
  MenuOpenHelp = MenuHelp->addAction(U("&Помощь"));
  MenuOpenHelp->setObjectName("MenuOpenHelp");
  MenuOpenHelp->setShortcut(QKeySequence(Qt::Key_F1));
  MenuAbout = MenuHelp->addAction(U("&О программе"));
  MenuAbout->setObjectName("MenuAbout");
  MenuAbout->setMenuRole(QAction::NoRole);

  client_ = new QWidget(this);
  client_->setObjectName("ClientArea");
  setCentralWidget(client_);

  DevAddrLabel = new QLabel(U("Адрес устройства"), client_);
  DevAddrLabel->setObjectName("DevAddrLabel");
  DevAddrLabel->setGeometry(8, 8, std::max(92, DevAddrLabel->sizeHint().width()), 13);

  DeviceAddressSpinEdit = new TSpinEdit(client_);
  DeviceAddressSpinEdit->setObjectName("DeviceAddressSpinEdit");
  DeviceAddressSpinEdit->setGeometry(106, 5, 47, 22);
  DeviceAddressSpinEdit->setRange(kDeviceAddressRange.Min, kDeviceAddressRange.Max);
  DeviceAddressSpinEdit->setValue(kDefaultDeviceAddress);
  DeviceAddressSpinEdit->setToolTip(U("Адресс устройства"));

  SerialUpgradeCheckBox = new QCheckBox(U("серийно до:"), client_);
  SerialUpgradeCheckBox->setObjectName("SerialUpgradeCheckBox");
  SerialUpgradeCheckBox->setGeometry(159, 7, 89, 17);
  SerialUpgradeCheckBox->setChecked(true);

  DeviceToAddressSpinEdit = new TSpinEdit(client_);
  DeviceToAddressSpinEdit->setObjectName("DeviceToAddressSpinEdit");
  DeviceToAddressSpinEdit->setGeometry(250, 5, 47, 22);
  DeviceToAddressSpinEdit->setRange(kDeviceToAddressRange.Min, kDeviceToAddressRange.Max);
  DeviceToAddressSpinEdit->setValue(kDefaultDeviceToAddress);
  DeviceToAddressSpinEdit->setToolTip(U("Адресс устройства"));

  ProgressBar = new QProgressBar(client_);
  ProgressBar->setObjectName("ProgressBar");
  ProgressBar->setGeometry(303, 8, 192, 16);
  ProgressBar->setRange(0, 100);
  ProgressBar->setTextVisible(false);
  ProgressBar->setValue(0);
  // Hidden, like the cancel button below, until SetProgressVisible and SetCancelVisible show them.
  ProgressBar->hide();

  CancelButton = new QPushButton(U("Отмена"), client_);
  CancelButton->setObjectName("CancelButton");
  CancelButton->setGeometry(501, 3, 75, 25);
  CancelButton->hide();

  FWUpdateButton = new QPushButton(U(kFwUpdateCaption), client_);
  FWUpdateButton->setObjectName("FWUpdateButton");
  FWUpdateButton->setGeometry(8, 41, 353, 40);
  // Enter on a focused button presses it (outside a dialog Qt leaves that off).
  FWUpdateButton->setAutoDefault(true);
  CancelButton->setAutoDefault(true);

  PortLabel = new QLabel(client_);
  PortLabel->setObjectName("PortLabel");
  PortLabel->setTextFormat(Qt::PlainText);
  PortLabel->setGeometry(369, 53, 207, 17);

  BusPanel = new QWidget(client_);
  BusPanel->setObjectName("BusPanel");
  // No geometry is set here: ApplyAnchors places the panel, and counts a hidden one as having no
  // rows.
  BusPanel->hide();

  LogRichEdit = new TLogView(client_);
  LogRichEdit->setObjectName("LogRichEdit");
  LogRichEdit->setGeometry(0, 96, 584, 246);
  {
    LogRichEdit->setFont(UiFont());
    QPalette p = LogRichEdit->palette();
    // The log takes the window's own colours instead of those of an input field, since nothing can
    // be typed into it.
    p.setColor(QPalette::Base, p.color(QPalette::Button));
    p.setColor(QPalette::Text, p.color(QPalette::WindowText));
    LogRichEdit->setPalette(p);
  }
  // The menu and its clear action belong to the log view; the window adds its two save actions to
  // that same menu and connects all three further down.
  LogRichEditPopupMenu = LogRichEdit->PopupMenu();
  MenuItemClear = LogRichEdit->ClearAction();
  LogRichEditPopupMenu->addSeparator();
  MenuItemSaveLog = LogRichEditPopupMenu->addAction(U("Сохранить &журнал…"));
  MenuItemSaveLog->setObjectName("MenuItemSaveLog");
  MenuItemSaveReport = LogRichEditPopupMenu->addAction(U("Сохранить о&тчёт…"));
  MenuItemSaveReport->setObjectName("MenuItemSaveReport");
  MenuItemSaveReport->setEnabled(false);  // until a run or census has records

  // Tab order: log, load button, address, serial box, last address, (progress bar), cancel.
  setTabOrder(LogRichEdit, FWUpdateButton);
  // Each call puts its second widget right after its first, so the calls have to follow the chain
  // from front to back.
  setTabOrder(FWUpdateButton, DeviceAddressSpinEdit);
  setTabOrder(DeviceAddressSpinEdit, SerialUpgradeCheckBox);
  setTabOrder(SerialUpgradeCheckBox, DeviceToAddressSpinEdit);
  setTabOrder(DeviceToAddressSpinEdit, CancelButton);

  // Every handler through the guard: an exception must not reach the event loop.
  auto guarded = [this](void (TMainForm::*handler)()) { return [this, handler] { GuardHandler(this, [&] { (this->*handler)(); }); }; };
  // The guarded lambda captures the window and the handler's pointer by value, so the connection
  // stays valid after BuildControls returns and its locals are gone. A new handler should be
  // connected through it too.
  connect(FWUpdateButton, &QPushButton::clicked, this, guarded(&TMainForm::FWUpdateButtonClick));
  connect(CancelButton, &QPushButton::clicked, this, guarded(&TMainForm::CancelButtonClick));
  connect(MenuSettings, &QAction::triggered, this, guarded(&TMainForm::MenuSettingsClick));
  connect(MenuExit, &QAction::triggered, this, guarded(&TMainForm::MenuExitClick));
  connect(MenuItemClear, &QAction::triggered, this, guarded(&TMainForm::MenuItemClearClick));
  connect(MenuAbout, &QAction::triggered, this, guarded(&TMainForm::MenuAboutClick));
  connect(MenuOpenHelp, &QAction::triggered, this, guarded(&TMainForm::MenuOpenHelpClick));
  connect(MenuOpenFwFile, &QAction::triggered, this, guarded(&TMainForm::MenuOpenFwFileClick));
  connect(MenuEmbeddedFw, &QAction::triggered, this, guarded(&TMainForm::MenuEmbeddedFwClick));
  connect(MenuCensus, &QAction::triggered, this, guarded(&TMainForm::MenuCensusClick));
  connect(MenuRetryFailed, &QAction::triggered, this, guarded(&TMainForm::MenuRetryFailedClick));
  connect(MenuBench, &QAction::triggered, this, guarded(&TMainForm::MenuBenchClick));
  // Created once as a child of this window, which deletes it; MenuBenchClick opens the same
  // instance each time.
  BenchForm = new TBenchForm(this);
  connect(MenuItemSaveLog, &QAction::triggered, this, guarded(&TMainForm::MenuItemSaveLogClick));
  connect(MenuItemSaveReport, &QAction::triggered, this, guarded(&TMainForm::MenuItemSaveReportClick));

  // Installed after the controls are made, because a resize of client_ runs ApplyAnchors, which
  // dereferences the progress bar, the cancel button, the port label, the bus panel and the log.
  client_->installEventFilter(this);
  client_->setMinimumSize(kDesignWidth, kDesignHeight);  // the controls need the design's room
  // The menu bar takes its height from the window, so it is added on top to leave the client area
  // its full design height.
  resize(kDesignWidth, kDesignHeight + MainMenu->sizeHint().height());

  // The pointer is null when there is no screen, and the window then keeps the position it has.
  // The available geometry leaves out taskbars and docks.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect r = frameGeometry();
    r.moveCenter(screen->availableGeometry().center());
    move(r.topLeft());
  }
}

// Watches client_ and not the window, because the distances are measured from the client area's
// edges. The event is passed on, so client_ still handles its own resize.
bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == client_ && event->type() == QEvent::Resize) ApplyAnchors();
  return QMainWindow::eventFilter(watched, event);
}

// Lays the controls out from how far the client area exceeds the design. At 700 by 400, dw is 116
// and dh is 58: the progress bar becomes 308 wide, the cancel button moves to x 617, and the log
// without port rows is 700 by 304. The numbers repeat the geometry set in BuildControls, so a
// change there has to be made here as well.
void TMainForm::ApplyAnchors() {
  const int dw = client_->width() - kDesignWidth;
  const int dh = client_->height() - kDesignHeight;
  ProgressBar->setGeometry(303, 8, 192 + dw, 16);
  CancelButton->setGeometry(501 + dw, 3, 75, 25);
  PortLabel->setGeometry(369, 53, 207 + dw, 17);
  // The bench's progresses push the log down by their rows.
  const int rows = BusPanel->isVisible() ? static_cast<int>(BusRows.size()) : 0;
  // Two rows give 2 * 20 + 4 = 44: the log then starts at y 140 and is 44 shorter, so its lower
  // edge stays on the client area's. Without rows the panel has no height and the log returns to y
  // 96.
  const int panel = rows ? rows * kBusRowHeight + 4 : 0;
  BusPanel->setGeometry(0, 92, kDesignWidth + dw, panel);
  for (int i = 0; i < rows; ++i) {
    const sBusRow& r = BusRows[static_cast<std::size_t>(i)];
    // Row 0 is at y 2 and row 1 at y 22. Only the bar takes up extra width; the port name stays
    // put and the state label moves right with the edge.
    const int y = 2 + i * kBusRowHeight;
    r.Port->setGeometry(8, y, 150, kBusRowHeight - 2);
    r.Bar->setGeometry(162, y + 1, 292 + dw, kBusRowHeight - 4);
    r.State->setGeometry(460 + dw, y, 116, kBusRowHeight - 2);
  }
  LogRichEdit->setGeometry(0, 96 + panel, kDesignWidth + dw, 246 + dh - panel);
}

// Replaces all the rows with one per port, in the order given. That position is the bus number
// SetBusProgress and SetBusState take later, so the order must match the caller's numbering. An
// empty list removes the rows and gives their room back to the log.
void TMainForm::ShowBuses(const std::vector<std::string>& ports) {
  for (const sBusRow& r : BusRows) {
    // The rows hold bare pointers, so clearing the vector alone would leave the old widgets on the
    // panel. A deleted child also leaves its parent, so BusPanel does not delete it again.
    delete r.Port;
    delete r.Bar;
    delete r.State;
  }
  BusRows.clear();
  for (const std::string& port : ports) {
    sBusRow r;
    const QString name = QString::fromStdString(port);
    r.Port = new QLabel(BusPanel);
    r.Port->setTextFormat(Qt::PlainText);
    // 150 is the width ApplyAnchors gives this label; the two have to change together.
    r.Port->setText(r.Port->fontMetrics().elidedText(name, Qt::ElideMiddle, 150));
    r.Port->setToolTip(name);  // a long device path may not fit
    r.Bar = new QProgressBar(BusPanel);
    r.Bar->setRange(0, 100);
    r.Bar->setValue(0);
    r.Bar->setTextVisible(true);
    // The bar itself shows only a percentage; this tells a screen reader which port it belongs to.
    r.Bar->setAccessibleName(name);
    r.State = new QLabel(BusPanel);
    r.State->setTextFormat(Qt::PlainText);
    // A child added to a parent that is already visible stays hidden until it is shown itself.
    for (QWidget* w : {static_cast<QWidget*>(r.Port), static_cast<QWidget*>(r.Bar), static_cast<QWidget*>(r.State)})
      w->show();
    BusRows.push_back(r);
  }
  // Must come before ApplyAnchors, which looks at the panel's visibility to decide whether the
  // rows take any room.
  BusPanel->setVisible(!ports.empty());
  ApplyAnchors();
}

// A bus without a row is ignored: with three ports only 0 to 2 have an effect, and after ShowBuses
// with an empty list none has.
void TMainForm::SetBusProgress(int bus, int percent) {
  if (bus >= 0 && bus < static_cast<int>(BusRows.size())) BusRows[static_cast<std::size_t>(bus)].Bar->setValue(percent);
}

void TMainForm::SetBusState(int bus, eBusState state) {
  if (bus >= 0 && bus < static_cast<int>(BusRows.size()))
    BusRows[static_cast<std::size_t>(bus)].State->setText(QString::fromUtf8(BusStateText(state)));
}

// --- IWindowView ------------------------------------------------------------------------

void TMainForm::ParkFocus() {
  // The log holds the keyboard during the run; it goes back where it was afterwards.
  QWidget* f = focusWidget();  // this window's, active or not
  // Reset first, so that an input remembered from an earlier run is not given the focus after this
  // one.
  runFocus_ = nullptr;
  // The focus may sit in a child of one of these inputs, hence the ancestor test; what is
  // remembered is the input itself.
  for (QWidget* w : {static_cast<QWidget*>(FWUpdateButton), static_cast<QWidget*>(DeviceAddressSpinEdit),
                     static_cast<QWidget*>(SerialUpgradeCheckBox), static_cast<QWidget*>(DeviceToAddressSpinEdit)})
    if (f && (f == w || w->isAncestorOf(f))) runFocus_ = w;
  // With the focus anywhere else, such as in the log already, nothing moves and GiveFocusBack
  // later treats the log as the reader's own choice.
  if (runFocus_) LogRichEdit->setFocus(Qt::OtherFocusReason);
}

// Applies the session's decisions without adding any of its own. The address inputs, the load
// button and the choice of ports share one flag, so they are locked and released together.
void TMainForm::ShowControls(const sWindowControls& c) {
  for (QWidget* w : {static_cast<QWidget*>(DeviceAddressSpinEdit), static_cast<QWidget*>(SerialUpgradeCheckBox),
                     static_cast<QWidget*>(DeviceToAddressSpinEdit), static_cast<QWidget*>(FWUpdateButton)})
    w->setEnabled(c.Inputs);
  MenuCensus->setEnabled(c.Census);
  MenuBench->setEnabled(c.Inputs);  // the ports of a bench in progress stay as they are
  MenuOpenFwFile->setEnabled(c.OpenFw);
  MenuEmbeddedFw->setEnabled(c.EmbeddedFw);
  MenuRetryFailed->setEnabled(c.RetryFailed);
  MenuItemSaveReport->setEnabled(c.SaveReport);
}

void TMainForm::ShowPort(const std::string& text) {
  PortLabel->setText(QString::fromStdString(text));
  PortLabel->setToolTip(PortLabel->text());  // a long device path may not fit
}

void TMainForm::SetProgressVisible(bool visible) { ProgressBar->setVisible(visible); }
void TMainForm::SetProgress(int percent) { ProgressBar->setValue(percent); }
void TMainForm::SetCancelVisible(bool visible) { CancelButton->setVisible(visible); }
void TMainForm::SetCancelEnabled(bool enabled) { CancelButton->setEnabled(enabled); }

// Lets pending events be handled in the middle of a run, so handlers can run inside this call: a
// click on the cancel button reaches session_.Cancel before it returns. MenuCensusClick and
// MenuBenchClick therefore ask Running() themselves.
void TMainForm::ProcessMessages() {
  QCoreApplication::processEvents();
  CheckSynchronize();
}

// Valid only after BuildControls: session_ is constructed with this window before LogRichEdit has
// been given a value.
ILogView& TMainForm::Log() { return *LogRichEdit; }

// --- Handlers ---------------------------------------------------------------------------

sAddressInputs TMainForm::AddressInputs() {
  // Text still being typed counts as left: bring it into range first.
  DeviceAddressSpinEdit->interpretText();
  DeviceToAddressSpinEdit->interpretText();
  // The braces fill sAddressInputs by position: first address, last address, then whether the
  // serial box is ticked.
  return {DeviceAddressSpinEdit->value(), DeviceToAddressSpinEdit->value(), SerialUpgradeCheckBox->isChecked()};
}

void TMainForm::FWUpdateButtonClick() { session_.Load(AddressInputs()); }

// No address inputs are passed, so what the fields show at this moment is not read here.
void TMainForm::MenuRetryFailedClick() { session_.RetryFailed(); }

void TMainForm::MenuCensusClick() {
  if (!session_.Running()) session_.Census(AddressInputs());
}

void TMainForm::GiveFocusBack() {
  // When no input was remembered, the load button is the fallback.
  QWidget* back = runFocus_ ? runFocus_ : FWUpdateButton;
  // Taken before runFocus_ is cleared, because the test below needs to know whether ParkFocus
  // moved the focus.
  const bool moved = runFocus_ != nullptr;
  runFocus_ = nullptr;
  // Lost (the cancel button hid or disabled itself) or parked in the log by the run: back to
  // where it was. A reader who moved on to another control keeps their place.
  QWidget* f = focusWidget();
  // The log counts as a lost focus only when ParkFocus put it there; a reader who clicked into it
  // with nothing parked stays. Qt ignores setFocus on a disabled widget, so the inputs have to be
  // enabled again before this method is called.
  if (!f || !f->isVisible() || !f->isEnabled() || (moved && f == LogRichEdit)) back->setFocus(Qt::OtherFocusReason);
}

void TMainForm::keyPressEvent(QKeyEvent* event) {
  const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;  // the keypad's Enter too
  // Ctrl+Enter and the like go on to the base class, and so does Enter while the load button is
  // disabled. Enter with the cancel button focused must not start a load.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && plain &&
      FWUpdateButton->isEnabled() && !CancelButton->hasFocus()) {
    event->accept();
    // A simulated click takes the same guarded connection as the mouse, so exceptions are caught
    // here too.
    FWUpdateButton->click();
    return;
  }
  QMainWindow::keyPressEvent(event);
}

// Writes the pieces appended since the last Clear, so clearing the log also empties what can be
// saved.
bool TMainForm::SaveLogTo(const QString& path, bool html) const {
  // The same text and page as the other windows write.
  return WriteLogFile(path.toUtf8().toStdString(), LogRichEdit->Pieces(), html);
}

bool TMainForm::SaveReportTo(const QString& path) const { return session_.SaveReport(path.toUtf8().toStdString()); }

namespace {
QString SaveDir() { return QDir::homePath(); }

void ReportSaveFailure(QWidget* owner, const QString& path) {
  QMessageBox::warning(owner, U("Сохранение"), U("Не удалось записать файл:\n") + QDir::toNativeSeparators(path),
                       QMessageBox::Ok);
}
}  // namespace

void TMainForm::MenuItemSaveLogClick() {
  // The time goes into the suggested name: at 14:07:09 it ends in -140709.txt. Year, month and day
  // come first, so the files sort by age.
  const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  const QString textFilter = U("Текст UTF-8 (*.txt)"), htmlFilter = U("HTML с цветами (*.html)");
  // Works both ways: it preselects the text type in the dialog and comes back holding the type the
  // user picked.
  QString filter = textFilter;
  const QString path = QFileDialog::getSaveFileName(
      this, U("Сохранить журнал"), QDir(SaveDir()).filePath(QStringLiteral("seedflash-log-") + stamp + ".txt"),
      textFilter + ";;" + htmlFilter, &filter);
  // An empty path means the dialog was cancelled.
  if (path.isEmpty()) return;
  // The type chosen names the file: HTML into a name the dialog left as .txt becomes .html.
  const QString target = QString::fromStdString(LogSavePath(path.toStdString(), filter == htmlFilter));
  // The format follows the final name and not the filter, so the contents agree with the
  // extension.
  if (!SaveLogTo(target, IsHtmlPath(target.toStdString()))) ReportSaveFailure(this, target);
}

void TMainForm::MenuItemSaveReportClick() {
  const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  const QString path = QFileDialog::getSaveFileName(
      this, U("Сохранить отчёт"), QDir(SaveDir()).filePath(QStringLiteral("seedflash-report-") + stamp + ".csv"),
      U("Отчёт CSV (*.csv)"));
  if (path.isEmpty()) return;
  if (!SaveReportTo(path)) ReportSaveFailure(this, path);
}

void TMainForm::CancelButtonClick() { session_.Cancel(); }

void TMainForm::MenuSettingsClick() {
  // exec returns when the dialog has closed, so Refresh works with the settings as they are then.
  // It runs after a cancelled dialog as well.
  if (SettingsForm) SettingsForm->exec();
  session_.Refresh();  // a change of port or settings withdraws the second pass
}

void TMainForm::MenuBenchClick() {
  if (session_.Running()) return;  // the ports of a bench in progress stay as they are
  BenchForm->exec();
  session_.Refresh();  // the port label, and another choice of ports withdraws the second pass
}

// Goes through closeEvent like the title bar's button, so the menu cannot end the program during a
// run either.
void TMainForm::MenuExitClick() { close(); }

void TMainForm::MenuItemClearClick() { LogRichEdit->Clear(); }

// The leading :: picks the free function; without it the method would call itself.
QString TMainForm::AboutText() { return QString::fromStdString(::AboutText()); }

void TMainForm::MenuAboutClick() {
  QMessageBox box(QMessageBox::Information, U("О программе"), AboutText(), QMessageBox::Ok, this);
  box.setObjectName("AboutBox");
  box.exec();
}

QString TMainForm::HelpTarget() {
  const QDir exe(QCoreApplication::applicationDirPath());
  // The first file that exists wins, so a manual beside the executable takes precedence over an
  // installed one.
  for (const QString& index : {exe.filePath(QStringLiteral("help/index.html")),
                               exe.filePath(QStringLiteral("../share/seedflash/help/index.html"))})
    if (QFileInfo(index).isFile()) return QDir::cleanPath(index);
  const QString dir = exe.filePath(QStringLiteral("help")) + u'/';
  // An empty string tells MenuOpenHelpClick that there is nothing to open.
  return QFileInfo(dir).isDir() ? dir : QString();
}

void TMainForm::MenuOpenHelpClick() {
  // Handed to the desktop as a URL: no command line is built from the path. Where there is
  // no manual, or nothing opens it, the technician is told where it should be.
  const QString target = HelpTarget();
  // The place named when nothing was found is the one beside the executable, although the shared
  // data folder was searched as well.
  const QString expected = QDir::cleanPath(QDir(QCoreApplication::applicationDirPath()).filePath("help/index.html"));
  QString text;
  if (target.isEmpty())
    text = QString::fromStdString(HelpMissingText(QDir::toNativeSeparators(expected).toStdString()));
  else if (!QDesktopServices::openUrl(QUrl::fromLocalFile(target)))
    text = QString::fromStdString(HelpNotOpenedText(QDir::toNativeSeparators(target).toStdString()));
  // No text means the desktop took the request; Qt does not report whether the manual then really
  // appeared.
  if (text.isEmpty()) return;
  QMessageBox box(QMessageBox::Warning, U("Справка"), text, QMessageBox::Ok, this);
  box.setObjectName("HelpBox");
  box.exec();
}

bool TMainForm::FormCloseQuery() const { return session_.MayClose(); }

// An ignored close event keeps the window open, so a run in progress cannot lose its window.
void TMainForm::closeEvent(QCloseEvent* event) {
  if (FormCloseQuery())
    event->accept();
  else
    event->ignore();
}

// --- Firmware file ----------------------------------------------------------------------

void TMainForm::ShowFwInUse(const std::string& caption) {
  // A long file name is shortened in the middle so both lines stay on the button.
  QStringList lines = QString::fromStdString(caption).split(u'\n');
  // The load button keeps the width of 353 set in BuildControls, because ApplyAnchors leaves it
  // alone. Each line thus has 353 - 16 = 337 pixels, and shortening it once per caption is enough.
  const int room = FWUpdateButton->width() - 16;
  for (QString& line : lines) line = FWUpdateButton->fontMetrics().elidedText(line, Qt::ElideMiddle, room);
  FWUpdateButton->setText(lines.join(u'\n'));
  const sFwFile* file = FwFileInUse();
  // With no file in use the tooltip is emptied, so returning to the embedded firmware also removes
  // the description of the earlier file.
  FWUpdateButton->setToolTip(file ? QString::fromStdString(DescribeFwFile(*file)) : QString());
}

// The caption is built in a local string and shown only on success; after a refusal the button
// keeps its present text.
bool TMainForm::OpenFwFile(const QString& path) {
  std::string caption = fwButtonText_.toStdString(), error;
  if (!session_.UseFile(path.toStdString(), caption, error)) {
    QMessageBox box(QMessageBox::Warning, U("Открыть файл прошивки"), QString::fromStdString(error), QMessageBox::Ok,
                    this);
    box.setObjectName("FwFileRefusedBox");
    box.exec();
    return false;
  }
  ShowFwInUse(caption);
  return true;
}

void TMainForm::MenuOpenFwFileClick() {
  const QString path = QFileDialog::getOpenFileName(this, U("Открыть файл прошивки"), fwDir_,
                                                    U("Файлы прошивки (*.bin);;Все файлы (*)"));
  if (path.isEmpty()) return;
  // Remembered before the file is tried, so after a refusal the dialog opens again in the same
  // folder.
  fwDir_ = QFileInfo(path).absolutePath();
  OpenFwFile(path);
}

void TMainForm::MenuEmbeddedFwClick() {
  std::string caption = fwButtonText_.toStdString(), error;
  // On failure the button is left as it is, still naming the firmware shown before.
  if (!session_.UseEmbedded(caption, error)) return;
  ShowFwInUse(caption);
}
