/*
 * Scans a Qt date or time format for its separator; the two locale helpers pass the short formats,
 * with '/' and ':' as fallbacks.
 */
#include "core/LocaleSeparators.h"

QChar FormatSeparator(const QString& format, QChar fallback) {
  bool seenField = false;
  bool quoted = false;
  for (const QChar c : format) {
    // A quote opens or closes a literal whose characters are skipped, so "''" toggles twice.
    if (c == QLatin1Char('\'')) {
      quoted = !quoted;
    } else if (quoted) {
      continue;
    } else if (c.isLetterOrNumber()) {
      seenField = true;
    } else if (seenField && !c.isSpace() && c.category() != QChar::Other_Format) {
      return c;
    }
  }
  return fallback;
}

QChar LocaleDateSeparator(const QLocale& locale) {
  return FormatSeparator(locale.dateFormat(QLocale::ShortFormat), QLatin1Char('/'));
}

QChar LocaleTimeSeparator(const QLocale& locale) {
  return FormatSeparator(locale.timeFormat(QLocale::ShortFormat), QLatin1Char(':'));
}
