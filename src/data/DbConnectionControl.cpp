/*
 * Opens and closes the shared connection with activity-log lines around it. TBusyScope ties one
 * BusyChanged(true) and one BusyChanged(false) to each isConnectDBServer call.
 */
#include "data/DbConnectionControl.h"

#include "core/Errors.h"

namespace {

// Emits the idle signal however the open attempt ends.
class TBusyScope {
 public:
  explicit TBusyScope(TDbConnectionControl& control) : FControl(control) {
    emit FControl.BusyChanged(true);
  }
  // Runs on every exit from isConnectDBServer, the early return and each catch included.
  ~TBusyScope() { emit FControl.BusyChanged(false); }
  TBusyScope(const TBusyScope&) = delete;
  TBusyScope& operator=(const TBusyScope&) = delete;

 private:
  TDbConnectionControl& FControl;
};

}  // namespace

TDbConnectionControl::TDbConnectionControl(TAdoConnection& connection, ILogSink& log,
                                           QObject* parent)
    : QObject(parent), FConnection(connection), FLog(log) {}

bool TDbConnectionControl::isConnectDBServer() {
  const TBusyScope busy(*this);
  // An open connection still gets the busy signal pair, but no log line.
  if (FConnection.Connected()) return true;
  // The most specific kind first: EAdoError is itself a database error.
  try {
    FConnection.Open();
    return true;
  } catch (const EAdoError& error) {
    FLog.WriteToLogFile(QStringLiteral("ADO Database Connection Error\r\n") + error.Message());
  } catch (const EDatabaseError& error) {
    FLog.WriteToLogFile(QStringLiteral("General Database Connection Error \r\n") + error.Message());
  } catch (const std::exception& error) {
    FLog.WriteToLogFile(QStringLiteral("Error Connecting to Database\r\n") +
                        ExceptionMessage(error));
  } catch (...) {
    FLog.WriteToLogFile(QStringLiteral("Error Connecting to Database\r\nUnknown error"));
  }
  return false;
}

void TDbConnectionControl::DisconnectDatabaseServer() {
  FLog.WriteToLogFile(QStringLiteral("Database Disconnected"));
  // Emitted before Close, so slots on a direct connection run while the connection is still open.
  emit Disconnecting();
  FConnection.Close();
}
