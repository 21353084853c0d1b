/*
 * Wires the printing server's members together and runs its start-up steps. TConfiguredPrinter
 * holds the ticket printer built from the data module's printing settings. The server's connection
 * methods hand over to the connection control and to self-healing.
 */
#include "app/PrintingServer.h"

#include "app/ApiConfiguration.h"
#include "core/Clock.h"
#include "core/Errors.h"
#include "printing/TicketPrinterFactory.h"

// Each call builds a new printer from the three printing settings and replaces the one built
// before.
void TConfiguredPrinter::Configure(const TDataModule1& data) {
  TPrinterSettings settings;
  settings.Backend = data.Printing_Backend;
  settings.PdfFolder = data.Printing_PdfFolder;
  settings.JobTimeoutSeconds = data.Printing_JobTimeoutSeconds;
  FPrinter = CreateTicketPrinter(settings);
}

// Until Configure has run, FPrinter is empty and the ticket fails with an EPrinterError naming the
// printer.
void TConfiguredPrinter::PrintTicket(const IReport& preparedReport, const QString& printerName) {
  if (!FPrinter)
    throw EPrinterError(
        QStringLiteral("Printer \"%1\": the printing settings are not loaded").arg(printerName));
  FPrinter->PrintTicket(preparedReport, printerName);
}

// Members are built in declaration order, so LanFinder exists before Healer may take it. The
// outlet lambdas read the data module at each call, so IDs loaded later by CreateDataModule are
// seen. options.Dialogs is dereferenced here and must be set.
TPrintingServer::TPrintingServer(const TOptions& options, QObject* parent)
    : QObject(parent),
      Settings(options.SettingsFile.isEmpty() ? TSettingsStore::DefaultFilePath()
                                              : options.SettingsFile),
      Log(options.LogFolder, options.Clock ? *options.Clock : TSystemClock::Instance()),
      DataModule1(Settings),
      Connection(DataModule1.ADOConnection1, Log),
      Statements(DataModule1.ADOConnection1),
      rep_Check(options.Clock ? *options.Clock : TSystemClock::Instance()),
      rep_Void(options.Clock ? *options.Clock : TSystemClock::Instance()),
      Voids({DataModule1.ADOConnection1, Statements, Log, rep_Void, Printer,
             [this] { return Outlet(); }},
            options.ProgramFolder),
      Cycle({DataModule1.ADOConnection1, Statements, Log, *this, Voids, rep_Check, Printer,
             [this] { return Outlet(); }},
            options.ProgramFolder),
      LanFinder(DataModule1),
      Healer(DataModule1, *this, Log, options.Clock ? *options.Clock : TSystemClock::Instance(),
             options.Finder ? *options.Finder : LanFinder),
      Controller(
          {Cycle, Log, Statements, *this, Healer, *options.Dialogs, [this] { return Outlet(); }}) {}

// The statements are members declared after the data module, so they go before its connection.
TPrintingServer::~TPrintingServer() = default;

// The log folder is made sure of before old logs are deleted and the launch line is written.
void TPrintingServer::FormCreate() {
  Log.ClearScreen();
  Log.EnsureFolder();
  Log.DeleteOldLogs(3);
  Log.WriteToLogFile(QStringLiteral("Printing Server Launched"));
}

// The settings are loaded first, because the API configuration and the printer read them
// afterwards.
void TPrintingServer::CreateDataModule() {
  DataModule1.DataModuleCreate();
  SetupApiConfiguration(DataModule1);
  Printer.Configure(DataModule1);
}

TOutletIdentity TPrintingServer::Outlet() const {
  return {DataModule1.Customer_ID, DataModule1.Restaurant_ID, DataModule1.Outlet_ID};
}

bool TPrintingServer::isConnectDBServer() {
  return Connection.isConnectDBServer();
}

void TPrintingServer::DisconnectDatabaseServer() {
  Connection.DisconnectDatabaseServer();
}

void TPrintingServer::HandleDatabaseDisconnection() {
  Healer.HandleDatabaseDisconnection();
}
