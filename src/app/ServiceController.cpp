/*
 * Starts and stops the printing service on the operator's commands. A start connects to the
 * database, runs a network search if that fails, and reads the outlet's settings record. Only then
 * does it start the cycle's timer, and "running" means that timer is active. The Start and Stop
 * states are kept here and reported through ButtonsChanged. An update check holds off starting
 * until it ends.
 */
#include "app/ServiceController.h"

#include "app/ServiceInterfaces.h"
#include "core/Errors.h"
#include "print/ActivityLog.h"
#include "print/PrintCycle.h"

TServiceController::TServiceController(TCollaborators collaborators, QObject* parent)
    : QObject(parent), F(std::move(collaborators)) {}

bool TServiceController::IsRunning() const {
  return F.Cycle.Timer_Printing.isActive();
}

// The signal carries both states and fires only on a change: calling SetStartEnabled(false) twice
// emits once.
void TServiceController::SetStartEnabled(bool enabled) {
  if (FStartEnabled == enabled) return;
  FStartEnabled = enabled;
  emit ButtonsChanged(FStartEnabled, FStopEnabled);
}

void TServiceController::SetStopEnabled(bool enabled) {
  if (FStopEnabled == enabled) return;
  FStopEnabled = enabled;
  emit ButtonsChanged(FStartEnabled, FStopEnabled);
}

// A start is ignored during an update check or after closing for an update. Start is switched off
// before the connection is tried.
void TServiceController::btn_StartServiceClick() {
  if (FUpdateCheckPending || FClosingForUpdate) return;
  SetStartEnabled(false);
  F.Log.ClearScreen();
  F.Log.WriteToLogFile(QStringLiteral("Trying to Start Printing Server"));
  F.Log.WriteToLogFile(QStringLiteral("Trying to Connect to DB Server"));
  if (!F.Session.isConnectDBServer()) {
    F.Log.WriteToLogFile(QStringLiteral(
        "Initial DB connection failed. Initiating automatic LAN discovery on Port 1433..."));
    // After a successful search, the connection is checked again before the start goes on.
    if (F.Healer.AttemptAutoHeal(true) && F.Session.isConnectDBServer()) {
      F.Log.WriteToLogFile(QStringLiteral("Auto-Discovery succeeded! DB connection established."));
    } else {
      SetStartEnabled(true);
      F.Log.WriteToLogFile(QStringLiteral("Could Not Connect to DB Server"));
      // StartFinished(false) is emitted before the question, which may wait for the operator.
      emit StartFinished(false);
      if (F.Dialogs.Confirm(
              QStringLiteral("Unable to connect to SQL Server database.\r\n"
                             "Auto-Discovery was unable to locate the server automatically.\r\n\r\n"
                             "Would you like to open Database Connection Settings now?"))) {
        F.Dialogs.Menu_DatabaseSettingsClick();
      }
      return;
    }
  }
  F.Log.WriteToLogFile(QStringLiteral("Connection to DB Server is Successful"));
  F.Log.WriteToLogFile(QStringLiteral("Trying to Read Settings Record"));
  // ReadSettingsRecord has already disconnected on failure, so only Start is switched back on.
  if (!ReadSettingsRecord()) {
    SetStartEnabled(true);
    emit StartFinished(false);
    return;
  }
  F.Cycle.StartTimer();
  F.Log.WriteToLogFile(QStringLiteral("Timer Enabled. Checking for new orders every >5< seconds"));
  SetStopEnabled(true);
  emit StartFinished(true);
}

bool TServiceController::ReadSettingsRecord() {
  TSqlStatement& settings = F.Statements.POSGeneralSettingsQ;
  try {
    // The statement is closed before binding, so each start runs the query again for the current
    // outlet.
    settings.Close();
    TOrderStatements::BindOutlet(settings, F.Outlet());
    settings.Open();
  } catch (const std::exception& error) {
    // An unreadable settings record (a missing column, a lost connection) ends the start like a
    // missing one, with the reason in the log, so the operator can start again after a fix.
    F.Log.WriteToLogFile(ExceptionMessage(error));
    F.Session.DisconnectDatabaseServer();
    F.Log.WriteToLogFile(QStringLiteral("Reading Settings Failed"));
    F.Log.WriteToLogFile(QStringLiteral("Could Not Start Printing Server"));
    return false;
  }
  // Exactly one record is accepted: no record, or a duplicate for the outlet, ends the start.
  if (settings.RecordCount() != 1) {
    F.Session.DisconnectDatabaseServer();
    F.Log.WriteToLogFile(QStringLiteral("Reading Settings Failed"));
    F.Log.WriteToLogFile(QStringLiteral("Could Not Start Printing Server"));
    return false;
  }
  PrintingOptions = settings.AsString(QStringLiteral("Printing_Options"));
  F.Log.WriteToLogFile(QStringLiteral("Reading Settings Done Successfully"));
  // ScreenOnly also returns false, so the caller re-enables Start and emits StartFinished(false).
  // The "Could Not Start" lines are not written in this case.
  if (PrintingOptions == QLatin1String("ScreenOnly")) {
    F.Log.WriteToLogFile(
        QStringLiteral("Printing Options is >Screen Only<, No Need for Print Server!"));
    F.Session.DisconnectDatabaseServer();
    return false;
  }
  return true;
}

// The timer stops before the database is disconnected, so no cycle starts on a closed connection.
void TServiceController::btn_StopServiceClick() {
  F.Log.WriteToLogFile(QStringLiteral("Stopping Timer"));
  F.Cycle.StopTimer();
  F.Log.WriteToLogFile(QStringLiteral("Timer Stopped"));
  F.Log.WriteToLogFile(QStringLiteral("Disconnecting Database"));
  F.Session.DisconnectDatabaseServer();
  SetStopEnabled(false);
  SetStartEnabled(true);
  F.Log.WriteToLogFile(QStringLiteral("Ready To Start Again"));
}

void TServiceController::btn_ExitClick() {
  btn_StopServiceClick();
  emit CloseRequested();
}

void TServiceController::BeginUpdateCheck() {
  FUpdateCheckPending = true;
  SetStartEnabled(false);
  F.Log.WriteToLogFile(QStringLiteral("Checking for new version"));
}

void TServiceController::EndUpdateCheck() {
  FUpdateCheckPending = false;
  // Start comes back only when the service is not running and no close for an update is under way.
  if (!FClosingForUpdate) SetStartEnabled(!IsRunning());
  F.Log.WriteToLogFile(QStringLiteral("Version check finished; ready to start printing"));
}

void TServiceController::CloseForUpdate() {
  // The flag is set first, so later starts and EndUpdateCheck leave Start off. The timer is
  // stopped directly, so it stays stopped even if btn_StopServiceClick throws. CloseRequested
  // follows either way.
  FClosingForUpdate = true;
  F.Cycle.Timer_Printing.stop();
  try {
    btn_StopServiceClick();
  } catch (const std::exception& error) {
    // The installer is waiting: the window closes whatever the stop did.
    F.Log.WriteToLogFile(ExceptionMessage(error));
  }
  emit CloseRequested();
}
