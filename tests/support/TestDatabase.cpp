/*
 * Gives each test a fresh database, either an SQLite file in a temporary folder or a PostgreSQL
 * database on the shared server described by the MARJOLA_TEST_PG_* variables. It loads the schema
 * and, optionally, the seed fixtures, and the destructor drops the database again. Each instance
 * keeps one named admin connection that Exec, ExecAtomically, Rows and Scalar reuse. Any failure
 * to open, read or run SQL ends the test process with qFatal instead of returning an error.
 */
#include "support/TestDatabase.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Shared by all instances and threads, so connection names and PostgreSQL database names do not
// repeat within one process.
QAtomicInteger<int> NextNumber;

QString Env(const char* name) {
  return qEnvironmentVariable(name);
}

TDbTarget PostgresAdmin(const QString& catalog) {
  TDbTarget target;
  target.Driver = Env("MARJOLA_TEST_PG_DRIVER");
  target.Source = Env("MARJOLA_TEST_PG_HOST") + QLatin1Char(',') + Env("MARJOLA_TEST_PG_PORT");
  target.Catalog = catalog;
  target.UserName = Env("MARJOLA_TEST_PG_USER");
  target.Password = Env("MARJOLA_TEST_PG_PASSWORD");
  return target;
}

QSqlDatabase OpenAdmin(const QString& connectionName, const TDbTarget& target, bool embedded) {
  QSqlDatabase db = QSqlDatabase::addDatabase(
      embedded ? QStringLiteral("QSQLITE") : QStringLiteral("QODBC"), connectionName);
  // SQLite takes the file path itself as the database name; ODBC takes a connection string built
  // from the target.
  db.setDatabaseName(embedded ? target.Source : BuildOdbcConnectionString(target));
  if (!db.open())
    qFatal("test database: cannot open %s: %s", qPrintable(connectionName),
           qPrintable(db.lastError().text()));
  return db;
}

void RunScript(QSqlDatabase db, const QString& script) {
  for (const QString& statement : SplitSqlScript(script)) {
    QSqlQuery query(db);
    if (!query.exec(statement)) {
      qFatal("test database: %s\n-- in --\n%s", qPrintable(query.lastError().text()),
             qPrintable(statement));
    }
  }
}

QString ReadFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) qFatal("test database: cannot read %s", qPrintable(path));
  return QString::fromUtf8(file.readAll());
}

}  // namespace

QString FixturePath(const QString& fileName) {
  return QStringLiteral(MARJOLA_FIXTURES_DIR) + QLatin1Char('/') + fileName;
}

QStringList SplitSqlScript(const QString& script) {
  QStringList statements;
  QString current;
  // Example: "create table a (x int);\n-- note\n\ninsert into a\nvalues (1);" gives "create table
  // a (x int)" and "insert into a\nvalues (1)". A statement ends only at a line whose trimmed text
  // ends in a semicolon, which is dropped, so a semicolon in the middle of a line does not split.
  // Comment lines are skipped anywhere, blank lines only between statements.
  for (const QString& line : script.split(QLatin1Char('\n'))) {
    const QString trimmed = line.trimmed();
    if (trimmed.startsWith(QLatin1String("--")) || (trimmed.isEmpty() && current.isEmpty()))
      continue;
    current += line + QLatin1Char('\n');
    if (trimmed.endsWith(QLatin1Char(';'))) {
      current = current.trimmed();
      current.chop(1);
      statements << current;
      current.clear();
    }
  }
  // Text after the last semicolon still counts as a final statement.
  if (!current.trimmed().isEmpty()) statements << current.trimmed();
  return statements;
}

QString TTestDatabase::PostgresSkipReason() {
  if (Env("MARJOLA_TEST_PG_HOST").isEmpty()) {
    return QStringLiteral("PostgreSQL is not configured (run the tests through tools/test.sh)");
  }
  return {};
}

bool TTestDatabase::PostgresRequired() {
  return Env("MARJOLA_TEST_REQUIRE_PG") == QLatin1String("1");
}

QString WithoutDetailKeys(const QString& seed) {
  // Example: "insert into OrdersDetails (Detail_ID, Order_ID) values (7, 3" becomes "insert into
  // OrdersDetails (Order_ID) values (3".
  static const QRegularExpression KKeyed(
      QStringLiteral(R"(insert into OrdersDetails \(Detail_ID, (.*)\) values \(\d+, )"));
  QString result = seed;
  return result.replace(KKeyed, QStringLiteral("insert into OrdersDetails (\\1) values ("));
}

std::unique_ptr<TTestDatabase> TTestDatabase::Create(TKind kind, bool withSeed, TSchema schema) {
  std::unique_ptr<TTestDatabase> db(new TTestDatabase);
  db->FKind = kind;
  const int number = ++NextNumber;
  db->FConnectionName = QStringLiteral("test-admin-%1").arg(number);
  QString seed = withSeed ? ReadFile(FixturePath(QStringLiteral("seed.sql"))) : QString();
  if (schema == TSchema::Minimal) seed = WithoutDetailKeys(seed);
  const QString prefix =
      schema == TSchema::Minimal ? QStringLiteral("schema_minimal_") : QStringLiteral("schema_");
  if (kind == TKind::Sqlite) {
    QTemporaryDir dir;
    // The folder must outlive this QTemporaryDir; the destructor removes it through FTempDir.
    dir.setAutoRemove(false);
    db->FTempDir = dir.path();
    db->FTarget.Driver = QString::fromLatin1(KEmbeddedDriver);
    db->FTarget.Source = dir.filePath(QStringLiteral("restaurant.db"));
    QSqlDatabase admin = OpenAdmin(db->FConnectionName, db->FTarget, true);
    RunScript(admin, ReadFile(FixturePath(prefix + QStringLiteral("sqlite.sql"))));
    if (withSeed) RunScript(admin, seed);
    return db;
  }
  // The process id together with the counter keeps names apart between test processes that share
  // the server.
  const QString name =
      QStringLiteral("t_%1_%2").arg(QCoreApplication::applicationPid()).arg(number);
  {
    QSqlDatabase maintenance = OpenAdmin(db->FConnectionName + QStringLiteral("-m"),
                                         PostgresAdmin(QStringLiteral("postgres")), false);
    // A leftover database of the same name is dropped first, and the outcome of that drop is not
    // checked.
    QSqlQuery(maintenance).exec(QStringLiteral("drop database if exists %1").arg(name));
    QSqlQuery create(maintenance);
    if (!create.exec(QStringLiteral("create database %1").arg(name))) {
      qFatal("test database: %s", qPrintable(create.lastError().text()));
    }
  }
  // Removed only after the block above has destroyed its handle to the connection.
  QSqlDatabase::removeDatabase(db->FConnectionName + QStringLiteral("-m"));
  db->FolderOrName = name;
  db->FTarget = PostgresAdmin(name);
  QSqlDatabase admin = OpenAdmin(db->FConnectionName, db->FTarget, false);
  RunScript(admin, ReadFile(FixturePath(prefix + QStringLiteral("postgres.sql"))));
  if (withSeed) RunScript(admin, seed);
  return db;
}

TTestDatabase::~TTestDatabase() {
  {
    // The false argument fetches the connection without opening it, and the block ends before
    // removeDatabase so that no handle is left.
    QSqlDatabase admin = QSqlDatabase::database(FConnectionName, false);
    if (admin.isValid()) admin.close();
  }
  QSqlDatabase::removeDatabase(FConnectionName);
  if (FKind == TKind::Postgres && !FolderOrName.isEmpty()) {
    const QString connection = FConnectionName + QStringLiteral("-drop");
    {
      QSqlDatabase maintenance =
          OpenAdmin(connection, PostgresAdmin(QStringLiteral("postgres")), false);
      // with (force) ends other sessions still connected to the database so that the drop can go
      // ahead.
      QSqlQuery(maintenance)
          .exec(QStringLiteral("drop database if exists %1 with (force)").arg(FolderOrName));
    }
    QSqlDatabase::removeDatabase(connection);
  }
  if (!FTempDir.isEmpty()) QDir(FTempDir).removeRecursively();
}

void TTestDatabase::Exec(const QString& sql) const {
  RunScript(QSqlDatabase::database(FConnectionName), sql);
}

void TTestDatabase::ExecAtomically(const QString& sql) const {
  QSqlDatabase db = QSqlDatabase::database(FConnectionName);
  // A failing statement ends the process through qFatal, so no rollback path is needed.
  if (!db.transaction())
    qFatal("test database: cannot begin a transaction: %s", qPrintable(db.lastError().text()));
  RunScript(db, sql);
  if (!db.commit()) qFatal("test database: cannot commit: %s", qPrintable(db.lastError().text()));
}

QList<QVariantList> TTestDatabase::Rows(const QString& sql) const {
  QSqlQuery query(QSqlDatabase::database(FConnectionName));
  // Each row becomes a list of its column values in order; the rows are read once, so the query is
  // forward-only.
  query.setForwardOnly(true);
  if (!query.exec(sql)) {
    qFatal("test database: %s\n-- in --\n%s", qPrintable(query.lastError().text()),
           qPrintable(sql));
  }
  QList<QVariantList> rows;
  while (query.next()) {
    QVariantList row;
    for (int column = 0; column < query.record().count(); ++column) row << query.value(column);
    rows << row;
  }
  return rows;
}

QVariant TTestDatabase::Scalar(const QString& sql) const {
  QSqlQuery query(QSqlDatabase::database(FConnectionName));
  // A query that returns no row is fatal too; the result is the first column of the first row.
  if (!query.exec(sql) || !query.next()) {
    qFatal("test database: %s\n-- in --\n%s", qPrintable(query.lastError().text()),
           qPrintable(sql));
  }
  return query.value(0);
}

TDbTarget TTestDatabase::AdminTarget() const {
  return FTarget;
}
