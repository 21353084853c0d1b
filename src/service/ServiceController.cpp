/*
 * Drives the printing service's start and stop over the collaborators it is given. A start
 * connects to the database, falls back to the healer's LAN search when that fails, reads the
 * outlet's single settings record, and only then starts the print cycle's timer. The Start and
 * Stop states are held in two flags, and each real change is emitted once through ButtonsChanged,
 * while StartFinished reports how every start that gets under way ended. Between slow steps the
 * stop switch is checked, so a start overtaken by a stop ends quietly and disconnects what it had
 * opened. The update-check flags refuse a start while the check runs and for good once the program
 * closes for an installer.
 */
#include "service/ServiceController.h"

#include "core/Errors.h"
#include "engine/ActivityLog.h"
#include "engine/PrintCycle.h"
#include "service/ServiceInterfaces.h"

TServiceController::TServiceController(TCollaborators collaborators, QObject* parent)
    : QObject(parent), FParts(std::move(collaborators)) {}

// Running means the cycle's scheduler is active, not that Stop is enabled; EndUpdateCheck uses
// this to enable Start only when no timer runs.
bool TServiceController::IsRunning() const {
  return FParts.Cycle.Scheduler.Active();
}

void TServiceController::SetStartEnabled(bool enabled) {
  // A call that changes nothing emits nothing. For example, btn_StopServiceClick on a service that
  // never started sets Stop to false and Start to true, both unchanged, so no ButtonsChanged is
  // sent.
  if (FStartEnabled == enabled) return;
  FStartEnabled = enabled;
  emit ButtonsChanged(FStartEnabled, FStopEnabled);
}

void TServiceController::SetStopEnabled(bool enabled) {
  if (FStopEnabled == enabled) return;
  FStopEnabled = enabled;
  emit ButtonsChanged(FStartEnabled, FStopEnabled);
}

void TServiceController::btn_StartServiceClick() {
  // This refusal emits no StartFinished and changes no button.
  if (FUpdateCheckPending || FClosingForUpdate) return;
  // Start is disabled before the first step that can wait, so a second click cannot begin a second
  // start while this one connects or searches.
  SetStartEnabled(false);
  FParts.Log.ClearScreen();
  FParts.Log.WriteToLogFile(QStringLiteral("Trying to Start Printing Server"));
  FParts.Log.WriteToLogFile(QStringLiteral("Trying to Connect to DB Server"));
  if (!FParts.Session.isConnectDBServer()) {
    if (Stopping()) return EndStartForStop();
    FParts.Log.WriteToLogFile(QStringLiteral(
        "Initial DB connection failed. Initiating automatic LAN discovery on Port 1433..."));
    // Success needs both: the healer reporting success and the session then connected.
    if (FParts.Healer.AttemptAutoHeal(true) && FParts.Session.isConnectDBServer()) {
      FParts.Log.WriteToLogFile(
          QStringLiteral("Auto-Discovery succeeded! DB connection established."));
    } else {
      if (Stopping()) return EndStartForStop();
      // The button and StartFinished are settled before the question is asked, so the window's
      // state is right while the operator decides.
      SetStartEnabled(true);
      FParts.Log.WriteToLogFile(QStringLiteral("Could Not Connect to DB Server"));
      emit StartFinished(false);
      // Named as the settings name it: a PostgreSQL server is no SQL Server, and a database
      // file is looked for by nobody.
      const QString file = FParts.Session.EmbeddedDatabaseFile();
      // An empty embedded file name selects the server message with the database kind's name; a
      // non-empty one names the file instead.
      const QString question =
          file.isEmpty() ? QStringLiteral(
                               "Unable to connect to %1 database.\r\n"
                               "Auto-Discovery was unable to locate the server automatically."
                               "\r\n\r\nWould you like to open Database Connection Settings now?")
                               .arg(FParts.Session.DatabaseKindName())
                         : QStringLiteral(
                               "Unable to open the embedded database file %1.\r\n\r\n"
                               "Would you like to open Database Connection Settings now?")
                               .arg(file);
      if (FParts.Dialogs.Confirm(question)) {
        FParts.Dialogs.Menu_DatabaseSettingsClick();
      }
      return;
    }
  }
  // A stop that arrived while the connection succeeded closes the connection this start opened.
  if (Stopping()) {
    FParts.Session.DisconnectDatabaseServer();
    return EndStartForStop();
  }
  FParts.Log.WriteToLogFile(QStringLiteral("Connection to DB Server is Successful"));
  FParts.Log.WriteToLogFile(QStringLiteral("Trying to Read Settings Record"));
  // On every false result, including ScreenOnly, ReadSettingsRecord has already disconnected and
  // written its reason.
  if (!ReadSettingsRecord()) {
    if (Stopping()) return EndStartForStop();
    SetStartEnabled(true);
    emit StartFinished(false);
    return;
  }
  if (Stopping()) {
    FParts.Session.DisconnectDatabaseServer();
    return EndStartForStop();
  }
  // Stop is enabled only after the timer runs, and Start stays disabled until a stop.
  FParts.Cycle.StartTimer();
  FParts.Log.WriteToLogFile(
      QStringLiteral("Timer Enabled. Checking for new orders every >5< seconds"));
  SetStopEnabled(true);
  emit StartFinished(true);
}

void TServiceController::EndStartForStop() {
  FParts.Log.WriteToLogFile(QStringLiteral("Start abandoned: the service was asked to stop"));
  SetStartEnabled(true);
  emit StartFinished(false);
}

// The outlet is bound anew on each start from the Outlet function, so changed outlet values take
// effect at the next start.
bool TServiceController::ReadSettingsRecord() {
  TSqlStatement& settings = FParts.Statements.POSGeneralSettingsQ;
  try {
    // Closing first lets the statement reopen with the new binding when a previous start left it
    // open.
    settings.Close();
    TOrderStatements::BindOutlet(settings, FParts.Outlet());
    settings.Open();
  } catch (const std::exception& error) {
    // An unreadable settings record (a missing column, a lost connection) ends the start like a
    // missing one, with the reason in the log, so the operator can start again after a fix.
    FParts.Log.WriteToLogFile(ExceptionMessage(error));
    FParts.Session.DisconnectDatabaseServer();
    FParts.Log.WriteToLogFile(QStringLiteral("Reading Settings Failed"));
    FParts.Log.WriteToLogFile(QStringLiteral("Could Not Start Printing Server"));
    return false;
  }
  // Zero records and several records are refused alike. A wrong Outlet_ID, for example, logs
  // "holds 0 settings records".
  if (settings.RecordCount() != 1) {
    FParts.Session.DisconnectDatabaseServer();
    // Which outlet was looked for, and where its identity comes from, so the administrator knows
    // which value to correct.
    const TOutletIdentity outlet = FParts.Outlet();
    FParts.Log.WriteToLogFile(
        QStringLiteral("Reading Settings Failed: the database holds %1 settings records "
                       "(POSGeneralSettings) for Customer_ID \"%2\", Restaurant_ID \"%3\", "
                       "Outlet_ID \"%4\" (the values under the Printing Server key of the "
                       "settings file); it needs exactly one")
            .arg(QString::number(settings.RecordCount()), outlet.Customer_ID, outlet.Restaurant_ID,
                 outlet.Outlet_ID));
    FParts.Log.WriteToLogFile(QStringLiteral("Could Not Start Printing Server"));
    return false;
  }
  // PrintingOptions is kept even when the ScreenOnly branch below then refuses the start.
  PrintingOptions = settings.AsString(QStringLiteral("Printing_Options"));
  FParts.Log.WriteToLogFile(QStringLiteral("Reading Settings Done Successfully"));
  if (PrintingOptions == QLatin1String("ScreenOnly")) {
    FParts.Log.WriteToLogFile(
        QStringLiteral("Printing Options is >Screen Only<, No Need for Print Server!"));
    FParts.Session.DisconnectDatabaseServer();
    return false;
  }
  return true;
}

// Each step runs whether or not a timer runs. Afterwards Stop is disabled and Start enabled,
// unless a start is being refused for an update.
void TServiceController::btn_StopServiceClick() {
  FParts.Log.WriteToLogFile(QStringLiteral("Stopping Timer"));
  FParts.Cycle.StopTimer();
  FParts.Log.WriteToLogFile(QStringLiteral("Timer Stopped"));
  FParts.Log.WriteToLogFile(QStringLiteral("Disconnecting Database"));
  FParts.Session.DisconnectDatabaseServer();
  SetStopEnabled(false);
  SetStartEnabled(true);
  FParts.Log.WriteToLogFile(QStringLiteral("Ready To Start Again"));
}

void TServiceController::btn_ExitClick() {
  btn_StopServiceClick();
  emit CloseRequested();
}

void TServiceController::BeginUpdateCheck() {
  FUpdateCheckPending = true;
  SetStartEnabled(false);
  FParts.Log.WriteToLogFile(QStringLiteral("Checking for new version"));
}

void TServiceController::EndUpdateCheck() {
  FUpdateCheckPending = false;
  // After CloseForUpdate, Start stays disabled even when the check ends later.
  if (!FClosingForUpdate) SetStartEnabled(!IsRunning());
  FParts.Log.WriteToLogFile(QStringLiteral("Version check finished; ready to start printing"));
}

void TServiceController::CloseForUpdate() {
  // The flag is set first, so any start that arrives from now on is refused at its first line.
  FClosingForUpdate = true;
  FParts.Cycle.Scheduler.Stop();
  // The catch makes sure CloseRequested is emitted even when stopping throws.
  try {
    btn_StopServiceClick();
  } catch (const std::exception& error) {
    // The installer is waiting: the window closes whatever the stop did.
    FParts.Log.WriteToLogFile(ExceptionMessage(error));
  }
  emit CloseRequested();
}
