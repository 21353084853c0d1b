#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>

#include "api/ApiHttp.h"

// The plain-text reports of the API status dialog: one per service, line by line, and the
// combined report for support that the dialog copies to the clipboard. Pure functions of their
// arguments; callable from any thread.

// The local time as day/month/year hours:minutes:seconds, hours 00 to 23, with the locale's date
// and time separators ("/" and ":" when the locale's formats name none).
QString ReportTimeText(const QDateTime& ANow, const QLocale& ALocale = QLocale::system());

// The cloud API's report for the answer of its health endpoint. ABaseUrl is the configured cloud
// base URL.
QStringList CloudStatusReport(const THttpResult& AResult, const QDateTime& ANow,
                              const QString& ABaseUrl);

// The local service's report. ALocalUrl is the configured local URL as stored; the Target Host
// line names its host and port (default port 5151).
QStringList LocalStatusReport(const THttpResult& AResult, const QDateTime& ANow,
                              const QString& ALocalUrl);

// Both reports under one heading, every piece followed by CR LF. The report texts are taken as
// they stand, with their lines separated by "\n" or CR LF.
QString FullConnectivityReport(const QString& ACloudText, const QString& ALocalText,
                               const QDateTime& ANow);
