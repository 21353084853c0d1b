// The print cycle against a real database (SQLite, and PostgreSQL through ODBC where the server
// matters), with a report and a printer that record the tickets.
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>
#include <future>
#include <mutex>
#include <thread>

#include "PrintDoubles.h"
#include "engine/PrintCycle.h"
#include "engine/PrintInterfaces.h"
#include "engine/TicketData.h"
#include "support/TestDatabase.h"

Q_DECLARE_METATYPE(TTestDatabase::TSchema)

namespace {

class TVoidStepDouble final : public IVoidStep {
 public:
  void ProcessVoidedItems(TCycleContext&) override {
    ++Runs;
    if (Fail) throw EDatabaseError(QStringLiteral("void list unreadable"));
  }
  int VoidsNotedInLastRun() const override { return 0; }
  int Runs = 0;
  bool Fail = false;
};

using TSchema = TTestDatabase::TSchema;

struct TFixture {
  explicit TFixture(TTestDatabase::TKind kind = TTestDatabase::TKind::Sqlite,
                    TSchema schema = TSchema::Rich)
      : TFixture(TTestDatabase::Create(kind, true, schema), schema) {}
  // A second program on the same database, with a journal of its own.
  TFixture(std::shared_ptr<TTestDatabase> db, TSchema schema)
      : Db(std::move(db)), Schema(schema), Statements(Connection), Keeper(Connection, Log) {
    Connection.SetTarget(Db->Target());
    Restart();
  }
  // A terminal's new order line; the rich fixture's lines carry their key, the minimal one's
  // get theirs from the table or have none.
  QString NewLine(qint64 masterId, qint64 itemId, const QString& name, const QString& secondName,
                  const QString& remarks, int quantity) {
    const QString values = QStringLiteral("1, 1, 1, %1, %2, '%3', '%4', '%5', 1, %6, 0")
                               .arg(masterId)
                               .arg(itemId)
                               .arg(name, secondName, remarks)
                               .arg(quantity);
    if (Schema == TSchema::Minimal) {
      return QStringLiteral(
                 "insert into OrdersDetails (Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, "
                 "Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, Item_QTY, "
                 "isPrinted) values (%1);\n")
          .arg(values);
    }
    return QStringLiteral(
               "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, "
               "Master_ID, Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, "
               "Item_QTY, isPrinted) values (%1, %2);\n")
        .arg(++LastDetail)
        .arg(values);
  }
  // What a restart of the program keeps: the database and the journal's file.
  void Restart() {
    Cycle.reset();
    Journal = std::make_unique<TPrintJournal>(TPrintJournal::FileIn(State.path()));
    Cycle = std::make_unique<TPrintCycle>(
        TPrintCycle::TCollaborators{
            Connection, Statements, Log, Keeper, Voids, Report, Printer, *Journal,
            [] {
              return TOutletIdentity{QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("1")};
            }},
        QStringLiteral("/opt/marjola"));
  }
  int Count(const QString& sql) const { return Db->Scalar(sql).toInt(); }
  QStringList TicketsOf(const QString& printer) const {
    QStringList texts;
    for (const TTicket& ticket : Printer.Tickets) {
      if (ticket.Printer == printer) texts << ticket.Texts.join(QLatin1Char('|'));
    }
    return texts;
  }
  int QueuedOfOutlet() const {
    return Count(QStringLiteral("select count(*) from ReadyToPrint where Customer_ID = 1"));
  }

  QTemporaryDir State;
  std::shared_ptr<TTestDatabase> Db;
  TSchema Schema;
  qint64 LastDetail = 10;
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
  void WriteLater(const QString& sql) {
    FThread = std::thread([this, sql] {
      try {
        TAdoConnection connection;
        connection.SetTarget(FTarget);
        connection.Open();
        QSqlQuery query(connection.Database());
        for (const QString& statement : SplitSqlScript(sql)) {
          if (!query.exec(statement)) FError = query.lastError().text();
        }
      } catch (const std::exception& error) {
        FError = QString::fromUtf8(error.what());
      }
    });
  }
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
  // The team's fixture and the data contract's minimal schema, on both backends: the line key is
  // what the database has (SQLite's rowid where nothing is declared; none on a server).
  void printsEveryQueuedOrderOfTheOutlet_data() {
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<TSchema>("schema");
    QTest::addColumn<QString>("keyNote");
    const QString noKey = QStringLiteral(
        "OrdersDetails has no single-column key: set LineKeyColumn to print lines added during "
        "printing on their own ticket");
    QTest::newRow("SQLite, Detail_ID")
        << false << TSchema::Rich
        << QStringLiteral("Order lines are told apart by OrdersDetails.Detail_ID (primary key)");
    QTest::newRow("SQLite, minimal")
        << false << TSchema::Minimal
        << QStringLiteral("Order lines are told apart by OrdersDetails.rowid (rowid)");
    QTest::newRow("PostgreSQL, Detail_ID")
        << true << TSchema::Rich
        << QStringLiteral("Order lines are told apart by OrdersDetails.detail_id (primary key)");
    QTest::newRow("PostgreSQL, minimal") << true << TSchema::Minimal << noKey;
  }
  void printsEveryQueuedOrderOfTheOutlet() {
    QFETCH(bool, postgres);
    QFETCH(TSchema, schema);
    QFETCH(QString, keyNote);
    if (postgres) MARJOLA_REQUIRE_POSTGRES();
    TFixture f(postgres ? TTestDatabase::TKind::Postgres : TTestDatabase::TKind::Sqlite, schema);
    QSignalSpy finished(f.Cycle.get(), &TPrintCycle::CycleFinished);
    f.Cycle->CheckAndPrint();

    QCOMPARE(f.Log.Lines,
             (QStringList{keyNote, QStringLiteral("Found 3 pending orders."),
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
    QCOMPARE(f.Report.Loads.first(),
             QStringLiteral("/opt/marjola/Reports/en/rep_KitchenOrder.fr3"));

    // Every line is marked, the bread basket of no station too; the other outlet is untouched.
    QCOMPARE(f.Count(QStringLiteral("select count(*) from OrdersDetails where isPrinted = 0")), 1);
    QCOMPARE(f.Count(QStringLiteral("select count(*) from ReadyToPrint")), 1);
    QCOMPARE(f.Count(QStringLiteral("select RTP_ID from ReadyToPrint")), 4);
    QCOMPARE(f.Voids.Runs, 1);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0), (QVariantList{true, true}));

    // Nothing is left: the next cycle writes nothing and changes nothing.
    f.Log.Lines.clear();
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.Log.Lines, QStringList{});
    QCOMPARE(f.Voids.Runs, 2);
    QCOMPARE(finished.at(1), (QVariantList{true, false}));
  }

  // The queue's orders go in one batch: the ledger notes all their tickets before the first is
  // sent, and the printers take them in waves, side by side, never two at once on one printer
  // (a network printer takes one connection at a time).
  void aBatchIsNotedFirstAndEachPrinterTakesOneTicketAtATime() {
    TFixture f;
    QMutex mutex;
    QHash<QString, int> busy;
    int mostOnOnePrinter = 0;
    int mostTogether = 0;
    qsizetype notedBeforeTheFirst = -1;
    f.Printer.OnPrint = [&](const QString& printer) {
      {
        QMutexLocker lock(&mutex);
        // The cycle's own thread waits for the first ticket of a wave; the ledger is its own.
        if (notedBeforeTheFirst < 0 && QThread::currentThread() == thread())
          notedBeforeTheFirst = f.Journal->Submitted().size();
        mostOnOnePrinter = std::max(mostOnOnePrinter, ++busy[printer]);
        int together = 0;
        for (const int count : std::as_const(busy)) together += count;
        mostTogether = std::max(mostTogether, together);
      }
      QThread::msleep(50);
      QMutexLocker lock(&mutex);
      --busy[printer];
    };
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.Printer.Tickets.size(), 6);
    QCOMPARE(notedBeforeTheFirst, 6);
    QCOMPARE(mostOnOnePrinter, 1);
    QVERIFY(mostTogether > 1);
    QVERIFY(f.Journal->Submitted().isEmpty());
    QCOMPARE(f.Count(QStringLiteral("select count(*) from ReadyToPrint")), 1);
  }

  // What a printer notes about a ticket (characters it could not print) follows the ticket's own
  // line, once per ticket.
  void aPrintersNoteFollowsTheTicketsLine() {
    TFixture f;
    const QString note =
        QStringLiteral("Printer Bar: a character printed as \"?\", code page cp437 lacks it: X");
    f.Printer.Notes.insert(QStringLiteral("Bar"), note);
    f.Cycle->CheckAndPrint();
    const qsizetype bar =
        f.Log.Lines.indexOf(QStringLiteral("Printing Order #1001 Using Printer: Bar"));
    QVERIFY2(bar >= 0, qPrintable(f.Log.Lines.join(u'\n')));
    QCOMPARE(f.Log.Lines.mid(bar, 3),
             (QStringList{QStringLiteral("Printing Order #1001 Using Printer: Bar"), note,
                          QStringLiteral("Printing Order #1001 Using Printer: Pastry")}));
    QCOMPARE(f.Log.Lines.count(note), 2);
  }

  // OrdersDetails as restaurants' databases declare it: the key found in the catalog, whatever
  // its name and integer type, or none. Every queued order prints, each line once, and a line a
  // second connection adds while the first ticket prints comes once, on a ticket of its own.
  void printsOnTheDatabasesItMeets_data() {
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<QString>("columns");
    QTest::addColumn<QString>("numbered");
    QTest::addColumn<QString>("keyNote");
    const QString noKey = QStringLiteral("OrdersDetails has no single-column key");
    const auto key = [](const char* column, const char* source) {
      return QStringLiteral("Order lines are told apart by OrdersDetails.%1 (%2)")
          .arg(QLatin1String(column), QLatin1String(source));
    };
    const struct {
      const char* Name;
      bool Postgres;
      const char* Columns;
      const char* Numbered;
      QString Note;
    } rows[] = {
        {"SQLite, no key declared (rowid)", false, "", "", key("rowid", "rowid")},
        {"SQLite, integer primary key", false, "Detail_ID integer primary key,", "",
         key("Detail_ID", "primary key")},
        {"SQLite, autoincrement", false, "Line_ID integer primary key autoincrement,", "",
         key("Line_ID", "primary key")},
        {"SQLite, Line_No int primary key", false, "Line_No int not null primary key,", "Line_No",
         key("Line_No", "primary key")},
        {"SQLite, unique key", false, "Line_Ref bigint not null unique,", "Line_Ref",
         key("Line_Ref", "unique key")},
        {"SQLite, composite key without rowid", false,
         "Line_Seq int not null, primary key (Master_ID, Line_Seq),", "Line_Seq", noKey},
        {"PostgreSQL, minimal", true, "", "", noKey},
        {"PostgreSQL, serial", true, "Detail_ID serial primary key,", "",
         key("detail_id", "primary key")},
        {"PostgreSQL, bigserial", true, "Line_ID bigserial primary key,", "",
         key("line_id", "primary key")},
        {"PostgreSQL, identity column", true, "Line_ID int generated always as identity,", "",
         key("line_id", "identity column")},
        {"PostgreSQL, Line_No int primary key", true, "Line_No int primary key,", "Line_No",
         key("line_no", "primary key")},
        {"PostgreSQL, smallint unique key", true, "Line_Ref smallint not null unique,", "Line_Ref",
         key("line_ref", "unique key")},
        {"PostgreSQL, composite key", true,
         "Line_Seq int not null, primary key (Master_ID, Line_Seq),", "Line_Seq", noKey},
    };
    for (const auto& row : rows) {
      QTest::newRow(row.Name) << row.Postgres << QString::fromLatin1(row.Columns)
                              << QString::fromLatin1(row.Numbered) << row.Note;
    }
  }
  void printsOnTheDatabasesItMeets() {
    QFETCH(bool, postgres);
    QFETCH(QString, columns);
    QFETCH(QString, numbered);
    QFETCH(QString, keyNote);
    if (postgres) MARJOLA_REQUIRE_POSTGRES();
    auto db = TTestDatabase::Create(
        postgres ? TTestDatabase::TKind::Postgres : TTestDatabase::TKind::Sqlite, false,
        TSchema::Minimal);
    // The key columns go first; the composite one names Master_ID, so it goes last.
    const bool trailing = columns.contains(QLatin1String("primary key ("));
    const QString table =
        QStringLiteral(
            "create table OrdersDetails (%1 Customer_ID bigint, Restaurant_ID bigint, Outlet_ID "
            "bigint, Master_ID bigint not null, Item_ID bigint, Displayed_Name_PL %2, "
            "Displayed_Name_SL %2, Remarks %2, Category_ID bigint, Item_QTY int, isPrinted %3 "
            "default 0%4)%5")
            .arg(trailing ? QString() : columns,
                 postgres ? QStringLiteral("text") : QStringLiteral("nvarchar"),
                 postgres ? QStringLiteral("smallint") : QStringLiteral("bit"),
                 trailing ? QStringLiteral(", ") + columns.chopped(1) : QString(),
                 trailing && !postgres ? QStringLiteral(" without rowid") : QString());
    db->Exec(QStringLiteral(
                 "drop view OrdersDetailsStationsView;\ndrop table OrdersDetails;\n%1;\n"
                 "create view OrdersDetailsStationsView as select Master_ID, Item_ID, "
                 "Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, Item_QTY, isPrinted "
                 "from OrdersDetails;")
                 .arg(table));
    QString seed;
    {
      QFile file(FixturePath(QStringLiteral("seed.sql")));
      QVERIFY(file.open(QIODevice::ReadOnly));
      seed = WithoutDetailKeys(QString::fromUtf8(file.readAll()));
    }
    // A key the table does not number itself is numbered here, as a terminal would.
    int next = 0;
    const auto number = [&](const QString& sql) {
      if (numbered.isEmpty()) return sql;
      QStringList lines = sql.split(QLatin1Char('\n'));
      for (QString& line : lines) {
        if (!line.startsWith(QLatin1String("insert into OrdersDetails ("))) continue;
        line.replace(QLatin1String("insert into OrdersDetails ("),
                     QStringLiteral("insert into OrdersDetails (%1, ").arg(numbered));
        line.replace(QLatin1String(" values ("), QStringLiteral(" values (%1, ").arg(++next));
      }
      return lines.join(QLatin1Char('\n'));
    };
    db->Exec(number(seed));
    db->Exec(QStringLiteral("delete from ReadyToPrint where RTP_ID in (2, 3);"));

    TFixture f(std::move(db), TSchema::Minimal);
    TTerminal terminal(f.Db->Target());
    std::atomic<bool> written = false;
    const QString write =
        number(f.NewLine(1001, 101, QStringLiteral("Mixed Grill"), QStringLiteral("x"), QString(),
                         1)) +
        QStringLiteral(
            "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, "
            "Outlet_ID) values (6, 1001, 1, 1, 1);");
    f.Printer.OnPrint = [&](const QString& printer) {
      if (printer != QLatin1String("Grill") || written.exchange(true)) return;
      terminal.WriteLater(write);
      if (postgres) terminal.Join();
    };
    for (int cycle = 0; cycle < 3; ++cycle) {
      f.Cycle->CheckAndPrint();
      QCOMPARE(terminal.Join(), QString());
    }
    QVERIFY2(f.Log.Lines.first().startsWith(keyNote), qPrintable(f.Log.Lines.first()));
    QCOMPARE(f.Log.Lines.filter(QStringLiteral("Failed")), QStringList{});
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")),
             (QStringList{
                 QStringLiteral("Seq:17|Mezze Platter x1|Mixed Grill x3|Mixed Grill x1 [no onion]"),
                 QStringLiteral("Seq:17|Mixed Grill x1")}));
    QCOMPARE(f.TicketsOf(QStringLiteral("Bar")),
             QStringList{QStringLiteral("Seq:17|Lemon Mint x2")});
    QCOMPARE(f.TicketsOf(QStringLiteral("Pastry")),
             QStringList{QStringLiteral("Seq:17|Mezze Platter x1")});
    QCOMPARE(f.QueuedOfOutlet(), 0);
    QCOMPARE(f.Count(QStringLiteral("select count(*) from OrdersDetails where Master_ID = 1001 "
                                    "and isPrinted = 0")),
             0);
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
    QVERIFY(!f.Log.Lines.join(QLatin1Char('\n')).contains(QLatin1String("#1003")));
    QCOMPARE(f.Log.Lines.filter(QStringLiteral("Order #1001 Using Printer: Grill")).size(), 1);
    QCOMPARE(f.TicketsOf(QStringLiteral("Bar")).last(),
             QStringLiteral("Seq:|Turkish Coffee x1 [medium sugar]"));
    QCOMPARE(f.Count(QStringLiteral("select count(*) from ReadyToPrint where Customer_ID = 1")), 0);
  }

  void aFailingStationRetriesAloneUntilItPrints_data() {
    QTest::addColumn<bool>("restart");
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<TSchema>("schema");
    QTest::newRow("same run") << false << false << TSchema::Rich;
    QTest::newRow("restarted between failure and recovery") << true << false << TSchema::Rich;
    QTest::newRow("restarted, minimal schema") << true << false << TSchema::Minimal;
    QTest::newRow("restarted, minimal schema without a key") << true << true << TSchema::Minimal;
  }
  void aFailingStationRetriesAloneUntilItPrints() {
    QFETCH(bool, restart);
    QFETCH(bool, postgres);
    QFETCH(TSchema, schema);
    if (postgres) MARJOLA_REQUIRE_POSTGRES();
    TFixture f(postgres ? TTestDatabase::TKind::Postgres : TTestDatabase::TKind::Sqlite, schema);
    f.Printer.FailingPrinters = {QStringLiteral("Bar")};
    f.Printer.FailOnce = false;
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
    QCOMPARE(f.Log.Lines.filter(QStringLiteral("Order #1001 already printed on Grill")).size(), 2);
    // The first order waited for Bar; 1002 in the same cycle failed at once, without a wait.
    QCOMPARE(f.Printer.Attempts, 5 + 1 + 1);
    QCOMPARE(f.QueuedOfOutlet(), 2);
    QCOMPARE(f.Count(QStringLiteral("select count(*) from OrdersDetails where isPrinted = 1")), 1);
    QVERIFY(!f.Connection.InTransaction());

    if (restart) f.Restart();
    f.Printer.FailingPrinters.clear();
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")).size(), 2);
    QCOMPARE(f.TicketsOf(QStringLiteral("Pastry")).size(), 2);
    QCOMPARE(f.TicketsOf(QStringLiteral("Bar")),
             (QStringList{QStringLiteral("Seq:17|Lemon Mint x2"),
                          QStringLiteral("Seq:18|Turkish Coffee x1 [medium sugar]")}));
    QCOMPARE(f.QueuedOfOutlet(), 0);
    QCOMPARE(f.Count(QStringLiteral("select count(*) from OrdersDetails where isPrinted = 0")), 1);
  }

  // A database restored from a backup (or another one) reuses order numbers and line keys: what
  // the journal holds for the old order 1001 does not make the new 1001's dishes "printed".
  void aRestoredDatabaseReusingOrderNumbersPrintsItsNewOrders() {
    TFixture f;
    f.Printer.FailingPrinters = {QStringLiteral("Bar")};
    f.Printer.FailOnce = false;
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")).size(), 2);
    // The restore: order 1001 is now another order, opened later, with the same dishes and keys.
    f.Db->Exec(QStringLiteral(
        "update OrdersMaster set Open_DateTime = '2026-12-13 12:30:00' where Master_ID = 1001;"));
    f.Printer.FailingPrinters.clear();
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")).size(), 3);
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")).last(),
             QStringLiteral("Seq:17|Mezze Platter x1|Mixed Grill x3|Mixed Grill x1 [no onion]"));
    QCOMPARE(f.QueuedOfOutlet(), 0);
  }

  // Entries older than the retention days go only once their order left the queue: a ticket of
  // an order that waits for another station longer than that is not printed again.
  void oldTicketsOfPendingOrdersAreKept() {
    TFixture f;
    f.Printer.FailingPrinters = {QStringLiteral("Bar")};
    f.Printer.FailOnce = false;
    f.Cycle->CheckAndPrint();
    // Ages every entry past the retention days; answers how many there are.
    const auto age = [&]() -> int {
      QSqlDatabase journal =
          QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("ager"));
      journal.setDatabaseName(f.Journal->FileName());
      QSqlQuery query(journal.open() ? journal : QSqlDatabase());
      query.exec(QStringLiteral("update Tickets set PrintedAt = '2026-01-01T00:00:00.000Z'"));
      const int count = query.exec(QStringLiteral("select count(*) from Tickets")) && query.next()
                            ? query.value(0).toInt()
                            : -1;
      query.finish();
      journal.close();
      return count;
    };
    QCOMPARE(age(), 4);
    f.Restart();
    f.Cycle->CheckAndPrint();  // Bar still fails; the purge keeps the queued orders' tickets
    QSqlDatabase::removeDatabase(QStringLiteral("ager"));
    QCOMPARE(age(), 3);
    QSqlDatabase::removeDatabase(QStringLiteral("ager"));
    f.Restart();
    f.Printer.FailingPrinters.clear();
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")).size(), 2);
    QCOMPARE(f.TicketsOf(QStringLiteral("Pastry")).size(), 2);
    QCOMPARE(f.TicketsOf(QStringLiteral("Bar")).size(), 2);
    QCOMPARE(f.QueuedOfOutlet(), 0);
  }

  // Two printing servers for one outlet (an old and a new PC, the service beside the desktop
  // program): one prints, the other says who does and stands by, and takes over when the first
  // one's claim ends with its connection or its process.
  void oneServerPrintsPerOutlet_data() {
    QTest::addColumn<bool>("postgres");
    QTest::newRow("embedded SQLite") << false;
    QTest::newRow("PostgreSQL") << true;
  }
  void oneServerPrintsPerOutlet() {
    QFETCH(bool, postgres);
    if (postgres) MARJOLA_REQUIRE_POSTGRES();
    auto first = std::make_unique<TFixture>(postgres ? TTestDatabase::TKind::Postgres
                                                     : TTestDatabase::TKind::Sqlite);
    TFixture second(first->Db, first->Schema);
    first->Cycle->CheckAndPrint();
    second.Cycle->CheckAndPrint();
    second.Cycle->CheckAndPrint();
    QCOMPARE(first->Printer.Tickets.size(), 6);
    QCOMPARE(second.Printer.Tickets.size(), 0);
    const QString standby =
        QStringLiteral("Another printing server (%1) prints for this outlet; standing by")
            .arg(TOutletClaim::ThisProgram());
    QCOMPARE(second.Log.Lines.filter(QStringLiteral("standing by")), QStringList{standby});

    // A new order comes while the first one is gone without a word (its connection and claim
    // end with it): the second one takes the claim, waits until a ticket the first one may
    // still have been sending has ended, and prints it with the banner (the first one may have
    // printed it; this one's ledger does not know).
    first->Db->Exec(QStringLiteral(
        "update OrdersDetails set isPrinted = 0 where Master_ID = 1003;\n"
        "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, Outlet_ID) "
        "values (7, 1003, 1, 1, 1);"));
    first->Cycle.reset();
    first->Connection.Close();
    second.Report.TemplateObjects.insert(QStringLiteral("Mem_Reprint"), {true, QString(), false});
    second.Cycle->CheckAndPrint();
    QVERIFY(second.Log.Lines.contains(
        QStringLiteral("This printing server took the outlet over from another; it prints in 10 "
                       "cycles, when the other's last ticket has ended")));
    QCOMPARE(second.Printer.Tickets.size(), 0);
    int cycles = 1;
    while (second.Printer.Tickets.isEmpty() && cycles < 20) {
      second.Cycle->CheckAndPrint();
      ++cycles;
    }
    QCOMPARE(cycles, 11);
    QVERIFY(second.Log.Lines.contains(
        QStringLiteral("No other printing server prints for this outlet any more; printing here")));
    QCOMPARE(
        second.TicketsOf(QStringLiteral("Pastry")),
        QStringList{QStringLiteral(
            "Seq:19|Kunafa x3|Mem_Reprint=*** RESENT - an earlier copy may be incomplete ***")});
    QCOMPARE(second.QueuedOfOutlet(), 0);
  }

  // No journal, no printing: while it cannot be written nothing new prints, and a ticket that
  // printed while it could not take the entry is not printed again when it can.
  void withoutAWritableJournalNothingNewPrints() {
    TFixture f;
    f.Db->Exec(QStringLiteral("delete from ReadyToPrint where RTP_ID in (2, 3);"));
    // Another writer holds the journal from the moment the first ticket prints (on whatever
    // thread waits for the printer), until the test lets go.
    std::promise<bool> lockTaken;
    std::promise<void> letGo;
    std::thread blocker;
    const auto release = qScopeGuard([&] {
      if (!blocker.joinable()) return;
      letGo.set_value();
      blocker.join();
    });
    bool locked = false;
    // Tickets of several stations are waited for at once: the first one starts the blocker, the
    // others wait until it holds the journal.
    std::once_flag started;
    f.Printer.OnPrint = [&](const QString&) {
      std::call_once(started, [&] {
        blocker = std::thread([&, file = f.Journal->FileName()] {
          {
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("blocker"));
            db.setDatabaseName(file);
            QSqlQuery lock(db);
            lockTaken.set_value(db.open() && lock.exec(QStringLiteral("begin exclusive")));
            letGo.get_future().wait();
            lock.exec(QStringLiteral("rollback"));
            lock.finish();
            db.close();
          }
          QSqlDatabase::removeDatabase(QStringLiteral("blocker"));
        });
        locked = lockTaken.get_future().get();
      });
    };
    QSignalSpy journal(f.Cycle.get(), &TPrintCycle::JournalChecked);
    f.Cycle->CheckAndPrint();
    QVERIFY(locked);
    QCOMPARE(f.Printer.Tickets.size(), 3);
    QCOMPARE(f.QueuedOfOutlet(), 1);
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.Printer.Tickets.size(), 3);
    QCOMPARE(journal.size(), 1);
    QVERIFY(journal.at(0).at(0).toString().contains(QLatin1String("cannot be written")));
    QCOMPARE(f.Log.Lines.filter(QStringLiteral("nothing new prints until it can")).size(), 1);

    letGo.set_value();
    blocker.join();
    f.Cycle->CheckAndPrint();
    QCOMPARE(journal.size(), 2);
    QCOMPARE(journal.at(1).at(0).toString(), QString());
    QCOMPARE(f.Printer.Tickets.size(), 3);
    QCOMPARE(f.QueuedOfOutlet(), 0);
    QCOMPARE(f.Log.Lines.filter(QStringLiteral("already printed on")).size(), 3);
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
                             << "Order #1001 on Grill: the printer no longer knows the job sent "
                                "before the program ended; it goes again, marked RESENT";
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
    earlier.LineKeys = {1, 2, 3, 4, 5, 6};
    earlier.QueueKey = 1;
    TTicketDataSet lines(QStringLiteral("repDS_KitchenOrders"));
    const QString grill = QStringLiteral("مشاوي مشكلة");
    lines.Assign({{QStringLiteral("Displayed_Name_PL"), TColumnType::Text},
                  {QStringLiteral("Displayed_Name_SL"), TColumnType::Text},
                  {QStringLiteral("Remarks"), TColumnType::Text},
                  {QStringLiteral("QTY"), TColumnType::Int}},
                 {{QStringLiteral("Mezze Platter"), QStringLiteral("صحن مازة"), QString(), 1},
                  {QStringLiteral("Mixed Grill"), grill, QString(), 3},
                  {QStringLiteral("Mixed Grill"), grill, QStringLiteral("no onion"), 1}});
    earlier.Content = {{QStringLiteral("lines"), lines.ToJson()}};
    f.Journal->NoteSubmitted(earlier, QStringLiteral("job-7"));
    f.Restart();
    f.Printer.EarlierJobs.insert(QStringLiteral("job-7"), QStringLiteral("unreachable"));

    // While the printer cannot say, that ticket is held and the order stays queued.
    f.Cycle->CheckAndPrint();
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
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")).size(), grillTickets);
    QCOMPARE(f.TicketsOf(QStringLiteral("Bar")).size(), 2);
    QCOMPARE(f.QueuedOfOutlet(), 0);
    QVERIFY(!f.Journal->AnySubmitted());
    // Printed once either way, and known to the journal for reprints.
    QCOMPARE(f.Journal->TicketsOf(TTicketKind::Order, 1001, QStringLiteral("Grill")).size(), 1);
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")).size(), grillTickets);
  }

  // A printer that takes a ticket but never confirms it (or a run killed while it was sent):
  // the ticket goes again once, with the RESENT banner at its top. A copy sent again that is not
  // confirmed either counts as printed and the operator is told: never a third copy.
  void anUnconfirmedTicketGoesAgainOnceWithTheBanner_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("confirmedAgain");
    QTest::newRow("no answer, then printed") << "unconfirmed" << true;
    QTest::newRow("no answer twice") << "unconfirmed" << false;
    QTest::newRow("run killed while sending") << "killed" << true;
  }
  void anUnconfirmedTicketGoesAgainOnceWithTheBanner() {
    QFETCH(QString, how);
    QFETCH(bool, confirmedAgain);
    TFixture f;
    const QString banner = QStringLiteral(
        "Mem_Reprint=*** RESENT - an earlier copy may be "
        "incomplete ***");
    f.Report.TemplateObjects[QStringLiteral("Mem_Reprint")] = {true, QString(), false};
    const QString grill = QStringLiteral("Grill");
    if (how == QLatin1String("killed")) {
      // The run noted 1001's Grill ticket and died before the printer's answer.
      TJournalEntry sending = PrintedTicketEntry(TTicketKind::Order, 1001, grill);
      sending.LineKeys = {1, 2, 3, 4, 5, 6};
      sending.QueueKey = 1;
      TTicketDataSet lines(QStringLiteral("repDS_KitchenOrders"));
      lines.Assign({{QStringLiteral("Displayed_Name_PL"), TColumnType::Text},
                    {QStringLiteral("Displayed_Name_SL"), TColumnType::Text},
                    {QStringLiteral("Remarks"), TColumnType::Text},
                    {QStringLiteral("QTY"), TColumnType::Int}},
                   {{QStringLiteral("Mixed Grill"), QStringLiteral("مشاوي مشكلة"), QString(), 3}});
      sending.Content = {{QStringLiteral("lines"), lines.ToJson()}};
      f.Journal->NoteSending({&sending});
      f.Restart();
    } else {
      f.Printer.UnconfirmingPrinters = {grill};
      f.Cycle->CheckAndPrint();
      QVERIFY(!f.TicketsOf(grill).isEmpty());
      QVERIFY(f.QueuedOfOutlet() > 0);
    }
    // Order 1001 (Seq 17) is followed; the other orders' Grill tickets go their own way.
    const auto order1001 = [&] {
      return f.TicketsOf(grill).filter(QRegularExpression(QStringLiteral("^Seq:17\\|")));
    };
    const qsizetype first = order1001().size();
    QCOMPARE(first, how == QLatin1String("killed") ? 0 : 1);
    if (confirmedAgain) f.Printer.UnconfirmingPrinters.clear();
    f.Cycle->CheckAndPrint();
    const QStringList tickets = order1001();
    QCOMPARE(tickets.size(), first + 1);
    QVERIFY(!tickets.first().contains(banner) || how == QLatin1String("killed"));
    QVERIFY(tickets.last().contains(banner));
    QCOMPARE(f.Count(QStringLiteral("select count(*) from ReadyToPrint where Master_ID = 1001")),
             0);
    QCOMPARE(f.Log.Lines.filter(QStringLiteral("was not confirmed either")).isEmpty(),
             confirmedAgain);
    // Nothing goes a third time.
    f.Cycle->CheckAndPrint();
    QCOMPARE(order1001(), tickets);
    QCOMPARE(f.TicketsOf(QStringLiteral("Bar")).filter(QStringLiteral("Seq:17|")).size(), 1);
  }

  // No transaction is open while a printer works: a terminal without a busy time-out writes to
  // the embedded database while a ticket is stuck in the printer.
  void aTerminalWritesWhileAPrinterIsStuck() {
    TFixture f;
    QString terminal = QStringLiteral("not tried");
    f.Printer.OnPrint = [&](const QString& printer) {
      if (printer != QLatin1String("Grill") || terminal != QLatin1String("not tried")) return;
      const QString name = QStringLiteral("terminal");
      {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(f.Db->Target().Source);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
        QSqlQuery query(db);
        terminal = db.open() && query.exec(f.NewLine(1001, 101, QStringLiteral("Lamb Chops"),
                                                     QStringLiteral("ريش"), QString(), 1)
                                               .chopped(2))
                       ? QString()
                       : query.lastError().text() + db.lastError().text();
      }
      QSqlDatabase::removeDatabase(name);
    };
    f.Cycle->CheckAndPrint();
    QCOMPARE(terminal, QString());
    // The new line prints once, on a ticket of its own.
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.Count(QStringLiteral(
                 "select count(*) from OrdersDetails where isPrinted = 0 and Customer_ID = 1")),
             0);
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")).filter(QStringLiteral("Lamb Chops")).size(), 1);
  }

  void aLineAddedWhileTheOrderPrintsPrintsOnceOnATicketOfItsOwn_data() {
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<TSchema>("schema");
    QTest::newRow("embedded SQLite") << false << TSchema::Rich;
    QTest::newRow("embedded SQLite, minimal schema") << false << TSchema::Minimal;
    QTest::newRow("PostgreSQL") << true << TSchema::Rich;
    QTest::newRow("PostgreSQL, minimal schema without a key") << true << TSchema::Minimal;
  }
  void aLineAddedWhileTheOrderPrintsPrintsOnceOnATicketOfItsOwn() {
    QFETCH(bool, postgres);
    QFETCH(TSchema, schema);
    if (postgres) MARJOLA_REQUIRE_POSTGRES();
    TFixture f(postgres ? TTestDatabase::TKind::Postgres : TTestDatabase::TKind::Sqlite, schema);
    f.Db->Exec(QStringLiteral("delete from ReadyToPrint where RTP_ID in (2, 3);"));
    // While Grill prints 1001, a terminal adds a second grill line and queues the order again.
    // A server takes the write at once; the embedded database makes the terminal wait for the
    // order's commit.
    TTerminal terminal(f.Db->Target());
    std::atomic<bool> written = false;
    const QString write =
        f.NewLine(1001, 101, QStringLiteral("Mixed Grill"), QStringLiteral("x"), QString(), 1) +
        QStringLiteral(
            "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, "
            "Outlet_ID) values (6, 1001, 1, 1, 1);");
    f.Printer.OnPrint = [&](const QString& printer) {
      if (printer != QLatin1String("Grill") || written.exchange(true)) return;
      terminal.WriteLater(write);
      if (postgres) terminal.Join();
    };
    f.Cycle->CheckAndPrint();
    QCOMPARE(terminal.Join(), QString());
    f.Cycle->CheckAndPrint();

    // The new line was on no ticket when the first one printed: it prints once, alone.
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")),
             (QStringList{
                 QStringLiteral("Seq:17|Mezze Platter x1|Mixed Grill x3|Mixed Grill x1 [no onion]"),
                 QStringLiteral("Seq:17|Mixed Grill x1")}));
    QCOMPARE(f.TicketsOf(QStringLiteral("Bar")).size(), 1);
    QCOMPARE(f.QueuedOfOutlet(), 0);
    QCOMPARE(f.Count(QStringLiteral("select count(*) from OrdersDetails where Master_ID = 1001 "
                                    "and isPrinted = 0")),
             0);
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")).size(), 2);
  }

  // A terminal changes a line's quantity and remarks while its tickets print: the line is not
  // marked with what no ticket carried; the change prints, saying so, and then it is marked.
  void aLineEditedWhileTheOrderPrintsPrintsWhatChanged_data() {
    QTest::addColumn<TSchema>("schema");
    QTest::newRow("PostgreSQL, line key") << TSchema::Rich;
    QTest::newRow("PostgreSQL, no line key") << TSchema::Minimal;
  }
  void aLineEditedWhileTheOrderPrintsPrintsWhatChanged() {
    QFETCH(TSchema, schema);
    MARJOLA_REQUIRE_POSTGRES();
    TFixture f(TTestDatabase::TKind::Postgres, schema);
    f.Report.TemplateObjects.insert(QStringLiteral("Mem_Reprint"), {true, QString(), false});
    f.Db->Exec(QStringLiteral("delete from ReadyToPrint where RTP_ID in (2, 3);"));
    TTerminal terminal(f.Db->Target());
    std::atomic<bool> written = false;
    f.Printer.OnPrint = [&](const QString& printer) {
      if (printer != QLatin1String("Grill") || written.exchange(true)) return;
      terminal.WriteLater(QStringLiteral(
          "update OrdersDetails set Item_QTY = 5, Remarks = 'EXTRA SPICY' where Master_ID = 1001 "
          "and Displayed_Name_PL = 'Mezze Platter';"));
      terminal.Join();
    };
    f.Cycle->CheckAndPrint();
    QCOMPARE(terminal.Join(), QString());

    const QString changed = QStringLiteral(
        "Seq:17|Mezze Platter x5 [EXTRA SPICY]|Mem_Reprint=*** CHANGED: 5 x Mezze Platter, EXTRA "
        "SPICY ***");
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")),
             (QStringList{
                 QStringLiteral("Seq:17|Mezze Platter x1|Mixed Grill x3|Mixed Grill x1 [no onion]"),
                 changed}));
    QCOMPARE(f.TicketsOf(QStringLiteral("Pastry")),
             (QStringList{QStringLiteral("Seq:17|Mezze Platter x1"), changed}));
    QCOMPARE(f.TicketsOf(QStringLiteral("Bar")).size(), 1);
    QCOMPARE(f.QueuedOfOutlet(), 0);
    QCOMPARE(f.Count(QStringLiteral("select count(*) from OrdersDetails where Master_ID = 1001 "
                                    "and isPrinted = 0")),
             0);
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")).size(), 2);
  }

  void anEqualLineAddedAfterAFailurePrintsOnATicketOfItsOwn_data() {
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<TSchema>("schema");
    QTest::newRow("SQLite") << false << TSchema::Rich;
    QTest::newRow("PostgreSQL, minimal schema without a key") << true << TSchema::Minimal;
  }
  void anEqualLineAddedAfterAFailurePrintsOnATicketOfItsOwn() {
    QFETCH(bool, postgres);
    QFETCH(TSchema, schema);
    if (postgres) MARJOLA_REQUIRE_POSTGRES();
    TFixture f(postgres ? TTestDatabase::TKind::Postgres : TTestDatabase::TKind::Sqlite, schema);
    f.Printer.FailingPrinters = {QStringLiteral("Bar")};
    f.Cycle->CheckAndPrint();
    // A second, equal mezze platter: the merged line would read x2; only the new one prints.
    f.Db->Exec(f.NewLine(1001, 150, QStringLiteral("Mezze Platter"), QStringLiteral("صحن مازة"),
                         QString(), 1));
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.TicketsOf(QStringLiteral("Grill")).last(),
             QStringLiteral("Seq:17|Mezze Platter x1"));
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
    QCOMPARE(f.Log.Lines.filter(QStringLiteral("Failed to print Order")).size(), 0);
    QCOMPARE(f.QueuedOfOutlet(), 2);
    QCOMPARE(f.Count(QStringLiteral("select count(*) from OrdersDetails where Master_ID = 1002 "
                                    "and isPrinted = 1")),
             0);
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.Log.Lines.filter(QStringLiteral("Kitchen station 2 has no name")).size(), 2);
  }

  // A mapping to a station that is gone, and an order none of whose lines a station prepares,
  // are said once each; such lines are marked with their order, as lines of no station are.
  void linesThatReachNoStationAreSaidOnce() {
    TFixture f;
    f.Db->Exec(
        QStringLiteral("insert into MenusItemsInStations (Item_ID, Station_ID) values (301, 9);\n"
                       "delete from MenusItemsInStations where Item_ID in (102, 202);"));
    f.Cycle->CheckAndPrint();
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.Log.Lines
                 .filter(QStringLiteral("Order #1003: item 301 (Kunafa) is mapped to "
                                        "kitchen station 9, which does not exist; it is "
                                        "not printed"))
                 .size(),
             1);
    QCOMPARE(f.Log.Lines
                 .filter(QStringLiteral("Order #1002 has no line that a kitchen station "
                                        "prepares; nothing of it is printed"))
                 .size(),
             1);
    QCOMPARE(f.TicketsOf(QStringLiteral("Pastry")).last(), QStringLiteral("Seq:19|Kunafa x3"));
    QCOMPARE(f.QueuedOfOutlet(), 0);
    QCOMPARE(f.Count(QStringLiteral("select count(*) from OrdersDetails where Customer_ID = 1 "
                                    "and isPrinted = 0")),
             0);
  }

  void badQueueRowsAreReportedAndLeftAlone() {
    TFixture f;
    f.Db->Exec(QStringLiteral(
        "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, Outlet_ID) "
        "values (9, null, 1, 1, 1);"));
    f.Cycle->CheckAndPrint();
    QVERIFY(f.Log.Lines.contains(
        QStringLiteral("Failed to print Order 0: ReadyToPrintQ: Field 'Master_ID' is NULL")));
    QCOMPARE(f.Count(QStringLiteral("select count(*) from ReadyToPrint where Customer_ID = 1")), 1);
    QCOMPARE(f.Count(QStringLiteral("select count(*) from OrdersDetails where isPrinted = 0")), 1);
  }

  // What the database lacks is said once, at the first cycle, with what it costs; what can
  // still work does, and nothing fails order by order or hands over to healing.
  void whatTheDatabaseLacksIsSaidOnceAndTheRestWorks_data() {
    QTest::addColumn<QString>("schemaChange");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<int>("ticketsPrinted");
    QTest::addColumn<int>("voidRuns");
    const QString orders =
        QStringLiteral("kitchen tickets cannot be printed, the kitchen's status cannot be shown");
    QTest::newRow("missing table")
        << QStringLiteral("drop table ReadyToPrint;")
        << QStringLiteral("The database lacks ReadyToPrint: ") + orders << 0 << 2;
    // What a column costs follows from the statements that use it: the kitchen's status reads no
    // category, the void step no opening time, the order step no closing time.
    QTest::newRow("missing view column")
        << QStringLiteral(
               "drop view OrdersDetailsStationsView;\n"
               "create view OrdersDetailsStationsView as select Master_ID, Item_ID, "
               "Displayed_Name_PL, Displayed_Name_SL, Remarks, Item_QTY, isPrinted from "
               "OrdersDetails;")
        << QStringLiteral(
               "The database lacks OrdersDetailsStationsView.Category_ID: kitchen "
               "tickets cannot be printed")
        << 0 << 2;
    QTest::newRow("a view column only voids read stops voids only")
        << QStringLiteral(
               "drop view OrdersMasterView;\n"
               "create view OrdersMasterView as select Customer_ID, Restaurant_ID, Outlet_ID, "
               "Master_ID, Order_Seq, Order_Kind_Desc, Open_DateTime, Waiter_Name, "
               "Order_Upper_Line, Order_Downer_Line, Master_Remarks, Order_PayOption from "
               "OrdersMaster;")
        << QStringLiteral(
               "The database lacks OrdersMasterView.Close_DateTime: void tickets cannot "
               "be printed")
        << 6 << 0;
    QTest::newRow("listed column of the wrong type")
        << QStringLiteral(
               "drop table ReadyToPrint;\ncreate table ReadyToPrint (RTP_ID int, Master_ID "
               "bigint, Customer_ID bigint, Restaurant_ID bigint, Outlet_ID bigint);")
        << QStringLiteral("The database's ReadyToPrint.RTP_ID is int, not bigint: ") + orders << 0
        << 2;
    QTest::newRow("missing void table stops voids only")
        << QStringLiteral("drop table AfterKitchenVoids;")
        << QStringLiteral("The database lacks AfterKitchenVoids: void tickets cannot be printed")
        << 6 << 0;
  }
  void whatTheDatabaseLacksIsSaidOnceAndTheRestWorks() {
    QFETCH(QString, schemaChange);
    QFETCH(QString, problem);
    QFETCH(int, ticketsPrinted);
    QFETCH(int, voidRuns);
    TFixture f;
    f.Db->Exec(schemaChange);
    QSignalSpy checked(f.Cycle.get(), &TPrintCycle::SchemaChecked);
    f.Cycle->CheckAndPrint();
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.Log.Lines.filter(problem).size(), 1);
    QCOMPARE(f.Log.Lines.filter(QStringLiteral("The database")).size(), 1);
    QCOMPARE(f.Log.Lines.filter(QStringLiteral("Failed to print")).size(), 0);
    QCOMPARE(f.Keeper.Disconnections, 0);
    QCOMPARE(f.Printer.Tickets.size(), ticketsPrinted);
    QCOMPARE(f.Voids.Runs, voidRuns);
    QCOMPARE(checked.size(), 1);
    QCOMPARE(checked.at(0).at(0).toStringList(), QStringList{problem});
  }

  // A table that goes away while the service runs fails the queue's reading: the cycle hands the
  // connection over, and the check at the next connection says what is missing.
  void aTableDroppedWhileRunningHandsOverToHealing() {
    TFixture f;
    f.Db->Exec(QStringLiteral("delete from ReadyToPrint;"));
    f.Cycle->CheckAndPrint();
    f.Log.Lines.clear();
    f.Db->Exec(QStringLiteral("drop table ReadyToPrint;"));
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.Log.Lines.size(), 2);
    QVERIFY2(f.Log.Lines.at(0).startsWith(QStringLiteral("Error during print cycle: ")),
             qPrintable(f.Log.Lines.at(0)));
    QVERIFY2(f.Log.Lines.at(0).contains(QStringLiteral("no such table")),
             qPrintable(f.Log.Lines.at(0)));
    QCOMPARE(f.Log.Lines.at(1), QStringLiteral("Database Disconnected"));
    QCOMPARE(f.Keeper.Disconnections, 1);
    QVERIFY(f.Cycle->Scheduler.Active());
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.Log.Lines.filter(QStringLiteral("The database lacks ReadyToPrint")).size(), 1);
  }

  void anErrorOfTheVoidStepKeepsCommittedOrders() {
    TFixture f;
    f.Voids.Fail = true;
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.Log.Lines.last(), QStringLiteral("Database Disconnected"));
    QVERIFY(f.Log.Lines.contains(QStringLiteral("Error during print cycle: void list unreadable")));
    QCOMPARE(f.Count(QStringLiteral("select count(*) from ReadyToPrint where Customer_ID = 1")), 0);
  }

  void anUnreachableDatabaseIsHealedOncePerCycle() {
    TFixture f;
    f.Keeper.Refuse = true;
    f.Cycle->StartTimer();
    f.Cycle->CheckAndPrint();
    f.Cycle->CheckAndPrint();
    QCOMPARE(f.Keeper.Disconnections, 2);
    QCOMPARE(f.Printer.Attempts, 0);
    QVERIFY(f.Cycle->Scheduler.Active());
  }

  void theCycleRunsAtTheStartEverySixthTickAndWhenTheQueueChanges() {
    TFixture f;
    QSignalSpy progress(f.Cycle.get(), &TPrintCycle::ProgressChanged);
    QSignalSpy finished(f.Cycle.get(), &TPrintCycle::CycleFinished);
    std::atomic<bool> timerActiveWhilePrinting = true;
    f.Printer.OnPrint = [&](const QString&) {
      timerActiveWhilePrinting = f.Cycle->Scheduler.Active();
    };
    // The first cycle at the first tick after the start: what waits prints at once.
    f.Cycle->StartTimer();
    f.Cycle->Scheduler.Tick();
    QCOMPARE(finished.size(), 1);
    QVERIFY(!timerActiveWhilePrinting);
    QVERIFY(f.Cycle->Scheduler.Active());
    QCOMPARE(f.Cycle->Scheduler.TicksSinceCycle(), 0);
    // The queue changed since that cycle began (it emptied it): the next tick looks again, and
    // finds nothing new.
    f.Cycle->Scheduler.Tick();
    QCOMPARE(finished.size(), 2);
    // Then on every sixth tick, and in between only when the queue or the voids changed.
    for (int tick = 1; tick <= 5; ++tick) f.Cycle->Scheduler.Tick();
    QCOMPARE(finished.size(), 2);
    f.Cycle->Scheduler.Tick();
    QCOMPARE(finished.size(), 3);
    QList<int> positions;
    for (const QList<QVariant>& call : progress) positions << call.at(0).toInt();
    QCOMPARE(positions, (QList<int>{6, 0, 1, 0, 1, 2, 3, 4, 5, 6, 0}));
    f.Cycle->Scheduler.Tick();
    QCOMPARE(finished.size(), 3);
    f.Db->Exec(
        QStringLiteral("update OrdersDetails set isPrinted = 0 where Master_ID = 1003;\n"
                       "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, "
                       "Restaurant_ID, Outlet_ID) values (9, 1003, 1, 1, 1);"));
    f.Cycle->Scheduler.Tick();
    QCOMPARE(finished.size(), 4);
    QCOMPARE(f.QueuedOfOutlet(), 0);

    // The real timer drives it too, at whatever tick length a scripted run chooses.
    f.Cycle->SetTickInterval(5);
    QVERIFY(finished.wait(5000));
    f.Cycle->StopTimer();
    QVERIFY(!f.Cycle->Scheduler.Active());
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
      f.Db->Exec(
          QStringLiteral("select pg_terminate_backend(pid) from pg_stat_activity "
                         "where datname = current_database() and pid <> pg_backend_pid();"));
    };
    f.Cycle->CheckAndPrint();
    QVERIFY(f.Log.Lines.filter(QStringLiteral("Failed to print Order 1001: ")).size() == 1);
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
    QCOMPARE(f.Printer.Tickets.size(), 3);
    QCOMPARE(f.Log.Lines.filter(QStringLiteral("Order #1001 already printed on")).size(), 3);
  }
};

QTEST_GUILESS_MAIN(TPrintCycleTest)
#include "tst_printcycle.moc"
