// The tolerant JSON accessors, the rules that turn failed calls into texts for the operator, and
// the three asynchronous cloud calls against a real server on 127.0.0.1.
#include <QtTest>

#include <curl/curl.h>
#include <QThread>
#include <QThreadPool>
#include <QUrl>
#include <optional>

#include "api/ApiHttp.h"
#include "api/ApiTestServer.h"
#include "api/CurlFailure.h"
#include "api/MarjolaApiHelpers.h"
#include "api/MarjolaJsonSafe.h"

namespace {

TJsonValue Json(const char* text) {
  return TJsonValue::parse(text);
}

// The two fixed texts DescribeHttpFailure gives for unresolved hosts and for time-outs. The rows
// of describeHttpFailure and transportFailureTextsAreClassified share them, so both check the same
// wording.
const QString KNoInternet = QStringLiteral("No Internet Connection. Please check your network.");
const QString KTimedOut = QStringLiteral("Connection Timed Out. Server is not responding.");

}  // namespace

// Every asynchronous test goes through the shared TApiHttp, which initTestCase points at FServer.
// Those tests therefore depend on initTestCase having started the server.
class TMarjolaApiTest : public QObject {
  Q_OBJECT

 private:
  // Lives as long as the test object. Its Url() is the base that every Configure call in this
  // class uses.
  TApiTestServer FServer;

  // A path on the test server that answers with this status and body.
  static QString Reply(int status, const QString& body) {
    // The body is percent-encoded so that characters such as &, = and # in JSON cannot split the
    // query. For example, Reply(404, "") gives "reply?status=404&body=", and Reply(200, "{}")
    // gives "reply?status=200&body=%7B%7D".
    return QStringLiteral("reply?status=%1&body=%2")
        .arg(status)
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(body)));
  }

 private slots:
  void initTestCase() {
    // A failure here stops the run before any test slot, since they all need the server; Error()
    // supplies the reason shown.
    QVERIFY2(FServer.Start(), qPrintable(FServer.Error()));
    // The service id set here is what asyncCallsSendQueryAndFields expects in the X-Service-ID
    // header. getJsonStringFieldAsync lowers the last value to 1000 for one row and then restores
    // exactly these arguments.
    TApiHttp::Shared().Configure(FServer.Url(), QStringLiteral("Kitchen_Printers_Server"), 5000,
                                 5000);
  }

  // Waits up to 30 seconds for the global pool, where callbacksMayBeAbsent shows the calls run, so
  // requests still in flight can end before the server goes away.
  void cleanupTestCase() { QThreadPool::globalInstance()->waitForDone(30000); }

  // The lookup takes an exact name first. Otherwise it takes the first member, in document order,
  // whose name matches ignoring case, so "CODE" finds "code" and not "Code". A prefix, a null
  // pointer or a non-object gives nullptr.
  void findJsonValuePrefersExactName() {
    const TJsonValue obj = Json(R"({"code": "lower", "Code": "exact", "cOdE": "mixed"})");
    QCOMPARE(GetJsonString(&obj, QStringLiteral("Code"), {}), QStringLiteral("exact"));
    QCOMPARE(GetJsonString(&obj, QStringLiteral("CODE"), {}), QStringLiteral("lower"));
    QCOMPARE(GetJsonString(&obj, QStringLiteral("cOdE"), {}), QStringLiteral("mixed"));
    QVERIFY(FindJsonValue(&obj, QStringLiteral("Cod")) == nullptr);
    QVERIFY(FindJsonValue(nullptr, QStringLiteral("Code")) == nullptr);
    const TJsonValue array = Json(R"([{"Code": 1}])");
    QVERIFY(FindJsonValue(&array, QStringLiteral("Code")) == nullptr);
    // Only A to Z fold: "É" and "é" are different names.
    const TJsonValue accented = Json(R"({"é": 1})");
    QVERIFY(FindJsonValue(&accented, QStringLiteral("É")) == nullptr);
    QVERIFY(FindJsonValue(&accented, QStringLiteral("é")) != nullptr);
  }

  // Scalars come back as their text (-42, 1.5, true, false). Null and a missing member give the
  // caller's default. An object or array gives an empty string, not the default.
  void getJsonStringTextValues_data() {
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("expected");
    QTest::newRow("string") << "s"
                            << "Crème";
    QTest::newRow("integer") << "i"
                             << "-42";
    QTest::newRow("float") << "f"
                           << "1.5";
    QTest::newRow("true") << "t"
                          << "true";
    QTest::newRow("false") << "b"
                           << "false";
    QTest::newRow("null gives default") << "n"
                                        << "DEF";
    QTest::newRow("object gives empty") << "o"
                                        << "";
    QTest::newRow("array gives empty") << "a"
                                       << "";
    QTest::newRow("missing gives default") << "zz"
                                           << "DEF";
  }
  void getJsonStringTextValues() {
    QFETCH(QString, member);
    QFETCH(QString, expected);
    const TJsonValue obj = Json(
        R"({"s": "Crème", "i": -42, "f": 1.5, "t": true, "b": false, "n": null, "o": {"x": 1}, "a": [1]})");
    QCOMPARE(GetJsonString(&obj, member, QStringLiteral("DEF")), expected);
    // With no object at all, every row falls back to the default, whatever the member.
    QCOMPARE(GetJsonString(nullptr, member, QStringLiteral("DEF")), QStringLiteral("DEF"));
  }

  // Each row says whether the text parses as an object and whether it parses as an array. Leading
  // and trailing blanks are allowed, but trailing text is not. 500 levels of nesting parse, while
  // 100000 levels are refused rather than parsed. Brackets inside a string literal do not count as
  // nesting.
  void tryParseRejectsWhatIsNotTheWantedKind_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("object");
    QTest::addColumn<bool>("array");
    QTest::newRow("blank") << " \t\r\n" << false << false;
    QTest::newRow("object") << R"( {"a": 1} )" << true << false;
    QTest::newRow("array") << "[1, {}]" << false << true;
    QTest::newRow("not JSON") << "Service Unavailable" << false << false;
    QTest::newRow("truncated") << "{\"title\": \"Bad\", \"errors\": {\"x\": [\"a" << false << false;
    QTest::newRow("trailing garbage") << R"({"a": 1} x)" << false << false;
    QTest::newRow("number") << "42" << false << false;
    QTest::newRow("deep within limit") << QString(500, '[') + QString(500, ']') << false << true;
    QTest::newRow("100000 levels") << QString(100000, '[') + QString(100000, ']') << false << false;
    QTest::newRow("100000 levels unclosed") << QString(100000, '{') << false << false;
    QTest::newRow("brackets inside strings")
        << QStringLiteral("{\"s\": \"%1\\\"%2\"}").arg(QString(2000, '['), QString(2000, '{'))
        << true << false;
  }
  void tryParseRejectsWhatIsNotTheWantedKind() {
    QFETCH(QString, text);
    QFETCH(bool, object);
    QFETCH(bool, array);
    // The optional starts out holding a value, so the checks below show that a failed parse
    // empties it rather than leaving the old content.
    std::optional<TJsonValue> value = TJsonValue::object();
    QCOMPARE(TryParseJsonObject(text, value), object);
    QCOMPARE(value.has_value(), object);
    if (object) QVERIFY(value->is_object());
    // The same optional is reused, so TryParseJsonArray must also overwrite whatever
    // TryParseJsonObject left in it.
    QCOMPARE(TryParseJsonArray(text, value), array);
    QCOMPARE(value.has_value(), array);
    // The text rules take the same bodies without failing.
    const THttpResult http{400, text, {}};
    QVERIFY(!TMarjolaApi::DescribeHttpFailure(http, QStringLiteral("Failed")).isEmpty());
  }

  void hugeBodiesAreHandled() {
    // Ten megabytes of 'x' are not JSON, so extraction returns the text unchanged.
    // DescribeHttpFailure falls back to the default with the status, because a 4xx text of 500 or
    // more characters is not shown.
    const QString raw(10 * 1024 * 1024, QLatin1Char('x'));
    QCOMPARE(TMarjolaApi::ExtractApiErrorMessage(raw), raw);
    QCOMPARE(TMarjolaApi::DescribeHttpFailure({400, raw, {}}, QStringLiteral("Failed")),
             QStringLiteral("Failed (HTTP 400)"));

    // Wrapped in a detail member, the same text is pulled out whole, so the sizes match.
    QString big = QStringLiteral(R"({"detail": ")") + raw + QStringLiteral(R"("})");
    QCOMPARE(TMarjolaApi::ExtractApiErrorMessage(big).size(), raw.size());
    big.chop(2);  // truncated in the middle of a 10 MB string
    std::optional<TJsonValue> obj;
    // Removing the closing quote and brace leaves an unterminated string. The parse fails, and
    // extraction then returns the whole body as it is.
    QVERIFY(!TryParseJsonObject(big, obj));
    QCOMPARE(TMarjolaApi::ExtractApiErrorMessage(big), big);
  }

  // Members come out in document order, not sorted. Each becomes "name: values", with array
  // elements joined by ", " and a line end of \r\n. Empty arrays and empty strings are dropped,
  // and numbers appear as text. A top-level array gives one line per element, keeping empty ones
  // and writing null as "null". Nested containers and bare scalars give nothing.
  void flattenJsonErrors_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("expected");
    QTest::newRow("members in document order")
        << R"({"Zeta": ["must be set", "too long"], "Alpha": "bad", "Empty": [], "Blank": "", "N": 3})"
        << "Zeta: must be set, too long\r\nAlpha: bad\r\nN: 3\r\n";
    QTest::newRow("array elements with empty ones") << R"(["one", "", 2, null])"
                                                    << "one\r\n\r\n2\r\nnull\r\n";
    QTest::newRow("nested values give no text") << R"({"a": {"b": 1}, "c": [{"d": 1}, "x"]})"
                                                << "c: x\r\n";
    QTest::newRow("empty object") << "{}"
                                  << "";
    QTest::newRow("string") << R"("text")"
                            << "";
  }
  void flattenJsonErrors() {
    QFETCH(QString, json);
    QFETCH(QString, expected);
    const TJsonValue value = TJsonValue::parse(json.toStdString());
    QCOMPARE(TMarjolaApi::FlattenJsonErrors(&value), expected);
    // A null value flattens to an empty string.
    QCOMPARE(TMarjolaApi::FlattenJsonErrors(nullptr), QString());
  }

  // A non-empty errors member wins. It is preceded by the title and a blank line, or by
  // "Validation Error:" when there is no title. Otherwise detail comes before title, and title
  // before message, with names matched in any case. When no member has text, or the body is not an
  // object, the body returns unchanged with its blanks; only a blank body gives empty.
  void extractApiErrorMessage_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("expected");
    QTest::newRow("title and errors")
        << R"({"title": "One or more validation errors occurred.", "detail": "d",
              "errors": {"App_ID": ["The App_ID field is required.", "Too short."]}})"
        << "One or more validation errors occurred.\r\n\r\n"
           "App_ID: The App_ID field is required., Too short.\r\n";
    QTest::newRow("errors without title")
        << R"({"errors": {"App_ID": ["The App_ID field is required.", "Too short."]}})"
        << "Validation Error:\r\nApp_ID: The App_ID field is required., Too short.\r\n";
    QTest::newRow("detail before title") << R"({"title": "T", "detail": "D", "errors": {}})"
                                         << "D";
    QTest::newRow("title") << R"({"title": "T", "message": "M"})"
                           << "T";
    QTest::newRow("message, any case") << R"({"Message": "M"})"
                                       << "M";
    QTest::newRow("none of the members") << R"( {"status": 400} )"
                                         << R"( {"status": 400} )";
    QTest::newRow("members all empty")
        << R"({"title": "", "detail": null, "errors": [], "message": ""})"
        << R"({"title": "", "detail": null, "errors": [], "message": ""})";
    QTest::newRow("not JSON, blanks kept") << "  Bad Request \r\n"
                                           << "  Bad Request \r\n";
    QTest::newRow("JSON array") << R"(["a"])"
                                << R"(["a"])";
    QTest::newRow("blank") << " \r\n\t"
                           << "";
  }
  void extractApiErrorMessage() {
    QFETCH(QString, body);
    QFETCH(QString, expected);
    QCOMPARE(TMarjolaApi::ExtractApiErrorMessage(body), expected);
  }

  // Status 0 means a transport failure. "12007" or "resolve" in any case gives KNoInternet,
  // checked before "out" and "time" in any order and case give KTimedOut. Other text is trimmed,
  // and blank text gives the default. A 2xx status gives empty. A 5xx status shows the extracted
  // text after "Server Error: ", unless the body is empty or an HTML page.
  void describeHttpFailure_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("expected");
    const QString html = QStringLiteral("<html><body><h1>502 Bad Gateway</h1></body></html>");
    // The two lengths sit on either side of the limit above which a 4xx plain-text body is
    // replaced by "DEFAULT (HTTP n)".
    const QString text499 = QString(499, QLatin1Char('e'));
    const QString text500 = QString(500, QLatin1Char('e'));
    QTest::newRow("12007") << 0 << "ENetHTTPClientException: Error sending data: (12007)"
                           << KNoInternet;
    QTest::newRow("resolve, any case")
        << 0 << "ECurlError: Could not RESOLVE host: api" << KNoInternet;
    QTest::newRow("resolve wins over time out")
        << 0 << "ECurlError: Could not resolve host: timeout.example" << KNoInternet;
    QTest::newRow("timed out") << 0 << "ECurlError: Operation timed out after 15000 ms"
                               << KTimedOut;
    QTest::newRow("out before time") << 0 << "Exception: gave OUT after some TIME" << KTimedOut;
    QTest::newRow("other failure trimmed") << 0 << "  ECurlError: Couldn't connect to server \r\n"
                                           << "ECurlError: Couldn't connect to server";
    QTest::newRow("status 0, blank") << 0 << " \t"
                                     << "DEFAULT";
    QTest::newRow("200 not JSON") << 200 << "<html>"
                                  << "";
    QTest::newRow("299") << 299 << ""
                         << "";
    QTest::newRow("503 empty") << 503 << ""
                               << "Server Internal Error (503). Please contact support.";
    QTest::newRow("500 detail") << 500 << R"({"detail": "Database offline"})"
                                << "Server Error: Database offline";
    QTest::newRow("500 short text") << 500 << " Oops \n"
                                    << "Server Error: Oops";
    QTest::newRow("502 HTML page")
        << 502 << html << "Server Internal Error (502). Please contact support.";
    QTest::newRow("404 empty") << 404 << ""
                               << "DEFAULT (HTTP 404)";
    QTest::newRow("404 blank") << 404 << " \r\n "
                               << "DEFAULT (HTTP 404)";
    QTest::newRow("400 title") << 400 << R"({"title": "Bad App_ID"})"
                               << "Bad App_ID";
    QTest::newRow("400 JSON without members") << 400 << R"({"a": 1})"
                                              << R"({"a": 1})";
    QTest::newRow("404 short text trimmed") << 404 << "  Not Found\r\n"
                                            << "Not Found";
    QTest::newRow("404 HTML page") << 404 << html << "DEFAULT (HTTP 404)";
    // A blank before <html> keeps the body from being taken as a page, so it comes back trimmed
    // instead of as the default.
    QTest::newRow("404 blank then HTML") << 404 << " " + html << html;
    QTest::newRow("403 499 characters") << 403 << text499 << text499;
    QTest::newRow("403 500 characters") << 403 << text500 << "DEFAULT (HTTP 403)";
    // The length limit applies to raw text only; a 500-character message extracted from JSON is
    // kept.
    QTest::newRow("403 long JSON detail kept")
        << 403 << QStringLiteral(R"({"detail": "%1"})").arg(text500) << text500;
  }
  void describeHttpFailure() {
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, expected);
    QCOMPARE(TMarjolaApi::DescribeHttpFailure({status, body, {}}, QStringLiteral("DEFAULT")),
             expected);
  }

  // The client's own wording of transport failures meets the rules above.
  void transportFailureTextsAreClassified_data() {
    // The rows with empty curl text show that the curl code alone is enough for CurlFailureMessage
    // to produce wording the rules classify.
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("curlText");
    QTest::addColumn<QString>("expected");
    QTest::newRow("host not resolved")
        << int(CURLE_COULDNT_RESOLVE_HOST) << "Could not resolve host: api.example" << KNoInternet;
    QTest::newRow("resolution without text")
        << int(CURLE_COULDNT_RESOLVE_HOST) << "" << KNoInternet;
    QTest::newRow("proxy not resolved") << int(CURLE_COULDNT_RESOLVE_PROXY) << "" << KNoInternet;
    QTest::newRow("no data for a while")
        << int(CURLE_OPERATION_TIMEDOUT)
        << "Operation too slow. Less than 1 bytes/sec transferred the last 10 seconds" << KTimedOut;
    QTest::newRow("connect time-out")
        << int(CURLE_OPERATION_TIMEDOUT) << "Connection timed out after 10001 milliseconds"
        << KTimedOut;
    QTest::newRow("time-out without text") << int(CURLE_OPERATION_TIMEDOUT) << "" << KTimedOut;
    QTest::newRow("refused")
        << int(CURLE_COULDNT_CONNECT) << "Failed to connect to 127.0.0.1 port 1: Connection refused"
        << "ECurlError: Failed to connect to 127.0.0.1 port 1: Connection refused";
  }
  void transportFailureTextsAreClassified() {
    QFETCH(int, code);
    QFETCH(QString, curlText);
    QFETCH(QString, expected);
    // The refused row shows the result carries the exception's class name before its message,
    // "ECurlError: …". The status-0 rule then returns that text trimmed.
    const THttpResult result = TApiHttp::ExceptionToResult(
        EHttpError(QStringLiteral("ECurlError"), CurlFailureMessage(code, curlText, 10000)));
    QCOMPARE(TMarjolaApi::DescribeHttpFailure(result, QStringLiteral("DEFAULT")), expected);
  }

  // Member names match in any case, and a null description becomes "No description returned". A
  // body that is not an object returns false and sets "Error" with "Invalid JSON response".
  void tryParseCodeDescription() {
    QString code;
    QString description;
    QVERIFY(TMarjolaApi::TryParseCodeDescription(R"({"code": "OK", "Description": null})", code,
                                                 description));
    QCOMPARE(code, QStringLiteral("OK"));
    QCOMPARE(description, QStringLiteral("No description returned"));
    QVERIFY(!TMarjolaApi::TryParseCodeDescription(QStringLiteral("[]"), code, description));
    QCOMPARE(code, QStringLiteral("Error"));
    QCOMPARE(description, QStringLiteral("Invalid JSON response"));
  }

  void queueOnUiRunsOnTheUiThread() {
    // A null job is accepted and does nothing.
    TMarjolaApi::QueueOnUi(nullptr);

    bool ranAtOnce = false;
    // Called on the UI thread, the job runs before QueueOnUi returns.
    TMarjolaApi::QueueOnUi([&] { ranAtOnce = true; });
    QVERIFY(ranAtOnce);

    QThread* ranOn = nullptr;
    bool returnedBeforeRun = false;
    // Atomic because the UI thread writes it while the worker reads it.
    std::atomic<bool> ran{false};
    QThread* worker = QThread::create([&] {
      TMarjolaApi::QueueOnUi([&] {
        ranOn = QThread::currentThread();
        ran = true;
      });
      // The posted job cannot have run yet: the UI thread is blocked in worker->wait below and
      // only spins its event loop in QTRY_VERIFY. This makes the check deterministic.
      returnedBeforeRun = !ran;
      // A posted job that raises must not reach the event loop.
      TMarjolaApi::QueueOnUi([] { throw std::runtime_error("callback failed"); });
    });
    worker->start();
    QVERIFY(worker->wait(10000));
    delete worker;
    QVERIFY(returnedBeforeRun);
    // Registered before QTRY_VERIFY spins the event loop, since that is where the throwing job
    // runs and logs its warning.
    QTest::ignoreMessage(QtWarningMsg, "A job on the UI thread failed: callback failed");
    QTRY_VERIFY(ran);
    QCOMPARE(ranOn, QThread::currentThread());
  }

  // A failed call takes its description from DescribeHttpFailure with the given default. A 200
  // answer with an empty object yields "Error" with "No description returned", and one that is not
  // JSON yields "Invalid JSON response".
  void getCodeDescriptionAsync_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("description");
    QTest::newRow("answer") << Reply(200, R"({"Code": "UpdateAvailable", "Description": "4.1"})")
                            << "UpdateAvailable"
                            << "4.1";
    QTest::newRow("empty object") << Reply(200, "{}") << "Error"
                                  << "No description returned";
    QTest::newRow("not JSON") << Reply(200, "fine") << "Error"
                              << "Invalid JSON response";
    QTest::newRow("404 empty") << Reply(404, "") << "Error"
                               << "Could not check (HTTP 404)";
    QTest::newRow("500 detail") << Reply(500, R"({"detail": "Down"})") << "Error"
                                << "Server Error: Down";
  }
  void getCodeDescriptionAsync() {
    QFETCH(QString, path);
    QFETCH(QString, code);
    QFETCH(QString, description);
    std::optional<QStringList> got;
    THttpResult http;
    TMarjolaApi::GetCodeDescriptionAsync(
        path, {}, QStringLiteral("Could not check"),
        [&](const QString& c, const QString& d, const THttpResult& h) {
          QCOMPARE(QThread::currentThread(), QCoreApplication::instance()->thread());
          got = QStringList{c, d};
          http = h;
        });
    QTRY_VERIFY(got.has_value());
    QCOMPARE(*got, (QStringList{code, description}));
    // A non-zero status shows the reply came from the server and not from a transport failure.
    QVERIFY(http.StatusCode != 0);
  }

  // The echo path sends back the target it received and its headers. Fields go into the query in
  // the order given, with spaces encoded as "+".
  void asyncCallsSendQueryAndFields() {
    std::optional<THttpResult> http;
    TMarjolaApi::GetCodeDescriptionAsync(
        QStringLiteral("echo/Licencing/CheckApplicationVersion"),
        {{QStringLiteral("App_ID"), QStringLiteral("Enterprise Printing Server")},
         {QStringLiteral("Local_Version"), QStringLiteral("4.0.0.1250")}},
        QStringLiteral("x"),
        [&](const QString&, const QString&, const THttpResult& h) { http = h; });
    QTRY_VERIFY(http.has_value());
    std::optional<TJsonValue> echo;
    QVERIFY(TryParseJsonObject(http->Body, echo));
    QCOMPARE(GetJsonString(&*echo, QStringLiteral("target"), {}),
             QStringLiteral("/echo/Licencing/CheckApplicationVersion"
                            "?App_ID=Enterprise+Printing+Server&Local_Version=4.0.0.1250"));
    const TJsonValue* headers = FindJsonValue(&*echo, QStringLiteral("headers"));
    // Headers arrive as name and value pairs, so the dumped text is searched for the pair carrying
    // the service id set in initTestCase.
    QVERIFY(headers->dump().find(R"(["X-Service-ID","Kitchen_Printers_Server"])") !=
            std::string::npos);
  }

  // The member name matches in any case ("url" for "URL"). A missing, null or empty member, an
  // array body or a failed call each give the default.
  void getJsonStringFieldAsync_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("value");
    QTest::newRow("member") << Reply(200, "{\"url\": \"https://dl.example/setup.exe\"}")
                            << "https://dl.example/setup.exe";
    QTest::newRow("missing") << Reply(200, R"({"Link": "x"})") << "DEFAULT";
    QTest::newRow("null") << Reply(200, R"({"URL": null})") << "DEFAULT";
    QTest::newRow("empty") << Reply(200, R"({"URL": ""})") << "DEFAULT";
    QTest::newRow("array body") << Reply(200, R"([{"URL": "x"}])") << "DEFAULT";
    QTest::newRow("failed call") << Reply(500, R"({"URL": "x"})") << "DEFAULT";
    QTest::newRow("unreachable path") << QStringLiteral("hang") << "DEFAULT";
  }
  void getJsonStringFieldAsync() {
    QFETCH(QString, path);
    QFETCH(QString, value);
    // The empty service id and the lowered last value apply only to the hang row, so that call
    // ends within the 10-second wait below.
    if (path == QLatin1String("hang"))
      TApiHttp::Shared().Configure(FServer.Url(), QString(), 5000, 1000);
    std::optional<QString> got;
    std::optional<THttpResult> http;
    TMarjolaApi::GetJsonStringFieldAsync(path, {}, QStringLiteral("URL"), QStringLiteral("DEFAULT"),
                                         [&](const QString& v, const THttpResult& h) {
                                           got = v;
                                           http = h;
                                         });
    QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 10000);
    // Restored before QCOMPARE, which returns early on failure and would otherwise leave the
    // shared client changed for later tests.
    TApiHttp::Shared().Configure(FServer.Url(), QStringLiteral("Kitchen_Printers_Server"), 5000,
                                 5000);
    QCOMPARE(*got, value);
  }

  // Only an array body yields a value with an empty error. An object body gives "Invalid JSON
  // response", and a failed call gives the DescribeHttpFailure text with "Upload failed" as the
  // default.
  void postMultipartJsonArrayAsync_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("hasArray");
    QTest::addColumn<QString>("err");
    QTest::newRow("array") << Reply(200, R"([{"Id": 1}, {"Id": 2}])") << true << "";
    QTest::newRow("object") << Reply(200, R"({"Id": 1})") << false << "Invalid JSON response";
    QTest::newRow("400 validation") << Reply(400, R"({"errors": {"File": ["missing"]}})") << false
                                    << "Validation Error:\r\nFile: missing\r\n";
    QTest::newRow("404 empty") << Reply(404, "") << false << "Upload failed (HTTP 404)";
  }
  void postMultipartJsonArrayAsync() {
    QFETCH(QString, path);
    QFETCH(bool, hasArray);
    QFETCH(QString, err);
    bool called = false;
    std::optional<TJsonValue> arr;
    QString gotErr;
    TMarjolaApi::PostMultipartJsonArrayAsync(
        path, {{QStringLiteral("a"), QStringLiteral("b")}}, QStringLiteral("Upload failed"),
        [&](std::optional<TJsonValue> a, const QString& e, const THttpResult&) {
          called = true;
          arr = std::move(a);
          gotErr = e;
        });
    QTRY_VERIFY(called);
    QCOMPARE(gotErr, err);
    QCOMPARE(arr.has_value(), hasArray);
    if (hasArray) QCOMPARE(arr->size(), size_t(2));
  }

  // A separate TApiHttp with GetSync reads the server's request count without touching the shared
  // client.
  void callbacksMayBeAbsent() {
    TApiHttp probe;
    probe.Configure(FServer.Url(), QString(), 5000, 5000);
    auto served = [&] { return probe.GetSync(QStringLiteral("count")).Body.toInt(); };
    const int before = served();
    TMarjolaApi::GetCodeDescriptionAsync(Reply(200, "{}"), {}, {}, nullptr);
    TMarjolaApi::GetJsonStringFieldAsync(Reply(200, "{}"), {}, QStringLiteral("URL"), {}, nullptr);
    TMarjolaApi::PostMultipartJsonArrayAsync(Reply(200, "[1]"), {}, {}, nullptr);
    // A rise of exactly 3 shows that each call was still sent with no callback given.
    QTRY_COMPARE(served(), before + 3);
    // Waiting for the pool to go idle and then processing events lets any job posted to the UI
    // thread for a null callback run within this test.
    QTRY_COMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
    QCoreApplication::processEvents();
  }
};

QTEST_GUILESS_MAIN(TMarjolaApiTest)
#include "tst_marjolaapi.moc"
