/*
 * Reads the outlets listed in POSGeneralSettings on a connection opened only for the call, then
 * adds three independent per-outlet details: queued orders, latest order time and kitchen
 * stations. Each detail row is matched to its outlet through a "customer/restaurant/outlet" key. A
 * failing detail query is recorded on the outlets instead of being raised, while a failure to
 * connect or to read the outlets themselves propagates. The chosen outlet is kept in the settings
 * document as three values named like the identity columns.
 */
#include "service/OutletChoice.h"

#include "data/AdoConnection.h"
#include "data/DataUnit1.h"
#include "data/SettingsStore.h"
#include "data/SqlStatement.h"

#include <QHash>
#include <functional>

#include "core/Errors.h"

namespace {

// Column names of the outlet identity, in key order; they double as the value names in the
// settings document, so both places use the same three names.
const QStringList KIdentityNames = {QStringLiteral("Customer_ID"), QStringLiteral("Restaurant_ID"),
                                    QStringLiteral("Outlet_ID")};

// Builds the matching key from a result row with the integers in decimal, as ReadOutlets formats
// the identity: customer 1, restaurant 2, outlet 3 gives "1/2/3" from either side.
QString IdentityKey(const TSqlStatement& query) {
  return QStringLiteral("%1/%2/%3")
      .arg(query.AsLargeInt(KIdentityNames[0]))
      .arg(query.AsLargeInt(KIdentityNames[1]))
      .arg(query.AsLargeInt(KIdentityNames[2]));
}

// Same key from an identity's texts, taken as they are; the records ReadOutlets builds hold
// decimal numbers, so their keys match the rows'.
QString IdentityKey(const TOutletIdentity& outlet) {
  return QStringLiteral("%1/%2/%3").arg(outlet.Customer_ID, outlet.Restaurant_ID, outlet.Outlet_ID);
}

// Runs a per-outlet query (the identity's columns plus `columns`) and hands each row to `row`
// with the outlet it belongs to.
void ForEachOutletRow(TAdoConnection& connection, const QString& name, const QStringList& sql,
                      QList<TColumnSpec> columns, QList<TOutletRecord>& records,
                      const std::function<void(const TSqlStatement&, TOutletRecord&)>& row) {
  // Prepending each name in turn puts them ahead of the extra columns in reverse order (Outlet_ID,
  // Restaurant_ID, Customer_ID); values are then read by name.
  for (const QString& identity : KIdentityNames) columns.prepend({identity, TColumnType::Integer});
  TSqlStatement query(connection, name, sql, {}, columns);
  query.Open();
  // Index of the records by key so each row costs one lookup; if two records share a key, insert
  // keeps the later one, and only that record receives rows.
  QHash<QString, TOutletRecord*> byKey;
  for (TOutletRecord& record : records) byKey.insert(IdentityKey(record.Identity), &record);
  for (query.First(); !query.Eof(); query.Next()) {
    // Rows for outlets not among the records give a null pointer and are skipped.
    if (TOutletRecord* record = byKey.value(IdentityKey(query))) row(query, *record);
  }
  query.Close();
}

// What tells the outlets apart. Each read stands alone: one the database cannot answer leaves the
// others.
void ReadOutletDetails(TAdoConnection& connection, QList<TOutletRecord>& records) {
  // Messages of the reads that failed, in the order they ran.
  QStringList problems;
  // Runs one read and turns a std::exception into a message, so the next read still runs; anything
  // not derived from std::exception still propagates.
  const auto attempt = [&problems](const std::function<void()>& read) {
    try {
      read();
    } catch (const std::exception& error) {
      problems << ExceptionMessage(error);
    }
  };
  attempt([&] {
    ForEachOutletRow(
        connection, QStringLiteral("OutletQueuesQ"),
        {QStringLiteral("Select Customer_ID, Restaurant_ID, Outlet_ID, Count(*) As Waiting"),
         QStringLiteral("From ReadyToPrint"),
         QStringLiteral("Group By Customer_ID, Restaurant_ID, Outlet_ID")},
        {{QStringLiteral("Waiting"), TColumnType::Integer}}, records,
        [](const TSqlStatement& query, TOutletRecord& record) {
          // Outlets with nothing in ReadyToPrint get no row and keep the default 0.
          record.WaitingOrders = int(query.AsLargeInt(QStringLiteral("Waiting")));
        });
  });
  attempt([&] {
    ForEachOutletRow(connection, QStringLiteral("OutletLatestOrdersQ"),
                     {QStringLiteral("Select Customer_ID, Restaurant_ID, Outlet_ID, "
                                     "Max(Open_DateTime) As Latest_Order"),
                      QStringLiteral("From OrdersMasterView"),
                      QStringLiteral("Group By Customer_ID, Restaurant_ID, Outlet_ID")},
                     {{QStringLiteral("Latest_Order"), TColumnType::DateTime}}, records,
                     [](const TSqlStatement& query, TOutletRecord& record) {
                       // A null maximum leaves LatestOrder invalid, which the record reads as no
                       // order.
                       if (!query.IsNull(QStringLiteral("Latest_Order")))
                         record.LatestOrder = query.AsDateTime(QStringLiteral("Latest_Order"));
                     });
  });
  attempt([&] {
    ForEachOutletRow(
        connection, QStringLiteral("OutletStationsQ"),
        {QStringLiteral("Select Distinct OM.Customer_ID, OM.Restaurant_ID, OM.Outlet_ID, "
                        "KS.Station_ID, KS.Station_Name"),
         QStringLiteral("From OrdersMasterView OM"),
         QStringLiteral("Inner Join OrdersDetailsStationsView OD On OD.Master_ID = OM.Master_ID"),
         QStringLiteral("Inner Join MenusItemsInStations MIS On MIS.Item_ID = OD.Item_ID"),
         QStringLiteral("Inner Join KitchenStations KS On KS.Station_ID = MIS.Station_ID"),
         QStringLiteral("Order By OM.Customer_ID, OM.Restaurant_ID, OM.Outlet_ID, KS.Station_ID")},
        {{QStringLiteral("Station_ID"), TColumnType::BigInt},
         {QStringLiteral("Station_Name"), TColumnType::Text}},
        records, [](const TSqlStatement& query, TOutletRecord& record) {
          // Distinct still yields two rows for two stations with different IDs but the same name;
          // this check keeps the name once, at the place of the lower Station_ID given the query's
          // order.
          const QString name = query.AsString(QStringLiteral("Station_Name"));
          if (!record.Stations.contains(name)) record.Stations << name;
        });
  });
  // A read that fails part-way may already have filled some records; those values stay.
  if (problems.isEmpty()) return;
  // Every record gets the same joined text, e.g. two failed reads give "first message; second
  // message".
  for (TOutletRecord& record : records) record.DetailsProblem = problems.join(QStringLiteral("; "));
}

}  // namespace

// The stop token is handed to the connection before it opens, so a stop request can cut the login
// as well as each statement.
QList<TOutletRecord> ReadOutlets(const TDbTarget& target, std::stop_token stop) {
  TAdoConnection connection;
  connection.SetTarget(target);
  connection.SetStopToken(std::move(stop));
  connection.Open();
  // The columns of the contract's settings record only; the identity is read as text, as it is
  // stored and bound everywhere else.
  TSqlStatement outlets(connection, QStringLiteral("OutletsQ"),
                        {QStringLiteral("Select Customer_ID, Restaurant_ID, Outlet_ID, "
                                        "Printing_Options"),
                         QStringLiteral("From POSGeneralSettings"),
                         QStringLiteral("Order By Customer_ID, Restaurant_ID, Outlet_ID")},
                        {},
                        {{QStringLiteral("Customer_ID"), TColumnType::Integer},
                         {QStringLiteral("Restaurant_ID"), TColumnType::Integer},
                         {QStringLiteral("Outlet_ID"), TColumnType::Integer},
                         {QStringLiteral("Printing_Options"), TColumnType::Text}});
  outlets.Open();
  QList<TOutletRecord> records;
  for (outlets.First(); !outlets.Eof(); outlets.Next()) {
    TOutletRecord record;
    record.Identity = {QString::number(outlets.AsLargeInt(QStringLiteral("Customer_ID"))),
                       QString::number(outlets.AsLargeInt(QStringLiteral("Restaurant_ID"))),
                       QString::number(outlets.AsLargeInt(QStringLiteral("Outlet_ID")))};
    record.PrintingOptions = outlets.AsString(QStringLiteral("Printing_Options"));
    records << record;
  }
  outlets.Close();
  // Runs only after the outlets query is closed, on the same connection; its failures end up in
  // DetailsProblem instead of being raised.
  ReadOutletDetails(connection, records);
  connection.Close();
  return records;
}

std::optional<TOutletIdentity> StoredOutlet(const TSettingsStore& settings) {
  const std::optional<TSettingsDocument> document = settings.Load();
  // Nothing only when the document cannot be loaded; a document without the values gives empty
  // texts, which OutletMissing reports.
  if (!document) return std::nullopt;
  TOutletIdentity outlet;
  const QString key = QString::fromLatin1(KSettingsKey);
  outlet.Customer_ID = document->Value(key, KIdentityNames[0]).value_or(QString());
  outlet.Restaurant_ID = document->Value(key, KIdentityNames[1]).value_or(QString());
  outlet.Outlet_ID = document->Value(key, KIdentityNames[2]).value_or(QString());
  return outlet;
}

void SaveOutlet(TSettingsStore& settings, const TOutletIdentity& outlet) {
  // One change, so no reader ever sees a mix of the old outlet and the new one.
  settings.Update([&outlet](TSettingsDocument& document) {
    const QString key = QString::fromLatin1(KSettingsKey);
    document.SetValue(key, KIdentityNames[0], outlet.Customer_ID);
    document.SetValue(key, KIdentityNames[1], outlet.Restaurant_ID);
    document.SetValue(key, KIdentityNames[2], outlet.Outlet_ID);
  });
}

bool OutletMissing(const TOutletIdentity& outlet) {
  // trimmed makes a value of only spaces count as missing, e.g. " " fails like an empty text.
  return outlet.Customer_ID.trimmed().isEmpty() || outlet.Restaurant_ID.trimmed().isEmpty() ||
         outlet.Outlet_ID.trimmed().isEmpty();
}

QString OutletText(const TOutletIdentity& outlet) {
  return QStringLiteral("Customer %1, Restaurant %2, Outlet %3")
      .arg(outlet.Customer_ID, outlet.Restaurant_ID, outlet.Outlet_ID);
}
