#include "service/OutletChoice.h"

#include "data/AdoConnection.h"
#include "data/DataUnit1.h"
#include "data/SettingsStore.h"
#include "data/SqlStatement.h"

namespace {

const QStringList KIdentityNames = {QStringLiteral("Customer_ID"), QStringLiteral("Restaurant_ID"),
                                    QStringLiteral("Outlet_ID")};

}  // namespace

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
  connection.Close();
  return records;
}

std::optional<TOutletIdentity> StoredOutlet(const TSettingsStore& settings) {
  const std::optional<TSettingsDocument> document = settings.Load();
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
  return outlet.Customer_ID.trimmed().isEmpty() || outlet.Restaurant_ID.trimmed().isEmpty() ||
         outlet.Outlet_ID.trimmed().isEmpty();
}

QString OutletText(const TOutletIdentity& outlet) {
  return QStringLiteral("Customer %1, Restaurant %2, Outlet %3")
      .arg(outlet.Customer_ID, outlet.Restaurant_ID, outlet.Outlet_ID);
}
