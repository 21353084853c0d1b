/*
 * Fills the data module's fields from the settings store through short-lived TRegistry handles,
 * falling back to the built-in defaults in memory only. DataModuleCreate reads identity and API
 * keys, then calls ReloadPrinterSettings and ReloadDatabaseConfiguration; those two and
 * UpdateDatabaseSource may also run alone later. Each method here that changes the login ends in
 * ApplyConnectionTarget, which hands the connection a target built from the SQL_ fields.
 */
#include "data/DataUnit1.h"

#include "data/ConnectionStrings.h"
#include "data/Registry.h"

namespace {

QString Latin1(const char* text) {
  return QString::fromLatin1(text);
}

// A whole number above zero from the open key. A missing or empty value takes the default
// quietly; any other value that is no such number takes it too, with a warning, because the
// operator meant something else.
int ReadPositiveNumber(const TRegistry& registry, const QString& name, int fallback,
                       QStringList& warnings) {
  const QString text = registry.ReadString(name);
  // A value of only blanks counts as missing, with no warning; surrounding blanks are ignored, so
  // " 42 " reads as 42.
  if (text.trimmed().isEmpty()) return fallback;
  bool ok = false;
  const int value = text.trimmed().toInt(&ok, 10);
  // "0", "-5", "abc" and "0x10" all fail here, so each takes the fallback and adds a warning.
  if (ok && value > 0) return value;
  QString shown = text;
  // Line breaks become blanks so that the warning stays a single log line.
  shown.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
  warnings << QStringLiteral(
                  "The setting %1 under %2 is \"%3\", not a whole number above zero; "
                  "%4 is used instead")
                  .arg(name, registry.CurrentPath(), shown, QString::number(fallback));
  return fallback;
}

}  // namespace

TDataModule1::TDataModule1(TSettingsStore& settings) : FSettings(settings) {}

void TDataModule1::DataModuleCreate() {
  // Cleared only here: the later ReloadDatabaseConfiguration calls append their number warnings to
  // this list.
  LoadWarnings.clear();
  TRegistry registry(FSettings);

  // With the key missing, the three identity fields keep whatever they held before; on the first
  // load that is empty.
  if (registry.OpenKeyReadOnly(Latin1(KSettingsKey))) {
    Customer_ID = registry.ReadString(QStringLiteral("Customer_ID"));
    Restaurant_ID = registry.ReadString(QStringLiteral("Restaurant_ID"));
    Outlet_ID = registry.ReadString(QStringLiteral("Outlet_ID"));
    registry.CloseKey();
  }

  // An existing Api key without the value means "no cloud API" on purpose: the default applies
  // only when the key itself is missing.
  if (registry.OpenKeyReadOnly(Latin1(KApiKey))) {
    Api_Base_Url = registry.ReadString(QStringLiteral("Api_Base_Url"));
    registry.CloseKey();
  } else {
    Api_Base_Url = Latin1(KDefaultCloudApiBaseUrl);
  }

  // The program's own Api Local key is tried first; the enterprise one is read only when the first
  // is missing.
  if (registry.OpenKeyReadOnly(Latin1(KApiLocalKey)) ||
      registry.OpenKeyReadOnly(Latin1(KEnterpriseApiLocalKey))) {
    Api_Local_Url = registry.ReadString(QStringLiteral("Api_Local_Url"));
    Api_Local_Key = registry.ReadString(QStringLiteral("Api_Local_Key"));
    registry.CloseKey();
  } else {
    Api_Local_Url = Latin1(KDefaultApiLocalUrl);
    Api_Local_Key = Latin1(KDefaultApiLocalKey);
  }
  // Unlike Api_Base_Url, a blank local URL or key falls back to the default even when the key
  // exists.
  if (Api_Local_Url.trimmed().isEmpty()) Api_Local_Url = Latin1(KDefaultApiLocalUrl);
  if (Api_Local_Key.trimmed().isEmpty()) Api_Local_Key = Latin1(KDefaultApiLocalKey);

  ReloadPrinterSettings(&LoadWarnings);
  ReloadDatabaseConfiguration();
}

bool TDataModule1::ReloadPrinterSettings(QStringList* warnings) {
  // Gives ReadPositiveNumber a list to fill when the caller wants no warnings.
  QStringList ignored;
  TRegistry registry(FSettings);
  QString backend;
  QString pdfFolder;
  int timeout = KDefaultPrintingJobTimeoutSeconds;
  if (registry.OpenKeyReadOnly(Latin1(KPrintingKey))) {
    backend = registry.ReadString(QStringLiteral("Backend")).trimmed();
    pdfFolder = registry.ReadString(QStringLiteral("PdfFolder"));
    // Without the Printing key, the timeout keeps the default and the folder stays empty.
    timeout = ReadPositiveNumber(registry, QStringLiteral("JobTimeoutSeconds"),
                                 KDefaultPrintingJobTimeoutSeconds, warnings ? *warnings : ignored);
    registry.CloseKey();
  }
  // Covers both a missing key and a blank Backend value.
  if (backend.isEmpty()) backend = Latin1(KDefaultPrintingBackend);

  QMap<QString, QString> printers;
  // The map is built anew on each call, so a station removed from the key also leaves
  // Printing_Printers.
  if (registry.OpenKeyReadOnly(Latin1(KPrintersKey))) {
    for (const QString& station : registry.ValueNames()) {
      printers.insert(station, registry.ReadString(station));
    }
    registry.CloseKey();
  }
  // Compared before assigning; QMap equality checks every station name and printer text.
  const bool changed = backend != Printing_Backend || pdfFolder != Printing_PdfFolder ||
                       timeout != Printing_JobTimeoutSeconds || printers != Printing_Printers;
  Printing_Backend = backend;
  Printing_PdfFolder = pdfFolder;
  Printing_JobTimeoutSeconds = timeout;
  Printing_Printers = printers;
  return changed;
}

void TDataModule1::ReloadDatabaseConfiguration() {
  TRegistry registry(FSettings);
  // A Database key that went away while the program runs keeps the login in memory, so a
  // running service does not lose its server.
  if (registry.OpenKeyReadOnly(Latin1(KDatabaseKey))) {
    SQL_UserName = registry.ReadString(QStringLiteral("UserName"));
    SQL_Password = registry.ReadString(QStringLiteral("Password"));
    SQL_Catalog = registry.ReadString(QStringLiteral("Catalog"));
    SQL_Source = registry.ReadString(QStringLiteral("Source"));
    // Only Driver, LineKeyColumn and HandoverFolder are trimmed; the login values stay exactly as
    // stored.
    SQL_Driver = registry.ReadString(QStringLiteral("Driver")).trimmed();
    DiscoverySubnets = registry.ReadString(QStringLiteral("DiscoverySubnets"));
    SQL_LineKeyColumn = registry.ReadString(QStringLiteral("LineKeyColumn")).trimmed();
    SQL_HandoverFolder = registry.ReadString(QStringLiteral("HandoverFolder")).trimmed();
    SQL_LoginTimeoutSeconds = ReadPositiveNumber(registry, QStringLiteral("LoginTimeoutSeconds"),
                                                 KDefaultLoginTimeoutSeconds, LoadWarnings);
    SQL_CommandTimeoutSeconds =
        ReadPositiveNumber(registry, QStringLiteral("CommandTimeoutSeconds"),
                           KDefaultCommandTimeoutSeconds, LoadWarnings);
    registry.CloseKey();
  }
  // Exactly empty only: a value of blanks is what the operator stored.
  if (SQL_UserName.isEmpty()) SQL_UserName = Latin1(KDefaultSqlUserName);
  if (SQL_Catalog.isEmpty()) SQL_Catalog = Latin1(KDefaultSqlCatalog);
  if (SQL_Source.isEmpty()) SQL_Source = Latin1(KDefaultSqlSource);
  if (SQL_Driver.isEmpty()) SQL_Driver = Latin1(KDefaultSqlDriver);
  ApplyConnectionTarget();
}

bool TDataModule1::UpdateDatabaseSource(const QString& NewSource) {
  // Assigned before storing, so this run uses the new source even when the write fails.
  SQL_Source = NewSource;
  bool stored = false;
  TRegistry registry(FSettings);
  // Creating the key, with its parents, lets a fresh settings file take the source.
  if (registry.OpenKey(Latin1(KDatabaseKey), true)) {
    try {
      registry.WriteString(QStringLiteral("Source"), NewSource);
      stored = true;
    } catch (const std::exception&) {
      // The caller learns it from the result; the new source still applies to this run.
    }
    registry.CloseKey();
  }
  // Runs whether or not the source was stored.
  ApplyConnectionTarget();
  return stored;
}

TDbTarget TDataModule1::DatabaseTarget() const {
  TDbTarget target;
  target.Driver = SQL_Driver;
  target.Source = SQL_Source;
  target.Catalog = SQL_Catalog;
  target.UserName = SQL_UserName;
  target.Password = SQL_Password;
  target.LoginTimeoutSeconds = SQL_LoginTimeoutSeconds;
  target.CommandTimeoutSeconds = SQL_CommandTimeoutSeconds;
  return target;
}

QString TDataModule1::ConnectionString() const {
  // Uses the same four fields as DatabaseTarget, so both describe one login.
  return BuildAdoConnectionString(SQL_Source, SQL_Catalog, SQL_UserName, SQL_Password);
}

void TDataModule1::ApplyConnectionTarget() {
  ADOConnection1.SetTarget(DatabaseTarget());
}
