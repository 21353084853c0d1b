#include "data/AdoConnection.h"

#include <sqlite3.h>

#include <QAtomicInteger>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include "core/Errors.h"

namespace {

QAtomicInteger<quint64> NextConnectionNumber;

// Seconds the watchdog leaves a call beyond the command time-out, so that a server that still
// works ends a slow statement itself, with its own message, before the connection is cut.
constexpr int KWatchdogGraceSeconds = 2;

// A character that may stand beside `edge` inside one and the same word or number.
bool ContinuesWord(QChar c, QChar edge) {
  auto wordLike = [](QChar x) { return x.isLetterOrNumber() || x == QLatin1Char('_'); };
  return wordLike(edge) && wordLike(c);
}

// Removes the password from a message, in case a driver echoes it or its connection string.
// Only whole occurrences go, those whose neighbours could not continue the password: a password
// "1" leaves "port 1433" alone. Every occurrence becomes the same mark, whatever the password's
// length, so the message does not tell how long it is.
QString WithoutSecret(const QString& message, const QString& secret) {
  if (secret.isEmpty()) return message;
  static const QString mark = QStringLiteral("********");
  QString text;
  qsizetype from = 0;
  for (qsizetype at = message.indexOf(secret); at >= 0; at = message.indexOf(secret, at + 1)) {
    if (at < from) continue;
    const qsizetype end = at + secret.size();
    const bool joinedBefore = at > 0 && ContinuesWord(message.at(at - 1), secret.front());
    const bool joinedAfter = end < message.size() && ContinuesWord(message.at(end), secret.back());
    if (joinedBefore || joinedAfter) continue;
    text += QStringView(message).mid(from, at - from);
    text += mark;
    from = end;
  }
  text += QStringView(message).mid(from);
  return text;
}

// Why a wait for the server was given up when the service stops.
QString StoppingText() {
  return QStringLiteral("The service is stopping; the wait for the database server was given up");
}

bool IsPsqlOdbcDriver(const QString& driver) {
  return driver.contains(QLatin1String("PostgreSQL"), Qt::CaseInsensitive) ||
         driver.contains(QLatin1String("psqlodbc"), Qt::CaseInsensitive);
}

// The server's TCP port as the driver will use it, so that a login's watch cuts no other socket
// the process opens meanwhile; 0 (any) for a named instance, whose port the server's browser
// tells.
int ServerPort(const TDbTarget& target) {
  const TSqlServerAddress address = ParseSqlSource(target.Source);
  if (!address.Port.isEmpty()) return address.Port.toInt();
  if (!address.Instance.isEmpty()) return 0;
  if (IsSqlServerDriver(target.Driver)) return 1433;
  if (IsPsqlOdbcDriver(target.Driver)) return 5432;
  return 0;
}

}  // namespace

bool IsSqlServerDriver(const QString& driver) {
  return driver.contains(QLatin1String("FreeTDS"), Qt::CaseInsensitive) ||
         driver.contains(QLatin1String("SQL Server"), Qt::CaseInsensitive);
}

QString DatabaseKindName(const QString& driver) {
  if (driver.compare(QLatin1String(KEmbeddedDriver), Qt::CaseInsensitive) == 0)
    return QStringLiteral("SQLite");
  if (IsSqlServerDriver(driver)) return QStringLiteral("SQL Server");
  if (driver.contains(QLatin1String("postgres"), Qt::CaseInsensitive) ||
      driver.contains(QLatin1String("psql"), Qt::CaseInsensitive))
    return QStringLiteral("PostgreSQL");
  if (driver.contains(QLatin1String("mysql"), Qt::CaseInsensitive) ||
      driver.contains(QLatin1String("mariadb"), Qt::CaseInsensitive))
    return QStringLiteral("MySQL");
  return driver;
}

QString SqlErrorText(const QSqlError& error) {
  // Qt splits the message into the driver's and the database's part; keep whichever are there.
  QString text = error.databaseText().trimmed();
  const QString driverText = error.driverText().trimmed();
  if (!driverText.isEmpty() && !text.contains(driverText)) {
    text = text.isEmpty() ? driverText : text + QLatin1Char(' ') + driverText;
  }
  return text.isEmpty() ? QStringLiteral("Unknown database error") : text;
}

bool TDbTarget::IsEmbedded() const {
  return Driver.compare(QLatin1String(KEmbeddedDriver), Qt::CaseInsensitive) == 0;
}

QString BuildOdbcConnectionString(const TDbTarget& target) {
  const TSqlServerAddress address = ParseSqlSource(target.Source);
  // FreeTDS reads "host\instance" in Server and asks the server's browser for the instance's port.
  QString server = address.Host;
  if (!address.Instance.isEmpty()) server += QLatin1Char('\\') + address.Instance;
  QString driver = target.Driver.trimmed();
  driver.replace(QLatin1String("}"), QLatin1String("}}"));
  QString text = QStringLiteral("Driver={") + driver + QStringLiteral("};");
  auto add = [&text](const char* name, const QString& value) {
    text += QLatin1String(name) + QLatin1Char('=') + QuoteOdbcValue(value) + QLatin1Char(';');
  };
  add("Server", server);
  if (!address.Port.isEmpty()) add("Port", address.Port);
  add("Database", target.Catalog);
  add("UID", target.UserName);
  add("PWD", target.Password);
  if (IsSqlServerDriver(target.Driver)) add("TDS_Version", QStringLiteral("7.4"));
  add("ClientCharset", QStringLiteral("UTF-8"));
  // Debian registers psqlODBC with its communication log on, which writes every statement of
  // every connection into a file of the temporary folder.
  if (IsPsqlOdbcDriver(target.Driver)) add("CommLog", QStringLiteral("0"));
  return text;
}

TAdoConnection::TAdoConnection()
    : FConnectionName(QStringLiteral("marjola-%1").arg(++NextConnectionNumber)) {}

TAdoConnection::~TAdoConnection() {
  ReleaseNativeStatements();
  FWatchdog.ReleaseSockets();
  {
    QSqlDatabase db = QSqlDatabase::database(FConnectionName, false);
    if (db.isValid() && db.isOpen()) {
      if (FInTransaction) db.rollback();
      db.close();
    }
  }
  if (QSqlDatabase::contains(FConnectionName)) QSqlDatabase::removeDatabase(FConnectionName);
}

void TAdoConnection::SetTarget(const TDbTarget& target) {
  try {
    if (Connected()) Close();
  } catch (const std::exception&) {
    // A failing close must not keep the new settings from taking effect.
  }
  FTarget = target;
}

QSqlDatabase TAdoConnection::Database() const {
  return QSqlDatabase::database(FConnectionName, false);
}

bool TAdoConnection::Connected() const {
  const QSqlDatabase db = Database();
  return db.isValid() && db.isOpen();
}

void TAdoConnection::Open() {
  if (Connected()) return;
  const QString driver = FTarget.IsEmbedded() ? QStringLiteral("QSQLITE") : QStringLiteral("QODBC");
  if (!QSqlDatabase::isDriverAvailable(driver)) {
    throw EAdoError(QStringLiteral("The database driver %1 is not installed").arg(driver));
  }
  // The QSqlDatabase stays registered across opens, so that statements prepared on it are never
  // left pointing at a removed connection; only a change of backend replaces it.
  QSqlDatabase db = Database();
  if (db.isValid() && db.driverName() != driver) {
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(FConnectionName);
  }
  if (!db.isValid()) db = QSqlDatabase::addDatabase(driver, FConnectionName);
  if (FTarget.IsEmbedded()) {
    // QSQLITE would create a missing file silently; an empty database is not the outlet's.
    if (FTarget.Source.trimmed().isEmpty()) {
      throw EAdoError(QStringLiteral("No database file is configured for the embedded database"));
    }
    if (!QFileInfo(FTarget.Source).isFile()) {
      throw EDatabaseError(QStringLiteral("Database file not found: %1").arg(FTarget.Source));
    }
    db.setDatabaseName(FTarget.Source);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
  } else {
    if (FTarget.Driver.trimmed().isEmpty()) {
      throw EAdoError(QStringLiteral("No ODBC driver is configured for the database connection"));
    }
    db.setDatabaseName(BuildOdbcConnectionString(FTarget));
    // The login time-out bounds connecting and logging in; the connection time-out bounds every
    // later wait for the server's answer (FreeTDS applies it to each request), so a server that
    // stops answering cannot hold the service for good.
    QStringList options;
    if (FTarget.LoginTimeoutSeconds > 0)
      options << QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1").arg(FTarget.LoginTimeoutSeconds);
    if (FTarget.CommandTimeoutSeconds > 0)
      options
          << QStringLiteral("SQL_ATTR_CONNECTION_TIMEOUT=%1").arg(FTarget.CommandTimeoutSeconds);
    db.setConnectOptions(options.join(QLatin1Char(';')));
  }
  if (FStop.stop_requested()) throw EDatabaseError(StoppingText());
  const TStatementWatchdog::TSocketSet socketsBefore =
      FTarget.IsEmbedded() ? TStatementWatchdog::TSocketSet() : TStatementWatchdog::OpenSockets();
  {
    // Not every driver keeps its login time-out while the server has accepted the connection
    // and says nothing (psqlODBC waits for good): the login is bounded here as well.
    const int loginLimit =
        FTarget.LoginTimeoutSeconds > 0 ? FTarget.LoginTimeoutSeconds + KWatchdogGraceSeconds : 0;
    const TStatementWatchdog::TWatch login =
        FTarget.IsEmbedded()
            ? FWatchdog.Watch(0)
            : FWatchdog.WatchLogin(socketsBefore, ServerPort(FTarget), loginLimit, FStop);
    if (!db.open()) {
      if (login.Cancelled() || FStop.stop_requested()) throw EDatabaseError(StoppingText());
      if (login.Fired()) {
        throw EDatabaseError(
            QStringLiteral("The database server did not answer the login within %1 seconds")
                .arg(login.LimitSeconds()));
      }
      throw EDatabaseError(WithoutSecret(SqlErrorText(db.lastError()), FTarget.Password));
    }
  }
  if (!FTarget.IsEmbedded()) {
    FWatchdog.AdoptNewSockets(socketsBefore, ParseSqlSource(FTarget.Source).Port.toInt());
  }
  const TStatementWatchdog::TWatch watch = WatchServerCall();
  if (FTarget.IsEmbedded()) {
    // SQLite opens any file and reads it only at the first statement: a file that is not a
    // database fails here, as a failed connection, not at the first print cycle.
    QString failure;
    {
      QSqlQuery check(db);
      if (!check.exec(QStringLiteral("PRAGMA foreign_keys = ON")) ||
          !check.exec(QStringLiteral("Select count(*) From sqlite_master"))) {
        failure = SqlErrorText(check.lastError());
      }
    }
    if (!failure.isEmpty()) {
      db.close();
      throw EDatabaseError(failure);
    }
  } else if (IsSqlServerDriver(FTarget.Driver)) {
    // FreeTDS cuts long texts at 4 KB unless told otherwise.
    QSqlQuery(QStringLiteral("SET TEXTSIZE 2147483647"), db);
  } else if (FTarget.Driver.contains(QLatin1String("PostgreSQL"), Qt::CaseInsensitive) &&
             FTarget.CommandTimeoutSeconds > 0) {
    // psqlODBC has no client-side statement time-out; the server ends a statement that runs or
    // waits for a lock longer than this.
    QSqlQuery(
        QStringLiteral("SET statement_timeout = %1").arg(FTarget.CommandTimeoutSeconds * 1000), db);
  }
  FInTransaction = false;
  ++FGeneration;
}

void TAdoConnection::ReleaseNativeStatements() {
  for (INativeStatement* statement : std::as_const(FNativeStatements)) statement->ReleaseNative();
}

sqlite3* TAdoConnection::SqliteHandle() const {
  const QSqlDatabase db = Database();
  if (!db.isValid() || !db.isOpen() || !FTarget.IsEmbedded()) return nullptr;
  const QVariant handle = db.driver()->handle();
  if (qstrcmp(handle.typeName(), "sqlite3*") != 0) return nullptr;
  return *static_cast<sqlite3* const*>(handle.constData());
}

QString TAdoConnection::EmbeddedFileChange() const {
  sqlite3* db = SqliteHandle();
  int moved = 0;
  if (db == nullptr ||
      sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || !moved) {
    return {};
  }
  const QFileInfo now(FTarget.Source);
  if (!now.exists()) return QStringLiteral("was deleted or moved away");
  if (!now.isFile()) return QStringLiteral("was replaced by something that is not a file");
  return QStringLiteral("was replaced by another file");
}

void TAdoConnection::Close() {
  QSqlDatabase db = Database();
  if (!db.isValid()) return;
  ReleaseNativeStatements();
  if (db.isOpen() && FInTransaction) db.rollback();
  FInTransaction = false;
  // Only a close that fails counts: the error of an open that failed earlier stays in the
  // driver's last error and must not come back as this close's.
  if (!db.isOpen()) return;
  FWatchdog.ReleaseSockets();
  db.close();
  if (db.isOpen()) throw EDatabaseError(SqlErrorText(db.lastError()));
}

bool TAdoConnection::Ping() {
  if (!Connected()) return false;
  if (FTarget.IsEmbedded()) return true;
  const TStatementWatchdog::TWatch watch = WatchServerCall();
  QSqlQuery query(Database());
  return query.exec(QStringLiteral("Select 1"));
}

TStatementWatchdog::TWatch TAdoConnection::WatchServerCall() {
  const int timeout = FTarget.CommandTimeoutSeconds;
  return FWatchdog.Watch(timeout > 0 ? timeout + KWatchdogGraceSeconds : 0, FStop);
}

QString TAdoConnection::ServerCallError(const TStatementWatchdog::TWatch& watch,
                                        const QSqlError& error) {
  if (watch.Cancelled()) return StoppingText();
  if (watch.Fired()) {
    return QStringLiteral(
               "The database server did not answer within %1 seconds; the connection "
               "was closed")
        .arg(watch.LimitSeconds());
  }
  return SqlErrorText(error);
}

void TAdoConnection::BeginTrans() {
  if (!Connected()) throw EDatabaseError(QStringLiteral("Connection is closed"));
  if (FInTransaction) throw EDatabaseError(QStringLiteral("A transaction is already active"));
  QSqlDatabase db = Database();
  if (FTarget.IsEmbedded()) {
    // A plain BEGIN takes SQLite's write lock only at the first write, so what the transaction
    // read before it could change under it. The lock is taken here instead (waiting up to the
    // busy time-out for a terminal's write): the short transaction that reads an order again and
    // marks it sees nothing change in between.
    QSqlQuery begin(db);
    if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE")))
      throw EDatabaseError(SqlErrorText(begin.lastError()));
  } else {
    const TStatementWatchdog::TWatch watch = WatchServerCall();
    if (!db.transaction()) throw EDatabaseError(ServerCallError(watch, db.lastError()));
  }
  FInTransaction = true;
}

void TAdoConnection::CommitTrans() {
  QSqlDatabase db = Database();
  if (!FInTransaction || !db.isOpen())
    throw EDatabaseError(QStringLiteral("No transaction is active"));
  const TStatementWatchdog::TWatch watch = WatchServerCall();
  if (!db.commit()) throw EDatabaseError(ServerCallError(watch, db.lastError()));
  FInTransaction = false;
}

void TAdoConnection::RollbackTrans() {
  QSqlDatabase db = Database();
  if (!FInTransaction || !db.isOpen())
    throw EDatabaseError(QStringLiteral("No transaction is active"));
  // The transaction is over whatever the server answers: a failed rollback leaves nothing to
  // commit later.
  FInTransaction = false;
  const TStatementWatchdog::TWatch watch = WatchServerCall();
  if (!db.rollback()) throw EDatabaseError(ServerCallError(watch, db.lastError()));
}
