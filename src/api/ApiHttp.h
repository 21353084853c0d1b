#pragma once

#include <QList>
#include <QMutex>
#include <QString>
#include <functional>
#include <stdexcept>

// Outcome of one HTTP call. A plain value, copied freely between threads.
struct THttpResult {
  // Status code of the response; 0 when no response was obtained (transport failure, time-out,
  // unconfigured client).
  int StatusCode = 0;
  // The response body decoded as UTF-8 whatever charset the response declares; on a failure the
  // failure's type name, ": " and its message.
  QString Body;
  // The response's "Content-Type" header; empty when absent and on a failure.
  QString ContentType;

  // True for the statuses 200 to 299.
  bool Ok() const { return StatusCode >= 200 && StatusCode <= 299; }
};

// One query parameter, form field or multipart field.
struct TNameValue {
  QString Key;
  QString Value;
};

// Query parameters and form fields: sent in list order, duplicate keys as they are.
using TNameValueList = QList<TNameValue>;

using THttpCompletion = std::function<void(const THttpResult&)>;
using THttpTaskProc = std::function<THttpResult()>;

// A failure of the HTTP client. TypeName() is the name that a failed result shows before the
// message: "Exception" for the client's own failures (not configured, unsupported method, unusable
// address), "ECurlError" for transport failures reported by libcurl. Messages of a host name that
// could not be resolved contain "resolve"; messages of a time-out contain "timed out".
class EHttpError : public std::runtime_error {
 public:
  EHttpError(const QString& typeName, const QString& message);
  QString TypeName() const { return FTypeName; }
  QString Message() const { return QString::fromUtf8(what()); }

 private:
  QString FTypeName;
};

// The settings of one client instance, as one request reads them.
struct TApiHttpSettings {
  // Trimmed; ends with "/" whenever it is not empty.
  QString ApiBaseUrl;
  // Sent as "X-Api-Key" when not empty.
  QString ApiKey;
  // Sent as "X-Service-ID" when not empty.
  QString ServiceID;
  int ConnectionTimeoutMS = 0;
  // The longest wait without data once connected, not a cap on the whole transfer.
  int ResponseTimeoutMS = 0;
  // Set by ConfigureLocal: the proxy variables of the environment (http_proxy, ...) are not used,
  // so the API key goes straight to the service on the LAN. The cloud API keeps them.
  bool IgnoreProxy = false;
  // PEM bundle of the certificate authorities that the server's certificate must chain to;
  // empty uses the system store. Certificates are always checked.
  QString CaBundleFile;
};

// The client for the two JSON REST services: the vendor's cloud API (Shared()) and the
// on-premises MarjolaLocalAPI (Local()). A call names a path relative to the base URL and yields a
// THttpResult; an HTTP error status is not a failure of the call. Transport failures and a
// missing configuration come back as results with status 0, except from PostMultipartSync, which
// raises EHttpError (or what the system raised, e.g. std::bad_alloc). Every call is one attempt
// with a libcurl handle of its own; nothing survives from one request to the next.
//
// Bounds: an answer larger than KMaxAnswerBytes is a status-0 result and is not kept; a call
// takes at most TotalTimeoutMS in all, however steadily a slow server trickles its answer.
//
// Thread safety: every member may be called from any thread. Configure and ConfigureLocal replace
// all settings at once; a request takes one copy of them when it starts. The asynchronous calls
// run their request on the program's shared worker pool (SharedWorkerPool()) and deliver the result
// on the thread of QCoreApplication::instance(), in the order in which the requests end. A callback
// that must outlive its caller checks that the caller still exists.
class TApiHttp {
 public:
  // The largest answer body a call accepts.
  static constexpr qsizetype KMaxAnswerBytes = 10 * 1024 * 1024;
  // The time a whole call may take: the connection time-out and four response time-outs (the
  // server's wait before the answer and the answer's arrival).
  static qint64 TotalTimeoutMS(const TApiHttpSettings& Settings);

  // A new instance is unconfigured: empty texts, both time-outs 0.
  TApiHttp() = default;
  TApiHttp(const TApiHttp&) = delete;
  TApiHttp& operator=(const TApiHttp&) = delete;

  // The cloud API client and the local service client, created on first use under one lock and
  // kept until the process ends.
  static TApiHttp& Shared();
  static TApiHttp& Local();

  // Cloud form: no API key; the service identifier is trimmed. Time-outs are stored unchanged.
  void Configure(const QString& ApiBaseUrl, const QString& ServiceID, int ConnectionTimeoutMS,
                 int ResponseTimeoutMS, const QString& CaBundleFile = QString());
  // Local form: the API key is trimmed; no service identifier; no proxy (IgnoreProxy).
  void ConfigureLocal(const QString& LocalBaseUrl, const QString& LocalApiKey,
                      int ConnectionTimeoutMS, int ResponseTimeoutMS,
                      const QString& CaBundleFile = QString());

  QString BaseUrl() const;
  TApiHttpSettings Settings() const;

  THttpResult GetSync(const QString& RelativePath, const TNameValueList& QueryParams = {});
  THttpResult PostJsonSync(const QString& RelativePath, const QString& JsonBody);
  THttpResult PostFormSync(const QString& RelativePath, const TNameValueList& FormFields);
  // Raises instead of answering a status-0 result.
  THttpResult PostMultipartSync(const QString& RelativePath, const TNameValueList& FormFields);

  // Return at once; OnCompleted (may be empty) receives the result on the UI thread.
  void GetAsync(const QString& RelativePath, const TNameValueList& QueryParams,
                THttpCompletion OnCompleted);
  void PostJsonAsync(const QString& RelativePath, const QString& JsonBody,
                     THttpCompletion OnCompleted);
  void PostFormAsync(const QString& RelativePath, const TNameValueList& FormFields,
                     THttpCompletion OnCompleted);
  void PostMultipartAsync(const QString& RelativePath, const TNameValueList& FormFields,
                          THttpCompletion OnCompleted);

  // Runs TaskProc on the shared worker pool and hands its result (or its failure, as a status-0
  // result) to OnCompleted on the UI thread.
  static void RunAsync(THttpTaskProc TaskProc, THttpCompletion OnCompleted);

  // The request URL: base URL and path joined with one "/", written back as scheme, "://", host,
  // the port unless it is the scheme's default, and the path; then "?" and the encoded query when
  // there is one. Raises EHttpError when the result is no usable http or https address.
  QString BuildUrl(const QString& RelativePath, const TNameValueList& QueryParams) const;

  // The status-0 result of a failure: type name, ": ", the trimmed message or "Unknown error".
  static THttpResult ExceptionToResult(const std::exception& failure);

  // Trims characters up to code 32 and appends "/" unless the rest is empty or ends with one.
  static QString EnsureTrailingSlash(const QString& Text);
  // One key or value: letters, digits and @ ! $ ' ( ) * - . _ pass, a space becomes "+", every
  // other character is one "%XX" group per UTF-8 byte.
  static QString UrlEncode(const QString& Text);
  // Encoded key "=" encoded value pairs joined by "&"; an empty list gives empty text.
  static QString EncodeFormFields(const TNameValueList& FormFields);

 private:
  // Fails when no base URL is set; otherwise replaces time-outs of 0 or below by 15000 in the
  // instance and returns the copy of the settings that the request uses.
  TApiHttpSettings EnsureConfigured();
  THttpResult ExecuteRequest(const QString& Method, const QString& RelativePath,
                             const TNameValueList& QueryParams, const QString& ContentType,
                             const QString& BodyText);
  static QString BuildUrlFrom(const TApiHttpSettings& Settings, const QString& RelativePath,
                              const TNameValueList& QueryParams);

  mutable QMutex FLock;
  TApiHttpSettings FSettings;
};
