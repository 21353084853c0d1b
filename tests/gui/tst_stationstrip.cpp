// The main window's status strip over a real embedded database and the PDF printer, with one
// station's printer failing (a file where its folder would be) and coming back. Cycles run when
// the test says, so every state can be looked at.
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QtTest>
#include <atomic>
#include <memory>

#include "GuiFixture.h"
#include "app/gui/MainUnit.h"
#include "app/gui/PrintersUnit.h"
#include "app/gui/StationStrip.h"
#include "service/PrintingServer.h"
#include "service/ServiceHost.h"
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

  TPrintingServer& Server() { return Form->Host().Server(); }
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
    // Trouble first, and by name beside the tiles; the tray says which station and since when.
    QCOMPARE(f.Strip->Tiles().first(), bar);
    QCOMPARE(f.Strip->lbl_Failing->text(), QStringLiteral("FAILING: Bar"));
    QTRY_COMPARE(f.Form->FailingStations(), QStringList{QStringLiteral("Bar")});
    QVERIFY2(f.Form->LastStationAlert().startsWith(QLatin1String("Bar is failing since ")),
             qPrintable(f.Form->LastStationAlert()));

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
    QVERIFY(f.Strip->lbl_Failing->isHidden());
    QTRY_VERIFY(f.Form->FailingStations().isEmpty());
    QVERIFY2(f.Form->LastStationAlert().startsWith(QLatin1String("Bar prints again")),
             qPrintable(f.Form->LastStationAlert()));

    // Stopped, the strip says so rather than showing a lost connection, and the tiles no longer
    // claim a state.
    QTest::mouseClick(f.Form->btn_StopService, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(f.Strip->lbl_Connection->text(), QStringLiteral("Service stopped"),
                              10000);
    QCOMPARE(f.State(QStringLiteral("Bar")),
             QStringLiteral("Not printing: the service is stopped"));
    QCOMPARE(bar->property("state").toString(), QStringLiteral("unknown"));
  }

  // A printer saved in the printer window while the program runs: from the service's start on,
  // before any cycle took the settings up, the tiles name it, never the printer it had before.
  void theTilesShowThePrintersSaved() {
    TStripFixture f;
    SetModalHook([](QDialog& dialog) {
      auto* printers = qobject_cast<TPrintersForm*>(&dialog);
      if (!printers || !WaitUntil([printers] { return printers->StationsLoaded(); }))
        return int(QDialog::Rejected);
      printers->tbl_Stations->selectRow(0);
      printers->cmb_Kind->setCurrentIndex(TPrintersForm::KindNetwork);
      printers->edt_Address->setText(QStringLiteral("127.0.0.1:9"));
      printers->btn_Save->click();
      return int(QDialog::Accepted);
    });
    f.Form->Menu_PrintersClick();
    SetModalHook({});
    QStringList shown;
    QObject::connect(f.Strip, &TStationStrip::Shown, f.Strip, [&] {
      if (const TStationTile* tile = f.Strip->Tile(QStringLiteral("Grill")))
        shown << tile->lbl_Printer->toolTip();
    });
    f.Start();
    QVERIFY(!shown.isEmpty());
    QCOMPARE(shown, QStringList(shown.size(), QStringLiteral("network printer 127.0.0.1:9")));
  }

  // Eight stations in a window 1024 pixels wide: the failing one comes first, in view, and is
  // named beside the tiles; once the service stops, no tile shows a state.
  void aFailingStationIsInViewAt1024By600() {
    QWidget window;
    window.resize(1024, 600);
    auto* layout = new QVBoxLayout(&window);
    auto* strip = new TStationStrip(&window);
    layout->addWidget(strip);
    layout->addStretch();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    TKitchenSnapshot snapshot;
    snapshot.Running = true;
    snapshot.Connection = TConnectionState::Connected;
    for (int i = 1; i <= 8; ++i) {
      TStationStatus station;
      station.Name = QStringLiteral("Station %1 with a long name").arg(i);
      station.Printer =
          QStringLiteral("network printer 127.0.0.1:91%1").arg(i, 2, 10, QLatin1Char('0'));
      station.State = TStationState::Printing;
      snapshot.Stations << station;
    }
    snapshot.Stations[6].State = TStationState::Failing;
    snapshot.Stations[6].LastFailureReason = QStringLiteral("the printer is out of paper");
    strip->Show(snapshot);
    QCoreApplication::processEvents();

    const QString failing = snapshot.Stations[6].Name;
    TStationTile* tile = strip->Tile(failing);
    QVERIFY(tile);
    QCOMPARE(strip->Tiles().first(), tile);
    const QRect inStrip(tile->mapTo(strip, QPoint(0, 0)), tile->size());
    QVERIFY2(strip->rect().contains(inStrip), qPrintable(QStringLiteral("%1,%2 %3x%4 of %5x%6")
                                                             .arg(inStrip.x())
                                                             .arg(inStrip.y())
                                                             .arg(inStrip.width())
                                                             .arg(inStrip.height())
                                                             .arg(strip->width())
                                                             .arg(strip->height())));
    QVERIFY(tile->isVisible() && !tile->visibleRegion().isEmpty());
    QVERIFY(strip->lbl_Failing->isVisible());
    QCOMPARE(strip->lbl_Failing->text(), QStringLiteral("FAILING: ") + failing);

    snapshot.Running = false;
    snapshot.Connection = TConnectionState::Disconnected;
    strip->Show(snapshot);
    QVERIFY(strip->lbl_Failing->isHidden());
    for (TStationTile* each : strip->Tiles()) QCOMPARE(each->State(), TStationState::Unknown);
  }
};

QTEST_MAIN(TStationStripTest)
#include "tst_stationstrip.moc"
