// The headless program's throughput on a long queue: `orders` orders (6000 unless given) queued
// at once in an embedded database on this machine's disk, each with one line for one of four
// stations, printed by the built program (--headless --exit-when-idle) into PDF folders and then
// onto four network ESC/POS printers (loopback fakes, text mode). Prints per kind of printer:
// tickets per second from the start of the program to its end (targets: >= 100 into PDF
// folders, >= 200 onto network printers), tickets lost and copies without the banner (target 0
// and 0), copies with it, and the ledger's synced writes per ticket.
//
// --pdf or --escpos runs one kind only. With --slow-sync MS every sync of the ledger's files takes
// MS milliseconds longer (a disk that syncs slowly, through a preloaded library): what the ledger's
// writes cost a kitchen there.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdio>
#include <map>
#include <memory>

#include "support/FakeEscPosPrinter.h"
#include "support/PdfText.h"
#include "support/TestDatabase.h"

namespace {

// Each order's one line goes to the station at index order % 4 of this list, so order 1 goes to
// Bar, order 4 to Grill and order 6 to Pastry.
const QStringList KStations = {QStringLiteral("Grill"), QStringLiteral("Bar"),
                               QStringLiteral("Pastry"), QStringLiteral("Salads")};
// A ticket counts as a banner copy when its flattened text contains this exact phrase; any other
// ticket with an order number counts as plain.
const QString KBanner = QStringLiteral("RESENT - an earlier copy may be incomplete");

// Builds the whole queue as one SQL script. Each order uses its number as Master_ID, Order_Seq,
// Detail_ID and RTP_ID, so the order number on a ticket leads back to the row that queued it.
QString Restaurant(int orders) {
  QString sql;
  for (int i = 0; i < KStations.size(); ++i) {
    // Station i is given item 100 + i, which is how an order's single line reaches exactly one
    // station.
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
  // For example, order 6 gets station 2, so its line has Item_ID 102 and the name 'Dish 2', and it
  // goes to Pastry.
  for (int order = 1; order <= orders; ++order) {
    const int station = order % int(KStations.size());
    sql += QStringLiteral(
               "insert into OrdersMaster (Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, "
               "Order_Seq, Order_Kind_Desc) values (1, 1, 1, %1, %1, 'Dine In');\n"
               "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, "
               "Master_ID, Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, "
               "Item_QTY, isPrinted) values (%1, 1, 1, 1, %1, %2, 'Dish %3', '', '', 1, 1, 0);\n"
               "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, "
               "Outlet_ID) values (%1, %1, 1, 1, 1);\n")
               .arg(order)
               .arg(100 + station)
               .arg(station);
  }
  return sql;
}

// What the kitchen got: per order, copies without and with the banner.
struct TPaper {
  // Keyed by the order number read from the ticket; the value is the number of copies of that
  // kind.
  QHash<int, int> Plain;
  QHash<int, int> Banner;
  void Add(const QString& text) {
    // Compiled once for all calls. A ticket with no "Order Seq:" followed by digits is dropped, so
    // its order later counts as lost.
    static const QRegularExpression seq(QStringLiteral("Order Seq:\\s*(\\d+)"));
    const QRegularExpressionMatch match = seq.match(text);
    if (!match.hasMatch()) return;
    // operator[] inserts a zero for a new order and then adds one to it.
    ++(text.contains(KBanner) ? Banner : Plain)[match.captured(1).toInt()];
  }
};

struct TRun {
  // Stays false on any early return, and the caller then counts a failure instead of reading the
  // other fields.
  bool Ok = false;
  double Seconds = 0;
  // Stays -1 when the preloaded library wrote no count file, and -1.0 is then printed as syncs per
  // ticket.
  long LedgerSyncs = -1;
  TPaper Paper;
};

TRun RunProgram(int orders, bool escpos, int slowSyncMs) {
  TRun run;
  std::unique_ptr<TTestDatabase> db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite, false);
  db->ExecAtomically(Restaurant(orders));
  // The database file is outside this folder. Settings, logs, state, tickets and the sync count
  // live inside it, and all of them are deleted when the function returns.
  QTemporaryDir work;
  const QString tickets = work.filePath(QStringLiteral("tickets"));
  // The fake printers must outlive the program, because their tickets are read from them after it
  // has exited.
  std::map<QString, std::unique_ptr<TFakeEscPosPrinter>> printers;
  QString routes;
  if (escpos) {
    routes = QStringLiteral(
        "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\"
        "Printers]\n");
    for (const QString& station : KStations) {
      auto& printer = printers[station] = std::make_unique<TFakeEscPosPrinter>();
      // If a fake printer cannot listen, the run is abandoned with Ok still false.
      if (!printer->Listen()) return run;
      routes +=
          QStringLiteral("%1=escpos://127.0.0.1:%2?mode=text\n").arg(station).arg(printer->Port());
    }
  }
  const QString settings = work.filePath(QStringLiteral("settings.ini"));
  {
    QFile file(settings);
    if (!file.open(QIODevice::WriteOnly)) return run;
    const TDbTarget& target = db->Target();
    file.write(QStringLiteral("[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server]\n"
                              "Customer_ID=1\nRestaurant_ID=1\nOutlet_ID=1\n"
                              "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\"
                              "Printing]\nBackend=PDF\nPdfFolder=%1\n"
                              "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\"
                              "Database]\nDriver=%2\nSource=%3\nDiscoverySubnets=127.0.0.250/32\n"
                              "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\"
                              "Api]\nApi_Base_Url=http://127.0.0.1:9/api/v1/\n")
                   .arg(tickets, target.Driver, target.Source)
                   .toUtf8() +
               routes.toUtf8());
  }
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("MARJOLA_SETTINGS_FILE"), settings);
  environment.insert(QStringLiteral("MARJOLA_LOG_DIR"), work.filePath(QStringLiteral("logs")));
  environment.insert(QStringLiteral("MARJOLA_STATE_DIR"), work.filePath(QStringLiteral("state")));
  environment.insert(QStringLiteral("MARJOLA_CONTROL_SOCKET"),
                     work.filePath(QStringLiteral("control")));
  const QString syncCount = work.filePath(QStringLiteral("syncs"));
  // The library is preloaded even when slowSyncMs is 0. In that case it adds no delay but still
  // counts the syncs, so syncs per ticket are reported on every run.
  environment.insert(
      QStringLiteral("LD_PRELOAD"),
      QCoreApplication::applicationDirPath() + QStringLiteral("/libmarjola_bench_slowsync.so"));
  // Only syncs of files whose path contains this text are delayed and counted.
  environment.insert(QStringLiteral("MARJOLA_SLOW_SYNC_MATCH"), QStringLiteral("print-journal"));
  environment.insert(QStringLiteral("MARJOLA_SLOW_SYNC_MS"), QString::number(slowSyncMs));
  environment.insert(QStringLiteral("MARJOLA_SLOW_SYNC_COUNT"), syncCount);
  QProcess program;
  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(QProcess::MergedChannels);
  // The program's output and errors are merged and thrown away, so they cannot fill a pipe.
  program.setStandardOutputFile(QProcess::nullDevice());
  QElapsedTimer timer;
  // Started before the program is launched, so program start-up and database access count towards
  // the tickets-per-second figure.
  timer.start();
  program.start(QCoreApplication::applicationDirPath() + QStringLiteral("/marjola-printing-server"),
                {QStringLiteral("--headless"), QStringLiteral("--tick-ms"), QStringLiteral("100"),
                 QStringLiteral("--exit-when-idle")});
  // The program may take up to an hour. A time-out or a non-zero exit code makes the run a
  // failure.
  if (!program.waitForFinished(60 * 60 * 1000) || program.exitCode() != 0) {
    std::fprintf(stderr, "the program did not end well\n");
    return run;
  }
  run.Seconds = timer.elapsed() / 1000.0;
  QFile counted(syncCount);
  // The library writes this file at the child's exit, so it is complete once waitForFinished has
  // returned.
  if (counted.open(QIODevice::ReadOnly)) run.LedgerSyncs = counted.readAll().trimmed().toLong();
  if (escpos) {
    for (const auto& [station, printer] : printers) {
      for (const TFakeEscPosPrinter::TTextTicket& ticket : printer->TextTickets()) {
        QStringList text;
        for (const auto& line : ticket.Lines) text << line.Text;
        // A ticket's lines are joined with spaces and whitespace is collapsed, so the order number
        // and the banner can be matched even when they span several lines.
        run.Paper.Add(text.join(QLatin1Char(' ')).simplified());
      }
    }
  } else {
    for (const QString& station : KStations) {
      const QDir folder(QDir(tickets).filePath(station));
      // Only .pdf files in each station's subfolder are read.
      for (const QString& name : folder.entryList({QStringLiteral("*.pdf")}, QDir::Files)) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly)) run.Paper.Add(PdfText(file.readAll()).simplified());
      }
    }
  }
  run.Ok = true;
  return run;
}

}  // namespace

int RunThroughput(const QStringList& arguments) {
  int orders = 6000;
  int slowSyncMs = 0;
  // By default PDF folders run first and then network printers; the last --pdf or --escpos given
  // wins.
  QList<bool> kinds = {false, true};
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    // A trailing --slow-sync with no value falls through every branch and is ignored, since it
    // does not parse as a positive number. Any positive integer argument sets the order count.
    if (arguments[i] == QLatin1String("--slow-sync") && i + 1 < arguments.size())
      slowSyncMs = arguments[++i].toInt();
    else if (arguments[i] == QLatin1String("--pdf"))
      kinds = {false};
    else if (arguments[i] == QLatin1String("--escpos"))
      kinds = {true};
    else if (arguments[i].toInt() > 0)
      orders = arguments[i].toInt();
  }
  std::printf(
      "Throughput of the headless program: %d orders queued, one ticket each, 4 stations%s\n",
      orders,
      slowSyncMs > 0
          ? qPrintable(QStringLiteral(", the ledger's syncs %1 ms slower").arg(slowSyncMs))
          : "");
  int failures = 0;
  for (const bool escpos : std::as_const(kinds)) {
    const TRun run = RunProgram(orders, escpos, slowSyncMs);
    if (!run.Ok) {
      ++failures;
      continue;
    }
    int lost = 0;
    int unflagged = 0;
    int banner = 0;
    int printed = 0;
    // Only orders 1 to orders are counted. An order with 2 plain copies and 1 banner copy adds 3
    // printed, 1 unflagged and 1 banner.
    for (int order = 1; order <= orders; ++order) {
      const int plain = run.Paper.Plain.value(order);
      const int flagged = run.Paper.Banner.value(order);
      printed += plain + flagged;
      if (plain + flagged == 0) ++lost;
      unflagged += std::max(0, plain - 1);
      banner += flagged;
    }
    std::printf(
        "  %s: %d tickets in %.1f s, %.0f tickets/s (target >= %d); lost %d, copies "
        "without the banner %d (target 0 and 0), with it %d; ledger syncs per ticket %.2f\n",
        escpos ? "network ESC/POS printers" : "PDF folders", printed, run.Seconds,
        printed / run.Seconds, escpos ? 200 : 100, lost, unflagged, banner,
        run.LedgerSyncs < 0 ? -1.0 : double(run.LedgerSyncs) / std::max(printed, 1));
  }
  // Returns 1 if any kind of printer failed to run; missed targets do not change the exit code.
  return failures == 0 ? 0 : 1;
}
