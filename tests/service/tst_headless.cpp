// The real program run headless, end to end: settings file, database, print cycles, PDF printer,
// log, signals and exit status.
#include <unistd.h>
#include <QtTest>
#include <csignal>
#include <map>
#include <memory>

#include "HeadlessProgram.h"
#include "support/CupsSandbox.h"
#include "support/PdfText.h"
#include "support/TestDatabase.h"

namespace {

// Returns the query's single value as an int; a null or invalid result converts to 0, so a failed
// query reads the same as zero rows.
int Count(const TTestDatabase& db, const QString& sql) {
  return db.Scalar(sql).toInt();
}

}  // namespace

// Each slot builds its own SQLite or CUPS fixtures and a THeadlessProgram, runs the real program
// as a child process, and then judges it by exit status, log lines, ticket files and database
// counts.
class THeadlessTest : public QObject {
  Q_OBJECT

 private slots:
  void theDemoRestaurantIsPrintedAndTheServiceStopsWhenIdle() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    THeadlessProgram program(db->Target());
    // With --exit-when-idle the program ends by itself once the queue is empty, so the wait below
    // is the test's only time limit.
    program.Start({QStringLiteral("--exit-when-idle")});
    QVERIFY(program.Process.waitForFinished(60000));
    QCOMPARE(program.Process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.Process.exitCode(), 0);

    // One ticket per station that prepares items of each order, plus the void at the bar.
    QCOMPARE(program.TicketsPerStation(), (QMap<QString, int>{{QStringLiteral("Grill"), 2},
                                                              {QStringLiteral("Bar"), 3},
                                                              {QStringLiteral("Pastry"), 2}}));
    QCOMPARE(Count(*db, QStringLiteral("select count(*) from ReadyToPrint where Customer_ID = 1")),
             0);
    QCOMPARE(Count(*db, QStringLiteral("select count(*) from ReadyToPrint")), 1);
    QCOMPARE(Count(*db, QStringLiteral("select count(*) from AfterKitchenVoids where isNoted = 0")),
             0);

    // The log is read once so that the head, middle and tail checks all see the same snapshot.
    const QStringList log = program.LogLines();
    QCOMPARE(
        log.mid(0, 7),
        (QStringList{QStringLiteral("Printing Server Launched"),
                     QStringLiteral("Trying to Start Printing Server"),
                     QStringLiteral("Trying to Connect to DB Server"),
                     QStringLiteral("Connection to DB Server is Successful"),
                     QStringLiteral("Trying to Read Settings Record"),
                     QStringLiteral("Reading Settings Done Successfully"),
                     QStringLiteral("Timer Enabled. Checking for new orders every >5< seconds")}));
    QVERIFY(log.contains(QStringLiteral("Found 3 pending orders.")));
    QVERIFY(log.contains(QStringLiteral("Printing Order #1003 Using Printer: Pastry")));
    QVERIFY(log.contains(QStringLiteral("Found 1 voided items.")));
    // The last five lines are the same shutdown sequence that a SIGTERM produces in the signal
    // tests below.
    QCOMPARE(log.mid(log.size() - 5),
             (QStringList{QStringLiteral("Stopping Timer"), QStringLiteral("Timer Stopped"),
                          QStringLiteral("Disconnecting Database"),
                          QStringLiteral("Database Disconnected"),
                          QStringLiteral("Ready To Start Again")}));
  }

  void aPrintedTicketIsReprintedFromTheJournal() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    THeadlessProgram program(db->Target());
    program.Start({QStringLiteral("--exit-when-idle")});
    QVERIFY(program.Process.waitForFinished(60000));
    QCOMPARE(program.Process.exitCode(), 0);

    // The reprint is a second, separate run against the same settings and state folder; its exit
    // code and output are checked as soon as it returns.
    THeadlessProgram::TRun reprint =
        program.Run({QStringLiteral("--reprint"), QStringLiteral("1001"),
                     QStringLiteral("--station"), QStringLiteral("Grill")});
    QCOMPARE(reprint.ExitCode, 0);
    QVERIFY2(reprint.Output.contains(QLatin1String("Reprinted Order #1001 on Grill")),
             qPrintable(reprint.Output));
    // The first run left 2 Grill tickets; a reprint limited to Grill adds exactly one, giving 3.
    QCOMPARE(program.TicketsPerStation().value(QStringLiteral("Grill")), 3);
    QVERIFY(program.LogLines().contains(
        QStringLiteral("Reprinting Order #1001 Using Printer: Grill (REPRINT)")));
    // The database is not touched, and an order the journal does not know is an error.
    QCOMPARE(Count(*db, QStringLiteral("select count(*) from ReadyToPrint where Customer_ID = 1")),
             0);
    // 4242 was never printed, so the journal has no entry for it and the run exits with 1.
    QCOMPARE(program.Run({QStringLiteral("--reprint"), QStringLiteral("4242")}).ExitCode, 1);

    // Without --station every ticket of the order prints again: Grill, Bar and Pastry.
    reprint = program.Run({QStringLiteral("--reprint"), QStringLiteral("1001")});
    QCOMPARE(reprint.ExitCode, 0);
    QCOMPARE(reprint.Output.count(QLatin1String("Reprinted Order #1001 on ")), 3);
    // The unfiltered reprint adds one Grill ticket to the earlier 3, giving 4.
    QCOMPARE(program.TicketsPerStation().value(QStringLiteral("Grill")), 4);
  }

  void sigtermStopsWithTheStopLines() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    THeadlessProgram program(db->Target());
    // Without --exit-when-idle the program keeps polling; the wait for the voids line makes the
    // signal arrive after at least one cycle has reached the voids.
    program.Start();
    QTRY_VERIFY_WITH_TIMEOUT(program.LogLines().contains(QStringLiteral("Found 1 voided items.")),
                             30000);
    ::kill(static_cast<pid_t>(program.Process.processId()), SIGTERM);
    QVERIFY(program.Process.waitForFinished(30000));
    QCOMPARE(program.Process.exitCode(), 0);
    QCOMPARE(program.LogLines().last(), QStringLiteral("Ready To Start Again"));
  }

  void sigtermAfterTheDatabaseFileBecameUnreadableStillWritesTheStopLines() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    THeadlessProgram program(db->Target());
    // Root reads any file: the program runs without that privilege, as a kitchen's account does.
    if (::geteuid() == 0) {
      // Prefixing the command with setpriv drops every capability from the bounding and
      // inheritable sets, so a root run also loses the right to read a file whose permissions
      // forbid it.
      program.Launcher =
          QStringList{QStringLiteral("setpriv"), QStringLiteral("--bounding-set=-all"),
                      QStringLiteral("--inh-caps=-all")};
    }
    program.Start();
    // Both the customer's queue and its unnoted voids must be empty before the lock is taken, so
    // the failing cycle has no work half done.
    QTRY_COMPARE_WITH_TIMEOUT(
        Count(*db, QStringLiteral("select (select count(*) from ReadyToPrint where Customer_ID = 1)"
                                  " + (select count(*) from AfterKitchenVoids where isNoted = 0)")),
        0, 30000);

    // A terminal holds the file longer than the busy time-out: the cycle fails and the connection
    // is given up. Meanwhile the file becomes unreadable, so every reopening fails.
    const QString file = db->Target().Source;
    {
      // A separate named connection stands in for another terminal; it must not share the default
      // connection.
      QSqlDatabase terminal =
          QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("terminal"));
      terminal.setDatabaseName(file);
      QVERIFY(terminal.open());
      // An exclusive transaction blocks every other connection's reads and writes until it ends.
      QVERIFY(QSqlQuery(terminal).exec(QStringLiteral("begin exclusive")));
      // The wait runs while the lock is still held, so the disconnect is caused by the busy file
      // and not by the permissions.
      QTRY_VERIFY_WITH_TIMEOUT(program.LogLines().contains(QStringLiteral("Database Disconnected")),
                               30000);
      // An empty permission set clears every mode bit, so any later open of the file is refused.
      QVERIFY(QFile::setPermissions(file, QFileDevice::Permissions()));
      // The lock is released only after the file became unreadable, so there is no moment when the
      // program could reopen it.
      QVERIFY(QSqlQuery(terminal).exec(QStringLiteral("rollback")));
      terminal.close();
    }
    // removeDatabase comes after the block has destroyed the last QSqlDatabase handle, which Qt
    // requires before removing a connection.
    QSqlDatabase::removeDatabase(QStringLiteral("terminal"));
    const auto failedOpens = [&program] {
      return program.LogLines()
          .filter(QRegularExpression(QStringLiteral("^General Database Connection Error ")))
          .size();
    };
    // At least two failed opens prove the program is looping in the failing state, not stuck, when
    // the signal arrives.
    QTRY_VERIFY_WITH_TIMEOUT(failedOpens() >= 2, 30000);

    ::kill(static_cast<pid_t>(program.Process.processId()), SIGTERM);
    QVERIFY(program.Process.waitForFinished(30000));
    QCOMPARE(program.Process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.Process.exitCode(), 0);
    const QStringList log = program.LogLines();
    QCOMPARE(log.mid(log.size() - 5),
             (QStringList{QStringLiteral("Stopping Timer"), QStringLiteral("Timer Stopped"),
                          QStringLiteral("Disconnecting Database"),
                          QStringLiteral("Database Disconnected"),
                          QStringLiteral("Ready To Start Again")}));
  }

  void aTicketThePrinterHadWhenTheProgramWasKilledPrintsOnce() {
    // MissingTools returns a description of what is absent, or an empty string when the sandbox
    // can run.
    if (const QString missing = TCupsSandbox::MissingTools(); !missing.isEmpty())
      QSKIP(qPrintable(missing));
    TCupsSandbox cups;
    QVERIFY2(cups.Start(), qPrintable(cups.ErrorString()));
    // CUPS clients read CUPS_SERVER to find their server; it is set before the program starts so
    // that the program inherits it.
    qputenv("CUPS_SERVER", QFile::encodeName(cups.ServerSocket()));
    std::map<QString, std::unique_ptr<TSocketPrinterDevice>> devices;
    for (const char* station : {"Grill", "Bar", "Pastry"}) {
      auto device = std::make_unique<TSocketPrinterDevice>();
      // Each station gets a listening device and a raw queue of the same name pointed at the
      // device's port.
      QVERIFY(device->Listen());
      QVERIFY2(cups.AddRawQueue(QLatin1String(station), device->Port()),
               qPrintable(cups.ErrorString()));
      devices[QLatin1String(station)] = std::move(device);
    }
    // The bar's printer takes its time with every ticket.
    TSocketPrinterDevice& bar = *devices.at(QStringLiteral("Bar"));
    // The 3000 ms answer delay keeps the bar's job unfinished long enough for the kill to land
    // while it is pending.
    bar.SetAnswerDelay(3000);

    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    THeadlessProgram program(db->Target());
    {
      QFile settings(program.SettingsFile());
      QVERIFY(settings.open(QIODevice::ReadWrite));
      QByteArray text = settings.readAll();
      // Switching the backend to CUPS and allowing a 60-second job time-out lets the program wait
      // on the delayed bar printer instead of giving up.
      text.replace("Backend=PDF", "Backend=CUPS\nJobTimeoutSeconds=60");
      // Opening with ReadWrite does not truncate, so the file is emptied before the edited text is
      // written back.
      settings.resize(0);
      settings.write(text);
    }
    program.Start();
    // Killed while CUPS works on the bar's ticket of the first order, the program waiting for it
    // (the ledger holds the job's number).
    QSqlDatabase journal =
        QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("journal"));
    journal.setDatabaseName(
        QDir(program.StateFolder()).filePath(QStringLiteral("print-journal.sqlite")));
    const auto barTicketsWaitedFor = [&journal] {
      // Returns 0 while the journal cannot yet be opened, so the poll simply keeps trying until
      // the program has created it.
      if (!journal.isOpen() && !journal.open()) return 0;
      QSqlQuery query(QStringLiteral("select count(*) from SubmittedTickets where Station = 'Bar' "
                                     "and Reference <> ''"),
                      journal);
      // A non-empty Reference marks a ticket that was submitted and whose job number the program
      // recorded.
      return query.next() ? query.value(0).toInt() : 0;
    };
    QTRY_COMPARE_WITH_TIMEOUT(barTicketsWaitedFor(), 1, 30000);
    // No document has reached the bar device yet, so the kill happens while the job is still
    // queued.
    QCOMPARE(bar.DocumentCount(), 0);
    // kill() sends SIGKILL on Unix, so the program gets no chance to finish or log its shutdown.
    program.Process.kill();
    QVERIFY(program.Process.waitForFinished(10000));
    // The test's handle is closed so it does not hold the journal while the next run uses it.
    journal.close();
    // The job outlives the program and prints.
    QTRY_COMPARE_WITH_TIMEOUT(bar.DocumentCount(), 1, 30000);

    // On the restart the program finds the recorded job already printed and logs that, instead of
    // submitting order 1001 to the bar again.
    program.Start();
    QTRY_COMPARE_WITH_TIMEOUT(
        Count(*db, QStringLiteral("select (select count(*) from ReadyToPrint where Customer_ID = 1)"
                                  " + (select count(*) from AfterKitchenVoids where isNoted = 0)")),
        0, 60000);
    ::kill(static_cast<pid_t>(program.Process.processId()), SIGTERM);
    QVERIFY(program.Process.waitForFinished(30000));
    QVERIFY(program.LogLines().contains(
        QStringLiteral("Order #1001 on Bar: the ticket sent earlier has printed")));
    QCOMPARE(program.LogLines().count(QStringLiteral("Printing Order #1001 Using Printer: Bar")),
             0);
    // Two orders and the void at the bar, each sent once; the other stations' two orders once.
    QCOMPARE(cups.Jobs(QStringLiteral("Bar")).size(), 3);
    QCOMPARE(cups.Jobs(QStringLiteral("Grill")).size(), 2);
    QCOMPARE(cups.Jobs(QStringLiteral("Pastry")).size(), 2);
    // Each ticket is answered after the 3 s delay, so the device catches up with all three jobs
    // only gradually.
    QTRY_COMPARE_WITH_TIMEOUT(bar.DocumentCount(), 3, 30000);
    // Assigning an empty QSqlDatabase drops the last handle, so removeDatabase does not find the
    // connection still in use.
    journal = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("journal"));
  }

  void aServiceThatCannotStartExitsWithAnError() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    // Emptying POSGeneralSettings makes reading the settings fail at start, which must end the
    // process with exit code 1.
    db->Exec(QStringLiteral("delete from POSGeneralSettings;"));
    THeadlessProgram program(db->Target());
    program.Start();
    QVERIFY(program.Process.waitForFinished(30000));
    QCOMPARE(program.Process.exitCode(), 1);
    QVERIFY(program.LogLines().contains(QStringLiteral("Could Not Start Printing Server")));
  }

  void aKilledServiceLosesNoOrderWhenStartedAgain() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    // Enough orders that the kill lands in the middle of a cycle.
    QString orders = QStringLiteral("begin;\n");
    for (int i = 0; i < 400; ++i) {
      // For i = 0 the master, detail and RTP ids are all 5000 and Order_Seq is 100, which the
      // check below looks for as "order 100".
      const int master = 5000 + i;
      orders += QStringLiteral(
                    "insert into OrdersMaster (Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, "
                    "Order_Seq) values "
                    "(1, 1, 1, %1, %2);\n"
                    "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, "
                    "Master_ID, Item_ID, "
                    "Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, Item_QTY, "
                    "isPrinted) values "
                    "(%1, 1, 1, 1, %1, 301, 'Kunafa', '', '', 3, 1, 0);\n"
                    "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, "
                    "Outlet_ID) values "
                    "(%1, %1, 1, 1, 1);\n")
                    .arg(master)
                    .arg(i + 100);
    }
    // A single transaction makes all 400 orders visible to the program at once.
    db->Exec(orders + QStringLiteral("commit;"));

    THeadlessProgram program(db->Target());
    program.Start();
    // Twenty Pastry tickets show the program is well into the 400 orders, so the kill cuts a cycle
    // short.
    QTRY_VERIFY_WITH_TIMEOUT(program.TicketsPerStation().value(QStringLiteral("Pastry")) >= 20,
                             60000);
    program.Process.kill();
    QVERIFY(program.Process.waitForFinished(10000));
    // Rows still queued after the kill prove the work was interrupted and that the restart has
    // something left to do.
    QVERIFY(Count(*db, QStringLiteral("select count(*) from ReadyToPrint where Customer_ID = 1")) >
            0);

    program.Start({QStringLiteral("--exit-when-idle")});
    QVERIFY(program.Process.waitForFinished(120000));
    QCOMPARE(program.Process.exitCode(), 0);
    QCOMPARE(Count(*db, QStringLiteral("select count(*) from ReadyToPrint where Customer_ID = 1")),
             0);
    QCOMPARE(
        Count(*db,
              QStringLiteral(
                  "select count(*) from OrdersDetails where Customer_ID = 1 and isPrinted = 0")),
        0);
    // Every pastry order has its ticket. The tickets of the batch the kill cut short (at most 8
    // on one printer) may print again, each with the banner; none twice without it.
    const QDir pastry(QDir(program.TicketFolder()).filePath(QStringLiteral("Pastry")));
    // Maps each order's document name to its counts of copies without and with the resent banner.
    QMap<QString, QPair<int, int>> copies;
    for (const QString& name : pastry.entryList({QStringLiteral("*.pdf")}, QDir::Files)) {
      QFile file(pastry.filePath(name));
      QVERIFY(file.open(QIODevice::ReadOnly));
      // simplified() collapses the PDF's line breaks and runs of spaces so that the name and
      // banner searches match on a single line.
      const QString text = PdfText(file.readAll()).simplified();
      // operator[] inserts a zeroed pair the first time an order is seen; the bindings are
      // references into the map's entry.
      auto& [plain, flagged] = copies[DocumentOfTicket(text)];
      ++(text.contains(KResentBanner) ? flagged : plain);
    }
    int extra = 0;
    for (int i = 0; i < 400; ++i) {
      const QString order = QStringLiteral("order %1").arg(i + 100);
      // value() gives (0, 0) for an order with no ticket at all, which fails the next check.
      const auto [plain, flagged] = copies.value(order);
      QVERIFY2(plain + flagged >= 1, qPrintable(order + QStringLiteral(" missing")));
      QVERIFY2(plain <= 1, qPrintable(order + QStringLiteral(" twice without the banner")));
      // Counts copies beyond the first; for example, one plain and one flagged copy add 1.
      extra += plain + flagged - 1;
    }
    QVERIFY2(extra <= 8, qPrintable(QString::number(extra)));
  }
};

QTEST_GUILESS_MAIN(THeadlessTest)
#include "tst_headless.moc"
