#pragma once

#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <stop_token>

struct sqlite3;

#include "data/ConnectionStrings.h"
#include "data/StatementWatchdog.h"

// Where the shared connection goes: the ODBC driver's name (or "SQLite" for the embedded
// database, whose file is then `Source`) and the four settings of the database login.
struct TDbTarget {
  QString Driver = QStringLiteral("FreeTDS");
  QString Source;
  QString Catalog;
  QString UserName;
  QString Password;
  // Seconds a login may take before it fails; 0 leaves the driver's default.
  int LoginTimeoutSeconds = 0;
  // Seconds a statement may wait for the server's answer; 0 leaves the driver's default.
  int CommandTimeoutSeconds = 0;

  bool IsEmbedded() const;
};

// The driver name that selects the embedded SQLite backend.
inline constexpr const char* KEmbeddedDriver = "SQLite";

// True for the ODBC drivers through which the server is SQL Server (FreeTDS, Microsoft's "ODBC
// Driver nn for SQL Server"): they know named instances and the TDS settings.
bool IsSqlServerDriver(const QString& driver);
// The kind of database a driver reaches, as the operator knows it: "SQL Server", "PostgreSQL",
// "MySQL", "SQLite" for the embedded database, else the driver's own name.
QString DatabaseKindName(const QString& driver);

// One database connection over QSqlDatabase, standing in for an ADO connection: open and close,
// the open test, and one transaction at a time. Statements (TSqlStatement) run on it.
//
// Open raises EAdoError when the connection components themselves cannot work (no driver
// plug-in, unusable settings) and EDatabaseError with the server's or client's message when the
// server refuses or cannot be reached. Neither message ever contains the password.
//
// A connection belongs to the thread that created it.
class TAdoConnection {
 public:
  TAdoConnection();
  ~TAdoConnection();
  TAdoConnection(const TAdoConnection&) = delete;
  TAdoConnection& operator=(const TAdoConnection&) = delete;

  // Closes the connection when it is open (errors while closing are dropped) and takes the new
  // target for the next Open.
  void SetTarget(const TDbTarget& target);
  const TDbTarget& Target() const { return FTarget; }

  void Open();
  // Rolls back an open transaction and closes. Raises when the driver reports an error.
  void Close();
  bool Connected() const;
  // True when the connection is open and the server answers a trivial query. Never raises.
  bool Ping();

  void BeginTrans();
  void CommitTrans();
  void RollbackTrans();
  bool InTransaction() const { return FInTransaction; }

  // A statement that holds a native statement handle on the embedded database. The connection
  // releases those handles before it closes, since SQLite refuses to close under live ones.
  class INativeStatement {
   public:
    virtual void ReleaseNative() = 0;

   protected:
    ~INativeStatement() = default;
  };
  void RegisterNative(INativeStatement* statement) { FNativeStatements.insert(statement); }
  void UnregisterNative(INativeStatement* statement) { FNativeStatements.remove(statement); }
  // The embedded database's handle while it is open; nullptr otherwise and for ODBC.
  sqlite3* SqliteHandle() const;
  // The embedded database's file is no longer the one open: what happened to it ("was replaced
  // by another file", "was deleted or moved away"); empty while the path leads to the open file,
  // and for ODBC. A backup renamed over the database leaves the connection reading the old file,
  // which no terminal writes any more.
  QString EmbeddedFileChange() const;

  // The stop that ends every wait of this connection for the server: a login, a statement, a
  // commit. Once it is requested, the wait ends at once with an error and Open refuses to begin.
  void SetStopToken(std::stop_token stop) { FStop = std::move(stop); }

  // Watches one call that waits for the server, from now until the watch is destroyed: a server
  // that has not answered after the command time-out and a short grace loses its connection, so
  // the call fails instead of waiting for good (see TStatementWatchdog); so does a call under way
  // when the stop is requested. Watches nothing on the embedded database.
  TStatementWatchdog::TWatch WatchServerCall();
  // The message of a call that failed under `watch`: the driver's, or that the server did not
  // answer or the service stopped when the watchdog ended the call.
  static QString ServerCallError(const TStatementWatchdog::TWatch& watch, const QSqlError& error);

  // Grows by one every time the connection opens, so statements know when to prepare again.
  quint64 Generation() const { return FGeneration; }
  QSqlDatabase Database() const;

 private:
  QString FConnectionName;
  TDbTarget FTarget;
  bool FInTransaction = false;
  quint64 FGeneration = 0;
  QSet<INativeStatement*> FNativeStatements;
  TStatementWatchdog FWatchdog;
  std::stop_token FStop;

  void ReleaseNativeStatements();
};

// The text of a Qt SQL error: the database's and the driver's message.
QString SqlErrorText(const QSqlError& error);

// The ODBC connection string for a target (DSN-less, ending with ";"): Driver, Server (with
// "\instance" for a named instance), Port, Database, UID, PWD, TDS_Version for SQL Server drivers,
// ClientCharset=UTF-8, and CommLog=0 for psqlODBC. The source is read by ParseSqlSource; values
// that could split the string are quoted by QuoteOdbcValue, the driver name always goes in braces.
QString BuildOdbcConnectionString(const TDbTarget& target);
