#include "api/ApiHttp.h"

#include <curl/curl.h>
#include <cxxabi.h>

#include <QByteArray>
#include <QMutexLocker>
#include <QThreadPool>
#include <QUrl>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <typeinfo>

#include "api/CurlFailure.h"
#include "api/UiQueue.h"
#include "core/Text.h"
#include "core/WorkerPool.h"

namespace {

const QString KGeneralFailureType = QStringLiteral("Exception");
const QString KCurlFailureType = QStringLiteral("ECurlError");
constexpr int KDefaultTimeoutMS = 15000;

// curl_global_init is not thread-safe and must run before any handle exists; cleanup is never
// called because worker tasks may still be inside a request while the process exits.
void EnsureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

[[noreturn]] void Fail(const QString& message) {
  throw EHttpError(KGeneralFailureType, message);
}

QString DemangledTypeName(const std::exception& failure) {
  const char* raw = typeid(failure).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
  return QString::fromUtf8(status == 0 && demangled ? demangled.get() : raw);
}

// A header value with a line break would let a setting add headers or a second request.
QByteArray HeaderLine(const char* name, const QString& value) {
  const QByteArray bytes = value.toUtf8();
  if (bytes.contains('\r') || bytes.contains('\n') || bytes.contains('\0'))
    Fail(QStringLiteral("The value of the header %1 holds a line break").arg(QLatin1String(name)));
  return QByteArray(name) + ": " + bytes;
}

struct TCurlHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct TCurlMimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

struct THeaderList {
  curl_slist* Head = nullptr;
  THeaderList() = default;
  THeaderList(const THeaderList&) = delete;
  THeaderList& operator=(const THeaderList&) = delete;
  ~THeaderList() { curl_slist_free_all(Head); }
  void Add(const QByteArray& line) {
    curl_slist* next = curl_slist_append(Head, line.constData());
    if (next == nullptr) Fail(QStringLiteral("Could not create an HTTP request"));
    Head = next;
  }
};

// The body of one answer as it arrives, never more than the cap.
struct TBodySink {
  qsizetype Limit = 0;
  QByteArray Data;
  bool TooLarge = false;
  bool OutOfMemory = false;
};

// Called from libcurl's C code, through which no exception may pass: a failure stops the
// transfer (a count other than the one offered) and is told afterwards.
size_t AppendBody(char* data, size_t size, size_t count, void* target) noexcept {
  auto* sink = static_cast<TBodySink*>(target);
  const size_t bytes = size * count;
  if (bytes > static_cast<size_t>(sink->Limit - sink->Data.size())) {
    sink->TooLarge = true;
    return 0;
  }
  try {
    sink->Data.append(data, static_cast<qsizetype>(bytes));
  } catch (...) {
    sink->OutOfMemory = true;
    return 0;
  }
  return bytes;
}

QString TooLargeMessage(qsizetype limit) {
  return QStringLiteral("The answer of the server is larger than %1 MB; it was not read")
      .arg(limit / (1024 * 1024));
}

void Check(CURLcode code) {
  if (code != CURLE_OK)
    throw EHttpError(KCurlFailureType, QString::fromUtf8(curl_easy_strerror(code)));
}

enum class TBodyKind { None, Bytes, Multipart };

struct TRequest {
  QString Url;
  TBodyKind Kind = TBodyKind::None;
  QByteArray ContentType;
  QByteArray Body;
  TNameValueList Fields;
};

// One attempt with a handle of its own, so no connection, cookie or TLS session outlives it.
THttpResult Perform(const TApiHttpSettings& settings, const TRequest& request) {
  EnsureCurlInitialised();
  // Declared before the handle so that the handle, which refers to them, goes first.
  std::unique_ptr<curl_mime, TCurlMimeDeleter> mime;
  THeaderList headers;
  std::unique_ptr<CURL, TCurlHandleDeleter> handle(curl_easy_init());
  if (!handle) Fail(QStringLiteral("Could not create an HTTP request"));
  CURL* curl = handle.get();

  char errorText[CURL_ERROR_SIZE] = {};
  TBodySink received;
  received.Limit = TApiHttp::KMaxAnswerBytes;
  const QByteArray url = request.Url.toUtf8();
  Check(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText));
  Check(curl_easy_setopt(curl, CURLOPT_URL, url.constData()));
  Check(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
  // Name look-ups must not use signals: requests run on worker threads.
  Check(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  Check(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(settings.ConnectionTimeoutMS)));
  // The response time-out is the longest wait without data: a large answer that keeps arriving is
  // never cut off. libcurl measures it in whole seconds, so round up.
  const long idleSeconds =
      std::max(1L, (static_cast<long>(settings.ResponseTimeoutMS) + 999) / 1000);
  Check(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L));
  Check(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idleSeconds));
  // A server that sends a byte now and then never trips the idle limit; the whole call still
  // ends in time (see TotalTimeoutMS).
  Check(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(TApiHttp::TotalTimeoutMS(settings))));
  // An announced length above the cap is refused before the body is read.
  Check(curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(TApiHttp::KMaxAnswerBytes)));
  // The local service sits on the LAN and gets the API key: a proxy named by the environment,
  // meant for the way out to the internet, must not see it.
  if (settings.IgnoreProxy) Check(curl_easy_setopt(curl, CURLOPT_PROXY, ""));
  Check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  Check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
  const QByteArray caFile = settings.CaBundleFile.toLocal8Bit();
  if (!caFile.isEmpty()) Check(curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.constData()));
  Check(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody));
  Check(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received));

  headers.Add(QByteArrayLiteral("Accept: application/json"));
  if (!settings.ApiKey.isEmpty()) headers.Add(HeaderLine("X-Api-Key", settings.ApiKey));
  if (!settings.ServiceID.isEmpty()) headers.Add(HeaderLine("X-Service-ID", settings.ServiceID));
  // libcurl would otherwise add "Expect: 100-continue" to large bodies.
  if (request.Kind != TBodyKind::None) headers.Add(QByteArrayLiteral("Expect:"));

  switch (request.Kind) {
    case TBodyKind::None:
      Check(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
      break;
    case TBodyKind::Bytes:
      headers.Add("Content-Type: " + request.ContentType);
      Check(curl_easy_setopt(curl, CURLOPT_POST, 1L));
      Check(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.Body.size())));
      Check(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.Body.constData()));
      break;
    case TBodyKind::Multipart:
      mime.reset(curl_mime_init(curl));
      if (!mime) Fail(QStringLiteral("Could not create an HTTP request"));
      for (const TNameValue& field : request.Fields) {
        curl_mimepart* part = curl_mime_addpart(mime.get());
        if (part == nullptr) Fail(QStringLiteral("Could not create an HTTP request"));
        const QByteArray name = field.Key.toUtf8();
        const QByteArray value = field.Value.toUtf8();
        Check(curl_mime_name(part, name.constData()));
        Check(curl_mime_data(part, value.constData(), static_cast<size_t>(value.size())));
      }
      Check(curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get()));
      break;
  }
  Check(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.Head));

  const CURLcode outcome = curl_easy_perform(curl);
  if (received.TooLarge || outcome == CURLE_FILESIZE_EXCEEDED)
    Fail(TooLargeMessage(TApiHttp::KMaxAnswerBytes));
  if (received.OutOfMemory) throw std::bad_alloc();
  if (outcome != CURLE_OK) {
    throw EHttpError(KCurlFailureType, CurlFailureMessage(outcome, QString::fromUtf8(errorText),
                                                          settings.ResponseTimeoutMS));
  }

  THttpResult result;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  result.StatusCode = static_cast<int>(status);
  result.Body = QString::fromUtf8(received.Data);
  char* contentType = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType)
    result.ContentType = QString::fromUtf8(contentType);
  return result;
}

// Guards the lazy creation of the two instances.
std::mutex GInstancesLock;

TApiHttp& Instance(TApiHttp*& slot) {
  std::lock_guard<std::mutex> locker(GInstancesLock);
  // Never destroyed: a worker task may still be inside a request on it while the process exits,
  // and the instance owns nothing but its settings.
  if (slot == nullptr) slot = new TApiHttp();
  return *slot;
}

}  // namespace

QString CurlFailureMessage(int curlCode, const QString& curlText, int responseTimeoutMS) {
  QString message = curlText.trimmed();
  if (message.isEmpty())
    message = QString::fromUtf8(curl_easy_strerror(static_cast<CURLcode>(curlCode)));
  const QString lower = message.toLower();
  switch (curlCode) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      if (!lower.contains(QLatin1String("resolve")))
        message = QStringLiteral("Could not resolve host name: ") + message;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      if (lower.startsWith(QLatin1String("operation too slow")))
        message = QStringLiteral("Operation timed out: no data from the server for %1 ms")
                      .arg(responseTimeoutMS);
      else if (!lower.contains(QLatin1String("time")) || !lower.contains(QLatin1String("out")))
        message = QStringLiteral("Operation timed out: ") + message;
      break;
    default:
      break;
  }
  return message;
}

EHttpError::EHttpError(const QString& typeName, const QString& message)
    : std::runtime_error(message.toStdString()), FTypeName(typeName) {}

TApiHttp& TApiHttp::Shared() {
  static TApiHttp* instance = nullptr;
  return Instance(instance);
}

TApiHttp& TApiHttp::Local() {
  static TApiHttp* instance = nullptr;
  return Instance(instance);
}

void TApiHttp::Configure(const QString& ApiBaseUrl, const QString& ServiceID,
                         int ConnectionTimeoutMS, int ResponseTimeoutMS,
                         const QString& CaBundleFile) {
  TApiHttpSettings settings;
  settings.ApiBaseUrl = EnsureTrailingSlash(ApiBaseUrl);
  settings.ServiceID = ServiceID.trimmed();
  settings.ConnectionTimeoutMS = ConnectionTimeoutMS;
  settings.ResponseTimeoutMS = ResponseTimeoutMS;
  settings.CaBundleFile = CaBundleFile;
  QMutexLocker locker(&FLock);
  FSettings = settings;
}

void TApiHttp::ConfigureLocal(const QString& LocalBaseUrl, const QString& LocalApiKey,
                              int ConnectionTimeoutMS, int ResponseTimeoutMS,
                              const QString& CaBundleFile) {
  TApiHttpSettings settings;
  settings.ApiBaseUrl = EnsureTrailingSlash(LocalBaseUrl);
  settings.ApiKey = LocalApiKey.trimmed();
  settings.IgnoreProxy = true;
  settings.ConnectionTimeoutMS = ConnectionTimeoutMS;
  settings.ResponseTimeoutMS = ResponseTimeoutMS;
  settings.CaBundleFile = CaBundleFile;
  QMutexLocker locker(&FLock);
  FSettings = settings;
}

QString TApiHttp::BaseUrl() const {
  QMutexLocker locker(&FLock);
  return FSettings.ApiBaseUrl;
}

TApiHttpSettings TApiHttp::Settings() const {
  QMutexLocker locker(&FLock);
  return FSettings;
}

qint64 TApiHttp::TotalTimeoutMS(const TApiHttpSettings& Settings) {
  return qint64(std::max(Settings.ConnectionTimeoutMS, 0)) +
         4 * qint64(std::max(Settings.ResponseTimeoutMS, 0));
}

TApiHttpSettings TApiHttp::EnsureConfigured() {
  QMutexLocker locker(&FLock);
  if (TrimControl(FSettings.ApiBaseUrl).isEmpty())
    Fail(QStringLiteral("TApiHttp is not configured. Call Configure(...) first."));
  if (FSettings.ConnectionTimeoutMS <= 0) FSettings.ConnectionTimeoutMS = KDefaultTimeoutMS;
  if (FSettings.ResponseTimeoutMS <= 0) FSettings.ResponseTimeoutMS = KDefaultTimeoutMS;
  return FSettings;
}

QString TApiHttp::EnsureTrailingSlash(const QString& Text) {
  QString result = TrimControl(Text);
  if (!result.isEmpty() && !result.endsWith(QLatin1Char('/'))) result += QLatin1Char('/');
  return result;
}

QString TApiHttp::UrlEncode(const QString& Text) {
  static const char KHex[] = "0123456789ABCDEF";
  const QByteArray bytes = Text.toUtf8();
  QByteArray out;
  out.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    const bool passes = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                        (b >= '0' && b <= '9') || b == '@' || b == '!' || b == '$' || b == '\'' ||
                        b == '(' || b == ')' || b == '*' || b == '-' || b == '.' || b == '_';
    if (passes) {
      out.append(c);
    } else if (b == ' ') {
      out.append('+');
    } else {
      out.append('%');
      out.append(KHex[b >> 4]);
      out.append(KHex[b & 0x0F]);
    }
  }
  return QString::fromLatin1(out);
}

QString TApiHttp::EncodeFormFields(const TNameValueList& FormFields) {
  QStringList pairs;
  pairs.reserve(FormFields.size());
  for (const TNameValue& field : FormFields)
    pairs << UrlEncode(field.Key) + QLatin1Char('=') + UrlEncode(field.Value);
  return pairs.join(QLatin1Char('&'));
}

QString TApiHttp::BuildUrl(const QString& RelativePath, const TNameValueList& QueryParams) const {
  return BuildUrlFrom(Settings(), RelativePath, QueryParams);
}

QString TApiHttp::BuildUrlFrom(const TApiHttpSettings& Settings, const QString& RelativePath,
                               const TNameValueList& QueryParams) {
  qsizetype skip = 0;
  while (skip < RelativePath.size() && RelativePath.at(skip) == QLatin1Char('/')) ++skip;
  const QString joined = Settings.ApiBaseUrl + RelativePath.mid(skip);

  const QUrl uri(joined, QUrl::TolerantMode);
  const QString scheme = uri.scheme().toLower();
  if (!uri.isValid() || uri.host().isEmpty()) Fail(QStringLiteral("Invalid URL: ") + joined);
  int defaultPort = 0;
  if (scheme == QLatin1String("http"))
    defaultPort = 80;
  else if (scheme == QLatin1String("https"))
    defaultPort = 443;
  else
    Fail(QStringLiteral("Unsupported URL scheme: ") + joined);

  QString host = uri.host(QUrl::FullyEncoded);
  if (host.contains(QLatin1Char(':'))) host = QLatin1Char('[') + host + QLatin1Char(']');
  QString url = scheme + QStringLiteral("://") + host;
  const int port = uri.port();
  if (port != -1 && port != defaultPort) url += QLatin1Char(':') + QString::number(port);
  url += uri.path(QUrl::FullyEncoded);

  // A query written into the path itself is kept; the parameters follow it.
  QString query = uri.query(QUrl::FullyEncoded);
  const QString params = EncodeFormFields(QueryParams);
  if (!params.isEmpty()) query = query.isEmpty() ? params : query + QLatin1Char('&') + params;
  if (!query.isEmpty()) url += QLatin1Char('?') + query;
  return url;
}

THttpResult TApiHttp::ExceptionToResult(const std::exception& failure) {
  QString typeName;
  QString message;
  if (const auto* httpError = dynamic_cast<const EHttpError*>(&failure)) {
    typeName = httpError->TypeName();
    message = httpError->Message();
  } else {
    typeName = DemangledTypeName(failure);
    message = QString::fromUtf8(failure.what());
  }
  message = message.trimmed();
  if (message.isEmpty()) message = QStringLiteral("Unknown error");
  THttpResult result;
  result.Body = typeName + QStringLiteral(": ") + message;
  return result;
}

THttpResult TApiHttp::ExecuteRequest(const QString& Method, const QString& RelativePath,
                                     const TNameValueList& QueryParams, const QString& ContentType,
                                     const QString& BodyText) {
  try {
    const TApiHttpSettings settings = EnsureConfigured();
    TRequest request;
    request.Url = BuildUrlFrom(settings, RelativePath, QueryParams);
    if (Method.compare(QLatin1String("GET"), Qt::CaseInsensitive) == 0) {
      request.Kind = TBodyKind::None;
    } else if (Method.compare(QLatin1String("POST"), Qt::CaseInsensitive) == 0) {
      request.Kind = TBodyKind::Bytes;
      request.ContentType = ContentType.toUtf8();
      request.Body = BodyText.toUtf8();
    } else {
      Fail(QStringLiteral("Unsupported HTTP method: ") + Method);
    }
    return Perform(settings, request);
  } catch (const std::exception& failure) {
    return ExceptionToResult(failure);
  } catch (...) {
    return ExceptionToResult(EHttpError(KGeneralFailureType, QString()));
  }
}

THttpResult TApiHttp::GetSync(const QString& RelativePath, const TNameValueList& QueryParams) {
  return ExecuteRequest(QStringLiteral("GET"), RelativePath, QueryParams, QString(), QString());
}

THttpResult TApiHttp::PostJsonSync(const QString& RelativePath, const QString& JsonBody) {
  return ExecuteRequest(QStringLiteral("POST"), RelativePath, {},
                        QStringLiteral("application/json; charset=utf-8"), JsonBody);
}

THttpResult TApiHttp::PostFormSync(const QString& RelativePath, const TNameValueList& FormFields) {
  return ExecuteRequest(QStringLiteral("POST"), RelativePath, {},
                        QStringLiteral("application/x-www-form-urlencoded; charset=utf-8"),
                        EncodeFormFields(FormFields));
}

THttpResult TApiHttp::PostMultipartSync(const QString& RelativePath,
                                        const TNameValueList& FormFields) {
  const TApiHttpSettings settings = EnsureConfigured();
  TRequest request;
  request.Url = BuildUrlFrom(settings, RelativePath, {});
  request.Kind = TBodyKind::Multipart;
  request.Fields = FormFields;
  return Perform(settings, request);
}

void TApiHttp::RunAsync(THttpTaskProc TaskProc, THttpCompletion OnCompleted) {
  SharedWorkerPool().start([task = std::move(TaskProc), done = std::move(OnCompleted)]() mutable {
    THttpResult result;
    // Nothing may leave the worker task: every failure becomes a status-0 result.
    try {
      if (!task) Fail(QStringLiteral("No request to run"));
      result = task();
    } catch (const std::exception& failure) {
      result = ExceptionToResult(failure);
    } catch (...) {
      result = ExceptionToResult(EHttpError(KGeneralFailureType, QString()));
    }
    if (!done) return;
    QueueOnUi([done = std::move(done), result = std::move(result)] { done(result); });
  });
}

void TApiHttp::GetAsync(const QString& RelativePath, const TNameValueList& QueryParams,
                        THttpCompletion OnCompleted) {
  RunAsync([this, RelativePath, QueryParams] { return GetSync(RelativePath, QueryParams); },
           std::move(OnCompleted));
}

void TApiHttp::PostJsonAsync(const QString& RelativePath, const QString& JsonBody,
                             THttpCompletion OnCompleted) {
  RunAsync([this, RelativePath, JsonBody] { return PostJsonSync(RelativePath, JsonBody); },
           std::move(OnCompleted));
}

void TApiHttp::PostFormAsync(const QString& RelativePath, const TNameValueList& FormFields,
                             THttpCompletion OnCompleted) {
  RunAsync([this, RelativePath, FormFields] { return PostFormSync(RelativePath, FormFields); },
           std::move(OnCompleted));
}

void TApiHttp::PostMultipartAsync(const QString& RelativePath, const TNameValueList& FormFields,
                                  THttpCompletion OnCompleted) {
  RunAsync([this, RelativePath, FormFields] { return PostMultipartSync(RelativePath, FormFields); },
           std::move(OnCompleted));
}
