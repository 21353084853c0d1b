/*
 * Reads the names of the kitchen stations, over the open connection or over a short-lived one of
 * its own. It then adds the stations that have a non-blank Printers value and words the refusal
 * for a station that is not among them. An error while reading becomes Problem instead of
 * escaping, and the list then holds only the names from the Printers key.
 */
#include "service/KnownStations.h"

#include <algorithm>

#include "core/Errors.h"
#include "data/AdoConnection.h"
#include "data/DataUnit1.h"
#include "data/SqlStatement.h"

namespace {

// A command waits for this login instead of the service's own, which may be long.
constexpr int KLoginTimeoutSeconds = 5;

// The statement is built here with its own text and columns and ordered by Station_ID. Each row
// adds one name, and duplicate names are kept.
QStringList StationsOf(TAdoConnection& connection) {
  TSqlStatement stations(
      connection, QStringLiteral("KnownStationsQ"),
      {QStringLiteral("Select Station_ID, Station_Name"), QStringLiteral("From KitchenStations"),
       QStringLiteral("Order By Station_ID")},
      {},
      {{QStringLiteral("Station_ID"), TColumnType::BigInt},
       {QStringLiteral("Station_Name"), TColumnType::Text}});
  stations.Open();
  QStringList names;
  for (stations.First(); !stations.Eof(); stations.Next())
    names << stations.AsString(QStringLiteral("Station_Name"));
  return names;
}

QString Quoted(const QString& name) {
  return QLatin1Char('"') + name + QLatin1Char('"');
}

}  // namespace

QString TKnownStations::Refusal(const QString& station) const {
  QStringList quoted;
  for (const QString& name : Names) quoted << Quoted(name);
  const QString list =
      quoted.isEmpty() ? QStringLiteral("none") : quoted.join(QStringLiteral(", "));
  // When the database could not be read, the list holds only the Printers names, and the message
  // says so along with the error.
  if (!Problem.isEmpty()) {
    return QStringLiteral(
               "There is no kitchen station %1 among those the Printers key names (%2), "
               "and the database's stations cannot be read: %3. Nothing was printed.")
        .arg(Quoted(station), list, Problem);
  }
  return QStringLiteral(
             "There is no kitchen station %1; the stations are: %2. Nothing was printed.")
      .arg(Quoted(station), list);
}

TKnownStations ReadKnownStations(TAdoConnection& connection, const TDataModule1& data) {
  TKnownStations known;
  try {
    if (connection.Connected()) {
      known.Names = StationsOf(connection);
    } else {
      TDbTarget target = data.DatabaseTarget();
      // The settings' login time-out is used when it is shorter than five seconds; otherwise five
      // seconds are used, including when the setting is zero or negative. For example, 30 gives 5
      // and 3 gives 3.
      target.LoginTimeoutSeconds = target.LoginTimeoutSeconds > 0
                                       ? std::min(target.LoginTimeoutSeconds, KLoginTimeoutSeconds)
                                       : KLoginTimeoutSeconds;
      TAdoConnection own;
      own.SetTarget(target);
      own.Open();
      known.Names = StationsOf(own);
      own.Close();
    }
  } catch (const std::exception& error) {
    known.Problem = ExceptionMessage(error);
  }
  // Names are compared exactly. A Printers entry whose value is blank is not added, and no name is
  // added twice.
  for (auto it = data.Printing_Printers.cbegin(); it != data.Printing_Printers.cend(); ++it) {
    if (!it.value().trimmed().isEmpty() && !known.Names.contains(it.key())) known.Names << it.key();
  }
  return known;
}
