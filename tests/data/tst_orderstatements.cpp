// The order statements against both backends the program meets: the embedded SQLite database
// and a real server reached through ODBC (PostgreSQL standing in for SQL Server).
#include <QSet>
#include <QtTest>

#include "core/Errors.h"
#include "data/AdoConnection.h"
#include "engine/OrderStatements.h"
#include "support/TestDatabase.h"

using TKind = TTestDatabase::TKind;
// Lets the backend enum be used as a test data column.
Q_DECLARE_METATYPE(TTestDatabase::TKind)

class TOrderStatementsTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TTestDatabase> FDb;
  std::unique_ptr<TAdoConnection> FConnection;
  // Declared after the connection it is built on, so it is destroyed first. Setup and cleanup
  // reset the members in the same order.
  std::unique_ptr<TOrderStatements> FQ;
  // All three outlet ids are "1", the outlet the seeded rows under test use.
  const TOutletIdentity FOutlet{QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("1")};

  // Returns false when PostgreSQL is not configured so that the test can skip, unless PostgreSQL
  // is required, in which case the run stops. Each call builds a fresh database, connection and
  // statement set.
  bool Setup() {
    QFETCH_GLOBAL(TKind, kind);
    if (kind == TKind::Postgres) {
      const QString reason = TTestDatabase::PostgresSkipReason();
      if (!reason.isEmpty()) {
        if (TTestDatabase::PostgresRequired()) qFatal("%s", qPrintable(reason));
        return false;
      }
    }
    FQ.reset();
    FConnection.reset();
    FDb = TTestDatabase::Create(kind);
    FConnection = std::make_unique<TAdoConnection>();
    FConnection->SetTarget(FDb->Target());
    FConnection->Open();
    FQ = std::make_unique<TOrderStatements>(*FConnection);
    return true;
  }

  // Closes first so the new parameters take effect on reopen. Each row becomes
  // "category|name|remarks|qty"; the quantity needs its own arg call because it is an integer. A
  // null quantity prints as 0, as the "|Tea||0" row shows.
  QStringList KitchenLines(qint64 masterId, qint64 stationId) {
    FQ->KitchenOrdersQ.Close();
    FQ->KitchenOrdersQ.SetBigInt(QStringLiteral("Master_ID"), masterId);
    FQ->KitchenOrdersQ.SetBigInt(QStringLiteral("Station_ID"), stationId);
    FQ->KitchenOrdersQ.Open();
    QStringList lines;
    for (FQ->KitchenOrdersQ.First(); !FQ->KitchenOrdersQ.Eof(); FQ->KitchenOrdersQ.Next()) {
      const TSqlStatement& q = FQ->KitchenOrdersQ;
      lines << QStringLiteral("%1|%2|%3|%4")
                   .arg(q.AsString(QStringLiteral("Category_Name_PL")),
                        q.AsString(QStringLiteral("Displayed_Name_PL")),
                        q.AsString(QStringLiteral("Remarks")))
                   .arg(q.AsInteger(QStringLiteral("QTY")));
    }
    return lines;
  }

  // Returns the error message, or an empty string when the open succeeds. Closing first makes the
  // open run the query again.
  QString OpenError(TSqlStatement& statement) {
    try {
      statement.Close();
      statement.Open();
    } catch (const EDatabaseError& error) {
      return error.Message();
    }
    return {};
  }

 private slots:
  // A global data table, so every test function runs once per backend.
  void initTestCase_data() {
    QTest::addColumn<TKind>("kind");
    QTest::newRow("sqlite") << TKind::Sqlite;
    QTest::newRow("postgres") << TKind::Postgres;
  }

  void cleanup() {
    FQ.reset();
    FConnection.reset();
    FDb.reset();
  }

  void kitchenLinesAreMergedSortedAndScopedToTheStation() {
    if (!Setup()) QSKIP("PostgreSQL is not configured");
    // Equal lines merge and their quantities add up; another remark stays a row of its own; the
    // bread basket belongs to no station.
    QCOMPARE(KitchenLines(1001, 1), (QStringList{QStringLiteral("Mains|Mezze Platter||1"),
                                                 QStringLiteral("Mains|Mixed Grill||3"),
                                                 QStringLiteral("Mains|Mixed Grill|no onion|1")}));
    // Station 3 sees only the platter, and order 1003 has nothing for station 2.
    QCOMPARE(KitchenLines(1001, 3), QStringList{QStringLiteral("Mains|Mezze Platter||1")});
    QCOMPARE(KitchenLines(1003, 2), QStringList{});

    // Categories sort by their display order before the names.
    FDb->Exec(
        QStringLiteral("update MenusCategories set Display_Order = 0 where Category_ID = 2;"));
    FDb->Exec(
        QStringLiteral("insert into MenusItemsInStations (Item_ID, Station_ID) values (201, 1);"));
    QCOMPARE(KitchenLines(1001, 1).first(), QStringLiteral("Drinks|Lemon Mint||2"));

    // A line whose category is unknown keeps its row, with empty category columns.
    FDb->Exec(QStringLiteral(
        "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, "
        "Item_ID, "
        "Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, Item_QTY, isPrinted) "
        "values (50, 1, 1, 1, 1003, 202, 'Tea', 'شاي', '', 77, null, 0);"));
    // Category 77 exists in no category row, yet the line stays, with an empty category name and
    // its null quantity read as 0.
    QCOMPARE(KitchenLines(1003, 2), QStringList{QStringLiteral("|Tea||0")});
    FQ->KitchenOrdersQ.First();
    // The missing category gives a null, not an empty string.
    QVERIFY(FQ->KitchenOrdersQ.IsNull(QStringLiteral("Category_Name_SL")));
  }

  void queueIsScopedToTheOutletAndReadAsASnapshot() {
    if (!Setup()) QSKIP("PostgreSQL is not configured");
    // The outlet has to be bound before Open; three of the queue rows belong to it.
    TOrderStatements::BindOutlet(FQ->ReadyToPrintQ, FOutlet);
    FQ->ReadyToPrintQ.Open();
    QCOMPARE(FQ->ReadyToPrintQ.RecordCount(), 3);

    // Deleting every row of the outlet leaves the open snapshot whole; the other outlet's row is
    // not touched, even when its key is named.
    for (qint64 rtp : {1, 2, 3, 4}) {
      TOrderStatements::BindOutlet(FQ->ReadyToPrint_DeletePrinted, FOutlet);
      FQ->ReadyToPrint_DeletePrinted.SetBigInt(QStringLiteral("RTP_ID"), rtp);
      // Row 4 belongs to another outlet, so deleting it by key affects 0 rows; rows 1 to 3 affect
      // one each.
      QCOMPARE(FQ->ReadyToPrint_DeletePrinted.ExecSQL(), rtp == 4 ? 0 : 1);
    }
    QList<qint64> keys;
    for (FQ->ReadyToPrintQ.First(); !FQ->ReadyToPrintQ.Eof(); FQ->ReadyToPrintQ.Next()) {
      keys << FQ->ReadyToPrintQ.AsKey(QStringLiteral("RTP_ID"));
    }
    // Sorted because the snapshot's row order is not fixed.
    std::sort(keys.begin(), keys.end());
    QCOMPARE(keys, (QList<qint64>{1, 2, 3}));
    // The one row left is the other outlet's.
    QCOMPARE(FDb->Scalar(QStringLiteral("select count(*) from ReadyToPrint")).toInt(), 1);
  }

  // The order's unprinted lines, each marked by the key the catalog names, or all together by
  // the order, leave every station empty.
  void markingPrintedEmptiesEveryStation_data() {
    QTest::addColumn<bool>("byKey");
    QTest::newRow("each line by its key") << true;
    QTest::newRow("the order's lines together") << false;
  }
  void markingPrintedEmptiesEveryStation() {
    QFETCH(bool, byKey);
    if (!Setup()) QSKIP("PostgreSQL is not configured");
    QString problem;
    // The key found in the catalog has to be installed before the keyed statements below can be
    // used.
    FQ->UseLineKey(OrderSchema::FindLineKey(*FConnection, QString(), problem));
    QVERIFY(FQ->LineKey().Found());
    // Marking runs inside a transaction so the rollback can restore the lines; station 2's line
    // coming back shows the rollback worked.
    FConnection->BeginTrans();
    int marked = 0;
    if (byKey) {
      TOrderStatements::BindOutlet(*FQ->OrderLineKeysQ, FOutlet);
      FQ->OrderLineKeysQ->SetBigInt(QStringLiteral("Master_ID"), 1001);
      FQ->OrderLineKeysQ->Open();
      QSet<qint64> keys;
      for (FQ->OrderLineKeysQ->First(); !FQ->OrderLineKeysQ->Eof(); FQ->OrderLineKeysQ->Next())
        keys << FQ->OrderLineKeysQ->AsKey(QStringLiteral("Line_Key"));
      QCOMPARE(keys, (QSet<qint64>{1, 2, 3, 4, 5, 6}));
      TOrderStatements::BindOutlet(*FQ->OrdersDetails_MarkLinePrinted, FOutlet);
      FQ->OrdersDetails_MarkLinePrinted->SetBigInt(QStringLiteral("Master_ID"), 1001);
      // Master_ID is bound once; only Line_Key changes per key. The affected row counts are
      // summed.
      for (const qint64 key : keys) {
        FQ->OrdersDetails_MarkLinePrinted->SetBigInt(QStringLiteral("Line_Key"), key);
        marked += FQ->OrdersDetails_MarkLinePrinted->ExecSQL();
      }
    } else {
      TOrderStatements::BindOutlet(FQ->OrdersDetails_UpdateIsPrinted, FOutlet);
      FQ->OrdersDetails_UpdateIsPrinted.SetBigInt(QStringLiteral("Master_ID"), 1001);
      marked = FQ->OrdersDetails_UpdateIsPrinted.ExecSQL();
    }
    // Both ways must mark the same six lines.
    QCOMPARE(marked, 6);
    for (qint64 station : {1, 2, 3}) QCOMPARE(KitchenLines(1001, station), QStringList{});
    FConnection->RollbackTrans();
    QCOMPARE(KitchenLines(1001, 2).size(), 1);
  }

  void headerVoidsAndSettingsReadTheirColumns() {
    if (!Setup()) QSKIP("PostgreSQL is not configured");
    TOrderStatements::BindOutlet(FQ->OrdersMasterQ, FOutlet);
    FQ->OrdersMasterQ.SetBigInt(QStringLiteral("Master_ID"), 1001);
    FQ->OrdersMasterQ.Open();
    QCOMPARE(FQ->OrdersMasterQ.AsInteger(QStringLiteral("Order_Seq")), 17);
    QCOMPARE(FQ->OrdersMasterQ.AsDateTime(QStringLiteral("Open_DateTime")),
             QDateTime(QDate(2026, 12, 12), QTime(19, 5)));

    FQ->VoidedQ.Open();
    QCOMPARE(FQ->VoidedQ.RecordCount(), 1);
    QCOMPARE(FQ->VoidedQ.AsString(QStringLiteral("Item_Name")), QStringLiteral("Lemon Mint"));
    QCOMPARE(FQ->VoidedQ.AsInteger(QStringLiteral("Master_Seq")), 17);

    FQ->VoidedItemsStationsQ.SetBigInt(QStringLiteral("Item_ID"), 150);
    FQ->VoidedItemsStationsQ.Open();
    // Item 150 is assigned to two stations.
    QCOMPARE(FQ->VoidedItemsStationsQ.RecordCount(), 2);

    TOrderStatements::BindOutlet(FQ->POSGeneralSettingsQ, FOutlet);
    FQ->POSGeneralSettingsQ.Open();
    QCOMPARE(FQ->POSGeneralSettingsQ.RecordCount(), 1);
    QCOMPARE(FQ->POSGeneralSettingsQ.AsString(QStringLiteral("Printing_Options")),
             QStringLiteral("Print"));
    QCOMPARE(FQ->POSGeneralSettingsQ.AsBoolean(QStringLiteral("Use_Packaging_Printer")), false);
  }

  void wrongSchemaFailsWhenOpenedNamingTheColumn() {
    if (!Setup()) QSKIP("PostgreSQL is not configured");
    const bool sqlite = FDb->Kind() == TKind::Sqlite;
    // A queue key declared int where bigint is read.
    FDb->Exec(QStringLiteral(
        "drop table ReadyToPrint;\n"
        "create table ReadyToPrint (RTP_ID int not null primary key, Master_ID bigint, "
        "Customer_ID bigint, Restaurant_ID bigint, Outlet_ID bigint);"));
    FDb->Exec(QStringLiteral("insert into ReadyToPrint values (1, 1001, 1, 1, 1);"));
    TOrderStatements::BindOutlet(FQ->ReadyToPrintQ, FOutlet);
    // The int key is read where bigint is expected, and the error must name the column and say
    // "Type mismatch".
    QString error = OpenError(FQ->ReadyToPrintQ);
    QVERIFY2(
        error.contains(QLatin1String("'RTP_ID'")) && error.contains(QLatin1String("Type mismatch")),
        qPrintable(error));
    // A failed open leaves the statement inactive.
    QVERIFY(!FQ->ReadyToPrintQ.Active());

    // A settings table without a column that is read, although its value decides nothing.
    FDb->Exec(QStringLiteral(
                  "drop table POSGeneralSettings;\n"
                  "create table POSGeneralSettings (Customer_ID bigint, Restaurant_ID bigint, "
                  "Outlet_ID bigint, Printing_Options varchar(255), Use_Packaging_Printer %1);")
                  .arg(sqlite ? QStringLiteral("bit") : QStringLiteral("smallint")));
    TOrderStatements::BindOutlet(FQ->POSGeneralSettingsQ, FOutlet);
    error = OpenError(FQ->POSGeneralSettingsQ);
    QVERIFY2(error.contains(QLatin1String("'Packaging_Printer_Name' not found")),
             qPrintable(error));

    // A value that cannot be read as its column's type.
    FDb->Exec(QStringLiteral("update AfterKitchenVoids set Void_DateTime = 'yesterday';"));
    // Only SQLite is checked for the unreadable date.
    if (sqlite) {
      error = OpenError(FQ->VoidedQ);
      QVERIFY2(error.contains(QLatin1String("'Void_DateTime'")), qPrintable(error));
    }
  }

  void nullKeyIsRefused() {
    if (!Setup()) QSKIP("PostgreSQL is not configured");
    FDb->Exec(QStringLiteral(
        "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, Outlet_ID) "
        "values (9, null, 1, 1, 1);"));
    // After this delete, row 9 is the only row, so it is the current one once the query is opened.
    FDb->Exec(QStringLiteral("delete from ReadyToPrint where RTP_ID <> 9;"));
    TOrderStatements::BindOutlet(FQ->ReadyToPrintQ, FOutlet);
    FQ->ReadyToPrintQ.Open();
    QCOMPARE(FQ->ReadyToPrintQ.AsLargeInt(QStringLiteral("Master_ID")), 0);
    // AsLargeInt reads the null as 0, but AsKey refuses a null key and throws.
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, FQ->ReadyToPrintQ.AsKey(QStringLiteral("Master_ID")));
  }
};

QTEST_GUILESS_MAIN(TOrderStatementsTest)
#include "tst_orderstatements.moc"
