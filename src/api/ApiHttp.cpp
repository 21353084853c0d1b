/*
 * Sends the program's HTTP requests to a configured base URL through a shared curl transport and
 * reports failures as results rather than exceptions. Configure or ConfigureLocal store the
 * settings under a lock. Each request takes a copy through EnsureConfigured, builds its URL with
 * BuildUrlFrom and hands it to Perform, which adds the timeouts, size cap, proxy choice and
 * headers, and turns transport failures into exceptions. ExecuteRequest and RunAsync catch those
 * exceptions, and ExceptionToResult writes the failure's type and message into the result body.
 * The Async methods run the Sync ones on the shared worker pool and deliver the result on the UI
 * queue.
 */
#include "api/ApiHttp.h"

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
#include "api/CurlTransport.h"
#include "api/UiQueue.h"
#include "core/Text.h"
#include "core/WorkerPool.h"

namespace {

// These names form the part before the colon in a failure result's body: KCurlFailureType marks
// transport failures, and KGeneralFailureType marks every other failure raised in this file.
const QString KGeneralFailureType = QStringLiteral("Exception");
const QString KCurlFailureType = QStringLiteral("ECurlError");
// EnsureConfigured substitutes this value for any configured timeout that is zero or negative.
constexpr int KDefaultTimeoutMS = 15000;

[[noreturn]] void Fail(const QString& message) {
  throw EHttpError(KGeneralFailureType, message);
}

// typeid names are mangled under this ABI. __cxa_demangle returns a malloc'd buffer, which
// std::free releases. Only status 0 means success; otherwise the raw mangled name is used.
QString DemangledTypeName(const std::exception& failure) {
  const char* raw = typeid(failure).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
  return QString::fromUtf8(status == 0 && demangled ? demangled.get() : raw);
}

// A header value with a line break would let a setting add headers or a second request.
QByteArray HeaderLine(const char* name, const QString& value) {
  // The check runs on the UTF-8 bytes that will actually be sent, and it throws before the request
  // is built.
  const QByteArray bytes = value.toUtf8();
  if (bytes.contains('\r') || bytes.contains('\n') || bytes.contains('\0'))
    Fail(QStringLiteral("The value of the header %1 holds a line break").arg(QLatin1String(name)));
  return QByteArray(name) + ": " + bytes;
}

// Integer division truncates, so a limit of 16 MiB prints as "16 MB".
QString TooLargeMessage(qsizetype limit) {
  return QStringLiteral("The answer of the server is larger than %1 MB; it was not read")
      .arg(limit / (1024 * 1024));
}

// One attempt: the client's policy (certificates always checked, no proxy for the local service,
// the answer capped in size and in total time) over the shared transport.
THttpResult Perform(const TApiHttpSettings& settings, TCurlRequest request) {
  // These limits come from the settings after EnsureConfigured has replaced non-positive values
  // with the default.
  request.ConnectTimeoutMS = settings.ConnectionTimeoutMS;
  request.IdleTimeoutMS = settings.ResponseTimeoutMS;
  // A server that sends a byte now and then never trips the idle limit; the whole call still
  // ends in time (see TotalTimeoutMS).
  request.TotalTimeoutMS = TApiHttp::TotalTimeoutMS(settings);
  request.MaxBodyBytes = TApiHttp::KMaxAnswerBytes;
  // The local service sits on the LAN and gets the API key: a proxy named by the environment,
  // meant for the way out to the internet, must not see it.
  request.IgnoreProxy = settings.IgnoreProxy;
  request.CaBundleFile = settings.CaBundleFile;
  // The Accept header is always sent. The key and the service ID are sent only when non-empty, and
  // each goes through HeaderLine, which throws on a line break.
  request.Headers << QByteArrayLiteral("Accept: application/json");
  if (!settings.ApiKey.isEmpty()) request.Headers << HeaderLine("X-Api-Key", settings.ApiKey);
  if (!settings.ServiceID.isEmpty())
    request.Headers << HeaderLine("X-Service-ID", settings.ServiceID);

  const TCurlOutcome outcome = PerformCurlRequest(request);
  // Every case except None throws, and Fail is noreturn, so no case falls through. OutOfMemory
  // becomes std::bad_alloc. A Setup failure with curl code 0 happened before curl ran and is
  // reported as a general Exception; a Setup failure with a curl code is reported as ECurlError.
  switch (outcome.Failure) {
    case TCurlOutcome::TFailure::None:
      break;
    case TCurlOutcome::TFailure::TooLarge:
      Fail(TooLargeMessage(TApiHttp::KMaxAnswerBytes));
    case TCurlOutcome::TFailure::OutOfMemory:
      throw std::bad_alloc();
    case TCurlOutcome::TFailure::Setup:
      if (outcome.CurlCode == 0) Fail(outcome.ErrorText);
      throw EHttpError(KCurlFailureType, outcome.ErrorText);
    default:
      throw EHttpError(KCurlFailureType, CurlFailureMessage(outcome.CurlCode, outcome.ErrorText,
                                                            settings.ResponseTimeoutMS));
  }

  // The server's status is passed on as it is, error statuses included; only transport failures
  // throw.
  THttpResult result;
  result.StatusCode = outcome.StatusCode;
  result.Body = QString::fromUtf8(outcome.Body);
  result.ContentType = outcome.ContentType;
  return result;
}

// Guards the lazy creation of the two instances.
std::mutex GInstancesLock;

// The slot is the static pointer of Shared or of Local. A single mutex serializes the first
// creation of both.
TApiHttp& Instance(TApiHttp*& slot) {
  std::lock_guard<std::mutex> locker(GInstancesLock);
  // Never destroyed: a worker task may still be inside a request on it while the process exits,
  // and the instance owns nothing but its settings.
  if (slot == nullptr) slot = new TApiHttp();
  return *slot;
}

}  // namespace

EHttpError::EHttpError(const QString& typeName, const QString& message)
    : std::runtime_error(message.toStdString()), FTypeName(typeName) {}

// Shared and Local each have their own static slot, so they are two separate instances with
// separate settings.
TApiHttp& TApiHttp::Shared() {
  static TApiHttp* instance = nullptr;
  return Instance(instance);
}

TApiHttp& TApiHttp::Local() {
  static TApiHttp* instance = nullptr;
  return Instance(instance);
}

// The whole settings object is replaced, so a key or IgnoreProxy set earlier by ConfigureLocal on
// this instance is dropped. The settings are built outside the lock; only the assignment happens
// under it.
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

// Unlike Configure, this sets the API key and IgnoreProxy and leaves ServiceID empty.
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

// Negative values count as zero. Example: connect 15000 and response 15000 give 15000 + 4 × 15000
// = 75000 ms.
qint64 TApiHttp::TotalTimeoutMS(const TApiHttpSettings& Settings) {
  return qint64(std::max(Settings.ConnectionTimeoutMS, 0)) +
         4 * qint64(std::max(Settings.ResponseTimeoutMS, 0));
}

// The defaults are written back into the stored settings, so later callers see them too. A copy is
// returned so the request runs without holding the lock.
TApiHttpSettings TApiHttp::EnsureConfigured() {
  QMutexLocker locker(&FLock);
  if (TrimControl(FSettings.ApiBaseUrl).isEmpty())
    Fail(QStringLiteral("TApiHttp is not configured. Call Configure(...) first."));
  if (FSettings.ConnectionTimeoutMS <= 0) FSettings.ConnectionTimeoutMS = KDefaultTimeoutMS;
  if (FSettings.ResponseTimeoutMS <= 0) FSettings.ResponseTimeoutMS = KDefaultTimeoutMS;
  return FSettings;
}

// An empty or control-only text stays empty, so EnsureConfigured still detects a missing base URL.
QString TApiHttp::EnsureTrailingSlash(const QString& Text) {
  QString result = TrimControl(Text);
  if (!result.isEmpty() && !result.endsWith(QLatin1Char('/'))) result += QLatin1Char('/');
  return result;
}

// Works on UTF-8 bytes. Letters, digits and @!$'()*-._ pass unchanged, a space becomes '+', and
// every other byte becomes %XX in uppercase hex. Example: "a b/é" becomes "a+b%2F%C3%A9". Three
// output bytes per input byte is the worst case, hence the reserve.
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

// An empty list gives an empty string, which BuildUrlFrom treats as having no parameters.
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

  // The URL is rebuilt from its parsed parts. The scheme is lowercased, only http and https are
  // accepted, and a host is required.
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
  // host() returns an IPv6 literal without its brackets, so they are added back.
  if (host.contains(QLatin1Char(':'))) host = QLatin1Char('[') + host + QLatin1Char(']');
  QString url = scheme + QStringLiteral("://") + host;
  const int port = uri.port();
  if (port != -1 && port != defaultPort) url += QLatin1Char(':') + QString::number(port);
  url += uri.path(QUrl::FullyEncoded);

  // A query written into the path itself is kept; the parameters follow it.
  QString query = uri.query(QUrl::FullyEncoded);
  const QString params = EncodeFormFields(QueryParams);
  // Example: path "x?a=1" with the parameter b=2 gives "x?a=1&b=2".
  if (!params.isEmpty()) query = query.isEmpty() ? params : query + QLatin1Char('&') + params;
  if (!query.isEmpty()) url += QLatin1Char('?') + query;
  return url;
}

// Only Body is set; the status keeps the THttpResult default. The body reads "Type: message", and
// an empty message becomes "Unknown error". EHttpError supplies its own type name; any other
// exception gives its demangled class name.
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
  // The configuration check, URL building and method check all sit inside the try, so an
  // unconfigured client or a bad URL or method also yields a result.
  try {
    const TApiHttpSettings settings = EnsureConfigured();
    TCurlRequest request;
    request.Url = BuildUrlFrom(settings, RelativePath, QueryParams);
    // The method is matched case-insensitively. GET sends no body and ignores ContentType and
    // BodyText.
    if (Method.compare(QLatin1String("GET"), Qt::CaseInsensitive) == 0) {
      request.Body = TCurlRequest::TBody::None;
    } else if (Method.compare(QLatin1String("POST"), Qt::CaseInsensitive) == 0) {
      request.Body = TCurlRequest::TBody::Bytes;
      request.ContentType = ContentType.toUtf8();
      request.Bytes = BodyText.toUtf8();
    } else {
      Fail(QStringLiteral("Unsupported HTTP method: ") + Method);
    }
    return Perform(settings, std::move(request));
  } catch (const std::exception& failure) {
    return ExceptionToResult(failure);
  } catch (...) {
    // A non-std exception becomes "Exception: Unknown error".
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

// Called directly, this method lets failures leave as exceptions. Called through
// PostMultipartAsync, RunAsync catches them and turns them into results.
THttpResult TApiHttp::PostMultipartSync(const QString& RelativePath,
                                        const TNameValueList& FormFields) {
  const TApiHttpSettings settings = EnsureConfigured();
  TCurlRequest request;
  request.Url = BuildUrlFrom(settings, RelativePath, {});
  request.Body = TCurlRequest::TBody::Multipart;
  for (const TNameValue& field : FormFields)
    request.Fields.append({field.Key.toUtf8(), field.Value.toUtf8()});
  return Perform(settings, std::move(request));
}

// The task runs on a pool thread, and the completion is queued to the UI thread with the result
// moved into it.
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
    // Without a completion, the result is dropped once the task has run.
    if (!done) return;
    QueueOnUi([done = std::move(done), result = std::move(result)] { done(result); });
  });
}

void TApiHttp::GetAsync(const QString& RelativePath, const TNameValueList& QueryParams,
                        THttpCompletion OnCompleted) {
  // The lambda captures this and copies of the arguments, so the caller's values may go away
  // first. For Shared and Local, this stays valid because they are never destroyed.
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
