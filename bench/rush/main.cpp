// A lunch rush: 40 orders queued at once, each with a line for each of 4 stations, every station
// a socket printer behind a private cupsd that takes half a second per ticket, one of them
// switched off. The printing service runs as in the program, on its own thread, with the real
// CUPS printer and print journal. Prints:
//   (a) the time until the healthy printers' last ticket, against the busiest healthy printer's
//       own printing time (40 tickets x 0.5 s)        target <= 1.3
//   (b) the longest stall of the owner's thread (the window's, in the program) target <= 100 ms
//   (c) tickets lost and doubled once the switched-off printer is back   target 0 and 0
//   (d) the longest wait of a point-of-sale terminal writing to the embedded database during the
//       rush, every 20 ms: the service's short marking transaction, never a printer
//
// Usage: bench_rush (from the build's bin folder; needs cupsd and lpadmin).
//        bench_rush --throughput [orders] [--slow-sync MS]: the headless program on a long queue
//        instead (see Throughput.cpp).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>

#include "service/PrintingServer.h"
#include "service/ServiceHost.h"
#include "support/CupsSandbox.h"
#include "support/PdfText.h"
#include "support/StallProbe.h"
#include "support/TestDatabase.h"

int RunThroughput(const QStringList& arguments);

namespace {

constexpr int KOrders = 40;
constexpr int KTicketMs = 500;
const QStringList KStations = {QStringLiteral("Grill"), QStringLiteral("Bar"),
                               QStringLiteral("Pastry"), QStringLiteral("Salads")};
const QString KSwitchedOff = QStringLiteral("Salads");

class TNoOperator final : public IOperatorDialogs {
 public:
  bool Confirm(const QString&) override { return false; }
  void Menu_DatabaseSettingsClick() override {}
};

// Runs the event loop until the condition holds or the time is up.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

QString Restaurant() {
  QString sql;
  for (int i = 0; i < KStations.size(); ++i) {
    sql += QStringLiteral(
               "insert into KitchenStations (Station_ID, Station_Name) values (%1, '%2');\n"
               "insert into MenusItemsInStations (Item_ID, Station_ID) values (%3, %1);\n")
               .arg(i + 1)
               .arg(KStations[i])
               .arg(100 + i);
  }
  sql += QStringLiteral(
      "insert into POSGeneralSettings (Customer_ID, Restaurant_ID, Outlet_ID, Printing_Options) "
      "values (1, 1, 1, 'Print');\n");
  for (int order = 1; order <= KOrders; ++order) {
    sql += QStringLiteral(
               "insert into OrdersMaster (Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, "
               "Order_Seq, Order_Kind_Desc) values (1, 1, 1, %1, %1, 'Dine In');\n"
               "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, "
               "Outlet_ID) values (%1, %1, 1, 1, 1);\n")
               .arg(order);
    for (int i = 0; i < KStations.size(); ++i) {
      sql += QStringLiteral(
                 "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, "
                 "Master_ID, Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, "
                 "Item_QTY, isPrinted) values (%1, 1, 1, 1, %2, %3, 'Dish %4', '', '', 1, 1, 0);\n")
                 .arg(order * 10 + i)
                 .arg(order)
                 .arg(100 + i)
                 .arg(i);
    }
  }
  return sql;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (const QStringList arguments = app.arguments().mid(1);
      arguments.value(0) == QLatin1String("--throughput"))
    return RunThroughput(arguments.mid(1));
  if (const QString missing = TCupsSandbox::MissingTools(); !missing.isEmpty()) {
    std::fprintf(stderr, "%s\n", qPrintable(missing));
    return 1;
  }
  TCupsSandbox cups;
  if (!cups.Start()) {
    std::fprintf(stderr, "cupsd: %s\n", qPrintable(cups.ErrorString()));
    return 1;
  }
  qputenv("CUPS_SERVER", QFile::encodeName(cups.ServerSocket()));
  std::map<QString, std::unique_ptr<TSocketPrinterDevice>> devices;
  for (const QString& station : KStations) {
    auto device = std::make_unique<TSocketPrinterDevice>();
    if (!device->Listen() || !cups.AddRawQueue(station, device->Port())) {
      std::fprintf(stderr, "queue %s: %s\n", qPrintable(station), qPrintable(cups.ErrorString()));
      return 1;
    }
    device->SetAnswerDelay(KTicketMs);
    devices[station] = std::move(device);
  }
  const quint16 switchedOffPort = devices.at(KSwitchedOff)->Port();
  devices.at(KSwitchedOff)->Close();

  std::unique_ptr<TTestDatabase> db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite, false);
  db->Exec(Restaurant());
  QTemporaryDir work;
  const QString settings = work.filePath(QStringLiteral("settings.ini"));
  {
    QFile file(settings);
    file.open(QIODevice::WriteOnly);
    file.write(QStringLiteral("[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server]\n"
                              "Customer_ID=1\nRestaurant_ID=1\nOutlet_ID=1\n"
                              "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\"
                              "Database]\nDriver=SQLite\nSource=%1\n"
                              "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\"
                              "Printing]\nBackend=CUPS\nJobTimeoutSeconds=3\n")
                   .arg(db->Target().Source)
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
  host.Call([&] {
    server.FormCreate();
    server.CreateDataModule();
    server.Cycle.SetTickInterval(10);
  });

  const auto healthyDone = [&] {
    for (const QString& station : KStations) {
      if (station != KSwitchedOff && devices.at(station)->DocumentCount() < KOrders) return false;
    }
    return true;
  };
  // A terminal writing while the kitchen prints, with the busy time-out a terminal would have.
  std::atomic<bool> rushOver{false};
  std::atomic<qint64> longestWriteMs{0};
  std::atomic<int> failedWrites{0};
  std::thread terminal([&] {
    {
      QSqlDatabase connection =
          QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("terminal"));
      connection.setDatabaseName(db->Target().Source);
      connection.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
      connection.open();
      QSqlQuery write(connection);
      while (!rushOver) {
        QElapsedTimer took;
        took.start();
        if (!write.exec(QStringLiteral("update POSGeneralSettings set Printing_Options = "
                                       "'Print' where Customer_ID = 1"))) {
          ++failedWrites;
        }
        longestWriteMs = std::max<qint64>(longestWriteMs, took.elapsed());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("terminal"));
  });
  TStallProbe probe;
  QElapsedTimer rush;
  rush.start();
  host.Post([&server] { server.StartCommand(); });
  if (!WaitFor(healthyDone, 300000)) {
    std::fprintf(stderr, "the healthy printers did not get their tickets\n");
    return 1;
  }
  const double seconds = rush.elapsed() / 1000.0;
  const qint64 stall = probe.LongestMs();
  const double ownTime = KOrders * KTicketMs / 1000.0;

  // The switched-off printer returns; everything still queued prints.
  devices.at(KSwitchedOff)->Listen(switchedOffPort);
  const auto queueEmpty = [&] {
    return db->Scalar(QStringLiteral("select count(*) from ReadyToPrint")).toInt() == 0;
  };
  if (!WaitFor(queueEmpty, 600000)) {
    std::fprintf(stderr, "the queue did not empty after the printer returned\n");
    return 1;
  }
  // The printers print what they were sent; a ticket sent twice would show after that.
  WaitFor(
      [&] {
        for (const QString& station : KStations) {
          if (devices.at(station)->DocumentCount() < KOrders) return false;
        }
        return true;
      },
      60000);
  WaitFor([] { return false; }, 4 * KTicketMs);
  host.Call([&server] { server.StopCommand(); });
  rushOver = true;
  terminal.join();

  // Per station and order: copies without the banner, and copies with it (sent again for a
  // ticket that may be incomplete; the kitchen is told).
  int lost = 0;
  int doubled = 0;
  int bannerCopies = 0;
  for (const QString& station : KStations) {
    QHash<QString, int> plain;
    QHash<QString, int> flagged;
    for (const QByteArray& document : devices.at(station)->Documents()) {
      const QString text = PdfText(document).simplified();
      const QString order = text.section(QStringLiteral("Order Seq: "), 1).section(' ', 0, 0);
      if (text.contains(QStringLiteral("RESENT")))
        ++flagged[order];
      else
        ++plain[order];
    }
    QStringList seen;
    for (int order = 1; order <= KOrders; ++order) {
      const QString key = QString::number(order);
      const int plainCopies = plain.value(key);
      const int flaggedCopies = flagged.value(key);
      if (plainCopies + flaggedCopies == 0) ++lost;
      doubled += std::max(0, plainCopies - 1);
      bannerCopies += flaggedCopies;
      if (plainCopies != 1 || flaggedCopies != 0)
        seen << QStringLiteral("%1: %2 plain, %3 with the banner")
                    .arg(key)
                    .arg(plainCopies)
                    .arg(flaggedCopies);
    }
    if (!seen.isEmpty())
      std::printf("  %s: %s\n", qPrintable(station), qPrintable(seen.join(QStringLiteral("; "))));
  }
  std::printf("Rush of %d orders over %zu stations (%d ms per ticket, %s switched off)\n", KOrders,
              static_cast<size_t>(KStations.size()), KTicketMs, qPrintable(KSwitchedOff));
  std::printf("  healthy printers' last ticket after %.2f s; their own printing time %.2f s\n",
              seconds, ownTime);
  std::printf("  (a) ratio %.2f (target <= 1.3)\n", seconds / ownTime);
  std::printf("  (b) longest stall of the owner's thread %lld ms (target <= 100)\n",
              static_cast<long long>(stall));
  std::printf(
      "  (c) tickets lost %d, copies without the banner %d (target 0 and 0); copies with the "
      "banner %d\n",
      lost, doubled, bannerCopies);
  std::printf(
      "  (d) a terminal's longest wait to write %lld ms, %d writes failed (the service's "
      "short transaction; target: no printer's time)\n",
      static_cast<long long>(longestWriteMs.load()), failedWrites.load());
  return 0;
}
