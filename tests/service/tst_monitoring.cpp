// The health and metrics endpoint of a running printing service, scraped over loopback like a
// monitoring system would: a kitchen with one failing printer (a PDF printer whose folder is
// blocked by a file), the metrics checked by promtool and against the tickets that arrived,
// /health following the printers, the service and a real PostgreSQL server that is stopped and
// started again; and requests outside the protocol refused or dropped.
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <memory>

#include "data/ConnectionStrings.h"
#include "data/SettingsStore.h"
#include "service/MonitoringEndpoint.h"
#include "service/PrintingServer.h"
#include "service/ServiceHost.h"
#include "support/FakeEscPosPrinter.h"
#include "support/KitchenSettings.h"
#include "support/PrivateCluster.h"
#include "support/TestDatabase.h"

namespace {

class TNoOperator final : public IOperatorDialogs {
 public:
  bool Confirm(const QString&) override { return false; }
  void Menu_DatabaseSettingsClick() override {}
};

struct THttpAnswer {
  int Status = 0;
  QByteArray Body;
  QByteArray ContentType;
};

// Requests over loopback, never through a proxy the environment may name.
class TScraper {
 public:
  TScraper() { FManager.setProxy(QNetworkProxy::NoProxy); }

  THttpAnswer Fetch(const QUrl& url, const QByteArray& method = "GET") {
    QNetworkRequest request(url);
    request.setTransferTimeout(30000);
    std::unique_ptr<QNetworkReply> reply(FManager.sendCustomRequest(request, method));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    if (!reply->isFinished() && !finished.wait(30000)) return {};
    THttpAnswer answer;
    answer.Status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.Body = reply->readAll();
    answer.ContentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    return answer;
  }

 private:
  QNetworkAccessManager FManager;
};

// A sample's value in the text format: `series` is the name with its labels as written.
double Sample(const QByteArray& metrics, const QByteArray& series) {
  for (const QByteArray& line : metrics.split('\n')) {
    if (line.startsWith(series + ' ')) return line.mid(series.size() + 1).toDouble();
  }
  return -1;
}

QJsonObject StationIn(const QJsonObject& health, const QString& name) {
  for (const QJsonValue& station : health.value(QStringLiteral("stations")).toArray()) {
    if (station[QStringLiteral("name")].toString() == name) return station.toObject();
  }
  return {};
}

int TicketsIn(const QString& folder) {
  return static_cast<int>(QDir(folder).entryList({QStringLiteral("*.pdf")}, QDir::Files).size());
}

// A printing service on its own thread, as the headless program runs it, over a given database,
// printing into PDF folders and monitored on a free loopback port.
class TMonitoredService {
 public:
  TMonitoredService(const TDbTarget& target, const QString& extraSettings = QString()) {
    QDir(FDir.path()).mkpath(QStringLiteral("tickets"));
    QFile settings(FDir.filePath(QStringLiteral("settings.ini")));
    settings.open(QIODevice::WriteOnly);
    settings.write(
        KitchenSettingsText(target, TicketFolder(),
                            QStringLiteral("[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing "
                                           "Server\\Monitoring]\nListen=127.0.0.1:0\n") +
                                extraSettings)
            .toUtf8());
    settings.close();

    TPrintingServer::TOptions options;
    options.ProgramFolder = QCoreApplication::applicationDirPath();
    options.LogFolder = FDir.filePath(QStringLiteral("logs"));
    options.StateFolder = FDir.filePath(QStringLiteral("state"));
    options.SettingsFile = settings.fileName();
    options.Dialogs = &FOperator;
    Host = std::make_unique<TServiceHost>(options, nullptr);
    Host->Call([this] {
      Server().FormCreate();
      Server().CreateDataModule();
      Server().Cycle.SetTickInterval(20);
      FPort = Server().Monitoring.ListenPort();
      FAddress = Server().Monitoring.ListenAddress();
    });
  }
  ~TMonitoredService() {
    Host->Stop();
    Host.reset();
  }

  TPrintingServer& Server() { return Host->Server(); }
  QString TicketFolder(const QString& station = QString()) const {
    return FDir.filePath(QStringLiteral("tickets/") + station);
  }
  // A file where the station's folder would be: its printer fails until it is gone.
  void BlockPrinter(const QString& station) const {
    QFile block(TicketFolder(station));
    block.open(QIODevice::WriteOnly);
  }
  void UnblockPrinter(const QString& station) const { QFile::remove(TicketFolder(station)); }
  void Start() {
    Host->Call([this] { Server().StartCommand(); });
  }
  QUrl Url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(FPort).arg(path));
  }
  QJsonObject Health(int* status = nullptr) {
    const THttpAnswer answer = Scraper.Fetch(Url(QStringLiteral("/health")));
    if (status) *status = answer.Status;
    return QJsonDocument::fromJson(answer.Body).object();
  }
  int HealthStatus() {
    int status = 0;
    Health(&status);
    return status;
  }
  QByteArray Metrics() { return Scraper.Fetch(Url(QStringLiteral("/metrics"))).Body; }
  QStringList LogLines() const {
    QStringList lines;
    for (const QString& name :
         QDir(FDir.filePath(QStringLiteral("logs"))).entryList({QStringLiteral("Log_*.txt")})) {
      QFile file(FDir.filePath(QStringLiteral("logs/") + name));
      file.open(QIODevice::ReadOnly);
      lines += QString::fromLocal8Bit(file.readAll()).split(QStringLiteral("\r\n"));
    }
    return lines;
  }

  quint16 Port() const { return FPort; }
  QHostAddress Address() const { return FAddress; }
  TScraper Scraper;
  std::unique_ptr<TServiceHost> Host;

 private:
  QTemporaryDir FDir;
  TNoOperator FOperator;
  quint16 FPort = 0;
  QHostAddress FAddress;
};

// Connections that each send the start of a request and then a header line now and then, never
// the end, opened again whenever the endpoint closes one. On a thread of their own, so that the
// test's own requests are sent at once however busy they keep it.
class TSlowClients {
 public:
  TSlowClients(quint16 port, int count) {
    FAnchor.moveToThread(&FThread);
    FThread.start();
    QMetaObject::invokeMethod(
        &FAnchor,
        [this, port, count] {
          FSockets.resize(size_t(count));
          for (auto& socket : FSockets) Open(socket, port);
          auto* trickle = new QTimer(&FAnchor);
          QObject::connect(trickle, &QTimer::timeout, &FAnchor, [this, port] {
            for (auto& socket : FSockets) {
              if (socket->state() == QAbstractSocket::UnconnectedState) {
                ++FClosed;
                Open(socket, port);
              } else if (socket->state() == QAbstractSocket::ConnectedState) {
                socket->write("X-a: b\r\n");
              }
            }
          });
          trickle->start(200);
        },
        Qt::BlockingQueuedConnection);
  }
  ~TSlowClients() {
    QMetaObject::invokeMethod(
        &FAnchor,
        [this] {
          FSockets.clear();
          qDeleteAll(FAnchor.children());
        },
        Qt::BlockingQueuedConnection);
    FThread.quit();
    FThread.wait();
  }
  // Connections the endpoint has closed so far.
  int Closed() const { return FClosed; }

 private:
  void Open(std::unique_ptr<QTcpSocket>& socket, quint16 port) {
    socket = std::make_unique<QTcpSocket>();
    QTcpSocket* raw = socket.get();
    QObject::connect(raw, &QTcpSocket::connected, raw,
                     [raw] { raw->write("GET /metrics HTTP/1.1\r\n"); });
    raw->connectToHost(QHostAddress::LocalHost, port);
  }

  QThread FThread;
  QObject FAnchor;
  std::vector<std::unique_ptr<QTcpSocket>> FSockets;
  std::atomic<int> FClosed{0};
};

}  // namespace

class TMonitoringTest : public QObject {
  Q_OBJECT

 private slots:
  void listenAddressesAreLiteral_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::newRow("IPv4 and port") << "127.0.0.1:9464" << true << "127.0.0.1" << 9464;
    QTest::newRow("port left out") << " 10.1.2.3 " << true << "10.1.2.3" << 9464;
    QTest::newRow("IPv6 in brackets") << "[::1]:9100" << true << "::1" << 9100;
    QTest::newRow("bare IPv6") << "fe80::1" << true << "fe80::1" << 9464;
    QTest::newRow("every address, when asked for") << "0.0.0.0:9464" << true << "0.0.0.0" << 9464;
    QTest::newRow("host name") << "localhost:9464" << false << "" << 0;
    QTest::newRow("no address") << ":9464" << false << "" << 0;
    QTest::newRow("port out of range") << "127.0.0.1:65536" << false << "" << 0;
    QTest::newRow("port not a number") << "127.0.0.1:http" << false << "" << 0;
    QTest::newRow("unclosed bracket") << "[::1:9464" << false << "" << 0;
  }
  void listenAddressesAreLiteral() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QString error;
    const std::optional<TListenAddress> parsed = TListenAddress::Parse(text, &error);
    QCOMPARE(parsed.has_value(), valid);
    if (!valid) {
      QVERIFY(!error.isEmpty());
      return;
    }
    QFETCH(QString, address);
    QFETCH(int, port);
    QCOMPARE(parsed->Address, QHostAddress(address));
    QCOMPARE(int(parsed->Port), port);
    QCOMPARE(TListenAddress::Parse(parsed->ToText())->Address, parsed->Address);
  }

  void scrapesFollowAKitchenWithAFailingPrinter() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    TMonitoredService service(db->Target(), QStringLiteral("FailingStationSeconds=0\n"));
    QVERIFY(service.Port() != 0);
    // Listening on the configured address only.
    QCOMPARE(service.Address(), QHostAddress(QHostAddress::LocalHost));
    QTcpSocket elsewhere;
    elsewhere.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), service.Port());
    QVERIFY(!elsewhere.waitForConnected(5000));

    // Before the start: the service is stopped, which is not healthy.
    int status = 0;
    QJsonObject health = service.Health(&status);
    QCOMPARE(status, 503);
    QCOMPARE(health[QStringLiteral("service")].toString(), QStringLiteral("stopped"));

    service.BlockPrinter(QStringLiteral("Bar"));
    service.Start();
    // Grill and Pastry print what they have; Bar fails in every cycle, so orders 1001 and 1002
    // stay queued and only 1003 completes.
    QTRY_VERIFY_WITH_TIMEOUT(
        service.Metrics().contains(R"(marjola_tickets_failed_total{station="Bar")"), 30000);
    // Failing for longer than FailingStationSeconds (0) makes the kitchen unhealthy.
    const auto barFailingTooLong = [&] {
      return service.Health()[QStringLiteral("problems")].toArray().first().toString().startsWith(
          QLatin1String("Station Bar has been failing since"));
    };
    QTRY_VERIFY_WITH_TIMEOUT(barFailingTooLong(), 10000);
    health = service.Health(&status);
    QCOMPARE(status, 503);
    QCOMPARE(health[QStringLiteral("service")].toString(), QStringLiteral("running"));
    QCOMPARE(health[QStringLiteral("database")].toString(), QStringLiteral("connected"));
    QCOMPARE(health[QStringLiteral("queuedOrders")].toInt(), 2);
    QVERIFY(!health[QStringLiteral("lastCycleEnd")].toString().isEmpty());
    const QJsonObject bar = StationIn(health, QStringLiteral("Bar"));
    QCOMPARE(bar[QStringLiteral("state")].toString(), QStringLiteral("failing"));
    QCOMPARE(bar[QStringLiteral("printer")].toString(), QStringLiteral("PDF folder"));
    QCOMPARE(bar[QStringLiteral("waitingOrders")].toInt(), 2);
    QVERIFY2(bar[QStringLiteral("lastFailure")][QStringLiteral("reason")].toString().contains(
                 QLatin1String("cannot create the folder")),
             qPrintable(QJsonDocument(bar).toJson()));
    const QJsonObject grill = StationIn(health, QStringLiteral("Grill"));
    QCOMPARE(grill[QStringLiteral("state")].toString(), QStringLiteral("printing"));
    QCOMPARE(grill[QStringLiteral("waitingOrders")].toInt(), 0);
    QVERIFY(!grill[QStringLiteral("lastSuccess")].toString().isEmpty());
    // The ledger's word on each station's newest ticket: Bar's never left.
    QCOMPARE(grill[QStringLiteral("lastTicket")][QStringLiteral("state")].toString(),
             QStringLiteral("printed"));
    QCOMPARE(grill[QStringLiteral("lastTicket")][QStringLiteral("meaning")].toString(),
             QStringLiteral("Printed"));
    QVERIFY(bar[QStringLiteral("lastTicket")].isNull());
    QCOMPARE(health[QStringLiteral("problems")].toArray().size(), 1);

    // The counters are the tickets the printers received.
    const QByteArray metrics = service.Metrics();
    QCOMPARE(Sample(metrics, R"(marjola_tickets_printed_total{station="Grill"})"),
             double(TicketsIn(service.TicketFolder(QStringLiteral("Grill")))));
    QCOMPARE(Sample(metrics, R"(marjola_tickets_printed_total{station="Pastry"})"),
             double(TicketsIn(service.TicketFolder(QStringLiteral("Pastry")))));
    QCOMPARE(TicketsIn(service.TicketFolder(QStringLiteral("Grill"))), 2);
    QCOMPARE(Sample(metrics, R"(marjola_tickets_printed_total{station="Bar"})"), 0.0);
    QCOMPARE(Sample(metrics, "marjola_orders_printed_total"), 1.0);
    QCOMPARE(Sample(metrics, "marjola_queued_orders"), 2.0);
    QCOMPARE(Sample(metrics, R"(marjola_station_failing{station="Bar"})"), 1.0);
    QCOMPARE(Sample(metrics, R"(marjola_station_last_ticket{station="Grill",state="printed"})"),
             1.0);
    QVERIFY(!metrics.contains(R"(marjola_station_last_ticket{station="Bar")"));
    QCOMPARE(Sample(metrics, "marjola_database_connected"), 1.0);
    QVERIFY(Sample(metrics, "marjola_print_cycle_duration_seconds_count") >= 1);
    QVERIFY(Sample(metrics, "marjola_last_successful_cycle_timestamp_seconds") > 1.7e9);
    // The reason label says only the kind of failure; the printer's message is in the log.
    QVERIFY2(metrics.contains(R"(marjola_tickets_failed_total{station="Bar",reason="other"})"),
             metrics.constData());
    QVERIFY(!metrics.contains("cannot create the folder"));
    QVERIFY(service.LogLines()
                .join(QLatin1Char('\n'))
                .contains(QLatin1String("cannot create the folder")));

    // The printer comes back: its tickets print, the queue empties and the kitchen is healthy.
    service.UnblockPrinter(QStringLiteral("Bar"));
    QTRY_COMPARE_WITH_TIMEOUT(service.HealthStatus(), 200, 30000);
    // Answered while the cycle runs: the queue is read again when it ends.
    QTRY_COMPARE_WITH_TIMEOUT(service.Health()[QStringLiteral("queuedOrders")].toInt(), 0, 30000);
    health = service.Health();
    QCOMPARE(StationIn(health, QStringLiteral("Bar"))[QStringLiteral("state")].toString(),
             QStringLiteral("printing"));
    const QByteArray after = service.Metrics();
    // Two orders and the void after the kitchen.
    QCOMPARE(TicketsIn(service.TicketFolder(QStringLiteral("Bar"))), 3);
    QCOMPARE(Sample(after, R"(marjola_tickets_printed_total{station="Bar"})"), 3.0);
    QCOMPARE(Sample(after, "marjola_orders_printed_total"), 3.0);

    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty()) {
      QSKIP("promtool not found (Debian package prometheus): the metrics' format was not checked");
    }
    for (const QByteArray& text : {metrics, after}) {
      QProcess check;
      check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
      QVERIFY(check.waitForStarted());
      check.write(text);
      check.closeWriteChannel();
      QVERIFY(check.waitForFinished(30000));
      QVERIFY2(check.exitCode() == 0,
               check.readAllStandardOutput() + check.readAllStandardError() + "\n" + text);
    }
  }

  // A printer that does not answer holds the service thread for seconds per ticket; scrapes are
  // answered at once all the same, from the status the service published last, and /health says
  // what the service thread is waiting for.
  void scrapesAnswerAtOnceWhileAPrinterStalls() {
    TFakeEscPosPrinter printer;
    QVERIFY(printer.Listen());
    printer.SetStatus(TFakeEscPosPrinter::TStatus::NoAnswer);
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    TMonitoredService service(
        db->Target(),
        QStringLiteral("[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Printers]\n"
                       "Grill=%1\n")
            .arg(printer.Url()));
    service.Start();
    const auto busyOnGrill = [&service] {
      return service.Health()[QStringLiteral("busy")].toString().contains(QLatin1String("Grill"));
    };
    QTRY_VERIFY_WITH_TIMEOUT(busyOnGrill(), 30000);

    qint64 slowest = 0;
    for (int i = 0; i < 10; ++i) {
      QElapsedTimer timer;
      timer.start();
      const QByteArray metrics = service.Metrics();
      const qint64 metricsMs = timer.restart();
      int status = 0;
      const QJsonObject health = service.Health(&status);
      const qint64 healthMs = timer.elapsed();
      slowest = std::max({slowest, metricsMs, healthMs});
      QCOMPARE(Sample(metrics, "marjola_service_running"), 1.0);
      QVERIFY(metrics.contains(R"(marjola_station_waiting_orders{station="Grill"})"));
      QVERIFY(!StationIn(health, QStringLiteral("Grill")).isEmpty());
      if (i == 0) {
        QVERIFY2(health[QStringLiteral("busy")].toString().startsWith(
                     QLatin1String("the service thread has been busy for ")),
                 qPrintable(health[QStringLiteral("busy")].toString()));
      }
      // A stall lasts seconds; an answer that waited for it would take as long.
      QVERIFY2(
          metricsMs < 1000 && healthMs < 1000,
          qPrintable(QStringLiteral("/metrics %1 ms, /health %2 ms").arg(metricsMs).arg(healthMs)));
    }
    qInfo("slowest scrape during the stall: %lld ms", static_cast<long long>(slowest));
  }

  void requestsOutsideTheProtocolAreRefused_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<int>("status");
    QTest::newRow("unknown path") << "/admin" << QByteArray("GET") << 404;
    QTest::newRow("path below a known one") << "/health/x" << QByteArray("GET") << 404;
    QTest::newRow("POST") << "/metrics" << QByteArray("POST") << 405;
    QTest::newRow("DELETE") << "/health" << QByteArray("DELETE") << 405;
    QTest::newRow("query string ignored") << "/metrics?x=1" << QByteArray("GET") << 200;
  }
  void requestsOutsideTheProtocolAreRefused() {
    QFETCH(QString, path);
    QFETCH(QByteArray, method);
    QFETCH(int, status);
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    TMonitoredService service(db->Target());
    const THttpAnswer answer = service.Scraper.Fetch(service.Url(path), method);
    QCOMPARE(answer.Status, status);
  }

  void oversizedAndSlowRequestsAreDroppedWithoutStallingTheService() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    TMonitoredService service(db->Target());
    const auto connect = [&service](QTcpSocket& socket) {
      socket.connectToHost(QHostAddress::LocalHost, service.Port());
      return socket.waitForConnected(5000);
    };
    // A request that never ends, and one far too large.
    QByteArray answers;
    QTcpSocket slow;
    QVERIFY(connect(slow));
    QObject::connect(&slow, &QTcpSocket::readyRead, [&] { answers += slow.readAll(); });
    slow.write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    QTcpSocket huge;
    QVERIFY(connect(huge));
    QObject::connect(&huge, &QTcpSocket::readyRead, [&] { answers += huge.readAll(); });
    huge.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " +
               QByteArray(64 * 1024, 'a') + "\r\n\r\n");

    // Meanwhile the service answers others at once.
    QElapsedTimer answered;
    answered.start();
    QCOMPARE(service.Scraper.Fetch(service.Url(QStringLiteral("/metrics"))).Status, 200);
    QVERIFY2(answered.elapsed() < 2000, qPrintable(QString::number(answered.elapsed())));

    // The large one is closed without an answer; the slow one after the time-out.
    QTRY_COMPARE_WITH_TIMEOUT(huge.state(), QAbstractSocket::UnconnectedState, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(slow.state(), QAbstractSocket::UnconnectedState,
                              TMonitoringEndpoint::KRequestTimeoutMs + 5000);
    QVERIFY2(answers.isEmpty(), answers.constData());

    // Connections beyond the limit are closed at once, long before any time-out; the endpoint
    // serves again as soon as they go.
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i <= TMonitoringEndpoint::KMaxConnections; ++i) {
      idle.push_back(std::make_unique<QTcpSocket>());
      QVERIFY(connect(*idle.back()));
    }
    const auto closed = [&idle] {
      return std::count_if(idle.begin(), idle.end(), [](const auto& socket) {
        return socket->state() == QAbstractSocket::UnconnectedState;
      });
    };
    QTRY_VERIFY_WITH_TIMEOUT(closed() >= 1, TMonitoringEndpoint::KRequestTimeoutMs / 2);
    idle.clear();
    QTRY_COMPARE_WITH_TIMEOUT(service.Scraper.Fetch(service.Url(QStringLiteral("/metrics"))).Status,
                              200, 10000);
  }

  // Five hundred connections that send their requests a little at a time and never finish
  // them, opened again as the endpoint closes them (a slowloris, on a thread of its own): every
  // scrape meanwhile is answered.
  void slowConnectionsKeepNoScrapeOut() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    TMonitoredService service(db->Target());
    TSlowClients slow(service.Port(), 500);
    // Every place is taken and the endpoint is closing the rest.
    QTRY_VERIFY_WITH_TIMEOUT(slow.Closed() > 500, 30000);
    for (int probe = 0; probe < 5; ++probe) {
      const int closedBefore = slow.Closed();
      // A scrape answered while the attack goes on; on a machine starved by other tests a probe
      // whose request came in pieces may be closed with the slow ones, and the next one is not.
      QTRY_COMPARE_WITH_TIMEOUT(
          service.Scraper.Fetch(service.Url(QStringLiteral("/metrics"))).Status, 200, 10000);
      // The next one while the attack has gone on.
      QTRY_VERIFY(slow.Closed() > closedBefore + 100);
    }
  }

  void healthFollowsTheDatabase() {
    MARJOLA_REQUIRE_POSTGRES();
    TPrivateCluster cluster(QStringLiteral("127.0.0.45"), 0, QStringLiteral("monitor"),
                            QStringLiteral("Monitor-Pass-45"));
    QVERIFY(cluster.Ready());
    QVERIFY(cluster.Start());
    QVERIFY(cluster.CreateRestaurant());
    TMonitoredService service(cluster.Target(QStringLiteral("restaurant")));
    service.Start();
    QTRY_COMPARE_WITH_TIMEOUT(service.HealthStatus(), 200, 30000);

    // The server goes away: the next cycle loses the connection and /health says so.
    QVERIFY(cluster.Stop());
    QTRY_COMPARE_WITH_TIMEOUT(service.HealthStatus(), 503, 60000);
    QJsonObject health = service.Health();
    QVERIFY2(health[QStringLiteral("database")].toString() != QLatin1String("connected"),
             qPrintable(QJsonDocument(health).toJson()));
    QCOMPARE(health[QStringLiteral("service")].toString(), QStringLiteral("running"));
    QCOMPARE(Sample(service.Metrics(), "marjola_database_connected"), 0.0);

    // It comes back: a cycle reconnects by itself.
    QVERIFY(cluster.Start());
    QTRY_COMPARE_WITH_TIMEOUT(service.HealthStatus(), 200, 60000);
    health = service.Health();
    QCOMPARE(health[QStringLiteral("database")].toString(), QStringLiteral("connected"));
    QVERIFY(Sample(service.Metrics(), "marjola_lan_searches_total") >= 1);
  }
};

QTEST_MAIN(TMonitoringTest)
#include "tst_monitoring.moc"
