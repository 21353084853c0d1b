// Void tickets: the text of the items, the named objects of the template, and the void step
// against a real database with a recording printer.
#include <QTemporaryDir>
#include <QtTest>

#include "PrintDoubles.h"
#include "engine/VoidHelper.h"
#include "engine/VoidTickets.h"
#include "support/TestDatabase.h"

namespace {

// The non-Latin half of the remarks label, which the expected item texts join after "Remarks | ".
const QString KArabicRemarks = QString::fromUtf16(u"\u0645\u0644\u0627\u062D\u0638\u0627\u062A");

// The eight memos the void step fills are given as text objects; the two headings are non-text
// objects.
QMap<QString, TRecordingReport::TObject> VoidTemplateObjects() {
  QMap<QString, TRecordingReport::TObject> objects;
  for (const char* name :
       {"Mem_RestaurantHeader", "Mem_OrderSequence", "Mem_OrderReference", "Mem_AffectedCount",
        "Mem_Items", "Mem_Reason", "Mem_AuthorizedBy", "Mem_VoidDateTime"}) {
    objects[QLatin1String(name)] = {true, QStringLiteral("design text"), true};
  }
  objects[QStringLiteral("Title_Single")] = {false, {}, false};
  objects[QStringLiteral("Title_All")] = {false, {}, true};
  return objects;
}

// Only the name and the remarks are set; every other field of the item keeps its default.
TVoidItem Item(const QString& name, const QString& remarks) {
  TVoidItem item;
  item.FullDisplayedName = name;
  item.Remarks = remarks;
  return item;
}

// Members are initialised in declaration order, so Folder, Db, Connection and the rest exist
// before Voids is built from them and from Folder.path(). The outlet identity given to the void
// step is 1/1/1.
struct TFixture {
  TFixture()
      : Db(TTestDatabase::Create(TTestDatabase::TKind::Sqlite)),
        Statements(Connection),
        Voids({Connection, Statements, Log, Report, Printer, Journal,
               [] {
                 return TOutletIdentity{QStringLiteral("1"), QStringLiteral("1"),
                                        QStringLiteral("1")};
               }},
              Folder.path()) {
    // The connection is aimed at the test database and opened in the body, after every member has
    // been constructed.
    Connection.SetTarget(Db->Target());
    Connection.Open();
    // The template folder and an empty file at the template path make the template exist. The
    // objects the step checks come from Report.TemplateObjects, which the tests edit to cause
    // faults.
    QDir(Folder.path()).mkpath(QStringLiteral("Reports/mix"));
    QFile file(Voids.VoidTemplatePath());
    file.open(QIODevice::WriteOnly);
    Report.TemplateObjects = VoidTemplateObjects();
  }
  // Adds an unnoted void (isNoted 0) for restaurant 1, outlet 1. A test passes customer 2 to make
  // it another outlet's void.
  void AddVoid(int id, int customer, int item, const QString& name) {
    Db->Exec(QStringLiteral(
                 "insert into AfterKitchenVoids (AKV_ID, Customer_ID, Restaurant_ID, Outlet_ID, "
                 "Void_DateTime, Void_By, Void_Reason, Master_ID, Master_Seq, Item_ID, Item_Name, "
                 "Remarks, "
                 "isNoted) values (%1, %2, 1, 1, '2026-12-12 20:00:00', 'Rana', 'Burnt', 555, 42, "
                 "%3, '%4', "
                 "'', 0);")
                 .arg(id)
                 .arg(customer)
                 .arg(item)
                 .arg(name));
  }
  // One void step, as a print cycle runs it: through the cycle's dispatcher.
  void Run() {
    TCycleContext cycle;
    cycle.Dispatcher = &Dispatcher;
    Voids.ProcessVoidedItems(cycle);
  }
  // Counts the voids still waiting to be noted. The seeded database already holds one, so a fresh
  // fixture gives 1.
  int Unnoted() const {
    return Db->Scalar(QStringLiteral("select count(*) from AfterKitchenVoids where isNoted = 0"))
        .toInt();
  }

  QTemporaryDir Folder;
  std::unique_ptr<TTestDatabase> Db;
  TAdoConnection Connection;
  TOrderStatements Statements;
  TRecordingLog Log;
  TRecordingReport Report;
  TRecordingPrinter Printer;
  // The journal is given an empty path.
  TPrintJournal Journal{QString()};
  // Dispatcher is declared after Journal and Log, which it takes, so both exist when it is built.
  TTicketDispatcher Dispatcher{{Journal, Log}};
  TVoidTickets Voids;
};

}  // namespace

class TVoidTicketsTest : public QObject {
  Q_OBJECT

 private slots:
  // Each item reads "1 x " and its name. Non-blank remarks follow on a new line after the label,
  // and items are parted by a blank line and a dashed line. Whitespace-only remarks drop the
  // label, while other remarks keep their spaces.
  void itemsText_data() {
    QTest::addColumn<QList<TVoidItem>>("items");
    QTest::addColumn<QString>("expected");
    QTest::newRow("one item with remarks")
        << QList<TVoidItem>{Item(QStringLiteral("Burger"), QStringLiteral("no onion"))}
        << QStringLiteral("1 x Burger\r\nRemarks | ") + KArabicRemarks +
               QStringLiteral(":\r\nno onion");
    QTest::newRow("blank remarks give no label")
        << QList<TVoidItem>{Item(QStringLiteral("Burger"), QStringLiteral(" \t "))}
        << QStringLiteral("1 x Burger");
    QTest::newRow("two items, remarks kept as stored")
        << QList<TVoidItem>{Item(QStringLiteral("Burger"), QString()),
                            Item(QStringLiteral("Tea"), QStringLiteral(" hot "))}
        << QStringLiteral("1 x Burger\r\n\r\n------------------------\r\n1 x Tea\r\nRemarks | ") +
               KArabicRemarks + QStringLiteral(":\r\n hot ");
  }
  void itemsText() {
    QFETCH(QList<TVoidItem>, items);
    QFETCH(QString, expected);
    QCOMPARE(VoidHelper::BuildVoidItemsText(items), expected);
    // 18 is the ten characters of "Remarks | ", the seven of KArabicRemarks and the colon, as the
    // expected texts join them.
    QCOMPARE(VoidHelper::KRemarksLabel.size(), 18);
  }

  // A removed memo and a memo turned non-text give the same "missing" message.
  void templateFaultsGiveTheirMessages_data() {
    QTest::addColumn<QString>("object");
    QTest::addColumn<int>("change");  // 0: remove, 1: make it a non-text object
    QTest::addColumn<QString>("message");
    QTest::newRow("missing memo") << QStringLiteral("Mem_Reason") << 0
                                  << QStringLiteral("Void report is missing Mem_Reason.");
    QTest::newRow("memo not a text")
        << QStringLiteral("Mem_Items") << 1 << QStringLiteral("Void report is missing Mem_Items.");
    QTest::newRow("missing heading")
        << QStringLiteral("Title_All") << 0
        << QStringLiteral("The Mix void template is missing its action headings.");
  }
  // The seeded void is the only one found. A template fault stops it before any print attempt,
  // leaves it unnoted and leaves no transaction open.
  void templateFaultsGiveTheirMessages() {
    QFETCH(QString, object);
    QFETCH(int, change);
    QFETCH(QString, message);
    TFixture f;
    if (change == 0) f.Report.TemplateObjects.remove(object);
    if (change == 1) f.Report.TemplateObjects[object].IsText = false;
    f.Run();
    QCOMPARE(f.Log.Lines, (QStringList{QStringLiteral("Found 1 voided items."),
                                       QStringLiteral("Error on Void Item: ") + message}));
    QCOMPARE(f.Printer.Attempts, 0);
    QCOMPARE(f.Unnoted(), 1);
    QVERIFY(!f.Connection.InTransaction());
  }

  // With the seeded void, three are found. The seeded void goes to Bar and the platter to Grill
  // and Pastry, while the basket goes nowhere yet is still noted. The first ticket is the seeded
  // void's; it has one affected item and shows Title_Single, not Title_All.
  void aVoidPrintsOnItsStationsAndIsNotedOnce() {
    TFixture f;
    f.AddVoid(2, 1, 150, QStringLiteral("Mezze Platter"));  // Grill and Pastry
    f.AddVoid(3, 1, 900, QStringLiteral("Bread Basket"));   // no station
    f.Run();
    QCOMPARE(f.Log.Lines, QStringList{QStringLiteral("Found 3 voided items.")});
    QCOMPARE(f.Printer.Printers(), (QStringList{QStringLiteral("Bar"), QStringLiteral("Grill"),
                                                QStringLiteral("Pastry")}));
    QCOMPARE(f.Unnoted(), 0);
    QCOMPARE(f.Voids.VoidsNotedInLastRun(), 3);

    const QStringList ticket = f.Printer.Tickets.first().Texts;
    for (const QString& text :
         {QStringLiteral("Mem_RestaurantHeader="), QStringLiteral("Mem_OrderSequence=17"),
          QStringLiteral("Mem_OrderReference=1001"), QStringLiteral("Mem_AffectedCount=1"),
          QStringLiteral("Mem_Items=1 x Lemon Mint"),
          QStringLiteral("Mem_Reason=Guest changed order"),
          QStringLiteral("Mem_AuthorizedBy=Rana (Manager)"),
          QStringLiteral("Mem_VoidDateTime=2026-12-12 19:25:40"), QStringLiteral("Title_Single")}) {
      QVERIFY2(ticket.contains(text),
               qPrintable(text + QStringLiteral(" in ") + ticket.join(QLatin1Char('|'))));
    }
    QVERIFY(!ticket.contains(QStringLiteral("Title_All")));
    // Both stations of the platter get the same prepared ticket.
    QCOMPARE(f.Printer.Tickets.at(1).Texts, f.Printer.Tickets.at(2).Texts);
  }

  // The void list names no outlet; another outlet's void is that kitchen's to print.
  void anotherOutletsVoidIsPassedOverAndStaysUnnoted() {
    // The seeded void is marked noted first, so only void 7 of customer 2 is left. Over three
    // cycles it is never printed or noted, and the skip is logged just once.
    TFixture f;
    f.Db->Exec(QStringLiteral("update AfterKitchenVoids set isNoted = 1;"));
    f.AddVoid(7, 2, 150, QStringLiteral("Mezze Platter"));
    for (int cycle = 0; cycle < 3; ++cycle) {
      f.Run();
      QCOMPARE(f.Voids.VoidsNotedInLastRun(), 0);
    }
    QVERIFY(f.Printer.Printers().isEmpty());
    QCOMPARE(f.Unnoted(), 1);
    // Said once, not in every cycle.
    QCOMPARE(f.Log.Lines
                 .filter(QStringLiteral("Void #7 belongs to another outlet; it is not "
                                        "printed here"))
                 .size(),
             1);
  }

  // Pastry fails in every cycle because FailOnce is false. Grill prints once and not again in the
  // later cycles. When the fault clears, the next run prints only Pastry and notes the void.
  void aFailingStationPrintsLaterAloneAndTheOthersNothingAgain() {
    TFixture f;
    f.Db->Exec(QStringLiteral("update AfterKitchenVoids set isNoted = 1;"));
    f.AddVoid(8, 1, 150, QStringLiteral("Mezze Platter"));
    f.Printer.FailingPrinters = {QStringLiteral("Pastry")};
    f.Printer.FailOnce = false;
    for (int cycle = 0; cycle < 3; ++cycle) f.Run();
    QCOMPARE(f.Printer.Printers(), QStringList{QStringLiteral("Grill")});
    QCOMPARE(f.Unnoted(), 1);
    f.Printer.FailingPrinters.clear();
    f.Run();
    QCOMPARE(f.Printer.Printers(),
             (QStringList{QStringLiteral("Grill"), QStringLiteral("Pastry")}));
    QCOMPARE(f.Unnoted(), 0);
  }

  // No printer bears a blank name: the void stays unnoted with a reason, like that station's
  // orders, instead of going to a folder or queue named by blanks.
  void aStationWithABlankNameRefusesItsVoids() {
    // Blanking station 2's name stops every print for the seeded void and keeps it unnoted; the
    // last log line names the station.
    TFixture f;
    f.Db->Exec(
        QStringLiteral("update KitchenStations set Station_Name = '   ' where Station_ID = 2;"));
    f.Run();
    QCOMPARE(f.Printer.Tickets.size(), 0);
    QCOMPARE(f.Log.Lines.last(),
             QStringLiteral("Error on Void Item: Kitchen station 2 has no name, so its tickets "
                            "cannot print"));
    QCOMPARE(f.Unnoted(), 1);
  }

  // The first run fails on Bar and leaves the void unnoted. The next run prints it and notes it.
  void failuresRollBackAndRetry() {
    TFixture f;
    f.Printer.FailingPrinters = {QStringLiteral("Bar")};
    f.Run();
    QCOMPARE(f.Log.Lines.last(),
             QStringLiteral("Error on Void Item: Printer \"Bar\" is out of paper"));
    QCOMPARE(f.Unnoted(), 1);
    f.Run();
    QCOMPARE(f.Unnoted(), 0);

    // A template that is gone fails the void, naming the file.
    f.AddVoid(8, 1, 201, QStringLiteral("Lemon Mint"));
    // Deleting the file the fixture created makes the next void fail, with an error naming
    // rep_KitchenVoid.fr3, and the void stays unnoted.
    QVERIFY(QFile::remove(f.Voids.VoidTemplatePath()));
    f.Run();
    QVERIFY(f.Log.Lines.last().startsWith(QStringLiteral("Error on Void Item: ")));
    QVERIFY(f.Log.Lines.last().contains(QLatin1String("rep_KitchenVoid.fr3")));
    QCOMPARE(f.Unnoted(), 1);
  }
};

// Unlike the planner test, these tests run with a core application object but no GUI.
QTEST_GUILESS_MAIN(TVoidTicketsTest)
#include "tst_voidtickets.moc"
