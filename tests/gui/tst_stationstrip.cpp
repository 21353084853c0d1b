// The main window's status strip over a real embedded database and the PDF printer, with one
// station's printer failing (a file where its folder would be) and coming back. Cycles run when
// the test says, so every state can be looked at.
#include <QDir>
#include <QLabel>
#include <QtTest>
#include <atomic>
#include <memory>

#include "GuiFixture.h"
#include "app/PrintingServer.h"
#include "app/ServiceHost.h"
#include "app/gui/MainUnit.h"
#include "app/gui/StationStrip.h"
#include "support/TestDatabase.h"

namespace {

struct TStripFixture {
  TStripFixture() : Db(TTestDatabase::Create(TTestDatabase::TKind::Sqlite)) {
    Folder.WriteSettings(Folder.OutletSettings(QStringLiteral("SQLite"), Db->Target().Source));
    TMainFormOptions options;
    options.ProgramFolder = QCoreApplication::applicationDirPath();
    options.LogFolder = Folder.LogFolder();
    options.StateFolder = Folder.Path(QStringLiteral("state"));
    options.SettingsFile = Folder.SettingsFile();
    Form = std::make_unique<TMainForm>(options);
    Form->CreateDataModule();
    Strip = Form->findChild<TStationStrip*>();
    Form->show();
    Form->UpdateCheckFinished();
    // No cycle runs by the timer; RunCycle runs one.
    Form->Host().Call([this] { Server().Cycle.SetTickInterval(3600 * 1000); });
  }

  TPrintingServer& Server() { return Form->Server(); }
  void Start() {
    Form->Host().Post([this] { Server().StartCommand(); });
    QTRY_VERIFY_WITH_TIMEOUT(Strip && Strip->Tiles().size() == 3, 20000);
  }
  // One cycle, and the strip has shown what it ended with.
  void RunCycle() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    Form->Host().Post([this, done] {
      Server().Cycle.CheckAndPrint();
      QMetaObject::invokeMethod(
          qApp, [done] { *done = true; }, Qt::QueuedConnection);
    });
    QTRY_VERIFY_WITH_TIMEOUT(*done, 30000);
  }
  QString BarFolder() const { return Folder.TicketFolder() + QStringLiteral("/Bar"); }
  QString State(const QString& station) const { return Strip->Tile(station)->lbl_State->text(); }
  QString Waiting(const QString& station) const {
    return Strip->Tile(station)->lbl_Waiting->text();
  }

  TGuiFolder Folder;
  std::unique_ptr<TTestDatabase> Db;
  std::unique_ptr<TMainForm> Form;
  TStationStrip* Strip = nullptr;
};

}  // namespace

class TStationStripTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { TMessageBox::SetAnswering(true); }

  void aFailingStationShowsItsReasonUntilAGoodTicket() {
    TStripFixture f;
    QVERIFY(f.Strip);
    QVERIFY(f.Strip->lbl_NoStations->isVisible());
    // The Bar's printer fails: its folder cannot be made.
    {
      QFile block(f.BarFolder());
      QVERIFY(block.open(QIODevice::WriteOnly));
    }
    f.Start();
    QCOMPARE(f.Strip->lbl_Connection->text(), QStringLiteral("Database: connected"));
    QCOMPARE(f.Strip->lbl_Queued->text(), QStringLiteral("Queued orders: 3"));
    for (const QString& station :
         {QStringLiteral("Grill"), QStringLiteral("Bar"), QStringLiteral("Pastry")}) {
      TStationTile* tile = f.Strip->Tile(station);
      QVERIFY(tile);
      QCOMPARE(tile->State(), TStationState::Unknown);
      QCOMPARE(f.State(station), QStringLiteral("Unknown until its first ticket"));
      QCOMPARE(f.Waiting(station), QStringLiteral("2 orders waiting"));
      QCOMPARE(tile->lbl_Printer->text(), QStringLiteral("PDF folder"));
      QCOMPARE(tile->lbl_LastTicket->text(), QStringLiteral("No ticket printed yet"));
    }

    // Grill and Pastry print; Bar fails, in words and in colour, and keeps its two orders (the
    // others printed their part of them, which the journal remembers).
    f.RunCycle();
    TStationTile* bar = f.Strip->Tile(QStringLiteral("Bar"));
    QCOMPARE(bar->State(), TStationState::Failing);
    QCOMPARE(bar->property("state").toString(), QStringLiteral("failing"));
    QVERIFY2(f.State(QStringLiteral("Bar")).startsWith(QLatin1String("FAILING: Printer \"Bar\"")),
             qPrintable(f.State(QStringLiteral("Bar"))));
    QVERIFY(bar->lbl_State->toolTip().contains(QLatin1String("cannot create the folder")));
    // Red from across the room: the tile's background, between its labels.
    const QColor background = bar->grab().toImage().pixelColor(bar->width() - 5, 5);
    QVERIFY2(background.red() > 150 && background.green() < 100, qPrintable(background.name()));
    QCOMPARE(f.State(QStringLiteral("Grill")), QStringLiteral("Printing normally"));
    QVERIFY(f.Strip->Tile(QStringLiteral("Grill"))
                ->lbl_LastTicket->text()
                .startsWith(QLatin1String("Last ticket ")));
    QCOMPARE(f.Waiting(QStringLiteral("Bar")), QStringLiteral("2 orders waiting"));
    QCOMPARE(f.Waiting(QStringLiteral("Grill")), QStringLiteral("No orders waiting"));
    QCOMPARE(f.Waiting(QStringLiteral("Pastry")), QStringLiteral("No orders waiting"));
    QCOMPARE(f.Strip->lbl_Queued->text(), QStringLiteral("Queued orders: 2"));

    // A new order with a coffee for the Bar: the waiting count follows the queue.
    f.Db->Exec(QStringLiteral(
        "insert into OrdersMaster (Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, Order_Seq) "
        "values (1, 1, 1, 1005, 21);\n"
        "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, "
        "Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, Item_QTY, "
        "isPrinted) values (21, 1, 1, 1, 1005, 202, 'Turkish Coffee', '', '', 2, 1, 0);\n"
        "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, Outlet_ID) "
        "values (6, 1005, 1, 1, 1);"));
    f.RunCycle();
    QCOMPARE(f.Waiting(QStringLiteral("Bar")), QStringLiteral("3 orders waiting"));
    QCOMPARE(f.Strip->lbl_Queued->text(), QStringLiteral("Queued orders: 3"));
    QCOMPARE(f.Strip->Tile(QStringLiteral("Bar"))->State(), TStationState::Failing);

    // The printer is back: a good ticket returns the tile to normal and the queue empties.
    QVERIFY(QFile::remove(f.BarFolder()));
    f.RunCycle();
    QCOMPARE(bar->State(), TStationState::Printing);
    QCOMPARE(bar->property("state").toString(), QStringLiteral("printing"));
    QCOMPARE(f.State(QStringLiteral("Bar")), QStringLiteral("Printing normally"));
    QVERIFY(bar->lbl_State->toolTip().isEmpty());
    QCOMPARE(f.Waiting(QStringLiteral("Bar")), QStringLiteral("No orders waiting"));
    QCOMPARE(f.Strip->lbl_Queued->text(), QStringLiteral("Queued orders: 0"));
    QCOMPARE(QDir(f.BarFolder()).entryList({QStringLiteral("*.pdf")}).size(), 4);

    // Stopped, the strip says so rather than showing a lost connection.
    QTest::mouseClick(f.Form->btn_StopService, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(f.Strip->lbl_Connection->text(), QStringLiteral("Service stopped"),
                              10000);
  }
};

QTEST_MAIN(TStationStripTest)
#include "tst_stationstrip.moc"
