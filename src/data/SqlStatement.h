#pragma once

#include <QDateTime>
#include <QList>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include "data/AdoConnection.h"

struct sqlite3_stmt;

// The type a statement reads a result column as. Integer takes an integer of any width and reads
// it as 64 bits: for keys whose type the database chose (int, smallint, bigint, serial, identity).
enum class TColumnType { BigInt, Int, Text, DateTime, Bit, Integer };

// How a parameter value is bound.
enum class TParamType { Text, BigInt };

struct TColumnSpec {
  QString Name;
  TColumnType Type;
};

struct TParamSpec {
  QString Name;
  TParamType Type;
};

QString ColumnTypeName(TColumnType type);

// One named statement: its text (lines joined by CR LF), its named parameters and the result
// columns it reads, each with one type. A long-lived object that is closed, given parameter
// values and opened (queries) or executed (commands) again for every use.
//
// Opening fetches the whole result into a snapshot and then releases the server's cursor, so the
// rows stay as they were while the program changes the tables. Every listed column must be in the
// result with a compatible type, otherwise Open raises EDatabaseError naming the statement and
// the column; values are converted to the listed type once, when the snapshot is taken. Result
// columns that are not listed are ignored. Column names match without regard to case.
//
// On the embedded database the statement runs through SQLite's own interface on the connection
// Qt opened (same transactions), which keeps the per-order cost of the print cycle close to the
// bare library's; on ODBC it runs through QSqlQuery.
//
// Used on the thread that owns the connection.
class TSqlStatement final : private TAdoConnection::INativeStatement {
 public:
  TSqlStatement(TAdoConnection& connection, QString name, QStringList lines,
                QList<TParamSpec> params = {}, QList<TColumnSpec> columns = {});
  ~TSqlStatement();
  TSqlStatement(const TSqlStatement&) = delete;
  TSqlStatement& operator=(const TSqlStatement&) = delete;

  const QString& Name() const { return FName; }
  // The text as the server receives it: the lines joined by CR LF.
  QString SqlText() const;

  void Close();
  void SetText(const QString& param, const QString& value);
  void SetBigInt(const QString& param, qint64 value);

  // Queries: runs the statement and takes the snapshot; the cursor is on the first row.
  void Open();
  // Commands: runs the statement; returns the number of rows it changed.
  int ExecSQL();

  bool Active() const { return FActive; }
  int RecordCount() const { return static_cast<int>(FRows.size()); }
  bool IsEmpty() const { return FRows.isEmpty(); }
  void First() { FRow = 0; }
  void Next() { ++FRow; }
  bool Eof() const { return FRow >= FRows.size(); }
  int RecNo() const { return static_cast<int>(FRow); }

  // Field values of the current row. A NULL reads as 0, empty text, an invalid date-time or
  // false; AsKey raises instead, because a missing key must not address another record.
  bool IsNull(const QString& column) const;
  QVariant Value(const QString& column) const;
  qint64 AsLargeInt(const QString& column) const;
  int AsInteger(const QString& column) const;
  QString AsString(const QString& column) const;
  QDateTime AsDateTime(const QString& column) const;
  bool AsBoolean(const QString& column) const;
  qint64 AsKey(const QString& column) const;

  // The snapshot as a table, for report datasets: listed columns in their order.
  const QList<TColumnSpec>& Columns() const { return FColumns; }
  int ColumnIndex(const QString& column) const;
  const QVariant& Cell(int row, int column) const { return FRows[row][column]; }

 private:
  QSqlQuery& Prepared();
  // Prepared, bound and run; raises with the server's message when it fails.
  QSqlQuery& Execute(const TStatementWatchdog::TWatch& watch);
  // The value given to parameter number `param`; raises when none was given.
  const QVariant& BoundValue(qsizetype param) const;
  void TakeSnapshot(QSqlQuery& query, const TStatementWatchdog::TWatch& watch);
  sqlite3_stmt* PreparedNative();
  void BindNative(sqlite3_stmt* statement);
  void OpenNative();
  int ExecNative();
  void ReleaseNative() override;
  const QVariant& Current(const QString& column) const;

  TAdoConnection& FConnection;
  QString FName;
  QStringList FLines;
  QList<TParamSpec> FParams;
  QList<TColumnSpec> FColumns;
  QVector<QVariant> FParamValues;
  QSqlQuery FQuery;
  quint64 FPreparedGeneration = 0;
  sqlite3_stmt* FNative = nullptr;
  quint64 FNativeGeneration = 0;
  bool FActive = false;
  QVector<QVector<QVariant>> FRows;
  qsizetype FRow = 0;
};

// SQLite has no isNull(a, b): it is ifnull there. Rewrites the calls outside string literals.
QString AdaptForSqlite(const QString& sql);
