// The print cycle against a real database (SQLite, and PostgreSQL through ODBC where the server
// matters), with a report and a printer that record the tickets.
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>
#include <thread>

#include "PrintDoubles.h"
#include "print/PrintCycle.h"
#include "print/PrintInterfaces.h"
#include "support/TestDatabase.h"

namespace {

// Drives the print cycle against a real SQLite database, or PostgreSQL where the test asks for it,
// with doubles that record the report, the printer and the void step. TFixture builds the
// collaborators around one connection. Its Restart rebuilds only the journal and the cycle, so the
// database and the journal's file carry over as they would across a restart of the program.
// TTerminal writes through a second connection on its own thread to race a running cycle. Each
// test calls CheckAndPrint directly and then checks log lines, tickets per printer, and queue and
// isPrinted counts; TVoidStepDouble counts its runs and can be told to throw.
class TVoidStepDouble final : public IVoidStep {
 public:
  void ProcessVoidedItems() override {
    ++Runs;
    // Thrown as a database error, so a failing void step takes the same path as a failing query
    // and ends in "Database Disconnected".
    if (Fail) throw EDatabaseError(QStringLiteral("void list unreadable"));
  }
  int VoidsNotedInLastRun() const override { return 0; }
  int Runs = 0;
  bool Fail = false;
};

struct TFixture {
  // State is declared first, so its directory exists before Restart names the journal's file in
  // it, and it is destroyed last.
  explicit TFixture(TTestDatabase::TKind kind = TTestDatabase::TKind::Sqlite)
      : Db(TTestDatabase::Create(kind)), Statements(Connection), Keeper(Connection, Log) {
    Connection.SetTarget(Db->Target());
    // The first Restart builds the journal and the cycle for the first time.
    Restart();
  }
  // What a restart of the program keeps: the database and the journal's file.
  void Restart() {
    // The old cycle goes first, so it is gone before the journal it was given is replaced.
    Cycle.reset();
    // The journal's file lives in State's directory, so a rebuilt journal reads what the previous
    // one wrote.
    Journal = std::make_unique<TPrintJournal>(TPrintJournal::FileIn(State.path()));
    Cycle = std::make_unique<TPrintCycle>(
        TPrintCycle::TCollaborators{
            Connection, Statements, Log, Keeper, Voids, Report, Printer, *Journal,
            [] {
              // Every cycle prints for outlet 1 of restaurant 1 of customer 1.
              return TOutletIdentity{QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("1")};
            }},
        QStringLiteral("/opt/marjola"));
  }
  int Count(const QString& sql) const { return Db->Scalar(sql).toInt(); }
  // Each ticket becomes its texts joined by '|', in printing order; a header with seq 18 and one
  // line reads "Seq:18|Chicken Shawarma x1 [extra garlic]".
  QStringList TicketsOf(const QString& printer) const {
    QStringList texts;
    for (const TTicket& ticket : Printer.Tickets) {
      if (ticket.Printer == printer) texts << ticket.Texts.join(QLatin1Char('|'));
    }
    return texts;
  }
  // Only customer 1's queue rows count; the other outlet's row stays throughout.
  int QueuedOfOutlet() const {
    return Count(QStringLiteral("select count(*) from ReadyToPrint where Customer_ID = 1"));
  }

  QTemporaryDir State;
  std::unique_ptr<TTestDatabase> Db;
  TAdoConnection Connection;
  TOrderStatements Statements;
  TRecordingLog Log;
  TConnectionKeeper Keeper;
  TVoidStepDouble Voids;
  TRecordingReport Report;
  TRecordingPrinter Printer;
  std::unique_ptr<TPrintJournal> Journal;
  std::unique_ptr<TPrintCycle> Cycle;
};

// A point-of-sale terminal on a connection of its own, writing while the server prints: on a
// thread of its own, since on the embedded database it waits for the order's lock.
class TTerminal {
 public:
  explicit TTerminal(const TDbTarget& target) : FTarget(target) {}
  ~TTerminal() { Join(); }
  // Call at most once before Join: assigning to a std::thread that is still joinable terminates
  // the program.
  void WriteLater(const QString& sql) {
    FThread = std::thread([this, sql] {
      try {
        // The connection is opened inside the thread, so it is a session separate from the
        // cycle's.
        TAdoConnection connection;
        connection.SetTarget(FTarget);
        connection.Open();
        QSqlQuery query(connection.Database());
        for (const QString& statement : SplitSqlScript(sql)) {
          // A failed statement does not stop the rest; only the last error text is kept.
          if (!query.exec(statement)) FError = query.lastError().text();
        }
      } catch (const std::exception& error) {
        // Errors are stored instead of thrown, since an exception leaving a std::thread terminates
        // the program.
        FError = QString::fromUtf8(error.what());
      }
    });
  }
  // Returns an empty string when every statement succeeded; the destructor also joins, so the
  // thread never outlives the captured this.
  QString Join() {
    if (FThread.joinable()) FThread.join();
    return FError;
  }

 private:
  TDbTarget FTarget;
  std::thread FThread;
  QString FError;
};

}  // namespace

class TPrintCycleTest : public QObject {
  Q_OBJECT

 private slots:
  void printsEveryQueuedOrderOfTheOutlet() {
    TFixture f;
    QSignalSpy finished(f.Cycle.get(), &TPrintCycle::CycleFinished);
    f.Cycle->CheckAndPrint();

    // Log lines follow queue order and, within an order, station order; order 1003 needs only
    // Pastry.
    QCOMPARE(f.Log.Lines,
             (QStringList{QStringLiteral("Found 3 pending orders."),
                          QStringLiteral("Printing Order #1001 Using Printer: Grill"),
                          QStringLiteral("Printing Order #1001 Using Printer: Bar"),
                          QStringLiteral("Printing Order #1001 Using Printer: Pastry"),
                          QStringLiteral("Printing Order #1002 Using Printer: Grill"),
                          QStringLiteral("Printing Order #1002 Using Printer: Bar"),
                          QStringLiteral("Printing Order #1003 Using Printer: Pastry")}));
    // Each station sees only its own lines; the header is the order's.
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")),
             (QStringList{
                 QStringLiteral("Seq:17|Mezze Platter x1|Mixed Grill x3|Mixed Grill x1 [no onion]"),
                 QStringLiteral("Seq:18|Chicken Shawarma x1 [extra garlic]")}));
    QCOMPARE(f.TicketsOf(QStringLiteral("Pastry")),
             (QStringList{QStringLiteral("Seq:17|Mezze Platter x1"),
                          QStringLiteral("Seq:19|Kunafa x3")}));
    // The kitchen template's path is built from the program folder handed to the cycle, the
    // language folder and the report name.
    QCOMPARE(f.Report.Loads.first(),
             QStringLiteral("/opt/marjola/Reports/en/rep_KitchenOrder.fr3"));

    // Every line is marked, the bread basket of no station too; the other outlet is untouched.
    QCOMPARE(f.Count(QStringLiteral("select count(*) from OrdersDetails where isPrinted = 0")), 1);
    QCOMPARE(f.Count(QStringLiteral("select count(*) from ReadyToPrint")), 1);
    // The single queue row left is the other outlet's, RTP_ID 4.
    QCOMPARE(f.Count(QStringLiteral("select RTP_ID from ReadyToPrint")), 4);
    QCOMPARE(f.Voids.Runs, 1);
    QCOMPARE(finished.size(), 1);
    // Both arguments are true after a cycle that printed; the second one alone turns false below,
    // after a cycle with nothing to print.
    QCOMPARE(finished.at(0), (QVariantList{true, true}));

    // Nothing is left: the next cycle writes nothing and changes nothing.
    f.Log.Lines.clear();
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.Log.Lines, QStringList{});
    // The void step runs in every successful cycle, even one that printed nothing.
    QCOMPARE(f.Voids.Runs, 2);
    QCOMPARE(finished.at(1), (QVariantList{true, false}));
  }

  // What a printer notes about a ticket (characters it could not print) follows the ticket's own
  // line, once per ticket.
  void aPrintersNoteFollowsTheTicketsLine() {
    TFixture f;
    const QString note =
        QStringLiteral("Printer Bar: a character printed as \"?\", code page cp437 lacks it: X");
    f.Printer.Notes.insert(QStringLiteral("Bar"), note);
    f.Cycle->CheckAndPrint();
    // The note comes right after the line of the ticket that produced it, before the next
    // station's line.
    QCOMPARE(f.Log.Lines.mid(0, 6),
             (QStringList{QStringLiteral("Found 3 pending orders."),
                          QStringLiteral("Printing Order #1001 Using Printer: Grill"),
                          QStringLiteral("Printing Order #1001 Using Printer: Bar"), note,
                          QStringLiteral("Printing Order #1001 Using Printer: Pastry"),
                          QStringLiteral("Printing Order #1002 Using Printer: Grill")}));
    // Two notes, one for each Bar ticket: orders 1001 and 1002 both have bar lines.
    QCOMPARE(f.Log.Lines.count(note), 2);
  }

  void queueRowsThatPrintNothingAreStillCommitted() {
    TFixture f;
    // 1003 has nothing left to print; 1001 is queued twice; 1002 lost its header row.
    f.Db->Exec(QStringLiteral(
        "update OrdersDetails set isPrinted = 1 where Master_ID = 1003;\n"
        "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, Outlet_ID) "
        "values (5, 1001, 1, 1, 1);\n"
        "delete from OrdersMaster where Master_ID = 1002;"));
    f.Cycle->CheckAndPrint();
    // An order with no unprinted lines prints nothing and writes no log line.
    QVERIFY(!f.Log.Lines.join(QLatin1Char('\n')).contains(QLatin1String("#1003")));
    // The duplicate queue row of 1001 prints it only once.
    QCOMPARE(f.Log.Lines.filter(QStringLiteral("Order #1001 Using Printer: Grill")).size(), 1);
    QCOMPARE(f.TicketsOf(QStringLiteral("Bar")).last(),
             QStringLiteral("Seq:|Turkish Coffee x1 [medium sugar]"));
    // Every queue row of the outlet is removed, including the duplicate and the rows that printed
    // nothing.
    QCOMPARE(f.Count(QStringLiteral("select count(*) from ReadyToPrint where Customer_ID = 1")), 0);
  }

  void aFailingStationRetriesAloneUntilItPrints_data() {
    QTest::addColumn<bool>("restart");
    QTest::newRow("same run") << false;
    QTest::newRow("restarted between failure and recovery") << true;
  }
  void aFailingStationRetriesAloneUntilItPrints() {
    QFETCH(bool, restart);
    TFixture f;
    f.Printer.FailingPrinters = {QStringLiteral("Bar")};
    f.Printer.FailOnce = false;
    // Three cycles with Bar down: Grill and Pastry must print 1001 only in the first.
    for (int cycle = 0; cycle < 3; ++cycle) f.Cycle->CheckAndPrint();

    // Grill and Pastry printed 1001 once; Bar failed, so the order stays queued and unmarked.
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")).size(), 2);
    QCOMPARE(f.TicketsOf(QStringLiteral("Pastry")).size(), 2);
    QCOMPARE(f.TicketsOf(QStringLiteral("Bar")).size(), 0);
    QCOMPARE(f.Log.Lines
                 .filter(QStringLiteral("Failed to print Order 1001: Printer \"Bar\" is "
                                        "out of paper"))
                 .size(),
             3);
    // The second and third cycles find 1001's Grill ticket already printed, once each.
    QCOMPARE(f.Log.Lines.filter(QStringLiteral("Order #1001 already printed on Grill")).size(), 2);
    // The first order waited for Bar; 1002 in the same cycle failed at once, without a wait.
    QCOMPARE(f.Printer.Attempts, 5 + 1 + 1);
    // Orders 1001 and 1002 stay queued because each needs Bar; 1003 needs only Pastry, which
    // prints.
    QCOMPARE(f.QueuedOfOutlet(), 2);
    QCOMPARE(f.Count(QStringLiteral("select count(*) from OrdersDetails where isPrinted = 1")), 1);
    // No failure may leave a transaction open on the connection.
    QVERIFY(!f.Connection.InTransaction());

    // With restart set, the new cycle learns from the journal's file alone which stations already
    // printed.
    if (restart) f.Restart();
    f.Printer.FailingPrinters.clear();
    f.Cycle->CheckAndPrint();
    // Grill and Pastry keep two tickets each, so neither prints again after recovery.
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")).size(), 2);
    QCOMPARE(f.TicketsOf(QStringLiteral("Pastry")).size(), 2);
    QCOMPARE(f.TicketsOf(QStringLiteral("Bar")),
             (QStringList{QStringLiteral("Seq:17|Lemon Mint x2"),
                          QStringLiteral("Seq:18|Turkish Coffee x1 [medium sugar]")}));
    QCOMPARE(f.QueuedOfOutlet(), 0);
    QCOMPARE(f.Count(QStringLiteral("select count(*) from OrdersDetails where isPrinted = 0")), 1);
  }

  void aTicketLeftWithThePrinterByAnEarlierRunIsAskedAfter_data() {
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<int>("grillTickets");
    QTest::addColumn<QString>("line");
    QTest::newRow("printed") << "printed" << 1
                             << "Order #1001 on Grill: the ticket sent earlier has printed";
    QTest::newRow("failed") << "failed" << 2
                            << "Order #1001 on Grill: the ticket sent earlier did not print "
                               "(Printer \"Grill\" aborted the job); it prints again";
    QTest::newRow("unknown") << "" << 2
                             << "Order #1001 on Grill: the printer no longer knows the ticket "
                                "sent earlier; it prints again";
  }
  void aTicketLeftWithThePrinterByAnEarlierRunIsAskedAfter() {
    QFETCH(QString, outcome);
    QFETCH(int, grillTickets);
    QFETCH(QString, line);
    TFixture f;
    // An earlier run handed 1001's Grill ticket (its four lines) to the printer and ended before
    // the printer answered.
    TJournalEntry earlier;
    earlier.DocumentKey = 1001;
    earlier.Station = earlier.Printer = QStringLiteral("Grill");
    // The ticket's lines as pairs of numbers, recorded in the journal with the job below.
    earlier.Lines = {{1, 2}, {2, 1}, {3, 1}, {5, 1}};
    // Records a job handed to the printer with no outcome yet, then restarts so the new cycle
    // finds it in the journal's file.
    f.Journal->NoteSubmitted(earlier, QStringLiteral("job-7"));
    f.Restart();
    f.Printer.EarlierJobs.insert(QStringLiteral("job-7"), QStringLiteral("unreachable"));

    // While the printer cannot say, that ticket is held and the order stays queued.
    f.Cycle->CheckAndPrint();
    // Only 1002's Grill ticket prints; 1001's is held while its earlier job cannot be checked.
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")).size(), 1);
    QCOMPARE(f.QueuedOfOutlet(), 1);
    QCOMPARE(f.Log.Lines
                 .filter(QStringLiteral("Order #1001 on Grill: the ticket sent earlier cannot be "
                                        "checked now: Printer \"Grill\" cannot be reached"))
                 .size(),
             1);

    f.Printer.EarlierJobs.insert(QStringLiteral("job-7"), outcome);
    f.Cycle->CheckAndPrint();
    QVERIFY2(f.Log.Lines.contains(line), qPrintable(f.Log.Lines.join(QLatin1Char('\n'))));
    // A printed earlier job is not printed again (one Grill ticket); a failed or unknown one is,
    // giving two.
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")).size(), grillTickets);
    QCOMPARE(f.TicketsOf(QStringLiteral("Bar")).size(), 2);
    QCOMPARE(f.QueuedOfOutlet(), 0);
    // Once the outcome is known, no submitted entry remains in the journal.
    QVERIFY(!f.Journal->AnySubmitted());
    // Printed once either way, and known to the journal for reprints.
    QCOMPARE(f.Journal->TicketsOf(TTicketKind::Order, 1001, QStringLiteral("Grill")).size(), 1);
    f.Cycle->CheckAndPrint();
    // A further cycle never prints 1001's Grill ticket a third time.
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")).size(), grillTickets);
  }

  void aLineAddedWhileTheOrderPrintsPrintsOnceLater_data() {
    QTest::addColumn<bool>("postgres");
    QTest::newRow("embedded SQLite") << false;
    QTest::newRow("PostgreSQL") << true;
  }
  void aLineAddedWhileTheOrderPrintsPrintsOnceLater() {
    QFETCH(bool, postgres);
    if (postgres) MARJOLA_REQUIRE_POSTGRES();
    TFixture f(postgres ? TTestDatabase::TKind::Postgres : TTestDatabase::TKind::Sqlite);
    // Leaves only 1001's queue row, so Grill prints exactly once in this cycle.
    f.Db->Exec(QStringLiteral("delete from ReadyToPrint where RTP_ID in (2, 3);"));
    // While Grill prints 1001, a terminal adds a second grill line and queues the order again.
    TTerminal terminal(f.Db->Target());
    // exchange lets only the first Grill print start the terminal, even if OnPrint runs again.
    std::atomic<bool> written = false;
    f.Printer.OnPrint = [&](const QString& printer) {
      if (printer != QLatin1String("Grill") || written.exchange(true)) return;
      terminal.WriteLater(QStringLiteral(
          "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, "
          "Master_ID, Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, "
          "Item_QTY, isPrinted) values (11, 1, 1, 1, 1001, 101, 'Mixed Grill', 'x', '', 1, 1, 0);\n"
          "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, Outlet_ID) "
          "values (6, 1001, 1, 1, 1);"));
    };
    f.Cycle->CheckAndPrint();
    // An empty string means every statement of the terminal succeeded.
    QCOMPARE(terminal.Join(), QString());
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")),
             QStringList{QStringLiteral(
                 "Seq:17|Mezze Platter x1|Mixed Grill x3|Mixed Grill x1 [no onion]")});
    // The new line was on no ticket, so it is not marked printed.
    QCOMPARE(f.Count(QStringLiteral("select isPrinted from OrdersDetails where Detail_ID = 11")),
             0);
    // Row 6, queued by the terminal, remains for the next cycle.
    QCOMPARE(f.QueuedOfOutlet(), 1);

    f.Cycle->CheckAndPrint();
    // The second cycle prints only the added line under the same header.
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")).last(), QStringLiteral("Seq:17|Mixed Grill x1"));
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")).size(), 2);
    QCOMPARE(f.TicketsOf(QStringLiteral("Bar")).size(), 1);
    QCOMPARE(f.QueuedOfOutlet(), 0);
    QCOMPARE(f.Count(QStringLiteral("select count(*) from OrdersDetails where Master_ID = 1001 "
                                    "and isPrinted = 0")),
             0);
  }

  void anEqualLineAddedAfterAFailurePrintsOnATicketOfItsOwn() {
    TFixture f;
    f.Printer.FailingPrinters = {QStringLiteral("Bar")};
    // Bar fails, so 1001 stays queued while its Grill and Pastry tickets are recorded as printed.
    f.Cycle->CheckAndPrint();
    // A second, equal mezze platter: the merged line would read x2; only the new one prints.
    f.Db->Exec(QStringLiteral(
        "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, "
        "Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, Item_QTY, isPrinted) "
        "values (12, 1, 1, 1, 1001, 150, 'Mezze Platter', 'صحن مازة', '', 1, 1, 0);"));
    f.Cycle->CheckAndPrint();
    // The new platter prints alone as x1 rather than being merged with the printed one into x2.
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")).last(),
             QStringLiteral("Seq:17|Mezze Platter x1"));
    // The platter goes to Pastry as well; Pastry's third ticket carries only the new line.
    QCOMPARE(f.TicketsOf(QStringLiteral("Pastry")).at(2),
             QStringLiteral("Seq:17|Mezze Platter x1"));
    QCOMPARE(f.QueuedOfOutlet(), 0);
  }

  void aStationWithoutANameIsReportedOncePerCycle() {
    TFixture f;
    f.Db->Exec(
        QStringLiteral("update KitchenStations set Station_Name = '' where Station_ID = 2;"));
    f.Cycle->CheckAndPrint();
    // Orders 1001 and 1002 need the bar; one line says why, and both stay queued unmarked.
    QCOMPARE(f.Log.Lines.filter(QStringLiteral("Kitchen station 2 has no name")).size(), 1);
    // A nameless station is not reported as a failure of each order.
    QCOMPARE(f.Log.Lines.filter(QStringLiteral("Failed to print Order")).size(), 0);
    // Orders 1001 and 1002 stay queued; 1003, which needs only Pastry, prints.
    QCOMPARE(f.QueuedOfOutlet(), 2);
    QCOMPARE(f.Count(QStringLiteral("select count(*) from OrdersDetails where Master_ID = 1002 "
                                    "and isPrinted = 1")),
             0);
    f.Cycle->CheckAndPrint();
    // Reported again in the next cycle, so the count is one line per cycle rather than one per
    // order.
    QCOMPARE(f.Log.Lines.filter(QStringLiteral("Kitchen station 2 has no name")).size(), 2);
  }

  void badQueueRowsAreReportedAndLeftAlone() {
    TFixture f;
    f.Db->Exec(QStringLiteral(
        "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, Outlet_ID) "
        "values (9, null, 1, 1, 1);"));
    f.Cycle->CheckAndPrint();
    // A null order key is reported under order 0, and its row is left in the queue.
    QVERIFY(f.Log.Lines.contains(
        QStringLiteral("Failed to print Order 0: ReadyToPrintQ: Field 'Master_ID' is NULL")));
    QCOMPARE(f.Count(QStringLiteral("select count(*) from ReadyToPrint where Customer_ID = 1")), 1);
    // The other orders still print, leaving the same single unprinted line as an ordinary cycle.
    QCOMPARE(f.Count(QStringLiteral("select count(*) from OrdersDetails where isPrinted = 0")), 1);
  }

  void anErrorReadingTheQueueHandsOverToHealing_data() {
    QTest::addColumn<QString>("schemaChange");
    QTest::addColumn<QString>("expectedMessage");
    QTest::newRow("table missing")
        << QStringLiteral("drop table ReadyToPrint;") << QStringLiteral("no such table");
    QTest::newRow("key of the wrong type")
        << QStringLiteral(
               "drop table ReadyToPrint;\ncreate table ReadyToPrint (RTP_ID int, Master_ID bigint, "
               "Customer_ID bigint, Restaurant_ID bigint, Outlet_ID bigint);")
        << QStringLiteral("ReadyToPrintQ: Type mismatch for field 'RTP_ID'");
  }
  void anErrorReadingTheQueueHandsOverToHealing() {
    QFETCH(QString, schemaChange);
    QFETCH(QString, expectedMessage);
    TFixture f;
    f.Db->Exec(schemaChange);
    f.Cycle->CheckAndPrint();
    // A queue that cannot be read produces just two lines: the error, then the handover to
    // healing.
    QCOMPARE(f.Log.Lines.size(), 2);
    QVERIFY2(f.Log.Lines.at(0).startsWith(QStringLiteral("Error during print cycle: ")),
             qPrintable(f.Log.Lines.at(0)));
    QVERIFY2(f.Log.Lines.at(0).contains(expectedMessage), qPrintable(f.Log.Lines.at(0)));
    QCOMPARE(f.Log.Lines.at(1), QStringLiteral("Database Disconnected"));
    QCOMPARE(f.Keeper.Disconnections, 1);
    // The cycle stops before the void step.
    QCOMPARE(f.Voids.Runs, 0);
    // The timer is running after the failed cycle, so the cycle is tried again.
    QVERIFY(f.Cycle->Timer_Printing.isActive());
  }

  void anErrorOfTheVoidStepKeepsCommittedOrders() {
    TFixture f;
    f.Voids.Fail = true;
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.Log.Lines.last(), QStringLiteral("Database Disconnected"));
    QVERIFY(f.Log.Lines.contains(QStringLiteral("Error during print cycle: void list unreadable")));
    // Orders committed before the void step failed stay dequeued.
    QCOMPARE(f.Count(QStringLiteral("select count(*) from ReadyToPrint where Customer_ID = 1")), 0);
  }

  void anUnreachableDatabaseIsHealedOncePerCycle() {
    TFixture f;
    f.Keeper.Refuse = true;
    f.Cycle->StartTimer();
    f.Cycle->CheckAndPrint();
    f.Cycle->CheckAndPrint();
    // A refusing keeper is asked once per cycle, and nothing is sent to the printer.
    QCOMPARE(f.Keeper.Disconnections, 2);
    QCOMPARE(f.Printer.Attempts, 0);
    QVERIFY(f.Cycle->Timer_Printing.isActive());
  }

  void theCycleRunsOnTheSixthTickWithTheTimerOff() {
    TFixture f;
    QSignalSpy progress(f.Cycle.get(), &TPrintCycle::ProgressChanged);
    QSignalSpy finished(f.Cycle.get(), &TPrintCycle::CycleFinished);
    bool timerActiveWhilePrinting = true;
    f.Printer.OnPrint = [&](const QString&) {
      timerActiveWhilePrinting = f.Cycle->Timer_Printing.isActive();
    };
    f.Cycle->StartTimer();
    // Five ticks only advance the progress; no cycle runs yet.
    for (int tick = 1; tick <= 5; ++tick) f.Cycle->Timer_PrintingTimer();
    QCOMPARE(finished.size(), 0);
    f.Cycle->Timer_PrintingTimer();
    QCOMPARE(finished.size(), 1);
    // The timer is stopped while tickets print, so a tick cannot start a second cycle on top of
    // this one.
    QVERIFY(!timerActiveWhilePrinting);
    QVERIFY(f.Cycle->Timer_Printing.isActive());
    QCOMPARE(f.Cycle->ElapsedSeconds, 0);
    QList<int> positions;
    for (const QList<QVariant>& call : progress) positions << call.at(0).toInt();
    // Progress counts ticks 1 to 6, then returns to 0 when the cycle resets its elapsed seconds.
    QCOMPARE(positions, (QList<int>{1, 2, 3, 4, 5, 6, 0}));

    // The real timer drives it too, at whatever tick length a scripted run chooses.
    f.Cycle->SetTickInterval(5);
    QVERIFY(finished.wait(5000));
    f.Cycle->StopTimer();
    QVERIFY(!f.Cycle->Timer_Printing.isActive());
    QCOMPARE(progress.last().at(0).toInt(), 0);
  }

  void aConnectionLostInTheMiddleOfAnOrderLosesNothing() {
    MARJOLA_REQUIRE_POSTGRES();
    TFixture f(TTestDatabase::TKind::Postgres);
    // The server drops the program's session while the first ticket prints.
    // The grill's ticket, the order's first, is waited for on the cycle's own thread.
    bool dropped = false;
    f.Printer.OnPrint = [&](const QString& printer) {
      if (dropped || printer != QLatin1String("Grill")) return;
      dropped = true;
      // Ends every session of the database except the test's own, which drops the cycle's
      // connection mid-order.
      f.Db->Exec(
          QStringLiteral("select pg_terminate_backend(pid) from pg_stat_activity "
                         "where datname = current_database() and pid <> pg_backend_pid();"));
    };
    f.Cycle->CheckAndPrint();
    QVERIFY(f.Log.Lines.filter(QStringLiteral("Failed to print Order 1001: ")).size() == 1);
    // Nothing is dequeued or marked: all four queue rows remain.
    QCOMPARE(f.Count(QStringLiteral("select count(*) from ReadyToPrint")), 4);
    QCOMPARE(f.Count(QStringLiteral("select count(*) from OrdersDetails where isPrinted = 1")), 0);
    // The cycle stopped at the first order instead of failing every other one, and handed the
    // connection over at once.
    QCOMPARE(f.Log.Lines.filter(QStringLiteral("Failed to print Order")).size(), 1);
    QCOMPARE(f.Keeper.Disconnections, 1);

    // The next cycle reconnects and prints the other orders; 1001's tickets had printed and are
    // not printed again, yet the order is marked and dequeued.
    f.Printer.Tickets.clear();
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.Count(QStringLiteral("select count(*) from ReadyToPrint")), 1);
    QCOMPARE(f.Count(QStringLiteral("select count(*) from OrdersDetails where isPrinted = 0")), 1);
    // Three tickets: 1002's Grill and Bar and 1003's Pastry; 1001 prints nothing new.
    QCOMPARE(f.Printer.Tickets.size(), 3);
    // Each of 1001's three stations is found already printed.
    QCOMPARE(f.Log.Lines.filter(QStringLiteral("Order #1001 already printed on")).size(), 3);
  }
};

QTEST_GUILESS_MAIN(TPrintCycleTest)
#include "tst_printcycle.moc"
