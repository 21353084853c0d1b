#include "engine/OrderSchema.h"

#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>

#include <QRegularExpression>
#include <algorithm>
#include <optional>

#include "core/Errors.h"
#include "data/AdoConnection.h"
#include "data/SqlStatement.h"
#include "engine/OrderStatements.h"

namespace {

using C = TColumnType;

const QString KLinesTable = QStringLiteral("OrdersDetails");

enum class TServerKind { Sqlite, SqlServer, Postgres };

TServerKind KindOf(const TAdoConnection& connection) {
  if (connection.Target().IsEmbedded()) return TServerKind::Sqlite;
  if (IsSqlServerDriver(connection.Target().Driver)) return TServerKind::SqlServer;
  return TServerKind::Postgres;
}

// A column name as the server reads it, whatever characters the catalog gave it.
QString QuoteIdentifier(TServerKind kind, const QString& name) {
  if (kind == TServerKind::SqlServer) {
    return QLatin1Char('[') + QString(name).replace(QLatin1Char(']'), QStringLiteral("]]")) +
           QLatin1Char(']');
  }
  return QLatin1Char('"') + QString(name).replace(QLatin1Char('"'), QStringLiteral("\"\"")) +
         QLatin1Char('"');
}

bool IsIntegerTypeName(const QString& typeName) {
  // SQLite gives a column integer affinity when its declared type contains INT; the servers'
  // names (int, integer, smallint, tinyint, bigint, int2/int4/int8) all do too.
  return typeName.contains(QLatin1String("int"), Qt::CaseInsensitive);
}

// One key the catalog offers. Rank: 1 primary key, 2 unique key, 3 identity column.
struct TKeyCandidate {
  QString Column;
  QString TypeName;
  int Rank = 0;
  bool NotNull = false;
};

QString RankName(int rank) {
  switch (rank) {
    case 1:
      return QStringLiteral("primary key");
    case 2:
      return QStringLiteral("unique key");
    default:
      return QStringLiteral("identity column");
  }
}

// Reads a catalog query whose rows are column_name, type_name, rank_no, not_null.
QList<TKeyCandidate> ReadCandidates(TAdoConnection& connection, const QStringList& text) {
  TSqlStatement query(connection, QStringLiteral("LineKeyCatalogQ"), text, {},
                      {{QStringLiteral("column_name"), C::Text},
                       {QStringLiteral("type_name"), C::Text},
                       {QStringLiteral("rank_no"), C::Integer},
                       {QStringLiteral("not_null"), C::Integer}});
  query.Open();
  QList<TKeyCandidate> candidates;
  for (query.First(); !query.Eof(); query.Next()) {
    candidates.append({query.AsString(QStringLiteral("column_name")),
                       query.AsString(QStringLiteral("type_name")),
                       static_cast<int>(query.AsLargeInt(QStringLiteral("rank_no"))),
                       query.AsLargeInt(QStringLiteral("not_null")) != 0});
  }
  return candidates;
}

// The catalog's single-column keys of OrdersDetails, best first.
// clang-format off
const QStringList KSqliteKeysText = {
    QStringLiteral("Select ti.name As column_name, ti.type As type_name, 1 As rank_no, 1 As not_null"),
    QStringLiteral("From pragma_table_info('OrdersDetails') ti"),
    QStringLiteral("Where ti.pk = 1 And (Select Count(*) From pragma_table_info('OrdersDetails') x Where x.pk > 0) = 1"),
    QStringLiteral("Union All"),
    QStringLiteral("Select ii.name, ti.type, 2, ti.\"notnull\""),
    QStringLiteral("From pragma_index_list('OrdersDetails') il, pragma_index_info(il.name) ii, pragma_table_info('OrdersDetails') ti"),
    QStringLiteral("Where il.\"unique\" = 1 And il.partial = 0 And ti.name = ii.name"),
    QStringLiteral("And (Select Count(*) From pragma_index_info(il.name)) = 1"),
};
const QStringList KPostgresKeysText = {
    QStringLiteral("Select a.attname::text As column_name, format_type(a.atttypid, a.atttypmod) As type_name,"),
    QStringLiteral("Case When i.indisprimary Then 1 Else 2 End As rank_no, Case When a.attnotnull Then 1 Else 0 End As not_null"),
    QStringLiteral("From pg_index i Join pg_attribute a On a.attrelid = i.indrelid And a.attnum = i.indkey[0]"),
    QStringLiteral("Where i.indrelid = to_regclass('OrdersDetails') And i.indnkeyatts = 1 And i.indisunique"),
    QStringLiteral("And i.indpred Is Null And i.indexprs Is Null"),
    QStringLiteral("Union All"),
    QStringLiteral("Select a.attname::text, format_type(a.atttypid, a.atttypmod), 3, Case When a.attnotnull Then 1 Else 0 End"),
    QStringLiteral("From pg_attribute a Left Outer Join pg_attrdef d On d.adrelid = a.attrelid And d.adnum = a.attnum"),
    QStringLiteral("Where a.attrelid = to_regclass('OrdersDetails') And a.attnum > 0 And Not a.attisdropped"),
    QStringLiteral("And (a.attidentity <> '' Or pg_get_expr(d.adbin, d.adrelid) Like 'nextval(%')"),
};
const QStringList KSqlServerKeysText = {
    QStringLiteral("Select c.name As column_name, Type_Name(c.system_type_id) As type_name,"),
    QStringLiteral("Case When i.is_primary_key = 1 Then 1 Else 2 End As rank_no, Case When c.is_nullable = 1 Then 0 Else 1 End As not_null"),
    QStringLiteral("From sys.indexes i"),
    QStringLiteral("Join sys.index_columns ic On ic.object_id = i.object_id And ic.index_id = i.index_id And ic.is_included_column = 0"),
    QStringLiteral("Join sys.columns c On c.object_id = ic.object_id And c.column_id = ic.column_id"),
    QStringLiteral("Where i.object_id = Object_Id('OrdersDetails') And i.is_unique = 1 And i.has_filter = 0"),
    QStringLiteral("And (Select Count(*) From sys.index_columns x Where x.object_id = i.object_id And x.index_id = i.index_id And x.is_included_column = 0) = 1"),
    QStringLiteral("Union All"),
    QStringLiteral("Select c.name, Type_Name(c.system_type_id), 3, 1"),
    QStringLiteral("From sys.identity_columns c Where c.object_id = Object_Id('OrdersDetails')"),
};

// Every column of OrdersDetails with its type, for the LineKeyColumn setting.
const QStringList KSqliteColumnsText = {
    QStringLiteral("Select name As column_name, type As type_name, 0 As rank_no, \"notnull\" As not_null"),
    QStringLiteral("From pragma_table_info('OrdersDetails')"),
};
const QStringList KPostgresColumnsText = {
    QStringLiteral("Select a.attname::text As column_name, format_type(a.atttypid, a.atttypmod) As type_name,"),
    QStringLiteral("0 As rank_no, Case When a.attnotnull Then 1 Else 0 End As not_null"),
    QStringLiteral("From pg_attribute a Where a.attrelid = to_regclass('OrdersDetails') And a.attnum > 0 And Not a.attisdropped"),
};
const QStringList KSqlServerColumnsText = {
    QStringLiteral("Select c.name As column_name, Type_Name(c.system_type_id) As type_name,"),
    QStringLiteral("0 As rank_no, Case When c.is_nullable = 1 Then 0 Else 1 End As not_null"),
    QStringLiteral("From sys.columns c Where c.object_id = Object_Id('OrdersDetails')"),
};
// clang-format on

// Runs the catalog query of the connection's server; a driver that speaks to another server than
// its name suggests is tried with the other catalog too.
QList<TKeyCandidate> ReadCatalog(TAdoConnection& connection, const QStringList& sqlite,
                                 const QStringList& postgres, const QStringList& sqlServer) {
  const TServerKind kind = KindOf(connection);
  if (kind == TServerKind::Sqlite) return ReadCandidates(connection, sqlite);
  const QStringList& first = kind == TServerKind::SqlServer ? sqlServer : postgres;
  const QStringList& second = kind == TServerKind::SqlServer ? postgres : sqlServer;
  try {
    return ReadCandidates(connection, first);
  } catch (const EDatabaseError&) {
    if (!connection.Ping()) throw;
    return ReadCandidates(connection, second);
  }
}

// True when the SQLite table has a rowid (it is not WITHOUT ROWID) that no column shadows.
bool HasUsableRowid(TAdoConnection& connection, const QList<TKeyCandidate>& columns) {
  for (const TKeyCandidate& column : columns) {
    if (column.Column.compare(QLatin1String("rowid"), Qt::CaseInsensitive) == 0) return false;
  }
  TSqlStatement probe(connection, QStringLiteral("RowidQ"),
                      {QStringLiteral("Select rowid From OrdersDetails Where 1 = 0")});
  try {
    probe.Open();
    return true;
  } catch (const EDatabaseError&) {
    if (!connection.Ping()) throw;
    return false;
  }
}

TLineKey KeyOf(TServerKind kind, const QString& column, const QString& source) {
  return {column, QuoteIdentifier(kind, column), source};
}

}  // namespace

namespace OrderSchema {

TLineKey FindLineKey(TAdoConnection& connection, const QString& lineKeyColumn, QString& problem) {
  problem.clear();
  const TServerKind kind = KindOf(connection);
  const QString wanted = lineKeyColumn.trimmed();
  QList<TKeyCandidate> columns;
  const auto readColumns = [&] {
    if (columns.isEmpty()) {
      columns =
          ReadCatalog(connection, KSqliteColumnsText, KPostgresColumnsText, KSqlServerColumnsText);
    }
  };
  if (!wanted.isEmpty()) {
    if (kind == TServerKind::Sqlite &&
        wanted.compare(QLatin1String("rowid"), Qt::CaseInsensitive) == 0) {
      readColumns();
      if (HasUsableRowid(connection, columns))
        return {QStringLiteral("rowid"), QStringLiteral("rowid"), QStringLiteral("LineKeyColumn")};
      problem = QStringLiteral("LineKeyColumn names the rowid of OrdersDetails, which it has not");
    } else {
      readColumns();
      const auto named = std::find_if(columns.cbegin(), columns.cend(), [&](const auto& column) {
        return column.Column.compare(wanted, Qt::CaseInsensitive) == 0;
      });
      if (named == columns.cend()) {
        problem = QStringLiteral("LineKeyColumn names OrdersDetails.%1, which the database lacks")
                      .arg(wanted);
      } else if (!IsIntegerTypeName(named->TypeName)) {
        problem =
            QStringLiteral("LineKeyColumn names OrdersDetails.%1, which is %2, not an integer")
                .arg(named->Column, named->TypeName);
      } else {
        return KeyOf(kind, named->Column, QStringLiteral("LineKeyColumn"));
      }
    }
  }

  QList<TKeyCandidate> keys =
      ReadCatalog(connection, KSqliteKeysText, KPostgresKeysText, KSqlServerKeysText);
  std::stable_sort(keys.begin(), keys.end(), [](const TKeyCandidate& a, const TKeyCandidate& b) {
    return a.Rank != b.Rank ? a.Rank < b.Rank : a.Column < b.Column;
  });
  for (const TKeyCandidate& key : std::as_const(keys)) {
    // A unique column that may be NULL cannot address its NULL lines.
    if (!IsIntegerTypeName(key.TypeName) || (key.Rank == 2 && !key.NotNull)) continue;
    return KeyOf(kind, key.Column, RankName(key.Rank));
  }
  if (kind == TServerKind::Sqlite) {
    readColumns();
    if (HasUsableRowid(connection, columns))
      return {QStringLiteral("rowid"), QStringLiteral("rowid"), QStringLiteral("rowid")};
  }
  return {};
}

}  // namespace OrderSchema

namespace {

// What the statements ask of one table or view: each column with what the service cannot do
// without it (every statement that uses it), and the types statements read it as, each with what
// the service cannot do when the column has another type.
struct TRequiredColumn {
  QString Name;
  unsigned Needed = 0;
  QList<QPair<TColumnType, unsigned>> Types;
};

struct TRequiredObject {
  QString Object;
  unsigned Needed = 0;
  QList<TRequiredColumn> Columns;
};

// The tables and views the statements use, in the order they first use them, from the statements'
// own lists of the columns they use.
QList<TRequiredObject> RequiredObjects() {
  QList<TRequiredObject> objects;
  for (const TStatementSpec& statement : TOrderStatements::Specs()) {
    for (const TColumnUse& use : statement.Uses) {
      if (use.Object.isEmpty()) continue;
      auto object = std::find_if(objects.begin(), objects.end(),
                                 [&](const TRequiredObject& o) { return o.Object == use.Object; });
      if (object == objects.end()) object = objects.insert(objects.end(), {use.Object, 0, {}});
      object->Needed |= statement.Needed;
      auto column = std::find_if(object->Columns.begin(), object->Columns.end(),
                                 [&](const TRequiredColumn& c) { return c.Name == use.Column; });
      if (column == object->Columns.end())
        column = object->Columns.insert(object->Columns.end(), {use.Column, 0, {}});
      column->Needed |= statement.Needed;
      if (!use.Type) continue;
      auto type = std::find_if(column->Types.begin(), column->Types.end(),
                               [&](const auto& t) { return t.first == *use.Type; });
      if (type == column->Types.end())
        column->Types.append({*use.Type, statement.Needed});
      else
        type->second |= statement.Needed;
    }
  }
  return objects;
}

QString Consequence(unsigned needed) {
  using namespace StatementNeed;
  QStringList costs;
  if (needed & KOrders) costs << QStringLiteral("kitchen tickets cannot be printed");
  if (needed & KVoids) costs << QStringLiteral("void tickets cannot be printed");
  if (needed & KStatus) costs << QStringLiteral("the kitchen's status cannot be shown");
  if (needed & KSettings) costs << QStringLiteral("the service cannot start");
  return costs.join(QStringLiteral(", "));
}

// Runs `Select <names> From <object> Where 1 = 0`, reading the columns of `typed` as their types.
// Answers the error, or nothing when the probe worked; a type mismatch also gives the type the
// database has.
std::optional<QString> Probe(TAdoConnection& connection, const QString& object,
                             const QStringList& names, const QList<TColumnSpec>& typed = {},
                             QString* actualType = nullptr) {
  TSqlStatement probe(
      connection, QStringLiteral("SchemaProbe"),
      {QStringLiteral("Select %1 From %2 Where 1 = 0")
           .arg(names.isEmpty() ? QStringLiteral("1") : names.join(QStringLiteral(", ")), object)},
      {}, typed);
  try {
    probe.Open();
    return std::nullopt;
  } catch (const EColumnTypeError& error) {
    if (actualType != nullptr) *actualType = error.Actual;
    return error.Message();
  } catch (const EDatabaseError& error) {
    // A failure of the connection itself is not something the database lacks.
    if (!connection.Ping()) throw;
    return error.Message();
  }
}

// One thing the database lacks, with what it costs.
struct TProblem {
  QString Text;
  unsigned Needed = 0;
};

// The problems of one object. Only what some statement needs is said: a column that only the
// change probe uses costs nothing (the six-tick cycle sees every change).
QList<TProblem> CheckObject(TAdoConnection& connection, const TRequiredObject& required) {
  QStringList names;
  QList<TColumnSpec> typed;
  for (const TRequiredColumn& column : required.Columns) {
    names << column.Name;
    // One probe reads each column as one type; a column read as two types is checked for the
    // other below.
    if (!column.Types.isEmpty()) typed.append({column.Name, column.Types.first().first});
  }
  // The usual case costs one statement: everything is there with its type.
  bool allTypes = true;
  for (const TRequiredColumn& column : required.Columns)
    allTypes = allTypes && column.Types.size() <= 1;
  if (allTypes && !Probe(connection, required.Object, names, typed)) return {};
  QList<TProblem> problems;
  if (Probe(connection, required.Object, {})) {
    if (required.Needed != 0)
      problems.append({QStringLiteral("The database lacks %1: %2")
                           .arg(required.Object, Consequence(required.Needed)),
                       required.Needed});
    return problems;
  }
  for (const TRequiredColumn& column : required.Columns) {
    if (Probe(connection, required.Object, {column.Name})) {
      if (column.Needed != 0)
        problems.append({QStringLiteral("The database lacks %1.%2: %3")
                             .arg(required.Object, column.Name, Consequence(column.Needed)),
                         column.Needed});
      continue;
    }
    for (const auto& [type, needed] : column.Types) {
      QString actual;
      if (needed != 0 &&
          Probe(connection, required.Object, {column.Name}, {{column.Name, type}}, &actual)) {
        problems.append({QStringLiteral("The database's %1.%2 is %3, not %4: %5")
                             .arg(required.Object, column.Name, actual, ColumnTypeName(type),
                                  Consequence(needed)),
                         needed});
      }
    }
  }
  return problems;
}

}  // namespace

namespace OrderSchema {

TOrderSchemaReport Check(TAdoConnection& connection, const QString& lineKeyColumn) {
  using namespace StatementNeed;
  TOrderSchemaReport report;
  for (const TRequiredObject& required : RequiredObjects()) {
    for (const TProblem& problem : CheckObject(connection, required)) {
      if (!report.Problems.contains(problem.Text)) report.Problems << problem.Text;
      if (problem.Needed & KOrders) report.OrdersUsable = false;
      if (problem.Needed & KVoids) report.VoidsUsable = false;
      if (problem.Needed & KStatus) report.StatusUsable = false;
      if (problem.Needed & KSettings) report.SettingsUsable = false;
    }
  }

  QString keyProblem;
  report.LineKey = FindLineKey(connection, lineKeyColumn, keyProblem);
  if (!keyProblem.isEmpty()) report.Problems << keyProblem;
  if (report.LineKey.Found()) {
    report.LineKeyNote = QStringLiteral("Order lines are told apart by OrdersDetails.%1 (%2)")
                             .arg(report.LineKey.Column, report.LineKey.Source);
  } else {
    report.LineKeyNote = QStringLiteral(
        "OrdersDetails has no single-column key: set LineKeyColumn to print lines added during "
        "printing on their own ticket");
  }
  return report;
}

QString DatabaseOrigin(TAdoConnection& connection) {
  const TServerKind kind = KindOf(connection);
  if (kind == TServerKind::Sqlite) {
    // A file replaced by another (a restore that moves a copy in place) is another file; one
    // copied over in place keeps its identity, and the orders' own times tell them apart.
    const QString path = QFileInfo(connection.Target().Source).canonicalFilePath();
    struct stat info {};
    const bool known = !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &info) == 0;
    return QStringLiteral("sqlite:%1:%2")
        .arg(path.isEmpty() ? connection.Target().Source : path,
             QString::number(known ? qulonglong(info.st_ino) : 0));
  }
  // The server's address is left out: a server that moved on the network (the connection heals
  // to it) keeps its databases. A database restored or created anew gets a new identity.
  const QStringList text =
      kind == TServerKind::SqlServer
          ? QStringList{QStringLiteral("select db_name() as catalog_name, "
                                       "convert(varchar(40), create_date, 126) + ':' + "
                                       "convert(varchar(12), database_id) as identity_text "
                                       "from sys.databases where name = db_name()")}
          : QStringList{QStringLiteral("select current_database()::text as catalog_name, "
                                       "oid::text as identity_text from pg_database where datname "
                                       "= current_database()")};
  TSqlStatement query(
      connection, QStringLiteral("DatabaseOriginQ"), text, {},
      {{QStringLiteral("catalog_name"), C::Text}, {QStringLiteral("identity_text"), C::Text}});
  query.Open();
  if (query.IsEmpty()) return QStringLiteral("server:%1").arg(connection.Target().Catalog);
  return QStringLiteral("%1:%2:%3")
      .arg(
          kind == TServerKind::SqlServer ? QStringLiteral("sqlserver") : QStringLiteral("postgres"),
          query.AsString(QStringLiteral("catalog_name")),
          query.AsString(QStringLiteral("identity_text")));
}

}  // namespace OrderSchema
