/*
 * Finds a local HTTP API service by trying three places in turn: the loopback address, then the
 * host named in the supplied URL, then every host of the LAN subnets. Each place gets a port probe
 * and then a health request. ParseEndpoint splits the supplied URL into scheme, host, port and
 * path, filling in defaults. FormatUrl rebuilds a base URL from those parts for any host, and
 * BuildHealthCheckUrl appends the health path to it. ProbeHealthEndpoint sends one bounded request
 * and accepts only a 2xx answer that IsHealthyAnswer also accepts. DiscoverLocalApi stops at the
 * first verified host, and its LAN stage hands ProbeHealthEndpoint to RunLanScan as the candidate
 * check.
 */
#include <algorithm>
#include <optional>

#include "api/CurlTransport.h"
#include "api/MarjolaJsonSafe.h"
#include "core/Text.h"
#include "discovery/AutoDiscoveryHelper.h"
#include "discovery/DiscoveryText.h"
#include "discovery/LanScan.h"

namespace {

constexpr int KHealthConnectTimeoutMs = 1500;
const QString KDefaultApiPath = QStringLiteral("/api/v1/");
const QString KHealthPath = QStringLiteral("GeneralUtilities/GetApiStatus");
const QString KLoopbackIp = QStringLiteral("127.0.0.1");

// The largest health answer read: the service answers a few bytes, and a probe may meet any
// server that listens on the port.
constexpr qint64 KMaxHealthAnswerBytes = 1024 * 1024;

// A JSON object with a "Status" member, looked up before "status", decides on its own: any value
// whose text is non-blank after TrimControl counts as healthy. Any other body, JSON or not, is
// healthy when it contains "healthy" in any letter case.
bool IsHealthyAnswer(const QString& body) {
  const std::optional<TJsonValue> document = ParseJsonText(body);
  if (document && document->is_object()) {
    for (const char* member : {"Status", "status"}) {
      const auto found = document->find(member);
      if (found != document->end()) return !TrimControl(JsonTextValue(*found)).isEmpty();
    }
  }
  return body.toLower().contains(QLatin1String("healthy"));
}

QString FormatUrl(const TLocalApiEndpointParts& parts, const QString& host) {
  // One pass, so that a "%" typed in the host is never taken for a placeholder.
  return QStringLiteral("%1://%2:%3%4")
      .arg(parts.Scheme, host, QString::number(parts.Port), parts.ApiPath);
}

}  // namespace

TLocalApiAutoDiscovery::TLocalApiAutoDiscovery(TDiscoveryOptions AOptions)
    : FNetwork(std::move(AOptions)) {}

TLocalApiEndpointParts TLocalApiAutoDiscovery::ParseEndpoint(const QString& ASuppliedUrl,
                                                             quint16 ADefaultPort) {
  TLocalApiEndpointParts parts;
  parts.Port = ADefaultPort;
  const QString text = TrimControl(ASuppliedUrl);
  if (text.isEmpty()) return parts;

  QString rest = text;
  const qsizetype schemeEnd = text.indexOf(QLatin1String("://"));
  if (schemeEnd >= 0) {
    const QString scheme = TrimControl(text.left(schemeEnd)).toLower();
    // Any scheme other than https, including an empty or unknown one, becomes http; without "://"
    // the scheme stays at its default.
    parts.Scheme = (scheme == QLatin1String("https")) ? scheme : QStringLiteral("http");
    rest = text.mid(schemeEnd + 3);
  }

  QString authority = rest;
  QString path;
  const qsizetype slash = rest.indexOf(QLatin1Char('/'));
  if (slash >= 0) {
    authority = rest.left(slash);
    path = TrimControl(rest.mid(slash));
  }
  authority = TrimControl(authority);

  // The first colon splits host from port. A port that does not parse or lies outside 1..65535
  // leaves ADefaultPort in place and HasExplicitPort false, while the host is still taken.
  const qsizetype colon = authority.indexOf(QLatin1Char(':'));
  if (colon >= 0) {
    parts.Host = TrimControl(authority.left(colon));
    bool ok = false;
    const int port = TrimControl(authority.mid(colon + 1)).toInt(&ok, 10);
    if (ok && port >= 1 && port <= 65535) {
      parts.Port = quint16(port);
      parts.HasExplicitPort = true;
    }
  } else if (!authority.isEmpty()) {
    parts.Host = authority;
  }
  if (parts.Host.isEmpty()) parts.Host = KLoopbackIp;

  // A path of "" or "/" keeps the default ApiPath. Any other path gets a leading and a trailing
  // slash, so "api" becomes "/api/".
  if (!path.isEmpty() && path != QLatin1String("/")) {
    if (!path.startsWith(QLatin1Char('/'))) path.prepend(QLatin1Char('/'));
    if (!path.endsWith(QLatin1Char('/'))) path.append(QLatin1Char('/'));
    parts.ApiPath = path;
  }
  return parts;
}

QString TLocalApiAutoDiscovery::NormalizeApiBaseUrl(const QString& ASuppliedUrl,
                                                    quint16 ADefaultPort) {
  const TLocalApiEndpointParts parts = ParseEndpoint(ASuppliedUrl, ADefaultPort);
  return FormatUrl(parts, parts.Host);
}

QString TLocalApiAutoDiscovery::BuildHealthCheckUrl(const QString& ABaseUrl) {
  const QString base = NormalizeApiBaseUrl(ABaseUrl, KLocalApiDefaultPort);
  if (base.toLower().endsWith(KDefaultApiPath)) return base + KHealthPath;
  return base + QStringLiteral("api/v1/") + KHealthPath;
}

bool TLocalApiAutoDiscovery::ProbeHealthEndpoint(const QString& ABaseUrl, int& AStatusCode,
                                                 QString& ABody, QString& AErrorMsg,
                                                 int ATimeoutMs) {
  // The outputs are cleared first, so a failed or throwing probe never leaves values from an
  // earlier call.
  AStatusCode = 0;
  ABody.clear();
  AErrorMsg.clear();
  try {
    TCurlRequest request;
    request.Url = BuildHealthCheckUrl(ABaseUrl);
    request.Headers << QByteArrayLiteral("Accept: application/json");
    // The service lives on the LAN: a proxy from the environment would carry the probe away.
    request.IgnoreProxy = true;
    // HTTP/1.1 keeps the reason phrase that the error text shows.
    request.Http11 = true;
    request.ConnectTimeoutMS = KHealthConnectTimeoutMs;
    // The response time-out is the longest wait without data; the total cap keeps a server that
    // trickles bytes from holding a search forever.
    request.IdleTimeoutMS = std::max(ATimeoutMs, 0);
    // The total cap is the connect time plus the idle wait; for example, ATimeoutMs 2000 gives
    // 3500 ms. A negative ATimeoutMs counts as 0.
    request.TotalTimeoutMS = qint64(KHealthConnectTimeoutMs) + std::max(ATimeoutMs, 0);
    request.MaxBodyBytes = KMaxHealthAnswerBytes;
    // No key travels with the probe, so any certificate will do: services on the LAN commonly
    // run with self-signed ones.
    request.VerifyServer = false;

    const TCurlOutcome outcome = PerformCurlRequest(request);
    AStatusCode = outcome.StatusCode;
    // The status and body are handed back even when the probe fails, so the caller can show what
    // the server said.
    ABody = QString::fromUtf8(outcome.Body);
    if (!outcome.Ok()) {
      AErrorMsg =
          outcome.Failure == TCurlOutcome::TFailure::TooLarge
              ? QStringLiteral("The answer is larger than %1 bytes").arg(KMaxHealthAnswerBytes)
              : outcome.ErrorText;
      return false;
    }
    // A transport that succeeded but answered outside 2xx is reported as "HTTP <code> <reason>".
    if (AStatusCode < 200 || AStatusCode > 299) {
      AErrorMsg =
          QStringLiteral("HTTP %1 %2").arg(QString::number(AStatusCode), outcome.ReasonPhrase);
      return false;
    }
    // A 2xx answer whose body is not recognized returns false and leaves AErrorMsg empty.
    return IsHealthyAnswer(ABody);
  } catch (const std::exception& error) {
    AErrorMsg = QString::fromUtf8(error.what());
  } catch (...) {
    AErrorMsg = QStringLiteral("Unknown error in the health probe");
  }
  return false;
}

// Each stage costs a port probe and then a health probe. The first stage that verifies a host
// returns at once. result.Port always holds the parsed port, whether or not anything is found.
TLocalApiDiscoveryResult TLocalApiAutoDiscovery::DiscoverLocalApi(
    const QString& ASuppliedUrl, const TDiscoveryProgressProc& AProgress) const {
  const TLocalApiDiscoveryTimeouts& timeouts = FNetwork.Options().ApiTimeouts;
  TLocalApiDiscoveryResult result;
  const TLocalApiEndpointParts parts = ParseEndpoint(ASuppliedUrl, KLocalApiDefaultPort);
  result.Port = parts.Port;
  int status = 0;
  QString body;
  QString error;

  const QString loopbackUrl = FormatUrl(parts, KLoopbackIp);
  // The loopback stage keeps the supplied scheme, port and path and replaces only the host.
  if (TSqlAutoDiscovery::IsPortOpen(KLoopbackIp, parts.Port, timeouts.LoopbackPortMs) &&
      ProbeHealthEndpoint(loopbackUrl, status, body, error, timeouts.LoopbackResponseMs)) {
    result.Found = true;
    result.DiscoveredIp = KLoopbackIp;
    result.DiscoveredUrl = loopbackUrl;
    result.Message =
        QStringLiteral("MarjolaLocalAPI is running locally and verified at %1").arg(loopbackUrl);
    return result;
  }

  // The host stage is skipped when the host is the loopback address, "localhost" in any ASCII
  // case, or an address that FNetwork counts as belonging to a virtual adapter.
  if (parts.Host != KLoopbackIp && !SameTextAscii(parts.Host, QStringLiteral("localhost")) &&
      !FNetwork.IsVirtualAdapterIp(parts.Host)) {
    const QString hostUrl = FormatUrl(parts, parts.Host);
    // A name cannot be port-probed without a lookup, so it goes straight to HTTP.
    const bool reachable =
        !TSqlAutoDiscovery::IsIpv4Literal(parts.Host) ||
        TSqlAutoDiscovery::IsPortOpen(parts.Host, parts.Port, timeouts.HostPortMs);
    if (reachable && ProbeHealthEndpoint(hostUrl, status, body, error, timeouts.HostResponseMs)) {
      result.Found = true;
      result.DiscoveredIp = parts.Host;
      result.DiscoveredUrl = hostUrl;
      result.Message = QStringLiteral("MarjolaLocalAPI is online and verified at %1").arg(hostUrl);
      return result;
    }
  }

  TLanScanPlan plan;
  plan.Port = parts.Port;
  plan.PortTimeoutMs = timeouts.LanPortMs;
  plan.MaxConcurrent = FNetwork.Options().MaxConcurrentProbes;
  const TLanScanOutcome outcome =
      RunLanScan(FNetwork.LanSubnets(parts.Host, &result.Notes), plan, AProgress,
                 [&parts, &timeouts](const QString& candidate, QString& url) {
                   // url is set before the probe, so a winning candidate hands back its base URL
                   // rather than the health URL. The candidate's status, body and error are
                   // discarded.
                   url = FormatUrl(parts, candidate);
                   int candidateStatus = 0;
                   QString candidateBody;
                   QString candidateError;
                   return ProbeHealthEndpoint(url, candidateStatus, candidateBody, candidateError,
                                              timeouts.LanResponseMs);
                 });

  if (outcome.Found) {
    result.Found = true;
    result.DiscoveredIp = outcome.DiscoveredIp;
    result.DiscoveredUrl = outcome.DiscoveredUrl;
    result.Message =
        QStringLiteral("Successfully discovered MarjolaLocalAPI at %1!").arg(outcome.DiscoveredUrl);
  } else {
    result.Message =
        QStringLiteral(
            "Could not find MarjolaLocalAPI on port %1 across local loopback or physical LAN.")
            .arg(parts.Port);
  }
  return result;
}
