#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "discovery/AutoDiscoveryHelper.h"
#include "discovery/DiscoveryText.h"
#include "discovery/LanScan.h"

namespace {

constexpr int KHealthConnectTimeoutMs = 1500;
const QString KDefaultApiPath = QStringLiteral("/api/v1/");
const QString KHealthPath = QStringLiteral("GeneralUtilities/GetApiStatus");
const QString KLoopbackIp = QStringLiteral("127.0.0.1");

void EnsureCurlStarted() {
  static std::once_flag started;
  std::call_once(started, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TCurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct TSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What one probe receives.
struct TProbeResponse {
  std::string Body;
  QString ReasonPhrase;
};

size_t CollectBody(char* data, size_t size, size_t count, void* context) {
  static_cast<TProbeResponse*>(context)->Body.append(data, size * count);
  return size * count;
}

// libcurl keeps the status code but not the reason phrase; take it from the last status line
// (an interim 100 Continue comes first).
size_t CollectStatusLine(char* data, size_t size, size_t count, void* context) {
  const QByteArray line = QByteArray(data, qsizetype(size * count)).trimmed();
  if (line.startsWith("HTTP/")) {
    const QList<QByteArray> parts = line.split(' ');
    QByteArrayList reason = parts.mid(2);
    static_cast<TProbeResponse*>(context)->ReasonPhrase =
        QString::fromLatin1(reason.join(' ')).trimmed();
  }
  return size * count;
}

// The text of a JSON value as the health judgement reads it: a string's content, the JSON text of
// a number, true, false or null, and nothing for an object or an array.
QString JsonValueText(const nlohmann::ordered_json& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_object() || value.is_array()) return {};
  return QString::fromStdString(value.dump());
}

bool IsHealthyAnswer(const QString& body) {
  const nlohmann::ordered_json document =
      nlohmann::ordered_json::parse(body.toStdString(), nullptr, /*allow_exceptions=*/false);
  if (document.is_object()) {
    for (const char* member : {"Status", "status"}) {
      const auto found = document.find(member);
      if (found != document.end()) return !TrimText(JsonValueText(*found)).isEmpty();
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
  const QString text = TrimText(ASuppliedUrl);
  if (text.isEmpty()) return parts;

  QString rest = text;
  const qsizetype schemeEnd = text.indexOf(QLatin1String("://"));
  if (schemeEnd >= 0) {
    const QString scheme = TrimText(text.left(schemeEnd)).toLower();
    parts.Scheme = (scheme == QLatin1String("https")) ? scheme : QStringLiteral("http");
    rest = text.mid(schemeEnd + 3);
  }

  QString authority = rest;
  QString path;
  const qsizetype slash = rest.indexOf(QLatin1Char('/'));
  if (slash >= 0) {
    authority = rest.left(slash);
    path = TrimText(rest.mid(slash));
  }
  authority = TrimText(authority);

  const qsizetype colon = authority.indexOf(QLatin1Char(':'));
  if (colon >= 0) {
    parts.Host = TrimText(authority.left(colon));
    bool ok = false;
    const int port = TrimText(authority.mid(colon + 1)).toInt(&ok, 10);
    if (ok && port >= 1 && port <= 65535) {
      parts.Port = quint16(port);
      parts.HasExplicitPort = true;
    }
  } else if (!authority.isEmpty()) {
    parts.Host = authority;
  }
  if (parts.Host.isEmpty()) parts.Host = KLoopbackIp;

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
  AStatusCode = 0;
  ABody.clear();
  AErrorMsg.clear();
  try {
    EnsureCurlStarted();
    const QByteArray url = BuildHealthCheckUrl(ABaseUrl).toUtf8();
    std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
    if (!curl) {
      AErrorMsg = QStringLiteral("The HTTP client could not be created");
      return false;
    }
    std::unique_ptr<curl_slist, TSlistDeleter> headers(
        curl_slist_append(nullptr, "Accept: application/json"));
    TProbeResponse response;
    char errorText[CURL_ERROR_SIZE] = {};
    const long responseSeconds = std::max(1L, long((std::max(ATimeoutMs, 0) + 999) / 1000));

    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.constData());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // The service lives on the LAN: a proxy from the environment would carry the probe away.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    // HTTP/1.1 keeps the reason phrase that the error text shows.
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // Signals cannot time out a resolver on a worker thread safely.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, long(KHealthConnectTimeoutMs));
    // The response time-out is the longest wait without data; the total cap keeps a server that
    // trickles bytes from holding a search forever.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, responseSeconds);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                     long(KHealthConnectTimeoutMs) + long(std::max(ATimeoutMs, 0)));
    // No key travels with the probe, so any certificate will do: services on the LAN commonly
    // run with self-signed ones.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, CollectStatusLine);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);

    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    AStatusCode = int(status);
    ABody = QString::fromUtf8(response.Body.data(), qsizetype(response.Body.size()));
    if (code != CURLE_OK) {
      AErrorMsg = errorText[0] != '\0' ? QString::fromUtf8(errorText)
                                       : QString::fromUtf8(curl_easy_strerror(code));
      return false;
    }
    if (AStatusCode < 200 || AStatusCode > 299) {
      AErrorMsg =
          QStringLiteral("HTTP %1 %2").arg(QString::number(AStatusCode), response.ReasonPhrase);
      return false;
    }
    return IsHealthyAnswer(ABody);
  } catch (const std::exception& error) {
    AErrorMsg = QString::fromUtf8(error.what());
  } catch (...) {
    AErrorMsg = QStringLiteral("Unknown error in the health probe");
  }
  return false;
}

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
  if (TSqlAutoDiscovery::IsPortOpen(KLoopbackIp, parts.Port, timeouts.LoopbackPortMs) &&
      ProbeHealthEndpoint(loopbackUrl, status, body, error, timeouts.LoopbackResponseMs)) {
    result.Found = true;
    result.DiscoveredIp = KLoopbackIp;
    result.DiscoveredUrl = loopbackUrl;
    result.Message =
        QStringLiteral("MarjolaLocalAPI is running locally and verified at %1").arg(loopbackUrl);
    return result;
  }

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
