/*
 * The main window of the desktop printing server. The constructor builds a TServiceHost from the
 * options, then the widgets, the menus and the tray icon, connects the service's signals to the
 * log view, the progress bars, the Start and Stop buttons and the busy cursor, and only then
 * launches the service, so the lines Launch writes reach Memo1. On first show it runs an update
 * check, then walks the user through any missing set-up step (database, outlet, printers), read
 * afresh from the settings file each time. Menu commands open modal dialogs inside Guarded, which
 * turns exceptions into an error box, and a dialog that saves makes the host apply the new
 * settings. A close while the service prints is caught and becomes stop-and-exit, minimise to the
 * tray, or nothing; only an accepted close emits Closed.
 */
#include "app/gui/MainUnit.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include "app/gui/AboutUnit.h"
#include "app/gui/MessageDialogs.h"
#include "app/gui/PosUpdateWindow.h"
#include "app/gui/PrintHistoryUnit.h"
#include "app/gui/PrintersUnit.h"
#include "app/gui/ProgramInfo.h"
#include "app/gui/ReportPreviewForm.h"
#include "app/gui/StationStrip.h"
#include "core/Clock.h"
#include "core/Errors.h"
#include "core/ProgramPaths.h"
#include "data/Registry.h"
#include "report/ReportPreview.h"
#include "report/TestReceipt.h"
#include "service/PrintingServer.h"
#include "service/ServiceHost.h"

#ifdef MARJOLA_HAVE_APISTATUS
#include "app/apistatus/CheckApiStatusUnit.h"
#endif

namespace {

// Both the test receipt and the service take their clock from here, so an injected clock reaches
// both; with none set, the system clock's single instance is used.
const IClock& ClockOf(const TMainFormOptions& options) {
  return options.Clock ? *options.Clock : TSystemClock::Instance();
}

// A fixed 41-pixel-high button that is not auto-default, so Enter pressed in the window never
// presses Start, Stop or Exit.
QPushButton* ServiceButton(const QString& caption, const QString& name, int width,
                           QWidget* parent) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(name);
  button->setFixedSize(width, 41);
  button->setAutoDefault(false);
  return button;
}

// Where the close box's remembered answer is kept.
const QString KWindowKey =
    QStringLiteral("\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Window");
// Read back case-insensitively by CloseBoxAction: "Exit" means stop and exit, "Tray" means
// minimise to the tray; any other text, or none, means ask again.
const QString KCloseBoxValue = QStringLiteral("CloseBox");

// The program's emblem with a red disc in its corner: a station is failing.
QIcon AlarmIcon(const QIcon& normal) {
  // The emblem is drawn at 64 by 64, or onto a new 64 by 64 pixmap when the icon gives none. The
  // disc covers 30 to 62 on both axes, so its centre is at 46; the exclamation mark's stroke runs
  // down x = 46 from 37 to 50, and its dot sits at 56.
  QPixmap pixmap = normal.pixmap(64, 64);
  if (pixmap.isNull()) pixmap = QPixmap(64, 64);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Qt::white, 4));
  painter.setBrush(QColor(0xc6, 0x28, 0x28));
  painter.drawEllipse(QRect(30, 30, 32, 32));
  painter.setPen(QPen(Qt::white, 6));
  painter.drawLine(46, 37, 46, 50);
  painter.drawPoint(46, 56);
  return QIcon(pixmap);
}

}  // namespace

TMainForm::TMainForm(const TMainFormOptions& options, QWidget* parent)
    : QMainWindow(parent),
      FOptions(options),
      FProgramFolder(options.ProgramFolder.isEmpty() ? ProgramPaths::DataFolder()
                                                     : options.ProgramFolder),
      FSettings(options.SettingsFile.isEmpty() ? TSettingsStore::DefaultFilePath()
                                               : options.SettingsFile),
      FData(FSettings),
      rep_Test(ClockOf(options)) {
  // Empty folders in the options fall back to the program's standard folders, as the program
  // folder does in the initialiser list.
  TPrintingServer::TOptions serverOptions;
  serverOptions.ProgramFolder = FProgramFolder;
  serverOptions.LogFolder =
      options.LogFolder.isEmpty() ? ProgramPaths::LogFolder() : options.LogFolder;
  serverOptions.StateFolder =
      options.StateFolder.isEmpty() ? ProgramPaths::StateFolder() : options.StateFolder;
  serverOptions.SettingsFile = options.SettingsFile;
  serverOptions.Clock = &ClockOf(options);
  // The service's questions and prompts are shown through this window.
  serverOptions.Dialogs = this;
  serverOptions.Finder = options.Finder;
  serverOptions.Printer = options.Printer;
  // The host must exist before BuildWindow, whose station strip watches it and whose
  // KitchenChanged connection needs it.
  FHost = std::make_unique<TServiceHost>(serverOptions, this);
  // The caller's hook runs before Launch, so its connections see every signal from the very first
  // log line on.
  if (options.WireService) options.WireService(*FHost);

  BuildWindow();
  BuildMenus();
  WireServer();
  // FormCreate: the list starts empty, old logs go, "Printing Server Launched".
  FHost->Launch();
}

TMainForm::~TMainForm() {
  // After Detach the workflow never calls its view or this window again, even if an answer arrives
  // later.
  if (FUpdateWorkflow) FUpdateWorkflow->Detach();
  FUpdateWorkflow.reset();
  // The service ends first: it may still be waiting for an answer from this window.
  FHost.reset();
  // Busy cursors still counted from ConnectionBusy are popped here, so none outlives the window;
  // the host is already gone and can no longer send the matching "not busy".
  while (FBusyCursors > 0) {
    QGuiApplication::restoreOverrideCursor();
    --FBusyCursors;
  }
}

IPrintingService& TMainForm::Service() {
  return *FHost;
}

// The layout from top to bottom is the button panel, the set-up guide, the station strip, the log
// view (which takes any spare height) and the bottom bar.
void TMainForm::BuildWindow() {
  setWindowTitle(QStringLiteral("Marjola Restaurant Management System - Printing Server "));
  setWindowIcon(QIcon(MarjolaEmblem(64)));
  setFont(QFont(QStringLiteral("Tahoma")));

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  pnl_Status = new QFrame(central);
  pnl_Status->setObjectName(QStringLiteral("pnl_Status"));
  pnl_Status->setFixedHeight(62);
  btn_StartService = ServiceButton(QStringLiteral("St&art Printing Server"),
                                   QStringLiteral("btn_StartService"), 185, pnl_Status);
  btn_StopService = ServiceButton(QStringLiteral("St&op Printing Server"),
                                  QStringLiteral("btn_StopService"), 185, pnl_Status);
  btn_Exit = ServiceButton(QStringLiteral("E&xit"), QStringLiteral("btn_Exit"), 101, pnl_Status);
  // Start and Stop are set from the service's own answer at the end of WireServer; until then only
  // Start is available.
  btn_StopService->setEnabled(false);
  auto* buttons = new QHBoxLayout(pnl_Status);
  buttons->setContentsMargins(10, 10, 10, 11);
  buttons->setSpacing(8);
  buttons->addStretch();
  buttons->addWidget(btn_StartService);
  buttons->addWidget(btn_StopService);
  buttons->addWidget(btn_Exit);

  Memo1 = new QPlainTextEdit(central);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setReadOnly(true);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  Panel1 = new QFrame(central);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFixedHeight(31);
  ProgressBar1 = new QProgressBar(Panel1);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  // The range of 0 to 5 matches the clamp applied to CycleProgress in WireServer.
  ProgressBar1->setRange(0, 5);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);
  // While the service searches the network for its database server, the search's progress takes
  // the tick display's place, with a button that ends the search.
  SearchProgressBar = new QProgressBar(Panel1);
  // Hidden until the first SearchProgress signal; it then shares the bar's spare width with
  // lbl_Notice, while ProgressBar1 is hidden.
  SearchProgressBar->setObjectName(QStringLiteral("SearchProgressBar"));
  SearchProgressBar->hide();
  btn_CancelSearch = new QPushButton(QStringLiteral("&Cancel"), Panel1);
  btn_CancelSearch->setObjectName(QStringLiteral("btn_CancelSearch"));
  btn_CancelSearch->hide();
  connect(btn_CancelSearch, &QPushButton::clicked, this, &TMainForm::btn_CancelSearchClick);
  // A quiet line at the bar's far end: nothing to do about it, and nothing the kitchen waits on.
  lbl_Notice = new QLabel(Panel1);
  lbl_Notice->setObjectName(QStringLiteral("lbl_Notice"));
  lbl_Notice->setTextFormat(Qt::PlainText);
  lbl_Notice->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  lbl_Notice->setStyleSheet(QStringLiteral("color: #7b8a8f; font-size: 8pt;"));
  auto* bottom = new QHBoxLayout(Panel1);
  bottom->setContentsMargins(6, 6, 6, 6);
  bottom->addWidget(ProgressBar1);
  bottom->addWidget(SearchProgressBar, 1);
  bottom->addWidget(btn_CancelSearch);
  bottom->addWidget(lbl_Notice, 1);

  // The next step of the set-up, while one is missing.
  pnl_Guide = new QFrame(central);
  pnl_Guide->setObjectName(QStringLiteral("pnl_Guide"));
  pnl_Guide->setStyleSheet(
      QStringLiteral("QFrame#pnl_Guide { background: #fff4d6; border-top: 1px solid #e0c270;"
                     " border-bottom: 1px solid #e0c270; }"));
  // Plain text and word wrap, because the step's text can hold a file path and an error message of
  // any length.
  lbl_NextStep = new QLabel(pnl_Guide);
  lbl_NextStep->setObjectName(QStringLiteral("lbl_NextStep"));
  lbl_NextStep->setTextFormat(Qt::PlainText);
  lbl_NextStep->setWordWrap(true);
  btn_SetUp = new QPushButton(QStringLiteral("Set &Up..."), pnl_Guide);
  btn_SetUp->setObjectName(QStringLiteral("btn_SetUp"));
  btn_SetUp->setAutoDefault(false);
  auto* guide = new QHBoxLayout(pnl_Guide);
  guide->setContentsMargins(10, 6, 10, 6);
  guide->addWidget(lbl_NextStep, 1);
  guide->addWidget(btn_SetUp);
  // Stays hidden until UpdateGuide finds a step still missing.
  pnl_Guide->hide();
  connect(btn_SetUp, &QPushButton::clicked, this, &TMainForm::RunSetupSteps);

  layout->addWidget(pnl_Status);
  layout->addWidget(pnl_Guide);
  // The kitchen at a glance: the connection, the queue and a tile per station.
  auto* stationStrip = new TStationStrip(central);
  stationStrip->Watch(*FHost);
  // Besides feeding the strip, every kitchen snapshot drives the tray's alerts in StationsChanged.
  connect(FHost.get(), &IPrintingService::KitchenChanged, this, &TMainForm::StationsChanged);
  layout->addWidget(stationStrip);
  layout->addWidget(Memo1, 1);
  layout->addWidget(Panel1);
  setCentralWidget(central);

  connect(btn_StartService, &QPushButton::clicked, this, &TMainForm::btn_StartServiceClick);
  connect(btn_StopService, &QPushButton::clicked, this, &TMainForm::btn_StopServiceClick);
  connect(btn_Exit, &QPushButton::clicked, this, &TMainForm::btn_ExitClick);
}

void TMainForm::BuildMenus() {
  // The main menu and the tray's pop-up menu call the same slots, so Exit from either one asks the
  // same question as the Exit button.
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  Menu_Exit = file->addAction(QStringLiteral("E&xit"), this, &TMainForm::Menu_ExitClick);
  QMenu* testing = menuBar()->addMenu(QStringLiteral("&Testing"));
  Menu_PrintHistory = testing->addAction(QStringLiteral("Print &History..."), this,
                                         &TMainForm::Menu_PrintHistoryClick);
  Menu_PrintHistory->setObjectName(QStringLiteral("Menu_PrintHistory"));
  // Not the kitchen printers' Test Print (Settings > Printers...): the sample receipt through the
  // system's print dialog, on any printer of this computer.
  Menu_TestReceipt =
      testing->addAction(QStringLiteral("Sample Receipt via System Print &Dialog..."), this,
                         &TMainForm::Menu_TestingClick);
  Menu_CheckApiStatus = testing->addAction(QStringLiteral("Check &API Status..."), this,
                                           &TMainForm::Menu_CheckApiStatusClick);
  QMenu* settings = menuBar()->addMenu(QStringLiteral("&Settings"));
  Menu_DatabaseSettings = settings->addAction(QStringLiteral("&Database Connection Settings..."),
                                              this, &TMainForm::Menu_DatabaseSettingsClick);
  Menu_Outlet =
      settings->addAction(QStringLiteral("&Outlet..."), this, &TMainForm::Menu_OutletClick);
  Menu_Printers =
      settings->addAction(QStringLiteral("&Printers..."), this, &TMainForm::Menu_PrintersClick);
  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  Menu_About = help->addAction(QStringLiteral("&About"), this, &TMainForm::Menu_AboutClick);

  PopupMenu1 = new QMenu(this);
  popup_Show = PopupMenu1->addAction(QStringLiteral("&Show"), this, &TMainForm::popup_ShowClick);
  popup_DatabaseSettings = PopupMenu1->addAction(QStringLiteral("&Database Connection Settings..."),
                                                 this, &TMainForm::Menu_DatabaseSettingsClick);
  popup_Outlet =
      PopupMenu1->addAction(QStringLiteral("&Outlet..."), this, &TMainForm::Menu_OutletClick);
  PopupMenu1->addSeparator();
  popup_Exit = PopupMenu1->addAction(QStringLiteral("E&xit"), this, &TMainForm::popup_ExitClick);

  Menu_Outlet->setObjectName(QStringLiteral("Menu_Outlet"));
  Menu_Printers->setObjectName(QStringLiteral("Menu_Printers"));
  popup_Outlet->setObjectName(QStringLiteral("popup_Outlet"));
  Menu_Exit->setObjectName(QStringLiteral("Menu_Exit"));
  Menu_TestReceipt->setObjectName(QStringLiteral("Menu_TestReceipt"));
  Menu_CheckApiStatus->setObjectName(QStringLiteral("Menu_CheckApiStatus"));
  Menu_DatabaseSettings->setObjectName(QStringLiteral("Menu_DatabaseSettings"));
  Menu_About->setObjectName(QStringLiteral("Menu_About"));
  popup_Show->setObjectName(QStringLiteral("popup_Show"));
  popup_DatabaseSettings->setObjectName(QStringLiteral("popup_DatabaseSettings"));
  popup_Exit->setObjectName(QStringLiteral("popup_Exit"));

  // Without a system tray JvTrayIcon1 stays null, and every use of it (alerts, minimise, the close
  // question) checks for that first.
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    JvTrayIcon1 = new QSystemTrayIcon(windowIcon(), this);
    JvTrayIcon1->setToolTip(QStringLiteral("Printing Server"));
    JvTrayIcon1->setContextMenu(PopupMenu1);
    connect(JvTrayIcon1, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
              // A single click or a double click shows the window; the context menu opens the
              // pop-up menu.
              if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                popup_ShowClick();
            });
    JvTrayIcon1->show();
  }

  // The client area below the menu bar is 846 by 475, centred on the screen.
  resize(846, 475 + menuBar()->sizeHint().height());
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

void TMainForm::WireServer() {
  IPrintingService& service = *FHost;
  // Windows line ends and lone carriage returns become "\n", so that each line is shown once:
  // "a\r\nb\rc" turns into "a\nb\nc". The "\r\n" pairs are replaced first; otherwise each pair
  // would turn into two line breaks.
  connect(&service, &IPrintingService::LogLine, this, [this](const QString& text) {
    QString lines = text;
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), '\n');
    Memo1->appendPlainText(lines);
  });
  connect(&service, &IPrintingService::LogCleared, Memo1, &QPlainTextEdit::clear);
  connect(&service, &IPrintingService::CycleProgress, this,
          [this](int position) { ProgressBar1->setValue(qBound(0, position, 5)); });
  connect(&service, &IPrintingService::ButtonsChanged, this,
          [this](bool startEnabled, bool stopEnabled) {
            btn_StartService->setEnabled(startEnabled);
            btn_StopService->setEnabled(stopEnabled);
          });
  // A close the service asks for skips the question in closeEvent.
  connect(&service, &IPrintingService::CloseRequested, this, [this] {
    FClosingByCommand = true;
    close();
  });
  connect(&service, &IPrintingService::SearchProgress, this,
          [this](const QString& subnet, int scanned, int total) {
            // A total of 0 would give the range 0 to 0, which QProgressBar shows as a busy
            // indicator; at least 1 keeps it a plain bar at its start.
            SearchProgressBar->setRange(0, qMax(total, 1));
            SearchProgressBar->setValue(scanned);
            SearchProgressBar->setFormat(
                QStringLiteral("Searching %1 for the database server: %v of %m").arg(subnet));
            ProgressBar1->hide();
            SearchProgressBar->show();
            // Enabled again on every progress report, because btn_CancelSearchClick disables it
            // after one press.
            btn_CancelSearch->setEnabled(true);
            btn_CancelSearch->show();
          });
  connect(&service, &IPrintingService::SearchFinished, this, [this] {
    SearchProgressBar->hide();
    btn_CancelSearch->hide();
    ProgressBar1->show();
  });
  // Every "busy" pushes one override cursor and is counted; a "not busy" without a counted push is
  // ignored, so the count never goes below zero and never pops a cursor pushed elsewhere.
  connect(&service, &IPrintingService::ConnectionBusy, this, [this](bool busy) {
    if (busy) {
      QGuiApplication::setOverrideCursor(Qt::WaitCursor);
      ++FBusyCursors;
    } else if (FBusyCursors > 0) {
      QGuiApplication::restoreOverrideCursor();
      --FBusyCursors;
    }
  });
  // Waits for the service's current button state, since ButtonsChanged may already have been sent
  // before the connection above existed.
  const auto [startEnabled, stopEnabled] = service.Buttons().result();
  btn_StartService->setEnabled(startEnabled);
  btn_StopService->setEnabled(stopEnabled);
}

void TMainForm::CreateDataModule() {
  Guarded([this] {
    // A non-empty answer is the reason the settings cannot be loaded: it is thrown so that Guarded
    // shows it, and the data module is then not created.
    const QString problem = FHost->LoadSettings().result();
    if (!problem.isEmpty()) throw EMarjolaError(problem);
    FData.DataModuleCreate();
  });
}

// Catches only std::exception; the error box shows its message, and the command's remaining steps
// are skipped.
void TMainForm::Guarded(const std::function<void()>& command) {
  try {
    command();
  } catch (const std::exception& error) {
    TMessageBox::ShowError(this, ExceptionMessage(error));
  }
}

void TMainForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  FormShow();
}

// Only the first showing starts the check. Start is disabled meanwhile; with no StartUpdateCheck
// in the options, the check counts as finished at once.
void TMainForm::FormShow() {
  // Later showings (a restore from the tray) do nothing.
  if (FUpdateCheckStarted) return;
  FUpdateCheckStarted = true;
  FUpdateCheckPending = true;
  btn_StartService->setEnabled(false);
  FHost->BeginUpdateCheck();
  if (FOptions.StartUpdateCheck) {
    FOptions.StartUpdateCheck(*this);
  } else {
    UpdateCheckFinished();
  }
}

void TMainForm::StartPosUpdateWorkflow(TMainForm& form) {
  // The workflow may outlive the window (answers still on their way); after Detach it never
  // calls its view again. The view is the window's child and goes with it.
  auto* view = new TPosUpdateWindow(
      &form, {[&form] { form.ClosePos(); }, [&form] { form.UpdateCheckFinished(); },
              [&form](const QString& message) { form.UpdateCheckFailed(message); }});
  // The three callbacks capture the form by reference: close the program for the installer, end
  // the check, and report a failed check.
  form.FUpdateWorkflow =
      CreatePosUpdateWorkflow(*view, QString::fromLatin1(KPosUpdateAppID),
                              QString::fromLatin1(KPosUpdateDefaultInstallerName),
                              QString::fromLatin1(KPosUpdateDisplayName));
  form.FUpdateWorkflow->Start();
}

bool TMainForm::UpdatePrompt(const QString& text, bool mandatory) {
  return TPosUpdateWindow::AskToUpgrade(this, text, mandatory);
}

void TMainForm::ClosePos() {
  // The installer is waiting: the service stops (its printer waits given up at once) and asks
  // this window to close.
  FHost->CloseForUpdate();
}

// With a step missing, the log gets the reason and the set-up runner is queued for after the
// current event, so it starts once this callback has returned. It is skipped when a close by
// command has begun or the window is hidden.
void TMainForm::UpdateCheckFinished() {
  FUpdateCheckPending = false;
  FHost->EndUpdateCheck();
  const QString step = NextSetupStep();
  UpdateGuide();
  if (step.isEmpty()) return;
  // After the check's own line, so that "ready to start printing" is not the last word.
  FHost->WriteToLog(QStringLiteral("The printing server is not set up yet. ") + step);
  QTimer::singleShot(0, this, [this] {
    if (!FClosingByCommand && isVisible()) RunSetupSteps();
  });
}

// The full text goes to the log on one line and into the tooltip. For "Could not check application
// version.\r\nServer not reachable." the heading is dropped and the final dot chopped, showing
// "Updates not checked: Server not reachable"; a one-line message is kept whole.
void TMainForm::UpdateCheckFailed(const QString& message) {
  FHost->WriteToLog(message.simplified());
  // The reason without its heading ("Could not check application version."), in one line.
  QStringList lines = message.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
  if (lines.size() > 1) lines.removeFirst();
  QString reason = lines.join(QLatin1Char(' ')).simplified();
  if (reason.endsWith(QLatin1Char('.'))) reason.chop(1);
  lbl_Notice->setText(QStringLiteral("Updates not checked: ") + reason);
  lbl_Notice->setToolTip(message);
}

// Checked in order: an unreadable file, an empty Database Source, then a missing or absent outlet;
// empty means everything is set up. RunSetupSteps looks for "Database Connection Settings" and
// "Settings > Outlet" in these texts, so rewording them changes what the runner opens.
QString TMainForm::NextSetupStep() const {
  const std::optional<TSettingsDocument> document = FSettings.Load();
  if (!document) {
    return QStringLiteral("The settings file %1 cannot be read: %2")
        .arg(FSettings.FilePath(), FSettings.ReadProblem());
  }
  if (document->Value(QString::fromLatin1(KDatabaseKey), QStringLiteral("Source"))
          .value_or(QString())
          .trimmed()
          .isEmpty()) {
    return QStringLiteral(
        "Next step: set up the database (Settings > Database Connection Settings...), then "
        "choose the outlet and the printers.");
  }
  const std::optional<TOutletIdentity> outlet = StoredOutlet(FSettings);
  if (!outlet || OutletMissing(*outlet)) {
    return QStringLiteral(
        "Next step: choose the outlet this server prints for (Settings > Outlet...), then check "
        "the printers (Settings > Printers...).");
  }
  return {};
}

void TMainForm::UpdateGuide() {
  const QString step = NextSetupStep();
  lbl_NextStep->setText(step);
  pnl_Guide->setVisible(!step.isEmpty());
}

// The settings are read again before each step, so a step the user has just completed no longer
// counts. A dialog closed without saving ends the run. An unreadable file matches neither step, so
// the run only refreshes the guide.
void TMainForm::RunSetupSteps() {
  // Reentry from the guide's button while a step's window is open.
  if (FSetupRunning) return;
  FSetupRunning = true;
  // Runs on every way out of the function, early returns included: the guard is cleared and the
  // guide refreshed.
  struct TDone {
    TMainForm& Form;
    ~TDone() {
      Form.FSetupRunning = false;
      Form.UpdateGuide();
    }
  } done{*this};
  const auto missing = [this](const QString& what) { return NextSetupStep().contains(what); };
  bool firstStart = false;
  if (missing(QStringLiteral("Database Connection Settings"))) {
    firstStart = true;
    if (!OpenDatabaseSettings()) return;
  }
  if (missing(QStringLiteral("Settings > Outlet"))) {
    firstStart = true;
    if (!OpenOutletWindow()) return;
  }
  if (!NextSetupStep().isEmpty()) return;
  // Printers open only when this run had to fill in the database or the outlet; a run with nothing
  // missing opens nothing.
  if (firstStart) {
    // The last step: a printer per station (or the CUPS queues named like the stations).
    Menu_PrintersClick();
    FHost->WriteToLog(QStringLiteral(
        "Set up: the database, the outlet and the printers are chosen; press Start Printing "
        "Server"));
  }
}

// While Stop is available the close is always refused, and the answer decides what happens
// instead; Ask here means Cancel was pressed, and nothing is done. Only an accepted close emits
// Closed, on which the desktop program's event loop quits (queued).
void TMainForm::closeEvent(QCloseEvent* event) {
  // The service prints only while Stop is available; a close box while a start is under way
  // ends the start with the program, as Exit would.
  if (!FClosingByCommand && btn_StopService->isEnabled()) {
    event->ignore();
    TCloseBoxAction action = CloseBoxAction();
    if (action == TCloseBoxAction::Ask) action = AskOnClose();
    if (action == TCloseBoxAction::StopAndExit) FHost->Exit();
    if (action == TCloseBoxAction::MinimiseToTray) MinimiseToTray();
    return;
  }
  QMainWindow::closeEvent(event);
  if (event->isAccepted()) emit Closed();
}

TMainForm::TCloseBoxAction TMainForm::CloseBoxAction() const {
  // An unreadable file or a missing value gives Ask.
  const std::optional<TSettingsDocument> document = FSettings.Load();
  const QString value =
      document ? document->Value(KWindowKey, KCloseBoxValue).value_or(QString()).trimmed()
               : QString();
  if (value.compare(QLatin1String("Exit"), Qt::CaseInsensitive) == 0)
    return TCloseBoxAction::StopAndExit;
  if (value.compare(QLatin1String("Tray"), Qt::CaseInsensitive) == 0)
    return TCloseBoxAction::MinimiseToTray;
  return TCloseBoxAction::Ask;
}

// The tray is offered only when the icon exists and a tray is available; otherwise the same button
// plainly minimises. Enter picks the No button (keep printing) and Escape cancels. Only Stop and
// Exit, or Minimise, can be remembered, and only with the box ticked.
TMainForm::TCloseBoxAction TMainForm::AskOnClose() {
  const bool tray = JvTrayIcon1 != nullptr && QSystemTrayIcon::isSystemTrayAvailable();
  const std::unique_ptr<QMessageBox> box = CreateMessageDlg(
      this,
      QStringLiteral("The printing server is printing. Closing the window stops it: orders sent "
                     "to the kitchen meanwhile wait until it is started again.\r\n\r\n"
                     "Stop printing and exit, or keep printing with the window %1?")
          .arg(tray ? QStringLiteral("in the tray") : QStringLiteral("minimised")),
      TMsgDlgType::Warning, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
      {QStringLiteral("&Stop and Exit"),
       tray ? QStringLiteral("&Minimise to Tray") : QStringLiteral("&Minimise"),
       QStringLiteral("Cancel")},
      QStringLiteral("Close the Printing Server"));
  box->setDefaultButton(QMessageBox::No);
  box->setEscapeButton(QMessageBox::Cancel);
  box->setCheckBox(new QCheckBox(QStringLiteral("&Don't ask again")));
  const QMessageBox::StandardButton answer = TMessageBox::Run(*box);
  const TCloseBoxAction action = answer == QMessageBox::Yes  ? TCloseBoxAction::StopAndExit
                                 : answer == QMessageBox::No ? TCloseBoxAction::MinimiseToTray
                                                             : TCloseBoxAction::Ask;
  if (action != TCloseBoxAction::Ask && box->checkBox()->isChecked()) {
    try {
      FSettings.Update([action](TSettingsDocument& document) {
        document.SetValue(KWindowKey, KCloseBoxValue,
                          action == TCloseBoxAction::StopAndExit ? QStringLiteral("Exit")
                                                                 : QStringLiteral("Tray"));
      });
    } catch (const std::exception& error) {
      FHost->WriteToLog(QStringLiteral("The close box's choice cannot be remembered: ") +
                        ExceptionMessage(error));
    }
  }
  return action;
}

void TMainForm::MinimiseToTray() {
  // The window hides only when the tray icon is visible, so that it can be brought back. Otherwise
  // it is minimised, and changeEvent then leaves it on the taskbar, since that check fails too.
  if (JvTrayIcon1 && JvTrayIcon1->isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) {
    hide();
    JvTrayIcon1->showMessage(QStringLiteral("Printing Server"),
                             QStringLiteral("Still printing. Click the icon to show the window."),
                             QSystemTrayIcon::Information, 5000);
  } else {
    showMinimized();
  }
}

// Stations count as failing only while the service runs. Each alert is sent once: a failure that
// is already known is skipped, and a recovery needs a running service and a Printing state. For
// example, with Grill known to be failing, a running snapshot with Grill printing and Bar failing
// alerts "Bar is failing since ..." and "Grill prints again (...)", and Bar becomes the only
// failing station.
void TMainForm::StationsChanged(const TKitchenSnapshot& snapshot) {
  QStringList failing;
  QHash<QString, const TStationStatus*> byName;
  for (const TStationStatus& station : snapshot.Stations) {
    byName.insert(station.Name, &station);
    if (snapshot.Running && station.State == TStationState::Failing) failing << station.Name;
  }
  QStringList alerts;
  for (const QString& name : std::as_const(failing)) {
    if (FFailingStations.contains(name)) continue;
    // Never null: every name in failing came from this snapshot. An invalid FailingSince falls
    // back to the time of the last failure.
    const TStationStatus& station = *byName.value(name);
    alerts << QStringLiteral("%1 is failing since %2: %3")
                  .arg(name,
                       (station.FailingSince.isValid() ? station.FailingSince : station.LastFailure)
                           .toString(QStringLiteral("HH:mm:ss")),
                       station.LastFailureReason.simplified());
  }
  for (const QString& name : std::as_const(FFailingStations)) {
    if (failing.contains(name)) continue;
    const TStationStatus* station = byName.value(name);
    // A stop is no recovery: the states are simply no longer known.
    if (!snapshot.Running || !station || station->State != TStationState::Printing) continue;
    alerts << QStringLiteral("%1 prints again (%2)")
                  .arg(name, station->LastSuccess.toString(QStringLiteral("HH:mm:ss")));
  }
  // A stop empties the list without any alert, so a station that still fails after a restart is
  // reported again.
  FFailingStations = failing;
  if (alerts.isEmpty()) return;
  FLastStationAlert = alerts.join(QLatin1Char('\n'));
  if (!JvTrayIcon1) return;
  // The red emblem stays while any station fails; the balloon shows a warning for 15 seconds and a
  // recovery for 5.
  JvTrayIcon1->setIcon(failing.isEmpty() ? windowIcon() : AlarmIcon(windowIcon()));
  JvTrayIcon1->setToolTip(failing.isEmpty() ? QStringLiteral("Printing Server")
                                            : QStringLiteral("Printing Server: failing: ") +
                                                  failing.join(QStringLiteral(", ")));
  JvTrayIcon1->showMessage(
      failing.isEmpty() ? QStringLiteral("Kitchen printers back")
                        : QStringLiteral("Kitchen printer failing"),
      FLastStationAlert,
      failing.isEmpty() ? QSystemTrayIcon::Information : QSystemTrayIcon::Warning,
      failing.isEmpty() ? 5000 : 15000);
}

void TMainForm::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // Only a change into the minimised state counts; a minimise with no visible tray icon leaves the
  // window on the taskbar.
  if (event->type() != QEvent::WindowStateChange || !isMinimized()) return;
  if (JvTrayIcon1 && JvTrayIcon1->isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) {
    // Hiding inside the state change confuses some window managers; do it right after.
    QTimer::singleShot(0, this, &QWidget::hide);
  }
}

void TMainForm::btn_StartServiceClick() {
  FHost->Start();
}

void TMainForm::btn_StopServiceClick() {
  FHost->Stop();
}

void TMainForm::btn_CancelSearchClick() {
  // Disabled so that a second press does not repeat the request; the next progress report enables
  // it again.
  btn_CancelSearch->setEnabled(false);
  FHost->CancelSearch();
}

void TMainForm::btn_ExitClick() {
  // The service prints only while Stop is available; a start under way ends with the program.
  if (btn_StopService->isEnabled() && !ConfirmExit()) return;
  FHost->Exit();
}

bool TMainForm::ConfirmExit() {
  // Both Enter and Escape give No, so only an explicit Stop and Exit ends the printing.
  const std::unique_ptr<QMessageBox> box = CreateMessageDlg(
      this,
      QStringLiteral("The printing server is printing. Exit stops it: orders sent to the kitchen "
                     "meanwhile wait until it is started again.\r\n\r\n"
                     "Stop printing and exit?"),
      TMsgDlgType::Warning, QMessageBox::Yes | QMessageBox::No,
      {QStringLiteral("&Stop and Exit"), QStringLiteral("&Keep Printing")},
      QStringLiteral("Exit the Printing Server"));
  // Yes stops the kitchen's printing: Enter and Escape keep it going.
  box->setDefaultButton(QMessageBox::No);
  box->setEscapeButton(QMessageBox::No);
  return TMessageBox::Run(*box) == QMessageBox::Yes;
}

void TMainForm::Menu_ExitClick() {
  btn_ExitClick();
}

void TMainForm::popup_ExitClick() {
  btn_ExitClick();
}

void TMainForm::popup_ShowClick() {
  showNormal();
  raise();
  activateWindow();
}

// True only for Yes; closing the box any other way counts as No.
bool TMainForm::Confirm(const QString& text) {
  return MyMessageDlg(this, text, TMsgDlgType::Confirmation, QMessageBox::Yes | QMessageBox::No, {},
                      QStringLiteral("Confirm")) == QMessageBox::Yes;
}

void TMainForm::Menu_TestingClick() {
  Guarded([this] {
    // An error from opening the receipt is shown by Guarded, and the preview then never opens.
    TReportPreviewForm preview(OpenTestReceipt(rep_Test, FProgramFolder), this);
    ExecModal(preview);
  });
}

void TMainForm::Menu_CheckApiStatusClick() {
#ifdef MARJOLA_HAVE_APISTATUS
  Guarded([this] {
    TCheckApiStatusForm form(this, FData);
    ExecModal(form);
  });
#else
  // Builds without the API status check keep the menu item and answer with this message.
  TMessageBox::ShowMessage(this,
                           QStringLiteral("The API status check is not available in this build."));
#endif
}

void TMainForm::Menu_PrintHistoryClick() {
  TPrintHistoryForm history(this, *FHost);
  ExecModal(history);
}

void TMainForm::Menu_AboutClick() {
  TAboutForm about(this);
  ExecModal(about);
}

void TMainForm::Menu_DatabaseSettingsClick() {
  OpenDatabaseSettings();
}

// True only when the dialog closed with Accepted, which happens only after a save; only then are
// the new settings applied. Saved is set before the apply, so an apply that throws shows its error
// and still returns true. The guide is refreshed either way.
bool TMainForm::OpenDatabaseSettings() {
  bool saved = false;
  Guarded([this, &saved] {
    TDatabaseConnectionSettingsForm form(this, FSettings, &FData, FOptions.SettingsSearch);
    if (ExecModal(form) != QDialog::Accepted) return;
    saved = true;
    FHost->ApplyDatabaseSettings();
  });
  UpdateGuide();
  return saved;
}

void TMainForm::Menu_OutletClick() {
  OpenOutletWindow();
}

// Same pattern as OpenDatabaseSettings: true after a save, the outlet applied only then, and the
// guide refreshed either way.
bool TMainForm::OpenOutletWindow() {
  bool saved = false;
  Guarded([this, &saved] {
    TOutletSetupForm form(this, FSettings, FOptions.OutletReader);
    if (ExecModal(form) != QDialog::Accepted) return;
    saved = true;
    FHost->ApplyOutletSettings();
  });
  UpdateGuide();
  return saved;
}

// The printers are applied only when the window reports a save; errors from either step are shown
// by Guarded.
void TMainForm::Menu_PrintersClick() {
  Guarded([this] {
    // The service takes the printers saved at once, so its tiles never name the ones before.
    if (ShowPrintersWindow(this, FSettings.FilePath())) FHost->ApplyPrinterSettings();
  });
}
