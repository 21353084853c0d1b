#include "printers/PrinterRoute.h"

#include <sys/stat.h>

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

namespace {

bool StartsWithWord(const QString& text, QLatin1String word) {
  return text.startsWith(word, Qt::CaseInsensitive);
}

// Always returns nullopt, so each failure can be written as a single return; error may be null.
std::optional<TPrinterRoute> Fail(QString* error, const QString& reason) {
  if (error) *error = reason;
  return std::nullopt;
}

// A decimal number without sign or blanks, within [low, high].
std::optional<int> DecimalIn(const QString& text, int low, int high) {
  // Six digits at most keep toInt inside int before the range check. Signs and blanks are refused,
  // while leading zeros pass: "0576" reads as 576.
  static const QRegularExpression digits(QRegularExpression::anchoredPattern(u"[0-9]{1,6}"));
  if (!digits.match(text).hasMatch()) return std::nullopt;
  const int value = text.toInt();
  if (value < low || value > high) return std::nullopt;
  return value;
}

bool IsSerialSpeed(int baud) {
  for (const int speed : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}) {
    if (baud == speed) return true;
  }
  return false;
}

// Reads the options after "?" into the route.
std::optional<TPrinterRoute> ParseOptions(TPrinterRoute route, const QString& query,
                                          QString* error) {
  // A bare "?" with nothing after it also lands here and keeps the defaults.
  if (query.isEmpty()) return route;
  for (const QString& item : query.split(QLatin1Char('&'))) {
    const qsizetype equals = item.indexOf(QLatin1Char('='));
    // QString::left with -1 returns the whole item, so an item without "=" is all name and has an
    // empty value. An empty item, as from "&&" or a trailing "&", has an empty name and is refused
    // as unknown.
    const QString name = item.left(equals).trimmed().toLower();
    const QString value = equals >= 0 ? item.mid(equals + 1).trimmed() : QString();
    // An unknown option is refused rather than ignored: "dot=384" must not print at 576.
    if (name == QLatin1String("dots")) {
      const std::optional<int> dots = DecimalIn(value, 8, TPrinterRoute::KMaxDots);
      // dots=580 is refused because 580 % 8 is 4; 384 passes.
      if (!dots || *dots % 8 != 0) {
        return Fail(error,
                    QStringLiteral("dots must be a multiple of 8 from 8 to %1, such as 576, 512 "
                                   "or 384")
                        .arg(TPrinterRoute::KMaxDots));
      }
      // A repeated option replaces the earlier one: "dots=384&dots=512" gives 512.
      route.Dots = *dots;
    } else if (name == QLatin1String("mode")) {
      if (value.compare(QLatin1String("text"), Qt::CaseInsensitive) == 0) {
        route.Mode = TPrinterRoute::TMode::Text;
      } else if (value.compare(QLatin1String("raster"), Qt::CaseInsensitive) == 0) {
        route.Mode = TPrinterRoute::TMode::Raster;
      } else {
        return Fail(error, QStringLiteral("mode is raster or text, not \"%1\"").arg(value));
      }
    } else if (name == QLatin1String("columns")) {
      const std::optional<int> columns =
          DecimalIn(value, TPrinterRoute::KMinColumns, TPrinterRoute::KMaxColumns);
      if (!columns) {
        return Fail(error, QStringLiteral("columns must be a number from %1 to %2, such as 42")
                               .arg(QString::number(TPrinterRoute::KMinColumns),
                                    QString::number(TPrinterRoute::KMaxColumns)));
      }
      route.Columns = *columns;
    } else if (name == QLatin1String("codepage")) {
      const std::optional<TCodePage> page = CodePageByName(value);
      if (!page) {
        return Fail(
            error,
            QStringLiteral("the code page \"%1\" is not one of %2").arg(value, CodePageNames()));
      }
      route.CodePage = *page;
    } else if (name == QLatin1String("red")) {
      // Both flags are cleared first, so a later red= replaces an earlier one. "none" only adds
      // nothing: "voids,none" still marks voids.
      route.RedVoids = route.RedRemarks = false;
      for (const QString& what : value.split(QLatin1Char(','))) {
        const QString word = what.trimmed().toLower();
        if (word == QLatin1String("voids")) {
          route.RedVoids = true;
        } else if (word == QLatin1String("remarks")) {
          route.RedRemarks = true;
        } else if (word != QLatin1String("none")) {
          return Fail(
              error,
              QStringLiteral("red lists voids, remarks or none, not \"%1\"").arg(what.trimmed()));
        }
      }
    } else if (name == QLatin1String("buzzer")) {
      const std::optional<int> times = DecimalIn(value, 0, TPrinterRoute::KMaxBuzzer);
      if (!times) {
        return Fail(
            error,
            QStringLiteral("buzzer must be a number from 0 to %1").arg(TPrinterRoute::KMaxBuzzer));
      }
      route.Buzzer = *times;
    } else if (name == QLatin1String("baud") && route.IsDevice()) {
      const std::optional<int> baud = DecimalIn(value, 1, 1000000);
      if (!baud || !IsSerialSpeed(*baud)) {
        return Fail(error, QStringLiteral("baud must be a serial speed from 1200 to 115200, such "
                                          "as 9600 or 19200"));
      }
      route.Baud = *baud;
    } else if (name == QLatin1String("flow") && route.IsDevice()) {
      // The value is lowercased, so "RTSCTS" is accepted.
      const QString word = value.toLower();
      if (word == QLatin1String("rtscts")) {
        route.Flow = TPrinterRoute::TFlow::RtsCts;
      } else if (word == QLatin1String("xonxoff")) {
        route.Flow = TPrinterRoute::TFlow::XonXoff;
      } else if (word == QLatin1String("none")) {
        route.Flow = TPrinterRoute::TFlow::None;
      } else {
        return Fail(error,
                    QStringLiteral("flow is rtscts, xonxoff or none, not \"%1\"").arg(value));
      }
    } else {
      return Fail(error,
                  QStringLiteral("\"%1\" is not a printer option (dots, mode, columns, "
                                 "codepage, red, buzzer%2 are)")
                      .arg(item, route.IsDevice() ? QStringLiteral(", baud, flow") : QString()));
    }
  }
  // The text mode lays the ticket on a grid of columns; the width in dots alone gives none for a
  // head narrower than the narrowest grid, and a ticket of line feeds only would count as printed.
  if (route.Mode == TPrinterRoute::TMode::Text && route.Columns == 0 &&
      route.ColumnCount() < TPrinterRoute::KMinColumns) {
    // The check runs after all options are read, so their order does not matter. An explicit
    // columns=N was already held to 16 to 96. For example, mode=text&dots=184 gives 184 / 12 = 15
    // columns and is refused; 16 × 12 = 192 is the least width that passes.
    return Fail(error, QStringLiteral("in text mode dots=%1 gives %2 columns, fewer than %3: "
                                      "give columns=N (%3 to %4) or dots of at least %5")
                           .arg(QString::number(route.Dots), QString::number(route.ColumnCount()),
                                QString::number(TPrinterRoute::KMinColumns),
                                QString::number(TPrinterRoute::KMaxColumns),
                                QString::number(TPrinterRoute::KMinColumns * 12)));
  }
  return route;
}

std::optional<TPrinterRoute> ParseDevice(const QString& path, const QString& query,
                                         QString* error) {
  // Plain path characters only, and no way up out of a folder.
  static const QRegularExpression pathChars(
      QRegularExpression::anchoredPattern(u"(/[A-Za-z0-9._+-]+)+"));
  // The pattern itself admits "..", so the split catches "/dev/../etc". Each part needs at least
  // one character, which refuses "//" and a trailing "/".
  if (!pathChars.match(path).hasMatch() || path.split(QLatin1Char('/')).contains(u"..")) {
    return Fail(error, QStringLiteral("\"%1\" is not the path of a device, such as /dev/usb/lp0 "
                                      "or /dev/ttyUSB0")
                           .arg(path));
  }
  // Baud starts at 0 here, so the line's speed stays as set unless baud= is given.
  TPrinterRoute route = TPrinterRoute::EscPosDevice(path);
  return ParseOptions(route, query, error);
}

std::optional<TPrinterRoute> ParseEscPos(const QString& rest, QString* error) {
  QString authority = rest;
  QString query;
  // The query starts at the first "?", so any further "?" belongs to the query.
  if (const qsizetype mark = authority.indexOf(QLatin1Char('?')); mark >= 0) {
    query = authority.mid(mark + 1);
    authority.truncate(mark);
  }
  if (authority.startsWith(QLatin1Char('/'))) return ParseDevice(authority, query, error);
  // A trailing slash is what people add to addresses out of habit; anything after it is not.
  if (authority.endsWith(QLatin1Char('/'))) authority.chop(1);

  TPrinterRoute route;
  route.Kind = TPrinterRoute::TKind::EscPos;
  QString portText;
  if (authority.startsWith(QLatin1Char('['))) {
    // Everything inside the brackets is the host: "[fe80::1%2]:9101" gives host "fe80::1%2" and
    // port 9101.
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
    // The last colon is taken as the port separator. "::1" without brackets thus gives host ":"
    // and port "1", and the host check below refuses it.
    const qsizetype colon = authority.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
      portText = authority.mid(colon + 1);
      route.Host = authority.left(colon);
      if (portText.isEmpty()) return Fail(error, QStringLiteral("the port is missing after \":\""));
    } else {
      route.Host = authority;
    }
  }
  static const QRegularExpression hostChars(
      QRegularExpression::anchoredPattern(u"[A-Za-z0-9._:%-]+"));
  if (route.Host.isEmpty()) return Fail(error, QStringLiteral("the printer's address is missing"));
  // The pattern admits ":" and "%" for an IPv6 address and its zone, but a colon is accepted only
  // when the address came in brackets.
  if (!hostChars.match(route.Host).hasMatch() ||
      (route.Host.contains(QLatin1Char(':')) && !authority.startsWith(QLatin1Char('[')))) {
    return Fail(error, QStringLiteral("\"%1\" is not a host name or address").arg(route.Host));
  }
  // Without a port, the route keeps the default from the struct.
  if (!portText.isEmpty()) {
    const std::optional<int> port = DecimalIn(portText, 1, 65535);
    if (!port) {
      return Fail(error,
                  QStringLiteral("the port \"%1\" is not a number from 1 to 65535").arg(portText));
    }
    // The range check above makes the narrowing cast lossless.
    route.Port = static_cast<quint16>(*port);
  }
  return ParseOptions(route, query, error);
}

}  // namespace

std::optional<TPrinterRoute> TPrinterRoute::Parse(const QString& text, QString* error) {
  const QString value = text.trimmed();
  // Blank text is the default route, not an error.
  if (value.isEmpty()) return TPrinterRoute{};
  // The whole value is checked, not only its parts: a line break inside would otherwise pass a
  // part's check and split the printer's name across two lines of the log.
  for (const QChar c : value) {
    // This refuses the C0 controls, DEL and the C1 range from 0x80 to 0x9F.
    if (c.unicode() < 0x20 || c.unicode() == 0x7f || (c.unicode() >= 0x80 && c.unicode() < 0xa0))
      return Fail(error, QStringLiteral("the value holds a control character (a line break?)"));
  }
  // Only the whole word matches; "pdf:" falls through to the final error.
  if (value.compare(QLatin1String("pdf"), Qt::CaseInsensitive) == 0) return Pdf();
  if (StartsWithWord(value, QLatin1String("cups:"))) {
    // The value was already trimmed, so "cups: Kitchen" yields the queue "Kitchen".
    const QString queue = value.mid(5).trimmed();
    if (queue.isEmpty()) return Fail(error, QStringLiteral("the CUPS queue's name is missing"));
    return CupsQueue(queue);
  }
  if (StartsWithWord(value, QLatin1String("escpos://"))) return ParseEscPos(value.mid(9), error);
  return Fail(error,
              QStringLiteral("a printer is written cups:QUEUE, escpos://HOST[:PORT][?OPTIONS], "
                             "escpos:///dev/DEVICE[?OPTIONS] or pdf"));
}

QString TPrinterRoute::Address() const {
  if (IsDevice()) return Device;
  // Joined, not formatted: an IPv6 address's zone ("fe80::1%2") must not be read as a place
  // for the port.
  const QString port = QLatin1Char(':') + QString::number(Port);
  // Host "fe80::1%2" with port 9100 gives "[fe80::1%2]:9100".
  if (Host.contains(QLatin1Char(':'))) return QLatin1Char('[') + Host + QLatin1Char(']') + port;
  return Host + port;
}

QString TPrinterRoute::DeviceProblem(const QString& path) {
  struct stat about {};
  // Followed through links: /dev/serial/by-id/... names a serial line by a link.
  if (::stat(QFile::encodeName(path).constData(), &about) != 0) return {};
  if (S_ISCHR(about.st_mode) || S_ISFIFO(about.st_mode)) return {};
  // stat follows links, so a link is never seen as one here; a block device falls to the last
  // wording.
  const QString what = S_ISDIR(about.st_mode)    ? QStringLiteral("a folder")
                       : S_ISREG(about.st_mode)  ? QStringLiteral("a regular file")
                       : S_ISSOCK(about.st_mode) ? QStringLiteral("a socket")
                                                 : QStringLiteral("no character device");
  return QStringLiteral(
             "%1 is %2, not a printer's device: a device route names a printer or a "
             "serial line (such as /dev/usb/lp0 or /dev/ttyUSB0) or a FIFO")
      .arg(path, what);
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
      if (IsDevice()) {
        text += Device;
      } else {
        text += Port == KDefaultEscPosPort && !Host.contains(QLatin1Char(':')) ? Host : Address();
      }
      QStringList options;
      // Options are written in a fixed order, each one only when it differs from its default.
      if (Dots != KDefaultDots) options << QStringLiteral("dots=%1").arg(Dots);
      if (Mode == TMode::Text) options << QStringLiteral("mode=text");
      if (Columns > 0) options << QStringLiteral("columns=%1").arg(Columns);
      if (CodePage != TCodePage::Cp437)
        options << QStringLiteral("codepage=") + QLatin1String(CodePageInfo(CodePage).Name);
      if (RedVoids || RedRemarks) {
        QStringList red;
        if (RedVoids) red << QStringLiteral("voids");
        if (RedRemarks) red << QStringLiteral("remarks");
        options << QStringLiteral("red=") + red.join(QLatin1Char(','));
      }
      if (Buzzer > 0) options << QStringLiteral("buzzer=%1").arg(Buzzer);
      if (Baud > 0) options << QStringLiteral("baud=%1").arg(Baud);
      // RtsCts is the default, so only the other two flows are written.
      if (Flow == TFlow::XonXoff) options << QStringLiteral("flow=xonxoff");
      if (Flow == TFlow::None) options << QStringLiteral("flow=none");
      if (!options.isEmpty()) text += QLatin1Char('?') + options.join(QLatin1Char('&'));
      return text;
    }
  }
  // Reached only for a Kind value outside the enum.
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

// Host stays empty here, so IsDevice depends on the path being non-empty.
TPrinterRoute TPrinterRoute::EscPosDevice(const QString& path, int baud) {
  TPrinterRoute route;
  route.Kind = TKind::EscPos;
  route.Device = path;
  route.Baud = baud;
  return route;
}

TPrinterRoute TPrinterRoute::Pdf() {
  TPrinterRoute route;
  route.Kind = TKind::PdfFolder;
  return route;
}
