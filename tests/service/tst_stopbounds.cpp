// SIGTERM ends the headless program quickly whatever the service waits for: a database server that
// accepts and never answers (on each ODBC driver), a frozen server process, a name server that
// never answers for a printer's host. Each case runs the real program against real parts on
// loopback addresses only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <csignal>
#include <optional>

#include "HeadlessProgram.h"
#include "support/CupsSandbox.h"
#include "support/TestDatabase.h"

namespace {

// The time a stopped program may take to end, service and process together: generous, as the
// machine may be busy; the figures themselves are printed (they stay well under a second).
constexpr qint64 KExitBoundMs = 2000;

const QString KPrinters =
    QStringLiteral("[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Printers]\n");

// Sends SIGTERM and answers how long the program took to end; -1 when it did not end. The figure
// goes to the test's output.
qint64 StopAndMeasure(THeadlessProgram& program) {
  QElapsedTimer timer;
  timer.start();
  ::kill(static_cast<pid_t>(program.Process.processId()), SIGTERM);
  if (!program.Process.waitForFinished(30000)) return -1;
  const qint64 took = timer.elapsed();
  qInfo("The program ended %lld ms after SIGTERM", took);
  return took;
}

// A UDP socket on a loopback address that takes every query and answers none: a name server, or
// a SQL Server browser asked for a named instance's port.
class TSilentUdpServer {
 public:
  explicit TSilentUdpServer(const char* address, quint16 port = 53) {
    FSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &local.sin_addr);
    FBound = FSocket >= 0 &&
             ::bind(FSocket, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  }
  ~TSilentUdpServer() {
    if (FSocket >= 0) ::close(FSocket);
  }
  bool Bound() const { return FBound; }
  // True once a query has come (it stays unanswered).
  bool QueryArrived() const {
    char byte;
    return ::recv(FSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
  }

 private:
  int FSocket = -1;
  bool FBound = false;
};

}  // namespace

class TStopBoundsTest : public QObject {
  Q_OBJECT

 private slots:
  // The login at start waits for a server that took the connection and says nothing, or for the
  // SQL Server browser that is asked for a named instance's port and never answers.
  void sigtermEndsALoginToASilentServer_data() {
    QTest::addColumn<QString>("driver");
    QTest::addColumn<bool>("namedInstance");
    QTest::newRow("FreeTDS") << QStringLiteral("FreeTDS") << false;
    QTest::newRow("FreeTDS, named instance") << QStringLiteral("FreeTDS") << true;
    // The driver the test PostgreSQL is reached through, as the machine registers it.
    const QString postgres = qEnvironmentVariable("MARJOLA_TEST_PG_DRIVER");
    QTest::newRow("psqlODBC") << (postgres.isEmpty() ? QStringLiteral("PostgreSQL Unicode")
                                                     : postgres)
                              << false;
  }
  void sigtermEndsALoginToASilentServer() {
    QFETCH(QString, driver);
    QFETCH(bool, namedInstance);
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress(QStringLiteral("127.0.0.61")), 0));
    TSilentUdpServer browser("127.0.0.62", 1434);
    if (namedInstance && !browser.Bound())
      QSKIP("UDP port 1434 of 127.0.0.62 cannot be bound here");
    TDbTarget target;
    target.Driver = driver;
    target.Source = namedInstance ? QStringLiteral("127.0.0.62\\SQLEXPRESS")
                                  : QStringLiteral("127.0.0.61,%1").arg(silent.serverPort());
    target.Catalog = QStringLiteral("restaurant");
    target.UserName = QStringLiteral("kitchen");
    target.Password = QStringLiteral("secret");
    // No LAN is searched: the case is the login alone.
    THeadlessProgram program(target, QStringLiteral("DiscoverySubnets=none"));
    program.Start();
    if (namedInstance) {
      QTRY_VERIFY_WITH_TIMEOUT(browser.QueryArrived(), 10000);
    } else {
      QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 10000);
    }
    const qint64 took = StopAndMeasure(program);
    QVERIFY2(took >= 0 && took <= KExitBoundMs, qPrintable(QString::number(took)));
    QCOMPARE(program.Process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.Process.exitCode(), 0);
    QVERIFY(program.LogLines().contains(QStringLiteral("Ready To Start Again")));
    QVERIFY(!program.LogLines().contains(
        QStringLiteral("Initial DB connection failed. Initiating automatic LAN discovery on Port "
                       "1433...")));
  }

  // The service's server process stops while the service runs: whatever statement waits for it
  // is cut, and no healing search starts after the stop.
  void sigtermEndsAWaitForAFrozenServerProcess() {
    MARJOLA_REQUIRE_POSTGRES();
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Postgres);
    THeadlessProgram program(db->Target(), QStringLiteral("DiscoverySubnets=127.0.0."));
    program.Start();
    const auto queued = [&db] {
      return db->Scalar(QStringLiteral("select count(*) from ReadyToPrint where Customer_ID = 1"))
          .toInt();
    };
    QTRY_COMPARE_WITH_TIMEOUT(queued(), 0, 60000);
    const QVariant found = db->Scalar(
        QStringLiteral("select pid from pg_stat_activity where datname = current_database() and "
                       "pid <> pg_backend_pid()"));
    QVERIFY(found.isValid());
    const pid_t serverProcess = found.toInt();
    if (::kill(serverProcess, SIGSTOP) != 0)
      QSKIP("This user may not signal the server's processes");
    const auto resume = qScopeGuard([serverProcess] { ::kill(serverProcess, SIGCONT); });
    // A cycle runs every 120 ms: the stop finds it waiting for the frozen process, or about to.
    const qint64 took = StopAndMeasure(program);
    QVERIFY2(took >= 0 && took <= KExitBoundMs, qPrintable(QString::number(took)));
    QCOMPARE(program.Process.exitCode(), 0);
    const QStringList log = program.LogLines();
    QVERIFY(!log.contains(
        QStringLiteral("Database connection lost. Initiating LAN Auto-Discovery (Port 1433)...")));
  }

  // The start searches the network through FreeTDS and finds a server that takes the connection
  // and says nothing; one whose settings query waits for another session's lock; or nothing on
  // the LAN, so that it asks this machine's SQL Server browser for the local instance, and the
  // browser never answers.
  void sigtermEndsASearch_data() {
    QTest::addColumn<QString>("stage");
    QTest::newRow("silent server") << QStringLiteral("silent server");
    QTest::newRow("settings query blocked") << QStringLiteral("settings query blocked");
    QTest::newRow("silent browser of the local instance")
        << QStringLiteral("silent browser of the local instance");
  }
  void sigtermEndsASearch() {
    QFETCH(QString, stage);
    const bool lockedSettings = stage == QLatin1String("settings query blocked");
    const bool localInstance = stage == QLatin1String("silent browser of the local instance");
    TDbTarget target;
    target.Driver = QStringLiteral("FreeTDS");
    target.Source = QStringLiteral("127.0.0.99");
    target.Catalog = QStringLiteral("restaurant");
    target.UserName = QStringLiteral("kitchen");
    target.Password = QStringLiteral("secret");
    QTcpServer silent;
    std::unique_ptr<TTestDatabase> db;
    QSqlDatabase holder;
    std::optional<TSilentUdpServer> browser;
    QString subnets = QStringLiteral("127.0.0.65/32");
    if (lockedSettings) {
      MARJOLA_REQUIRE_POSTGRES();
      db = TTestDatabase::Create(TTestDatabase::TKind::Postgres);
      target = db->Target();
      target.Source = QStringLiteral("127.0.0.99");
      subnets = QStringLiteral("127.0.0.0/24");
      // Another session holds the settings table until the test ends.
      holder = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("lock holder"));
      holder.setDatabaseName(BuildOdbcConnectionString(db->Target()));
      QVERIFY(holder.open());
      QVERIFY(holder.transaction());
      QSqlQuery lock(holder);
      QVERIFY2(lock.exec(QStringLiteral("lock table POSGeneralSettings in access exclusive mode")),
               qPrintable(lock.lastError().text()));
    } else if (localInstance) {
      // ".\SQLEXPRESS" is looked up at 127.0.0.1, whose browser port this test must hold.
      browser.emplace("127.0.0.1", 1434);
      if (!browser->Bound()) QSKIP("UDP port 1434 of 127.0.0.1 cannot be bound here");
      subnets = QStringLiteral("none");
    } else {
      QVERIFY(silent.listen(QHostAddress(QStringLiteral("127.0.0.65")), 1433));
    }
    const auto release = qScopeGuard([&holder] {
      if (holder.isOpen()) {
        holder.rollback();
        holder.close();
      }
    });
    THeadlessProgram program(target, QStringLiteral("DiscoverySubnets=") + subnets);
    program.Start();
    if (lockedSettings) {
      QTRY_VERIFY_WITH_TIMEOUT(
          db->Scalar(QStringLiteral("select count(*) from pg_stat_activity where datname = "
                                    "current_database() and wait_event_type = 'Lock'"))
                  .toInt() > 0,
          30000);
    } else if (localInstance) {
      QTRY_VERIFY_WITH_TIMEOUT(browser->QueryArrived(), 30000);
    } else {
      // The probe of the port, then the login that waits.
      int connections = 0;
      QTRY_VERIFY_WITH_TIMEOUT(
          [&] {
            while (QTcpSocket* socket = silent.nextPendingConnection()) {
              socket->setParent(&silent);
              ++connections;
            }
            return connections >= 2;
          }(),
          30000);
    }
    const qint64 took = StopAndMeasure(program);
    QVERIFY2(took >= 0 && took <= KExitBoundMs, qPrintable(QString::number(took)));
    QCOMPARE(program.Process.exitCode(), 0);
    QVERIFY(program.LogLines().contains(QStringLiteral("Ready To Start Again")));
  }

  // The print server takes connections and answers nothing.
  void sigtermEndsAWaitForAHungPrintServer() {
    if (const QString missing = TCupsSandbox::MissingTools(); !missing.isEmpty())
      QSKIP(qPrintable(missing));
    TCupsSandbox cups;
    QVERIFY2(cups.Start(), qPrintable(cups.ErrorString()));
    TSocketPrinterDevice device;
    QVERIFY(device.Listen());
    QString printers = KPrinters;
    for (const char* station : {"Grill", "Bar", "Pastry"}) {
      QVERIFY2(cups.AddRawQueue(QLatin1String(station), device.Port()),
               qPrintable(cups.ErrorString()));
      printers += QStringLiteral("%1=cups:%1\n").arg(QLatin1String(station));
    }
    const pid_t daemon = static_cast<pid_t>(cups.DaemonPid());
    QVERIFY(::kill(daemon, SIGSTOP) == 0);
    const auto resume = qScopeGuard([daemon] { ::kill(daemon, SIGCONT); });
    qputenv("CUPS_SERVER", QFile::encodeName(cups.ServerSocket()));
    const auto unset = qScopeGuard([] { qunsetenv("CUPS_SERVER"); });
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    THeadlessProgram program(db->Target(), QStringLiteral("DiscoverySubnets=none\n\n") + printers);
    program.Start();
    QTRY_VERIFY_WITH_TIMEOUT(!program.LogLines().filter(QStringLiteral("pending orders")).isEmpty(),
                             30000);
    const qint64 took = StopAndMeasure(program);
    QVERIFY2(took >= 0 && took <= KExitBoundMs, qPrintable(QString::number(took)));
    QCOMPARE(program.Process.exitCode(), 0);
    QCOMPARE(device.DocumentCount(), 0);
  }

  // A station's printer is given by host name and the name server never answers.
  void sigtermEndsALookupOfAPrinterHost() {
    TSilentUdpServer nameServer("127.0.0.77");
    if (!nameServer.Bound()) QSKIP("Port 53 of 127.0.0.77 cannot be bound here");
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    THeadlessProgram program(
        db->Target(), QStringLiteral("DiscoverySubnets=none\n\n") + KPrinters +
                          QStringLiteral("Bar=escpos://kitchen-printer.marjola-test:9100\n"));
    // The program sees a resolver configuration of its own, in a mount namespace of its own; the
    // machine's stays as it is.
    QFile resolverConfiguration(program.Folder.filePath(QStringLiteral("resolv.conf")));
    QVERIFY(resolverConfiguration.open(QIODevice::WriteOnly));
    resolverConfiguration.write("nameserver 127.0.0.77\noptions timeout:5 attempts:3\n");
    resolverConfiguration.close();
    if (QProcess::execute(QStringLiteral("unshare"),
                          {QStringLiteral("-m"), QStringLiteral("true")}) != 0) {
      QSKIP("No mount namespace can be made here");
    }
    program.Launcher = {QStringLiteral("unshare"),
                        QStringLiteral("-m"),
                        QStringLiteral("sh"),
                        QStringLiteral("-c"),
                        QStringLiteral("mount --bind \"$0\" /etc/resolv.conf && exec \"$@\""),
                        resolverConfiguration.fileName()};
    program.Start();
    // The printer's host is being looked up.
    QTRY_VERIFY_WITH_TIMEOUT(nameServer.QueryArrived(), 30000);
    const qint64 took = StopAndMeasure(program);
    QVERIFY2(took >= 0 && took <= KExitBoundMs, qPrintable(QString::number(took)));
    QCOMPARE(program.Process.exitCode(), 0);
    QCOMPARE(program.TicketsPerStation().value(QStringLiteral("Bar")), 0);
  }
};

QTEST_GUILESS_MAIN(TStopBoundsTest)
#include "tst_stopbounds.moc"
