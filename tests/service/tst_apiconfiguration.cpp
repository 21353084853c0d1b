// Storing the local REST service's address and key, and configuring both HTTP clients from the
// settings.
#include <QTemporaryDir>
#include <QtTest>

#include "api/ApiHttp.h"
#include "data/DataUnit1.h"
#include "data/Registry.h"
#include "service/ApiConfiguration.h"

class TApiConfigurationTest : public QObject {
  Q_OBJECT

 private slots:
  void updateLocalApiConfig_data() {
    QTest::addColumn<QString>("storedKey");  // the key the settings hold at start
    QTest::addColumn<QString>("newUrl");
    QTest::addColumn<QString>("newKey");
    QTest::addColumn<QString>("expectedUrl");
    QTest::addColumn<QString>("expectedKey");
    QTest::newRow("bare address") << QStringLiteral("Old-Key") << QStringLiteral("127.0.0.31")
                                  << QStringLiteral(" New-Key ")
                                  << QStringLiteral("http://127.0.0.31:5151/api/v1/")
                                  << QStringLiteral("New-Key");
    // An address that already has a scheme and a port keeps both and only gains the "/api/v1/"
    // path. A key made only of spaces counts as blank.
    QTest::newRow("blank key keeps the current one")
        << QStringLiteral("Old-Key") << QStringLiteral("http://127.0.0.31:8080")
        << QStringLiteral("  ") << QStringLiteral("http://127.0.0.31:8080/api/v1/")
        << QStringLiteral("Old-Key");
    // A stored key of spaces is blank as well, so with no new key either, the built-in default key
    // is the expected result.
    QTest::newRow("both blank give the default key")
        << QStringLiteral("   ") << QStringLiteral("127.0.0.31") << QString()
        << QStringLiteral("http://127.0.0.31:5151/api/v1/")
        << QString::fromLatin1(KDefaultApiLocalKey);
  }
  void updateLocalApiConfig() {
    QFETCH(QString, storedKey);
    QFETCH(QString, newUrl);
    QFETCH(QString, newKey);
    QFETCH(QString, expectedUrl);
    QFETCH(QString, expectedKey);
    QTemporaryDir dir;
    // Each row writes to a settings file in its own temporary folder, so no row sees another row's
    // values.
    TSettingsStore store(dir.filePath(QStringLiteral("settings.ini")));
    {
      // Loaded from the Enterprise Edition's key; stored under the Printing Server's own.
      TRegistry registry(store);
      // The registry lives only inside this block, so it has ended before the data module reads
      // the same store. OpenKey must succeed here, or the seeded values are absent.
      QVERIFY(registry.OpenKey(QString::fromLatin1(KEnterpriseApiLocalKey), true));
      registry.WriteString(QStringLiteral("Api_Local_Url"),
                           QStringLiteral("http://10.0.0.9:5151/api/v1/"));
      // The stored key is seeded so the blank-key rows have a current key to keep, or a blank one
      // to replace.
      registry.WriteString(QStringLiteral("Api_Local_Key"), storedKey);
    }
    TDataModule1 data(store);
    data.DataModuleCreate();
    // The in-memory key is set to the row's value too, whatever DataModuleCreate loaded.
    data.Api_Local_Key = storedKey;
    UpdateLocalApiConfig(data, newUrl, newKey);
    QCOMPARE(data.Api_Local_Url, expectedUrl);
    QCOMPARE(data.Api_Local_Key, expectedKey);
    // The same call must also move the local HTTP client to the new address.
    QCOMPARE(TApiHttp::Local().BaseUrl(), expectedUrl);

    // A second module on the same store shows that both values were written to the settings, not
    // only kept in memory.
    TDataModule1 reloaded(store);
    reloaded.DataModuleCreate();
    QCOMPARE(reloaded.Api_Local_Url, expectedUrl);
    QCOMPARE(reloaded.Api_Local_Key, expectedKey);
  }

  void setupConfiguresBothClients() {
    QTemporaryDir dir;
    TSettingsStore store(dir.filePath(QStringLiteral("settings.ini")));
    TDataModule1 data(store);
    data.DataModuleCreate();
    // On fresh settings, the shared client gets the default cloud address and the local client the
    // default local address.
    SetupApiConfiguration(data);
    QCOMPARE(TApiHttp::Shared().BaseUrl(), QString::fromLatin1(KDefaultCloudApiBaseUrl));
    QCOMPARE(TApiHttp::Local().BaseUrl(), QString::fromLatin1(KDefaultApiLocalUrl));
  }
};

QTEST_GUILESS_MAIN(TApiConfigurationTest)
#include "tst_apiconfiguration.moc"
