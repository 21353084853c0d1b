/*
 * Tests the search for a database server against a real PostgreSQL test instance, with helper
 * servers on loopback addresses standing in for other hosts. A relay on an address forwards to the
 * real server, and a silent listener takes connections but never answers. initTestCase fills the
 * fixture once, and it leaves the fields empty when no PostgreSQL is available. Discovery() builds
 * a fresh search object from those fields for each check. TLoopbackSocket supplies open and
 * refused ports for the port probe. TProgressLog records each progress call, with its thread and
 * the process's thread count, so tests can check order, numbering and threading.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QMutex>
#include <QSet>
#include <QTest>
#include <QThread>
#include <memory>
#include <optional>
#include <stdexcept>

#include "DiscoveryServers.h"
#include "FakeNetworkEnvironment.h"
#include "discovery/AutoDiscoveryHelper.h"
#include "support/TestDatabase.h"

namespace {

// The whole text every failed search must report; tests compare it exactly, not by part.
const QString KNotFound = QStringLiteral(
    "Could not find any responding SQL Server with the provided credentials on local or physical "
    "LAN networks.");

// A TCP socket on 127.0.0.1 that either listens or only holds its port (so connects are refused).
class TLoopbackSocket {
 public:
  // Binding with port zero lets the kernel choose a free port, which getsockname then reads back.
  // Without listen the port stays bound but connects to it are refused. A failure at any step ends
  // the whole test run.
  explicit TLoopbackSocket(bool AListen) {
    // Non-blocking, so the accept loop in TakeConnections ends instead of waiting once no
    // connection is queued.
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The order matters: listen runs only when asked, and getsockname runs after bind so address
    // holds the chosen port. length is reused as the in/out size.
    if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (AListen && ::listen(FFd, 16) != 0) ||
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      qFatal("cannot open a loopback socket");
    }
    // sin_port is in network byte order.
    FPort = ntohs(address.sin_port);
  }
  ~TLoopbackSocket() { ::close(FFd); }
  quint16 Port() const { return FPort; }
  // Connections that arrived since the last call.
  int TakeConnections() {
    int count = 0;
    // Each queued connection is accepted and closed at once. The first accept4 failure, which on a
    // non-blocking socket includes an empty queue, ends the count.
    for (int client; (client = ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++count) {
      ::close(client);
    }
    return count;
  }

 private:
  // Stays -1 if socket() fails, and then qFatal stops the run.
  int FFd = -1;
  quint16 FPort = 0;
};

// One progress report, copied from the callback's arguments, plus the thread that made it.
struct TProgressCall {
  int Scanned;
  int Total;
  QString Candidate;
  QThread* Thread;
  // Threads of this process when the call came.
  int ProcessThreads;
};

// Each thread of the process appears as a directory under /proc/self/task, so this count works on
// Linux only.
int ProcessThreadCount() {
  return int(
      QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Collects the progress calls of a search, from whatever thread they come.
class TProgressLog {
 public:
  // The lambda captures this, so the log must outlive every use of the returned callback. The call
  // is recorded and the lock released before the optional throw, so calls that throw are logged
  // too.
  TDiscoveryProgressProc Callback(bool AThrow = false) {
    return [this, AThrow](int AScanned, int ATotal, const QString& ACandidateIp) {
      {
        QMutexLocker lock(&FMutex);
        FCalls.append(
            {AScanned, ATotal, ACandidateIp, QThread::currentThread(), ProcessThreadCount()});
      }
      if (AThrow) throw std::runtime_error("display failed");
    };
  }
  // Returns a copy taken under the lock, so callers can iterate while a search may still be
  // reporting.
  QList<TProgressCall> Calls() const {
    QMutexLocker lock(&FMutex);
    return FCalls;
  }

 private:
  // mutable so that the const Calls() can lock it.
  mutable QMutex FMutex;
  QList<TProgressCall> FCalls;
};

}  // namespace

class TestSqlDiscovery : public QObject {
  Q_OBJECT

 public:
  TSqlAutoDiscovery Discovery(int AMaxConcurrent = 254,
                              const QString& ASubnets = QStringLiteral("127.0.0."),
                              std::optional<TOutletIdentity> AOutlet = std::nullopt) const {
    TDiscoveryOptions options;
    options.Driver = FDriver;
    options.DiscoverySubnets = ASubnets;
    options.Network = FNetwork;
    options.MaxConcurrentProbes = AMaxConcurrent;
    options.Outlet = AOutlet;
    // The silent listener holds a login for the whole time-out; 2 s is libpq's shortest.
    options.SqlTimeouts.LanLoginSec = 2;
    return TSqlAutoDiscovery(options);
  }

  // A relay on AAddress:1433 to the test server, which so answers there too.
  QString StartRelay(TDiscoveryServer& AServer, const QString& AAddress) const {
    // Start returns an error text, which tests expect to be empty on success; the relay forwards
    // to the server's "host:port".
    return AServer.Start({"forward", "--bind", AAddress, "--port", "1433", "--to", FServerAddress});
  }

 private:
  // Null when initTestCase found PostgreSQL unavailable.
  std::unique_ptr<TTestDatabase> FDatabase;
  // Shared by every search this fixture builds, so its recorded lookups cover them all.
  std::shared_ptr<TFakeNetworkEnvironment> FNetwork = std::make_shared<TFakeNetworkEnvironment>();
  QString FDriver, FCatalog, FUser, FPassword, FServerIp, FServerAddress;

 private slots:
  void initTestCase() {
    // Early return leaves FDatabase null and every string empty.
    if (!TTestDatabase::PostgresSkipReason().isEmpty()) return;
    FDatabase = TTestDatabase::Create(TTestDatabase::TKind::Postgres, false);
    const TDbTarget admin = FDatabase->AdminTarget();
    FDriver = admin.Driver;
    FCatalog = admin.Catalog;
    FUser = admin.UserName;
    FPassword = admin.Password;
    FServerIp = qEnvironmentVariable("MARJOLA_TEST_PG_HOST");
    // Joined as "host:port", the form the relay's --to takes.
    FServerAddress = FServerIp + QLatin1Char(':') + qEnvironmentVariable("MARJOLA_TEST_PG_PORT");
  }

  // Besides the plain address, padded and shorthand forms like "127.1" must count as open. Empty,
  // any-address, host-name and broadcast forms must be reported closed even though the socket
  // listens.
  void IsPortOpen_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<bool>("open");
    QTest::newRow("listening port") << "127.0.0.1" << true << true;
    QTest::newRow("padded address") << " 127.0.0.1 " << true << true;
    QTest::newRow("classic shorthand") << "127.1" << true << true;
    QTest::newRow("refused port") << "127.0.0.1" << false << false;
    QTest::newRow("empty") << "" << true << false;
    QTest::newRow("any address") << "0.0.0.0" << true << false;
    QTest::newRow("host name") << "localhost" << true << false;
    QTest::newRow("broadcast") << "255.255.255.255" << true << false;
  }
  // A refused probe sends nothing to the listener: Linux would deliver a connect to 0.0.0.0 and
  // a resolved "localhost" there.
  void IsPortOpen() {
    QFETCH(QString, address);
    QFETCH(bool, listening);
    QFETCH(bool, open);
    // A fresh socket and port per row, so connections from earlier rows cannot be counted.
    TLoopbackSocket socket(listening);
    QCOMPARE(TSqlAutoDiscovery::IsPortOpen(address, socket.Port(), 400), open);
    // An open result must leave exactly one accepted connection, and a rejected address none,
    // which shows no connect was tried.
    if (listening) QCOMPARE(socket.TakeConnections(), open ? 1 : 0);
  }

  // errorPart is a case-insensitive part of the error: the cause for server replies, and the
  // source itself for an unreachable address or a named instance.
  void TestSqlLogin_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("rightCatalog");
    QTest::addColumn<bool>("rightPassword");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("errorPart");
    const QString server = qEnvironmentVariable("MARJOLA_TEST_PG_HOST");
    QTest::newRow("right login") << server << true << true << true << "";
    QTest::newRow("wrong password") << server << true << false << false << "password";
    QTest::newRow("unknown catalog") << server << false << true << false << "does not exist";
    QTest::newRow("nothing listening") << "127.0.0.9" << true << true << false << "127.0.0.9";
    QTest::newRow("named instance") << ".\\SQLEXPRESS" << true << true << false << "SQLEXPRESS";
  }
  void TestSqlLogin() {
    MARJOLA_REQUIRE_POSTGRES();
    QFETCH(QString, source);
    QFETCH(bool, rightCatalog);
    QFETCH(bool, rightPassword);
    QFETCH(bool, ok);
    QFETCH(QString, errorPart);
    const QString wrongPassword = QStringLiteral("Wr0ng-Secret-77");
    // Starts non-empty so success must clear it and failure must replace it with the matching
    // cause.
    QString error = QStringLiteral("stale");
    QCOMPARE(
        Discovery().TestSqlLogin(source, rightCatalog ? FCatalog : QStringLiteral("no_such_db"),
                                 FUser, rightPassword ? FPassword : wrongPassword, error, 3),
        ok);
    if (ok) {
      QVERIFY(error.isEmpty());
    } else {
      QVERIFY2(error.contains(errorPart, Qt::CaseInsensitive), qPrintable(error));
      // Neither the wrong nor the right password may leak into the error text.
      QVERIFY(!error.contains(wrongPassword) && !error.contains(FPassword));
    }
  }

  // Rows fix the stage order. Loopback wins over a configured host, and a configured host, even
  // with a ",1433" suffix, wins over the LAN. A named instance or a public address falls through
  // to the LAN scan of the default prefix. scanned says whether progress was reported.
  void DiscoverSqlServerStages_data() {
    QTest::addColumn<QStringList>("relays");
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("scanned");
    const QString server = qEnvironmentVariable("MARJOLA_TEST_PG_HOST");
    QTest::newRow("loopback before the configured host")
        << QStringList{"127.0.0.1", "127.0.0.43"} << "127.0.0.43"
        << "127.0.0.1"
        << "SQL Server is running locally and verified at 127.0.0.1" << false;
    QTest::newRow("configured host before the LAN")
        << QStringList{"127.0.0.43"} << "127.0.0.43,1433"
        << "127.0.0.43"
        << "SQL Server is online and verified at 127.0.0.43" << false;
    QTest::newRow("configured name goes to the LAN")
        << QStringList{} << "sql-host\\SQLEXPRESS" << server
        << QStringLiteral("Successfully discovered and verified SQL Server at %1!").arg(server)
        << true;
    QTest::newRow("configured public address goes to the LAN, not to its subnet")
        << QStringList{} << "203.0.113.9" << server
        << QStringLiteral("Successfully discovered and verified SQL Server at %1!").arg(server)
        << true;
  }
  void DiscoverSqlServerStages() {
    MARJOLA_REQUIRE_POSTGRES();
    QFETCH(QStringList, relays);
    QFETCH(QString, configured);
    QFETCH(QString, ip);
    QFETCH(QString, message);
    QFETCH(bool, scanned);
    // Each helper server stays alive, at the address it was started on, until the test returns.
    std::vector<std::unique_ptr<TDiscoveryServer>> servers;
    for (const QString& address : relays) {
      servers.push_back(std::make_unique<TDiscoveryServer>());
      const QString error = StartRelay(*servers.back(), address);
      // Port 1433 of 127.0.0.1 may be taken by another program on this machine.
      if (!error.isEmpty()) QSKIP(qPrintable(error));
    }
    TProgressLog progress;
    const TAutoDiscoveryResult result =
        Discovery().DiscoverSqlServer(FCatalog, FUser, FPassword, configured, progress.Callback());
    QVERIFY(result.Found);
    QCOMPARE(result.DiscoveredIp, ip);
    QCOMPARE(result.Message, message);
    // Only the LAN stage reports progress, so no calls means an earlier stage decided.
    QCOMPARE(!progress.Calls().isEmpty(), scanned);
  }

  // Two servers and a listener that speaks no database protocol on one subnet: one server wins,
  // and a progress display that fails does not stop the search.
  void LanScanHasOneWinner() {
    MARJOLA_REQUIRE_POSTGRES();
    // Together with the real server at FServerIp, two hosts answer and one listener stays silent.
    TDiscoveryServer relay, silent;
    QCOMPARE(StartRelay(relay, QStringLiteral("127.0.0.43")), QString());
    QCOMPARE(silent.Start({"silent", "--bind", "127.0.0.17", "--port", "1433"}), QString());
    TProgressLog progress;
    const TAutoDiscoveryResult result = Discovery().DiscoverSqlServer(
        FCatalog, FUser, FPassword, QString(), progress.Callback(true));
    QVERIFY(result.Found);
    // With probes running at once, either answering host may win.
    QVERIFY2(result.DiscoveredIp == FServerIp || result.DiscoveredIp == QLatin1String("127.0.0.43"),
             qPrintable(result.DiscoveredIp));
    QCOMPARE(result.Message,
             QStringLiteral("Successfully discovered and verified SQL Server at %1!")
                 .arg(result.DiscoveredIp));
    const QList<TProgressCall> calls = progress.Calls();
    QSet<int> numbers;
    for (const TProgressCall& call : calls) {
      // Every report counts against all 254 candidates and stays within 1 to 254.
      QCOMPARE(call.Total, 254);
      QVERIFY(call.Scanned >= 1 && call.Scanned <= 254);
      numbers.insert(call.Scanned);
    }
    // Equal sizes mean no Scanned number was reported twice.
    QCOMPARE(numbers.size(), calls.size());
  }

  // The whole subnet is probed from the searching thread: every candidate is reported there, in
  // order, and the process gains no thread per address while the search runs.
  void LanScanRunsOnTheCallersThread() {
    MARJOLA_REQUIRE_POSTGRES();
    TDiscoveryServer silent;
    QCOMPARE(silent.Start({"silent", "--bind", "127.0.0.17", "--port", "1433"}), QString());
    // Baseline taken after the silent server started, so only the search's own threads add to it.
    const int threadsBefore = ProcessThreadCount();
    TProgressLog progress;
    const TAutoDiscoveryResult result =
        Discovery().DiscoverSqlServer(FCatalog, FUser, FPassword, QString(), progress.Callback());
    QVERIFY(result.Found);
    const QList<TProgressCall> calls = progress.Calls();
    // With 254 probes allowed at once, each candidate is reported even though a server is found.
    QCOMPARE(calls.size(), 254);
    int mostThreads = 0;
    for (int i = 0; i < calls.size(); ++i) {
      // Each report comes from this thread, numbered from 1 with candidate 127.0.0.(i+1), so order
      // is strict.
      QCOMPARE(calls[i].Thread, QThread::currentThread());
      QCOMPARE(calls[i].Scanned, i + 1);
      QCOMPARE(calls[i].Candidate, QStringLiteral("127.0.0.%1").arg(i + 1));
      mostThreads = std::max(mostThreads, calls[i].ProcessThreads);
    }
    // Two threads of slack; a thread per address would exceed it by far.
    QVERIFY2(mostThreads <= threadsBefore + 2,
             qPrintable(QStringLiteral("%1 threads before, %2 during the scan")
                            .arg(threadsBefore)
                            .arg(mostThreads)));
  }

  // DiscoverySubnets bounds the LAN stage: a CIDR range probes its hosts only, an address its
  // /24, and an entry that cannot be used searches no LAN at all and says so.
  void OverrideBoundsTheScan_data() {
    QTest::addColumn<QString>("subnets");
    QTest::addColumn<QStringList>("candidates");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("note");
    const QString server = qEnvironmentVariable("MARJOLA_TEST_PG_HOST");
    // The server's last octet, for example 5 for 127.0.0.5.
    const int host = server.section(QLatin1Char('.'), 3).toInt();
    const QString range = QStringLiteral("127.0.0.%1/31").arg(host & ~1);
    QStringList pair;
    // Lists the two hosts of that /31, 4 then 5, in the order they must be probed.
    for (int n = host & ~1; n <= (host | 1); ++n) pair << QStringLiteral("127.0.0.%1").arg(n);
    QTest::newRow("CIDR range") << range << pair << true << QString();
    // No candidates listed here means the default 254 hosts, whose order is not checked.
    QTest::newRow("the server's own address") << server << QStringList{} << true << QString();
    QTest::newRow("range wider than /24")
        << "127.0.0.0/16" << QStringList{} << false
        << "DiscoverySubnets entry \"127.0.0.0/16\" is not a range of /24 or narrower";
  }
  void OverrideBoundsTheScan() {
    MARJOLA_REQUIRE_POSTGRES();
    QFETCH(QString, subnets);
    QFETCH(QStringList, candidates);
    QFETCH(bool, found);
    QFETCH(QString, note);
    TProgressLog progress;
    const TAutoDiscoveryResult result =
        Discovery(254, subnets)
            .DiscoverSqlServer(FCatalog, FUser, FPassword, QString(), progress.Callback());
    QCOMPARE(result.Found, found);
    QStringList probed;
    for (const TProgressCall& call : progress.Calls()) {
      // The /16 row expects Total 0 but also no calls, so this loop does not run for it.
      QCOMPARE(call.Total, candidates.isEmpty() && found ? 254 : int(candidates.size()));
      probed << call.Candidate;
    }
    // The exact probe sequence is checked when candidates are given, and when nothing may be
    // probed.
    if (!candidates.isEmpty() || !found) QCOMPARE(probed, candidates);
    if (found) {
      QCOMPARE(result.DiscoveredIp, FServerIp);
      QVERIFY(result.Notes.isEmpty());
    } else {
      QCOMPARE(result.Message, KNotFound);
      // The first note names the rejected entry; the second says the LAN was skipped.
      QCOMPARE(result.Notes.size(), 2);
      QVERIFY2(result.Notes[0].contains(note), qPrintable(result.Notes[0]));
      QCOMPARE(result.Notes[1], QStringLiteral("Auto-Discovery: DiscoverySubnets names no usable "
                                               "subnet; the LAN is not searched"));
    }
  }

  // With one probe at a time the order is fixed: the server's address wins and no candidate
  // after it is started or reported.
  void LanScanStopsAtTheWinner() {
    MARJOLA_REQUIRE_POSTGRES();
    TProgressLog progress;
    const TAutoDiscoveryResult result =
        Discovery(1).DiscoverSqlServer(FCatalog, FUser, FPassword, QString(), progress.Callback());
    QVERIFY(result.Found);
    QCOMPARE(result.DiscoveredIp, FServerIp);
    const int serverHost = FServerIp.section(QLatin1Char('.'), 3).toInt();
    const QList<TProgressCall> calls = progress.Calls();
    QCOMPARE(calls.size(), serverHost);
    for (int i = 0; i < calls.size(); ++i) {
      QCOMPARE(calls[i].Scanned, i + 1);
      QCOMPARE(calls[i].Candidate, QStringLiteral("127.0.0.%1").arg(i + 1));
    }
  }

  // A server counts only when it holds the outlet's settings record, exactly one. The relay at
  // 127.0.0.17 stands in for a rogue host that takes the login: it reaches the database over its
  // Unix socket, where connections have no client address, and the settings are shown only to
  // connections that have one. So it is passed over with a note and the search goes on.
  void AServerMustHoldTheOutlet_data() {
    QTest::addColumn<QString>("outlet");
    QTest::addColumn<QString>("configured");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QStringList>("notes");
    const QString server = qEnvironmentVariable("MARJOLA_TEST_PG_HOST");
    // Builds the exact note expected for a host that takes the login but fails the outlet check.
    auto skipped = [](const QString& address, const QString& why) {
      return QStringLiteral("Auto-Discovery: %1 accepts the login but %2; skipped")
          .arg(address, why);
    };
    const QString rogue = skipped("127.0.0.17", "holds no settings record for this outlet");
    QTest::newRow("rogue LAN host before the server") << "1"
                                                      << "" << true << QStringList{rogue};
    QTest::newRow("rogue configured host") << "1"
                                           << "127.0.0.17" << true << QStringList{rogue};
    QTest::newRow("outlet held nowhere")
        << "9"
        << "" << false
        << QStringList{rogue, skipped(server, "holds no settings record for this outlet")};
    QTest::newRow("two settings records")
        << "2"
        << "" << false
        << QStringList{rogue, skipped(server, "holds 2 settings records for this outlet")};
  }
  void AServerMustHoldTheOutlet() {
    MARJOLA_REQUIRE_POSTGRES();
    QFETCH(QString, outlet);
    QFETCH(QString, configured);
    QFETCH(bool, found);
    QFETCH(QStringList, notes);
    const QString socketDir = qEnvironmentVariable("MARJOLA_TEST_PG_SOCKET_DIR");
    // The relay to the Unix socket needs this folder.
    if (socketDir.isEmpty()) QSKIP("The test PostgreSQL names no socket folder");
    // The table change and rows go to the database this Create returns, whose catalog the search
    // then uses.
    const auto database = TTestDatabase::Create(TTestDatabase::TKind::Postgres, false);
    // The view hides every row from connections without a client address, which is what
    // connections over the Unix socket are, so the relay's logins see no settings.
    database->Exec(QStringLiteral(
        "alter table POSGeneralSettings rename to POSGeneralSettingsRows;\n"
        "create view POSGeneralSettings as select * from POSGeneralSettingsRows\n"
        "  where inet_client_addr() is not null;\n"
        "insert into POSGeneralSettingsRows values (1, 1, 1, 'Print', 0, '');\n"
        "insert into POSGeneralSettingsRows values (2, 1, 1, 'Print', 0, '');\n"
        "insert into POSGeneralSettingsRows values (2, 1, 1, 'ScreenOnly', 0, '');"));
    TDiscoveryServer relay;
    // The socket path follows PostgreSQL's ".s.PGSQL.<port>" naming inside the socket folder.
    QCOMPARE(relay.Start({"forward", "--bind", "127.0.0.17", "--port", "1433", "--to",
                          QStringLiteral("unix:%1/.s.PGSQL.%2")
                              .arg(socketDir, qEnvironmentVariable("MARJOLA_TEST_PG_PORT"))}),
             QString());
    // One connect at a time: the rogue host's port answers before the server's.
    const TAutoDiscoveryResult result =
        Discovery(1, QStringLiteral("127.0.0."), TOutletIdentity{outlet, "1", "1"})
            .DiscoverSqlServer(database->AdminTarget().Catalog, FUser, FPassword, configured);
    QCOMPARE(result.Found, found);
    // A failed search leaves DiscoveredIp empty.
    QCOMPARE(result.DiscoveredIp, found ? FServerIp : QString());
    if (!found) QCOMPARE(result.Message, KNotFound);
    // Notes are compared whole and in order, so a skip note for any further host would fail the
    // row.
    QCOMPARE(result.Notes, notes);
  }

  void WrongCredentialsFindNothing() {
    MARJOLA_REQUIRE_POSTGRES();
    TDiscoveryServer silent;
    QCOMPARE(silent.Start({"silent", "--bind", "127.0.0.17", "--port", "1433"}), QString());
    TProgressLog progress;
    const TAutoDiscoveryResult result =
        Discovery().DiscoverSqlServer(FCatalog, FUser, QStringLiteral("Wr0ng-Secret-77"),
                                      QStringLiteral("127.0.0.42"), progress.Callback());
    QVERIFY(!result.Found);
    QVERIFY(result.DiscoveredIp.isEmpty());
    QCOMPARE(result.Message, KNotFound);
    // The server that answered is told apart from the silent one: it refused the login.
    QCOMPARE(result.LoginRefusedBy, QStringList{qEnvironmentVariable("MARJOLA_TEST_PG_HOST")});
    const QList<TProgressCall> calls = progress.Calls();
    // With no winner, each of the 254 candidates is reported.
    QCOMPARE(calls.size(), 254);
    QSet<int> numbers;
    QSet<QString> candidates;
    for (const TProgressCall& call : calls) {
      QCOMPARE(call.Total, 254);
      numbers.insert(call.Scanned);
      candidates.insert(call.Candidate);
    }
    // 254 distinct counts, the largest 254, and 254 distinct candidates spanning 1 to 254 below.
    QCOMPARE(numbers.size(), 254);
    QCOMPARE(*std::max_element(numbers.begin(), numbers.end()), 254);
    QCOMPARE(candidates.size(), 254);
    QVERIFY(candidates.contains(QStringLiteral("127.0.0.1")) &&
            candidates.contains(QStringLiteral("127.0.0.254")));
    // Numeric addresses only were involved, so no name was looked up through the fake network.
    QVERIFY(FNetwork->Lookups().isEmpty());
  }
};

// Builds main without a GUI application; the moc include follows because the Q_OBJECT class is
// declared in this file.
QTEST_GUILESS_MAIN(TestSqlDiscovery)
#include "tst_sqldiscovery.moc"
