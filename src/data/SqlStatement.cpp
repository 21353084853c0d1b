/*
 * Runs named SQL statements with typed parameters and typed result columns, either on an embedded
 * SQLite database through the sqlite3 API or on a server through QSqlQuery. Open reads the whole
 * result into FRows at once: the listed columns are found by name, their types are checked, and
 * every value is converted to its column's type. ExecSQL runs a statement and returns the number
 * of rows it affected. Both prepared forms are cached and prepared again when the connection's
 * generation changes. Every parameter needs a value from SetText or SetBigInt before a run, and
 * the accessors read the row at FRow from the snapshot.
 */
#include "data/SqlStatement.h"

#include <QScopeGuard>
#include <QSqlError>
#include <QSqlField>
#include <QSqlRecord>
#include <limits>
#include <optional>

#include <sqlite3.h>

#include "core/Errors.h"
#include "data/AdoConnection.h"

namespace {

// Joins FLines into the statement's SQL text.
const QLatin1String KLineBreak("\r\n");

bool IsWideInteger(int typeId) {
  return typeId == QMetaType::LongLong || typeId == QMetaType::ULongLong;
}

// The integers that fit an int column (and a bit column, which may arrive as 0 or 1).
bool IsNarrowInteger(int typeId) {
  switch (typeId) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
      return true;
    default:
      return false;
  }
}

bool IsIntegerType(int typeId) {
  return IsWideInteger(typeId) || IsNarrowInteger(typeId);
}

// The name a type mismatch gives the type the driver delivered.
QString MetaTypeName(int typeId) {
  // Several Qt types share one name here, so a QDate or a QTime value is reported as "datetime". A
  // type missing from the table falls back to Qt's own type name.
  static const std::pair<int, const char*> KNames[] = {
      {QMetaType::LongLong, "bigint"}, {QMetaType::ULongLong, "bigint"},
      {QMetaType::Int, "int"},         {QMetaType::UInt, "int"},
      {QMetaType::Short, "int"},       {QMetaType::UShort, "int"},
      {QMetaType::QString, "text"},    {QMetaType::QDateTime, "datetime"},
      {QMetaType::QDate, "datetime"},  {QMetaType::QTime, "datetime"},
      {QMetaType::Bool, "bit"},        {QMetaType::Double, "float"},
      {QMetaType::Float, "float"},     {QMetaType::QByteArray, "binary"}};
  for (const auto& [type, name] : KNames)
    if (type == typeId) return QString::fromLatin1(name);
  return QString::fromLatin1(QMetaType(typeId).name());
}

// Whether a column the server describes with `typeId` can be read as `type`. Servers that type
// their results (SQL Server, PostgreSQL through ODBC) are held to the declared type.
bool TypedColumnFits(TColumnType type, int typeId) {
  // BigInt accepts only 64-bit integer columns and Int only narrower ones, so a server bigint
  // column listed as Int is a mismatch even when its values would fit. Integer accepts either
  // width.
  switch (type) {
    case TColumnType::BigInt:
      return IsWideInteger(typeId);
    case TColumnType::Int:
      return IsNarrowInteger(typeId);
    case TColumnType::Text:
      return typeId == QMetaType::QString;
    case TColumnType::DateTime:
      return typeId == QMetaType::QDateTime;
    case TColumnType::Bit:
      return typeId == QMetaType::Bool || IsNarrowInteger(typeId);
    case TColumnType::Integer:
      return IsIntegerType(typeId);
  }
  // Reached only for a value outside the enum.
  return false;
}

// SQLite keeps the declared type name of a table or view column; an expression has none, and
// then the values decide. Qt's own mapping cannot be used: it reports an integer expression as an
// int column.
enum class TSqliteDeclared { Unknown, Fits, Mismatch };

TSqliteDeclared SqliteDeclaredFits(TColumnType type, const QString& declared,
                                   QString& declaredName) {
  // For example, " VARCHAR(50) " becomes "varchar(50)", whose base "varchar" counts as text.
  const QString name = declared.trimmed().toLower();
  declaredName = name;
  if (name.isEmpty()) return TSqliteDeclared::Unknown;
  // With no "(", indexOf gives -1 and left(-1) keeps the whole name.
  const QString base = name.left(name.indexOf(QLatin1Char('('))).trimmed();
  const bool isBigInt = base == QLatin1String("bigint");
  const bool isInt = base == QLatin1String("int") || base == QLatin1String("integer") ||
                     base == QLatin1String("smallint") || base == QLatin1String("tinyint");
  // A substring match, so char, varchar, nvarchar, text and clob all count as text.
  const bool isText = base.contains(QLatin1String("char")) ||
                      base.contains(QLatin1String("text")) || base.contains(QLatin1String("clob"));
  const bool isDateTime = base.startsWith(QLatin1String("datetime")) ||
                          base == QLatin1String("smalldatetime") ||
                          base == QLatin1String("timestamp") || base == QLatin1String("date");
  const bool isBit = base == QLatin1String("bit") || base == QLatin1String("bool") ||
                     base == QLatin1String("boolean");
  // A declared type outside these groups, such as "real" or "decimal(10,2)", decides nothing, and
  // the values are checked row by row instead.
  if (!isBigInt && !isInt && !isText && !isDateTime && !isBit) return TSqliteDeclared::Unknown;
  // Bit also fits int-family declarations, but Int does not fit a column declared bit or bool.
  const bool fits = (type == TColumnType::Integer && (isBigInt || isInt)) ||
                    (type == TColumnType::BigInt && isBigInt) ||
                    (type == TColumnType::Int && isInt) || (type == TColumnType::Text && isText) ||
                    (type == TColumnType::DateTime && isDateTime) ||
                    (type == TColumnType::Bit && (isBit || isInt));
  return fits ? TSqliteDeclared::Fits : TSqliteDeclared::Mismatch;
}

// SQLite keeps datetimes as text such as "YYYY-MM-DD hh:mm:ss". The space at index 10 becomes "T"
// so that Qt's ISO parsing accepts it. Parsing tries with milliseconds first, then without, and
// returns an invalid value when neither parses.
QDateTime ParseDateTime(QString text) {
  text = text.trimmed();
  if (text.size() > 10 && text.at(10) == QLatin1Char(' ')) text[10] = QLatin1Char('T');
  QDateTime value = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!value.isValid()) value = QDateTime::fromString(text, Qt::ISODate);
  return value;
}

// Converts one value to the column's type; false when it cannot be read as that type.
bool Convert(TColumnType type, const QVariant& raw, QVariant& out) {
  // NULL is accepted for every column type and stored as a null QVariant, which IsNull later
  // reports.
  if (raw.isNull()) {
    out = QVariant();
    return true;
  }
  const int typeId = raw.metaType().id();
  switch (type) {
    case TColumnType::BigInt:
    case TColumnType::Integer:
      // Both are stored as 64-bit values.
      if (!IsIntegerType(typeId)) return false;
      out = raw.toLongLong();
      return true;
    case TColumnType::Int: {
      if (!IsIntegerType(typeId)) return false;
      const qint64 value = raw.toLongLong();
      // For example, 3000000000 is out of int range and counts as a mismatch rather than being
      // truncated.
      if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return false;
      out = static_cast<int>(value);
      return true;
    }
    case TColumnType::Text:
      // Any value but a binary one becomes text, so an integer 42 reads as "42".
      if (typeId == QMetaType::QByteArray) return false;
      out = raw.toString();
      return true;
    case TColumnType::DateTime: {
      if (typeId == QMetaType::QDateTime) {
        out = raw.toDateTime();
        return true;
      }
      // A date alone becomes the start of that day.
      if (typeId == QMetaType::QDate) {
        out = raw.toDate().startOfDay();
        return true;
      }
      if (typeId != QMetaType::QString) return false;
      const QDateTime value = ParseDateTime(raw.toString());
      if (!value.isValid()) return false;
      out = value;
      return true;
    }
    case TColumnType::Bit:
      if (typeId == QMetaType::Bool) {
        out = raw.toBool();
        return true;
      }
      // Any integer counts, with nonzero meaning true: 2 reads as true.
      if (!IsIntegerType(typeId)) return false;
      out = raw.toLongLong() != 0;
      return true;
  }
  return false;
}

// The actual type name is passed to the exception a second time, apart from the message.
[[noreturn]] void FailTypeMismatch(const QString& statement, const TColumnSpec& column,
                                   const QString& actual) {
  throw EColumnTypeError(
      QStringLiteral("%1: Type mismatch for field '%2', expecting: %3 actual: %4")
          .arg(statement, column.Name, ColumnTypeName(column.Type), actual),
      actual);
}

// The one place where a result's columns meet the statement's: every listed column is looked up
// by name without regard to case and its type checked. NameOf(i) is the name of result column i;
// MismatchOf(i, type) the name of its type when it cannot be read as `type`, else nothing.
// Returns, per listed column, the index of its result column.
template <typename TNameOf, typename TMismatchOf>
QVector<int> ResolveColumns(const QString& statement, const QList<TColumnSpec>& columns,
                            int resultCount, TNameOf NameOf, TMismatchOf MismatchOf) {
  // -1 marks a column not yet found. The inner loop stops at the first match, so when result names
  // repeat, the first result column wins.
  QVector<int> sourceIndex(columns.size(), -1);
  for (qsizetype c = 0; c < columns.size(); ++c) {
    for (int i = 0; i < resultCount && sourceIndex[c] < 0; ++i) {
      if (NameOf(i).compare(columns[c].Name, Qt::CaseInsensitive) == 0) sourceIndex[c] = i;
    }
    // Columns are checked in listed order, and a missing name is raised before any type check of
    // that column.
    if (sourceIndex[c] < 0) {
      throw EDatabaseError(
          QStringLiteral("%1: Field '%2' not found").arg(statement, columns[c].Name));
    }
    if (const std::optional<QString> actual = MismatchOf(sourceIndex[c], columns[c].Type))
      FailTypeMismatch(statement, columns[c], *actual);
  }
  return sourceIndex;
}

// One row of the snapshot: RawOf(i) is the value of result column i as the driver gives it.
template <typename TRawOf>
QVector<QVariant> ConvertRow(const QString& statement, const QList<TColumnSpec>& columns,
                             const QVector<int>& sourceIndex, TRawOf RawOf) {
  // The row holds values in the listed order, not the result's order.
  QVector<QVariant> row(columns.size());
  for (qsizetype c = 0; c < columns.size(); ++c) {
    const QVariant raw = RawOf(sourceIndex[c]);
    if (!Convert(columns[c].Type, raw, row[c]))
      FailTypeMismatch(statement, columns[c], MetaTypeName(raw.metaType().id()));
  }
  return row;
}

// Maps the storage class of this row's value to a QVariant, whatever the column's declared type.
// Text is read with its byte length, and NULL gives a null QVariant. A FLOAT value therefore fails
// Convert for integer, datetime and bit columns.
QVariant SqliteValue(sqlite3_stmt* statement, int i) {
  switch (sqlite3_column_type(statement, i)) {
    case SQLITE_INTEGER:
      return static_cast<qint64>(sqlite3_column_int64(statement, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, i);
    case SQLITE_TEXT:
      return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)),
                               sqlite3_column_bytes(statement, i));
    case SQLITE_BLOB:
      return QByteArray(static_cast<const char*>(sqlite3_column_blob(statement, i)),
                        sqlite3_column_bytes(statement, i));
    default:
      return QVariant();
  }
}

}  // namespace

// The names used in type mismatch messages.
QString ColumnTypeName(TColumnType type) {
  switch (type) {
    case TColumnType::BigInt:
      return QStringLiteral("bigint");
    case TColumnType::Int:
      return QStringLiteral("int");
    case TColumnType::Text:
      return QStringLiteral("text");
    case TColumnType::DateTime:
      return QStringLiteral("datetime");
    case TColumnType::Bit:
      return QStringLiteral("bit");
    case TColumnType::Integer:
      return QStringLiteral("integer");
  }
  return {};
}

// Rewrites calls to isnull( as SQLite's ifnull(, case-insensitively, outside quoted text. For
// example, "ISNULL(a,0)" becomes "ifnull(a,0)", while "myisnull(" is left alone because it does
// not start a word. A doubled quote inside a literal closes and reopens the quote, so the state
// stays right.
QString AdaptForSqlite(const QString& sql) {
  static const QLatin1String from("isnull(");
  QString result;
  result.reserve(sql.size());
  QChar quote;
  for (qsizetype i = 0; i < sql.size(); ++i) {
    const QChar c = sql.at(i);
    if (!quote.isNull()) {
      if (c == quote) quote = QChar();
      result += c;
      continue;
    }
    if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
      quote = c;
      result += c;
      continue;
    }
    const bool wordStart =
        i == 0 || !(sql.at(i - 1).isLetterOrNumber() || sql.at(i - 1) == QLatin1Char('_'));
    if (wordStart && QStringView(sql).mid(i, from.size()).compare(from, Qt::CaseInsensitive) == 0) {
      result += QLatin1String("ifnull(");
      // Skips the rest of the matched text; the loop's own increment supplies the last step.
      i += from.size() - 1;
      continue;
    }
    result += c;
  }
  return result;
}

// FParamValues starts as invalid QVariants, one per parameter, so BoundValue raises until each one
// is set.
TSqlStatement::TSqlStatement(TAdoConnection& connection, QString name, QStringList lines,
                             QList<TParamSpec> params, QList<TColumnSpec> columns)
    : FConnection(connection),
      FName(std::move(name)),
      FLines(std::move(lines)),
      FParams(std::move(params)),
      FColumns(std::move(columns)),
      FParamValues(FParams.size()) {
  FConnection.RegisterNative(this);
}

// Finalizes the native statement before leaving the connection.
TSqlStatement::~TSqlStatement() {
  ReleaseNative();
  FConnection.UnregisterNative(this);
}

void TSqlStatement::ReleaseNative() {
  if (FNative != nullptr) sqlite3_finalize(FNative);
  FNative = nullptr;
}

// The cached handle is reused while the connection's generation is unchanged. A new generation
// makes it stale, so it is finalized and prepared again.
sqlite3_stmt* TSqlStatement::PreparedNative() {
  sqlite3* db = FConnection.SqliteHandle();
  if (db == nullptr) throw EDatabaseError(QStringLiteral("Connection is closed"));
  if (FNative != nullptr && FNativeGeneration == FConnection.Generation()) return FNative;
  ReleaseNative();
  const QByteArray text = AdaptForSqlite(SqlText()).toUtf8();
  if (sqlite3_prepare_v2(db, text.constData(), static_cast<int>(text.size()), &FNative, nullptr) !=
      SQLITE_OK) {
    // The error text is taken from the connection before anything else is done with it.
    const QString message = QString::fromUtf8(sqlite3_errmsg(db));
    ReleaseNative();
    throw EDatabaseError(message);
  }
  // Recorded only after a successful prepare, so a failed prepare is retried on the next call.
  FNativeGeneration = FConnection.Generation();
  return FNative;
}

// Raises for a parameter that was never set; a value given through SetText or SetBigInt is always
// valid.
const QVariant& TSqlStatement::BoundValue(qsizetype param) const {
  const QVariant& value = FParamValues[param];
  if (!value.isValid()) {
    throw EDatabaseError(
        QStringLiteral("%1: No value for parameter '%2'").arg(FName, FParams[param].Name));
  }
  return value;
}

void TSqlStatement::BindNative(sqlite3_stmt* statement) {
  // Reset and cleared first, so values from an earlier run on the same handle never carry over.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  for (qsizetype i = 0; i < FParams.size(); ++i) {
    const QVariant& value = BoundValue(i);
    const QByteArray marker = (QLatin1Char(':') + FParams[i].Name).toUtf8();
    // Parameters are found by their ":name" marker; 0 means the SQL has no such marker.
    const int index = sqlite3_bind_parameter_index(statement, marker.constData());
    if (index == 0)
      throw EDatabaseError(
          QStringLiteral("%1: Parameter '%2' not found").arg(FName, FParams[i].Name));
    if (FParams[i].Type == TParamType::BigInt) {
      sqlite3_bind_int64(statement, index, value.toLongLong());
    } else {
      const QByteArray text = value.toString().toUtf8();
      // SQLITE_TRANSIENT makes SQLite copy the bytes, since text is destroyed at the end of each
      // iteration.
      sqlite3_bind_text(statement, index, text.constData(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT);
    }
  }
}

namespace {

// Resets the statement when it leaves scope, on return or on a throw.
struct TStatementReset {
  sqlite3_stmt* Statement;
  ~TStatementReset() { sqlite3_reset(Statement); }
};

}  // namespace

void TSqlStatement::OpenNative() {
  sqlite3_stmt* statement = PreparedNative();
  BindNative(statement);
  // Resetting ends the read on every path, so no lock outlives the snapshot.
  const TStatementReset reset{statement};
  // The first step comes before the columns are resolved: SQLite re-prepares a statement by
  // itself when the schema changed since it was prepared, and only then shows the new columns.
  int result = sqlite3_step(statement);
  // A failure on the first step is raised before any column is resolved.
  if (result != SQLITE_ROW && result != SQLITE_DONE) {
    const QString message = QString::fromUtf8(sqlite3_errmsg(FConnection.SqliteHandle()));
    throw EDatabaseError(message);
  }
  const QVector<int> sourceIndex = ResolveColumns(
      FName, FColumns, sqlite3_column_count(statement),
      [statement](int i) { return QString::fromUtf8(sqlite3_column_name(statement, i)); },
      [statement](int i, TColumnType type) -> std::optional<QString> {
        const char* declared = sqlite3_column_decltype(statement, i);
        QString declaredName;
        if (SqliteDeclaredFits(type, declared ? QString::fromUtf8(declared) : QString(),
                               declaredName) == TSqliteDeclared::Mismatch)
          return declaredName;
        return std::nullopt;
      });
  // A row that fails conversion raises partway through; Open's handler then drops the rows already
  // taken.
  for (; result == SQLITE_ROW; result = sqlite3_step(statement)) {
    FRows.append(ConvertRow(FName, FColumns, sourceIndex,
                            [statement](int i) { return SqliteValue(statement, i); }));
  }
  if (result != SQLITE_DONE)
    throw EDatabaseError(QString::fromUtf8(sqlite3_errmsg(FConnection.SqliteHandle())));
}

// Steps through any rows it returns and discards them. The count comes from sqlite3_changes, which
// reports the most recent insert, update or delete on the connection.
int TSqlStatement::ExecNative() {
  sqlite3_stmt* statement = PreparedNative();
  BindNative(statement);
  const TStatementReset reset{statement};
  int result;
  while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  if (result != SQLITE_DONE)
    throw EDatabaseError(QString::fromUtf8(sqlite3_errmsg(FConnection.SqliteHandle())));
  return sqlite3_changes(FConnection.SqliteHandle());
}

QString TSqlStatement::SqlText() const {
  return FLines.join(KLineBreak);
}

// Drops the snapshot only; the prepared statements stay cached.
void TSqlStatement::Close() {
  FActive = false;
  FRows.clear();
  FRow = 0;
}

// Parameter names match exactly, with case, unlike column names. For a BigInt parameter the text
// is converted with toLongLong, which gives 0 for text that is not a number, such as "12a".
void TSqlStatement::SetText(const QString& param, const QString& value) {
  for (qsizetype i = 0; i < FParams.size(); ++i) {
    if (FParams[i].Name == param) {
      FParamValues[i] =
          FParams[i].Type == TParamType::BigInt ? QVariant(value.toLongLong()) : QVariant(value);
      return;
    }
  }
  throw EDatabaseError(QStringLiteral("%1: Parameter '%2' not found").arg(FName, param));
}

void TSqlStatement::SetBigInt(const QString& param, qint64 value) {
  for (qsizetype i = 0; i < FParams.size(); ++i) {
    if (FParams[i].Name == param) {
      FParamValues[i] =
          FParams[i].Type == TParamType::Text ? QVariant(QString::number(value)) : QVariant(value);
      return;
    }
  }
  throw EDatabaseError(QStringLiteral("%1: Parameter '%2' not found").arg(FName, param));
}

// The Qt query is cached per connection generation and is forward-only, because the snapshot reads
// each row once, in order. Embedded targets get the SQLite-adapted text here as well.
QSqlQuery& TSqlStatement::Prepared() {
  if (!FConnection.Connected()) throw EDatabaseError(QStringLiteral("Connection is closed"));
  if (FPreparedGeneration != FConnection.Generation()) {
    FQuery = QSqlQuery(FConnection.Database());
    FQuery.setForwardOnly(true);
    const QString text = FConnection.Target().IsEmbedded() ? AdaptForSqlite(SqlText()) : SqlText();
    if (!FQuery.prepare(text)) {
      const QString message = SqlErrorText(FQuery.lastError());
      // The query is dropped, and FPreparedGeneration stays as it was, so the next call prepares
      // again.
      FQuery = QSqlQuery();
      throw EDatabaseError(message);
    }
    FPreparedGeneration = FConnection.Generation();
  }
  return FQuery;
}

QSqlQuery& TSqlStatement::Execute(const TStatementWatchdog::TWatch& watch) {
  QSqlQuery& query = Prepared();
  // Values are bound by marker name on every run, so a changed value takes effect without
  // preparing again.
  for (qsizetype i = 0; i < FParams.size(); ++i)
    query.bindValue(QLatin1Char(':') + FParams[i].Name, BoundValue(i));
  if (!query.exec()) {
    const QString message = TAdoConnection::ServerCallError(watch, query.lastError());
    // The query is finished before raising, so a failed execution holds no cursor.
    query.finish();
    throw EDatabaseError(message);
  }
  return query;
}

void TSqlStatement::Open() {
  // Closing first means a failed Open leaves no active snapshot; FActive is set only after every
  // row has been read.
  Close();
  try {
    if (FConnection.Target().IsEmbedded()) {
      OpenNative();
    } else {
      // The watch is taken before execution and covers both running the query and reading its
      // rows.
      const TStatementWatchdog::TWatch watch = FConnection.WatchServerCall();
      QSqlQuery& query = Execute(watch);
      // The cursor is released on every path, so no lock outlives the snapshot.
      const auto finish = qScopeGuard([&query] { query.finish(); });
      TakeSnapshot(query, watch);
    }
  } catch (...) {
    FRows.clear();
    throw;
  }
  FActive = true;
  FRow = 0;
}

// Server columns are held to the types the driver reports through TypedColumnFits before any row
// is read; each value is then converted in ConvertRow.
void TSqlStatement::TakeSnapshot(QSqlQuery& query, const TStatementWatchdog::TWatch& watch) {
  const QSqlRecord record = query.record();
  const QVector<int> sourceIndex = ResolveColumns(
      FName, FColumns, record.count(), [&record](int i) { return record.fieldName(i); },
      [&record](int i, TColumnType type) -> std::optional<QString> {
        const int typeId = record.field(i).metaType().id();
        if (TypedColumnFits(type, typeId)) return std::nullopt;
        return MetaTypeName(typeId);
      });
  while (query.next()) {
    FRows.append(
        ConvertRow(FName, FColumns, sourceIndex, [&query](int i) { return query.value(i); }));
  }
  // next() returns false both at the end and on an error, so lastError tells the two apart.
  if (query.lastError().isValid())
    throw EDatabaseError(TAdoConnection::ServerCallError(watch, query.lastError()));
}

int TSqlStatement::ExecSQL() {
  Close();
  if (FConnection.Target().IsEmbedded()) return ExecNative();
  const TStatementWatchdog::TWatch watch = FConnection.WatchServerCall();
  QSqlQuery& query = Execute(watch);
  // Qt gives -1 when the driver cannot tell how many rows were affected.
  const int affected = query.numRowsAffected();
  query.finish();
  return affected;
}

// Searches the listed columns, not the result's, without regard to case; -1 when the name is not
// listed.
int TSqlStatement::ColumnIndex(const QString& column) const {
  for (qsizetype c = 0; c < FColumns.size(); ++c) {
    if (FColumns[c].Name.compare(column, Qt::CaseInsensitive) == 0) return static_cast<int>(c);
  }
  return -1;
}

const QVariant& TSqlStatement::Current(const QString& column) const {
  const int index = ColumnIndex(column);
  // An unknown column name is reported before a missing current record.
  if (index < 0)
    throw EDatabaseError(QStringLiteral("%1: Field '%2' not found").arg(FName, column));
  if (!FActive || Eof()) throw EDatabaseError(QStringLiteral("%1: No current record").arg(FName));
  return FRows[FRow][index];
}

bool TSqlStatement::IsNull(const QString& column) const {
  return Current(column).isNull();
}
QVariant TSqlStatement::Value(const QString& column) const {
  return Current(column);
}
qint64 TSqlStatement::AsLargeInt(const QString& column) const {
  return Current(column).toLongLong();
}
int TSqlStatement::AsInteger(const QString& column) const {
  return Current(column).toInt();
}
QString TSqlStatement::AsString(const QString& column) const {
  return Current(column).toString();
}
QDateTime TSqlStatement::AsDateTime(const QString& column) const {
  return Current(column).toDateTime();
}
bool TSqlStatement::AsBoolean(const QString& column) const {
  return Current(column).toBool();
}

// Unlike AsLargeInt, which would turn a NULL into 0, this raises on NULL.
qint64 TSqlStatement::AsKey(const QString& column) const {
  const QVariant& value = Current(column);
  if (value.isNull())
    throw EDatabaseError(QStringLiteral("%1: Field '%2' is NULL").arg(FName, column));
  return value.toLongLong();
}
