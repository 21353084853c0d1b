#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QVariant>
#include <optional>

#include "report/ReportModel.h"

// Texts with fields inside, as templates write them, and the display formats of their values.
// Pure functions, callable from any thread.

// Splits a template text into literals and fields. A field is written in brackets:
//   [DataSet.Field]            the field's value
//   [DataSet.Field | format]   the value in a display format
//   [Date] [Time] [Now]        the date and time of preparation, each with an optional format
// "[[" stands for a literal "[". On a fault, returns nothing and sets *error to what is wrong.
std::optional<TTextExpression> ParseTextExpression(const QString& text, QString* error);

// A text that prints exactly as given, brackets included.
TTextExpression LiteralExpression(const QString& text);

// Formats a date and time with a display format of the classic form used by the templates:
//   d dd ddd dddd     day, two-digit day, short and long day name
//   m mm mmm mmmm     month (minutes when right after an hour), short and long month name
//   yy yyyy           year with two or four digits
//   h hh              hour; 12-hour clock when the format holds ampm, am/pm or a/p
//   n nn s ss z zzz   minutes, seconds, milliseconds
//   ampm              the locale's AM or PM designator; am/pm and a/p keep the case written
//   /  :              the locale's date and time separators
//   "..." '...'       literal text
// Letters are not case-sensitive, so "HH:mm" and "hh:nn" are the same format. Other characters
// print as they are.
QString FormatDateTimeText(const QString& format, const QDateTime& value, const QLocale& locale);

// Formats a number with a format such as "0", "0.00" or "#,##0.00" (decimals and grouping in the
// locale's separators).
QString FormatNumberText(const QString& format, double value, const QLocale& locale);

// A dataset value as printed: empty for NULL, dates and numbers through the format when one is
// given, otherwise in the locale's short form.
QString FormatValue(const QVariant& value, const QString& format, const QLocale& locale);
