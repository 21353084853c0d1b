// The data module's settings: defaults that apply in memory only, the fallbacks between keys,
// reloading the database login and storing a new data source, and the target that the shared
// connection gets from them.
#include <QtTest>

#include <QTemporaryDir>

#include "data/DataUnit1.h"
#include "data/Registry.h"
#include "support/TestDatabase.h"

namespace {

// The key paths as QStrings, so entries for Store and ReadValue can be built by joining them with
// '|'.
const QString KSettings = QString::fromLatin1(KSettingsKey);
const QString KDatabase = QString::fromLatin1(KDatabaseKey);
const QString KApi = QString::fromLatin1(KApiKey);
const QString KApiLocal = QString::fromLatin1(KApiLocalKey);
const QString KEnterprise = QString::fromLatin1(KEnterpriseApiLocalKey);
const QString KPrinting = QString::fromLatin1(KPrintingKey);

// Returns empty bytes when the file cannot be opened, so a file that was never written compares
// equal to empty.
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

// Writes "key|name|value" entries; an entry without a name only creates the key.
void Store(TSettingsStore& store, const QStringList& entries) {
  TRegistry registry(store);
  for (const QString& entry : entries) {
    // The entry is split at every '|', so a value that itself holds '|' gives more than three
    // parts and is not written; the key is still created.
    const QStringList parts = entry.split(QLatin1Char('|'));
    // A failed QVERIFY returns from this helper only. The test goes on running but is already
    // marked failed.
    QVERIFY(registry.OpenKey(parts.at(0), true));
    if (parts.size() == 3) registry.WriteString(parts.at(1), parts.at(2));
  }
}

// The two sentinels keep a missing key and a missing value apart from a value that is stored as
// empty.
QString ReadValue(TSettingsStore& store, const QString& key, const QString& name) {
  TRegistry registry(store);
  if (!registry.OpenKeyReadOnly(key)) return QStringLiteral("<no key>");
  if (!registry.ValueExists(name)) return QStringLiteral("<no value>");
  return registry.ReadString(name);
}

}  // namespace

class TDataModuleTest : public QObject {
  Q_OBJECT

 private:
  // init replaces both members before each test, so every test starts in a fresh temporary folder
  // with no settings file.
  std::unique_ptr<QTemporaryDir> FDir;
  std::unique_ptr<TSettingsStore> FStore;

 private slots:
  void init() {
    FDir = std::make_unique<QTemporaryDir>();
    FStore = std::make_unique<TSettingsStore>(FDir->filePath(QStringLiteral("settings.ini")));
  }

  // The file holds only an unrelated key. Loading must neither read it nor rewrite the file: the
  // defaults live in memory, and the bytes stay identical.
  void noSettingsGiveDefaultsAndWriteNothing() {
    const QByteArray unrelated = "[\\Software\\Other]\nx=1\n";
    {
      QFile file(FStore->FilePath());
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(unrelated);
    }
    TDataModule1 module(*FStore);
    module.DataModuleCreate();

    QCOMPARE(module.Customer_ID, QString());
    QCOMPARE(module.Restaurant_ID, QString());
    QCOMPARE(module.Outlet_ID, QString());
    QCOMPARE(module.Api_Base_Url, QStringLiteral("https://api.marjola-rms.com/api/v1/"));
    QCOMPARE(module.Api_Local_Url, QStringLiteral("http://127.0.0.1:5151/api/v1/"));
    QCOMPARE(module.Api_Local_Key, QStringLiteral("Marjola-Depot-Hub-Pin-7391"));
    QCOMPARE(module.Printing_Backend, QStringLiteral("CUPS"));
    QCOMPARE(module.Printing_PdfFolder, QString());
    QCOMPARE(module.Printing_JobTimeoutSeconds, 20);
    QCOMPARE(module.DiscoverySubnets, QString());

    const TDbTarget target = module.ADOConnection1.Target();
    QCOMPARE(target.Driver, QStringLiteral("FreeTDS"));
    QCOMPARE(target.Source, QStringLiteral("127.0.0.1"));
    QCOMPARE(target.Catalog, QStringLiteral("MarjolaLocal"));
    QCOMPARE(target.UserName, QStringLiteral("sa"));
    QCOMPARE(target.Password, QString());
    QVERIFY(module.ConnectionString().contains(QStringLiteral(";Data Source=127.0.0.1;")));

    QCOMPARE(ReadAll(FStore->FilePath()), unrelated);
  }

  // The rows show these rules. An existing Api key without a value gives an empty base URL rather
  // than the default. An ApiLocal key holding only blank or empty values still blocks the
  // enterprise values, so the defaults apply. Enterprise values are used only when no ApiLocal
  // values are stored. Real values keep their edge blanks.
  void apiSettingsFallBack_data() {
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("baseUrl");
    QTest::addColumn<QString>("localUrl");
    QTest::addColumn<QString>("localKey");
    const QString cloud = QStringLiteral("https://api.marjola-rms.com/api/v1/");
    const QString localUrl = QStringLiteral("http://127.0.0.1:5151/api/v1/");
    const QString localKey = QStringLiteral("Marjola-Depot-Hub-Pin-7391");
    QTest::newRow("api key without value")
        << QStringList{KApi} << QString() << localUrl << localKey;
    QTest::newRow("api value") << QStringList{KApi + "|Api_Base_Url|https://cloud.test/api/v1/"}
                               << "https://cloud.test/api/v1/" << localUrl << localKey;
    QTest::newRow("blank local key blocks enterprise")
        << QStringList{KApiLocal + "|Api_Local_Url|  ", KApiLocal + "|Api_Local_Key|",
                       KEnterprise + "|Api_Local_Url|http://10.0.0.9:5151/api/v1/",
                       KEnterprise + "|Api_Local_Key|EE-KEY"}
        << cloud << localUrl << localKey;
    QTest::newRow("only enterprise")
        << QStringList{KEnterprise + "|Api_Local_Url|http://10.0.0.9:5151/api/v1/",
                       KEnterprise + "|Api_Local_Key|EE-KEY"}
        << cloud << "http://10.0.0.9:5151/api/v1/"
        << "EE-KEY";
    QTest::newRow("blanks kept around real values")
        << QStringList{KApiLocal + "|Api_Local_Url| http://10.0.0.7:5151/api/v1/ ",
                       KApiLocal + "|Api_Local_Key| K "}
        << cloud << " http://10.0.0.7:5151/api/v1/ "
        << " K ";
  }
  void apiSettingsFallBack() {
    QFETCH(QStringList, entries);
    QFETCH(QString, baseUrl);
    QFETCH(QString, localUrl);
    QFETCH(QString, localKey);
    Store(*FStore, entries);
    // Captured after storing, so the final comparison proves that loading wrote nothing, not even
    // the defaults it applied.
    const QByteArray before = ReadAll(FStore->FilePath());
    TDataModule1 module(*FStore);
    module.DataModuleCreate();
    QCOMPARE(module.Api_Base_Url, baseUrl);
    QCOMPARE(module.Api_Local_Url, localUrl);
    QCOMPARE(module.Api_Local_Key, localKey);
    QCOMPARE(ReadAll(FStore->FilePath()), before);
  }

  void storedSettingsAreRead() {
    // Restaurant_ID keeps its leading blank and UserName keeps its two blanks. Source is exactly
    // empty, so it takes the default, and Catalog is missing entirely.
    Store(*FStore, {KSettings + "|Customer_ID|0012", KSettings + "|Restaurant_ID| 3",
                    KSettings + "|Outlet_ID|7", KDatabase + "|Source|", KDatabase + "|Password|",
                    KDatabase + "|UserName|  ", KDatabase + "|Driver|PostgreSQL Unicode",
                    KDatabase + "|DiscoverySubnets|127.0.0.,10.9.8.", KPrinting + "|Backend|PDF",
                    KPrinting + "|PdfFolder|/srv/tickets", KPrinting + "|JobTimeoutSeconds|45"});
    TDataModule1 module(*FStore);
    module.DataModuleCreate();
    QCOMPARE(module.Customer_ID, QStringLiteral("0012"));
    QCOMPARE(module.Restaurant_ID, QStringLiteral(" 3"));
    QCOMPARE(module.Outlet_ID, QStringLiteral("7"));
    // Exactly empty takes the default, blanks stay, the password has no default.
    QCOMPARE(module.SQL_Source, QStringLiteral("127.0.0.1"));
    QCOMPARE(module.SQL_UserName, QStringLiteral("  "));
    QCOMPARE(module.SQL_Catalog, QStringLiteral("MarjolaLocal"));
    QCOMPARE(module.SQL_Password, QString());
    QCOMPARE(module.ADOConnection1.Target().Driver, QStringLiteral("PostgreSQL Unicode"));
    QCOMPARE(module.DiscoverySubnets, QStringLiteral("127.0.0.,10.9.8."));
    QCOMPARE(module.Printing_Backend, QStringLiteral("PDF"));
    QCOMPARE(module.Printing_PdfFolder, QStringLiteral("/srv/tickets"));
    QCOMPARE(module.Printing_JobTimeoutSeconds, 45);
    // The defaults stay in memory only: the stored empty Source is unchanged, and Catalog is still
    // not written.
    QCOMPARE(ReadValue(*FStore, KDatabase, QStringLiteral("Source")), QString());
    QCOMPARE(ReadValue(*FStore, KDatabase, QStringLiteral("Catalog")),
             QStringLiteral("<no value>"));
  }

  // Text, zero, negative, fraction and a number beyond the int range each produce a warning. Empty
  // or blank text counts as unset and falls back silently.
  void unusableJobTimeoutFallsBack_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("warned");
    QTest::newRow("text") << "abc" << true;
    QTest::newRow("zero") << "0" << true;
    QTest::newRow("negative") << "-5" << true;
    QTest::newRow("fraction") << "2.5" << true;
    QTest::newRow("too large") << "99999999999" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("blanks") << "  " << false;
  }
  void unusableJobTimeoutFallsBack() {
    QFETCH(QString, stored);
    QFETCH(bool, warned);
    // Backend is a single blank, which falls back to the default. Blanks are treated differently
    // for the database user name, which keeps them.
    Store(*FStore, {KPrinting + "|JobTimeoutSeconds|" + stored, KPrinting + "|Backend| "});
    TDataModule1 module(*FStore);
    module.DataModuleCreate();
    QCOMPARE(module.Printing_JobTimeoutSeconds, 20);
    QCOMPARE(module.Printing_Backend, QStringLiteral("CUPS"));
    if (warned) {
      // The warning names the key path and repeats the stored text exactly as read.
      QCOMPARE(module.LoadWarnings,
               QStringList{QStringLiteral("The setting JobTimeoutSeconds under %1 is \"%2\", not a "
                                          "whole number above zero; 20 is used instead")
                               .arg(KPrinting, stored)});
    } else {
      QCOMPARE(module.LoadWarnings, QStringList());
    }

    // A later load with a good value forgets the earlier warning.
    Store(*FStore, {KPrinting + "|JobTimeoutSeconds|30"});
    // DataModuleCreate can be called again on the same module; it rereads the settings and
    // rebuilds LoadWarnings from scratch.
    module.DataModuleCreate();
    QCOMPARE(module.Printing_JobTimeoutSeconds, 30);
    QCOMPARE(module.LoadWarnings, QStringList());
  }

  // The login comes from the embedded test database, so the connection can really be opened before
  // the reload.
  void reloadFollowsTheSettingsAndClosesTheConnection() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite, false);
    Store(*FStore, {KDatabase + "|Driver|SQLite", KDatabase + "|Source|" + db->Target().Source,
                    KDatabase + "|Catalog|First"});
    TDataModule1 module(*FStore);
    module.DataModuleCreate();
    module.ADOConnection1.Open();
    QVERIFY(module.ADOConnection1.Connected());

    // Only Catalog and Password change. The reload must close the open connection and carry both
    // changes into the connection's target.
    Store(*FStore, {KDatabase + "|Catalog|Second", KDatabase + "|Password|pw"});
    module.ReloadDatabaseConfiguration();
    QVERIFY(!module.ADOConnection1.Connected());
    QCOMPARE(module.SQL_Catalog, QStringLiteral("Second"));
    QCOMPARE(module.ADOConnection1.Target().Catalog, QStringLiteral("Second"));
    QCOMPARE(module.ADOConnection1.Target().Password, QStringLiteral("pw"));

    // The Database key deleted while the program runs: the login stays as it was.
    QVERIFY(TRegistry(*FStore).DeleteKey(KDatabase));
    // Reloading with no Database key keeps every earlier login value, including the driver, and
    // the connection still opens with them.
    module.ReloadDatabaseConfiguration();
    QCOMPARE(module.SQL_Source, db->Target().Source);
    QCOMPARE(module.SQL_Catalog, QStringLiteral("Second"));
    QCOMPARE(module.SQL_Password, QStringLiteral("pw"));
    QCOMPARE(module.ADOConnection1.Target().Driver, QStringLiteral("SQLite"));
    module.ADOConnection1.Open();
    QVERIFY(module.ADOConnection1.Connected());
    // The reload does not recreate the deleted key.
    QVERIFY(!TRegistry(*FStore).KeyExists(KDatabase));
  }

  // The password holds ';' to show that stored values reach the target unchanged.
  void newSourceIsStoredVerbatim() {
    Store(*FStore,
          {KDatabase + "|Source|SRV01", KDatabase + "|Catalog|Main", KDatabase + "|Password|p;w"});
    TDataModule1 module(*FStore);
    module.DataModuleCreate();
    QVERIFY(module.UpdateDatabaseSource(QStringLiteral(".\\SQLEXPRESS")));
    QCOMPARE(module.SQL_Source, QStringLiteral(".\\SQLEXPRESS"));
    QCOMPARE(ReadValue(*FStore, KDatabase, QStringLiteral("Source")),
             QStringLiteral(".\\SQLEXPRESS"));
    // Changing the source leaves the other stored login values as they were.
    QCOMPARE(ReadValue(*FStore, KDatabase, QStringLiteral("Catalog")), QStringLiteral("Main"));
    const TDbTarget target = module.ADOConnection1.Target();
    QCOMPARE(target.Source, QStringLiteral(".\\SQLEXPRESS"));
    QCOMPARE(target.Catalog, QStringLiteral("Main"));
    QCOMPARE(target.Password, QStringLiteral("p;w"));
  }

  void newSourceAppliesEvenWhenItCannotBeStored() {
    // A settings path below a plain file can never be created.
    const QString blocker = FDir->filePath(QStringLiteral("blocker"));
    {
      QFile file(blocker);
      QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // The settings file's folder would have to be created where a plain file already exists.
    TSettingsStore store(blocker + QStringLiteral("/settings.ini"));
    TDataModule1 module(store);
    module.DataModuleCreate();
    // UpdateDatabaseSource returns false when storing fails, yet the in-memory source and the
    // connection's target still take the new value.
    QVERIFY(!module.UpdateDatabaseSource(QStringLiteral("192.168.1.20")));
    QCOMPARE(module.SQL_Source, QStringLiteral("192.168.1.20"));
    QCOMPARE(module.ADOConnection1.Target().Source, QStringLiteral("192.168.1.20"));
  }
};

QTEST_GUILESS_MAIN(TDataModuleTest)
#include "tst_datamodule.moc"
