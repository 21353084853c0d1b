/*
 * Turns template texts into segment lists and formats values for printing. ParseTextExpression
 * scans a text once, gathering literal characters until a bracketed field ends them, while
 * LiteralExpression wraps a text that must not be scanned. FormatValue picks a formatter by the
 * value's type: dates and times go to FormatDateTimeText, which walks the format token by token
 * with the locale's names and separators, and numbers with a format go to FormatNumberText.
 */
#include "report/Expression.h"

#include <QRegularExpression>

#include "core/LocaleSeparators.h"

namespace {

bool IsIdentifier(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
  return pattern.match(text).hasMatch();
}

QString TwoDigits(int value) {
  return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

// Counts the run of one letter starting at `from`, ignoring case, so "Hh" is one run of two.
int RunLength(const QString& format, int from) {
  const QChar letter = format.at(from).toLower();
  int end = from;
  while (end < format.size() && format.at(end).toLower() == letter) ++end;
  return end - from;
}

}  // namespace

std::optional<TTextExpression> ParseTextExpression(const QString& text, QString* error) {
  TTextExpression result;
  QString literal;
  // Adjacent literal characters, including those from "[[", collect into one segment that is
  // flushed before each field and at the end; an empty text yields no segments.
  auto flushLiteral = [&] {
    if (literal.isEmpty()) return;
    TTextSegment segment;
    segment.Literal = literal;
    result.append(segment);
    literal.clear();
  };

  int i = 0;
  while (i < text.size()) {
    const QChar c = text.at(i);
    if (c != u'[') {
      literal.append(c);
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text.at(i + 1) == u'[') {
      literal.append(u'[');
      i += 2;
      continue;
    }
    // Brackets do not nest: the first "]" closes the field. A lone "]" outside a field prints as a
    // literal.
    const int close = text.indexOf(u']', i + 1);
    if (close < 0) {
      if (error) *error = QStringLiteral("a field opened with \"[\" is not closed");
      return std::nullopt;
    }
    const QString inside = text.mid(i + 1, close - i - 1);
    // Only the first "|" separates name from format, so a format may itself contain "|".
    const int bar = inside.indexOf(u'|');
    const QString name = (bar < 0 ? inside : inside.left(bar)).trimmed();
    TTextSegment segment;
    if (bar >= 0) segment.Format = inside.mid(bar + 1).trimmed();

    // Only the first dot separates dataset from field: "[A.B.C]" gives field "B.C", which fails
    // the identifier check. Blanks around either part are trimmed, so "[ Orders . No ]" is
    // accepted.
    const int dot = name.indexOf(u'.');
    if (dot < 0) {
      const QString word = name.toLower();
      if (word == u"date") {
        segment.Kind = TTextSegment::TKind::Date;
      } else if (word == u"time") {
        segment.Kind = TTextSegment::TKind::Time;
      } else if (word == u"now") {
        segment.Kind = TTextSegment::TKind::Now;
      } else {
        if (error) *error = QStringLiteral("unknown field \"[%1]\"").arg(inside);
        return std::nullopt;
      }
    } else {
      segment.Kind = TTextSegment::TKind::Field;
      segment.DataSet = name.left(dot).trimmed();
      segment.Field = name.mid(dot + 1).trimmed();
      if (!IsIdentifier(segment.DataSet) || !IsIdentifier(segment.Field)) {
        if (error) *error = QStringLiteral("invalid field \"[%1]\"").arg(inside);
        return std::nullopt;
      }
    }
    flushLiteral();
    result.append(segment);
    i = close + 1;
  }
  flushLiteral();
  return result;
}

// An empty text gives no segments, as ParseTextExpression does for an empty text.
TTextExpression LiteralExpression(const QString& text) {
  TTextExpression result;
  if (!text.isEmpty()) {
    TTextSegment segment;
    segment.Literal = text;
    result.append(segment);
  }
  return result;
}

QString FormatDateTimeText(const QString& format, const QDateTime& value, const QLocale& locale) {
  const QDate date = value.date();
  const QTime time = value.time();
  const QString lower = format.toLower();
  const bool twelveHour =
      lower.contains(u"ampm") || lower.contains(u"am/pm") || lower.contains(u"a/p");
  const QChar dateSeparator = LocaleDateSeparator(locale);
  const QChar timeSeparator = LocaleTimeSeparator(locale);
  const bool afternoon = time.hour() >= 12;

  QString out;
  // Set only right after an h run; separators, quotes and other literal characters leave it
  // unchanged, so in "hh:mm" and "h mm" the mm reads as minutes, while any other letter run or an
  // a token clears it.
  bool afterHour = false;
  int i = 0;
  while (i < format.size()) {
    const QChar c = format.at(i);
    const QChar lc = c.toLower();
    if (c == u'"' || c == u'\'') {
      // Quoted text is copied without its quotes; an unclosed quote takes the rest of the format.
      const int close = format.indexOf(c, i + 1);
      const int end = close < 0 ? format.size() : close;
      out += format.mid(i + 1, end - i - 1);
      i = end + 1;
      continue;
    }
    if (c == u'/') {
      out += dateSeparator;
      ++i;
      continue;
    }
    if (c == u':') {
      out += timeSeparator;
      ++i;
      continue;
    }
    if (lc == u'a') {
      if (lower.mid(i, 4) == u"ampm") {
        out += afternoon ? locale.pmText() : locale.amText();
        i += 4;
      } else if (lower.mid(i, 5) == u"am/pm") {
        // The written case is kept: "AM/PM" prints "AM" or "PM", "am/pm" prints "am" or "pm".
        out += afternoon ? format.mid(i + 3, 2) : format.mid(i, 2);
        i += 5;
      } else if (lower.mid(i, 3) == u"a/p") {
        out += afternoon ? format.at(i + 2) : format.at(i);
        i += 3;
      } else {
        out += c;
        ++i;
      }
      afterHour = false;
      continue;
    }
    // Any letter outside dmyhnsz, and any other character, prints unchanged.
    if (!QStringView(u"dmyhnsz").contains(lc)) {
      out += c;
      ++i;
      continue;
    }
    const int count = RunLength(format, i);
    i += count;
    switch (lc.unicode()) {
      case u'd':
        if (count == 1)
          out += QString::number(date.day());
        else if (count == 2)
          out += TwoDigits(date.day());
        else if (count == 3)
          out += locale.dayName(date.dayOfWeek(), QLocale::ShortFormat);
        else
          out += locale.dayName(date.dayOfWeek(), QLocale::LongFormat);
        break;
      case u'm':
        if (afterHour && count <= 2) {
          out += count == 1 ? QString::number(time.minute()) : TwoDigits(time.minute());
        } else if (count == 1) {
          out += QString::number(date.month());
        } else if (count == 2) {
          out += TwoDigits(date.month());
        } else if (count == 3) {
          out += locale.monthName(date.month(), QLocale::ShortFormat);
        } else {
          out += locale.monthName(date.month(), QLocale::LongFormat);
        }
        break;
      case u'y':
        // Two digits for one or two y's, four zero-padded digits for three or more.
        out += count <= 2 ? TwoDigits(date.year() % 100)
                          : QStringLiteral("%1").arg(date.year(), 4, 10, QLatin1Char('0'));
        break;
      case u'h': {
        int hour = time.hour();
        // At 13:05, "h:nn ampm" prints 1, the minutes 05 and the locale's PM text; hours 0 and 12
        // both print as 12.
        if (twelveHour) {
          hour %= 12;
          if (hour == 0) hour = 12;
        }
        out += count == 1 ? QString::number(hour) : TwoDigits(hour);
        break;
      }
      case u'n':
        out += count == 1 ? QString::number(time.minute()) : TwoDigits(time.minute());
        break;
      case u's':
        out += count == 1 ? QString::number(time.second()) : TwoDigits(time.second());
        break;
      case u'z':
        // Milliseconds are padded only for three or more z's: 7 ms prints "7" with z or zz and
        // "007" with zzz.
        out += count < 3 ? QString::number(time.msec())
                         : QStringLiteral("%1").arg(time.msec(), 3, 10, QLatin1Char('0'));
        break;
    }
    afterHour = lc == u'h';
  }
  return out;
}

QString FormatNumberText(const QString& format, double value, const QLocale& locale) {
  // The digit pattern runs from the first to the last "#" or "0", and text around it is kept. For
  // "#,##0.00 kg" and 1234.5 the pattern is "#,##0.00", with two decimals and grouping on, giving
  // "1,234.50 kg" in an English locale. "#" and "0" are not told apart, and a format with neither
  // returns unchanged, without the value.
  const int first = format.indexOf(QRegularExpression(QStringLiteral("[#0]")));
  if (first < 0) return format;
  const int last = format.lastIndexOf(QRegularExpression(QStringLiteral("[#0]")));
  const QString pattern = format.mid(first, last - first + 1);
  const int point = pattern.indexOf(u'.');
  const int decimals = point < 0 ? 0 : int(pattern.size() - point - 1);
  QLocale numberLocale = locale;
  numberLocale.setNumberOptions(pattern.contains(u',') ? QLocale::DefaultNumberOptions
                                                       : QLocale::OmitGroupSeparator);
  return format.left(first) + numberLocale.toString(value, 'f', decimals) + format.mid(last + 1);
}

QString FormatValue(const QVariant& value, const QString& format, const QLocale& locale) {
  if (!value.isValid() || value.isNull()) return {};
  switch (value.metaType().id()) {
    case QMetaType::QDateTime:
    case QMetaType::QDate:
    case QMetaType::QTime: {
      QDateTime stamp;
      // A date alone is taken at midnight and a time alone is put on a fixed day, so one date-time
      // formatter serves all three types.
      if (value.metaType().id() == QMetaType::QDate)
        stamp = QDateTime(value.toDate(), QTime(0, 0));
      else if (value.metaType().id() == QMetaType::QTime)
        stamp = QDateTime(QDate(1899, 12, 30), value.toTime());
      else
        stamp = value.toDateTime();
      // A typed NULL of a date column may arrive as an invalid date rather than a null variant.
      if (!stamp.isValid()) return {};
      if (!format.isEmpty()) return FormatDateTimeText(format, stamp, locale);
      if (value.metaType().id() == QMetaType::QDate)
        return locale.toString(stamp.date(), QLocale::ShortFormat);
      if (value.metaType().id() == QMetaType::QTime)
        return locale.toString(stamp.time(), QLocale::ShortFormat);
      return locale.toString(stamp, QLocale::ShortFormat);
    }
    case QMetaType::Double:
    case QMetaType::Float: {
      if (!format.isEmpty()) return FormatNumberText(format, value.toDouble(), locale);
      QLocale plain = locale;
      plain.setNumberOptions(QLocale::OmitGroupSeparator);
      // Without a format a double prints with up to 15 significant digits, without grouping, in
      // the locale's decimal sign.
      return plain.toString(value.toDouble(), 'g', 15);
    }
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
      // Integers with a format go through the number formatter as doubles; without one they print
      // as plain digits, not through the locale.
      if (!format.isEmpty()) return FormatNumberText(format, value.toDouble(), locale);
      return value.toString();
    case QMetaType::Bool:
      return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    default:
      return value.toString();
  }
}
