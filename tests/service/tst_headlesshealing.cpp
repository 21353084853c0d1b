// The headless program finding a moved server and surviving a database that goes away and comes
// back or stops answering, against real PostgreSQL servers on loopback addresses (the LAN search
// is kept to 127.0.0.).
#include <unistd.h>
#include <QtTest>
#include <csignal>

#include "HeadlessProgram.h"
#include "support/PrivateCluster.h"
#include "support/TestDatabase.h"

namespace {

QSqlDatabase OpenDirect(const QString& name, const TDbTarget& target) {
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), name);
  db.setDatabaseName(BuildOdbcConnectionString(target));
  db.open();
  return db;
}

}  // namespace

class THeadlessHealingTest : public QObject {
  Q_OBJECT

 private slots:
  void theStartFindsTheMovedServerAndStoresIt() {
    MARJOLA_REQUIRE_POSTGRES();
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Postgres);
    TDbTarget moved = db->Target();
    moved.Source = QStringLiteral("127.0.0.99");
    THeadlessProgram program(moved, QStringLiteral("DiscoverySubnets=127.0.0."));
    program.Start({QStringLiteral("--exit-when-idle")});
    QVERIFY(program.Process.waitForFinished(120000));
    QCOMPARE(program.Process.exitCode(), 0);

    const QStringList log = program.LogLines();
    QVERIFY(log.contains(QStringLiteral(
        "Initial DB connection failed. Initiating automatic LAN discovery on Port 1433...")));
    QVERIFY(log.contains(QStringLiteral("Auto-Discovery: SQL Server found at 127.0.0.42")));
    QVERIFY(log.contains(QStringLiteral("Auto-Discovery succeeded! DB connection established.")));
    QFile settings(program.SettingsFile());
    QVERIFY(settings.open(QIODevice::ReadOnly));
    QVERIFY(settings.readAll().contains("Source=127.0.0.42\n"));
    QCOMPARE(db->Scalar(QStringLiteral("select count(*) from ReadyToPrint where Customer_ID = 1"))
                 .toInt(),
             0);
  }

  void printingResumesByItselfAfterTheServerComesBack() {
    MARJOLA_REQUIRE_POSTGRES();
    TPrivateCluster cluster(QStringLiteral("127.0.0.44"), 1433, QStringLiteral("healer"),
                            QStringLiteral("Healer;Pass-44"));
    QVERIFY(cluster.Ready());
    QVERIFY(cluster.Start());
    QVERIFY(cluster.CreateRestaurant());
    const TDbTarget target = cluster.Target(QStringLiteral("restaurant"));

    THeadlessProgram program(target, QStringLiteral("DiscoverySubnets=127.0.0."));
    program.Start();
    // Everything queued has printed and is committed before the server goes away.
    {
      QSqlDatabase db = OpenDirect(QStringLiteral("healing-check"), target);
      const auto pending = [&db] {
        QSqlQuery query(
            QStringLiteral("select (select count(*) from ReadyToPrint where Customer_ID = 1) + "
                           "(select count(*) from AfterKitchenVoids where isNoted = 0)"),
            db);
        return query.next() ? query.value(0).toInt() : -1;
      };
      QTRY_COMPARE_WITH_TIMEOUT(pending(), 0, 60000);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("healing-check"));

    // The server goes away: cycles fail to reconnect, the loss is told once, and one search runs
    // in the first 30 seconds.
    QVERIFY(cluster.Stop());
    const auto failedOpens = [&program] {
      return program.LogLines()
          .filter(QRegularExpression(QStringLiteral("^General Database Connection Error ")))
          .size();
    };
    QTRY_VERIFY_WITH_TIMEOUT(failedOpens() >= 3, 60000);
    const QStringList down = program.LogLines();
    QCOMPARE(down.count(QStringLiteral("Database Disconnected")), 1);
    QCOMPARE(down.count(QStringLiteral(
                 "Database connection lost. Initiating LAN Auto-Discovery (Port 1433)...")),
             1);
    QVERIFY(down.contains(
        QStringLiteral("Self-healing: SQL Server could not be found. Will retry in 30 seconds.")));
    QVERIFY(!down.filter(QRegularExpression(QStringLiteral("^General Database Connection Error ")))
                 .isEmpty());

    // It comes back and a new order is queued meanwhile: it prints without anyone's help.
    QVERIFY(cluster.Start());
    QVERIFY(cluster.Exec(
        QStringLiteral("restaurant"),
        SplitSqlScript(QStringLiteral(
            "insert into OrdersMaster (Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, "
            "Order_Seq) values (1, 1, 1, 1004, 20);\n"
            "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, "
            "Master_ID, Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, "
            "Item_QTY, isPrinted) values (11, 1, 1, 1, 1004, 202, 'Turkish Coffee', '', '', 2, 2, "
            "0);\n"
            "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, Outlet_ID) "
            "values (5, 1004, 1, 1, 1);"))));
    QTRY_VERIFY_WITH_TIMEOUT(
        program.LogLines().contains(QStringLiteral("Printing Order #1004 Using Printer: Bar")),
        60000);
    QCOMPARE(program.LogLines().count(QStringLiteral("Connection to DB Server restored")), 1);
    ::kill(static_cast<pid_t>(program.Process.processId()), SIGTERM);
    QVERIFY(program.Process.waitForFinished(30000));
    QCOMPARE(program.TicketsPerStation().value(QStringLiteral("Bar")), 4);
  }

  void aServerProcessThatStopsAnsweringEndsTheCycleAfterTheCommandTimeOut() {
    MARJOLA_REQUIRE_POSTGRES();
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Postgres);
    THeadlessProgram program(db->Target(),
                             QStringLiteral("DiscoverySubnets=127.0.0.\nCommandTimeoutSeconds=1"));
    program.Start();
    const auto queued = [&db] {
      return db->Scalar(QStringLiteral("select count(*) from ReadyToPrint where Customer_ID = 1"))
          .toInt();
    };
    QTRY_COMPARE_WITH_TIMEOUT(queued(), 0, 60000);

    // The program's server process stops: the next statement waits for an answer that never
    // comes, while the server's other processes and the host stay up.
    const QVariant found = db->Scalar(
        QStringLiteral("select pid from pg_stat_activity where datname = current_database() and "
                       "pid <> pg_backend_pid()"));
    QVERIFY(found.isValid());
    const pid_t serverProcess = found.toInt();
    if (::kill(serverProcess, SIGSTOP) != 0)
      QSKIP("This user may not signal the server's processes");
    const auto resume = qScopeGuard([serverProcess] { ::kill(serverProcess, SIGCONT); });

    // The cycle gives up after the time-out and its grace, the connection is healed with a new
    // server process, and a new order prints while the stopped one still hangs.
    QTRY_VERIFY_WITH_TIMEOUT(program.LogLines().contains(QStringLiteral(
                                 "Self-healing succeeded: DB connection restored at 127.0.0.42")),
                             60000);
    const QStringList log = program.LogLines();
    // Whichever statement was waiting (the queue, a void, the kitchen's status) says why.
    QVERIFY(!log.filter(QStringLiteral(": The database server did not answer within 3 seconds; the "
                                       "connection was closed"))
                 .isEmpty());
    QVERIFY(log.indexOf(QStringLiteral("Database Disconnected")) <
            log.indexOf(QStringLiteral(
                "Database connection lost. Initiating LAN Auto-Discovery (Port 1433)...")));
    QCOMPARE(log.count(QStringLiteral("Database Disconnected")), 1);
    db->Exec(QStringLiteral(
        "insert into OrdersMaster (Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, Order_Seq) "
        "values (1, 1, 1, 1004, 20);\n"
        "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, "
        "Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, Item_QTY, "
        "isPrinted) values (11, 1, 1, 1, 1004, 202, 'Turkish Coffee', '', '', 2, 2, 0);\n"
        "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, Outlet_ID) "
        "values (5, 1004, 1, 1, 1);"));
    QTRY_COMPARE_WITH_TIMEOUT(queued(), 0, 60000);
    QVERIFY(program.LogLines().contains(QStringLiteral("Printing Order #1004 Using Printer: Bar")));

    ::kill(static_cast<pid_t>(program.Process.processId()), SIGTERM);
    QVERIFY(program.Process.waitForFinished(30000));
    QCOMPARE(program.Process.exitCode(), 0);
  }
};

QTEST_GUILESS_MAIN(THeadlessHealingTest)
#include "tst_headlesshealing.moc"
