#include "printing/PrinterRoute.h"

#include <QRegularExpression>

namespace {

// A prefix match without regard to case; the caller then skips the prefix by its known length.
bool StartsWithWord(const QString& text, QLatin1String word) {
  return text.startsWith(word, Qt::CaseInsensitive);
}

// A null error pointer is allowed; the caller then learns only that parsing failed.
std::optional<TPrinterRoute> Fail(QString* error, const QString& reason) {
  if (error) *error = reason;
  return std::nullopt;
}

// A decimal number without sign or blanks, within [low, high].
std::optional<int> DecimalIn(const QString& text, int low, int high) {
  // At most six digits, so toInt cannot overflow before the range check; leading zeros pass, so
  // "09100" reads as 9100.
  static const QRegularExpression digits(QStringLiteral("^[0-9]{1,6}$"));
  if (!digits.match(text).hasMatch()) return std::nullopt;
  const int value = text.toInt();
  if (value < low || value > high) return std::nullopt;
  return value;
}

std::optional<TPrinterRoute> ParseEscPos(const QString& rest, QString* error) {
  QString authority = rest;
  QString query;
  if (const qsizetype mark = authority.indexOf(QLatin1Char('?')); mark >= 0) {
    query = authority.mid(mark + 1);
    authority.truncate(mark);
  }
  // A trailing slash is what people add to addresses out of habit; anything after it is not.
  if (authority.endsWith(QLatin1Char('/'))) authority.chop(1);

  TPrinterRoute route;
  route.Kind = TPrinterRoute::TKind::EscPos;
  QString portText;
  if (authority.startsWith(QLatin1Char('['))) {
    const qsizetype close = authority.indexOf(QLatin1Char(']'));
    if (close < 0) return Fail(error, QStringLiteral("the IPv6 address has no closing \"]\""));
    route.Host = authority.mid(1, close - 1);
    const QString after = authority.mid(close + 1);
    if (!after.isEmpty()) {
      if (!after.startsWith(QLatin1Char(':'))) {
        return Fail(error, QStringLiteral("only \":PORT\" may follow the IPv6 address"));
      }
      portText = after.mid(1);
      if (portText.isEmpty()) return Fail(error, QStringLiteral("the port is missing after \":\""));
    }
  } else {
    // The last colon splits off the port, so "fe80::1" gives host "fe80:" and port 1; the colon
    // check below then refuses that host, since only a bracketed host may hold a colon.
    const qsizetype colon = authority.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
      portText = authority.mid(colon + 1);
      route.Host = authority.left(colon);
      if (portText.isEmpty()) return Fail(error, QStringLiteral("the port is missing after \":\""));
    } else {
      route.Host = authority;
    }
  }
  // Bracketed hosts go through this check too, so "[]" is refused as a missing address and "[a b]"
  // as not an address.
  static const QRegularExpression hostChars(QStringLiteral("^[A-Za-z0-9._:%-]+$"));
  if (route.Host.isEmpty()) return Fail(error, QStringLiteral("the printer's address is missing"));
  if (!hostChars.match(route.Host).hasMatch() ||
      (route.Host.contains(QLatin1Char(':')) && !authority.startsWith(QLatin1Char('[')))) {
    return Fail(error, QStringLiteral("\"%1\" is not a host name or address").arg(route.Host));
  }
  if (!portText.isEmpty()) {
    const std::optional<int> port = DecimalIn(portText, 1, 65535);
    if (!port) {
      return Fail(error,
                  QStringLiteral("the port \"%1\" is not a number from 1 to 65535").arg(portText));
    }
    route.Port = static_cast<quint16>(*port);
  }
  if (!query.isEmpty()) {
    // Items split on "&", so the empty item after a trailing "&" is refused as an unknown option;
    // a repeated dots item replaces the earlier value.
    for (const QString& item : query.split(QLatin1Char('&'))) {
      // An item without "=" keeps its whole text as the name, so a bare "dots" fails on its empty
      // value.
      const qsizetype equals = item.indexOf(QLatin1Char('='));
      const QString name = item.left(equals).trimmed();
      const QString value = equals >= 0 ? item.mid(equals + 1).trimmed() : QString();
      // An unknown option is refused rather than ignored: "dot=384" must not print at 576.
      if (name.compare(QLatin1String("dots"), Qt::CaseInsensitive) != 0) {
        return Fail(error,
                    QStringLiteral("\"%1\" is not a printer option (only dots=N is)").arg(item));
      }
      // 576 and 384 pass; 580, 0 and 4100 are refused.
      const std::optional<int> dots = DecimalIn(value, 8, TPrinterRoute::KMaxDots);
      if (!dots || *dots % 8 != 0) {
        return Fail(error,
                    QStringLiteral("dots must be a multiple of 8 from 8 to %1, such as 576, 512 "
                                   "or 384")
                        .arg(TPrinterRoute::KMaxDots));
      }
      route.Dots = *dots;
    }
  }
  return route;
}

}  // namespace

std::optional<TPrinterRoute> TPrinterRoute::Parse(const QString& text, QString* error) {
  const QString value = text.trimmed();
  // An empty or blank value is the default route, not an error.
  if (value.isEmpty()) return TPrinterRoute{};
  if (value.compare(QLatin1String("pdf"), Qt::CaseInsensitive) == 0) return Pdf();
  if (StartsWithWord(value, QLatin1String("cups:"))) {
    // The five characters of "cups:" are skipped whatever their case, and blanks after the colon
    // are trimmed from the queue.
    const QString queue = value.mid(5).trimmed();
    if (queue.isEmpty()) return Fail(error, QStringLiteral("the CUPS queue's name is missing"));
    return CupsQueue(queue);
  }
  if (StartsWithWord(value, QLatin1String("escpos://"))) return ParseEscPos(value.mid(9), error);
  return Fail(error,
              QStringLiteral("a printer is written cups:QUEUE, escpos://HOST[:PORT][?dots=N] "
                             "or pdf"));
}

QString TPrinterRoute::Address() const {
  // A colon in the host means an IPv6 address, bracketed so the port's colon stays apart: host
  // "::1" gives "[::1]:9100".
  const QString host = Host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(Host) : Host;
  return QStringLiteral("%1:%2").arg(host).arg(Port);
}

QString TPrinterRoute::ToText() const {
  switch (Kind) {
    case TKind::Default:
      return {};
    case TKind::Cups:
      return QStringLiteral("cups:") + Queue;
    case TKind::PdfFolder:
      return QStringLiteral("pdf");
    case TKind::EscPos: {
      QString text = QStringLiteral("escpos://");
      // The bare host is written only at the default port and without a colon; an IPv6 host always
      // goes out through Address, bracketed and with its port.
      text += Port == KDefaultEscPosPort && !Host.contains(QLatin1Char(':')) ? Host : Address();
      if (Dots != KDefaultDots) text += QStringLiteral("?dots=%1").arg(Dots);
      return text;
    }
  }
  return {};
}

TPrinterRoute TPrinterRoute::CupsQueue(const QString& queue) {
  TPrinterRoute route;
  route.Kind = TKind::Cups;
  route.Queue = queue;
  return route;
}

TPrinterRoute TPrinterRoute::EscPos(const QString& host, quint16 port, int dots) {
  TPrinterRoute route;
  route.Kind = TKind::EscPos;
  route.Host = host;
  route.Port = port;
  route.Dots = dots;
  return route;
}

TPrinterRoute TPrinterRoute::Pdf() {
  TPrinterRoute route;
  route.Kind = TKind::PdfFolder;
  return route;
}
