#pragma once

#include <QString>
#include <QStringList>

class TAdoConnection;
class TDataModule1;

// The kitchen stations an administrator's command may name: the database's KitchenStations, and
// the stations that the Printers key gives a printer of their own. A command that names another
// station prints nothing and answers with the stations that exist, so a typing error never
// prints a sample ticket into a folder or a CUPS queue named after it.
struct TKnownStations {
  // The database's stations in its order, then those only the Printers key names.
  QStringList Names;
  // Why the database's stations could not be read; empty when they were.
  QString Problem;

  bool Contains(const QString& station) const { return Names.contains(station); }
  // Why a command for `station` does nothing, with the stations there are (one line, the names
  // as written: the caller escapes them for where they go).
  QString Refusal(const QString& station) const;
};

// Reads the stations over `connection` when it is open, else over a short connection of its own
// to the database of `data`'s settings (the login waits a few seconds at most). Never raises.
// Runs on the thread that owns `connection`.
TKnownStations ReadKnownStations(TAdoConnection& connection, const TDataModule1& data);
