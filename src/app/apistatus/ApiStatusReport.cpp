#include "app/apistatus/ApiStatusReport.h"

#include "api/MarjolaJsonSafe.h"
#include "discovery/AutoDiscoveryHelper.h"

namespace {

const QString KCrLf = QStringLiteral("\r\n");

// The first separator character in a locale's format text. Letters are fields, quotes open
// literals, blanks and Unicode format marks (right-to-left marks around Arabic separators) are
// not separators.
QChar FirstSeparator(const QString& AFormat, QChar AFallback) {
  for (const QChar c : AFormat) {
    if (c == QLatin1Char('\'')) continue;
    if (c.isPunct() || c.isSymbol()) return c;
  }
  return AFallback;
}

// Lines 4 to 6 of both reports: the status code and what the answer says.
void AppendOutcome(QStringList& ALines, const THttpResult& AResult) {
  ALines << QStringLiteral("HTTP Status : ") + QString::number(AResult.StatusCode);
  if (AResult.Ok()) {
    std::optional<TJsonValue> object;
    if (TryParseJsonObject(AResult.Body, object)) {
      const TJsonValue* root = &*object;
      ALines << QStringLiteral("Status      : ") +
                    GetJsonString(root, QStringLiteral("Status"), QStringLiteral("?"));
      ALines << QStringLiteral("Server Time : ") +
                    GetJsonString(root, QStringLiteral("ServerTime"), QStringLiteral("?"));
    }
  } else {
    ALines << QStringLiteral("Status      : FAILED / UNREACHABLE");
    if (AResult.StatusCode == 0) ALines << QStringLiteral("Error       : ") + AResult.Body;
  }
}

// The raw body as it came, or a placeholder when it holds nothing to read.
QString RawResponse(const THttpResult& AResult) {
  if (AResult.Body.trimmed().isEmpty()) return QStringLiteral("(No response payload)");
  return AResult.Body;
}

// A line may carry a body with its own line ends; in a report line list every line end is "\n",
// so that a CR LF in a body does not turn into two lines in the text box.
QString UnifyLineEnds(QString AText) {
  AText.replace(KCrLf, QStringLiteral("\n"));
  AText.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return AText;
}

QStringList UnifyLineEnds(QStringList ALines) {
  for (QString& line : ALines) line = UnifyLineEnds(line);
  return ALines;
}

}  // namespace

QString ReportTimeText(const QDateTime& ANow, const QLocale& ALocale) {
  const QChar date = FirstSeparator(ALocale.dateFormat(QLocale::ShortFormat), QLatin1Char('/'));
  const QChar time = FirstSeparator(ALocale.timeFormat(QLocale::LongFormat), QLatin1Char(':'));
  // Built from numbers rather than with a format pattern, so that no separator character can be
  // read as a pattern letter or quote.
  const QDate d = ANow.date();
  const QTime t = ANow.time();
  const auto two = [](int AValue) {
    return QStringLiteral("%1").arg(AValue, 2, 10, QLatin1Char('0'));
  };
  return two(d.day()) + date + two(d.month()) + date +
         QStringLiteral("%1").arg(d.year(), 4, 10, QLatin1Char('0')) + QLatin1Char(' ') +
         two(t.hour()) + time + two(t.minute()) + time + two(t.second());
}

QStringList CloudStatusReport(const THttpResult& AResult, const QDateTime& ANow,
                              const QString& ABaseUrl) {
  QStringList lines;
  lines << QStringLiteral("=== Cloud API Status =====================")
        << QStringLiteral("Time        : ") + ReportTimeText(ANow)
        << QStringLiteral("API URL     : ") + ABaseUrl;
  AppendOutcome(lines, AResult);
  lines << QString() << QStringLiteral("=== Authentication =======================")
        << QStringLiteral("Service ID   : Kitchen_Printers_Server") << QString()
        << QStringLiteral("=== Raw Response =========================") << RawResponse(AResult);
  return UnifyLineEnds(lines);
}

QStringList LocalStatusReport(const THttpResult& AResult, const QDateTime& ANow,
                              const QString& ALocalUrl) {
  const TLocalApiEndpointParts parts =
      TLocalApiAutoDiscovery::ParseEndpoint(ALocalUrl, KLocalApiDefaultPort);
  const QString where = parts.Host == QLatin1String("127.0.0.1")
                            ? QStringLiteral("Target Host : %1:%2 (Local Loopback)")
                            : QStringLiteral("Target Host : %1:%2 (On-Premises LAN)");
  QStringList lines;
  lines << QStringLiteral("=== Local API Status =====================")
        << QStringLiteral("Time        : ") + ReportTimeText(ANow)
        << QStringLiteral("Local URL   : ") + ALocalUrl;
  AppendOutcome(lines, AResult);
  lines << QString() << QStringLiteral("=== Authentication & Network =============")
        << QStringLiteral("Auth Header : X-Api-Key")
        << where.arg(parts.Host, QString::number(parts.Port)) << QString()
        << QStringLiteral("=== Raw Response =========================") << RawResponse(AResult);
  return UnifyLineEnds(lines);
}

QString FullConnectivityReport(const QString& ACloudText, const QString& ALocalText,
                               const QDateTime& ANow) {
  const QString equals(72, QLatin1Char('='));
  const QStringList pieces{
      equals,
      QStringLiteral("  MARJOLA RMS - DUAL API HEALTH & CONNECTIVITY REPORT"),
      QStringLiteral("  Timestamp: ") + ANow.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
      equals,
      QString(),
      QStringLiteral("[ 1. CLOUD API (MRMSCloudServices) ]"),
      UnifyLineEnds(ACloudText).replace(QLatin1Char('\n'), KCrLf),
      QString(72, QLatin1Char('-')),
      QStringLiteral("[ 2. LOCAL API (MarjolaLocalAPI) ]"),
      UnifyLineEnds(ALocalText).replace(QLatin1Char('\n'), KCrLf),
      equals,
  };
  QString text;
  for (const QString& piece : pieces) text += piece + KCrLf;
  return text;
}
