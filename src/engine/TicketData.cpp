/*
 * Snapshots statement rows into TTicketDataSet and round-trips them as JSON shaped {"columns":
 * [[name, type], …], "rows": [[…], …], "current": n}. Assign copies column specs and cells;
 * FromJson parses the stored shape and hands it to Assign. ToJson builds a QJsonObject, and
 * ToJsonText writes the same keys and values directly as bytes. The column array and its compact
 * text are cached; they are invalidated only when Assign sees different names or types, and
 * ToJsonText relies on ToJson to rebuild the array.
 */
#include "engine/TicketData.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "core/Errors.h"

namespace {

// Key stored for each type; a value outside the listed cases falls back to "text".
const char* TypeKey(TColumnType type) {
  switch (type) {
    case TColumnType::BigInt:
      return "bigint";
    case TColumnType::Int:
      return "int";
    case TColumnType::Text:
      return "text";
    case TColumnType::DateTime:
      return "datetime";
    case TColumnType::Bit:
      return "bit";
    case TColumnType::Integer:
      return "integer";
  }
  return "text";
}

TColumnType TypeOf(const QString& key) {
  // Reverse lookup by comparing against each TypeKey, so the keys are spelled in one place;
  // matching is case-sensitive and any other key, such as "varchar", raises.
  static const QList<TColumnType> types = {TColumnType::BigInt, TColumnType::Int,
                                           TColumnType::Text,   TColumnType::DateTime,
                                           TColumnType::Bit,    TColumnType::Integer};
  for (TColumnType type : types) {
    if (key == QLatin1String(TypeKey(type))) return type;
  }
  throw EMarjolaError(QStringLiteral("Unknown column type \"%1\" in a stored ticket").arg(key));
}

QJsonValue ToJsonValue(const QVariant& value, TColumnType type) {
  // Invalid and null both become JSON null, which FromJsonValue turns back into an invalid
  // QVariant.
  if (!value.isValid() || value.isNull()) return QJsonValue::Null;
  switch (type) {
    case TColumnType::BigInt:
    case TColumnType::Integer:
      // Keys go as text: JSON numbers are doubles and lose digits beyond 2^53.
      return QString::number(value.toLongLong());
    case TColumnType::Int:
      return value.toInt();
    case TColumnType::Bit:
      return value.toBool();
    case TColumnType::DateTime:
      // Same format that FromJsonValue parses, so milliseconds survive the round trip.
      return value.toDateTime().toString(Qt::ISODateWithMs);
    case TColumnType::Text:
      return value.toString();
  }
  return value.toString();
}

// A JSON string: quotes, backslashes and control characters escaped, the rest as UTF-8.
void AppendJsonString(QByteArray& out, const QString& text) {
  out += '"';
  for (const char byte : text.toUtf8()) {
    const auto code = static_cast<unsigned char>(byte);
    // Works per UTF-8 byte; bytes of multi-byte characters are all 0x80 or higher, so they pass
    // through unchanged.
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += byte;
    } else if (code < 0x20) {
      static const char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[code >> 4];
      out += hex[code & 15];
    } else {
      out += byte;
    }
  }
  out += '"';
}

// The same values as ToJsonValue, written directly.
void AppendJsonValue(QByteArray& out, const QVariant& value, TColumnType type) {
  if (!value.isValid() || value.isNull()) {
    out += "null";
    return;
  }
  switch (type) {
    case TColumnType::BigInt:
    case TColumnType::Integer:
      // Quoted digits, the same text form ToJsonValue gives keys.
      out += '"' + QByteArray::number(value.toLongLong()) + '"';
      return;
    case TColumnType::Int:
      out += QByteArray::number(value.toInt());
      return;
    case TColumnType::Bit:
      out += value.toBool() ? "true" : "false";
      return;
    case TColumnType::DateTime:
      AppendJsonString(out, value.toDateTime().toString(Qt::ISODateWithMs));
      return;
    case TColumnType::Text:
      AppendJsonString(out, value.toString());
      return;
  }
}

QVariant FromJsonValue(const QJsonValue& value, TColumnType type) {
  if (value.isNull() || value.isUndefined()) return {};
  switch (type) {
    case TColumnType::BigInt:
    case TColumnType::Integer:
      // Keys are read from their text form; a non-string value gives an empty string and so 0.
      return value.toString().toLongLong();
    case TColumnType::Int:
      return value.toInt();
    case TColumnType::Bit:
      return value.toBool();
    case TColumnType::DateTime:
      // A string not in that format yields an invalid QDateTime.
      return QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    case TColumnType::Text:
      return value.toString();
  }
  return value.toVariant();
}

// Names compare case-sensitively here, although ColumnIndex matches them case-insensitively.
bool SameColumns(const QList<TColumnSpec>& a, const QList<TColumnSpec>& b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    if (a[i].Name != b[i].Name || a[i].Type != b[i].Type) return false;
  }
  return true;
}

}  // namespace

void TTicketDataSet::Assign(const TSqlStatement& statement) {
  // Compared before FColumns is overwritten, so the cached column JSON is rebuilt only on a real
  // change.
  if (!SameColumns(FColumns, statement.Columns())) FColumnsJsonValid = false;
  FColumns = statement.Columns();
  FRows.clear();
  if (statement.Active()) {
    FRows.reserve(statement.RecordCount());
    for (int row = 0; row < statement.RecordCount(); ++row) {
      QVector<QVariant> values;
      values.reserve(FColumns.size());
      for (int column = 0; column < FColumns.size(); ++column) {
        values << statement.Cell(row, column);
      }
      FRows << std::move(values);
    }
  }
  // An inactive statement still supplies its columns but leaves no rows and current row 0.
  FCurrent = statement.Active() ? statement.RecNo() : 0;
}

void TTicketDataSet::Assign(QList<TColumnSpec> columns, QVector<QVector<QVariant>> rows,
                            int currentRow) {
  if (!SameColumns(FColumns, columns)) FColumnsJsonValid = false;
  FColumns = std::move(columns);
  FRows = std::move(rows);
  FCurrent = currentRow;
}

// Columns and the column cache are kept; only rows and the current row are reset.
void TTicketDataSet::Clear() {
  FRows.clear();
  FCurrent = 0;
}

int TTicketDataSet::ColumnIndex(const QString& field) const {
  for (int i = 0; i < FColumns.size(); ++i) {
    // The first column matching regardless of case wins.
    if (FColumns[i].Name.compare(field, Qt::CaseInsensitive) == 0) return i;
  }
  return -1;
}

QVariant TTicketDataSet::Value(int row, const QString& field) const {
  const int column = ColumnIndex(field);
  if (column < 0 || row < 0 || row >= FRows.size()) return {};
  return FRows[row][column];
}

QJsonObject TTicketDataSet::ToJson() const {
  // Rebuilding the array also clears FColumnsText, so ToJsonText recompacts it from the new array.
  if (!FColumnsJsonValid) {
    FColumnsJson = QJsonArray();
    for (const TColumnSpec& column : FColumns) {
      FColumnsJson.append(QJsonArray{column.Name, QString::fromLatin1(TypeKey(column.Type))});
    }
    FColumnsJsonValid = true;
    FColumnsText.clear();
  }
  QJsonArray rows;
  for (const QVector<QVariant>& values : FRows) {
    QJsonArray row;
    for (int i = 0; i < FColumns.size(); ++i)
      row.append(ToJsonValue(values.value(i), FColumns[i].Type));
    rows.append(row);
  }
  return {{QStringLiteral("columns"), FColumnsJson},
          {QStringLiteral("rows"), rows},
          {QStringLiteral("current"), FCurrent}};
}

QByteArray TTicketDataSet::ToJsonText() const {
  // Called only to refresh the column cache; the object it returns is discarded.
  if (!FColumnsJsonValid) ToJson();
  if (FColumnsText.isEmpty())
    FColumnsText = QJsonDocument(FColumnsJson).toJson(QJsonDocument::Compact);
  QByteArray out = "{\"columns\":" + FColumnsText + ",\"rows\":[";
  for (qsizetype row = 0; row < FRows.size(); ++row) {
    if (row > 0) out += ',';
    out += '[';
    for (int i = 0; i < FColumns.size(); ++i) {
      if (i > 0) out += ',';
      AppendJsonValue(out, FRows[row].value(i), FColumns[i].Type);
    }
    out += ']';
  }
  out += "],\"current\":" + QByteArray::number(FCurrent) + '}';
  return out;
}

void TTicketDataSet::FromJson(const QJsonObject& json) {
  QList<TColumnSpec> columns;
  for (const QJsonValue& column : json.value(QStringLiteral("columns")).toArray()) {
    const QJsonArray pair = column.toArray();
    // Each column must be a two-element [name, type] pair; an unknown type raises from TypeOf.
    if (pair.size() != 2) throw EMarjolaError(QStringLiteral("A stored ticket is damaged"));
    columns.append({pair[0].toString(), TypeOf(pair[1].toString())});
  }
  QVector<QVector<QVariant>> rows;
  for (const QJsonValue& row : json.value(QStringLiteral("rows")).toArray()) {
    const QJsonArray values = row.toArray();
    QVector<QVariant> converted;
    // Each row is read up to the column count: absent cells come back undefined and become invalid
    // QVariants, and extra cells are ignored.
    for (int i = 0; i < columns.size(); ++i)
      converted << FromJsonValue(values.at(i), columns[i].Type);
    rows << std::move(converted);
  }
  // A missing "current" reads as 0.
  Assign(std::move(columns), std::move(rows), json.value(QStringLiteral("current")).toInt());
}
