/*
 * Checks a settings document for the values the service cannot run without, and builds one message
 * naming every such value that is absent or blank, or an empty text when all are set.
 */
#include "service/ServiceConfiguration.h"

#include <QStringList>

#include "data/DataUnit1.h"
#include "data/SettingsStore.h"

QString MissingServiceSettings(const TSettingsDocument& document, const QString& filePath) {
  const auto missingOf = [&document](const char* key, const QStringList& names) {
    QStringList missing;
    for (const QString& name : names) {
      // A key that is missing and one holding only whitespace both count as unset.
      if (document.Value(QString::fromLatin1(key), name).value_or(QString()).trimmed().isEmpty()) {
        missing << name;
      }
    }
    return missing.isEmpty() ? QString()
                             : missing.join(QStringLiteral(", ")) + QStringLiteral(" under [") +
                                   QString::fromLatin1(key) + QLatin1Char(']');
  };
  QStringList parts;
  for (const QString& part :
       {missingOf(KSettingsKey, {QStringLiteral("Customer_ID"), QStringLiteral("Restaurant_ID"),
                                 QStringLiteral("Outlet_ID")}),
        missingOf(KDatabaseKey, {QStringLiteral("Source")})}) {
    if (!part.isEmpty()) parts << part;
  }
  if (parts.isEmpty()) return {};
  // With both groups incomplete, the parts join as "sets no Outlet_ID under [settings key] and no
  // Source under [database key]"; with only one, it stands alone.
  return QStringLiteral(
             "The printing server is not configured: the settings file %1 sets no %2. It neither "
             "connects to a database nor searches the network until they are set; set them and "
             "start it again.")
      .arg(filePath, parts.join(QStringLiteral(" and no ")));
}
