/*
 * Runs one HTTP exchange on a fresh libcurl easy handle and turns every way it can end into a
 * TCurlOutcome. Perform builds the header list and multipart parts, sets all options through
 * SetOptions, calls curl_easy_perform, then reads the status and content type and decides the
 * failure kind. The body, header and progress callbacks share one TExchange on Perform's stack. A
 * callback stop is recorded there and takes precedence over libcurl's code. PerformCurlRequest
 * catches everything Perform raises, and CurlFailureMessage rewords libcurl texts for the API
 * client.
 */
#include "api/CurlTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

#include "api/CurlFailure.h"

namespace {

// curl_global_init is not thread-safe and must run before any handle exists; cleanup is never
// called because worker tasks may still be inside an exchange while the process exits.
void EnsureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters let each unique_ptr free its libcurl object with the matching free function on
// every early return from Perform.
struct TCurlHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct TCurlMimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct TCurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// An option libcurl refused ends the set-up; the code says which failure it was.
struct TSetupFailed {
  CURLcode Code;
};

// Throwing lets SetOptions stop at the first refused option; Perform catches TSetupFailed around
// SetOptions only, outside any libcurl callback.
void Check(CURLcode code) {
  if (code != CURLE_OK) throw TSetupFailed{code};
}

// What libcurl's callbacks share during one exchange.
struct TExchange {
  const TCurlRequest* Request = nullptr;
  CURL* Curl = nullptr;
  TCurlOutcome* Outcome = nullptr;
  // Bytes accepted so far over all blocks, whether they went to Body or to the Sink.
  qint64 Received = 0;
  // Set by a callback that stopped the exchange; wins over libcurl's own code.
  TCurlOutcome::TFailure Stop = TCurlOutcome::TFailure::None;
  QString StopText;
};

// Returns the block size to accept it, or 0 to make libcurl abort; the reason left in
// exchange.Stop then replaces libcurl's resulting write-error code in Perform.
size_t TakeBlock(TExchange& exchange, const char* data, size_t bytes) {
  const TCurlRequest& request = *exchange.Request;
  const qint64 length = static_cast<qint64>(bytes);
  // libcurl stops at an announced length above the cap by itself; an answer without one
  // (chunked) is held to it here, so a broken or hostile host cannot fill memory or the disk.
  if (length > request.MaxBodyBytes - exchange.Received) {
    exchange.Stop = TCurlOutcome::TFailure::TooLarge;
    return 0;
  }
  // With a sink, the outcome's Body stays empty.
  if (request.Sink) {
    const QString refusal = request.Sink(data, length);
    if (!refusal.isEmpty()) {
      exchange.Stop = TCurlOutcome::TFailure::Sink;
      exchange.StopText = refusal;
      return 0;
    }
  } else {
    exchange.Outcome->Body.append(data, static_cast<qsizetype>(length));
  }
  // Counted only after the block was taken, so a refused block never adds to Received.
  exchange.Received += length;
  if (request.Progress) {
    // Stays -1 when no length is known or the query fails.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(exchange.Curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) !=
        CURLE_OK)
      announced = -1;
    if (!request.Progress(static_cast<qint64>(announced), exchange.Received)) {
      exchange.Stop = TCurlOutcome::TFailure::Cancelled;
      return 0;
    }
  }
  return bytes;
}

// Called from C about once a second, data or not: a non-zero answer ends the exchange.
int CheckStop(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto& exchange = *static_cast<TExchange*>(context);
  // Installed only when a stop is possible. Returning 1 aborts the transfer, and Perform then
  // reports Cancelled from exchange.Stop.
  if (!exchange.Request->Stop.stop_requested()) return 0;
  exchange.Stop = TCurlOutcome::TFailure::Cancelled;
  return 1;
}

// Called from C: a count other than the one offered stops the exchange, and what went wrong is
// told afterwards.
size_t WriteBody(char* data, size_t size, size_t count, void* context) noexcept {
  auto& exchange = *static_cast<TExchange*>(context);
  // The exception must end here: it may not unwind through libcurl's C frames. Body.append or the
  // sink can throw.
  try {
    return TakeBlock(exchange, data, size * count);
  } catch (const std::bad_alloc&) {
    exchange.Stop = TCurlOutcome::TFailure::OutOfMemory;
  } catch (const std::exception& failure) {
    exchange.Stop = TCurlOutcome::TFailure::Sink;
    exchange.StopText = QString::fromUtf8(failure.what()).trimmed();
  } catch (...) {
    exchange.Stop = TCurlOutcome::TFailure::Sink;
  }
  // Ensures a Sink or OutOfMemory stop from this path always carries a message.
  if (exchange.StopText.isEmpty()) exchange.StopText = QStringLiteral("Unknown error");
  return 0;
}

// libcurl keeps the status code but not the reason phrase: it is taken from every status line,
// so that after an interim 100 Continue or a redirect the final answer's stays.
size_t ReadHeader(char* data, size_t size, size_t count, void* context) noexcept {
  auto& exchange = *static_cast<TExchange*>(context);
  try {
    const QByteArray line = QByteArray(data, static_cast<qsizetype>(size * count)).trimmed();
    if (line.startsWith("HTTP/")) {
      // For "HTTP/1.1 404 Not Found", statusStart is 8, reasonStart is 12 and the phrase is "Not
      // Found". "HTTP/2 200" has no second space, so the phrase becomes empty.
      const qsizetype statusStart = line.indexOf(' ');
      const qsizetype reasonStart = statusStart < 0 ? -1 : line.indexOf(' ', statusStart + 1);
      exchange.Outcome->ReasonPhrase =
          reasonStart < 0 ? QString() : QString::fromLatin1(line.mid(reasonStart + 1)).trimmed();
    }
    return size * count;
  } catch (...) {
    // Any failure here, usually a failed allocation, is recorded as OutOfMemory.
    exchange.Stop = TCurlOutcome::TFailure::OutOfMemory;
    return 0;
  }
}

void SetOptions(CURL* curl, const TCurlRequest& request, const QByteArray& url,
                const QByteArray& caFile, curl_slist* headers, curl_mime* mime, TExchange& exchange,
                char* errorText) {
  // libcurl writes into errorText during the perform, so the buffer lives in Perform's frame until
  // the call returns.
  Check(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText));
  Check(curl_easy_setopt(curl, CURLOPT_URL, url.constData()));
  Check(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.Protocols.constData()));
  if (request.FollowRedirects) {
    Check(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L));
    Check(curl_easy_setopt(curl, CURLOPT_MAXREDIRS, request.MaxRedirects));
    Check(
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, request.RedirectProtocols.constData()));
  }
  // Name look-ups must not use signals: exchanges run on worker threads.
  Check(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  Check(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::max(request.ConnectTimeoutMS, 0))));
  // libcurl measures the idle limit in whole seconds, so round up.
  const long idleSeconds =
      std::max(1L, (static_cast<long>(std::max(request.IdleTimeoutMS, 0)) + 999) / 1000);
  // Fewer than 1 byte per second for idleSeconds aborts the exchange, which makes it a wait limit
  // without data.
  Check(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L));
  Check(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idleSeconds));
  if (request.TotalTimeoutMS > 0)
    Check(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.TotalTimeoutMS)));
  // An announced length above the cap ends with CURLE_FILESIZE_EXCEEDED, which Perform maps to
  // TooLarge.
  Check(curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(request.MaxBodyBytes)));
  // In libcurl, an empty proxy string disables any proxy, including the one from the environment.
  if (request.IgnoreProxy) Check(curl_easy_setopt(curl, CURLOPT_PROXY, ""));
  const long verify = request.VerifyServer ? 1L : 0L;
  Check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify));
  Check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, request.VerifyServer ? 2L : 0L));
  if (!caFile.isEmpty()) Check(curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.constData()));
  if (request.Http11)
    Check(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  Check(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody));
  Check(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange));
  Check(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ReadHeader));
  Check(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange));
  // NOPROGRESS must be cleared, or libcurl never calls CheckStop.
  if (request.Stop.stop_possible()) {
    Check(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CheckStop));
    Check(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange));
    Check(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
  }
  switch (request.Body) {
    case TCurlRequest::TBody::None:
      // Explicitly resets the method to GET.
      Check(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
      break;
    case TCurlRequest::TBody::Bytes:
      Check(curl_easy_setopt(curl, CURLOPT_POST, 1L));
      // The size is given explicitly so the body is not cut short at a zero byte; libcurl does not
      // copy POSTFIELDS, and request.Bytes lives until the perform returns.
      Check(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.Bytes.size())));
      Check(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.Bytes.constData()));
      break;
    case TCurlRequest::TBody::Multipart:
      Check(curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime));
      break;
  }
  // A null list is passed when there are no header lines.
  Check(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers));
}

// The code defaults to CURLE_OK for failures that did not come from libcurl, such as a missing
// handle.
TCurlOutcome SetupFailure(const QString& text, CURLcode code = CURLE_OK) {
  TCurlOutcome outcome;
  outcome.Failure = TCurlOutcome::TFailure::Setup;
  outcome.CurlCode = code;
  outcome.ErrorText = text;
  return outcome;
}

TCurlOutcome Perform(const TCurlRequest& request) {
  EnsureCurlInitialised();
  const QString noRequest = QStringLiteral("Could not create an HTTP request");
  // Declared before the handle so that the handle, which refers to them, goes first.
  std::unique_ptr<curl_slist, TCurlListDeleter> headers;
  std::unique_ptr<curl_mime, TCurlMimeDeleter> mime;
  std::unique_ptr<CURL, TCurlHandleDeleter> handle(curl_easy_init());
  if (!handle) return SetupFailure(noRequest);
  CURL* curl = handle.get();

  // Works on a copy so the caller's request stays unchanged.
  QList<QByteArray> headerLines = request.Headers;
  // libcurl would otherwise add "Expect: 100-continue" to large bodies.
  if (request.Body != TCurlRequest::TBody::None) headerLines << QByteArrayLiteral("Expect:");
  if (request.Body == TCurlRequest::TBody::Bytes)
    headerLines << QByteArrayLiteral("Content-Type: ") + request.ContentType;
  for (const QByteArray& line : headerLines) {
    // On failure, curl_slist_append returns null and leaves the old list owned by headers, which
    // frees it. On success, the returned head owns the old nodes, so ownership is released before
    // the reset to avoid a double free.
    curl_slist* next = curl_slist_append(headers.get(), line.constData());
    if (next == nullptr) return SetupFailure(noRequest);
    (void)headers.release();
    headers.reset(next);
  }
  if (request.Body == TCurlRequest::TBody::Multipart) {
    // The mime is tied to this handle and is freed before it because of the declaration order.
    mime.reset(curl_mime_init(curl));
    if (!mime) return SetupFailure(noRequest);
    for (const auto& [name, value] : request.Fields) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (part == nullptr) return SetupFailure(noRequest);
      const CURLcode named = curl_mime_name(part, name.constData());
      const CURLcode filled =
          named != CURLE_OK ? named : curl_mime_data(part, value.constData(), size_t(value.size()));
      if (filled != CURLE_OK)
        return SetupFailure(QString::fromUtf8(curl_easy_strerror(filled)), filled);
    }
  }

  TCurlOutcome outcome;
  TExchange exchange;
  exchange.Request = &request;
  exchange.Curl = curl;
  exchange.Outcome = &outcome;
  // Zero-filled so that a failure libcurl did not describe reads as empty and falls back to
  // curl_easy_strerror.
  char errorText[CURL_ERROR_SIZE] = {};
  const QByteArray url = request.Url.toUtf8();
  const QByteArray caFile = request.CaBundleFile.toLocal8Bit();
  try {
    SetOptions(curl, request, url, caFile, headers.get(), mime.get(), exchange, errorText);
  } catch (const TSetupFailed& failed) {
    return SetupFailure(QString::fromUtf8(curl_easy_strerror(failed.Code)), failed.Code);
  }

  // All callbacks run inside this call, on the calling thread.
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // Status and content type are read even after a failure, so a partial answer still shows what
  // arrived.
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
    outcome.StatusCode = static_cast<int>(status);
  char* contentType = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType)
    outcome.ContentType = QString::fromUtf8(contentType);
  outcome.CurlCode = code;
  // A callback stop comes first because libcurl's code after it only reports that a callback
  // aborted.
  if (exchange.Stop != TCurlOutcome::TFailure::None) {
    outcome.Failure = exchange.Stop;
    outcome.ErrorText = exchange.StopText;
  } else if (code == CURLE_FILESIZE_EXCEEDED) {
    outcome.Failure = TCurlOutcome::TFailure::TooLarge;
  } else if (code != CURLE_OK) {
    outcome.Failure = TCurlOutcome::TFailure::Transport;
    outcome.ErrorText = QString::fromUtf8(errorText).trimmed();
    if (outcome.ErrorText.isEmpty())
      outcome.ErrorText = QString::fromUtf8(curl_easy_strerror(code));
  }
  return outcome;
}

}  // namespace

TCurlOutcome PerformCurlRequest(const TCurlRequest& Request) noexcept {
  try {
    return Perform(Request);
  } catch (const std::bad_alloc&) {
    TCurlOutcome outcome;
    outcome.Failure = TCurlOutcome::TFailure::OutOfMemory;
    return outcome;
  } catch (...) {
    return SetupFailure(QStringLiteral("Could not create an HTTP request"));
  }
}

// The text is rewritten only for resolve and time-out codes. "Could not resolve host: x" already
// contains "resolve" and stays as it is. A text starting "Operation too slow" comes from the idle
// limit set in SetOptions and becomes "Operation timed out: no data from the server for 15000 ms"
// when responseTimeoutMS is 15000.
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
