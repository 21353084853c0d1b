// Print-cycle throughput: 2000 queued orders (5 lines over 3 stations each) processed by one
// cycle with a printer that discards tickets, so what is measured is the cycle's database work.
// The same work (the statements, and the print journal's reads and writes on a file of its own)
// is also done directly through the SQLite C API on an identical database, and the ratio of the
// two times per order is printed (target: at most 1.5). The two sides alternate within one run,
// each round on fresh databases and the side that goes first changing from round to round, so
// that a change in the machine's load weighs on both; the figure is the median of the rounds'
// ratios, with their spread. When the throwaway PostgreSQL of the test command is configured
// (MARJOLA_TEST_PG_*), the cycle runs against it through ODBC as well, once.
//
//   bench_print_cycle [orders] [rounds]   (defaults 2000 and 7)
#include <sqlite3.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextStream>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/LogSink.h"
#include "data/AdoConnection.h"
#include "engine/PrintCycle.h"
#include "engine/PrintInterfaces.h"
#include "engine/PrintJournal.h"
#include "printers/TicketPrinter.h"
#include "report/ReportInterfaces.h"
#include "support/TestDatabase.h"

namespace {

// A log sink that counts the lines meant for the log file in Lines and drops the screen lines, so
// logging costs the cycle almost nothing.
class TNullLog final : public ILogSink {
 public:
  void WriteToLogFile(const QString&) override { ++Lines; }
  void AddScreenLine(const QString&) override {}
  int Lines = 0;
};

// A report that loads nothing, holds no objects and exports an empty PDF, with a fixed 72 by 100
// mm page, so building a ticket adds no rendering time to the cycle's database work.
class TNullReport final : public IReport {
 public:
  void LoadFromFile(const QString&, TLoadMode) override {}
  void BindDataSet(const IReportDataSet*) override {}
  bool HasObject(const QString&) const override { return false; }
  bool IsTextObject(const QString&) const override { return false; }
  void SetObjectText(const QString&, const QString&) override {}
  void SetObjectVisible(const QString&, bool) override {}
  void PrepareReport() override {}
  QSizeF PreparedPageSizeMm() const override { return {72, 100}; }
  QByteArray ExportPdf() const override { return {}; }
  QStringList PreparedTexts() const override { return {}; }
};

// Counts each ticket it is handed in Tickets and returns a job that is already done, so no ticket
// waits on a device; RunCycle reports this count.
class TDiscardingPrinter final : public ITicketPrinter {
 public:
  std::unique_ptr<ITicketJob> Submit(const IReport&, const QString&) override {
    ++Tickets;
    return std::make_unique<TDoneTicketJob>();
  }
  int Tickets = 0;
};

// Opens the shared connection whenever the cycle asks for the server and always answers that it is
// connected; liveness is the connection's own Ping. A lost connection is only printed, so the run
// goes on and the rows left in the queue show the damage.
class TKeeper final : public IConnectionKeeper {
 public:
  explicit TKeeper(TAdoConnection& connection) : FConnection(connection) {}
  bool isConnectDBServer() override {
    FConnection.Open();
    return true;
  }
  void HandleDatabaseDisconnection() override {
    std::fprintf(stderr, "connection lost during the benchmark\n");
  }
  bool ConnectionAlive() override { return FConnection.Ping(); }

 private:
  TAdoConnection& FConnection;
};

// A void step with nothing to do that always reports zero voids, so the timed cycle does only the
// queue's work.
class TNoVoids final : public IVoidStep {
 public:
  void ProcessVoidedItems(TCycleContext&) override {}
  int VoidsNotedInLastRun() const override { return 0; }
};

// 2000 orders of outlet 1/1/1, each with 5 lines: two for the grill, two for the bar, one for
// the pastry station, all queued.
QString QueueScript(int orders) {
  // Builds one script of plain inserts; the three deletes come first so the same script fills any
  // database with exactly this queue. For 2000 orders: masters 100000 to 101999, Order_Seq and
  // RTP_ID 1 to 2000, Detail_ID 1 to 10000.
  QString sql;
  QTextStream out(&sql);
  out << "delete from ReadyToPrint;\ndelete from OrdersDetails;\ndelete from OrdersMaster;\n";
  // Category_ID is the item divided by 100: 101 and 102 give 1, 201 and 202 give 2, 301 gives 3.
  const int items[5] = {101, 102, 201, 202, 301};
  int detail = 1;
  for (int order = 0; order < orders; ++order) {
    const int master = 100000 + order;
    out << "insert into OrdersMaster (Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, Order_Seq, "
           "Order_Kind_Desc, "
           "Open_DateTime, Waiter_Name, Order_Upper_Line, Order_Downer_Line, Master_Remarks) "
           "values (1, 1, 1, "
        << master << ", " << order + 1
        << ", 'Dine In', '2026-12-12 19:00:00', 'Sami', 'Hall', 'Table 1', '');\n";
    for (int line = 0; line < 5; ++line) {
      out << "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, "
             "Master_ID, Item_ID, "
             "Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, Item_QTY, isPrinted) "
             "values ("
          << detail++ << ", 1, 1, 1, " << master << ", " << items[line] << ", 'Item " << items[line]
          << "', 'SL', '', " << (items[line] / 100) << ", 1, 0);\n";
    }
    out << "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, Outlet_ID) "
           "values ("
        << order + 1 << ", " << master << ", 1, 1, 1);\n";
  }
  return sql;
}

// What one cycle did: its time, the tickets the printer was handed, and the queue rows still left
// afterwards.
struct TCycleFigures {
  double Seconds = 0;
  int Tickets = 0;
  int Remaining = 0;
};

// Builds a cycle on a fresh connection to db's target with the do-nothing log, keeper, void step,
// report and printer, and times one CheckAndPrint; setup is not timed.
TCycleFigures RunCycle(const TTestDatabase& db) {
  TAdoConnection connection;
  connection.SetTarget(db.Target());
  TOrderStatements statements(connection);
  TNullLog log;
  TKeeper keeper(connection);
  TNoVoids voids;
  TNullReport report;
  TDiscardingPrinter printer;
  // The journal is written for every ticket, as in the program, on the same fast disk.
  QTemporaryDir stateFolder(QFileInfo(db.Target().Source).absolutePath() +
                            QStringLiteral("/journal-XXXXXX"));
  // The journal file sits in a directory beside the database, which is removed when stateFolder
  // goes at the end of this function.
  TPrintJournal journal(TPrintJournal::FileIn(stateFolder.path()));
  // The outlet identity 1/1/1 is the outlet every queued row of QueueScript belongs to.
  TPrintCycle cycle(
      {connection, statements, log, keeper, voids, report, printer, journal,
       [] {
         return TOutletIdentity{QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("1")};
       }},
      QCoreApplication::applicationDirPath());
  // Opened before the timer starts, so connecting is not counted in Seconds.
  connection.Open();
  QElapsedTimer timer;
  timer.start();
  cycle.CheckAndPrint();
  TCycleFigures figures;
  figures.Seconds = timer.nsecsElapsed() / 1e9;
  figures.Tickets = printer.Tickets;
  // Counted after the cycle: any row left means an order was not taken off the queue, and main
  // turns that into a failing exit code.
  figures.Remaining = db.Scalar(QStringLiteral("select count(*) from ReadyToPrint")).toInt();
  return figures;
}

// The cycle's statements issued through the SQLite C API: the floor for what the database work
// of one cycle can cost.
double RunDirect(const QString& file, const QString& journalFile) {
  // The order database must already exist (no create flag); the journal file is created when
  // absent.
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3* journal = nullptr;
  sqlite3_open_v2(journalFile.toUtf8().constData(), &journal,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // WAL with synchronous FULL makes each journal commit wait for its write to reach the file.
  sqlite3_exec(journal, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;", nullptr, nullptr,
               nullptr);
  // The journal's two tables, created only when missing, so a fresh file gets the schema the
  // statements below need.
  sqlite3_exec(
      journal,
      "create table if not exists Tickets (Id integer primary key autoincrement, PrintedAt "
      "text not null, Kind text not null, DocumentKey integer not null, Station text not "
      "null, Printer text not null, Printed integer not null, Outcome text not null, "
      "Reprint integer not null, Lines text not null, Content text not null, QueueKey integer "
      "not null default 0);"
      "create index if not exists IX_Tickets_Document on Tickets (Kind, DocumentKey, "
      "Station);"
      "create table if not exists SubmittedTickets (Id integer primary key autoincrement, "
      "SubmittedAt text not null, Kind text not null, DocumentKey integer not null, Station text "
      "not null, Printer text not null, Reference text not null, Lines text not null, Content "
      "text not null, QueueKey integer not null default 0);",
      nullptr, nullptr, nullptr);
  // A statement that cannot be prepared ends the process, so a schema mismatch never yields a time
  // for work that was not done.
  auto prepareOn = [](sqlite3* on, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(on, sql, -1, &statement, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s\n", sqlite3_errmsg(on));
      std::exit(1);
    }
    return statement;
  };
  auto prepare = [&](const char* sql) { return prepareOn(db, sql); };
  // Read by position below: column 1 is taken as the order's master and column 0 as its queue key.
  sqlite3_stmt* queue = prepare(
      "Select * From ReadyToPrint Where Customer_ID = ?1 And Restaurant_ID = ?2 And Outlet_ID = ?3 "
      "Order By RTP_ID");
  sqlite3_stmt* header = prepare(
      "Select * From OrdersMasterView Where Customer_ID = ?1 And Restaurant_ID = ?2 And Outlet_ID "
      "= ?3 And "
      "Master_ID = ?4");
  sqlite3_stmt* orderLines = prepare(
      "Select \"Detail_ID\" As Line_Key From OrdersDetails Where Customer_ID = ?1 And "
      "Restaurant_ID = ?2 And Outlet_ID = ?3 And Master_ID = ?4 And isPrinted = 0");
  sqlite3_stmt* stations = prepare("Select Station_ID, Station_Name From KitchenStations");
  // For one order and one station: its unprinted lines grouped by names and remarks with their
  // quantities summed, ordered by category; any row means that station gets a ticket.
  sqlite3_stmt* lines = prepare(
      "Select MenusCategories.Category_Name_PL, MenusCategories.Category_Name_SL, "
      "t.Displayed_Name_PL, "
      "t.Displayed_Name_SL, t.Remarks, t.Category_ID, t.QTY From (Select Displayed_Name_PL, "
      "Displayed_Name_SL, "
      "Remarks, Max(Category_ID) Category_ID, ifnull(Sum(Item_QTY), 0) as QTY From "
      "OrdersDetailsStationsView Where "
      "Master_ID = ?1 And Item_ID in (Select Item_ID From MenusItemsInStations Where Station_ID = "
      "?2) And isPrinted = "
      "0 Group By Displayed_Name_PL, Displayed_Name_SL, Remarks) t Left Outer Join MenusCategories "
      "On t.Category_ID = "
      "MenusCategories.Category_ID Order By MenusCategories.Display_Order, "
      "MenusCategories.Category_Name_PL, "
      "t.Displayed_Name_PL, t.Displayed_Name_SL, t.Remarks");
  sqlite3_stmt* mark = prepare(
      "Update OrdersDetails Set isPrinted = 1 Where Customer_ID = ?1 And Restaurant_ID = ?2 And "
      "Outlet_ID = ?3 And "
      "Master_ID = ?4 And \"Detail_ID\" = ?5");
  sqlite3_stmt* dequeue = prepare(
      "Delete From ReadyToPrint Where Customer_ID = ?1 And Restaurant_ID = ?2 And Outlet_ID = ?3 "
      "And RTP_ID = ?4");
  sqlite3_stmt* printed = prepareOn(
      journal,
      "select Id, Lines, QueueKey from Tickets where Kind = 'order' and DocumentKey = ?1 and "
      "Station = ?2 and Printed = 1 and Reprint = 0 order by Id");
  sqlite3_stmt* record = prepareOn(
      journal,
      "insert into Tickets (PrintedAt, Kind, DocumentKey, Station, Printer, Printed, Outcome, "
      "Reprint, Lines, Content, QueueKey) values ('2026-12-12T20:00:00.000Z', 'order', ?1, ?2, "
      "?2, 1, 'printed', 0, ?3, ?4, ?5)");
  sqlite3_stmt* note = prepareOn(
      journal,
      "insert into SubmittedTickets (SubmittedAt, Kind, DocumentKey, Station, Printer, Reference, "
      "Lines, Content, QueueKey) values ('2026-12-12T20:00:00.000Z', 'order', ?1, ?2, ?2, '', ?3, "
      "?4, ?5)");
  sqlite3_stmt* forget = prepareOn(journal, "delete from SubmittedTickets where Id = ?1");
  // About what the program keeps of a ticket: its header and its lines as JSON.
  const QByteArray content(900, 'x');
  // Binds the outlet "1" to parameters 1 to 3; the literal outlives the statement, so
  // SQLITE_STATIC is enough.
  auto bindOutlet = [](sqlite3_stmt* statement) {
    for (int i = 1; i <= 3; ++i) sqlite3_bind_text(statement, i, "1", 1, SQLITE_STATIC);
  };
  // Every row is read, as the snapshot reads it.
  auto drain = [](sqlite3_stmt* statement) {
    int rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(statement); ++c) sqlite3_column_value(statement, c);
      ++rows;
    }
    sqlite3_reset(statement);
    return rows;
  };

  // Timing starts after every statement is prepared, so only stepping, binding and the commits are
  // counted.
  QElapsedTimer timer;
  timer.start();
  bindOutlet(queue);
  // The whole queue is read first and the statement reset before any write, as (master, queue key)
  // pairs in RTP_ID order.
  QList<QPair<sqlite3_int64, sqlite3_int64>> rows;
  while (sqlite3_step(queue) == SQLITE_ROW)
    rows.append({sqlite3_column_int64(queue, 1), sqlite3_column_int64(queue, 0)});
  sqlite3_reset(queue);
  // Returns the unprinted line keys of one order, reading every column as drain does.
  auto readKeys = [&](sqlite3_int64 master) {
    bindOutlet(orderLines);
    sqlite3_bind_int64(orderLines, 4, master);
    QList<sqlite3_int64> keys;
    while (sqlite3_step(orderLines) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(orderLines); ++c)
        sqlite3_column_value(orderLines, c);
      keys << sqlite3_column_int64(orderLines, 0);
    }
    sqlite3_reset(orderLines);
    return keys;
  };
  for (const auto& [master, rtp] : rows) {
    // Read and planned without a transaction: the header, the line keys (twice, to see them
    // hold still), and each station's rows.
    bindOutlet(header);
    sqlite3_bind_int64(header, 4, master);
    drain(header);
    const QList<sqlite3_int64> keys = readKeys(master);
    QList<QPair<sqlite3_int64, QByteArray>> stationRows;
    // The stations are read again for each order.
    while (sqlite3_step(stations) == SQLITE_ROW)
      stationRows.append({sqlite3_column_int64(stations, 0),
                          reinterpret_cast<const char*>(sqlite3_column_text(stations, 1))});
    sqlite3_reset(stations);
    QList<QByteArray> ticketStations;
    for (const auto& [station, name] : stationRows) {
      // Asks the journal for this order's tickets already printed at the station; the rows are
      // only read.
      sqlite3_bind_int64(printed, 1, master);
      sqlite3_bind_text(printed, 2, name.constData(), int(name.size()), SQLITE_TRANSIENT);
      drain(printed);
      sqlite3_bind_int64(lines, 1, master);
      sqlite3_bind_int64(lines, 2, station);
      if (drain(lines) > 0) ticketStations << name;
    }
    readKeys(master);
    // The tickets noted before they go, in one write, and recorded once printed, in another.
    QList<sqlite3_int64> notes;
    // BEGIN IMMEDIATE takes the journal's write lock at once, so the notes are written under one
    // lock and one commit.
    sqlite3_exec(journal, "begin immediate", nullptr, nullptr, nullptr);
    for (const QByteArray& name : std::as_const(ticketStations)) {
      sqlite3_bind_int64(note, 1, master);
      sqlite3_bind_text(note, 2, name.constData(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(note, 3, "[\"1\",\"2\",\"3\",\"4\",\"5\"]", -1, SQLITE_STATIC);
      sqlite3_bind_text(note, 4, content.constData(), int(content.size()), SQLITE_STATIC);
      sqlite3_bind_int64(note, 5, rtp);
      sqlite3_step(note);
      sqlite3_reset(note);
      // The rowids are kept in ticketStations order, so notes[i] belongs to the i-th station in
      // the loop below.
      notes << sqlite3_last_insert_rowid(journal);
    }
    sqlite3_exec(journal, "commit", nullptr, nullptr, nullptr);
    sqlite3_exec(journal, "begin immediate", nullptr, nullptr, nullptr);
    // Each printed ticket is recorded and its note deleted within the same transaction, so it
    // never stands in both tables after a commit.
    for (qsizetype i = 0; i < ticketStations.size(); ++i) {
      const QByteArray& name = ticketStations[i];
      sqlite3_bind_int64(record, 1, master);
      sqlite3_bind_text(record, 2, name.constData(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(record, 3, "[\"1\",\"2\",\"3\",\"4\",\"5\"]", -1, SQLITE_STATIC);
      sqlite3_bind_text(record, 4, content.constData(), int(content.size()), SQLITE_STATIC);
      sqlite3_bind_int64(record, 5, rtp);
      sqlite3_step(record);
      sqlite3_reset(record);
      sqlite3_bind_int64(forget, 1, notes[i]);
      sqlite3_step(forget);
      sqlite3_reset(forget);
    }
    sqlite3_exec(journal, "commit", nullptr, nullptr, nullptr);
    // The short transaction: the keys read again, the lines marked, the queue row deleted.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // The keys read here are discarded; the lines marked are the ones read before the journal
    // writes.
    readKeys(master);
    for (sqlite3_int64 key : keys) {
      bindOutlet(mark);
      sqlite3_bind_int64(mark, 4, master);
      sqlite3_bind_int64(mark, 5, key);
      sqlite3_step(mark);
      sqlite3_reset(mark);
    }
    bindOutlet(dequeue);
    sqlite3_bind_int64(dequeue, 4, rtp);
    sqlite3_step(dequeue);
    sqlite3_reset(dequeue);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // The clock stops before finalizing and closing, which are not counted.
  const double seconds = timer.nsecsElapsed() / 1e9;
  for (sqlite3_stmt* statement :
       {queue, header, orderLines, stations, lines, mark, dequeue, printed, record, note, forget})
    sqlite3_finalize(statement);
  sqlite3_close(db);
  sqlite3_close(journal);
  return seconds;
}

// Takes the middle value of an odd count and the mean of the two middle values of an even one: {3,
// 1, 2, 4} sorts to 1 2 3 4 and gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void Report(const char* backend, int orders, const TCycleFigures& figures) {
  std::printf(
      "%-28s %6d orders  %7.3f s  %8.1f orders/s  %6.3f ms/order  %d tickets, %d rows left\n",
      backend, orders, figures.Seconds, orders / figures.Seconds, figures.Seconds * 1000 / orders,
      figures.Tickets, figures.Remaining);
}

}  // namespace

int main(int argc, char** argv) {
  // The databases go to memory-backed storage when the machine has it: the figures are then the
  // work of the statements, not the disk's flush time, which other programs on the machine vary.
  if (QFileInfo(QStringLiteral("/dev/shm")).isWritable()) qputenv("TMPDIR", "/dev/shm");
  QCoreApplication app(argc, argv);
  // A count that does not parse becomes 0 and then 1, so at least one order and one round always
  // run.
  const int orders = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 2000;
  const int rounds = argc > 2 ? std::max(1, QString::fromLocal8Bit(argv[2]).toInt()) : 7;
  // One script for every database, so both sides of each round and the PostgreSQL run start from
  // the same rows.
  const QString script = QueueScript(orders);

  std::vector<double> cycleSeconds, directSeconds, ratios;
  int remaining = 0;
  for (int round = 0; round < rounds; ++round) {
    // Both databases are new each round and filled in one transaction, so no round sees another's
    // printed lines or journal.
    auto cycleDb = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    cycleDb->Exec(QStringLiteral("begin;\n") + script + QStringLiteral("commit;"));
    auto directDb = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    directDb->Exec(QStringLiteral("begin;\n") + script + QStringLiteral("commit;"));
    // The C API side's journal lives in a directory of its own beside its database, created for
    // this round and removed at its end.
    QTemporaryDir directState(QFileInfo(directDb->Target().Source).absolutePath() +
                              QStringLiteral("/journal-XXXXXX"));
    const QString journal = TPrintJournal::FileIn(directState.path());
    TCycleFigures cycle;
    double direct = 0;
    // A B, then B A: neither side always runs on the warmer machine.
    if (round % 2 == 0) {
      cycle = RunCycle(*cycleDb);
      direct = RunDirect(directDb->Target().Source, journal);
    } else {
      direct = RunDirect(directDb->Target().Source, journal);
      cycle = RunCycle(*cycleDb);
    }
    // Only the SQLite cycle's leftovers decide the exit code; the C API side is not checked.
    remaining += cycle.Remaining;
    cycleSeconds.push_back(cycle.Seconds);
    directSeconds.push_back(direct);
    // The ratio is taken within the round, so both sides share that round's load; above 1 means
    // the cycle was slower than the C API.
    ratios.push_back(cycle.Seconds / direct);
    std::printf(
        "round %d (%s first): cycle %.3f s, C API %.3f s, ratio %.2f; %d tickets, %d rows "
        "left\n",
        round + 1, round % 2 == 0 ? "cycle" : "C API", cycle.Seconds, direct,
        cycle.Seconds / direct, cycle.Tickets, cycle.Remaining);
    std::fflush(stdout);
  }
  const double cycleMedian = Median(cycleSeconds);
  const double directMedian = Median(directSeconds);
  std::printf("%-28s %6d orders  %7.3f s  %8.1f orders/s  %6.3f ms/order  (median of %d)\n",
              "SQLite, print cycle", orders, cycleMedian, orders / cycleMedian,
              cycleMedian * 1000 / orders, rounds);
  std::printf("%-28s %6d orders  %7.3f s  %8.1f orders/s  %6.3f ms/order  (median of %d)\n",
              "SQLite, C API, same work", orders, directMedian, orders / directMedian,
              directMedian * 1000 / orders, rounds);
  std::printf(
      "ratio of database time per order, cycle / C API: median %.2f, from %.2f to %.2f "
      "over %d rounds (target <= 1.5)\n",
      Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()), rounds);

  // PostgreSQL runs only the cycle, once, with nothing to compare against, and its rows left do
  // not count towards the exit code.
  if (TTestDatabase::PostgresSkipReason().isEmpty()) {
    auto pg = TTestDatabase::Create(TTestDatabase::TKind::Postgres);
    pg->Exec(QStringLiteral("begin;\n") + script + QStringLiteral("commit;"));
    Report("PostgreSQL via ODBC, cycle", orders, RunCycle(*pg));
  } else {
    std::printf("PostgreSQL: skipped (%s)\n", qPrintable(TTestDatabase::PostgresSkipReason()));
  }
  // Nonzero when any SQLite round left queue rows behind.
  return remaining == 0 ? 0 : 1;
}
