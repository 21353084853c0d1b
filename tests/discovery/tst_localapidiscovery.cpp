/*
 * Checks TLocalApiAutoDiscovery from URL text to full discovery: normalizing a supplied base URL,
 * building the health check URL, judging single health probes, and searching for a running API.
 * initTestCase writes the canned answers of KAnswers to answers.json and starts one shared probe
 * server that serves them by path prefix; the probe rows then point at those prefixes. The https
 * and discovery tests start their own health servers on loopback addresses, and Discovery()
 * confines every LAN scan to 127.0.0. with an empty network environment, so no real adapter or
 * name lookup enters a result.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include "DiscoveryServers.h"
#include "FakeNetworkEnvironment.h"
#include "discovery/AutoDiscoveryHelper.h"
#include "support/TestCertificate.h"

namespace {

// Answers of the probe server, by path prefix: status, reason, content type, body.
struct TAnswer {
  const char* Prefix;
  int Status;
  const char* Reason;
  const char* Type;
  const char* Body;
};

// ProbeHealthEndpoint_data names these same prefixes with the verdict it expects, and
// ProbeHealthEndpoint compares the body it gets back with Body of the entry whose Prefix matches.
const TAnswer KAnswers[] = {
    {"/healthy/", 200, "OK", "application/json", R"({"Status":"Healthy"})"},
    {"/lower/", 200, "OK", "application/json", R"({"Status":"healthy"})"},
    {"/degraded/", 200, "OK", "application/json", R"({"Status":"Degraded"})"},
    {"/number/", 200, "OK", "application/json", R"({"Status":1})"},
    {"/empty/", 200, "OK", "application/json", R"({"version":"2.1","status":" "})"},
    {"/first-member/", 200, "OK", "application/json", R"({"status":"Healthy","Status":""})"},
    {"/text/", 200, "OK", "text/plain", "Service is HEALTHY"},
    {"/array/", 200, "OK", "application/json", R"([{"Status":"Up"}])"},
    {"/down/", 503, "Service Unavailable", "application/json", R"({"Status":"Healthy"})"},
};

// One record per progress callback; DiscoverLocalApi checks that Total is always 254 and that no
// Scanned number repeats.
struct TProgressCall {
  int Scanned;
  int Total;
  QString Candidate;
};

}  // namespace

class TestLocalApiDiscovery : public QObject {
  Q_OBJECT

  QTemporaryDir FFolder;
  // Certificate and key files made in FFolder by initTestCase; StartHealthServer passes them as
  // --cert and --key when a server must speak https.
  QString FCertificate, FKey;
  // Started once in initTestCase with --answers and no --port, so its port comes from its ready
  // line; it serves every ProbeHealthEndpoint row for the whole run.
  TDiscoveryServer FProbeServer;

  // The override "127.0.0." replaces every other source of subnets, so a scan walks hosts 1 to 254
  // of loopback only; the environment has no adapters, host name or resolved addresses.
  TLocalApiAutoDiscovery Discovery() const {
    TDiscoveryOptions options;
    options.DiscoverySubnets = QStringLiteral("127.0.0.");
    options.Network = std::make_shared<TFakeNetworkEnvironment>();
    return TLocalApiAutoDiscovery(options);
  }

  // APort 0 lets the server pick any free port; Port() then reports the one it took.
  QString StartHealthServer(TDiscoveryServer& AServer, const QString& AAddress, quint16 APort,
                            bool ATls) const {
    QStringList arguments{"health", "--bind", AAddress, "--port", QString::number(APort)};
    if (ATls) arguments << "--cert" << FCertificate << "--key" << FKey;
    return AServer.Start(arguments);
  }

 private slots:
  void initTestCase() {
    QVERIFY(FFolder.isValid());
    const TTestCertificate certificate = MakeTestCertificate(FFolder.path());
    QVERIFY2(certificate.Error.isEmpty(), qPrintable(certificate.Error));
    FCertificate = certificate.CertFile;
    FKey = certificate.KeyFile;

    // One member per prefix, each holding status, reason, content type and body for the server to
    // send back.
    QJsonObject answers;
    for (const TAnswer& answer : KAnswers) {
      answers.insert(QLatin1String(answer.Prefix), QJsonObject{{"status", answer.Status},
                                                               {"reason", answer.Reason},
                                                               {"type", answer.Type},
                                                               {"body", answer.Body}});
    }
    QFile file(FFolder.filePath(QStringLiteral("answers.json")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(answers).toJson());
    file.close();
    // An empty string means the server printed its ready line; anything else is why it failed.
    QCOMPARE(FProbeServer.Start({"health", "--bind", "127.0.0.1", "--answers", file.fileName()}),
             QString());
  }

  void NormalizeApiBaseUrl_data() {
    QTest::addColumn<QString>("supplied");
    QTest::addColumn<QString>("normalized");
    QTest::addColumn<bool>("explicitPort");
    QTest::newRow("empty") << ""
                           << "http://127.0.0.1:5151/api/v1/" << false;
    QTest::newRow("bare address") << "192.168.1.50"
                                  << "http://192.168.1.50:5151/api/v1/" << false;
    QTest::newRow("scheme in capitals, port") << "HTTPS://192.168.1.50:8443"
                                              << "https://192.168.1.50:8443/api/v1/" << true;
    QTest::newRow("other scheme") << "ftp://srv01:21/"
                                  << "http://srv01:21/api/v1/" << true;
    QTest::newRow("port 0") << "srv01:0"
                            << "http://srv01:5151/api/v1/" << false;
    QTest::newRow("port 70000") << "srv01:70000"
                                << "http://srv01:5151/api/v1/" << false;
    QTest::newRow("port letters") << "srv01:abc"
                                  << "http://srv01:5151/api/v1/" << false;
    QTest::newRow("custom path") << "srv01/custom"
                                 << "http://srv01:5151/custom/" << false;
    QTest::newRow("slash only") << " http://SrvA:80/ "
                                << "http://SrvA:80/api/v1/" << true;
    QTest::newRow("colon first") << ":8080"
                                 << "http://127.0.0.1:8080/api/v1/" << true;
    QTest::newRow("blanks inside parts") << " https :// srv01 : 9000 /svc/v2 "
                                         << "https://srv01:9000/svc/v2/" << true;
  }
  // The same text is checked twice: once for the normalized URL, once for whether ParseEndpoint
  // saw a usable port in it.
  void NormalizeApiBaseUrl() {
    QFETCH(QString, supplied);
    QFETCH(QString, normalized);
    QFETCH(bool, explicitPort);
    QCOMPARE(TLocalApiAutoDiscovery::NormalizeApiBaseUrl(supplied, 5151), normalized);
    QCOMPARE(TLocalApiAutoDiscovery::ParseEndpoint(supplied, 5151).HasExplicitPort, explicitPort);
  }

  // An /api/v1 path in any letter case gets GeneralUtilities/GetApiStatus appended directly; any
  // other path gets api/v1/GeneralUtilities/GetApiStatus after it, and a bare host is normalized
  // with port 5151 first.
  void BuildHealthCheckUrl_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("url");
    QTest::newRow("default path") << "http://10.0.0.5:5151/api/v1/"
                                  << "http://10.0.0.5:5151/api/v1/GeneralUtilities/GetApiStatus";
    QTest::newRow("default path in capitals")
        << "10.0.0.5/API/V1"
        << "http://10.0.0.5:5151/API/V1/GeneralUtilities/GetApiStatus";
    QTest::newRow("custom path") << "https://srv:8443/custom/"
                                 << "https://srv:8443/custom/api/v1/GeneralUtilities/GetApiStatus";
  }
  void BuildHealthCheckUrl() {
    QFETCH(QString, base);
    QFETCH(QString, url);
    QCOMPARE(TLocalApiAutoDiscovery::BuildHealthCheckUrl(base), url);
  }

  // Status "Healthy", "healthy", "Degraded" and the number 1 count as healthy, and so does a plain
  // text body containing HEALTHY; a blank status, a JSON array and the key order of /first-member/
  // do not. Any 503 fails whatever its body says, and only that row expects an error message.
  void ProbeHealthEndpoint_data() {
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<bool>("healthy");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    QTest::newRow("Healthy") << "/healthy/" << true << 200 << "";
    QTest::newRow("healthy") << "/lower/" << true << 200 << "";
    QTest::newRow("Degraded") << "/degraded/" << true << 200 << "";
    QTest::newRow("number 1") << "/number/" << true << 200 << "";
    QTest::newRow("blank status") << "/empty/" << false << 200 << "";
    QTest::newRow("Status before status") << "/first-member/" << false << 200 << "";
    QTest::newRow("plain text HEALTHY") << "/text/" << true << 200 << "";
    QTest::newRow("JSON array") << "/array/" << false << 200 << "";
    QTest::newRow("503 whatever the body")
        << "/down/" << false << 503 << "HTTP 503 Service Unavailable";
  }
  void ProbeHealthEndpoint() {
    QFETCH(QString, prefix);
    QFETCH(bool, healthy);
    QFETCH(int, status);
    QFETCH(QString, error);
    const QString base =
        QStringLiteral("http://127.0.0.1:%1%2").arg(FProbeServer.Port()).arg(prefix);
    int statusCode = -1;
    // Filled with "stale" so the comparisons prove the probe overwrites each output, including
    // emptying errorMsg when the server answers 200.
    QString body = QStringLiteral("stale"), errorMsg = QStringLiteral("stale");
    QCOMPARE(TLocalApiAutoDiscovery::ProbeHealthEndpoint(base, statusCode, body, errorMsg, 2000),
             healthy);
    QCOMPARE(statusCode, status);
    QCOMPARE(errorMsg, error);
    // The body must come back exactly as served, also for the 503 row.
    for (const TAnswer& answer : KAnswers) {
      if (prefix == QLatin1String(answer.Prefix)) QCOMPARE(body, QString::fromUtf8(answer.Body));
    }
  }

  // Over https with a certificate nobody vouches for, with the Accept header and nothing else.
  void ProbeOverHttpsSendsNoExtraHeader() {
    // Port 0 lets the server take any free port; the certificate is one MakeTestCertificate made,
    // so the probe has to accept it.
    TDiscoveryServer server;
    QCOMPARE(StartHealthServer(server, QStringLiteral("127.0.0.1"), 0, true), QString());
    int statusCode = 0;
    QString body, errorMsg;
    QVERIFY2(TLocalApiAutoDiscovery::ProbeHealthEndpoint(
                 QStringLiteral("https://127.0.0.1:%1").arg(server.Port()), statusCode, body,
                 errorMsg, 2000),
             qPrintable(errorMsg));
    QCOMPARE(statusCode, 200);
    // Polled, because the server's note of the request may be read after the probe has already
    // returned; Requests keeps earlier lines, so later calls still see it.
    QTRY_COMPARE(server.Requests().size(), 1);
    const QJsonObject request =
        QJsonDocument::fromJson(server.Requests().first().toUtf8()).object();
    // The base has no path, so normalization gives /api/v1/ and the probe asks for the default
    // health path.
    QCOMPARE(request.value("path").toString(),
             QStringLiteral("/api/v1/GeneralUtilities/GetApiStatus"));
    QMap<QString, QString> headers;
    // Headers arrive as [name, value] pairs; names are lowercased so the checks ignore their case.
    for (const QJsonValue& header : request.value("headers").toArray()) {
      headers.insert(header[0].toString().toLower(), header[1].toString());
    }
    QCOMPARE(headers.value("accept"), QStringLiteral("application/json"));
    // Host and Accept are the only headers allowed; any other name left in the map fails the test
    // and is printed.
    headers.remove("accept");
    headers.remove("host");
    QVERIFY2(headers.isEmpty(), qPrintable(QStringList(headers.keys()).join(", ")));
  }

  void ProbeOfClosedPortFails() {
    int statusCode = -1;
    QString body, errorMsg;
    // Port 9 (discard) of a loopback address nothing listens on.
    QVERIFY(!TLocalApiAutoDiscovery::ProbeHealthEndpoint(QStringLiteral("http://127.0.0.29:9/"),
                                                         statusCode, body, errorMsg, 1000));
    // No connection means no HTTP answer, so the status code is 0 and the error text explains the
    // failure.
    QCOMPARE(statusCode, 0);
    QVERIFY(!errorMsg.isEmpty());
  }

  void DiscoverLocalApi_data() {
    QTest::addColumn<QString>("serverAddress");
    QTest::addColumn<int>("serverPort");  // 0: any free port
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("supplied");  // %1: the server's port
    QTest::addColumn<QString>("url");       // empty: not found
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("scanned");
    QTest::newRow("this machine")
        << "127.0.0.1" << 0 << false << "http://127.0.0.1:%1/"
        << "http://127.0.0.1:%1/api/v1/"
        << "MarjolaLocalAPI is running locally and verified at http://127.0.0.1:%1/api/v1/"
        << false;
    QTest::newRow("typed host")
        << "127.0.0.25" << 0 << false << "127.0.0.25:%1/"
        << "http://127.0.0.25:%1/api/v1/"
        << "MarjolaLocalAPI is online and verified at http://127.0.0.25:%1/api/v1/" << false;
    QTest::newRow("LAN")
        << "127.0.0.23" << 5151 << false << ""
        << "http://127.0.0.23:5151/api/v1/"
        << "Successfully discovered MarjolaLocalAPI at http://127.0.0.23:5151/api/v1/!" << true;
    QTest::newRow("LAN over https")
        << "127.0.0.24" << 5151 << true << "HTTPS://127.0.0.1"
        << "https://127.0.0.24:5151/api/v1/"
        << "Successfully discovered MarjolaLocalAPI at https://127.0.0.24:5151/api/v1/!" << true;
    QTest::newRow("nowhere") << "127.0.0.23" << 5151 << false << "http://127.0.0.1:5152"
                             << ""
                             << "Could not find MarjolaLocalAPI on port 5152 across local loopback "
                                "or physical LAN."
                             << true;
  }
  void DiscoverLocalApi() {
    QFETCH(QString, serverAddress);
    QFETCH(int, serverPort);
    QFETCH(bool, tls);
    QFETCH(QString, supplied);
    QFETCH(QString, url);
    QFETCH(QString, message);
    QFETCH(bool, scanned);
    TDiscoveryServer server;
    QCOMPARE(StartHealthServer(server, serverAddress, quint16(serverPort), tls), QString());
    const QString port = QString::number(server.Port());
    // Placeholders become the port the server took, so rows with serverPort 0 can name it.
    supplied.replace(QLatin1String("%1"), port);
    url.replace(QLatin1String("%1"), port);
    message.replace(QLatin1String("%1"), port);

    // Appends from the progress callback go through this mutex, so concurrent calls cannot corrupt
    // the list.
    QMutex mutex;
    QList<TProgressCall> calls;
    const TLocalApiDiscoveryResult result = Discovery().DiscoverLocalApi(
        supplied, [&](int AScanned, int ATotal, const QString& ACandidateIp) {
          QMutexLocker lock(&mutex);
          calls.append({AScanned, ATotal, ACandidateIp});
          // A display that fails must not stop the search.
          throw std::runtime_error("display failed");
        });

    QCOMPARE(result.Found, !url.isEmpty());
    QCOMPARE(result.DiscoveredUrl, url);
    // The found address is the server's own bind address, empty when nothing was found.
    QCOMPARE(result.DiscoveredIp, url.isEmpty() ? QString() : serverAddress);
    QCOMPARE(result.Port, TLocalApiAutoDiscovery::ParseEndpoint(supplied, 5151).Port);
    QCOMPARE(result.Message, message);
    QCOMPARE(!calls.isEmpty(), scanned);
    // Each host of the /24 is reported at most once, with a number from 1 to 254.
    QSet<int> numbers;
    for (const TProgressCall& call : calls) {
      QCOMPARE(call.Total, 254);
      QVERIFY(call.Scanned >= 1 && call.Scanned <= 254);
      numbers.insert(call.Scanned);
    }
    QCOMPARE(numbers.size(), calls.size());
    // A scan that found nothing must have reported every one of the 254 hosts.
    if (!result.Found && scanned) QCOMPARE(calls.size(), 254);
  }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestLocalApiDiscovery)
#include "tst_localapidiscovery.moc"
