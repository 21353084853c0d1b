// Whether a printing server holds the outlet's claim, as a command line asks before it carries a
// command out itself: answered without taking the claim or writing anything, on the embedded
// database and on a real PostgreSQL server.
#include <QtTest>

#include "data/AdoConnection.h"
#include "engine/OutletClaim.h"
#include "service/ControlClient.h"
#include "support/KitchenSettings.h"
#include "support/TestDatabase.h"

class TControlClientTest : public QObject {
  Q_OBJECT

 private slots:
  void claimIsAskedAboutWithoutTakingIt_data() {
    QTest::addColumn<bool>("postgres");
    QTest::newRow("embedded SQLite") << false;
    QTest::newRow("PostgreSQL") << true;
  }
  void claimIsAskedAboutWithoutTakingIt() {
    QFETCH(bool, postgres);
    if (postgres) MARJOLA_REQUIRE_POSTGRES();
    auto db = TTestDatabase::Create(postgres ? TTestDatabase::TKind::Postgres
                                             : TTestDatabase::TKind::Sqlite);
    QTemporaryDir folder;
    const QString settings = folder.filePath(QStringLiteral("settings.ini"));
    QFile file(settings);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(
        KitchenSettingsText(db->Target(), folder.filePath(QStringLiteral("tickets"))).toUtf8());
    file.close();
    const QString claimFile = db->Target().Source + QStringLiteral(".printing-1-1-1.lock");

    TClaimProbe probe = ProbeOutletClaim(settings);
    QCOMPARE(int(probe.State), int(TClaimProbe::TState::Free));
    // Nothing was made to ask.
    if (!postgres) QVERIFY(!QFile::exists(claimFile));

    // A server holds it: so says the probe, and who, and the claim stays the holder's.
    TAdoConnection holderConnection;
    holderConnection.SetTarget(db->Target());
    holderConnection.Open();
    TOutletClaim holder;
    QString other;
    QVERIFY(holder.Hold(holderConnection,
                        {QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("1")}, other,
                        QStringLiteral("host:/ledger")));
    QByteArray claimText;
    if (!postgres) {
      QFile claim(claimFile);
      QVERIFY(claim.open(QIODevice::ReadOnly));
      claimText = claim.readAll();
    }
    probe = ProbeOutletClaim(settings);
    QCOMPARE(int(probe.State), int(TClaimProbe::TState::Held));
    QCOMPARE(probe.Holder, TOutletClaim::ThisProgram());
    QVERIFY(holder.Prove(holderConnection,
                         {QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("1")}));
    if (!postgres) {
      QFile claim(claimFile);
      QVERIFY(claim.open(QIODevice::ReadOnly));
      QCOMPARE(claim.readAll(), claimText);
    }

    holder.Release(holderConnection);
    holderConnection.Close();
    QCOMPARE(int(ProbeOutletClaim(settings).State), int(TClaimProbe::TState::Free));

    // Settings that name no outlet cannot tell.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server]\nOutlet_ID=1\n");
    file.close();
    probe = ProbeOutletClaim(settings);
    QCOMPARE(int(probe.State), int(TClaimProbe::TState::Unknown));
    QVERIFY2(probe.Problem.contains(QLatin1String("names no outlet")), qPrintable(probe.Problem));
  }
};

QTEST_MAIN(TControlClientTest)

#include "tst_controlclient.moc"
