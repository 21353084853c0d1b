#pragma once

#include <QObject>
#include <memory>

#include "app/KitchenStatus.h"
#include "app/MonitoringEndpoint.h"
#include "app/SelfHealing.h"
#include "app/ServiceController.h"
#include "app/ServiceInterfaces.h"
#include "data/DataUnit1.h"
#include "data/DbConnectionControl.h"
#include "data/SettingsStore.h"
#include "print/ActivityLog.h"
#include "print/PrintCycle.h"
#include "print/PrintInterfaces.h"
#include "print/PrintJournal.h"
#include "print/Reprint.h"
#include "print/VoidTickets.h"
#include "printing/TicketPrinter.h"
#include "report/Report.h"

class IClock;

// The printer the settings select, chosen once the settings are loaded. Until then, and when the
// settings select nothing usable, every ticket fails with a message saying so.
class TConfiguredPrinter final : public ITicketPrinter {
 public:
  void Configure(const TDataModule1& data);
  // A printer that takes every ticket instead (tests: a printer double).
  void Override(ITicketPrinter* printer) { FOverride = printer; }
  std::unique_ptr<ITicketJob> Submit(const IReport& preparedReport,
                                     const QString& printerName) override;
  std::unique_ptr<ITicketJob> Resume(const QString& printerName, const QString& reference) override;

 private:
  std::unique_ptr<ITicketPrinter> FPrinter;
  ITicketPrinter* FOverride = nullptr;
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
  // what goes wrong is written to the log.
  void StartCommand();
  void StopCommand();
  void ExitCommand();
  // The database settings were saved by the settings window: they are read again and, while
  // the service runs, the connection is made anew with its log lines.
  void ApplyDatabaseSettings();

  TSettingsStore Settings;
  TActivityLog Log;
  TDataModule1 DataModule1;
  TDbConnectionControl Connection;
  TOrderStatements Statements;
  TReport rep_Check;
  TReport rep_Void;
  TReport rep_Reprint;
  TReport rep_ReprintVoid;
  TConfiguredPrinter Printer;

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

 private:
  bool isConnectDBServer() override;
  void DisconnectDatabaseServer() override;
  bool IsConnected() const override;
  void HandleDatabaseDisconnection() override;
  bool ConnectionAlive() override;
  TOutletIdentity Outlet() const;

  // Set when the connection was given up as lost; the next open says it is back.
  bool FConnectionLost = false;
};
