#pragma once

#include <QChar>
#include <QLocale>
#include <QString>

// The separators the system writes between the fields of a short date and of a short time, for
// texts that take the digits from one place and the separators from the user's locale.
//
// A separator is the first character after a field that is not a letter, a digit, a blank, part
// of a quoted literal, or an invisible formatting mark: Arabic locales write their short date as
// "d<RLM>/M<RLM>/yyyy", and the separator there is "/", not the right-to-left mark. Any thread.

QChar FormatSeparator(const QString& format, QChar fallback);
// "/" when the locale's short date format names none.
QChar LocaleDateSeparator(const QLocale& locale = QLocale::system());
// ":" when the locale's short time format names none.
QChar LocaleTimeSeparator(const QLocale& locale = QLocale::system());
