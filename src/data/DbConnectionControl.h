#pragma once

#include <QObject>

#include "core/LogSink.h"
#include "data/AdoConnection.h"

// Opens and closes the shared connection on behalf of the printing server, with the activity log's
// lines: isConnectDBServer opens lazily and never raises, logging one line by the kind of error;
// DisconnectDatabaseServer logs "Database Disconnected" and closes.
//
// BusyChanged(true) comes before every open attempt and BusyChanged(false) after it, on every
// path; the window, which gets the signal queued, shows its database-wait cursor in between.
//
// Lives on the service thread, with the connection.
class TDbConnectionControl : public QObject {
  Q_OBJECT

 public:
  TDbConnectionControl(TAdoConnection& connection, ILogSink& log, QObject* parent = nullptr);

  // True when the connection is open on return. An open connection is left as it is, without a
  // line; a failed open writes one of "ADO Database Connection Error\r\n",
  // "General Database Connection Error \r\n" or "Error Connecting to Database\r\n", followed by
  // the error's message. Never raises.
  bool isConnectDBServer();

  // Writes "Database Disconnected" (always, first) and closes the connection. Raises
  // EDatabaseError when the driver fails to close it.
  void DisconnectDatabaseServer();

 signals:
  void BusyChanged(bool busy);
  // The shared connection is about to be closed (it was lost, or the service stops).
  void Disconnecting();

 private:
  TAdoConnection& FConnection;
  ILogSink& FLog;
};
