// The HTTP client against a real server on 127.0.0.1: what each instance sends, how URLs and
// bodies are written, how answers and failures come back, and how asynchronous results reach
// the UI thread.
#include <QtTest>

#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <optional>

#include "api/ApiHttp.h"
#include "api/ApiTestServer.h"
#include "api/MarjolaApiHelpers.h"
#include "api/MarjolaJsonSafe.h"
#include "support/TestCertificate.h"

// Registers the pair list with the meta-type system so that QTest::addColumn and QFETCH can carry
// it in data rows.
Q_DECLARE_METATYPE(TNameValueList)

namespace {

// The exact text an unconfigured client reports; tests compare it both with result bodies (after
// "Exception: ") and with the message of the raised EHttpError.
const QString KNotConfigured =
    QStringLiteral("TApiHttp is not configured. Call Configure(...) first.");

// The request as the server saw it (the /echo answer).
struct TEcho {
  // The method as the server received it, such as "POST".
  QString Method;
  // The path and raw query as sent; through a proxy it is the whole absolute URL instead.
  QString Target;
  // Kept as received, in order and with duplicates, so HeaderNames can check the exact set.
  QList<QPair<QString, QString>> Headers;
  QString Body;
  // The server's decoded query pairs, in order and with duplicates, compared with SamePairs.
  TNameValueList Query;
  // Empty unless the answer carries a "form" member.
  TNameValueList Form;
  // The raw JSON list of parts; each part has name, value, content_type and filename members.
  TJsonValue Multipart;

  // Returns the first header whose name matches in any case; an absent header and an empty value
  // both give an empty string.
  QString Header(const QString& name) const {
    for (const auto& [key, value] : Headers)
      if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return QString();
  }
  // Lower-cased so that the set comparison ignores both case and order; repeated names collapse
  // into one entry.
  QSet<QString> HeaderNames() const {
    QSet<QString> names;
    for (const auto& header : Headers) names << header.first.toLower();
    return names;
  }
};

// Turns a JSON list of two-element arrays into name-value pairs, keeping order and duplicates.
TNameValueList Pairs(const TJsonValue& list) {
  TNameValueList pairs;
  for (const TJsonValue& pair : list)
    pairs << TNameValue{QString::fromStdString(pair[0].get<std::string>()),
                        QString::fromStdString(pair[1].get<std::string>())};
  return pairs;
}

// None for any status but 200 or for a body that is not a JSON object, so callers can fail with
// the raw body as the message.
std::optional<TEcho> ParseEcho(const THttpResult& result) {
  std::optional<TJsonValue> json;
  if (result.StatusCode != 200 || !TryParseJsonObject(result.Body, json)) return std::nullopt;
  TEcho echo;
  echo.Method = QString::fromStdString((*json)["method"].get<std::string>());
  echo.Target = QString::fromStdString((*json)["target"].get<std::string>());
  echo.Body = QString::fromStdString((*json)["body"].get<std::string>());
  for (const TJsonValue& header : (*json)["headers"])
    echo.Headers << qMakePair(QString::fromStdString(header[0].get<std::string>()),
                              QString::fromStdString(header[1].get<std::string>()));
  echo.Query = Pairs((*json)["query"]);
  // Only form and multipart answers carry these members; otherwise the fields stay empty.
  if (json->contains("form")) echo.Form = Pairs((*json)["form"]);
  if (json->contains("multipart")) echo.Multipart = (*json)["multipart"];
  return echo;
}

// Order matters: the same pairs in another order count as different, which is what the round-trip
// checks need.
bool SamePairs(const TNameValueList& a, const TNameValueList& b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i)
    if (a[i].Key != b[i].Key || a[i].Value != b[i].Value) return false;
  return true;
}

// Keys and values that need every encoding rule: spaces, the separators, non-ASCII, duplicates.
TNameValueList AwkwardPairs() {
  // The two "dup" entries check that a repeated key and an empty value both survive encoding and
  // decoding.
  return {{QStringLiteral("App_ID"), QStringLiteral("Enterprise Printing Server")},
          {QStringLiteral("a&b=c"), QStringLiteral("x=1&y=2")},
          {QStringLiteral("dish"), QStringLiteral("Crème brûlée – شاورما €")},
          {QStringLiteral("dup"), QStringLiteral("1")},
          {QStringLiteral("dup"), QString()},
          {QStringLiteral("plus+tilde~"), QStringLiteral("@!$'()*-._ %/?#")}};
}

}  // namespace

class TApiHttpTest : public QObject {
  Q_OBJECT

 private:
  // Started once in initTestCase and shared by every test; each test configures its own client
  // against it.
  TApiTestServer FServer;

  // Asks the server how many requests it has handled. Two readings around a call compare equal
  // when nothing arrived in between, so the count evidently leaves out these probes; a non-numeric
  // body reads as 0.
  int ServerCount() {
    TApiHttp probe;
    probe.Configure(FServer.Url(), QString(), 5000, 5000);
    return probe.GetSync(QStringLiteral("count")).Body.toInt();
  }

 private slots:
  // Every test needs the server, so a failure to start stops the run with the script's reason.
  void initTestCase() {
    QVERIFY2(FServer.Start(), qPrintable(FServer.Error()));
    // The ordering test holds one request open while others complete.
    QThreadPool::globalInstance()->setMaxThreadCount(
        std::max(4, QThreadPool::globalInstance()->maxThreadCount()));
  }

  // Lets tasks still running on the pool, such as requests whose callbacks were dropped, end
  // before the process exits, waiting up to 30 seconds.
  void cleanupTestCase() { QThreadPool::globalInstance()->waitForDone(30000); }

  // Local rows use the process-wide local instance with a key; cloud rows use the shared instance
  // with a service ID, and only the cloud rows cover form and multipart posts.
  void instancesSendTheirOwnHeaders_data() {
    QTest::addColumn<bool>("local");
    QTest::addColumn<QString>("method");
    QTest::newRow("cloud GET") << false << "GET";
    QTest::newRow("cloud POST json") << false << "JSON";
    QTest::newRow("cloud POST form") << false << "FORM";
    QTest::newRow("cloud POST multipart") << false << "MULTIPART";
    QTest::newRow("local GET") << true << "GET";
    QTest::newRow("local POST json") << true << "JSON";
  }
  void instancesSendTheirOwnHeaders() {
    QFETCH(bool, local);
    QFETCH(QString, method);
    // Both instances are process-wide, so each row configures them again rather than relying on
    // what an earlier test left.
    TApiHttp& client = local ? TApiHttp::Local() : TApiHttp::Shared();
    // The key and the service ID are given with surrounding blanks; the header checks below expect
    // them trimmed.
    if (local)
      client.ConfigureLocal(FServer.Url(QStringLiteral("echo")), QStringLiteral("  secret-key \t"),
                            10000, 10000);
    else
      client.Configure(FServer.Url(QStringLiteral("echo")),
                       QStringLiteral(" Kitchen_Printers_Server "), 15000, 15000);

    THttpResult result;
    // The set is exact: any extra header the client sent would fail the comparison; posts add
    // content type and length.
    QSet<QString> expected{QStringLiteral("host"), QStringLiteral("accept")};
    if (method == QLatin1String("GET")) {
      result = client.GetSync(QStringLiteral("x"));
    } else {
      expected << QStringLiteral("content-type") << QStringLiteral("content-length");
      if (method == QLatin1String("JSON"))
        result = client.PostJsonSync(QStringLiteral("x"), QStringLiteral("{}"));
      else if (method == QLatin1String("FORM"))
        result =
            client.PostFormSync(QStringLiteral("x"), {{QStringLiteral("a"), QStringLiteral("b")}});
      else
        result = client.PostMultipartSync(QStringLiteral("x"),
                                          {{QStringLiteral("a"), QStringLiteral("b")}});
    }
    // Each instance sends exactly one identity header: the key for the local service, the service
    // ID for the cloud, never both.
    expected << (local ? QStringLiteral("x-api-key") : QStringLiteral("x-service-id"));

    const std::optional<TEcho> echo = ParseEcho(result);
    QVERIFY2(echo, qPrintable(result.Body));
    QCOMPARE(echo->HeaderNames(), expected);
    QCOMPARE(echo->Header(QStringLiteral("Accept")), QStringLiteral("application/json"));
    if (local)
      QCOMPARE(echo->Header(QStringLiteral("X-Api-Key")), QStringLiteral("secret-key"));
    else
      QCOMPARE(echo->Header(QStringLiteral("X-Service-ID")),
               QStringLiteral("Kitchen_Printers_Server"));
  }

  // Each Configure call replaces all settings: moving from local to cloud clears the key, and
  // moving back clears the service ID. The base URL is trimmed and gains a trailing slash;
  // time-outs are stored as given.
  void reconfiguringReplacesEverySetting() {
    TApiHttp client;
    client.ConfigureLocal(QStringLiteral("http://a/"), QStringLiteral("key"), 1, 2);
    client.Configure(QStringLiteral(" http://b "), QStringLiteral(" svc "), 3, 4);
    TApiHttpSettings s = client.Settings();
    QCOMPARE(s.ApiBaseUrl, QStringLiteral("http://b/"));
    QCOMPARE(client.BaseUrl(), QStringLiteral("http://b/"));
    QCOMPARE(s.ApiKey, QString());
    QCOMPARE(s.ServiceID, QStringLiteral("svc"));
    QCOMPARE(s.ConnectionTimeoutMS, 3);
    QCOMPARE(s.ResponseTimeoutMS, 4);

    client.ConfigureLocal(QStringLiteral("http://c"), QStringLiteral(" key2 "), 5, 6);
    s = client.Settings();
    QCOMPARE(s.ApiBaseUrl, QStringLiteral("http://c/"));
    QCOMPARE(s.ApiKey, QStringLiteral("key2"));
    QCOMPARE(s.ServiceID, QString());
  }

  // The base is trimmed, the host lower-cased, a default port dropped only when it matches the
  // scheme, and leading slashes of the path cut to one. The query is form-encoded, with "+" for
  // spaces.
  void buildUrlNormalForm_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("path");
    QTest::addColumn<TNameValueList>("query");
    QTest::addColumn<QString>("url");
    const TNameValueList none;
    QTest::newRow("one slash between")
        << "  http://127.0.0.1:5151/api/v1 \r\n"
        << "//GeneralUtilities/GetApiStatus" << none
        << "http://127.0.0.1:5151/api/v1/GeneralUtilities/GetApiStatus";
    // Port 80 is the default for http, so it vanishes together with the upper case in the host.
    QTest::newRow("http 80 dropped") << "http://Host.Example:80/api/"
                                     << "x" << none << "http://host.example/api/x";
    QTest::newRow("https 443 dropped") << "HTTPS://h:443/"
                                       << "/x" << none << "https://h/x";
    QTest::newRow("http 443 kept") << "http://h:443/"
                                   << "x" << none << "http://h:443/x";
    QTest::newRow("https 8443 kept") << "https://h:8443/a/"
                                     << "x" << none << "https://h:8443/a/x";
    QTest::newRow("version check")
        << "https://cloud.example/api/"
        << "Licencing/CheckApplicationVersion"
        << TNameValueList{{QStringLiteral("App_ID"), QStringLiteral("Enterprise Printing Server")},
                          {QStringLiteral("Local_Version"), QStringLiteral("4.0.0.1250")}}
        << "https://cloud.example/api/Licencing/CheckApplicationVersion"
           "?App_ID=Enterprise+Printing+Server&Local_Version=4.0.0.1250";
    // "&" and "=" inside names and values are escaped so they cannot split pairs; "é" and "€"
    // become their UTF-8 bytes; "~" is escaped while @!$'()*-._ stay as they are.
    QTest::newRow("escapes") << "http://h/"
                             << "p"
                             << TNameValueList{{QStringLiteral("a&b"), QStringLiteral("c=d")},
                                               {QStringLiteral("é"), QStringLiteral("€~+/")},
                                               {QStringLiteral("keep"),
                                                QStringLiteral("@!$'()*-._")}}
                             << "http://h/p?a%26b=c%3Dd&%C3%A9=%E2%82%AC%7E%2B%2F&keep=@!$'()*-._";
    // An IPv6 literal keeps its brackets and its non-default port.
    QTest::newRow("ipv6 host") << "http://[::1]:5151/"
                               << "x" << none << "http://[::1]:5151/x";
  }
  void buildUrlNormalForm() {
    QFETCH(QString, base);
    QFETCH(QString, path);
    QFETCH(TNameValueList, query);
    QFETCH(QString, url);
    TApiHttp client;
    // The one-millisecond time-outs do not matter because BuildUrl sends nothing.
    client.Configure(base, QString(), 1, 1);
    QCOMPARE(client.BuildUrl(path, query), url);
  }

  // Only http and https bases are usable; a missing scheme counts as unusable too.
  void unusableAddressesFailAsResults_data() {
    QTest::addColumn<QString>("base");
    QTest::newRow("no scheme") << "127.0.0.1:5151/api";
    QTest::newRow("file scheme") << "file:///etc/";
    QTest::newRow("ftp scheme") << "ftp://127.0.0.1/";
  }
  // The failure comes back as a status-zero result whose body starts with "Exception: ", not as a
  // raised error.
  void unusableAddressesFailAsResults() {
    QFETCH(QString, base);
    TApiHttp client;
    client.Configure(base, QString(), 1000, 1000);
    const THttpResult result = client.GetSync(QStringLiteral("x"));
    QCOMPARE(result.StatusCode, 0);
    QVERIFY2(result.Body.startsWith(QLatin1String("Exception: ")), qPrintable(result.Body));
  }

  void queryAndPathReachTheServer() {
    TApiHttp& client = TApiHttp::Shared();
    // The base has blanks around it and no trailing slash; "///Status" below must still join it
    // with exactly one slash.
    client.Configure(QStringLiteral(" http://127.0.0.1:%1/echo/api \t").arg(FServer.Port()),
                     QStringLiteral("Kitchen_Printers_Server"), 15000, 15000);
    const std::optional<TEcho> plain = ParseEcho(client.GetSync(QStringLiteral("///Status"), {}));
    QVERIFY(plain);
    QCOMPARE(plain->Target, QStringLiteral("/echo/api/Status"));

    const std::optional<TEcho> echo =
        ParseEcho(client.GetSync(QStringLiteral("q"), AwkwardPairs()));
    QVERIFY(echo);
    // Only the start is checked here; for example the name "a&b=c" travels as "a%26b%3Dc". The
    // full round trip is checked by the pair comparison below.
    QVERIFY2(echo->Target.startsWith(QLatin1String(
                 "/echo/api/"
                 "q?App_ID=Enterprise+Printing+Server&a%26b%3Dc=x%3D1%26y%3D2&dish=Cr%C3%A8me+")),
             qPrintable(echo->Target));
    // What the server decoded equals the original list, order and duplicates included.
    QVERIFY(SamePairs(echo->Query, AwkwardPairs()));
  }

  void postBodiesAsTheServerParsesThem() {
    TApiHttp& client = TApiHttp::Shared();
    client.Configure(FServer.Url(QStringLiteral("echo")), QString(), 15000, 15000);

    const QString json = QStringLiteral(R"({"dish":"Crème brûlée","qty":2})");
    std::optional<TEcho> echo = ParseEcho(client.PostJsonSync(QStringLiteral("json"), json));
    QVERIFY(echo);
    QCOMPARE(echo->Method, QStringLiteral("POST"));
    QCOMPARE(echo->Target, QStringLiteral("/echo/json"));
    QCOMPARE(echo->Header(QStringLiteral("Content-Type")),
             QStringLiteral("application/json; charset=utf-8"));
    // The JSON text arrives unchanged, non-ASCII characters included, and is labelled as UTF-8.
    QCOMPARE(echo->Body, json);

    echo = ParseEcho(client.PostFormSync(QStringLiteral("form"), AwkwardPairs()));
    QVERIFY(echo);
    QCOMPARE(echo->Header(QStringLiteral("Content-Type")),
             QStringLiteral("application/x-www-form-urlencoded; charset=utf-8"));
    // The body is exactly what EncodeFormFields produces for the same pairs, and nothing goes into
    // the query.
    QCOMPARE(echo->Body, TApiHttp::EncodeFormFields(AwkwardPairs()));
    QVERIFY(SamePairs(echo->Form, AwkwardPairs()));
    QVERIFY(echo->Query.isEmpty());

    // An empty field list sends an empty body rather than failing.
    echo = ParseEcho(client.PostFormSync(QStringLiteral("form"), {}));
    QVERIFY(echo);
    QCOMPARE(echo->Body, QString());

    // Each field becomes one part, in order, with no content type and no file name, so the server
    // reads it as a plain value.
    echo = ParseEcho(client.PostMultipartSync(QStringLiteral("multipart"), AwkwardPairs()));
    QVERIFY(echo);
    QVERIFY(echo->Header(QStringLiteral("Content-Type"))
                .startsWith(QLatin1String("multipart/form-data; boundary=")));
    const TNameValueList fields = AwkwardPairs();
    QCOMPARE(echo->Multipart.size(), size_t(fields.size()));
    for (qsizetype i = 0; i < fields.size(); ++i) {
      const TJsonValue& part = echo->Multipart[size_t(i)];
      QCOMPARE(QString::fromStdString(part["name"].get<std::string>()), fields[i].Key);
      QCOMPARE(QString::fromStdString(part["value"].get<std::string>()), fields[i].Value);
      QVERIFY2(part["content_type"].is_null(), part.dump().c_str());
      QVERIFY(part["filename"].is_null());
    }
  }

  // Statuses 200 to 299 count as success; any status, failing or not, comes back as a result
  // rather than being raised.
  void errorStatusesComeBackUnchanged_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("ok");
    QTest::newRow("200") << 200 << "fine" << true;
    QTest::newRow("299") << 299 << "edge" << true;
    QTest::newRow("404") << 404 << "Not here" << false;
    QTest::newRow("500") << 500 << R"({"detail":"boom"})" << false;
  }
  // The /reply endpoint answers with the status, body and content type named in its query.
  void errorStatusesComeBackUnchanged() {
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(bool, ok);
    TApiHttp client;
    client.Configure(FServer.Url(), QString(), 5000, 5000);
    const THttpResult result = client.GetSync(
        QStringLiteral("reply"), {{QStringLiteral("status"), QString::number(status)},
                                  {QStringLiteral("body"), body},
                                  {QStringLiteral("ctype"), QStringLiteral("text/x-test")}});
    QCOMPARE(result.StatusCode, status);
    QCOMPARE(result.Body, body);
    QCOMPARE(result.ContentType, QStringLiteral("text/x-test"));
    QCOMPARE(result.Ok(), ok);
    // Statuses a real server cannot send here.
    for (const int other : {199, 300}) {
      THttpResult unsent;
      unsent.StatusCode = other;
      QVERIFY(!unsent.Ok());
    }
  }

  // The server labels this body as ISO-8859-1, yet it reads back as the accented text: the client
  // decodes as UTF-8 whatever the header says, while the header itself comes back unchanged.
  void bodiesDecodeAsUtf8WithOrWithoutContentType() {
    TApiHttp client;
    client.Configure(FServer.Url(), QString(), 5000, 5000);
    THttpResult result = client.GetSync(QStringLiteral("latin1-declared"));
    QCOMPARE(result.Body, QStringLiteral("Crème brûlée"));
    QCOMPARE(result.ContentType, QStringLiteral("text/plain; charset=iso-8859-1"));

    // "none" makes the server send no Content-Type, which the client reports as an empty string.
    result = client.GetSync(QStringLiteral("reply"),
                            {{QStringLiteral("body"), QStringLiteral("x")},
                             {QStringLiteral("ctype"), QStringLiteral("none")}});
    QCOMPARE(result.StatusCode, 200);
    QCOMPARE(result.ContentType, QString());

    // Ten megabytes arrive whole: the response time-out does not cap the transfer.
    const int size = 10 * 1024 * 1024;
    result =
        client.GetSync(QStringLiteral("big"), {{QStringLiteral("bytes"), QString::number(size)}});
    QCOMPARE(result.StatusCode, 200);
    // Body.size counts characters, so this equals the byte count only because the large body uses
    // one byte per character.
    QCOMPARE(result.Body.size(), size);
  }

  // The response time-out is one second: "hang" sends nothing, while "slow" keeps sending and so
  // never goes idle that long.
  void silentServerTimesOutButSlowDataDoesNot() {
    TApiHttp client;
    client.Configure(FServer.Url(), QString(), 5000, 1000);
    const THttpResult hung = client.GetSync(QStringLiteral("hang"));
    QCOMPARE(hung.StatusCode, 0);
    // Transport failures start with "ECurlError: ", unlike the "Exception: " of failures raised
    // before sending.
    QVERIFY2(hung.Body.startsWith(QLatin1String("ECurlError: ")), qPrintable(hung.Body));
    QCOMPARE(hung.ContentType, QString());
    // The operator's message for a timed-out call; "default" is the fallback text for failures the
    // helper does not recognise.
    QCOMPARE(TMarjolaApi::DescribeHttpFailure(hung, QStringLiteral("default")),
             QStringLiteral("Connection Timed Out. Server is not responding."));

    // One byte every 300 ms for longer than the one-second response time-out.
    const THttpResult slow =
        client.GetSync(QStringLiteral("slow"), {{QStringLiteral("chunks"), QStringLiteral("8")},
                                                {QStringLiteral("gap_ms"), QStringLiteral("300")}});
    QCOMPARE(slow.StatusCode, 200);
    QCOMPARE(slow.Body, QStringLiteral("xxxxxxxx"));
  }

  // The cap includes its own value: exactly ten mebibytes are kept, one byte more is refused,
  // whether or not the length is announced.
  void answersAboveTenMegabytesAreRefused_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("kept");
    const qint64 cap = 10 * 1024 * 1024;
    QTest::newRow("announced, at the cap") << "big" << cap << true;
    QTest::newRow("announced, one byte more") << "big" << cap + 1 << false;
    QTest::newRow("streamed, at the cap") << "stream" << cap << true;
    QTest::newRow("streamed, one byte more") << "stream" << cap + 1 << false;
    QTest::newRow("streamed, far more") << "stream" << 64 * cap << false;
  }
  void answersAboveTenMegabytesAreRefused() {
    QFETCH(QString, path);
    QFETCH(qint64, bytes);
    QFETCH(bool, kept);
    TApiHttp client;
    client.Configure(FServer.Url(), QString(), 5000, 5000);
    const THttpResult result =
        client.GetSync(path, {{QStringLiteral("bytes"), QString::number(bytes)}});
    if (kept) {
      QCOMPARE(result.StatusCode, 200);
      QCOMPARE(result.Body.size(), bytes);
    } else {
      // Even though the server answered 200, a refused answer is a status-zero result with one
      // fixed message.
      QCOMPARE(result.StatusCode, 0);
      QCOMPARE(result.Body,
               QStringLiteral("Exception: The answer of the server is larger than 10 MB; it was "
                              "not read"));
    }
  }

  // One byte every 600 ms never trips the one-second idle limit, but the whole call may take
  // only the connection time-out and four response time-outs: five seconds here, not the seven
  // the answer needs.
  void tricklingAnswerEndsAtTheTotalLimit() {
    TApiHttp client;
    client.Configure(FServer.Url(), QString(), 1000, 1000);
    QCOMPARE(TApiHttp::TotalTimeoutMS(client.Settings()), 5000);
    const THttpResult result =
        client.GetSync(QStringLiteral("slow"), {{QStringLiteral("chunks"), QStringLiteral("12")},
                                                {QStringLiteral("gap_ms"), QStringLiteral("600")}});
    // The total limit ends the call as a transport error with status 0, and its text speaks of a
    // time-out.
    QCOMPARE(result.StatusCode, 0);
    QVERIFY2(result.Body.startsWith(QLatin1String("ECurlError: ")), qPrintable(result.Body));
    QVERIFY2(result.Body.contains(QLatin1String("timed out")), qPrintable(result.Body));
  }

  // A proxy named by the environment carries the cloud API's calls, never the local service's
  // with its key.
  void onlyTheCloudClientUsesTheEnvironmentsProxy() {
    TApiTestServer proxy;
    QVERIFY2(proxy.Start(), qPrintable(proxy.Error()));
    const QByteArray savedProxy = qgetenv("http_proxy");
    const QByteArray savedNoProxy = qgetenv("no_proxy");
    const QByteArray savedNoProxyUpper = qgetenv("NO_PROXY");
    const auto restore = qScopeGuard([&] {
      qputenv("http_proxy", savedProxy);
      qputenv("no_proxy", savedNoProxy);
      qputenv("NO_PROXY", savedNoProxyUpper);
    });
    qputenv("http_proxy", proxy.Url().toUtf8());
    // With both spellings removed, nothing exempts the loopback address from the proxy.
    qunsetenv("no_proxy");
    qunsetenv("NO_PROXY");

    TApiHttp local;
    local.ConfigureLocal(FServer.Url(), QStringLiteral("secret-key"), 5000, 5000);
    // The local service's call goes straight to the server: its target is a plain path and the key
    // arrives.
    const std::optional<TEcho> direct = ParseEcho(local.GetSync(QStringLiteral("echo/x")));
    QVERIFY(direct);
    QCOMPARE(direct->Target, QStringLiteral("/echo/x"));
    QCOMPARE(direct->Header(QStringLiteral("X-Api-Key")), QStringLiteral("secret-key"));

    TApiHttp cloud;
    cloud.Configure(FServer.Url(), QStringLiteral("Kitchen"), 5000, 5000);
    const std::optional<TEcho> proxied = ParseEcho(cloud.GetSync(QStringLiteral("echo/x")));
    QVERIFY(proxied);
    // A request sent through a proxy names the whole URL as its target, which is how this shows
    // the proxy was used.
    QCOMPARE(proxied->Target, FServer.Url(QStringLiteral("echo/x")));

    // The proxy itself answers what reaches it: the cloud call, and nothing else.
    TApiHttp counter;
    // Configured as local so that this probe itself bypasses the proxy; a count of 1 shows that
    // only the cloud call reached it.
    counter.ConfigureLocal(proxy.Url(), QString(), 5000, 5000);
    QCOMPARE(counter.GetSync(QStringLiteral("count")).Body, QStringLiteral("1"));
  }

  // Nothing is expected to listen on port 1, so the connection is refused.
  void refusedConnectionIsAStatusZeroResult() {
    TApiHttp client;
    client.Configure(QStringLiteral("http://127.0.0.1:1/"), QString(), 5000, 5000);
    const THttpResult result = client.GetSync(QStringLiteral("x"));
    QCOMPARE(result.StatusCode, 0);
    QVERIFY2(result.Body.startsWith(QLatin1String("ECurlError: ")), qPrintable(result.Body));
    // Unlike the other synchronous calls, the multipart post raises EHttpError instead of
    // returning a result.
    QVERIFY_THROWS_EXCEPTION(EHttpError, client.PostMultipartSync(QStringLiteral("x"), {}));
  }

  // A client that was never configured and one configured with a blank base both count as
  // unconfigured.
  void unconfiguredInstanceAnswersWithoutSending_data() {
    QTest::addColumn<QString>("base");
    QTest::newRow("new instance") << QString();
    QTest::newRow("blank base URL") << " \t ";
  }
  void unconfiguredInstanceAnswersWithoutSending() {
    QFETCH(QString, base);
    TApiHttp client;
    // The null row skips Configure; the blank row configures a base that trims to empty.
    if (!base.isNull()) client.Configure(base, QStringLiteral("svc"), 1, 1);
    const QString expected = QStringLiteral("Exception: ") + KNotConfigured;
    // All three calls run while the list is built, and each must answer the same way.
    for (const THttpResult& result :
         {client.GetSync(QStringLiteral("x")), client.PostJsonSync(QStringLiteral("x"), {}),
          client.PostFormSync(QStringLiteral("x"), {})}) {
      QCOMPARE(result.StatusCode, 0);
      QCOMPARE(result.Body, expected);
      QCOMPARE(result.ContentType, QString());
    }
    try {
      client.PostMultipartSync(QStringLiteral("x"), {});
      QFAIL("PostMultipartSync did not raise");
    } catch (const EHttpError& error) {
      QCOMPARE(error.Message(), KNotConfigured);
    }
    // The asynchronous multipart post reports the failure through its callback; QTRY_VERIFY runs
    // the event loop until that callback has been delivered.
    std::optional<THttpResult> asyncResult;
    client.PostMultipartAsync(QStringLiteral("x"), {},
                              [&](const THttpResult& r) { asyncResult = r; });
    QTRY_VERIFY(asyncResult.has_value());
    QCOMPARE(asyncResult->Body, expected);
    // The failed requests left the time-outs alone.
    QCOMPARE(client.Settings().ConnectionTimeoutMS, base.isNull() ? 0 : 1);
  }

  // Time-outs of zero or less are stored as given; the first request replaces them with 15000 ms,
  // and they stay at that value afterwards.
  void nonPositiveTimeoutsBecomeDefaultsAndStay() {
    TApiHttp client;
    client.Configure(FServer.Url(QStringLiteral("echo")), QString(), 0, -5);
    QCOMPARE(client.Settings().ConnectionTimeoutMS, 0);
    QCOMPARE(client.Settings().ResponseTimeoutMS, -5);
    QCOMPARE(client.GetSync(QStringLiteral("x")).StatusCode, 200);
    QCOMPARE(client.Settings().ConnectionTimeoutMS, 15000);
    QCOMPARE(client.Settings().ResponseTimeoutMS, 15000);
    QCOMPARE(client.GetSync(QStringLiteral("x")).StatusCode, 200);
    QCOMPARE(client.Settings().ResponseTimeoutMS, 15000);
  }

  // A line break inside the key would add a header of its own; the request is refused before
  // sending, its message does not repeat the key, and the unchanged server count shows nothing
  // left the client.
  void lineBreakInsideKeyIsRefusedBeforeSending() {
    TApiHttp client;
    client.ConfigureLocal(FServer.Url(QStringLiteral("echo")), QStringLiteral("abc\r\nX-Evil: 1"),
                          5000, 5000);
    const int before = ServerCount();
    const THttpResult result = client.GetSync(QStringLiteral("x"));
    QCOMPARE(result.StatusCode, 0);
    QVERIFY2(result.Body.startsWith(QLatin1String("Exception: ")), qPrintable(result.Body));
    QVERIFY(!result.Body.contains(QLatin1String("abc")));
    QCOMPARE(ServerCount(), before);
  }

  // A server with a freshly made certificate: without it the connection fails verification;
  // passing the certificate file to Configure lets the same request through.
  void certificatesAreChecked() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const TTestCertificate certificate = MakeTestCertificate(dir.path());
    QVERIFY2(certificate.Error.isEmpty(), qPrintable(certificate.Error));
    const QString& cert = certificate.CertFile;
    const QString& key = certificate.KeyFile;
    TApiTestServer https;
    QVERIFY2(https.Start({QStringLiteral("--cert"), cert, QStringLiteral("--key"), key}),
             qPrintable(https.Error()));

    TApiHttp client;
    client.Configure(https.Url(QStringLiteral("echo"), QStringLiteral("https")), QString(), 5000,
                     5000);
    const THttpResult untrusted = client.GetSync(QStringLiteral("x"));
    QCOMPARE(untrusted.StatusCode, 0);
    QVERIFY2(untrusted.Body.startsWith(QLatin1String("ECurlError: ")), qPrintable(untrusted.Body));

    client.Configure(https.Url(QStringLiteral("echo"), QStringLiteral("https")), QString(), 5000,
                     5000, cert);
    QCOMPARE(client.GetSync(QStringLiteral("x")).StatusCode, 200);
  }

  // "hold" keeps its answer back until "release" arrives, so "json" must finish first; "held" and
  // "release" may finish in either order. Holding one request open needs a spare pool thread,
  // hence the minimum of four set in initTestCase.
  void asyncResultsArriveOnUiThreadInCompletionOrder() {
    TApiHttp client;
    client.Configure(FServer.Url(), QString(), 15000, 15000);
    QStringList order;
    QList<QThread*> threads;
    auto record = [&](const QString& name) {
      // The name is captured by value because record's argument goes away; the lists are captured
      // by reference and outlive the callbacks because the test waits for all of them.
      return [&, name](const THttpResult& result) {
        QCOMPARE(result.StatusCode, 200);
        order << name;
        threads << QThread::currentThread();
      };
    };
    client.GetAsync(QStringLiteral("hold"), {}, record(QStringLiteral("held")));
    client.PostJsonAsync(QStringLiteral("echo"), QStringLiteral("{}"),
                         record(QStringLiteral("json")));
    QTRY_COMPARE(order, QStringList{QStringLiteral("json")});
    client.PostFormAsync(QStringLiteral("release"), {}, record(QStringLiteral("release")));
    QTRY_COMPARE(order.size(), 3);
    QCOMPARE(order.first(), QStringLiteral("json"));
    QVERIFY(order.contains(QStringLiteral("held")));
    for (QThread* thread : threads) QCOMPARE(thread, QThread::currentThread());
  }

  // Requests without a callback are still sent: the count grows by exactly two, and a call to
  // RunAsync with no task and no callback must not disturb anything.
  void droppedCallbackStillRunsTheRequest() {
    TApiHttp client;
    client.Configure(FServer.Url(), QString(), 5000, 5000);
    const int before = ServerCount();
    client.GetAsync(QStringLiteral("echo"), {}, nullptr);
    client.PostMultipartAsync(QStringLiteral("echo"), {}, nullptr);
    TApiHttp::RunAsync(nullptr, nullptr);
    QTRY_COMPARE(ServerCount(), before + 2);
    // Waits for the pool to go idle so that no task of this test is still running when the next
    // one starts.
    QTRY_COMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
  }

  // An exception from the task becomes a status-zero result whose body is the type name and the
  // trimmed message.
  void failingTaskBecomesStatusZeroResult() {
    std::optional<THttpResult> result;
    TApiHttp::RunAsync([]() -> THttpResult { throw std::runtime_error("  disk on fire  "); },
                       [&](const THttpResult& r) { result = r; });
    QTRY_VERIFY(result.has_value());
    QCOMPARE(result->StatusCode, 0);
    QCOMPARE(result->Body, QStringLiteral("std::runtime_error: disk on fire"));

    result.reset();
    // A blank message is replaced by "Unknown error".
    TApiHttp::RunAsync([]() -> THttpResult { throw EHttpError(QStringLiteral("Exception"), " "); },
                       [&](const THttpResult& r) { result = r; });
    QTRY_VERIFY(result.has_value());
    QCOMPARE(result->Body, QStringLiteral("Exception: Unknown error"));
  }

  // A request takes one copy of the settings: base URL and key never come from two different
  // configurations while the UI thread keeps replacing them.
  void requestsReadSettingsOnceWhileReconfigured() {
    // Forty requests run on pool threads while the user-interface thread switches the local
    // instance between two configurations; each answer's path and key must come from the same one.
    TApiHttp& client = TApiHttp::Local();
    auto configure = [&](const QString& name) {
      client.ConfigureLocal(FServer.Url(QStringLiteral("echo/") + name),
                            QStringLiteral("key-") + name, 10000, 10000);
    };
    configure(QStringLiteral("a"));
    const int requests = 40;
    std::atomic<int> mismatches{0};
    std::atomic<int> done{0};
    for (int i = 0; i < requests; ++i) {
      client.GetAsync(QStringLiteral("x"), {}, [&](const THttpResult& result) {
        const std::optional<TEcho> echo = ParseEcho(result);
        const bool consistent =
            echo && ((echo->Target.startsWith(QLatin1String("/echo/a/")) &&
                      echo->Header(QStringLiteral("X-Api-Key")) == QLatin1String("key-a")) ||
                     (echo->Target.startsWith(QLatin1String("/echo/b/")) &&
                      echo->Header(QStringLiteral("X-Api-Key")) == QLatin1String("key-b")));
        if (!consistent) ++mismatches;
        ++done;
      });
    }
    bool toggle = false;
    // Switches the configuration between event slices of at most 10 ms, so requests start on pool
    // threads while the settings keep changing; callbacks are delivered during processEvents.
    while (done < requests) {
      configure(toggle ? QStringLiteral("a") : QStringLiteral("b"));
      toggle = !toggle;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    QCOMPARE(mismatches.load(), 0);
  }
};

// Runs the tests under a QCoreApplication without widgets; its event loop delivers the posted
// callbacks that QTRY waits for.
QTEST_GUILESS_MAIN(TApiHttpTest)
#include "tst_apihttp.moc"
