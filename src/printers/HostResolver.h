#pragma once

#include <netdb.h>

#include <QByteArray>
#include <QString>
#include <stop_token>

// The addresses of a printer's host, looked up with a deadline and a stop. The system's resolver
// has neither: a name server that does not answer holds getaddrinfo for its own retries (many
// seconds), so the lookup runs on a thread of its own that is left to finish alone when the
// deadline passes or the stop is requested. An address given as digits needs no lookup and is
// answered at once. Callable from any thread.
struct TResolvedHost {
  // The addresses, owned; free with freeaddrinfo. Null when the lookup failed.
  addrinfo* Addresses = nullptr;
  // Why there are none, in words ("no such host", "the name service did not answer within 3 s").
  QString Error;
  // The stop was requested before the answer came.
  bool Stopped = false;
};

TResolvedHost ResolvePrinterHost(const QByteArray& host, const QByteArray& port,
                                 const addrinfo& hints, int timeoutMs, std::stop_token stop);
