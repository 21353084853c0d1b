// The printing service driven only through its face, as the window and the headless program
// drive it: commands posted, answers as signals and futures. A kitchen on SQLite printing into
// PDF folders: started, stopped, a ticket of the history reprinted after the stop; and a service
// whose database server moved, found again by a search whose progress arrives as signals.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "data/ConnectionStrings.h"
#include "service/PrintingService.h"
#include "service/ServiceHost.h"
#include "support/KitchenSettings.h"
#include "support/TestDatabase.h"

namespace {

class TNoOperator final : public IOperatorDialogs {
 public:
  bool Confirm(const QString&) override { return false; }
  void Menu_DatabaseSettingsClick() override {}
};

int TicketsIn(const QString& folder) {
  return static_cast<int>(QDir(folder).entryList({QStringLiteral("*.pdf")}, QDir::Files).size());
}

// A service over `target`, printing into PDF folders, seen only through IPrintingService.
class TKitchen {
 public:
  explicit TKitchen(const TDbTarget& target, const QString& source = QString()) {
    QDir(FDir.path()).mkpath(QStringLiteral("tickets"));
    QFile settings(FDir.filePath(QStringLiteral("settings.ini")));
    settings.open(QIODevice::WriteOnly);
    settings.write(KitchenSettingsText(target, Tickets(), {}, source,
                                       source.isEmpty() ? QStringLiteral("127.0.0.250/32")
                                                        : QStringLiteral("127.0.0.0/24"))
                       .toUtf8());
    settings.close();

    TPrintingServer::TOptions options;
    options.ProgramFolder = QCoreApplication::applicationDirPath();
    options.LogFolder = FDir.filePath(QStringLiteral("logs"));
    options.StateFolder = FDir.filePath(QStringLiteral("state"));
    options.SettingsFile = settings.fileName();
    options.Dialogs = &FOperator;
    FHost = std::make_unique<TServiceHost>(options, nullptr);
  }

  IPrintingService& Service() { return *FHost; }
  QString Tickets(const QString& station = QString()) const {
    return FDir.filePath(QStringLiteral("tickets/") + station);
  }
  int AllTickets() const {
    int count = 0;
    for (const QString& station : QDir(Tickets()).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
      count += TicketsIn(Tickets(station));
    return count;
  }

 private:
  QTemporaryDir FDir;
  TNoOperator FOperator;
  std::unique_ptr<TServiceHost> FHost;
};

// Waits for the service to take its start, stop or exit: Start enabled or not.
bool WaitForButtons(QSignalSpy& buttons, bool startEnabled) {
  const auto matches = [&] {
    return !buttons.isEmpty() && buttons.last().at(0).toBool() == startEnabled;
  };
  for (int i = 0; i < 300 && !matches(); ++i) buttons.wait(100);
  return matches();
}

}  // namespace

class TPrintingServiceTest : public QObject {
  Q_OBJECT

 private slots:
  void startsPrintsStopsAndReprintsAfterTheStop() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    TKitchen kitchen(db->Target());
    IPrintingService& service = kitchen.Service();
    QSignalSpy lines(&service, &IPrintingService::LogLine);
    QSignalSpy buttons(&service, &IPrintingService::ButtonsChanged);
    QSignalSpy started(&service, &IPrintingService::StartFinished);
    QSignalSpy connection(&service, &IPrintingService::ConnectionChanged);
    QSignalSpy cycles(&service, &IPrintingService::CycleFinished);

    service.Launch();
    QCOMPARE(service.LoadSettings().result(), QString());
    QCOMPARE(service.Buttons().result(), std::make_pair(true, false));
    service.SetTickInterval(20);
    service.Start();
    QVERIFY(started.wait(30000));
    QCOMPARE(started.first().at(0).toBool(), true);
    QVERIFY(WaitForButtons(buttons, false));
    // The outlet's three orders print and leave the queue.
    QTRY_VERIFY_WITH_TIMEOUT(service.Kitchen().QueueKnown && service.Kitchen().QueuedOrders == 0,
                             30000);
    QVERIFY(!cycles.isEmpty());
    QVERIFY(!connection.isEmpty());
    QCOMPARE(connection.last().at(0).value<TConnectionState>(), TConnectionState::Connected);
    const int printed = kitchen.AllTickets();
    QVERIFY(printed > 0);
    QVERIFY(service.Kitchen().Running);
    QTRY_VERIFY(!lines.isEmpty());
    QCOMPARE(lines.first().at(0).toString().contains(QLatin1String("Printing Server Launched")),
             true);

    service.Stop();
    QVERIFY(WaitForButtons(buttons, true));
    // A ticket of the history printed again after the stop: it prints, and its own row comes
    // first in the history.
    const TTicketHistory history = service.History(50).result();
    QCOMPARE(history.Problem, QString());
    QCOMPARE(history.Rows.size(), printed);
    const THistoryRow original = history.Rows.last();
    const THistoryRow reprint = service.ReprintEntry(original.Id).result();
    QVERIFY2(reprint.Printed, qPrintable(reprint.Problem));
    QCOMPARE(reprint.Result, QStringLiteral("Reprinted"));
    QCOMPARE(reprint.Station, original.Station);
    QCOMPARE(kitchen.AllTickets(), printed + 1);
    const TTicketHistory after = service.History(50).result();
    QCOMPARE(after.Rows.size(), printed + 1);
    QVERIFY(after.Rows.first().Reprint);
    QCOMPARE(after.Rows.first().DocumentKey, original.DocumentKey);

    // An entry the journal does not hold: the reason, nothing printed.
    const THistoryRow missing = service.ReprintEntry(987654).result();
    QVERIFY(!missing.Printed);
    QVERIFY(!missing.Problem.isEmpty());
    QCOMPARE(kitchen.AllTickets(), printed + 1);
  }

  // The settings name a server that moved: the start searches the LAN, its progress arrives as
  // the face's signals, and the server found is used.
  void aSearchForAMovedServerReportsItsProgress() {
    MARJOLA_REQUIRE_POSTGRES();
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Postgres);
    TKitchen kitchen(db->Target(), QStringLiteral("127.0.0.99"));
    IPrintingService& service = kitchen.Service();
    QSignalSpy searching(&service, &IPrintingService::SearchStarted);
    QSignalSpy progress(&service, &IPrintingService::SearchProgress);
    QSignalSpy searched(&service, &IPrintingService::SearchFinished);
    QSignalSpy states(&service, &IPrintingService::ConnectionChanged);
    QSignalSpy started(&service, &IPrintingService::StartFinished);

    service.Launch();
    QCOMPARE(service.LoadSettings().result(), QString());
    service.SetTickInterval(20);
    service.Start();
    QVERIFY(started.wait(60000));
    QCOMPARE(started.first().at(0).toBool(), true);
    QCOMPARE(searching.size(), 1);
    QCOMPARE(searched.size(), 1);
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.first().at(0).toString(), QStringLiteral("127.0.0.0/24"));
    QCOMPARE(progress.last().at(2).toInt(), 254);
    QTRY_VERIFY_WITH_TIMEOUT(!states.isEmpty() && states.last().at(0).value<TConnectionState>() ==
                                                      TConnectionState::Connected,
                             10000);
    QTRY_VERIFY_WITH_TIMEOUT(service.Kitchen().QueueKnown && service.Kitchen().QueuedOrders == 0,
                             30000);
    service.Exit();
  }
};

QTEST_MAIN(TPrintingServiceTest)
#include "tst_printingservice.moc"
