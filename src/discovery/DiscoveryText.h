#pragma once

#include <QString>
#include <QStringList>

// Text rules shared by the discovery's parsers. Internal to the discovery library.

// Removes leading and trailing blanks and control characters (everything up to U+0020), the
// trimming the configured texts have always had. Unicode spaces inside an entry stay.
QString TrimText(const QString& AText);

// Equal when only the case of ASCII letters differs.
bool SameTextAscii(const QString& ALeft, const QString& ARight);

// True when some element equals the value, ASCII letters compared without regard to case.
bool ArrayContainsText(const QStringList& AList, const QString& AValue);

// The subnet prefix of an address: the text up to and including its last "."; empty without one.
QString SubnetPrefixOf(const QString& AAddress);
