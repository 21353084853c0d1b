#include "data/SqlStatement.h"

#include <QSqlError>
#include <QSqlField>
#include <QSqlRecord>
#include <limits>

#include <sqlite3.h>

#include "core/Errors.h"
#include "data/AdoConnection.h"

namespace {

const QLatin1String KLineBreak("\r\n");

QString MetaTypeName(int typeId) {
  switch (typeId) {
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
      return QStringLiteral("bigint");
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
      return QStringLiteral("int");
    case QMetaType::QString:
      return QStringLiteral("text");
    case QMetaType::QDateTime:
    case QMetaType::QDate:
    case QMetaType::QTime:
      return QStringLiteral("datetime");
    case QMetaType::Bool:
      return QStringLiteral("bit");
    case QMetaType::Double:
    case QMetaType::Float:
      return QStringLiteral("float");
    case QMetaType::QByteArray:
      return QStringLiteral("binary");
    default:
      return QString::fromLatin1(QMetaType(typeId).name());
  }
}

bool IsIntegerType(int typeId) {
  switch (typeId) {
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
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

// Whether a column the server describes with `typeId` can be read as `type`. Servers that type
// their results (SQL Server, PostgreSQL through ODBC) are held to the declared type.
bool TypedColumnFits(TColumnType type, int typeId) {
  switch (type) {
    case TColumnType::BigInt:
      return typeId == QMetaType::LongLong || typeId == QMetaType::ULongLong;
    case TColumnType::Int:
      return IsIntegerType(typeId) && typeId != QMetaType::LongLong &&
             typeId != QMetaType::ULongLong;
    case TColumnType::Text:
      return typeId == QMetaType::QString;
    case TColumnType::DateTime:
      return typeId == QMetaType::QDateTime;
    case TColumnType::Bit:
      return typeId == QMetaType::Bool || (IsIntegerType(typeId) && typeId != QMetaType::LongLong &&
                                           typeId != QMetaType::ULongLong);
  }
  return false;
}

// SQLite keeps the declared type name of a table or view column; an expression has none, and
// then the values decide. Qt's own mapping cannot be used: it reports an integer expression as an
// int column.
enum class TSqliteDeclared { Unknown, Fits, Mismatch };

TSqliteDeclared SqliteDeclaredFits(TColumnType type, const QString& declared,
                                   QString& declaredName) {
  const QString name = declared.trimmed().toLower();
  declaredName = name;
  if (name.isEmpty()) return TSqliteDeclared::Unknown;
  const QString base = name.left(name.indexOf(QLatin1Char('('))).trimmed();
  const bool isBigInt = base == QLatin1String("bigint");
  const bool isInt = base == QLatin1String("int") || base == QLatin1String("integer") ||
                     base == QLatin1String("smallint") || base == QLatin1String("tinyint");
  const bool isText = base.contains(QLatin1String("char")) ||
                      base.contains(QLatin1String("text")) || base.contains(QLatin1String("clob"));
  const bool isDateTime = base.startsWith(QLatin1String("datetime")) ||
                          base == QLatin1String("smalldatetime") ||
                          base == QLatin1String("timestamp") || base == QLatin1String("date");
  const bool isBit = base == QLatin1String("bit") || base == QLatin1String("bool") ||
                     base == QLatin1String("boolean");
  if (!isBigInt && !isInt && !isText && !isDateTime && !isBit) return TSqliteDeclared::Unknown;
  bool fits = false;
  switch (type) {
    case TColumnType::BigInt:
      fits = isBigInt;
      break;
    case TColumnType::Int:
      fits = isInt;
      break;
    case TColumnType::Text:
      fits = isText;
      break;
    case TColumnType::DateTime:
      fits = isDateTime;
      break;
    case TColumnType::Bit:
      fits = isBit || isInt;
      break;
  }
  return fits ? TSqliteDeclared::Fits : TSqliteDeclared::Mismatch;
}

QDateTime ParseDateTime(QString text) {
  text = text.trimmed();
  if (text.size() > 10 && text.at(10) == QLatin1Char(' ')) text[10] = QLatin1Char('T');
  QDateTime value = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!value.isValid()) value = QDateTime::fromString(text, Qt::ISODate);
  return value;
}

// Converts one value to the column's type; false when it cannot be read as that type.
bool Convert(TColumnType type, const QVariant& raw, QVariant& out) {
  if (raw.isNull()) {
    out = QVariant();
    return true;
  }
  const int typeId = raw.metaType().id();
  switch (type) {
    case TColumnType::BigInt:
      if (!IsIntegerType(typeId)) return false;
      out = raw.toLongLong();
      return true;
    case TColumnType::Int: {
      if (!IsIntegerType(typeId)) return false;
      const qint64 value = raw.toLongLong();
      if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return false;
      out = static_cast<int>(value);
      return true;
    }
    case TColumnType::Text:
      if (typeId == QMetaType::QByteArray) return false;
      out = raw.toString();
      return true;
    case TColumnType::DateTime: {
      if (typeId == QMetaType::QDateTime) {
        out = raw.toDateTime();
        return true;
      }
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
      if (!IsIntegerType(typeId)) return false;
      out = raw.toLongLong() != 0;
      return true;
  }
  return false;
}

}  // namespace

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
  }
  return {};
}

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
      i += from.size() - 1;
      continue;
    }
    result += c;
  }
  return result;
}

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

TSqlStatement::~TSqlStatement() {
  ReleaseNative();
  FConnection.UnregisterNative(this);
}

void TSqlStatement::ReleaseNative() {
  if (FNative != nullptr) sqlite3_finalize(FNative);
  FNative = nullptr;
}

sqlite3_stmt* TSqlStatement::PreparedNative() {
  sqlite3* db = FConnection.SqliteHandle();
  if (db == nullptr) throw EDatabaseError(QStringLiteral("Connection is closed"));
  if (FNative != nullptr && FNativeGeneration == FConnection.Generation()) return FNative;
  ReleaseNative();
  const QByteArray text = AdaptForSqlite(SqlText()).toUtf8();
  if (sqlite3_prepare_v2(db, text.constData(), static_cast<int>(text.size()), &FNative, nullptr) !=
      SQLITE_OK) {
    const QString message = QString::fromUtf8(sqlite3_errmsg(db));
    ReleaseNative();
    throw EDatabaseError(message);
  }
  FNativeGeneration = FConnection.Generation();
  return FNative;
}

void TSqlStatement::BindNative(sqlite3_stmt* statement) {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  for (qsizetype i = 0; i < FParams.size(); ++i) {
    const QVariant& value = FParamValues[i];
    if (!value.isValid()) {
      throw EDatabaseError(
          QStringLiteral("%1: No value for parameter '%2'").arg(FName, FParams[i].Name));
    }
    const QByteArray marker = (QLatin1Char(':') + FParams[i].Name).toUtf8();
    const int index = sqlite3_bind_parameter_index(statement, marker.constData());
    if (index == 0)
      throw EDatabaseError(
          QStringLiteral("%1: Parameter '%2' not found").arg(FName, FParams[i].Name));
    if (FParams[i].Type == TParamType::BigInt) {
      sqlite3_bind_int64(statement, index, value.toLongLong());
    } else {
      const QByteArray text = value.toString().toUtf8();
      sqlite3_bind_text(statement, index, text.constData(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT);
    }
  }
}

namespace {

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
  if (result != SQLITE_ROW && result != SQLITE_DONE) {
    const QString message = QString::fromUtf8(sqlite3_errmsg(FConnection.SqliteHandle()));
    throw EDatabaseError(message);
  }
  const int count = sqlite3_column_count(statement);
  QVector<int> sourceIndex(FColumns.size(), -1);
  for (qsizetype c = 0; c < FColumns.size(); ++c) {
    const QByteArray wanted = FColumns[c].Name.toUtf8();
    for (int i = 0; i < count && sourceIndex[c] < 0; ++i) {
      if (qstricmp(sqlite3_column_name(statement, i), wanted.constData()) == 0) sourceIndex[c] = i;
    }
    if (sourceIndex[c] < 0) {
      throw EDatabaseError(QStringLiteral("%1: Field '%2' not found").arg(FName, FColumns[c].Name));
    }
    const char* declared = sqlite3_column_decltype(statement, sourceIndex[c]);
    QString declaredName;
    if (SqliteDeclaredFits(FColumns[c].Type, declared ? QString::fromUtf8(declared) : QString(),
                           declaredName) == TSqliteDeclared::Mismatch) {
      throw EDatabaseError(
          QStringLiteral("%1: Type mismatch for field '%2', expecting: %3 actual: %4")
              .arg(FName, FColumns[c].Name, ColumnTypeName(FColumns[c].Type), declaredName));
    }
  }
  for (; result == SQLITE_ROW; result = sqlite3_step(statement)) {
    QVector<QVariant> row(FColumns.size());
    for (qsizetype c = 0; c < FColumns.size(); ++c) {
      const int i = sourceIndex[c];
      QVariant raw;
      switch (sqlite3_column_type(statement, i)) {
        case SQLITE_INTEGER:
          raw = static_cast<qint64>(sqlite3_column_int64(statement, i));
          break;
        case SQLITE_FLOAT:
          raw = sqlite3_column_double(statement, i);
          break;
        case SQLITE_TEXT:
          raw = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)),
                                  sqlite3_column_bytes(statement, i));
          break;
        case SQLITE_BLOB:
          raw = QByteArray(static_cast<const char*>(sqlite3_column_blob(statement, i)),
                           sqlite3_column_bytes(statement, i));
          break;
        default:
          break;
      }
      if (!Convert(FColumns[c].Type, raw, row[c])) {
        throw EDatabaseError(
            QStringLiteral("%1: Type mismatch for field '%2', expecting: %3 actual: %4")
                .arg(FName, FColumns[c].Name, ColumnTypeName(FColumns[c].Type),
                     MetaTypeName(raw.metaType().id())));
      }
    }
    FRows.append(std::move(row));
  }
  if (result != SQLITE_DONE)
    throw EDatabaseError(QString::fromUtf8(sqlite3_errmsg(FConnection.SqliteHandle())));
}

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

void TSqlStatement::Close() {
  FActive = false;
  FRows.clear();
  FRow = 0;
}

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

QSqlQuery& TSqlStatement::Prepared() {
  if (!FConnection.Connected()) throw EDatabaseError(QStringLiteral("Connection is closed"));
  if (FPreparedGeneration != FConnection.Generation()) {
    FQuery = QSqlQuery(FConnection.Database());
    FQuery.setForwardOnly(true);
    const QString text = FConnection.Target().IsEmbedded() ? AdaptForSqlite(SqlText()) : SqlText();
    if (!FQuery.prepare(text)) {
      const QString message = SqlErrorText(FQuery.lastError());
      FQuery = QSqlQuery();
      throw EDatabaseError(message);
    }
    FPreparedGeneration = FConnection.Generation();
  }
  return FQuery;
}

void TSqlStatement::Bind(QSqlQuery& query) {
  for (qsizetype i = 0; i < FParams.size(); ++i) {
    const QVariant& value = FParamValues[i];
    if (!value.isValid()) {
      throw EDatabaseError(
          QStringLiteral("%1: No value for parameter '%2'").arg(FName, FParams[i].Name));
    }
    query.bindValue(QLatin1Char(':') + FParams[i].Name, value);
  }
}

void TSqlStatement::Open() {
  Close();
  if (FConnection.Target().IsEmbedded()) {
    try {
      OpenNative();
    } catch (...) {
      FRows.clear();
      throw;
    }
    FActive = true;
    FRow = 0;
    return;
  }
  QSqlQuery& query = Prepared();
  Bind(query);
  if (!query.exec()) {
    const QString message = SqlErrorText(query.lastError());
    query.finish();
    throw EDatabaseError(message);
  }
  try {
    TakeSnapshot(query);
  } catch (...) {
    query.finish();
    FRows.clear();
    throw;
  }
  query.finish();
  FActive = true;
  FRow = 0;
}

void TSqlStatement::TakeSnapshot(QSqlQuery& query) {
  const QSqlRecord record = query.record();
  QVector<int> sourceIndex(FColumns.size());
  for (qsizetype c = 0; c < FColumns.size(); ++c) {
    int found = -1;
    for (int f = 0; f < record.count(); ++f) {
      if (record.fieldName(f).compare(FColumns[c].Name, Qt::CaseInsensitive) == 0) {
        found = f;
        break;
      }
    }
    if (found < 0) {
      throw EDatabaseError(QStringLiteral("%1: Field '%2' not found").arg(FName, FColumns[c].Name));
    }
    const int typeId = record.field(found).metaType().id();
    const QString actual = MetaTypeName(typeId);
    if (!TypedColumnFits(FColumns[c].Type, typeId)) {
      throw EDatabaseError(
          QStringLiteral("%1: Type mismatch for field '%2', expecting: %3 actual: %4")
              .arg(FName, FColumns[c].Name, ColumnTypeName(FColumns[c].Type), actual));
    }
    sourceIndex[c] = found;
  }
  while (query.next()) {
    QVector<QVariant> row(FColumns.size());
    for (qsizetype c = 0; c < FColumns.size(); ++c) {
      const QVariant raw = query.value(sourceIndex[c]);
      if (!Convert(FColumns[c].Type, raw, row[c])) {
        throw EDatabaseError(
            QStringLiteral("%1: Type mismatch for field '%2', expecting: %3 actual: %4")
                .arg(FName, FColumns[c].Name, ColumnTypeName(FColumns[c].Type),
                     MetaTypeName(raw.metaType().id())));
      }
    }
    FRows.append(std::move(row));
  }
  if (query.lastError().isValid()) throw EDatabaseError(SqlErrorText(query.lastError()));
}

int TSqlStatement::ExecSQL() {
  Close();
  if (FConnection.Target().IsEmbedded()) return ExecNative();
  QSqlQuery& query = Prepared();
  Bind(query);
  if (!query.exec()) {
    const QString message = SqlErrorText(query.lastError());
    query.finish();
    throw EDatabaseError(message);
  }
  const int affected = query.numRowsAffected();
  query.finish();
  return affected;
}

int TSqlStatement::ColumnIndex(const QString& column) const {
  for (qsizetype c = 0; c < FColumns.size(); ++c) {
    if (FColumns[c].Name.compare(column, Qt::CaseInsensitive) == 0) return static_cast<int>(c);
  }
  return -1;
}

const QVariant& TSqlStatement::Current(const QString& column) const {
  const int index = ColumnIndex(column);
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

qint64 TSqlStatement::AsKey(const QString& column) const {
  const QVariant& value = Current(column);
  if (value.isNull())
    throw EDatabaseError(QStringLiteral("%1: Field '%2' is NULL").arg(FName, column));
  return value.toLongLong();
}
