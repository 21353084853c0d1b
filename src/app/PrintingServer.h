#pragma once

#include <QObject>
#include <memory>

#include "app/SelfHealing.h"
#include "app/ServiceController.h"
#include "app/ServiceInterfaces.h"
#include "data/DataUnit1.h"
#include "data/DbConnectionControl.h"
#include "data/SettingsStore.h"
#include "print/ActivityLog.h"
#include "print/PrintCycle.h"
#include "print/PrintInterfaces.h"
#include "print/VoidTickets.h"
#include "printing/TicketPrinter.h"
#include "report/Report.h"

class IClock;

// The printer the settings select, chosen once the settings are loaded. Until then, and when the
// settings select nothing usable, every ticket fails with a message saying so.
class TConfiguredPrinter final : public ITicketPrinter {
 public:
  void Configure(const TDataModule1& data);
  void PrintTicket(const IReport& preparedReport, const QString& printerName) override;

 private:
  std::unique_ptr<ITicketPrinter> FPrinter;
};

// The object graph of the printing server without any window: the settings, the activity log,
// the data module with the shared connection, the order statements, the report objects, the
// printer, the print cycle with its void step, self-healing and service control. The desktop
// window and the headless runner both build one and only wire it to their surroundings.
// User-interface thread only.
class TPrintingServer : public QObject, private IDatabaseSession, private IConnectionKeeper {
  Q_OBJECT

 public:
  struct TOptions {
    // The folder whose Reports/ holds the templates (the program's folder).
    QString ProgramFolder;
    QString LogFolder;
    QString SettingsFile;
    const IClock* Clock = nullptr;
    IOperatorDialogs* Dialogs = nullptr;
    // The search for a moved server; the real one when empty.
    ISqlServerFinder* Finder = nullptr;
  };

  explicit TPrintingServer(const TOptions& options, QObject* parent = nullptr);
  ~TPrintingServer() override;

  // What creating the main window does: an empty list, the log folder, old logs deleted,
  // "Printing Server Launched".
  void FormCreate();
  // Creating the data module: the settings are loaded, the HTTP clients configured and the
  // printer chosen.
  void CreateDataModule();

  TSettingsStore Settings;
  TActivityLog Log;
  TDataModule1 DataModule1;
  TDbConnectionControl Connection;
  TOrderStatements Statements;
  TReport rep_Check;
  TReport rep_Void;
  TConfiguredPrinter Printer;
  TVoidTickets Voids;
  TPrintCycle Cycle;
  TLanSqlServerFinder LanFinder;
  TSelfHealing Healer;
  TServiceController Controller;

 private:
  bool isConnectDBServer() override;
  void DisconnectDatabaseServer() override;
  void HandleDatabaseDisconnection() override;
  TOutletIdentity Outlet() const;
};
