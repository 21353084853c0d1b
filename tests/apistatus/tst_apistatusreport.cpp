// The plain-text reports of the API status dialog.
#include <QtTest>

#include "app/apistatus/ApiStatusReport.h"

namespace {

const QDateTime KNow(QDate(2025, 3, 7), QTime(14, 5, 9));

// Builds a result with only the status code and body set; every other field of THttpResult keeps
// its default, so each report is driven by these two values alone.
THttpResult Result(int AStatus, const QString& ABody) {
  THttpResult result;
  result.StatusCode = AStatus;
  result.Body = ABody;
  return result;
}

}  // namespace

class TApiStatusReportTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row pairs a locale name with the exact text expected for KNow. Every row keeps day, month
  // and year in that order with two-digit day and month, and only the separators change.
  void timeUsesTheLocaleSeparatorsAndTwentyFourHours_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("expected");
    // The C locale's short date has no separator at all; Arabic wraps "/" in direction marks.
    QTest::newRow("C") << "C"
                       << "07/03/2025 14:05:09";
    // The expected text keeps hour 14 and adds no am/pm marker, even though this locale's own
    // clock is 12-hour.
    QTest::newRow("12-hour locale") << "en_US"
                                    << "07/03/2025 14:05:09";
    QTest::newRow("dots") << "de_DE"
                          << "07.03.2025 14:05:09";
    // Both the date and the time switch to dots here, so the time separator has to come from the
    // locale as well as the date separator.
    QTest::newRow("dotted time") << "fi_FI"
                                 << "07.03.2025 14.05.09";
    QTest::newRow("hyphens") << "nl_NL"
                             << "07-03-2025 14:05:09";
    QTest::newRow("direction marks") << "ar_SA"
                                     << "07/03/2025 14:05:09";
  }
  void timeUsesTheLocaleSeparatorsAndTwentyFourHours() {
    QFETCH(QString, locale);
    QFETCH(QString, expected);
    // The whole string is compared, so stray direction marks or padding fail the row.
    QCOMPARE(ReportTimeText(KNow, QLocale(locale)), expected);
  }

  // The outcome column holds only the lines that vary between rows. cloudReport builds the fixed
  // header and the later sections around them.
  void cloudReport_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QStringList>("outcome");  // the lines from "HTTP Status" to the heading gap
    QTest::addColumn<QString>("raw");

    // A 200 response with a JSON object echoes both members verbatim, and the raw section repeats
    // the body unchanged.
    QTest::newRow("healthy") << 200 << R"({"Status":"Online","ServerTime":"2025-03-07T14:05:00Z"})"
                             << QStringList{"HTTP Status : 200", "Status      : Online",
                                            "Server Time : 2025-03-07T14:05:00Z"}
                             << R"({"Status":"Online","ServerTime":"2025-03-07T14:05:00Z"})";
    // Member names match in any letter case. A null ServerTime prints as "?", and 204 still counts
    // as success, so the Status line comes from the body.
    QTest::newRow("members by any case, null and missing")
        << 204 << R"({"status":"Degraded","servertime":null})"
        << QStringList{"HTTP Status : 204", "Status      : Degraded", "Server Time : ?"}
        << R"({"status":"Degraded","servertime":null})";
    // A success whose body is valid JSON but not an object gives only the HTTP Status line, with
    // no Status or Server Time lines.
    QTest::newRow("success that is no JSON object")
        << 200 << "[1,2]" << QStringList{"HTTP Status : 200"} << "[1,2]";
    // A whitespace-only body counts as empty, and the raw section shows a placeholder instead of
    // the blanks.
    QTest::newRow("blank success")
        << 200 << " \r\n " << QStringList{"HTTP Status : 200"} << "(No response payload)";
    // A non-success status overrides what the body says ("Healthy" here). It adds no Error line,
    // because the status is not 0.
    QTest::newRow("error status: no error line")
        << 503 << R"({"Status":"Healthy"})"
        << QStringList{"HTTP Status : 503", "Status      : FAILED / UNREACHABLE"}
        << R"({"Status":"Healthy"})";
    // Status 0 stands for a transport failure. It is the only case whose body is repeated as an
    // Error line.
    QTest::newRow("transport failure")
        << 0 << "ECurlError: Couldn't connect to server"
        << QStringList{"HTTP Status : 0", "Status      : FAILED / UNREACHABLE",
                       "Error       : ECurlError: Couldn't connect to server"}
        << "ECurlError: Couldn't connect to server";
    // CRLF in the body becomes LF in the raw section, so the report splits cleanly on '\n'.
    QTest::newRow("body with its own line ends")
        << 500 << "line one\r\nline two"
        << QStringList{"HTTP Status : 500", "Status      : FAILED / UNREACHABLE"}
        << "line one\nline two";
  }
  void cloudReport() {
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QStringList, outcome);
    QFETCH(QString, raw);
    // The cloud frame puts the header, time and URL before the outcome, then a blank line, the
    // Authentication section with the fixed service ID, and the raw body last.
    const QStringList expected = QStringList{"=== Cloud API Status =====================",
                                             "Time        : 07/03/2025 14:05:09",
                                             "API URL     : https://cloud.example/api/v1/"} +
                                 outcome + QStringList{"",
                                                       "=== Authentication =======================",
                                                       "Service ID   : Kitchen_Printers_Server",
                                                       "",
                                                       "=== Raw Response =========================",
                                                       raw};
    // Both sides are compared as single joined strings, so a missing or extra line shows up as one
    // text difference.
    QCOMPARE(
        CloudStatusReport(Result(status, body), KNow, "https://cloud.example/api/v1/").join('\n'),
        expected.join('\n'));
  }

  void localReportNamesTheTargetHost_data() {
    QTest::addColumn<QString>("localUrl");
    QTest::addColumn<QString>("target");
    QTest::newRow("loopback") << "http://127.0.0.1:6000/api/v1/"
                              << "Target Host : 127.0.0.1:6000 (Local Loopback)";
    // When the address gives no port, 5151 is used.
    QTest::newRow("bare loopback, default port") << "127.0.0.1"
                                                 << "Target Host : 127.0.0.1:5151 (Local Loopback)";
    QTest::newRow("empty means loopback") << ""
                                          << "Target Host : 127.0.0.1:5151 (Local Loopback)";
    QTest::newRow("localhost is a name") << "http://localhost:5151/api/v1/"
                                         << "Target Host : localhost:5151 (On-Premises LAN)";
    // Another 127.x address is still classed as LAN, not loopback.
    QTest::newRow("other loopback address") << "https://127.0.0.2:8443/x/"
                                            << "Target Host : 127.0.0.2:8443 (On-Premises LAN)";
    QTest::newRow("LAN") << "192.168.1.50"
                         << "Target Host : 192.168.1.50:5151 (On-Premises LAN)";
    // The "%1" in the host must appear literally, so the host text is never used as a format
    // string.
    QTest::newRow("placeholder-like host") << "http://srv%1:6000/"
                                           << "Target Host : srv%1:6000 (On-Premises LAN)";
  }
  void localReportNamesTheTargetHost() {
    QFETCH(QString, localUrl);
    QFETCH(QString, target);
    // Unlike the cloud frame, the local one names the auth header instead of a service ID and adds
    // the Target Host line, which is the only line that varies here. The body has no ServerTime,
    // so that line prints "?".
    const QStringList expected{"=== Local API Status =====================",
                               "Time        : 07/03/2025 14:05:09",
                               "Local URL   : " + localUrl,
                               "HTTP Status : 200",
                               "Status      : Healthy",
                               "Server Time : ?",
                               "",
                               "=== Authentication & Network =============",
                               "Auth Header : X-Api-Key",
                               target,
                               "",
                               "=== Raw Response =========================",
                               R"({"Status":"Healthy"})"};
    QCOMPARE(LocalStatusReport(Result(200, R"({"Status":"Healthy"})"), KNow, localUrl).join('\n'),
             expected.join('\n'));
  }
};

// The reports are plain text and locale formatting, so a core application without a GUI is enough.
QTEST_GUILESS_MAIN(TApiStatusReportTest)
#include "tst_apistatusreport.moc"
