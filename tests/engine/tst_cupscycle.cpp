// The print cycle with every real part: an SQLite restaurant, the shipped kitchen and void
// templates, the report engine, and CUPS (a private cupsd whose queues, named like the stations,
// send to socket printers on 127.0.0.1 that keep what they receive).
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>
#include <map>
#include <memory>

#include "PrintDoubles.h"
#include "core/ProgramPaths.h"
#include "engine/PrintCycle.h"
#include "engine/VoidTickets.h"
#include "printers/CupsPrinter.h"
#include "report/Report.h"
#include "support/CupsSandbox.h"
#include "support/PdfText.h"
#include "support/TestDatabase.h"

namespace {

// A full print cycle over one SQLite test database. Members are built in declaration order, so
// each reference handed to Voids and Cycle names a member that already exists. The connection gets
// its database target only in the constructor body, after every member is built. The void tickets
// always use the shipped program folder, while the cycle takes programFolder, so a test template
// there replaces only the kitchen ticket.
struct TRestaurant {
  // `programFolder`: where Reports/en holds the templates; the shipped ones when empty.
  explicit TRestaurant(int jobTimeoutSeconds = 10, const QString& programFolder = {})
      : Db(TTestDatabase::Create(TTestDatabase::TKind::Sqlite)),
        Statements(Connection),
        Keeper(Connection, Log),
        Printer(jobTimeoutSeconds),
        Voids({Connection, Statements, Log, VoidReport, Printer, Journal, Outlet},
              ProgramPaths::ProgramFolder()),
        Cycle({Connection, Statements, Log, Keeper, Voids, Report, Printer, Journal, Outlet},
              programFolder.isEmpty() ? ProgramPaths::ProgramFolder() : programFolder) {
    Connection.SetTarget(Db->Target());
  }
  // The outlet whose ids are all "1", matching the Customer_ID, Restaurant_ID and Outlet_ID of the
  // test rows.
  static TOutletIdentity Outlet() {
    return {QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("1")};
  }
  // Orders stay in ReadyToPrint until they are fully printed, so this count shows what the cycle
  // still owes.
  int Queued() const {
    return Db->Scalar(QStringLiteral("select count(*) from ReadyToPrint where Customer_ID = 1"))
        .toInt();
  }

  std::unique_ptr<TTestDatabase> Db;
  TAdoConnection Connection;
  TOrderStatements Statements;
  TRecordingLog Log;
  TConnectionKeeper Keeper;
  TReport Report;
  TReport VoidReport;
  TCupsPrinter Printer;
  TPrintJournal Journal{QString()};
  TVoidTickets Voids;
  TPrintCycle Cycle;
};

}  // namespace

// One sandboxed cupsd and one socket printer per station serve every test, so document and job
// counts build up across tests, and each test compares against the counts it read before its
// cycle.
class TCupsCycleTest : public QObject {
  Q_OBJECT

 private:
  TCupsSandbox FSandbox;
  // Keyed by station name, which is also the name of the CUPS queue that sends to the device.
  std::map<QString, std::unique_ptr<TSocketPrinterDevice>> FDevices;

  // Counts the documents the socket printer has received so far; LastText extracts the text of the
  // newest one, read as a PDF.
  int Documents(const QString& station) const { return FDevices.at(station)->DocumentCount(); }
  QString LastText(const QString& station) const {
    return PdfText(FDevices.at(station)->Documents().last());
  }

 private slots:
  void initTestCase() {
    // Without the CUPS tools the whole test case is skipped rather than failed.
    if (const QString missing = TCupsSandbox::MissingTools(); !missing.isEmpty())
      QSKIP(qPrintable(missing));
    QVERIFY2(FSandbox.Start(), qPrintable(FSandbox.ErrorString()));
    // CUPS_SERVER sends every CUPS client call in this process to the private cupsd instead of the
    // system's.
    qputenv("CUPS_SERVER", QFile::encodeName(FSandbox.ServerSocket()));
    // A raw queue per station sends whatever it is given to the listening port of that station's
    // device.
    for (const char* station : {"Grill", "Bar", "Pastry"}) {
      auto device = std::make_unique<TSocketPrinterDevice>();
      QVERIFY(device->Listen());
      QVERIFY2(FSandbox.AddRawQueue(QLatin1String(station), device->Port()),
               qPrintable(FSandbox.ErrorString()));
      FDevices[QLatin1String(station)] = std::move(device);
    }
  }

  // On the shipped data, a single cycle empties the queue: two tickets go to the grill, three to
  // the bar (two orders and a void), and two to the pastry station.
  void oneCyclePrintsEachStationsLinesOnItsPrinter() {
    TRestaurant r;
    r.Cycle.CheckAndPrint();
    QCOMPARE(r.Queued(), 0);
    QTRY_COMPARE(Documents(QStringLiteral("Grill")), 2);
    QTRY_COMPARE(Documents(QStringLiteral("Bar")), 3);  // two orders and the void
    QTRY_COMPARE(Documents(QStringLiteral("Pastry")), 2);

    // The first grill ticket carries the order's header and only the grill's items, with none of
    // the bar's or pastry's.
    const QString grill = PdfText(FDevices.at(QStringLiteral("Grill"))->Documents().first());
    for (const char* expected :
         {"Dine In", "Main Hall", "Table 5", "Order Seq: 17", "Captain: Sami Haddad", "Birthday",
          "Mezze Platter", "Mixed Grill", "no onion", "Marjola Management System"}) {
      QVERIFY2(grill.contains(QLatin1String(expected)),
               qPrintable(QLatin1String(expected) + QStringLiteral(" in ") + grill));
    }
    for (const char* otherStation : {"Lemon Mint", "Kunafa", "Bread Basket"}) {
      QVERIFY2(!grill.contains(QLatin1String(otherStation)), otherStation);
    }
    const QString voidTicket = LastText(QStringLiteral("Bar"));
    QVERIFY2(voidTicket.contains(QLatin1String("1 x Lemon Mint")), qPrintable(voidTicket));
    QVERIFY(voidTicket.contains(QLatin1String("Guest changed order")));
  }

  // A kitchen template beyond what a ticket can be is refused when it is loaded: nothing reaches a
  // printer, every order stays queued, and the log names the file.
  void aTemplateBeyondItsBoundsPrintsNothing_data() {
    QTest::addColumn<QByteArray>("content");
    const QByteArray text = "<text left=\"0\" top=\"0\" width=\"10\" height=\"5\">x</text>\n";
    const auto page = [&](const QByteArray& width, const QByteArray& objects) {
      return "<report>\n<page width=\"" + width +
             "\">\n<band kind=\"page-header\" height=\"10\">\n" + objects +
             "</band>\n</page>\n</report>\n";
    };
    // The text object is repeated until the page holds about 20 MB.
    QTest::newRow("20 MB of text") << page("72", text.repeated(20 * 1024 * 1024 / text.size()));
    QTest::newRow("100 000 objects") << page("72", text.repeated(100000));
    QTest::newRow("page 1e-9 mm wide") << page("1e-9", text);
    QTest::newRow("page 0.0005 mm wide") << page("0.0005", text);
    QTest::newRow("page 0.05 mm wide") << page("0.05", text);
  }
  // The template is written into a temporary program folder that only the cycle reads, so the
  // kitchen tickets load this file while everything else stays shipped.
  void aTemplateBeyondItsBoundsPrintsNothing() {
    QFETCH(QByteArray, content);
    QTemporaryDir program;
    QVERIFY(QDir(program.path()).mkpath(QStringLiteral("Reports/en")));
    const QString kitchen = program.filePath(QStringLiteral("Reports/en/rep_KitchenOrder.fr3"));
    QFile file(kitchen);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    TRestaurant r(10, program.path());
    // Marking the voids as noted keeps void tickets out of this cycle, so any job that appeared
    // would have to come from the kitchen template.
    r.Db->Exec(QStringLiteral("update AfterKitchenVoids set isNoted = 1;"));
    const int queued = r.Queued();
    // What the print server was handed before, to see that nothing more comes.
    std::map<QString, qsizetype> jobs;
    // Jobs are counted at the print server rather than at the devices, so a job handed to CUPS
    // counts even if it never reached a printer.
    for (const auto& [station, device] : FDevices) jobs[station] = FSandbox.Jobs(station).size();
    r.Cycle.CheckAndPrint();
    QCOMPARE(r.Queued(), queued);
    for (const auto& [station, device] : FDevices)
      QCOMPARE(FSandbox.Jobs(station).size(), jobs[station]);
    const QStringList failures = r.Log.Lines.filter(QStringLiteral("Failed to print Order"));
    QVERIFY(!failures.isEmpty());
    for (const QString& failure : failures)
      QVERIFY2(failure.contains(kitchen), qPrintable(failure));
  }

  // Station 4 has no CUPS queue of that name, so order 1001, which has item 900 there, fails with
  // the station quoted in the log and stays queued. Its count of 1 shows the other orders printed.
  void aStationWithoutAQueueKeepsTheOrderQueued() {
    TRestaurant r;
    r.Db->Exec(QStringLiteral(
        "insert into KitchenStations (Station_ID, Station_Name) values (4, 'Salads');\n"
        "insert into MenusItemsInStations (Item_ID, Station_ID) values (900, 4);\n"
        "update AfterKitchenVoids set isNoted = 1;"));
    r.Cycle.CheckAndPrint();
    const QStringList failures = r.Log.Lines.filter(QStringLiteral("Failed to print Order 1001: "));
    QCOMPARE(failures.size(), 1);
    QVERIFY2(failures.first().contains(QLatin1String("\"Salads\"")), qPrintable(failures.first()));
    QCOMPARE(r.Queued(), 1);
  }

  void anOrdersPrintersWorkAtTheSameTime() {
    TRestaurant r;
    r.Db->Exec(
        QStringLiteral("update AfterKitchenVoids set isNoted = 1;\n"
                       "delete from ReadyToPrint where Master_ID <> 1002;"));
    // Order 1002 prints at the grill and the bar, each of which takes a second per ticket.
    const int grillBefore = Documents(QStringLiteral("Grill"));
    const int barBefore = Documents(QStringLiteral("Bar"));
    // With each printer taking a second per ticket, the test can tell parallel printing from
    // sequential: in sequence the two tickets would need at least 2000 ms. The delays are reset
    // afterwards for the tests that follow.
    FDevices.at(QStringLiteral("Grill"))->SetAnswerDelay(1000);
    FDevices.at(QStringLiteral("Bar"))->SetAnswerDelay(1000);
    QElapsedTimer timer;
    timer.start();
    r.Cycle.CheckAndPrint();
    const qint64 elapsed = timer.elapsed();
    FDevices.at(QStringLiteral("Grill"))->SetAnswerDelay(0);
    FDevices.at(QStringLiteral("Bar"))->SetAnswerDelay(0);
    QVERIFY2(r.Queued() == 0, qPrintable(r.Log.Lines.join(QLatin1Char('\n'))));
    QTRY_COMPARE(Documents(QStringLiteral("Grill")), grillBefore + 1);
    QTRY_COMPARE(Documents(QStringLiteral("Bar")), barBefore + 1);
    // One after the other they would take two seconds at the least.
    QVERIFY2(elapsed < 1900, qPrintable(QString::number(elapsed)));
  }

  void aDeadPrinterIsWaitedForOnceAndItsOrdersPrintOnceItReturns() {
    // A 2-second job time-out: ten bar tickets each waiting their turn would take 20 s, far beyond
    // the 7000 ms (2 × 2000 + 3000) allowed below.
    TRestaurant r(2);
    r.Db->Exec(
        QStringLiteral("update AfterKitchenVoids set isNoted = 1;\n"
                       "delete from ReadyToPrint;"));
    // Ten orders, each with a grill and a bar line.
    for (int order = 3001; order <= 3010; ++order) {
      // Order N gets Order_Seq N − 3000, a Mixed Grill line (item 101) with Detail_ID N × 10, and
      // a Lemon Mint line (item 201) with Detail_ID N × 10 + 1, so each order needs both the grill
      // and the bar.
      r.Db->Exec(QStringLiteral(
                     "insert into OrdersMaster (Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, "
                     "Order_Seq) values (1, 1, 1, %1, %2);\n"
                     "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, "
                     "Master_ID, Item_ID, Displayed_Name_PL, Item_QTY, isPrinted) values "
                     "(%1 * 10, 1, 1, 1, %1, 101, 'Mixed Grill', 1, 0);\n"
                     "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, "
                     "Master_ID, Item_ID, Displayed_Name_PL, Item_QTY, isPrinted) values "
                     "(%1 * 10 + 1, 1, 1, 1, %1, 201, 'Lemon Mint', 1, 0);\n"
                     "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, "
                     "Outlet_ID) values (%1, %1, 1, 1, 1);")
                     .arg(order)
                     .arg(order - 3000));
    }
    TSocketPrinterDevice& bar = *FDevices.at(QStringLiteral("Bar"));
    // The port is kept so the device can listen again where the bar queue still sends.
    const quint16 barPort = bar.Port();
    const int grillBefore = Documents(QStringLiteral("Grill"));
    const int barBefore = Documents(QStringLiteral("Bar"));
    bar.Close();
    QElapsedTimer timer;
    timer.start();
    r.Cycle.CheckAndPrint();
    // The bar's first job ran into its time-out and was cancelled; the nine orders after it did
    // not wait for the bar again, and the grill printed all ten.
    QVERIFY2(timer.elapsed() < 2 * 2000 + 3000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(r.Log.Lines.filter(QStringLiteral("Failed to print Order 30")).size(), 10);
    QTRY_COMPARE(Documents(QStringLiteral("Grill")), grillBefore + 10);
    // Each order still owes its bar ticket, so all ten stay queued even though the grill printed
    // them.
    QCOMPARE(r.Queued(), 10);
    for (const TSandboxJob& job : FSandbox.Jobs(QStringLiteral("Bar")))
      QVERIFY2(job.State >= 7, qPrintable(QString::number(job.State)));

    // The bar is back: its ten tickets print once, the grill's not again.
    QVERIFY(bar.Listen(barPort));
    r.Cycle.CheckAndPrint();
    QCOMPARE(r.Queued(), 0);
    QTRY_COMPARE(Documents(QStringLiteral("Bar")), barBefore + 10);
    QCOMPARE(Documents(QStringLiteral("Grill")), grillBefore + 10);
    // The second cycle skips the grill tickets already printed, logging each skip, and sends only
    // the ten bar tickets.
    QCOMPARE(r.Log.Lines.filter(QStringLiteral("already printed on Grill")).size(), 10);
  }

  void aStoppedQueueRetriesTheOrderWithoutASecondCopy() {
    TRestaurant r;
    r.Db->Exec(
        QStringLiteral("update AfterKitchenVoids set isNoted = 1;\n"
                       "delete from ReadyToPrint where Master_ID <> 1002;"));
    const int grillBefore = Documents(QStringLiteral("Grill"));
    const int barBefore = Documents(QStringLiteral("Bar"));
    int barJobsBefore = 0;
    for (const TSandboxJob& job : FSandbox.Jobs(QStringLiteral("Bar")))
      barJobsBefore += job.State == 9 ? 1 : 0;
    // A stopped queue makes the bar ticket of order 1002 fail in this cycle, so the order stays
    // queued.
    QVERIFY(FSandbox.DisableQueue(QStringLiteral("Bar")));
    r.Cycle.CheckAndPrint();
    QCOMPARE(r.Log.Lines.filter(QStringLiteral("Failed to print Order 1002: ")).size(), 1);
    QCOMPARE(r.Queued(), 1);

    QVERIFY(FSandbox.EnableQueue(QStringLiteral("Bar")));
    r.Cycle.CheckAndPrint();
    QCOMPARE(r.Queued(), 0);
    // The grill printed its ticket once, in the first cycle; the bar exactly once, also after a
    // while.
    QTRY_COMPARE(Documents(QStringLiteral("Grill")), grillBefore + 1);
    QTRY_COMPARE(Documents(QStringLiteral("Bar")), barBefore + 1);
    // No job of the stopped queue is left waiting to print a second copy later.
    int completed = 0;
    for (const TSandboxJob& job : FSandbox.Jobs(QStringLiteral("Bar"))) {
      QVERIFY2(job.State >= 7, qPrintable(QString::number(job.State)));
      if (job.State == 9) ++completed;
    }
    // Only one more bar job completed than before, so the job refused by the stopped queue did not
    // also print once the queue was enabled again.
    QCOMPARE(completed, barJobsBefore + 1);
    // Turkish Coffee is order 1002's bar line, so the copy that printed is the right ticket.
    QVERIFY(LastText(QStringLiteral("Bar")).contains(QLatin1String("Turkish Coffee")));
  }
};

QTEST_MAIN(TCupsCycleTest)
#include "tst_cupscycle.moc"
