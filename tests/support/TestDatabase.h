#pragma once

#include <QString>
#include <QStringList>
#include <memory>

#include "data/AdoConnection.h"

// A private database for one test, loaded with the test schema and, on request, the demo
// restaurant: an SQLite file in a temporary folder, or a fresh database in the throwaway
// PostgreSQL cluster that the test command starts (reached through QODBC and psqlODBC, as the
// program reaches SQL Server). Dropped again when the object goes.
class TTestDatabase {
 public:
  enum class TKind { Sqlite, Postgres };
  // Rich: the fixture the team wrote, with the line key OrdersDetails.Detail_ID (bigint).
  // Minimal: only the tables, views and columns the data contract names, no keys at all.
  enum class TSchema { Rich, Minimal };

  // Fails the calling test (QFAIL semantics via an empty pointer and a message) when PostgreSQL
  // is wanted but not configured; see PostgresSkipReason. The seed's lines get their keys from
  // the table when the schema has no Detail_ID.
  static std::unique_ptr<TTestDatabase> Create(TKind kind, bool withSeed = true,
                                               TSchema schema = TSchema::Rich);
  ~TTestDatabase();

  // Empty when the throwaway PostgreSQL is configured; otherwise why not.
  static QString PostgresSkipReason();
  // True when the test command asked for PostgreSQL tests to fail rather than skip.
  static bool PostgresRequired();

  TKind Kind() const { return FKind; }
  const TDbTarget& Target() const { return FTarget; }
  // Runs SQL statements (separated by ";" at line ends) outside the program's connection.
  void Exec(const QString& sql) const;
  // Runs them as one transaction, as a terminal saves an order: no reader sees half of it.
  void ExecAtomically(const QString& sql) const;
  // The single value of a query, for checks.
  QVariant Scalar(const QString& sql) const;
  // Every row of a query, its values in the order of the select list.
  QList<QVariantList> Rows(const QString& sql) const;
  // The admin's target for this database (superuser); used to create logins in tests.
  TDbTarget AdminTarget() const;

 private:
  TTestDatabase() = default;
  QString FolderOrName;
  TKind FKind = TKind::Sqlite;
  TDbTarget FTarget;
  QString FConnectionName;
  QString FTempDir;
};

// The schema and seed files of tests/fixtures.
QString FixturePath(const QString& fileName);
// The seed without line keys: what a table that numbers its lines itself (or has no key) takes.
QString WithoutDetailKeys(const QString& seed);
// Splits an SQL script into statements at ";" line ends; "--" comment lines are dropped.
QStringList SplitSqlScript(const QString& script);

// Skips or fails (when PostgreSQL is required) the current test when PostgreSQL is missing.
#define MARJOLA_REQUIRE_POSTGRES()                                       \
  do {                                                                   \
    const QString reason_ = TTestDatabase::PostgresSkipReason();         \
    if (!reason_.isEmpty()) {                                            \
      if (TTestDatabase::PostgresRequired()) QFAIL(qPrintable(reason_)); \
      QSKIP(qPrintable(reason_));                                        \
    }                                                                    \
  } while (false)
