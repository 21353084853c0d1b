// Self-healing of a lost connection, with the real network search on loopback (the throwaway
// PostgreSQL on 127.0.0.42:1433 stands in for a moved SQL Server) and a clock the test sets.
#include <QTemporaryDir>
#include <QtTest>

#include "core/Clock.h"
#include "data/DataUnit1.h"
#include "data/DbConnectionControl.h"
#include "data/Registry.h"
#include "engine/ActivityLog.h"
#include "service/SelfHealing.h"
#include "support/TestDatabase.h"

namespace {

class TManualClock final : public IClock {
 public:
  QDateTime Now() const override { return Time; }
  QDateTime Time = QDateTime(QDate(2026, 12, 12), QTime(20, 0));
};

class TSession final : public IDatabaseSession {
 public:
  explicit TSession(TDbConnectionControl& control) : FControl(control) {}
  bool isConnectDBServer() override { return FControl.isConnectDBServer(); }
  void DisconnectDatabaseServer() override { FControl.DisconnectDatabaseServer(); }
  bool IsConnected() const override { return Connected; }
  bool Connected = true;

 private:
  TDbConnectionControl& FControl;
};

// Reports a server at an address whose login then fails.
class TMisleadingFinder final : public ISqlServerFinder {
 public:
  TAutoDiscoveryResult DiscoverSqlServer(const QString&, const QString&, const QString&,
                                         const QString&, const TDiscoveryProgressProc&) override {
    return {true, QStringLiteral("127.0.0.98"), QString(), {}, {}};
  }
};

struct TFixture {
  explicit TFixture(const TTestDatabase& db, const QString& source)
      : Store(Folder.filePath(QStringLiteral("settings.ini"))),
        Log(Folder.filePath(QStringLiteral("Logs")), Clock),
        Data(Store),
        Control(Data.ADOConnection1, Log),
        Session(Control),
        Finder(Data),
        Healer(Data, Session, Log, Clock, Finder) {
    TRegistry registry(Store);
    registry.OpenKey(QString::fromLatin1(KDatabaseKey), true);
    const TDbTarget target = db.Target();
    registry.WriteString(QStringLiteral("Driver"), target.Driver);
    registry.WriteString(QStringLiteral("Source"), source);
    registry.WriteString(QStringLiteral("Catalog"), target.Catalog);
    registry.WriteString(QStringLiteral("UserName"), target.UserName);
    registry.WriteString(QStringLiteral("Password"), target.Password);
    registry.WriteString(QStringLiteral("DiscoverySubnets"), QStringLiteral("127.0.0."));
    // The search takes only a server that holds this outlet's settings record.
    registry.CloseKey();
    registry.OpenKey(QString::fromLatin1(KSettingsKey), true);
    for (const char* name : {"Customer_ID", "Restaurant_ID", "Outlet_ID"}) {
      registry.WriteString(QString::fromLatin1(name), QStringLiteral("1"));
    }
    db.Exec(QStringLiteral("insert into POSGeneralSettings values (1, 1, 1, 'Print', 0, '');"));
    Data.DataModuleCreate();
    Log.EnsureFolder();
  }
  // The lines written since the last call, without times, as they stand in the file.
  QStringList TakeFileLines() {
    QFile file(Log.CurrentFileName());
    file.open(QIODevice::ReadOnly);
    QStringList lines;
    for (QString line :
         QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
      static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d [ap]m - "));
      lines << line.remove(time);
    }
    const QStringList fresh = lines.mid(FRead);
    FRead = lines.size();
    return fresh;
  }
  QString StoredSource() {
    TRegistry registry(Store);
    registry.OpenKeyReadOnly(QString::fromLatin1(KDatabaseKey));
    return registry.ReadString(QStringLiteral("Source"));
  }

  QTemporaryDir Folder;
  TManualClock Clock;
  TSettingsStore Store;
  TActivityLog Log;
  TDataModule1 Data;
  TDbConnectionControl Control;
  TSession Session;
  TLanSqlServerFinder Finder;
  TSelfHealing Healer;
  int FRead = 0;
};

const QStringList KHealedLines = {
    QStringLiteral("Database Disconnected"),
    QStringLiteral("Database connection lost. Initiating LAN Auto-Discovery (Port 1433)..."),
    QStringLiteral("Auto-Discovery: Scanning local subnet(s) on TCP Port 1433 for SQL Server..."),
    QStringLiteral("Auto-Discovery: SQL Server found at 127.0.0.42"),
    QStringLiteral("Auto-Discovery: Successfully reconnected and updated registry to 127.0.0.42"),
    QStringLiteral("Self-healing succeeded: DB connection restored at 127.0.0.42")};

}  // namespace

class TSelfHealingTest : public QObject {
  Q_OBJECT

 private slots:
  void aMovedServerIsFoundStoredAndReconnected() {
    MARJOLA_REQUIRE_POSTGRES();
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Postgres, false);
    TFixture f(*db, QStringLiteral("127.0.0.99"));
    f.Healer.HandleDatabaseDisconnection();
    QCOMPARE(f.TakeFileLines(), KHealedLines);
    QCOMPARE(f.Data.SQL_Source, QStringLiteral("127.0.0.42"));
    QCOMPARE(f.StoredSource(), QStringLiteral("127.0.0.42"));
    QVERIFY(f.Data.ADOConnection1.Connected());

    // Lost again 20 seconds later: no search, only the disconnection.
    f.Clock.Time = f.Clock.Time.addSecs(20);
    f.Healer.HandleDatabaseDisconnection();
    QCOMPARE(f.TakeFileLines(), QStringList{QStringLiteral("Database Disconnected")});
    // Exactly 30 seconds after the search is not enough; more is.
    f.Clock.Time = f.Clock.Time.addSecs(10);
    f.Healer.HandleDatabaseDisconnection();
    QCOMPARE(f.TakeFileLines().size(), 1);
    f.Clock.Time = f.Clock.Time.addSecs(1);
    f.Healer.HandleDatabaseDisconnection();
    QCOMPARE(f.TakeFileLines(), KHealedLines);

    // The clock set back an hour: no search until it has passed the last one by 30 s again.
    const QDateTime lastSearch = f.Clock.Time;
    f.Clock.Time = lastSearch.addSecs(-3600);
    f.Healer.HandleDatabaseDisconnection();
    QCOMPARE(f.TakeFileLines().size(), 1);
    f.Clock.Time = lastSearch.addSecs(31);
    f.Healer.HandleDatabaseDisconnection();
    QCOMPARE(f.TakeFileLines().size(), KHealedLines.size());
  }

  // The progress leaves as the search runs (it blocks its thread); the screen gets one line per
  // subnet, the log file none.
  void anInteractiveSearchShowsItsProgressOnScreenOnly() {
    MARJOLA_REQUIRE_POSTGRES();
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Postgres, false);
    TFixture f(*db, QStringLiteral("127.0.0.99"));
    QSignalSpy progress(&f.Healer, &TSelfHealing::SearchProgress);
    QSignalSpy finished(&f.Healer, &TSelfHealing::SearchFinished);
    QVERIFY(f.Healer.AttemptAutoHeal(true));
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.first().at(0).toString(), QStringLiteral("127.0.0.0/24"));
    QCOMPARE(progress.first().at(1).toInt(), 1);
    QCOMPARE(progress.last().at(2).toInt(), 254);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(f.Log.ScreenLines().filter(QStringLiteral("Scanning LAN")),
             QStringList{QStringLiteral("Scanning LAN: 127.0.0.0/24 on TCP Port 1433")});
    QVERIFY(f.TakeFileLines().filter(QStringLiteral("Scanning LAN")).isEmpty());
  }

  // The operator's Cancel ends a search as if it had found nothing; the service's stop too.
  void aCancelledSearchFindsNothingAtOnce() {
    MARJOLA_REQUIRE_POSTGRES();
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Postgres, false);
    TFixture f(*db, QStringLiteral("127.0.0.99"));
    TStopSwitch service;
    f.Healer.SetStopSwitch(&service);
    f.Finder.SetStopSource([&f] { return f.Healer.SearchStopToken(); });
    // Cancelled at the first address probed.
    const auto cancel = connect(
        &f.Healer, &TSelfHealing::SearchProgress, &f.Healer, [&f] { f.Healer.CancelSearch(); },
        Qt::DirectConnection);
    QVERIFY(!f.Healer.AttemptAutoHeal(true));
    QVERIFY(
        f.TakeFileLines().contains(QStringLiteral("Auto-Discovery: cancelled by the operator")));
    disconnect(cancel);
    // A stop asked before: no search at all.
    service.RequestStop();
    QVERIFY(!f.Healer.AttemptAutoHeal(true));
    QVERIFY(f.TakeFileLines().filter(QStringLiteral("Scanning")).isEmpty());
  }

  void aServerWhoseLoginFailsIsStillStored() {
    MARJOLA_REQUIRE_POSTGRES();
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Postgres, false);
    TFixture f(*db, QStringLiteral("127.0.0.99"));
    TMisleadingFinder finder;
    TSelfHealing healer(f.Data, f.Session, f.Log, f.Clock, finder);
    healer.HandleDatabaseDisconnection();
    const QStringList lines = f.TakeFileLines();
    QCOMPARE(lines.at(3), QStringLiteral("Auto-Discovery: SQL Server found at 127.0.0.98"));
    // The heading and the driver's message, on one line.
    QVERIFY2(lines.at(4).startsWith(QStringLiteral("General Database Connection Error \\r\\n")),
             qPrintable(lines.at(4)));
    QCOMPARE(
        lines.last(),
        QStringLiteral("Self-healing: SQL Server could not be found. Will retry in 30 seconds."));
    QCOMPARE(f.StoredSource(), QStringLiteral("127.0.0.98"));
  }

  void anEmbeddedDatabaseHasNoServerToSearchFor() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite, false);
    TFixture f(*db, db->Target().Source);
    QVERIFY(!f.Healer.AttemptAutoHeal(true));
    QCOMPARE(f.TakeFileLines(),
             QStringList{QStringLiteral("Auto-Discovery: not available for an embedded database")});
  }
};

QTEST_GUILESS_MAIN(TSelfHealingTest)
#include "tst_selfhealing.moc"
