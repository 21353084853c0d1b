#include "app/gui/MainUnit.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include "app/PrintingServer.h"
#include "app/ServiceHost.h"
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
#include "report/ReportPreview.h"
#include "report/TestReceipt.h"

#ifdef MARJOLA_HAVE_APISTATUS
#include "app/apistatus/CheckApiStatusUnit.h"
#endif

namespace {

const IClock& ClockOf(const TMainFormOptions& options) {
  return options.Clock ? *options.Clock : TSystemClock::Instance();
}

QPushButton* ServiceButton(const QString& caption, const QString& name, int width,
                           QWidget* parent) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(name);
  button->setFixedSize(width, 41);
  button->setAutoDefault(false);
  return button;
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
  TPrintingServer::TOptions serverOptions;
  serverOptions.ProgramFolder = FProgramFolder;
  serverOptions.LogFolder =
      options.LogFolder.isEmpty() ? ProgramPaths::LogFolder() : options.LogFolder;
  serverOptions.StateFolder =
      options.StateFolder.isEmpty() ? ProgramPaths::StateFolder() : options.StateFolder;
  serverOptions.SettingsFile = options.SettingsFile;
  serverOptions.Clock = &ClockOf(options);
  serverOptions.Dialogs = this;
  serverOptions.Finder = options.Finder;
  serverOptions.Printer = options.Printer;
  FHost = std::make_unique<TServiceHost>(serverOptions, this);

  BuildWindow();
  BuildMenus();
  WireServer();
  // FormCreate: the list starts empty, old logs go, "Printing Server Launched".
  FHost->Call([server = &FHost->Server()] { server->FormCreate(); });
}

TMainForm::~TMainForm() {
  if (FUpdateWorkflow) FUpdateWorkflow->Detach();
  FUpdateWorkflow.reset();
  // The service ends first: it may still be waiting for an answer from this window.
  FHost.reset();
  while (FBusyCursors > 0) {
    QGuiApplication::restoreOverrideCursor();
    --FBusyCursors;
  }
}

TPrintingServer& TMainForm::Server() {
  return FHost->Server();
}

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
  btn_StartService = ServiceButton(QStringLiteral("Start Printing Server"),
                                   QStringLiteral("btn_StartService"), 185, pnl_Status);
  btn_StopService = ServiceButton(QStringLiteral("Stop Printing Server"),
                                  QStringLiteral("btn_StopService"), 185, pnl_Status);
  btn_Exit = ServiceButton(QStringLiteral("Exit"), QStringLiteral("btn_Exit"), 101, pnl_Status);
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
  ProgressBar1->setRange(0, 5);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);
  // While the service searches the network for its database server, the search's progress takes
  // the tick display's place, with a button that ends the search.
  SearchProgressBar = new QProgressBar(Panel1);
  SearchProgressBar->setObjectName(QStringLiteral("SearchProgressBar"));
  SearchProgressBar->hide();
  btn_CancelSearch = new QPushButton(QStringLiteral("Cancel"), Panel1);
  btn_CancelSearch->setObjectName(QStringLiteral("btn_CancelSearch"));
  btn_CancelSearch->hide();
  connect(btn_CancelSearch, &QPushButton::clicked, this, &TMainForm::btn_CancelSearchClick);
  auto* bottom = new QHBoxLayout(Panel1);
  bottom->setContentsMargins(6, 6, 6, 6);
  bottom->addWidget(ProgressBar1);
  bottom->addWidget(SearchProgressBar, 1);
  bottom->addWidget(btn_CancelSearch);

  layout->addWidget(pnl_Status);
  // The kitchen at a glance: the connection, the queue and a tile per station.
  auto* stationStrip = new TStationStrip(central);
  stationStrip->Watch(*FHost);
  layout->addWidget(stationStrip);
  layout->addWidget(Memo1, 1);
  layout->addWidget(Panel1);
  setCentralWidget(central);

  connect(btn_StartService, &QPushButton::clicked, this, &TMainForm::btn_StartServiceClick);
  connect(btn_StopService, &QPushButton::clicked, this, &TMainForm::btn_StopServiceClick);
  connect(btn_Exit, &QPushButton::clicked, this, &TMainForm::btn_ExitClick);
}

void TMainForm::BuildMenus() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
  Menu_Exit = file->addAction(QStringLiteral("Exit"), this, &TMainForm::Menu_ExitClick);
  QMenu* testing = menuBar()->addMenu(QStringLiteral("Testing"));
  Menu_TestReceipt =
      testing->addAction(QStringLiteral("Print Test Receipt"), this, &TMainForm::Menu_TestingClick);
  Menu_PrintHistory = testing->addAction(QStringLiteral("Print History..."), this,
                                         &TMainForm::Menu_PrintHistoryClick);
  Menu_PrintHistory->setObjectName(QStringLiteral("Menu_PrintHistory"));
  Menu_CheckApiStatus = testing->addAction(QStringLiteral("Check API Status..."), this,
                                           &TMainForm::Menu_CheckApiStatusClick);
  QMenu* settings = menuBar()->addMenu(QStringLiteral("Settings"));
  Menu_DatabaseSettings = settings->addAction(QStringLiteral("Database Connection Settings..."),
                                              this, &TMainForm::Menu_DatabaseSettingsClick);
  settings->addAction(QStringLiteral("Printers..."), this,
                      [this] { ShowPrintersWindow(this, FSettings.FilePath()); });
  QMenu* help = menuBar()->addMenu(QStringLiteral("Help"));
  Menu_About = help->addAction(QStringLiteral("About"), this, &TMainForm::Menu_AboutClick);

  PopupMenu1 = new QMenu(this);
  popup_Show = PopupMenu1->addAction(QStringLiteral("Show"), this, &TMainForm::popup_ShowClick);
  popup_DatabaseSettings = PopupMenu1->addAction(QStringLiteral("Database Connection Settings..."),
                                                 this, &TMainForm::Menu_DatabaseSettingsClick);
  PopupMenu1->addSeparator();
  popup_Exit = PopupMenu1->addAction(QStringLiteral("Exit"), this, &TMainForm::popup_ExitClick);

  Menu_Exit->setObjectName(QStringLiteral("Menu_Exit"));
  Menu_TestReceipt->setObjectName(QStringLiteral("Menu_TestReceipt"));
  Menu_CheckApiStatus->setObjectName(QStringLiteral("Menu_CheckApiStatus"));
  Menu_DatabaseSettings->setObjectName(QStringLiteral("Menu_DatabaseSettings"));
  Menu_About->setObjectName(QStringLiteral("Menu_About"));
  popup_Show->setObjectName(QStringLiteral("popup_Show"));
  popup_DatabaseSettings->setObjectName(QStringLiteral("popup_DatabaseSettings"));
  popup_Exit->setObjectName(QStringLiteral("popup_Exit"));

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    JvTrayIcon1 = new QSystemTrayIcon(windowIcon(), this);
    JvTrayIcon1->setToolTip(QStringLiteral("Printing Server"));
    JvTrayIcon1->setContextMenu(PopupMenu1);
    connect(JvTrayIcon1, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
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
  TPrintingServer& server = FHost->Server();
  TActivityLog& log = server.Log;
  connect(&log, &TActivityLog::LineAdded, this, [this](const QString& text) {
    QString lines = text;
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), '\n');
    Memo1->appendPlainText(lines);
  });
  connect(&log, &TActivityLog::Cleared, Memo1, &QPlainTextEdit::clear);
  connect(&server.Cycle, &TPrintCycle::ProgressChanged, this,
          [this](int position) { ProgressBar1->setValue(qBound(0, position, 5)); });
  connect(&server.Controller, &TServiceController::ButtonsChanged, this,
          [this](bool startEnabled, bool stopEnabled) {
            btn_StartService->setEnabled(startEnabled);
            btn_StopService->setEnabled(stopEnabled);
          });
  connect(&server.Controller, &TServiceController::CloseRequested, this, &QWidget::close);
  connect(&server.Healer, &TSelfHealing::SearchProgress, this,
          [this](const QString& subnet, int scanned, int total) {
            SearchProgressBar->setRange(0, qMax(total, 1));
            SearchProgressBar->setValue(scanned);
            SearchProgressBar->setFormat(
                QStringLiteral("Searching %1 for the database server: %v of %m").arg(subnet));
            ProgressBar1->hide();
            SearchProgressBar->show();
            btn_CancelSearch->setEnabled(true);
            btn_CancelSearch->show();
          });
  connect(&server.Healer, &TSelfHealing::SearchFinished, this, [this] {
    SearchProgressBar->hide();
    btn_CancelSearch->hide();
    ProgressBar1->show();
  });
  connect(&server.Connection, &TDbConnectionControl::BusyChanged, this, [this](bool busy) {
    if (busy) {
      QGuiApplication::setOverrideCursor(Qt::WaitCursor);
      ++FBusyCursors;
    } else if (FBusyCursors > 0) {
      QGuiApplication::restoreOverrideCursor();
      --FBusyCursors;
    }
  });
  bool startEnabled = true;
  bool stopEnabled = false;
  FHost->Call([&] {
    startEnabled = server.Controller.StartEnabled();
    stopEnabled = server.Controller.StopEnabled();
  });
  btn_StartService->setEnabled(startEnabled);
  btn_StopService->setEnabled(stopEnabled);
}

void TMainForm::CreateDataModule() {
  Guarded([this] {
    QString problem;
    FHost->Call([server = &FHost->Server(), &problem] {
      try {
        server->CreateDataModule();
      } catch (const std::exception& error) {
        problem = ExceptionMessage(error);
      }
    });
    if (!problem.isEmpty()) throw EMarjolaError(problem);
    FData.DataModuleCreate();
  });
}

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

void TMainForm::FormShow() {
  // Later showings (a restore from the tray) do nothing.
  if (FUpdateCheckStarted) return;
  FUpdateCheckStarted = true;
  FUpdateCheckPending = true;
  btn_StartService->setEnabled(false);
  FHost->Post([server = &FHost->Server()] { server->Controller.BeginUpdateCheck(); });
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
      &form, {[&form] { form.ClosePos(); }, [&form] { form.UpdateCheckFinished(); }});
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
  FHost->Server().CancelWork();
  FHost->Post([server = &FHost->Server()] { server->Controller.CloseForUpdate(); });
}

void TMainForm::UpdateCheckFinished() {
  FUpdateCheckPending = false;
  FHost->Post([server = &FHost->Server()] { server->Controller.EndUpdateCheck(); });
}

void TMainForm::closeEvent(QCloseEvent* event) {
  QMainWindow::closeEvent(event);
  if (event->isAccepted()) emit Closed();
}

void TMainForm::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange || !isMinimized()) return;
  if (JvTrayIcon1 && JvTrayIcon1->isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) {
    // Hiding inside the state change confuses some window managers; do it right after.
    QTimer::singleShot(0, this, &QWidget::hide);
  }
}

void TMainForm::btn_StartServiceClick() {
  FHost->Post([server = &FHost->Server()] { server->StartCommand(); });
}

void TMainForm::btn_StopServiceClick() {
  FHost->RequestStop();
}

void TMainForm::btn_CancelSearchClick() {
  // Thread-safe: the service thread is busy with the search itself.
  btn_CancelSearch->setEnabled(false);
  FHost->Server().Healer.CancelSearch();
}

void TMainForm::btn_ExitClick() {
  FHost->RequestExit();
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

bool TMainForm::Confirm(const QString& text) {
  return MyMessageDlg(this, text, TMsgDlgType::Confirmation, QMessageBox::Yes | QMessageBox::No, {},
                      QStringLiteral("Confirm")) == QMessageBox::Yes;
}

void TMainForm::Menu_TestingClick() {
  Guarded([this] {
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
  Guarded([this] {
    TDatabaseConnectionSettingsForm form(this, FSettings, &FData, FOptions.SettingsSearch);
    if (ExecModal(form) != QDialog::Accepted) return;
    FHost->Post([server = &FHost->Server()] { server->ApplyDatabaseSettings(); });
  });
}
