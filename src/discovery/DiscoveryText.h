#pragma once

#include <QString>
#include <QStringList>

#include "core/Text.h"

// Text rules shared by the discovery's parsers. Internal to the discovery library.

// Equal when only the case of ASCII letters differs.
bool SameTextAscii(const QString& ALeft, const QString& ARight);

// True when some element equals the value, ASCII letters compared without regard to case.
bool ArrayContainsText(const QStringList& AList, const QString& AValue);

// The subnet prefix of an address: the text up to and including its last "."; empty without one.
QString SubnetPrefixOf(const QString& AAddress);
