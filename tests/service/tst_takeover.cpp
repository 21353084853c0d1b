// Two built programs for one outlet on a real PostgreSQL (and the embedded database), sharing the
// kitchen's network printers: the one that prints loses its session in the middle of a ticket
// (terminated by the server, or frozen while a network fault cuts its connection), or is stopped by
// its operator with an order half printed. The other takes over. After each, every dish is on
// paper, no dish twice without the RESENT banner, nothing left queued; the takeover's time is
// printed.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QElapsedTimer>
#include <QMutex>
#include <QtTest>
#include <atomic>
#include <thread>
#include <vector>

#include "PaperKitchen.h"

namespace {

// A TCP relay between a program and the database that a test cuts as a network fault would: every
// connection through it ends at once, the database's side seeing the end as the program's. New
// connections go through again afterwards.
class TCuttableRelay {
 public:
  TCuttableRelay(const QString& host, quint16 port) {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(where);
    ::bind(FListener, reinterpret_cast<sockaddr*>(&where), sizeof(where));
    ::listen(FListener, 16);
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&where), &length);
    FPort = ntohs(where.sin_port);
    FTarget.sin_family = AF_INET;
    FTarget.sin_port = htons(port);
    ::inet_pton(AF_INET, host.toLatin1().constData(), &FTarget.sin_addr);
    FThread = std::thread([this] { Run(); });
  }
  ~TCuttableRelay() {
    FQuit = true;
    FThread.join();
    ::close(FListener);
    for (const auto& [a, b] : FPairs) {
      ::close(a);
      ::close(b);
    }
  }
  TCuttableRelay(const TCuttableRelay&) = delete;
  TCuttableRelay& operator=(const TCuttableRelay&) = delete;

  quint16 Port() const { return FPort; }
  void Cut() { FCut = true; }

 private:
  void Run() {
    while (!FQuit) {
      if (FCut.exchange(false)) {
        for (const auto& [a, b] : FPairs) {
          ::close(a);
          ::close(b);
        }
        FPairs.clear();
      }
      std::vector<pollfd> watched{{FListener, POLLIN, 0}};
      for (const auto& [a, b] : FPairs) {
        watched.push_back({a, POLLIN, 0});
        watched.push_back({b, POLLIN, 0});
      }
      if (::poll(watched.data(), watched.size(), 20) <= 0) continue;
      std::vector<std::pair<int, int>> alive;
      for (size_t pair = 0; pair < FPairs.size(); ++pair) {
        const auto [a, b] = FPairs[pair];
        bool open = true;
        for (const auto& [from, to, at] :
             {std::tuple{a, b, 1 + 2 * pair}, std::tuple{b, a, 2 + 2 * pair}}) {
          if (!open || !(watched[at].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buffer[16384];
          const ssize_t got = ::read(from, buffer, sizeof(buffer));
          open = got > 0 && ::send(to, buffer, size_t(got), MSG_NOSIGNAL) == got;
        }
        if (open) {
          alive.emplace_back(a, b);
        } else {
          ::close(a);
          ::close(b);
        }
      }
      FPairs = std::move(alive);
      if (watched[0].revents & POLLIN) {
        const int client = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client >= 0 && server >= 0 &&
            ::connect(server, reinterpret_cast<const sockaddr*>(&FTarget), sizeof(FTarget)) == 0) {
          FPairs.emplace_back(client, server);
        } else {
          if (client >= 0) ::close(client);
          if (server >= 0) ::close(server);
        }
      }
    }
  }

  int FListener = -1;
  quint16 FPort = 0;
  sockaddr_in FTarget{};
  std::vector<std::pair<int, int>> FPairs;
  std::atomic<bool> FQuit = false;
  std::atomic<bool> FCut = false;
  std::thread FThread;
};

// The second program for the kitchen's outlet: the same settings (database, printers), folders of
// its own.
class TStandby {
 public:
  explicit TStandby(const TKitchen& kitchen) : Program(kitchen.Db->Target()) {
    QFile from(kitchen.Program.SettingsFile());
    QFile to(Program.SettingsFile());
    if (from.open(QIODevice::ReadOnly) && to.open(QIODevice::WriteOnly | QIODevice::Truncate))
      to.write(from.readAll());
    Program.Process.setProcessChannelMode(QProcess::MergedChannels);
    Program.Process.setStandardOutputFile(QProcess::nullDevice());
  }
  ~TStandby() {
    if (Program.Process.state() != QProcess::NotRunning) {
      Program.Process.kill();
      Program.Process.waitForFinished();
    }
  }
  TStandby(const TStandby&) = delete;
  TStandby& operator=(const TStandby&) = delete;

  void Start() { Program.Start(); }
  QString Log() const { return Program.LogLines().join(QLatin1Char('\n')); }
  bool StandsBy() const { return Log().contains(QStringLiteral("standing by")); }

  THeadlessProgram Program;
};

// The kitchen's first program, by its process, as its session names it in the database.
QString SessionOf(const TKitchen& kitchen) {
  return QStringLiteral("%, %1) #%").arg(kitchen.Process.processId());
}

// A rush of `orders` orders whose Grill tickets go slowly, so that one is always in the middle of
// printing when the first program loses the outlet.
void SetUpRush(TKitchen& kitchen, int orders) {
  kitchen.Db->Exec(RushSql(orders));
  kitchen.Printer(QStringLiteral("Grill")).SetBytesPerSecond(600);
}

// Waits until the Grill printer is in the middle of a ticket: bytes taken since its last cut.
bool WaitForGrillMidTicket(TKitchen& kitchen) {
  TFakeEscPosPrinter& grill = kitchen.Printer(QStringLiteral("Grill"));
  return kitchen.WaitFor([&] {
    const int cuts = grill.CutCount();
    const qint64 bytes = grill.BytesReceived();
    QTest::qWait(150);
    return cuts > 0 && grill.CutCount() == cuts && grill.BytesReceived() > bytes;
  });
}

}  // namespace

class TstTakeover : public QObject {
  Q_OBJECT

 private slots:
  // The server ends the first program's session (an administrator, a fail-over) while its Grill
  // ticket prints: the other takes the outlet over; the first sends nothing more once it cannot
  // prove its claim.
  void sessionTerminatedMidTicket() {
    MARJOLA_REQUIRE_POSTGRES();
    TKitchen kitchen(TKind::Postgres, TSchema::Rich, false);
    SetUpRush(kitchen, 8);
    TStandby standby(kitchen);
    kitchen.Start(false);
    QVERIFY(kitchen.WaitFor([&] { return kitchen.TicketsOnPaper() > 0; }));
    standby.Start();
    QVERIFY(kitchen.WaitFor([&] { return standby.StandsBy(); }));
    QVERIFY(WaitForGrillMidTicket(kitchen));

    QElapsedTimer takeover;
    takeover.start();
    QCOMPARE(kitchen.Db
                 ->Scalar(QStringLiteral("select count(pg_terminate_backend(pid)) from "
                                         "pg_stat_activity where application_name like '%1'")
                              .arg(SessionOf(kitchen)))
                 .toInt(),
             1);
    QVERIFY(
        kitchen.WaitFor([&] { return standby.Log().contains(QStringLiteral("printing here")); }));
    const qint64 tookOver = takeover.elapsed();
    QVERIFY(kitchen.WaitUntilDone());
    qInfo().noquote() << QStringLiteral("terminated mid-ticket | took over in %1 ms | %2")
                             .arg(tookOver)
                             .arg(VerifyKitchen(kitchen, standby.Program.LogLines()));
    QVERIFY(kitchen.Log().join('\n').contains(QStringLiteral("standing by")));
    QVERIFY(kitchen.Stop());
  }

  // The first program freezes (SIGSTOP) in the middle of a ticket and a network fault cuts its
  // connection; the other takes over. Thawed, the first finds its claim gone and sends nothing
  // more than the ticket it was in.
  void frozenAndCutOff() {
    MARJOLA_REQUIRE_POSTGRES();
    TKitchen kitchen(TKind::Postgres, TSchema::Rich, false);
    SetUpRush(kitchen, 8);
    TStandby standby(kitchen);
    TCuttableRelay relay(qEnvironmentVariable("MARJOLA_TEST_PG_HOST"),
                         quint16(qEnvironmentVariableIntValue("MARJOLA_TEST_PG_PORT")));
    // The first program reaches the database through the relay.
    {
      QFile settings(kitchen.Program.SettingsFile());
      QVERIFY(settings.open(QIODevice::ReadWrite));
      QString text = QString::fromUtf8(settings.readAll());
      text.replace(QRegularExpression(QStringLiteral("\nSource=[^\n]*")),
                   QStringLiteral("\nSource=127.0.0.1,%1").arg(relay.Port()));
      settings.resize(0);
      settings.write(text.toUtf8());
    }
    kitchen.Start(false);
    QVERIFY(kitchen.WaitFor([&] { return kitchen.TicketsOnPaper() > 0; }));
    standby.Start();
    QVERIFY(kitchen.WaitFor([&] { return standby.StandsBy(); }));
    QVERIFY(WaitForGrillMidTicket(kitchen));

    QElapsedTimer takeover;
    takeover.start();
    ::kill(pid_t(kitchen.Process.processId()), SIGSTOP);
    relay.Cut();
    const bool tookOver =
        kitchen.WaitFor([&] { return standby.Log().contains(QStringLiteral("printing here")); });
    const qint64 tookOverMs = takeover.elapsed();
    ::kill(pid_t(kitchen.Process.processId()), SIGCONT);
    QVERIFY(tookOver);
    QVERIFY(kitchen.WaitUntilDone());
    qInfo().noquote() << QStringLiteral("frozen and cut off | took over in %1 ms | %2")
                             .arg(tookOverMs)
                             .arg(VerifyKitchen(kitchen, standby.Program.LogLines()));
    QVERIFY(kitchen.Stop());
  }

  // The operator stops the first program while the Pastry printer is down and three orders are
  // half printed; the other, standing by on the same machine, takes over at once and prints what
  // is left when the printer is back, and nothing the first printed again: the first handed its
  // tickets over in the folder both name.
  // On the embedded database the tickets travel beside the claim file.
  void plannedStopHalfPrinted_data() {
    QTest::addColumn<bool>("postgres");
    QTest::newRow("PostgreSQL, a folder both name") << true;
    QTest::newRow("embedded SQLite") << false;
  }
  void plannedStopHalfPrinted() {
    QFETCH(bool, postgres);
    if (postgres) MARJOLA_REQUIRE_POSTGRES();
    TKitchen kitchen(postgres ? TKind::Postgres : TKind::Sqlite, TSchema::Rich, false,
                     {QStringLiteral("Pastry")});
    kitchen.Db->Exec(RushSql(3));
    QTemporaryDir shared;
    if (postgres) {
      QFile settings(kitchen.Program.SettingsFile());
      QVERIFY(settings.open(QIODevice::ReadWrite));
      QString text = QString::fromUtf8(settings.readAll());
      text.replace(QStringLiteral("\nSource="),
                   QStringLiteral("\nHandoverFolder=%1\nSource=").arg(shared.path()));
      settings.resize(0);
      settings.write(text.toUtf8());
    }
    TStandby standby(kitchen);
    kitchen.Start(false);
    QVERIFY(kitchen.WaitFor([&] { return kitchen.TicketsOnPaper() == 6; }));
    standby.Start();
    QVERIFY(kitchen.WaitFor([&] { return standby.StandsBy(); }));
    QElapsedTimer takeover;
    takeover.start();
    QVERIFY(kitchen.Stop());
    QVERIFY(
        kitchen.WaitFor([&] { return standby.Log().contains(QStringLiteral("printing here")); }));
    const qint64 tookOver = takeover.elapsed();
    QVERIFY(kitchen.BringBack(QStringLiteral("Pastry")));
    QVERIFY(kitchen.WaitUntilDone());
    qInfo().noquote() << QStringLiteral("%1 | planned stop, half printed | took over in %2 ms | %3")
                             .arg(QLatin1String(QTest::currentDataTag()))
                             .arg(tookOver)
                             .arg(VerifyKitchen(kitchen, standby.Program.LogLines()));
    int resent = 0;
    for (const QList<TPaperTicket>& tickets : kitchen.Paper())
      for (const TPaperTicket& ticket : tickets) resent += ticket.Resent;
    QCOMPARE(resent, 0);
    QCOMPARE(kitchen.TicketsOnPaper(), 9);
    QVERIFY(!standby.Log().contains(QStringLiteral("took the outlet over from another")));
  }
};

QTEST_MAIN(TstTakeover)
#include "tst_takeover.moc"
