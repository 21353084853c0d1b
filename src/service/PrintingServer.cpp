/*
 * Builds the printing service from its parts and turns user commands into calls on them. The
 * constructor wires the parts to one data module connection, statement set, log, print journal and
 * clock. The printers and most workers share one stop switch, while reprints have their own, and
 * printer settings are reloaded and the database file checked as each cycle starts.
 * TConfiguredPrinter sends jobs to an override printer when one is set, else to the printer built
 * from current settings, and tells an observer when each submitted ticket begins and ends. Start,
 * stop and exit go through the controller, with failures logged instead of raised.
 */
#include "service/PrintingServer.h"

#include "core/Clock.h"
#include "core/Errors.h"
#include "printers/TicketPrinterFactory.h"
#include "service/ApiConfiguration.h"
#include "service/OutletChoice.h"

// Replaces FPrinter with one built from the data module's current printing values, the fields
// PrinterSettingsOf copies, plus FStop.
void TConfiguredPrinter::Configure(const TDataModule1& data) {
  TPrinterSettings settings;
  settings.Backend = data.Printing_Backend;
  settings.PdfFolder = data.Printing_PdfFolder;
  settings.JobTimeoutSeconds = data.Printing_JobTimeoutSeconds;
  settings.StationPrinters = data.Printing_Printers;
  settings.Stop = FStop;
  FPrinter = CreateTicketPrinter(settings);
}

namespace {

// A job that tells when its wait is over, once, also when it is dropped without a wait.
class TObservedJob final : public ITicketJob {
 public:
  TObservedJob(std::unique_ptr<ITicketJob> job, std::function<void()> ended)
      : FJob(std::move(job)), FEnded(std::move(ended)) {}
  // A job dropped without Wait still reports its end here; End does nothing the second time.
  ~TObservedJob() override { End(); }
  // The guard calls End when Wait returns or throws, so the observer hears the end even when the
  // inner wait ends in an exception.
  void Wait(std::stop_token stop) override {
    struct TEnd {
      TObservedJob& Job;
      ~TEnd() { Job.End(); }
    } end{*this};
    FJob->Wait(std::move(stop));
  }
  bool Done() const override { return FJob->Done(); }
  QString Reference() const override { return FJob->Reference(); }
  bool MayStillPrint() const override { return FJob->MayStillPrint(); }
  bool MayBeUnsent() const override { return FJob->MayBeUnsent(); }
  bool TookPart() const override { return FJob->TookPart(); }
  QString Note() const override { return FJob->Note(); }

 private:
  // The callback is moved out and cleared before it runs, so a second End, even one reached from
  // inside the callback, finds nothing to call.
  void End() {
    if (!FEnded) return;
    const std::function<void()> ended = std::move(FEnded);
    FEnded = nullptr;
    ended();
  }

  std::unique_ptr<ITicketJob> FJob;
  std::function<void()> FEnded;
};

}  // namespace

std::unique_ptr<ITicketJob> TConfiguredPrinter::Observed(
    const QString& printerName, const std::function<std::unique_ptr<ITicketJob>()>& start) {
  // Both callbacks are needed; with either one missing, the job is started and returned unwrapped
  // and nothing is reported.
  if (!FObserver.Began || !FObserver.Ended) return start();
  FObserver.Began(printerName);
  std::unique_ptr<ITicketJob> job;
  try {
    job = start();
  } catch (...) {
    FObserver.Ended(printerName);
    throw;
  }
  // A null job is returned as is, after Ended, so each Began gets exactly one Ended.
  if (!job) {
    FObserver.Ended(printerName);
    return job;
  }
  // The wrapper keeps its own copies of Ended and the printer name, so it can still report after
  // this printer's observer changes.
  return std::make_unique<TObservedJob>(
      std::move(job), [ended = FObserver.Ended, printerName] { ended(printerName); });
}

std::unique_ptr<ITicketJob> TConfiguredPrinter::Submit(const IReport& preparedReport,
                                                       const QString& printerName) {
  return Observed(printerName, [&]() -> std::unique_ptr<ITicketJob> {
    // An override printer takes precedence over the configured one; without either, the submit
    // fails with EPrinterError.
    if (FOverride) return FOverride->Submit(preparedReport, printerName);
    if (!FPrinter)
      throw EPrinterError(
          QStringLiteral("Printer \"%1\": the printing settings are not loaded").arg(printerName));
    return FPrinter->Submit(preparedReport, printerName);
  });
}

// Resumed jobs go straight through, without the observer wrapper, so they are not counted as
// begun.
std::unique_ptr<ITicketJob> TConfiguredPrinter::Resume(const QString& printerName,
                                                       const QString& reference) {
  if (FOverride) return FOverride->Resume(printerName, reference);
  if (!FPrinter)
    throw EPrinterError(
        QStringLiteral("Printer \"%1\": the printing settings are not loaded").arg(printerName));
  return FPrinter->Resume(printerName, reference);
}

namespace {

const IClock& ClockOf(const TPrintingServer::TOptions& options) {
  // Without a clock in the options, the parts use the system clock.
  return options.Clock ? *options.Clock : TSystemClock::Instance();
}

// Entries are kept as long as the logs.
constexpr int KKeepDays = 3;

}  // namespace

TPrintingServer::TPrintingServer(const TOptions& options, QObject* parent)
    : QObject(parent),
      Settings(options.SettingsFile.isEmpty() ? TSettingsStore::DefaultFilePath()
                                              : options.SettingsFile),
      Log(options.LogFolder, ClockOf(options)),
      DataModule1(Settings),
      Connection(DataModule1.ADOConnection1, Log),
      Statements(DataModule1.ADOConnection1),
      rep_Check(ClockOf(options)),
      rep_Void(ClockOf(options)),
      rep_Reprint(ClockOf(options)),
      rep_ReprintVoid(ClockOf(options)),
      // No journal, no printing: a journal that cannot be opened now is tried again by every
      // cycle, which prints nothing until it can be written.
      FJournal(std::make_unique<TPrintJournal>(
          options.StateFolder.isEmpty() ? QString() : TPrintJournal::FileIn(options.StateFolder),
          TPrintJournal::TOpenFailure::Remember)),
      Voids({DataModule1.ADOConnection1, Statements, Log, rep_Void, Printer, *FJournal,
             [this] { return Outlet(); }},
            options.ProgramFolder),
      Cycle(
          {DataModule1.ADOConnection1, Statements, Log, *this, Voids, rep_Check, Printer, *FJournal,
           [this] { return Outlet(); }, [this] { return DataModule1.SQL_LineKeyColumn; },
           [this] { return DataModule1.SQL_HandoverFolder; }},
          options.ProgramFolder),
      Reprinter({rep_Reprint, rep_ReprintVoid, ReprintPrinter, *FJournal, Log, Cycle.Dispatcher()},
                options.ProgramFolder),
      LanFinder(DataModule1),
      Healer(DataModule1, *this, Log, ClockOf(options),
             options.Finder ? *options.Finder : LanFinder),
      Controller(
          {Cycle, Log, Statements, *this, Healer, *options.Dialogs, [this] { return Outlet(); }}),
      KitchenStatus({DataModule1, Log, *FJournal, Cycle, Controller, Connection, Healer},
                    ClockOf(options)),
      Monitoring(KitchenStatus, Log),
      WebConsole({Log, Monitoring, KitchenStatus, ClockOf(options)}),
      FStateFolder(options.StateFolder) {
  WebConsole.SetService(options.Service);
  // Printer, rep_Check, rep_Void, Healer and Controller share FServiceStop, so CancelWork reaches
  // them all; ReprintPrinter has FReprintStop, which CancelWork leaves alone.
  Printer.Override(options.Printer);
  Printer.SetStopSwitch(&FServiceStop);
  ReprintPrinter.Override(options.Printer);
  ReprintPrinter.SetStopSwitch(&FReprintStop);
  rep_Check.SetStopSwitch(&FServiceStop);
  rep_Void.SetStopSwitch(&FServiceStop);
  // The LAN finder gets a function rather than a token, so it receives the healer's current search
  // token each time it asks.
  LanFinder.SetStopSource([this] { return Healer.SearchStopToken(); });
  Healer.SetStopSwitch(&FServiceStop);
  Controller.SetStopSwitch(&FServiceStop);
  // The tickets with their printers, for /health when a printer holds the service up.
  const TConfiguredPrinter::TTicketObserver observer{
      [this](const QString& station) { Monitoring.TicketBegan(station); },
      [this](const QString& station) { Monitoring.TicketEnded(station); }};
  // Both printers report to the same Monitoring counts.
  Printer.SetObserver(observer);
  ReprintPrinter.SetObserver(observer);
  // Printers saved in the printer window apply from the next cycle; a database file replaced
  // under the connection is connected to anew before the cycle looks at the connection.
  connect(&Cycle, &TPrintCycle::CycleStarting, this, [this] {
    ApplyPrinterSettings();
    NoticeReplacedDatabaseFile();
  });
}

bool TPrintingServer::ApplyPrinterSettings() {
  QStringList warnings;
  // When the reload fails, both printers keep their current configuration, nothing is logged and
  // KitchenStatus is not told.
  if (!DataModule1.ReloadPrinterSettings(&warnings)) return false;
  Printer.Configure(DataModule1);
  ReprintPrinter.Configure(DataModule1);
  for (const QString& warning : std::as_const(warnings)) Log.WriteToLogFile(warning);
  KitchenStatus.PrintersChanged();
  return true;
}

// The statements are members declared after the data module, so they go before its connection.
TPrintingServer::~TPrintingServer() = default;

// Old logs are deleted before the launch line is written; the journal's notices and any open
// failure follow that line.
void TPrintingServer::FormCreate() {
  Log.ClearScreen();
  Log.EnsureFolder();
  Log.DeleteOldLogs(KKeepDays);
  Log.WriteToLogFile(QStringLiteral("Printing Server Launched"));
  for (const QString& notice : FJournal->TakeNotices()) Log.WriteToLogFile(notice);
  if (!FJournal->Problem().isEmpty()) Log.WriteToLogFile(FJournal->Problem());
}

// Printers are configured only after the data module has loaded its settings, and the load
// warnings are logged before anything else is set up from it.
void TPrintingServer::CreateDataModule() {
  DataModule1.DataModuleCreate();
  for (const QString& warning : std::as_const(DataModule1.LoadWarnings))
    Log.WriteToLogFile(warning);
  SetupApiConfiguration(DataModule1);
  Printer.Configure(DataModule1);
  ReprintPrinter.Configure(DataModule1);
  Monitoring.Apply(TMonitoringSettings::Read(Settings));
  WebConsole.Apply(TWebConsoleSettings::Read(Settings), Settings.FilePath(), FStateFolder);
}

void TPrintingServer::StartCommand() {
  // The outlet check is skipped while the controller runs or an update is pending or closing, so
  // those states reach btn_StartServiceClick unchanged.
  if (!Controller.IsRunning() && !Controller.UpdateCheckPending() &&
      !Controller.ClosingForUpdate()) {
    // The outlet may have been chosen (or the file edited) since the program started.
    ReloadOutlet();
    if (OutletMissing(Outlet())) {
      Log.WriteToLogFile(QStringLiteral(
          "Could Not Start Printing Server: no outlet is chosen (Settings > Outlet...)"));
      return;
    }
  }
  // The stop switch is renewed so a stop requested by an earlier CancelWork does not cut the new
  // run; the connection gets the new token.
  FServiceStop.Renew();
  DataModule1.ADOConnection1.SetStopToken(FServiceStop.Token());
  // The printers as saved now, before the stations are first shown with theirs.
  if (!Controller.IsRunning()) ApplyPrinterSettings();
  try {
    Controller.btn_StartServiceClick();
  } catch (const std::exception& error) {
    Log.WriteToLogFile(ExceptionMessage(error));
  }
}

void TPrintingServer::CancelWork() {
  // The stop is requested before the waits are cancelled; the reprint switch is not touched, so
  // reprints go on.
  FServiceStop.RequestStop();
  Cycle.CancelPrinterWaits();
}

void TPrintingServer::StopCommand() {
  try {
    Controller.btn_StopServiceClick();
  } catch (const std::exception& error) {
    Log.WriteToLogFile(ExceptionMessage(error));
  }
}

void TPrintingServer::ExitCommand() {
  try {
    Controller.btn_ExitClick();
  } catch (const std::exception& error) {
    Log.WriteToLogFile(ExceptionMessage(error));
    // Exit still happens when btn_ExitClick throws: the close is requested directly after logging.
    emit Controller.CloseRequested();
  }
}

void TPrintingServer::ApplyDatabaseSettings() {
  DataModule1.ReloadDatabaseConfiguration();
  Log.WriteToLogFile(QStringLiteral("Database settings updated. New target: ") +
                     DataModule1.SQL_Source);
  // The connection is reset only while the controller offers Stop; otherwise the reloaded settings
  // wait for the next connection.
  if (!Controller.StopEnabled()) return;
  try {
    Connection.DisconnectDatabaseServer();
  } catch (const std::exception& error) {
    Log.WriteToLogFile(ExceptionMessage(error));
  }
  // The line logged depends on what Connection.isConnectDBServer reports after the disconnect.
  if (Connection.isConnectDBServer()) {
    Log.WriteToLogFile(QStringLiteral("Reconnected successfully to DB Server"));
  } else {
    Log.WriteToLogFile(QStringLiteral("Failed to reconnect to DB Server with updated settings"));
  }
}

void TPrintingServer::ApplyOutletSettings() {
  // While the service runs, the stored choice is only logged, and the data module keeps the outlet
  // the service started with.
  if (Controller.IsRunning()) {
    Log.WriteToLogFile(QStringLiteral("Outlet chosen: %1; it applies when the service starts "
                                      "again (Stop, then Start)")
                           .arg(OutletText(StoredOutlet(Settings).value_or(TOutletIdentity()))));
    return;
  }
  ReloadOutlet();
  Log.WriteToLogFile(QStringLiteral("Outlet chosen: %1").arg(OutletText(Outlet())));
}

void TPrintingServer::ReloadOutlet() {
  // A file that cannot be read now keeps the identity the service has.
  const std::optional<TOutletIdentity> stored = StoredOutlet(Settings);
  // Values absent from the document come through as empty texts and replace the current ones.
  if (!stored) return;
  const TOutletIdentity& outlet = *stored;
  DataModule1.Customer_ID = outlet.Customer_ID;
  DataModule1.Restaurant_ID = outlet.Restaurant_ID;
  DataModule1.Outlet_ID = outlet.Outlet_ID;
}

void TPrintingServer::NoticeReplacedDatabaseFile() {
  TAdoConnection& connection = DataModule1.ADOConnection1;
  // A disconnected service, or an empty change text, means there is nothing to do.
  if (!connection.Connected()) return;
  const QString change = connection.EmbeddedFileChange();
  if (change.isEmpty()) return;
  Log.WriteToLogFile(QStringLiteral("The database file %1 %2 while the service ran; the service "
                                    "connects to the file there now and checks it again")
                         .arg(connection.Target().Source, change));
  try {
    // Disconnecting leaves the reconnect to the cycle's own connection check, as the log line
    // says.
    Connection.DisconnectDatabaseServer();
  } catch (const std::exception& error) {
    Log.WriteToLogFile(ExceptionMessage(error));
  }
}

// The identity the service works with is the one held in the data module, not the settings file.
TOutletIdentity TPrintingServer::Outlet() const {
  return {DataModule1.Customer_ID, DataModule1.Restaurant_ID, DataModule1.Outlet_ID};
}

bool TPrintingServer::isConnectDBServer() {
  const bool connected = Connection.isConnectDBServer();
  // FConnectionLost is set by HandleDatabaseDisconnection, so the first successful check after a
  // loss logs the restore, and only once.
  if (connected && FConnectionLost) {
    FConnectionLost = false;
    Log.WriteToLogFile(QStringLiteral("Connection to DB Server restored"));
  }
  return connected;
}

void TPrintingServer::DisconnectDatabaseServer() {
  Connection.DisconnectDatabaseServer();
}

// Uses the connection's own flag, with no round trip; ConnectionAlive pings the server instead.
bool TPrintingServer::IsConnected() const {
  return DataModule1.ADOConnection1.Connected();
}

QString TPrintingServer::DatabaseKindName() const {
  return ::DatabaseKindName(DataModule1.DatabaseTarget().Driver);
}

QString TPrintingServer::EmbeddedDatabaseFile() const {
  const TDbTarget target = DataModule1.DatabaseTarget();
  // Empty for server databases.
  return target.IsEmbedded() ? target.Source : QString();
}

void TPrintingServer::HandleDatabaseDisconnection() {
  FConnectionLost = true;
  Healer.HandleDatabaseDisconnection();
}

bool TPrintingServer::ConnectionAlive() {
  return DataModule1.ADOConnection1.Ping();
}
