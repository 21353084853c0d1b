#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "core/StopSwitch.h"
#include "data/DataUnit1.h"
#include "data/DbConnectionControl.h"
#include "data/SettingsStore.h"
#include "engine/ActivityLog.h"
#include "engine/PrintCycle.h"
#include "engine/PrintInterfaces.h"
#include "engine/PrintJournal.h"
#include "engine/Reprint.h"
#include "engine/VoidTickets.h"
#include "printers/TicketPrinter.h"
#include "report/Report.h"
#include "service/KitchenStatus.h"
#include "service/MonitoringEndpoint.h"
#include "service/SelfHealing.h"
#include "service/ServiceController.h"
#include "service/ServiceInterfaces.h"
#include "service/WebConsole.h"

class IClock;
class IPrintingService;

// The printer the settings select, chosen once the settings are loaded. Until then, and when the
// settings select nothing usable, every ticket fails with a message saying so.
class TConfiguredPrinter final : public ITicketPrinter {
 public:
  // Told when a ticket goes to a station's printer and when its wait has ended, on whatever
  // thread submits or waits (the worker pool waits too): for status displays.
  struct TTicketObserver {
    std::function<void(const QString& printerName)> Began;
    std::function<void(const QString& printerName)> Ended;
  };

  void Configure(const TDataModule1& data);
  // A printer that takes every ticket instead (tests: a printer double).
  void Override(ITicketPrinter* printer) { FOverride = printer; }
  // The service's stop, which ends a printer's submission under way.
  void SetStopSwitch(const TStopSwitch* stop) { FStop = stop; }
  void SetObserver(TTicketObserver observer) { FObserver = std::move(observer); }
  std::unique_ptr<ITicketJob> Submit(const IReport& preparedReport,
                                     const QString& printerName) override;
  std::unique_ptr<ITicketJob> Resume(const QString& printerName, const QString& reference) override;

 private:
  std::unique_ptr<ITicketJob> Observed(const QString& printerName,
                                       const std::function<std::unique_ptr<ITicketJob>()>& start);

  std::unique_ptr<ITicketPrinter> FPrinter;
  ITicketPrinter* FOverride = nullptr;
  const TStopSwitch* FStop = nullptr;
  TTicketObserver FObserver;
};

// The object graph of the printing server without any window: the settings, the activity log,
// the data module with the shared connection, the order statements, the report objects, the
// printer, the print journal, the print cycle with its void step, reprints, self-healing and
// service control. The desktop window and the headless runner both run one on a service thread
// of its own (TServiceHost) and only wire it to their surroundings.
// Lives on the service thread: created, used and destroyed there.
class TPrintingServer : public QObject, private IDatabaseSession, private IConnectionKeeper {
  Q_OBJECT

 public:
  struct TOptions {
    // The folder whose Reports/ holds the templates.
    QString ProgramFolder;
    QString LogFolder;
    // Where the print journal is kept; empty: in memory only (tests that do not restart).
    QString StateFolder;
    QString SettingsFile;
    const IClock* Clock = nullptr;
    IOperatorDialogs* Dialogs = nullptr;
    // The search for a moved server; the real one when empty.
    ISqlServerFinder* Finder = nullptr;
    // Takes every ticket instead of the printers the settings select (tests only).
    ITicketPrinter* Printer = nullptr;
    // The face the service is driven through (its host), which the web console's reprints and
    // test prints go through; none in tests that build a server alone.
    IPrintingService* Service = nullptr;
  };

  explicit TPrintingServer(const TOptions& options, QObject* parent = nullptr);
  ~TPrintingServer() override;

  // What creating the main window does: an empty list, the log folder, old logs and old journal
  // entries deleted, "Printing Server Launched".
  void FormCreate();
  // Creating the data module: the settings are loaded, the HTTP clients configured and the
  // printer chosen.
  void CreateDataModule();

  // The operator's commands, as the window and the headless runner send them. They never raise:
  // what goes wrong is written to the log. A start renews the service's stop.
  void StartCommand();
  void StopCommand();
  void ExitCommand();
  // The database settings were saved by the settings window: they are read again and, while
  // the service runs, the connection is made anew with its log lines.
  void ApplyDatabaseSettings();
  // The outlet was chosen in the outlet window: a stopped service takes it at once, a running
  // one at its next start (its claim and its cycle belong to the outlet it started with).
  void ApplyOutletSettings();

  // Requests the service's stop: every wait of the service ends within about a second (printers,
  // logins, statements, the LAN search, name lookups) and no new work begins (no healing, no
  // further order) until the next start. The stop command itself follows on the service thread.
  // Thread-safe: called from the window's thread or a signal's.
  void CancelWork();
  const TStopSwitch& ServiceStop() const { return FServiceStop; }
  // Reprints asked for in the history window have a cancellation of their own: a Stop of the
  // service does not end them (a reprint after Stop must print), only the end of the program or
  // an explicit cancel. Thread-safe.
  void CancelReprints() { FReprintStop.RequestStop(); }
  std::stop_token ReprintStopToken() const { return FReprintStop.Token(); }
  // Reads the printer settings again and gives them to the service's printers; false when
  // nothing changed. Warnings about values it cannot use go to the log.
  bool ApplyPrinterSettings();

  TSettingsStore Settings;

 private:
  // Declared before everything that takes their tokens.
  TStopSwitch FServiceStop;
  TStopSwitch FReprintStop;

 public:
  TActivityLog Log;
  TDataModule1 DataModule1;
  TDbConnectionControl Connection;
  TOrderStatements Statements;
  TReport rep_Check;
  TReport rep_Void;
  TReport rep_Reprint;
  TReport rep_ReprintVoid;
  TConfiguredPrinter Printer;
  // The same printers for reprints, whose waits answer FReprintStop instead of the service's.
  TConfiguredPrinter ReprintPrinter;

 private:
  std::unique_ptr<TPrintJournal> FJournal;

 public:
  TPrintJournal& Journal() { return *FJournal; }
  TVoidTickets Voids;
  TPrintCycle Cycle;
  TReprint Reprinter;
  TLanSqlServerFinder LanFinder;
  TSelfHealing Healer;
  TServiceController Controller;
  // The kitchen at a glance, for the window's status strip and the monitoring endpoint, which
  // listens once the settings are loaded.
  TKitchenStatus KitchenStatus;
  TMonitoringEndpoint Monitoring;
  // The kitchen for a browser, from the monitoring's copies; listens once the settings are loaded
  // and a user has a password.
  TWebConsole WebConsole;

 private:
  bool isConnectDBServer() override;
  void DisconnectDatabaseServer() override;
  bool IsConnected() const override;
  QString DatabaseKindName() const override;
  QString EmbeddedDatabaseFile() const override;
  void HandleDatabaseDisconnection() override;
  bool ConnectionAlive() override;
  TOutletIdentity Outlet() const;
  // Takes the outlet identity from the settings file again.
  void ReloadOutlet();
  // At every cycle: when the embedded database's path leads to another file than the one open
  // (a backup renamed over it), says so and closes the connection, so that the cycle connects to
  // the file there now and checks it again.
  void NoticeReplacedDatabaseFile();

  // Set when the connection was given up as lost; the next open says it is back.
  bool FConnectionLost = false;
  // Where the service keeps its files (the web console's certificate); empty in tests.
  QString FStateFolder;
};
