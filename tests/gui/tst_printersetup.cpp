#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <atomic>
#include <memory>
#include <thread>

#include "GuiFixture.h"
#include "app/gui/DatabaseConnectionSettingsUnit.h"
#include "app/gui/PrintersUnit.h"
#include "core/WorkerPool.h"
#include "data/DataUnit1.h"
#include "printers/EscPosProbe.h"
#include "support/CupsSandbox.h"
#include "support/FakeEscPosPrinter.h"
#include "support/TestDatabase.h"

namespace {

using TDbForm = TDatabaseConnectionSettingsForm;

QString PrintersSection() {
  return QStringLiteral(
      "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Printers]\n");
}

QStringList Column(const QTableWidget& table, int column) {
  QStringList texts;
  for (int row = 0; row < table.rowCount(); ++row) texts << table.item(row, column)->text();
  return texts;
}

QString PrintingSection() {
  return QStringLiteral(
      "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Printing]\n");
}

// Hosts that take a connection on the printer port and never say a word (a switch, a phone, a
// printer asleep): 127.0.N.1 to .count, all on one port. They keep what they accept, so the test
// sees when the search lets go of it.
class TSilentHosts {
 public:
  ~TSilentHosts() { qDeleteAll(FServers); }

  // Tries the printer port first, then ports the system hands out, until every host has it.
  bool Listen(const QString& prefix, int count) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      qDeleteAll(FServers);
      FServers.clear();
      quint16 port = attempt == 0 ? 9100 : 0;
      bool all = true;
      for (int host = 1; host <= count && all; ++host) {
        auto* server = new QTcpServer;
        FServers << server;
        all = server->listen(QHostAddress(prefix + QString::number(host)), port);
        if (all) port = server->serverPort();
        QObject::connect(server, &QTcpServer::newConnection, server, [this, server] {
          while (QTcpSocket* socket = server->nextPendingConnection()) {
            socket->setParent(server);
            ++FAccepted;
            ++FOpen;
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this] { --FOpen; });
          }
        });
      }
      if (all) {
        FPort = port;
        return true;
      }
    }
    return false;
  }
  quint16 Port() const { return FPort; }
  int Accepted() const { return FAccepted; }
  // Connections the search has not closed yet.
  int Open() const { return FOpen; }

 private:
  QList<QTcpServer*> FServers;
  quint16 FPort = 0;
  int FAccepted = 0;
  int FOpen = 0;
};

// Waits while `busy` holds, as long as `progress` keeps changing: false when nothing moved for
// `idleMs`. A search of silent hosts makes no progress for one status time-out, which `idleMs`
// must exceed.
template <typename TBusy, typename TProgress>
bool WaitWhileProgressing(TBusy busy, TProgress progress, int idleMs = 20000) {
  auto last = progress();
  QElapsedTimer idle;
  idle.start();
  while (busy()) {
    QTest::qWait(20);
    const auto now = progress();
    if (now != last) {
      last = now;
      idle.restart();
    } else if (idle.elapsed() > idleMs) {
      return false;
    }
  }
  return true;
}

QStringList ListTexts(const QListWidget& list) {
  QStringList texts;
  for (int row = 0; row < list.count(); ++row) texts << list.item(row)->text();
  return texts;
}

void SelectKind(TDbForm& form, const QString& driver) {
  const int index = form.cmb_Kind->findData(driver);
  QVERIFY2(index >= 0, qPrintable(driver));
  form.cmb_Kind->setCurrentIndex(index);
}

}  // namespace

// The set-up windows: the printer window against a test database and a fake network printer on
// the loopback network, and the database kind in the database settings window.
class TPrinterSetupTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    TMessageBox::SetAnswering(true);
    // The machine's own print server is never asked: queues come from a private one, or from one
    // that is not there where cupsd is not installed.
    const bool cups = TCupsSandbox::MissingTools().isEmpty() && FCups.Start();
    qputenv("CUPS_SERVER", cups ? FCups.ServerSocket().toLocal8Bit() : "/nonexistent/cups.sock");
    FCupsRuns = cups;
  }
  void init() { TMessageBox::ClearShown(); }
  void cleanup() { SharedWorkerPool().waitForDone(); }

  // Stations from the database (and those only the settings know), a printer found on
  // 127.0.0.x and chosen, a test print reaching it, its status, and the Printers key saved.
  void printerWindow() {
    TGuiFolder folder;
    const auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    folder.WriteSettings(folder.OutletSettings(QStringLiteral("SQLite"), db->Target().Source) +
                         PrintersSection() + QStringLiteral("Pastry=cups:Old\nGone=pdf\n") +
                         PrintingSection() + QStringLiteral("PrinterSearchSubnets=127.0.0.\n"));
    TFakeEscPosPrinter device;
    QVERIFY(device.Listen(QStringLiteral("127.0.0.93")));
    device.SetIdentity(QStringLiteral("EPSON"), QStringLiteral("TM-T20III"),
                       QStringLiteral("X4ZB012345"));
    TPrintersFormOptions options;
    options.SearchPort = device.Port();
    options.EscPosTimeouts.AnswerMs = 1000;

    TPrintersForm form(nullptr, folder.SettingsFile(), QStringLiteral(MARJOLA_SOURCE_DIR), options);
    form.show();
    QTRY_VERIFY(form.StationsLoaded());
    QCOMPARE(Column(*form.tbl_Stations, 0),
             (QStringList{"Grill", "Bar", "Pastry", "Gone (not in the database)"}));
    QCOMPARE(Column(*form.tbl_Stations, 1),
             (QStringList{"Default: PDF folder", "Default: PDF folder", "CUPS queue Old",
                          "PDF folder"}));
    // Every station's status comes by itself, without a press of Printer Status.
    QTRY_VERIFY_WITH_TIMEOUT(form.StatusesKnown(), 30000);
    QCOMPARE(form.tbl_Stations->item(0, 2)->text(),
             QStringLiteral("PDF folder: ") +
                 QDir::toNativeSeparators(folder.TicketFolder() + QStringLiteral("/Grill")));
    QVERIFY2(form.tbl_Stations->item(2, 2)->text().contains(QLatin1String("Old")),
             qPrintable(form.tbl_Stations->item(2, 2)->text()));
    // The PDF folder has its field; the subnets searched are the printer search's own setting,
    // not the database search's.
    QCOMPARE(form.edt_PdfFolder->text(), folder.TicketFolder());
    QVERIFY(form.edt_PdfFolder->isEnabled());
    QCOMPARE(form.edt_Subnets->text(), QStringLiteral("127.0.0."));
    QVERIFY2(AccessKeyProblems(form).isEmpty(), qPrintable(AccessKeyProblems(form).join('\n')));
    QVERIFY(form.btn_Save->isDefault());
    form.tbl_Stations->selectRow(0);

    form.btn_FindPrinters->click();
    QVERIFY(form.IsSearching());
    QCOMPARE(
        form.lbl_Status->text(),
        QStringLiteral("Searching 127.0.0. for printers on TCP port %1...").arg(device.Port()));
    QVERIFY(WaitWhileProgressing([&] { return form.IsSearching(); },
                                 [&] { return form.prg_Search->value(); }));
    // The printer names itself, so two of the same model are told apart by their serials.
    const QString address = QStringLiteral("127.0.0.93:%1").arg(device.Port());
    QCOMPARE(ListTexts(*form.lst_Found),
             QStringList{address + QStringLiteral("  EPSON TM-T20III, serial X4ZB012345: online")});
    QCOMPARE(form.lst_Found->currentRow(), 0);
    form.btn_UseFound->click();
    QCOMPARE(form.cmb_Kind->currentIndex(), int(TPrintersForm::KindNetwork));
    QCOMPARE(form.PrinterOf(QStringLiteral("Grill")), QStringLiteral("escpos://") + address);

    // The test print goes through the unsaved choice; an edit makes its outcome stale.
    form.btn_TestPrint->click();
    QTRY_COMPARE(form.lbl_Status->text(), QStringLiteral("Test ticket for Grill printed."));
    QCOMPARE(device.CutCount(), 1);
    QVERIFY(!device.Tickets().first().isNull());
    form.cmb_Dots->setCurrentIndex(1);
    QCOMPARE(form.lbl_Status->text(), QString());
    form.cmb_Dots->setCurrentIndex(0);
    // Searched again, the host now says which station has it.
    form.btn_FindPrinters->click();
    QVERIFY(WaitWhileProgressing([&] { return form.IsSearching(); },
                                 [&] { return form.prg_Search->value(); }));
    QCOMPARE(ListTexts(*form.lst_Found),
             QStringList{address + QStringLiteral("  EPSON TM-T20III, serial X4ZB012345: online  "
                                                  "(used by Grill)")});
    form.btn_Status->click();
    QTRY_COMPARE(form.tbl_Stations->item(0, 2)->text(),
                 QStringLiteral("Network printer %1: online").arg(address));

    form.tbl_Stations->selectRow(1);
    form.cmb_Kind->setCurrentIndex(TPrintersForm::KindNetwork);
    form.edt_Address->setText(QStringLiteral("127.0.0.94:99999"));
    form.btn_Save->click();
    QVERIFY2(form.lbl_Status->text().startsWith(
                 QStringLiteral("Not saved: the printer of Bar cannot be read: ")),
             qPrintable(form.lbl_Status->text()));
    form.cmb_Kind->setCurrentIndex(TPrintersForm::KindPdf);
    form.btn_Save->click();
    QCOMPARE(form.StatusColor(), QColor(0x00, 0x80, 0x00));

    TSettingsStore store(folder.SettingsFile());
    TDataModule1 data(store);
    data.DataModuleCreate();
    const QMap<QString, QString> saved{
        {QStringLiteral("Grill"), QStringLiteral("escpos://") + address},
        {QStringLiteral("Bar"), QStringLiteral("pdf")},
        {QStringLiteral("Pastry"), QStringLiteral("cups:Old")},
        {QStringLiteral("Gone"), QStringLiteral("pdf")}};
    QCOMPARE(data.Printing_Printers, saved);
  }

  // Changes not saved are asked about when the window closes (Close, Escape, the close box):
  // Cancel keeps the window, Save stores them (the PDF folder and the subnets too), Discard
  // drops them.
  void unsavedChangesAreAskedAbout_data() {
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<bool>("saved");
    QTest::newRow("save") << QMessageBox::Yes << true << true;
    QTest::newRow("discard") << QMessageBox::No << true << false;
    QTest::newRow("cancel") << QMessageBox::Cancel << false << false;
  }
  void unsavedChangesAreAskedAbout() {
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(bool, closes);
    QFETCH(bool, saved);
    TGuiFolder folder;
    const auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    folder.WriteSettings(folder.OutletSettings(QStringLiteral("SQLite"), db->Target().Source));
    const QByteArray before = folder.ReadSettings();
    TPrintersForm form(nullptr, folder.SettingsFile(), QStringLiteral(MARJOLA_SOURCE_DIR));
    form.show();
    QTRY_VERIFY(form.StationsLoaded());
    // Nothing changed: Close asks nothing.
    QVERIFY(!form.HasUnsavedChanges());

    form.tbl_Stations->selectRow(1);
    form.cmb_Kind->setCurrentIndex(TPrintersForm::KindPdf);
    const QString tickets = folder.Path(QStringLiteral("bar-tickets"));
    form.edt_PdfFolder->setText(tickets);
    form.edt_Subnets->setText(QStringLiteral("127.0.1."));
    QVERIFY(form.HasUnsavedChanges());
    TMessageBox::SetNextAnswer(answer);
    QTest::keyClick(&form, Qt::Key_Escape);
    QCOMPARE(TMessageBox::Shown().size(), 1);
    QCOMPARE(TMessageBox::Shown().first().ButtonCaptions,
             (QStringList{"&Save", "&Discard", "Cancel"}));
    QCOMPARE(form.isVisible(), !closes);
    if (!saved) {
      QCOMPARE(folder.ReadSettings(), before);
      return;
    }
    TSettingsStore store(folder.SettingsFile());
    TDataModule1 data(store);
    data.DataModuleCreate();
    QCOMPARE(data.Printing_Printers.value(QStringLiteral("Bar")), QStringLiteral("pdf"));
    QCOMPARE(data.Printing_PdfFolder, tickets);
    // Where the database is looked for stays as it was.
    QCOMPARE(data.DiscoverySubnets, QStringLiteral("127.0.0."));
    QCOMPARE(TSettingsStore(folder.SettingsFile())
                 .Load()
                 ->Value(QString::fromLatin1(KPrintingKey),
                         QString::fromLatin1(KPrinterSearchSubnetsValue)),
             QStringLiteral("127.0.1."));
  }

  // A /24 whose hosts take the connection and never answer, a printer that answers and one host
  // that answers something else: every host is asked at once, the silent ones are listed for
  // what they are (and can still be chosen), the printer first in line.
  void aSubnetOfSilentHostsIsSearchedAtOnce() {
    TSilentHosts silent;
    QVERIFY(silent.Listen(QStringLiteral("127.0.77."), 200));
    TFakeEscPosPrinter printer;
    QVERIFY(printer.Listen(QStringLiteral("127.0.77.201"), silent.Port()));
    printer.SetIdentity(QStringLiteral("EPSON"), QStringLiteral("TM-T88VI"), QString());
    QTcpServer talker;
    QVERIFY(talker.listen(QHostAddress(QStringLiteral("127.0.77.202")), silent.Port()));
    QObject::connect(&talker, &QTcpServer::newConnection, &talker, [&talker] {
      while (QTcpSocket* socket = talker.nextPendingConnection()) {
        socket->setParent(&talker);
        socket->write("220 ready\r\n");
      }
    });

    TGuiFolder folder;
    const auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    folder.WriteSettings(folder.OutletSettings(QStringLiteral("SQLite"), db->Target().Source) +
                         PrintingSection() + QStringLiteral("PrinterSearchSubnets=127.0.77.\n"));
    TPrintersFormOptions options;
    options.SearchPort = silent.Port();
    // Room for a loaded machine: the printer's answer comes well within it.
    options.SearchTimeouts.StatusMs = 3000;
    TPrintersForm form(nullptr, folder.SettingsFile(), QStringLiteral(MARJOLA_SOURCE_DIR), options);
    form.show();
    QTRY_VERIFY(form.StationsLoaded());
    form.tbl_Stations->selectRow(0);
    form.btn_FindPrinters->click();
    QCOMPARE(form.btn_FindPrinters->text(), QStringLiteral("Cancel &Network Search"));
    QVERIFY(WaitWhileProgressing([&] { return form.IsSearching(); },
                                 [&] { return form.prg_Search->value(); }));
    QCOMPARE(silent.Accepted(), 200);
    // Let go of every silent host once asked.
    QTRY_COMPARE(silent.Open(), 0);

    // The printer first, then the others, each in address order.
    const QString port = QString::number(silent.Port());
    const QString silentHost =
        QStringLiteral("127.0.77.%1:%2  answers on %2, not as an ESC/POS printer");
    const QStringList found = ListTexts(*form.lst_Found);
    QCOMPARE(found.size(), 202);
    QCOMPARE(found.first(), QStringLiteral("127.0.77.201:%1  EPSON TM-T88VI: online").arg(port));
    QCOMPARE(found.at(1), silentHost.arg(QStringLiteral("1"), port));
    QCOMPARE(found.at(200), silentHost.arg(QStringLiteral("200"), port));
    QCOMPARE(found.at(201), silentHost.arg(QStringLiteral("202"), port));
    QCOMPARE(form.lst_Found->currentRow(), 0);
    QCOMPARE(form.lbl_Status->text(),
             QStringLiteral("1 network printer found; 201 more hosts answer on port %1 but not "
                            "as an ESC/POS printer.")
                 .arg(port));
    QCOMPARE(form.btn_FindPrinters->text(), QStringLiteral("Find &Network Printers"));
    // A silent host may still be the printer: it can be chosen.
    form.lst_Found->setCurrentRow(1);
    form.btn_UseFound->click();
    QCOMPARE(form.PrinterOf(QStringLiteral("Grill")),
             TPrinterRoute::EscPos(QStringLiteral("127.0.77.1"), silent.Port()).ToText());
  }

  // A search over hosts that would keep it waiting for minutes ends as soon as it is cancelled
  // or the window closes: every connection it holds is closed, and what it found so far stays.
  void aSearchEndsOnCancelAndOnClose_data() {
    QTest::addColumn<bool>("close");
    QTest::newRow("Cancel") << false;
    QTest::newRow("the window closes") << true;
  }
  void aSearchEndsOnCancelAndOnClose() {
    QFETCH(bool, close);
    TSilentHosts silent;
    QVERIFY(silent.Listen(QStringLiteral("127.0.78."), 200));
    TGuiFolder folder;
    const auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    folder.WriteSettings(folder.OutletSettings(QStringLiteral("SQLite"), db->Target().Source) +
                         PrintingSection() + QStringLiteral("PrinterSearchSubnets=127.0.78.\n"));
    TPrintersFormOptions options;
    options.SearchPort = silent.Port();
    options.SearchTimeouts.StatusMs = 600000;
    TPrintersForm form(nullptr, folder.SettingsFile(), QStringLiteral(MARJOLA_SOURCE_DIR), options);
    form.show();
    QTRY_VERIFY(form.StationsLoaded());
    form.btn_FindPrinters->click();
    // Every silent host has been reached, and holds the search.
    QVERIFY(WaitWhileProgressing([&] { return silent.Accepted() < 200; },
                                 [&] { return silent.Accepted(); }));
    QVERIFY(form.IsSearching());
    QCOMPARE(silent.Open(), 200);

    if (close) {
      form.close();
      QVERIFY(!form.isVisible());
    } else {
      form.btn_FindPrinters->click();
      QVERIFY(!form.IsSearching());
      QVERIFY2(form.lbl_Status->text().startsWith(QStringLiteral("Search cancelled after ")),
               qPrintable(form.lbl_Status->text()));
      QCOMPARE(form.btn_FindPrinters->text(), QStringLiteral("Find &Network Printers"));
    }
    // The worker lets go of them within moments, long before the status time-out.
    QTRY_COMPARE_WITH_TIMEOUT(silent.Open(), 0, 60000);
    QVERIFY(SharedWorkerPool().waitForDone(60000));
  }

  // What a printer says of itself comes from the network: taken only as far as it is well made,
  // with control characters blanked and the length bounded.
  void identityAnswers_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QString>("described");
    QTest::newRow("maker, model, serial") << QByteArrayLiteral("_EPSON\0_TM-T20III\0_X4ZB012345\0")
                                          << QStringList{"EPSON", "TM-T20III", "X4ZB012345"}
                                          << QStringLiteral("EPSON TM-T20III, serial X4ZB012345");
    QTest::newRow("status bytes sent unasked before it")
        << QByteArrayLiteral("\x12\x12_Star\0_TSP143\0") << QStringList{"Star", "TSP143"}
        << QStringLiteral("Star TSP143");
    QTest::newRow("the model names its maker")
        << QByteArrayLiteral("_EPSON\0_EPSON TM-m30\0") << QStringList{"EPSON", "EPSON TM-m30"}
        << QStringLiteral("EPSON TM-m30");
    QTest::newRow("an answer not yet ended")
        << QByteArrayLiteral("_EPSON\0_TM-T2") << QStringList{"EPSON"} << QStringLiteral("EPSON");
    QTest::newRow("control characters and a line break")
        << QByteArrayLiteral("_Bad\nName\x1b[2J\0") << QStringList{"Bad Name [2J"}
        << QStringLiteral("Bad Name [2J");
    QTest::newRow("too long") << (QByteArray("_") + QByteArray(300, 'A') + QByteArray(1, '\0'))
                              << QStringList{QString(64, QLatin1Char('A'))}
                              << QString(64, QLatin1Char('A'));
  }
  void identityAnswers() {
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, answers);
    QFETCH(QString, described);
    QCOMPARE(EscPosProbe::IdentityAnswers(bytes), answers);
    QCOMPARE(EscPosProbe::IdentityOf(answers).Describe(), described);
  }

  // A printer whose automatic status back is on sends four bytes unasked when it is connected
  // to: they are no answer of another kind of host, and the printer is still found as one.
  void aPrinterThatSendsItsStatusUnaskedIsFound() {
    QTcpServer printer;
    QVERIFY(printer.listen(QHostAddress(QStringLiteral("127.0.79.1"))));
    QObject::connect(&printer, &QTcpServer::newConnection, &printer, [&printer] {
      while (QTcpSocket* socket = printer.nextPendingConnection()) {
        socket->setParent(&printer);
        socket->write(QByteArray("\x10\x00\x00\x00", 4));
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
          const QByteArray asked = socket->readAll();
          socket->write(QByteArray(asked.count('\x04'), '\x12'));
        });
      }
    });
    TPrinterSearchPlan plan;
    plan.Port = printer.serverPort();
    plan.Timeouts.IdentityMs = 200;
    QList<TFoundPrinter> found;
    std::atomic<bool> done = false;
    std::thread search([&] {
      found = SearchPrinters({QStringLiteral("127.0.79.1")}, plan, {}, {});
      done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
    search.join();
    QCOMPARE(found.size(), 1);
    QVERIFY(found.first().EscPos);
    QCOMPARE(found.first().Describe(), QStringLiteral("online"));
  }

  // The words of the list, for the printer port itself.
  void aHostThatSaysNothingIsNamedSo() {
    TFoundPrinter host;
    host.Host = QStringLiteral("192.168.1.77");
    host.Port = 9100;
    QCOMPARE(host.Address() + QStringLiteral("  ") + host.Describe(),
             QStringLiteral("192.168.1.77:9100  answers on 9100, not as an ESC/POS printer"));
  }

  // A queue added to the print server while the window is open can be picked: the list is read
  // again by Refresh and whenever it opens, and what the box shows stays.
  void cupsQueuesAreReadAgain() {
    if (!FCupsRuns) QSKIP("cupsd is not installed");
    QVERIFY2(FCups.AddRawQueue(QStringLiteral("Grill_Printer"), 9),
             qPrintable(FCups.ErrorString()));
    TGuiFolder folder;
    const auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    folder.WriteSettings(folder.OutletSettings(QStringLiteral("SQLite"), db->Target().Source) +
                         PrintersSection() + QStringLiteral("Grill=cups:Grill_Printer\n"));
    TPrintersForm form(nullptr, folder.SettingsFile(), QStringLiteral(MARJOLA_SOURCE_DIR));
    form.show();
    QTRY_VERIFY(form.StationsLoaded());
    form.tbl_Stations->selectRow(0);
    const auto queues = [&form] {
      QStringList names;
      for (int i = 0; i < form.cmb_CupsQueue->count(); ++i)
        names << form.cmb_CupsQueue->itemText(i);
      names.sort();
      return names;
    };
    QVERIFY(queues().contains(QStringLiteral("Grill_Printer")));
    QVERIFY(!queues().contains(QStringLiteral("Bar_Printer")));

    QVERIFY2(FCups.AddRawQueue(QStringLiteral("Bar_Printer"), 9), qPrintable(FCups.ErrorString()));
    QSignalSpy read(&form, &TPrintersForm::QueuesRead);
    form.btn_RefreshQueues->click();
    QVERIFY(read.wait(30000));
    QVERIFY(queues().contains(QStringLiteral("Bar_Printer")));

    QVERIFY2(FCups.AddRawQueue(QStringLiteral("Pastry_Printer"), 9),
             qPrintable(FCups.ErrorString()));
    read.clear();
    form.cmb_CupsQueue->showPopup();
    QVERIFY(read.wait(30000));
    form.cmb_CupsQueue->hidePopup();
    QVERIFY(queues().contains(QStringLiteral("Pastry_Printer")));
    // Reading the list again is no edit of the station's printer.
    QCOMPARE(form.cmb_CupsQueue->currentText(), QStringLiteral("Grill_Printer"));
    QVERIFY(!form.HasUnsavedChanges());
  }

  // A database that cannot be reached says so: the stations the settings name are listed, none
  // of them as missing from the database.
  void anUnreachableDatabaseIsNotAMissingStation() {
    TGuiFolder folder;
    folder.WriteSettings(folder.OutletSettings(QStringLiteral("SQLite"),
                                               folder.Path(QStringLiteral("gone/restaurant.db"))) +
                         PrintersSection() + QStringLiteral("Grill=pdf\nBar=cups:Bar\n"));
    TPrintersForm form(nullptr, folder.SettingsFile(), QStringLiteral(MARJOLA_SOURCE_DIR));
    form.show();
    QTRY_VERIFY(form.StationsLoaded());
    QCOMPARE(Column(*form.tbl_Stations, 0), (QStringList{"Bar", "Grill"}));
    QVERIFY2(form.lbl_Status->text().startsWith(QStringLiteral("The database cannot be reached")),
             qPrintable(form.lbl_Status->text()));
  }

  // The ESC/POS options are edited as fields and written as the station's route; a station's
  // route fills them back.
  void escPosOptions() {
    TGuiFolder folder;
    const auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    folder.WriteSettings(folder.OutletSettings(QStringLiteral("SQLite"), db->Target().Source) +
                         PrintersSection() +
                         QStringLiteral("Bar=escpos://10.0.0.5?mode=text&columns=42&codepage="
                                        "windows-1256&red=remarks&buzzer=1\n"));
    TPrintersForm form(nullptr, folder.SettingsFile(), QStringLiteral(MARJOLA_SOURCE_DIR));
    form.show();
    QTRY_VERIFY(form.StationsLoaded());
    form.tbl_Stations->selectRow(1);
    QCOMPARE(form.cmb_Mode->currentIndex(), 1);
    QCOMPARE(form.spn_Columns->value(), 42);
    QCOMPARE(form.cmb_CodePage->currentText(), QStringLiteral("windows-1256"));
    QVERIFY(form.chk_RedRemarks->isChecked() && !form.chk_RedVoids->isChecked());
    QCOMPARE(form.spn_Buzzer->value(), 1);
    QVERIFY(!form.cmb_Baud->isEnabled());

    form.tbl_Stations->selectRow(0);
    form.cmb_Kind->setCurrentIndex(TPrintersForm::KindNetwork);
    form.edt_Address->setText(QStringLiteral("/dev/ttyUSB0"));
    form.cmb_Mode->setCurrentIndex(1);
    form.cmb_CodePage->setCurrentIndex(form.cmb_CodePage->findText(QStringLiteral("cp864")));
    form.chk_RedVoids->setChecked(true);
    form.spn_Buzzer->setValue(2);
    QVERIFY(form.cmb_Baud->isEnabled());
    form.cmb_Baud->setCurrentIndex(form.cmb_Baud->findData(19200));
    QCOMPARE(form.PrinterOf(QStringLiteral("Grill")),
             QStringLiteral("escpos:///dev/ttyUSB0?mode=text&codepage=cp864&red=voids&buzzer=2&"
                            "baud=19200"));
  }

  void databaseKindSwitches_data() {
    QTest::addColumn<bool>("andBack");
    QTest::newRow("to the embedded file") << false;
    QTest::newRow("to the embedded file and back") << true;
  }

  // The box holds a host for a server and a file for the embedded database; switching the kind
  // shows each its own text, and the save stores the kind shown with its source.
  void databaseKindSwitches() {
    QFETCH(bool, andBack);
    TGuiFolder folder;
    const auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite, false);
    folder.WriteSettings(DatabaseSection() +
                         QStringLiteral("Driver=FreeTDS\nSource=127.0.0.3\nCatalog=Marjola\n"
                                        "UserName=sa\nPassword=pw\n"));
    TSettingsStore settings(folder.SettingsFile());
    TDbForm form(nullptr, settings, nullptr);
    form.show();
    QCOMPARE(form.SelectedDriver(), QStringLiteral("FreeTDS"));
    QCOMPARE(form.lbl_Source->text(), QStringLiteral("SQL Server &Host / IP:"));
    QCOMPARE(form.lbl_Catalog->text(), QStringLiteral("Database C&atalog:"));
    QVERIFY(form.btn_AutoDiscover->isEnabled());

    SelectKind(form, QStringLiteral("SQLite"));
    QCOMPARE(form.edt_Source->text(), QString());
    QCOMPARE(form.lbl_Source->text(), QStringLiteral("Database &File:"));
    QVERIFY(!form.btn_AutoDiscover->isEnabled());
    QVERIFY(form.btn_Browse->isVisible());
    // A file has no login: its boxes and their captions are greyed out.
    for (QWidget* login : std::initializer_list<QWidget*>{
             form.edt_Catalog, form.edt_User, form.edt_Password, form.lbl_Catalog, form.lbl_User,
             form.lbl_Password, form.edt_DiscoverySubnets})
      QVERIFY2(!login->isEnabled(), qPrintable(login->objectName()));
    form.edt_Source->setText(db->Target().Source);
    if (andBack) {
      SelectKind(form, QStringLiteral("FreeTDS"));
      QCOMPARE(form.edt_Source->text(), QStringLiteral("127.0.0.3"));
      QVERIFY(form.btn_AutoDiscover->isEnabled());
      QVERIFY(!form.btn_Browse->isVisible());
      // Nothing answers there: the operator saves all the same.
      TMessageBox::SetNextAnswer(QMessageBox::Yes);
    }
    form.btn_Apply->click();
    QCOMPARE(form.result(), int(QDialog::Accepted));

    const auto document = TSettingsStore(folder.SettingsFile()).Load();
    QVERIFY(document);
    const QString key = QString::fromLatin1(KDatabaseKey);
    QCOMPARE(document->Value(key, QStringLiteral("Driver")),
             andBack ? QStringLiteral("FreeTDS") : QStringLiteral("SQLite"));
    QCOMPARE(document->Value(key, QStringLiteral("Source")),
             andBack ? QStringLiteral("127.0.0.3") : db->Target().Source);
    // Saved for a file or not, the server's login stays as it was.
    QCOMPARE(document->Value(key, QStringLiteral("Catalog")), QStringLiteral("Marjola"));
    QCOMPARE(document->Value(key, QStringLiteral("Password")), QStringLiteral("pw"));
  }

  void testConnectionForEachKind_data() {
    QTest::addColumn<bool>("postgres");
    QTest::newRow("embedded file") << false;
    QTest::newRow("PostgreSQL through its ODBC driver") << true;
  }

  void testConnectionForEachKind() {
    QFETCH(bool, postgres);
    if (postgres) MARJOLA_REQUIRE_POSTGRES();
    const auto db = TTestDatabase::Create(
        postgres ? TTestDatabase::TKind::Postgres : TTestDatabase::TKind::Sqlite, false);
    const TDbTarget target = db->Target();
    TGuiFolder folder;
    TSettingsStore settings(folder.SettingsFile());
    TDbForm form(nullptr, settings, nullptr);
    form.show();
    QVERIFY(TDbForm::InstalledOdbcDrivers().contains(QStringLiteral("FreeTDS")));
    SelectKind(form, target.Driver);
    if (postgres) {
      QCOMPARE(form.lbl_Source->text(), QStringLiteral("Database Server &Host / IP:"));
      QCOMPARE(form.lbl_Catalog->text(), QStringLiteral("Database N&ame:"));
    }
    form.edt_Source->setText(target.Source);
    form.edt_Catalog->setText(target.Catalog);
    form.edt_User->setText(target.UserName);
    form.edt_Password->setText(target.Password);
    form.btn_TestConnection->click();
    // Named by the kind chosen, and waited for off the window's thread.
    QCOMPARE(form.lbl_Status->text(),
             postgres ? QStringLiteral("Testing the connection to PostgreSQL...")
                      : QStringLiteral("Testing the connection to the embedded database..."));
    QTRY_VERIFY_WITH_TIMEOUT(!form.IsTesting(), 10000);
    QCOMPARE(form.lbl_Status->text(), QStringLiteral("Connection test succeeded!"));
    QCOMPARE(TakeShownTexts(), QStringList{QStringLiteral("Database connection test succeeded!")});
  }

 private:
  TCupsSandbox FCups;
  bool FCupsRuns = false;
};

QTEST_MAIN(TPrinterSetupTest)
#include "tst_printersetup.moc"
