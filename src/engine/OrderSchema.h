#pragma once

#include <QString>
#include <QStringList>

class TAdoConnection;

// How the lines of OrdersDetails are told apart. The point-of-sale's database decides: its
// primary key, a single-column unique key or an identity column of any integer type, whatever its
// name (SQLite: the declared key, else the table's rowid), or the column the LineKeyColumn setting
// names. Without one, lines can only be marked printed order by order.
struct TLineKey {
  // The column's name as the catalog spells it; empty when the table has no usable key.
  QString Column;
  // The column as statements write it: quoted for the server (SQLite's rowid stays bare).
  QString Sql;
  // How it was found, for the log: "primary key", "unique key", "identity column", "rowid",
  // "LineKeyColumn".
  QString Source;

  bool Found() const { return !Column.isEmpty(); }
  bool operator==(const TLineKey&) const = default;
};

// What the database offers the service, learned once per connection: the line key and one line
// per table, view or column that a statement needs and the database lacks (or holds with a type
// the statement cannot read), with what that costs. Each kind of work is judged on its own, so a
// missing void table stops the void tickets only.
struct TOrderSchemaReport {
  TLineKey LineKey;
  // "The database lacks OrdersDetailsStationsView.Category_ID: kitchen tickets cannot be printed"
  QStringList Problems;
  // The line said about the line key: which column, or why there is none and what that costs.
  QString LineKeyNote;
  bool OrdersUsable = true;
  bool VoidsUsable = true;
  bool StatusUsable = true;
  bool SettingsUsable = true;
};

namespace OrderSchema {

// Reads the catalog and probes every object the service's statements use. `lineKeyColumn` is the
// LineKeyColumn setting (empty: find the key). Raises EDatabaseError only when the connection
// itself fails; everything the database lacks is reported in the result.
TOrderSchemaReport Check(TAdoConnection& connection, const QString& lineKeyColumn);

// The line key alone (see TLineKey). `problem` receives why a LineKeyColumn setting could not be
// used, if it could not.
TLineKey FindLineKey(TAdoConnection& connection, const QString& lineKeyColumn, QString& problem);

// Names the database the connection reaches: its kind, catalog and an identity that changes when
// the database is restored or created anew (PostgreSQL: the database's oid; SQL Server: its
// creation or restore time; SQLite: the file). Raises EDatabaseError when the connection fails.
QString DatabaseOrigin(TAdoConnection& connection);

}  // namespace OrderSchema
