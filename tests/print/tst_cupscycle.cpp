// The print cycle with every real part: an SQLite restaurant, the shipped kitchen and void
// templates, the report engine, and CUPS (a private cupsd whose queues, named like the stations,
// send to socket printers on 127.0.0.1 that keep what they receive).
#include <QProcess>
#include <QTemporaryFile>
#include <QtTest>
#include <map>
#include <memory>

#include "PrintDoubles.h"
#include "core/ProgramPaths.h"
#include "print/PrintCycle.h"
#include "print/VoidTickets.h"
#include "printing/CupsPrinter.h"
#include "report/Report.h"
#include "support/CupsSandbox.h"
#include "support/TestDatabase.h"

namespace {

// Runs one full print cycle against a fresh SQLite restaurant and checks what a sandboxed CUPS
// server delivers to socket printers, one per station. TRestaurant builds every collaborator of
// the cycle around one connection. The test class starts the sandbox once and adds a raw queue for
// each of Grill, Bar and Pastry, each named like its station. PdfText turns a captured PDF into
// text through pdftotext so the tests can check ticket contents. The devices outlive each test, so
// a later test takes document counts before its cycle and compares against them.
QString PdfText(const QByteArray& pdf) {
  QTemporaryFile file;
  // An empty result makes the callers' contains checks fail instead of crashing.
  if (!file.open()) return {};
  file.write(pdf);
  // Flushed so pdftotext, reading the file by name, sees every byte while the temporary file is
  // still open.
  file.flush();
  QProcess pdftotext;
  // The output argument "-" makes pdftotext write the text to standard output, which is read
  // below.
  pdftotext.start(QStringLiteral("pdftotext"), {file.fileName(), QStringLiteral("-")});
  // If pdftotext does not finish within 30 seconds, or cannot be started, the result is an empty
  // string.
  if (!pdftotext.waitForFinished(30000)) return {};
  return QString::fromUtf8(pdftotext.readAllStandardOutput());
}

// Members are built in declaration order, so Db, Connection and the reports, printer and journal
// all exist before Statements, Keeper, Voids and Cycle receive them in the initializer list.
struct TRestaurant {
  TRestaurant()
      : Db(TTestDatabase::Create(TTestDatabase::TKind::Sqlite)),
        Statements(Connection),
        Keeper(Connection, Log),
        Printer(10),
        Voids({Connection, Statements, Log, VoidReport, Printer, Journal, Outlet},
              ProgramPaths::ProgramFolder()),
        Cycle({Connection, Statements, Log, Keeper, Voids, Report, Printer, Journal, Outlet},
              ProgramPaths::ProgramFolder()) {
    // The connection is aimed at the test database only after every collaborator already holds it.
    Connection.SetTarget(Db->Target());
  }
  static TOutletIdentity Outlet() {
    return {QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("1")};
  }
  // Counts only customer 1's queue rows, so rows queued for another outlet never affect the
  // result.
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

class TCupsCycleTest : public QObject {
  Q_OBJECT

 private:
  TCupsSandbox FSandbox;
  // Keyed by station name, which is also the queue name, so a station's documents are found by the
  // name the cycle prints under.
  std::map<QString, std::unique_ptr<TSocketPrinterDevice>> FDevices;

  // at() throws for a station with no device instead of inserting an empty entry.
  int Documents(const QString& station) const { return FDevices.at(station)->DocumentCount(); }
  QString LastText(const QString& station) const {
    return PdfText(FDevices.at(station)->Documents().last());
  }

 private slots:
  void initTestCase() {
    // Skips the whole test case when a required tool is absent, instead of failing.
    if (const QString missing = TCupsSandbox::MissingTools(); !missing.isEmpty())
      QSKIP(qPrintable(missing));
    QVERIFY2(FSandbox.Start(), qPrintable(FSandbox.ErrorString()));
    // Set before any printing so every CUPS client call in this process talks to the sandbox
    // rather than a system server.
    qputenv("CUPS_SERVER", QFile::encodeName(FSandbox.ServerSocket()));
    for (const char* station : {"Grill", "Bar", "Pastry"}) {
      auto device = std::make_unique<TSocketPrinterDevice>();
      QVERIFY(device->Listen());
      QVERIFY2(FSandbox.AddRawQueue(QLatin1String(station), device->Port()),
               qPrintable(FSandbox.ErrorString()));
      FDevices[QLatin1String(station)] = std::move(device);
    }
  }

  void oneCyclePrintsEachStationsLinesOnItsPrinter() {
    TRestaurant r;
    r.Cycle.CheckAndPrint();
    // The queue is emptied by the time CheckAndPrint returns, but CUPS delivers to the devices
    // later, so the counts below are polled.
    QCOMPARE(r.Queued(), 0);
    QTRY_COMPARE(Documents(QStringLiteral("Grill")), 2);
    QTRY_COMPARE(Documents(QStringLiteral("Bar")), 3);  // two orders and the void
    QTRY_COMPARE(Documents(QStringLiteral("Pastry")), 2);

    const QString grill = PdfText(FDevices.at(QStringLiteral("Grill"))->Documents().first());
    for (const char* expected :
         {"Dine In", "Main Hall", "Table 5", "Order Seq: 17", "Captain: Sami Haddad", "Birthday",
          "Mezze Platter", "Mixed Grill", "no onion", "Marjola Management System"}) {
      QVERIFY2(grill.contains(QLatin1String(expected)),
               qPrintable(QLatin1String(expected) + QStringLiteral(" in ") + grill));
    }
    // Lines of other stations must not leak onto the grill's ticket.
    for (const char* otherStation : {"Lemon Mint", "Kunafa", "Bread Basket"}) {
      QVERIFY2(!grill.contains(QLatin1String(otherStation)), otherStation);
    }
    const QString voidTicket = LastText(QStringLiteral("Bar"));
    QVERIFY2(voidTicket.contains(QLatin1String("1 x Lemon Mint")), qPrintable(voidTicket));
    QVERIFY(voidTicket.contains(QLatin1String("Guest changed order")));
  }

  void aStationWithoutAQueueKeepsTheOrderQueued() {
    TRestaurant r;
    // Station 4 has no CUPS queue, and marking every void as noted keeps the void step from
    // printing anything.
    r.Db->Exec(QStringLiteral(
        "insert into KitchenStations (Station_ID, Station_Name) values (4, 'Salads');\n"
        "insert into MenusItemsInStations (Item_ID, Station_ID) values (900, 4);\n"
        "update AfterKitchenVoids set isNoted = 1;"));
    r.Cycle.CheckAndPrint();
    const QStringList failures = r.Log.Lines.filter(QStringLiteral("Failed to print Order 1001: "));
    QCOMPARE(failures.size(), 1);
    QVERIFY2(failures.first().contains(QLatin1String("\"Salads\"")), qPrintable(failures.first()));
    // The order whose line needs the queueless station stays queued for a later cycle.
    QCOMPARE(r.Queued(), 1);
  }

  void aStoppedQueueRetriesTheOrderWithoutASecondCopy() {
    TRestaurant r;
    // Leaves only order 1002 queued and no void to print, so Bar receives exactly one ticket.
    r.Db->Exec(
        QStringLiteral("update AfterKitchenVoids set isNoted = 1;\n"
                       "delete from ReadyToPrint where Master_ID <> 1002;"));
    const int grillBefore = Documents(QStringLiteral("Grill"));
    const int barBefore = Documents(QStringLiteral("Bar"));
    int barJobsBefore = 0;
    // Only jobs in state 9 are counted, the same state the check below counts as completed.
    for (const TSandboxJob& job : FSandbox.Jobs(QStringLiteral("Bar")))
      barJobsBefore += job.State == 9 ? 1 : 0;
    QVERIFY(FSandbox.DisableQueue(QStringLiteral("Bar")));
    r.Cycle.CheckAndPrint();
    QCOMPARE(r.Log.Lines.filter(QStringLiteral("Failed to print Order 1002: ")).size(), 1);
    QCOMPARE(r.Queued(), 1);

    QVERIFY(FSandbox.EnableQueue(QStringLiteral("Bar")));
    r.Cycle.CheckAndPrint();
    QCOMPARE(r.Queued(), 0);
    // The grill printed its ticket in both cycles; the bar exactly once, also after a while.
    QTRY_COMPARE(Documents(QStringLiteral("Grill")), grillBefore + 2);
    QTRY_COMPARE(Documents(QStringLiteral("Bar")), barBefore + 1);
    // No job of the stopped queue is left waiting to print a second copy later.
    int completed = 0;
    for (const TSandboxJob& job : FSandbox.Jobs(QStringLiteral("Bar"))) {
      // Every Bar job must have reached state 7 or above.
      QVERIFY2(job.State >= 7, qPrintable(QString::number(job.State)));
      if (job.State == 9) ++completed;
    }
    QCOMPARE(completed, barJobsBefore + 1);
    QVERIFY(LastText(QStringLiteral("Bar")).contains(QLatin1String("Turkish Coffee")));
  }
};

QTEST_MAIN(TCupsCycleTest)
#include "tst_cupscycle.moc"
