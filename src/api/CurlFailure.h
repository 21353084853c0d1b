#pragma once

#include <QString>

// The message of a libcurl failure as the HTTP client reports it: libcurl's own text (or, when it
// wrote none, its description of the code), worded so that the failure of a host name that could
// not be resolved says "resolve" and a time-out says "timed out". Readers of a failed result look
// for exactly those words. Internal to the api library; tests may use it.
QString CurlFailureMessage(int curlCode, const QString& curlText, int responseTimeoutMS);
