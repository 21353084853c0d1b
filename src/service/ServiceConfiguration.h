#pragma once

#include <QString>

class TSettingsDocument;

// The exit status of a service that is not configured (EX_CONFIG of sysexits.h): its unit does not
// restart it, since a restart cannot supply what the settings file lacks.
inline constexpr int KExitNotConfigured = 78;

// What the service needs from the settings file before it may start, and so before it may search
// the network for a database server: the outlet identity (Customer_ID, Restaurant_ID, Outlet_ID;
// a server found without it could not be used) and the database's Source. Answers the message
// that names every missing value with its key, or an empty text when nothing is missing. Values of
// blanks count as missing. Any thread.
QString MissingServiceSettings(const TSettingsDocument& document, const QString& filePath);
