#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include "data/AdoConnection.h"
#include "data/SettingsStore.h"

// Keys of the settings store.
inline constexpr const char* KSettingsKey =
    "\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server";
inline constexpr const char* KDatabaseKey =
    "\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Database";
inline constexpr const char* KApiKey =
    "\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Api";
inline constexpr const char* KApiLocalKey =
    "\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Api Local";
inline constexpr const char* KEnterpriseApiLocalKey =
    "\\Software\\Kelvane Solutions\\Marjola RMS\\Enterprise Edition\\Api Local";
inline constexpr const char* KPrintingKey =
    "\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Printing";
// One value per kitchen station: the station's name, and its printer (cups:QUEUE,
// escpos://HOST[:PORT][?dots=N] or pdf).
inline constexpr const char* KPrintersKey =
    "\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Printers";
inline constexpr const char* KStyleKey =
    "\\Software\\Tevrin Solutions Programs\\Marjola Restaurant Management System\\Style";

// Built-in defaults. They apply in memory only and are never written to the settings.
inline constexpr const char* KDefaultSqlSource = "127.0.0.1";
inline constexpr const char* KDefaultSqlCatalog = "MarjolaLocal";
inline constexpr const char* KDefaultSqlUserName = "sa";
inline constexpr const char* KDefaultSqlDriver = "FreeTDS";
inline constexpr const char* KDefaultApiLocalUrl = "http://127.0.0.1:5151/api/v1/";
inline constexpr const char* KDefaultApiLocalKey = "Marjola-Depot-Hub-Pin-7391";
inline constexpr const char* KDefaultCloudApiBaseUrl = "https://api.marjola-rms.com/api/v1/";
inline constexpr const char* KDefaultPrintingBackend = "CUPS";
inline constexpr int KDefaultPrintingJobTimeoutSeconds = 20;

// The data module: the program's settings as plain fields and the one shared database
// connection ADOConnection1. Loads the settings when created (DataModuleCreate), reloads the
// database login after the settings dialog saved it, and stores a new data source found by
// self-healing. Missing settings take the built-in defaults above in memory; nothing here writes
// a default back.
//
// The printing server's instance lives for the whole run on the service thread, the only thread
// that uses it and the connection it owns; the window keeps one of its own, on its own thread, for
// the database settings and API status windows.
class TDataModule1 {
 public:
  explicit TDataModule1(TSettingsStore& settings);
  TDataModule1(const TDataModule1&) = delete;
  TDataModule1& operator=(const TDataModule1&) = delete;

  // Outlet identity, as text.
  QString Customer_ID;
  QString Restaurant_ID;
  QString Outlet_ID;
  // The local REST service and the cloud API.
  QString Api_Local_Url;
  QString Api_Local_Key;
  QString Api_Base_Url;
  // The database login.
  QString SQL_UserName;
  QString SQL_Source;
  QString SQL_Catalog;
  QString SQL_Password;
  // The ODBC driver's name, or "SQLite" for the embedded database (SQL_Source is then the file).
  QString SQL_Driver = QString::fromLatin1(KDefaultSqlDriver);
  // Comma-separated address prefixes ("127.0.0.,10.1.2.") the LAN search scans instead of the
  // machine's adapters; empty means ask the adapters.
  QString DiscoverySubnets;
  // The column of OrdersDetails that tells its lines apart, when the database's catalog cannot
  // say (LineKeyColumn under the Database key); empty means find it in the catalog.
  QString SQL_LineKeyColumn;
  // Where the outlet is handed over from one printing server to the next on a database server
  // (both name the same folder); empty: the state folder.
  QString SQL_HandoverFolder;
  // How long the shared connection's login and each of its statements may take (the classic
  // client defaults); LoginTimeoutSeconds and CommandTimeoutSeconds under the Database key.
  static constexpr int KDefaultLoginTimeoutSeconds = 15;
  static constexpr int KDefaultCommandTimeoutSeconds = 30;
  int SQL_LoginTimeoutSeconds = KDefaultLoginTimeoutSeconds;
  int SQL_CommandTimeoutSeconds = KDefaultCommandTimeoutSeconds;
  // How tickets reach the printers: "CUPS" or "PDF", the PDF folder, and how long a job may take.
  QString Printing_Backend = QString::fromLatin1(KDefaultPrintingBackend);
  QString Printing_PdfFolder;
  int Printing_JobTimeoutSeconds = KDefaultPrintingJobTimeoutSeconds;
  // Station name -> the text of its printer, from the Printers key, names as written there.
  QMap<QString, QString> Printing_Printers;

  // What the last DataModuleCreate could not use: one text per value that is not a valid
  // number, naming the value, its key, its text and the default used instead. For the log.
  QStringList LoadWarnings;

  // The shared connection. Closed until isConnectDBServer opens it.
  TAdoConnection ADOConnection1;

  // Loads the identity, the API and the printing settings, then the database login.
  void DataModuleCreate();
  // Reads the Printing and Printers keys again; cheap enough for every print cycle. Returns
  // whether anything changed. Values it cannot use are described in `warnings` when given.
  bool ReloadPrinterSettings(QStringList* warnings = nullptr);
  // Reads the database login again (a missing Database key keeps the current values), applies
  // the defaults, closes the connection and gives it the new target.
  void ReloadDatabaseConfiguration();
  // Takes a new data source, stores it as Source under the Database key, closes the connection
  // and gives it the new target. The source changes in memory even when it cannot be stored;
  // the result says whether it was stored.
  bool UpdateDatabaseSource(const QString& NewSource);

  // The connection's target as the current fields describe it.
  TDbTarget DatabaseTarget() const;
  // The OLE DB connection string of the current login. Holds the password: never log it.
  QString ConnectionString() const;

  TSettingsStore& Settings() { return FSettings; }

 private:
  void ApplyConnectionTarget();

  TSettingsStore& FSettings;
};
