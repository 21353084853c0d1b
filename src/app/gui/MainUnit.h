#pragma once

#include <QMainWindow>
#include <functional>
#include <memory>

#include "app/gui/DatabaseConnectionSettingsUnit.h"
#include "app/gui/OutletUnit.h"
#include "data/DataUnit1.h"
#include "data/SettingsStore.h"
#include "report/Report.h"
#include "service/KitchenStatus.h"
#include "service/ServiceInterfaces.h"
#include "update/PosUpdateUnit.h"

class IClock;
class ISqlServerFinder;
class ITicketPrinter;
class QAction;
class QFrame;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSystemTrayIcon;
class TMainForm;
class IPrintingService;
class TServiceHost;

struct TMainFormOptions {
  // Empty: the program's folder, the log folder and the settings file of ProgramPaths and
  // TSettingsStore (which honour MARJOLA_LOG_DIR and MARJOLA_SETTINGS_FILE).
  QString ProgramFolder;
  QString LogFolder;
  // The print journal's folder; empty: ProgramPaths::StateFolder().
  QString StateFolder;
  QString SettingsFile;
  const IClock* Clock = nullptr;
  // Takes every ticket instead of the configured printers (tests: a printer double).
  ITicketPrinter* Printer = nullptr;
  // The network searches of self-healing and of the settings dialog; empty: the real ones.
  ISqlServerFinder* Finder = nullptr;
  TSqlServerSearch SettingsSearch;
  // Reads the outlets for the outlet window; empty: the database of the settings file.
  TOutletReader OutletReader;
  // Starts the check for a newer version when the window is first shown. It answers later through
  // UpdatePrompt, ClosePos and UpdateCheckFinished, on the user-interface thread. The program
  // passes TMainForm::StartPosUpdateWorkflow; empty: no check, it counts as finished at once.
  std::function<void(TMainForm&)> StartUpdateCheck;
  // Connects to the service before its first line is logged (the program: every log line to
  // standard error).
  std::function<void(IPrintingService&)> WireService;
};

// The main window: the Start, Stop and Exit buttons, the on-screen log list, the tick display, the
// menus, and the tray icon with its menu. It is a view: the printing server runs on its own
// service thread (TServiceHost) with this window as the operator's side; the window mirrors the
// service controller's button states, the activity log and the print cycle's progress from their
// queued signals, and sends every command as a queued call. A printer that does not answer, a
// login that hangs or a LAN search never stall it. The dialogs read and write the settings file
// through a copy of the data module of their own; the service reads the file again when told.
//
// Nothing raised by a command reaches the event loop: it is shown in an error box.
// User-interface thread only.
class TMainForm : public QMainWindow, private IOperatorDialogs {
  Q_OBJECT

 public:
  explicit TMainForm(const TMainFormOptions& options = {}, QWidget* parent = nullptr);
  ~TMainForm() override;

  // The second half of the start-up: the data module loads the settings, the HTTP clients and
  // the printer are configured.
  void CreateDataModule();

  // The service the window drives.
  IPrintingService& Service();
  // The service's host, for tests that look inside the service.
  TServiceHost& Host() { return *FHost; }

  void btn_StartServiceClick();
  void btn_StopServiceClick();
  // Exit, File > Exit and the tray's Exit: while the service prints, asked first (No is the
  // default); then the service stops and the window closes.
  void btn_ExitClick();
  // Ends the network search for the database server that runs; the service goes on.
  void btn_CancelSearchClick();
  void Menu_ExitClick();
  void popup_ExitClick();
  void popup_ShowClick();
  void Menu_TestingClick();
  void Menu_CheckApiStatusClick();
  void Menu_PrintHistoryClick();
  void Menu_DatabaseSettingsClick() override;
  void Menu_OutletClick();
  void Menu_PrintersClick();
  void Menu_AboutClick();

  // What is still to be set before the service can print, as the next step in words ("Set up
  // the database: Settings > Database Connection Settings..."); empty when nothing is missing.
  QString NextSetupStep() const;
  // The first start's guide: the database, the outlet and the printers windows in turn, each
  // only while what it sets is missing, stopping where the operator cancels. Run once the
  // update check has finished, when something is missing; also by btn_SetUp.
  void RunSetupSteps();

  // What the close box does while the service prints, remembered from the question's "Don't ask
  // again": ask, stop and exit, or go on printing from the tray.
  enum class TCloseBoxAction { Ask, StopAndExit, MinimiseToTray };
  TCloseBoxAction CloseBoxAction() const;
  // The stations the tray last reported failing, and its last notification (title and text).
  const QStringList& FailingStations() const { return FFailingStations; }
  const QString& LastStationAlert() const { return FLastStationAlert; }

  // The update workflow's side. Prompt: true when the operator chose "Upgrade".
  bool UpdatePrompt(const QString& text, bool mandatory);
  // The program must end so that an installer can run: the service stops and the window closes.
  void ClosePos();
  // The check has ended: Start becomes available (unless the program is closing for an update).
  void UpdateCheckFinished();
  // The check could not be carried out: a line in the log and a quiet notice in the bar, no box.
  void UpdateCheckFailed(const QString& message);

  // The real update check: creates the self-update workflow with the window's callbacks, keeps
  // it in FUpdateWorkflow and starts it.
  static void StartPosUpdateWorkflow(TMainForm& form);

  // The update check runs once per run of the program.
  bool FUpdateCheckStarted = false;
  // Held for the life of the window and detached when it goes.
  IPosUpdateWorkflowPtr FUpdateWorkflow;
  // What the window knows of the update check (the controller decides on the service thread).
  bool UpdateCheckPending() const { return FUpdateCheckPending; }

  QFrame* pnl_Status;
  QPushButton* btn_StartService;
  QPushButton* btn_StopService;
  QPushButton* btn_Exit;
  QPlainTextEdit* Memo1;
  QFrame* Panel1;
  QProgressBar* ProgressBar1;
  // Shown while the service searches the network for its database server.
  QProgressBar* SearchProgressBar;
  QPushButton* btn_CancelSearch;
  // Shown while the service cannot print for want of settings: the next step, and a button that
  // opens it.
  QFrame* pnl_Guide;
  QLabel* lbl_NextStep;
  QPushButton* btn_SetUp;
  // Trouble that needs no answer (the update check could not reach the server), in one line.
  QLabel* lbl_Notice;
  QAction* Menu_Exit;
  QAction* Menu_TestReceipt;
  QAction* Menu_CheckApiStatus;
  QAction* Menu_PrintHistory;
  QAction* Menu_DatabaseSettings;
  QAction* Menu_Outlet;
  QAction* Menu_Printers;
  QAction* Menu_About;
  QMenu* PopupMenu1;
  QAction* popup_Show;
  QAction* popup_DatabaseSettings;
  QAction* popup_Outlet;
  QAction* popup_Exit;
  // Null where the desktop has no notification area.
  QSystemTrayIcon* JvTrayIcon1 = nullptr;

 signals:
  // The window has closed (an Exit command, the close box, or closing for an installer): the
  // program ends, also when the window was hidden in the tray at the time.
  void Closed();

 protected:
  // While the service prints, the close box asks first (or does what the operator chose to
  // remember); otherwise, and for the Exit commands, the window closes.
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  bool Confirm(const QString& text) override;
  void FormShow();
  void BuildWindow();
  void BuildMenus();
  void WireServer();
  // The database window; true when it saved.
  bool OpenDatabaseSettings();
  bool OpenOutletWindow();
  void UpdateGuide();
  TCloseBoxAction AskOnClose();
  // Exit while the service prints: true when the operator chose to stop and exit.
  bool ConfirmExit();
  void MinimiseToTray();
  // The tray's icon, tooltip and notifications follow the stations' states.
  void StationsChanged(const TKitchenSnapshot& snapshot);
  // Runs a command; what it raises is shown instead of reaching the event loop.
  void Guarded(const std::function<void()>& command);

  TMainFormOptions FOptions;
  QString FProgramFolder;
  TSettingsStore FSettings;
  TDataModule1 FData;
  std::unique_ptr<TServiceHost> FHost;
  bool FUpdateCheckPending = false;
  TReport rep_Test;
  int FBusyCursors = 0;
  // Set by the Exit commands and the update's close: the window then closes without asking.
  bool FClosingByCommand = false;
  bool FSetupRunning = false;
  QStringList FFailingStations;
  QString FLastStationAlert;
};
