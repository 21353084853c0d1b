// Queue-to-paper latency: how long a kitchen waits for a ticket, and what an idle outlet costs its
// database. A PostgreSQL cluster of the benchmark's own (on the loopback network, reached through
// ODBC as the program reaches SQL Server) holds the demo restaurant; the printing service runs as
// in the program, on its own thread, with its real ledger, and prints the Grill's tickets on a
// fake network ESC/POS printer (raster, as a kitchen printer on a LAN). A terminal commits
// one-line orders at random times. Two runs of the same orders, on the same seed:
//
//   six-tick cycle   the service as it was before the change probe: a cycle every sixth tick.
//                    The program has no switch for the probe, so the benchmark puts the cycle's
//                    tick handler back to the six-tick count (the cycle itself is unchanged and
//                    still reads the probe once, which the earlier program did not).
//   change probe     the service as it is: every tick asks the probe, a cycle runs at once when
//                    the queue changed.
//
// For each: the time from an order's commit to the cut of its ticket (p50, p95, max; target
// p95 <= 1.5 s), the statements the service sends while the outlet is idle, per minute (counted
// by the server, pg_stat_statements; target <= 60), and the CPU the service takes meanwhile
// (target <= 0.1 % of a core).
//
// Usage: bench_latency [orders] [idle-seconds] [seed]   (defaults 150, 60, 1)
// Needs the PostgreSQL server binaries (MARJOLA_TEST_PG_CTL, else /usr/lib/postgresql/*/bin) and
// the psqlODBC driver (MARJOLA_TEST_PG_DRIVER, else "PostgreSQL Unicode").
#include <pthread.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <vector>

#include "service/PrintingServer.h"
#include "service/ServiceHost.h"
#include "support/FakeEscPosPrinter.h"
#include "support/KitchenSettings.h"
#include "support/PrivateCluster.h"

namespace {

const QString KServiceUser = QStringLiteral("marjola_service");
const QString KTerminalUser = QStringLiteral("pos_terminal");
const QString KPassword = QStringLiteral("Bench-Pass-7");
const QString KTerminal = QStringLiteral("terminal");

class TNoOperator final : public IOperatorDialogs {
 public:
  bool Confirm(const QString&) override { return false; }
  void Menu_DatabaseSettingsClick() override {}
};

double ThreadCpuMs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
  return values[index];
}

// The PostgreSQL binaries and the ODBC driver of the test command, or the machine's.
bool FindPostgres() {
  if (qEnvironmentVariableIsEmpty("MARJOLA_TEST_PG_CTL")) {
    const QDir versions(QStringLiteral("/usr/lib/postgresql"));
    const QStringList found = versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (auto it = found.crbegin(); it != found.crend(); ++it) {
      const QString ctl = versions.filePath(*it + QStringLiteral("/bin/pg_ctl"));
      if (QFile::exists(ctl)) {
        qputenv("MARJOLA_TEST_PG_CTL", QFile::encodeName(ctl));
        break;
      }
    }
  }
  if (qEnvironmentVariableIsEmpty("MARJOLA_TEST_PG_DRIVER"))
    qputenv("MARJOLA_TEST_PG_DRIVER", "PostgreSQL Unicode");
  return QFile::exists(qEnvironmentVariable("MARJOLA_TEST_PG_CTL"));
}

// The terminal's connection: its own login, so that the server tells its statements apart.
class TTerminal {
 public:
  explicit TTerminal(TDbTarget target) {
    target.UserName = KTerminalUser;
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), KTerminal);
    db.setDatabaseName(BuildOdbcConnectionString(target));
    FOpen = db.open();
    if (!FOpen) std::fprintf(stderr, "terminal: %s\n", qPrintable(db.lastError().text()));
  }
  ~TTerminal() { QSqlDatabase::removeDatabase(KTerminal); }
  bool Open() const { return FOpen; }

  // One order of one Grill line, queued, in one transaction as a terminal saves it.
  bool CommitOrder(int id) {
    QSqlDatabase db = QSqlDatabase::database(KTerminal);
    if (!db.transaction()) return false;
    QSqlQuery query(db);
    const QStringList statements = {
        QStringLiteral("insert into OrdersMaster (Customer_ID, Restaurant_ID, Outlet_ID, "
                       "Master_ID, Order_Seq, Order_Kind_Desc, Open_DateTime, Waiter_Name, "
                       "Order_Upper_Line, Order_Downer_Line, Master_Remarks) values (1, 1, 1, %1, "
                       "%1, 'Dine In', '2026-12-12 19:05:00', 'Sami', 'Main Hall', 'Table 5', '')"),
        QStringLiteral("insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, "
                       "Outlet_ID, Master_ID, Item_ID, Displayed_Name_PL, Displayed_Name_SL, "
                       "Remarks, Category_ID, Item_QTY, isPrinted) values (%1, 1, 1, 1, %1, 101, "
                       "'Mixed Grill', 'Mixed Grill', '', 1, 1, 0)"),
        QStringLiteral("insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, "
                       "Outlet_ID) values (%1, %1, 1, 1, 1)")};
    for (const QString& statement : statements) {
      if (!query.exec(statement.arg(id))) {
        std::fprintf(stderr, "terminal: %s\n", qPrintable(query.lastError().text()));
        db.rollback();
        return false;
      }
    }
    return db.commit();
  }

  // The statements the server ran for the service's login so far, by their text.
  QHash<QString, qint64> ServiceStatements() {
    QHash<QString, qint64> calls;
    QSqlQuery query(QSqlDatabase::database(KTerminal));
    if (!query.exec(QStringLiteral("select query, calls from service_statements()"))) {
      std::fprintf(stderr, "terminal: %s\n", qPrintable(query.lastError().text()));
      return calls;
    }
    while (query.next()) calls[query.value(0).toString()] += query.value(1).toLongLong();
    return calls;
  }

 private:
  bool FOpen = false;
};

// What each statement was called between two readings, most called first.
QList<std::pair<qint64, QString>> Called(const QHash<QString, qint64>& before,
                                         const QHash<QString, qint64>& after) {
  QList<std::pair<qint64, QString>> called;
  for (auto it = after.cbegin(); it != after.cend(); ++it) {
    const qint64 calls = it.value() - before.value(it.key());
    if (calls > 0) called.append({calls, it.key()});
  }
  std::sort(called.begin(), called.end(), [](const auto& a, const auto& b) { return a > b; });
  return called;
}

qint64 Total(const QList<std::pair<qint64, QString>>& called) {
  qint64 total = 0;
  for (const auto& [calls, text] : called) total += calls;
  return total;
}

struct TRunFigures {
  std::vector<double> LatenciesS;
  double IdleStatementsPerMinute = 0;
  QList<std::pair<qint64, QString>> IdleStatements;
  double IdleMinutes = 0;
  double IdleServiceCpuPercent = 0;
  double IdleProcessCpuPercent = 0;
  double BusyStatementsPerMinute = 0;
  // What the orders cost beyond the idle pace, per order, by statement.
  QList<std::pair<qint64, QString>> OrderStatements;
  double StatementsPerOrder = 0;
  int Lost = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const int orders = argc > 1 ? std::max(10, atoi(argv[1])) : 150;
  const int idleSeconds = argc > 2 ? std::max(10, atoi(argv[2])) : 60;
  const quint32 seed = argc > 3 ? quint32(atoi(argv[3])) : 1;
  if (!FindPostgres()) {
    std::fprintf(stderr, "no PostgreSQL server binaries (set MARJOLA_TEST_PG_CTL)\n");
    return 1;
  }

  // The database: a cluster of its own that counts statements, with the demo restaurant, its
  // queue and voids already handled, and a login for the service and one for the terminal.
  TPrivateCluster cluster(QStringLiteral("127.0.0.1"), 0, KServiceUser, KPassword);
  const bool ready =
      cluster.Ready() && cluster.Start() &&
      cluster.Exec(QStringLiteral("postgres"),
                   {QStringLiteral("alter system set shared_preload_libraries = "
                                   "'pg_stat_statements'")}) &&
      cluster.Stop() && cluster.Start() && cluster.CreateRestaurant() &&
      cluster.Exec(
          QStringLiteral("restaurant"),
          {QStringLiteral("create extension pg_stat_statements"),
           QStringLiteral("delete from ReadyToPrint"),
           QStringLiteral("update AfterKitchenVoids set isNoted = 1"),
           QStringLiteral("create role %1 login password '%2'").arg(KTerminalUser, KPassword),
           QStringLiteral("grant all on all tables in schema public to %1").arg(KTerminalUser),
           QStringLiteral("create function service_statements() returns table (query text, "
                          "calls bigint) language sql security definer as $$ select s.query, "
                          "s.calls from pg_stat_statements s join pg_roles r on r.oid = s.userid "
                          "where r.rolname = '%1' $$")
               .arg(KServiceUser)});
  if (!ready) {
    std::fprintf(stderr, "the benchmark's PostgreSQL cluster could not be set up\n");
    return 1;
  }
  const TDbTarget target = cluster.Target(QStringLiteral("restaurant"));
  TTerminal terminal(target);
  if (!terminal.Open()) return 1;

  TFakeEscPosPrinter grill;
  if (!grill.Listen()) {
    std::fprintf(stderr, "the fake printer cannot listen\n");
    return 1;
  }
  QTemporaryDir work;
  const QString settings = work.filePath(QStringLiteral("settings.ini"));
  {
    QFile file(settings);
    if (!file.open(QIODevice::WriteOnly)) return 1;
    file.write(
        KitchenSettingsText(target, work.filePath(QStringLiteral("tickets")),
                            QStringLiteral("[\\Software\\Kelvane Solutions\\Marjola RMS\\"
                                           "Printing Server\\Printers]\nGrill=%1\n")
                                .arg(QStringLiteral("escpos://127.0.0.1:%1").arg(grill.Port())))
            .toUtf8());
  }
  TNoOperator nobody;
  TPrintingServer::TOptions options;
  options.ProgramFolder = QCoreApplication::applicationDirPath();
  options.LogFolder = work.filePath(QStringLiteral("logs"));
  options.StateFolder = work.filePath(QStringLiteral("state"));
  options.SettingsFile = settings;
  options.Dialogs = &nobody;
  TServiceHost host(options, nullptr);
  TPrintingServer& server = host.Server();
  clockid_t serviceClock{};
  host.Call([&] {
    server.FormCreate();
    server.CreateDataModule();
    pthread_getcpuclockid(pthread_self(), &serviceClock);
  });

  // Runs the window's events (the host's signals) for a while; the main thread stays light.
  const auto pass = [](int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      QThread::msleep(std::min<qint64>(50, std::max<qint64>(1, ms - timer.elapsed())));
    }
  };

  const auto run = [&](bool probe, int firstId) {
    TRunFigures figures;
    // Without the probe: a cycle every sixth tick, as before it.
    host.Call([&] { server.Cycle.Scheduler.SetProbing(probe); });
    host.Post([&server] { server.StartCommand(); });
    // The start's own work (the database checked, the outlet claimed) is not idle.
    pass(10000);

    const double cpuBefore = ThreadCpuMs(serviceClock);
    const double processBefore = ThreadCpuMs(CLOCK_PROCESS_CPUTIME_ID);
    const QHash<QString, qint64> statementsBefore = terminal.ServiceStatements();
    QElapsedTimer idle;
    idle.start();
    pass(idleSeconds * 1000);
    const double idleMs = double(idle.elapsed());
    figures.IdleStatements = Called(statementsBefore, terminal.ServiceStatements());
    figures.IdleMinutes = idleMs / 60000.0;
    figures.IdleStatementsPerMinute = double(Total(figures.IdleStatements)) / figures.IdleMinutes;
    figures.IdleServiceCpuPercent = (ThreadCpuMs(serviceClock) - cpuBefore) * 100.0 / idleMs;
    figures.IdleProcessCpuPercent =
        (ThreadCpuMs(CLOCK_PROCESS_CPUTIME_ID) - processBefore) * 100.0 / idleMs;

    // The orders, at random gaps of 0.5 to 2.5 s; each cut is the oldest waiting order's (one
    // station, whose tickets print in the queue's order).
    QRandomGenerator random(seed);
    std::deque<qint64> waiting;
    QElapsedTimer clock;
    clock.start();
    int cuts = grill.CutCount();
    const QHash<QString, qint64> ordersStatementsBefore = terminal.ServiceStatements();
    const auto collect = [&] {
      for (const int now = grill.CutCount(); cuts < now; ++cuts) {
        if (waiting.empty()) continue;
        figures.LatenciesS.push_back(double(clock.nsecsElapsed() - waiting.front()) / 1e9);
        waiting.pop_front();
      }
    };
    qint64 next = clock.nsecsElapsed();
    for (int i = 0; i < orders; ++i) {
      next += qint64(500 + random.bounded(2001)) * 1000000;
      while (clock.nsecsElapsed() < next) {
        collect();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QThread::usleep(500);
      }
      if (!terminal.CommitOrder(firstId + i)) {
        std::fprintf(stderr, "the terminal could not commit order %d\n", firstId + i);
        break;
      }
      waiting.push_back(clock.nsecsElapsed());
    }
    // Every ticket has time to come; one that does not is lost.
    QElapsedTimer last;
    last.start();
    while (!waiting.empty() && last.elapsed() < 30000) {
      collect();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      QThread::usleep(500);
    }
    figures.Lost = int(waiting.size());
    const QList<std::pair<qint64, QString>> busy =
        Called(ordersStatementsBefore, terminal.ServiceStatements());
    const double busyMinutes = double(clock.elapsed()) / 60000.0;
    figures.BusyStatementsPerMinute = double(Total(busy)) / busyMinutes;
    // The idle pace goes on while orders come; what is left is the orders'.
    QHash<QString, double> idlePace;
    for (const auto& [calls, text] : figures.IdleStatements)
      idlePace[text] = double(calls) / figures.IdleMinutes;
    for (const auto& [calls, text] : busy) {
      const qint64 extra = calls - qint64(idlePace.value(text) * busyMinutes + 0.5);
      if (extra > 0) figures.OrderStatements.append({extra, text});
    }
    std::sort(figures.OrderStatements.begin(), figures.OrderStatements.end(),
              [](const auto& a, const auto& b) { return a > b; });
    figures.StatementsPerOrder = double(Total(figures.OrderStatements)) / orders;

    host.Call([&server] { server.StopCommand(); });
    host.Call([&server] { server.Cycle.Scheduler.SetProbing(true); });
    pass(1000);
    return figures;
  };

  std::printf(
      "Queue-to-paper: %d one-line orders at random gaps of 0.5-2.5 s (seed %u), a "
      "network ESC/POS printer (raster), PostgreSQL via ODBC; idle for %d s\n",
      orders, seed, idleSeconds);
  std::fflush(stdout);
  const TRunFigures before = run(false, 100000);
  const TRunFigures after = run(true, 200000);
  const auto line = [](const char* name, const TRunFigures& figures) {
    std::printf(
        "  %-16s p50 %5.2f s  p95 %5.2f s  max %5.2f s  lost %d | idle: %5.1f statements/min, "
        "service thread %.3f %% of a core (process %.3f %%) | while orders come: %.0f "
        "statements/min\n",
        name, Percentile(figures.LatenciesS, 0.5), Percentile(figures.LatenciesS, 0.95),
        Percentile(figures.LatenciesS, 1.0), figures.Lost, figures.IdleStatementsPerMinute,
        figures.IdleServiceCpuPercent, figures.IdleProcessCpuPercent,
        figures.BusyStatementsPerMinute);
  };
  line("six-tick cycle", before);
  line("change probe", after);
  std::printf("  what an idle outlet sends with the change probe, per minute:\n");
  for (const auto& [calls, text] : after.IdleStatements) {
    std::printf("    %6.1f  %s\n", double(calls) / after.IdleMinutes,
                qPrintable(text.simplified().left(100)));
  }
  std::printf(
      "  what an order costs beyond that: %.1f statements (six-tick cycle %.1f), of which\n",
      after.StatementsPerOrder, before.StatementsPerOrder);
  for (const auto& [calls, text] : after.OrderStatements.mid(0, 12)) {
    std::printf("    %6.2f  %s\n", double(calls) / orders, qPrintable(text.simplified().left(100)));
  }
  std::printf("  targets: p95 <= 1.5 s, <= 60 statements/min idle, <= 0.1 %% of a core idle\n");
  std::printf(
      "  a central server for 1 000 idle outlets: %.0f statements/s (six-tick cycle %.0f)\n",
      after.IdleStatementsPerMinute * 1000 / 60, before.IdleStatementsPerMinute * 1000 / 60);
  return before.Lost == 0 && after.Lost == 0 ? 0 : 1;
}
