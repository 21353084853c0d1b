#include "update/InstallerHttpClient.h"

#include <curl/curl.h>

#include <QByteArray>
#include <QIODevice>
#include <algorithm>
#include <memory>
#include <mutex>

namespace {

constexpr long KMaxRedirects = 10;

void EnsureCurlInitialised() {
  // Must run before the first handle exists. A second call, such as the cloud API client's own,
  // only counts up; this libcurl makes concurrent calls safe.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

[[noreturn]] void Fail(const QString& message) {
  throw EInstallerDownloadError(message);
}

void Check(CURLcode code) {
  if (code != CURLE_OK) Fail(QString::fromUtf8(curl_easy_strerror(code)));
}

QString TooLargeMessage(qint64 limit) {
  return QStringLiteral("The download is larger than %1 bytes, more than any installer").arg(limit);
}

struct TCurlHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// State shared with libcurl's callbacks during one transfer.
struct TTransfer {
  const TInstallerHttpClient* Client = nullptr;
  CURL* Curl = nullptr;
  QIODevice* Target = nullptr;
  qint64 ReadCount = 0;
  QString WriteError;
  bool Aborted = false;
  QString ReasonPhrase;
};

size_t WriteBodyBlock(TTransfer* transfer, char* data, size_t size, size_t count) {
  const qint64 length = static_cast<qint64>(size * count);
  // libcurl stops at an announced length by itself; an answer without one (chunked) is held to
  // the sanity cap, so a broken or hostile host cannot fill the disk.
  if (length > transfer->Client->MaxSizeBytes - transfer->ReadCount) {
    transfer->WriteError = TooLargeMessage(transfer->Client->MaxSizeBytes);
    return 0;
  }
  if (transfer->Target->write(data, length) != length) {
    transfer->WriteError = transfer->Target->errorString();
    if (transfer->WriteError.isEmpty())
      transfer->WriteError = QStringLiteral("Could not write the downloaded file");
    return 0;
  }
  transfer->ReadCount += length;
  if (transfer->Client->OnReceiveData) {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(transfer->Curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) !=
        CURLE_OK)
      announced = -1;
    bool abort = false;
    transfer->Client->OnReceiveData(transfer->Client, static_cast<qint64>(announced),
                                    transfer->ReadCount, abort);
    if (abort) {
      transfer->Aborted = true;
      return 0;
    }
  }
  return size * count;
}

// libcurl calls the two callbacks below from C, through which no exception may pass: a failure
// (of the file, or of the progress observer) stops the transfer and is told afterwards.
size_t WriteBody(char* data, size_t size, size_t count, void* context) noexcept {
  auto* transfer = static_cast<TTransfer*>(context);
  try {
    return WriteBodyBlock(transfer, data, size, count);
  } catch (const std::exception& failure) {
    transfer->WriteError = QString::fromUtf8(failure.what()).trimmed();
  } catch (...) {
  }
  if (transfer->WriteError.isEmpty()) transfer->WriteError = QStringLiteral("Unknown error");
  return 0;
}

// Keeps the reason phrase of the last status line: with redirects, that of the final response.
size_t ReadHeaderLine(TTransfer* transfer, char* data, size_t size, size_t count) {
  const QByteArray line = QByteArray(data, static_cast<qsizetype>(size * count)).trimmed();
  if (line.startsWith("HTTP/")) {
    const qsizetype statusStart = line.indexOf(' ');
    const qsizetype reasonStart = statusStart < 0 ? -1 : line.indexOf(' ', statusStart + 1);
    transfer->ReasonPhrase =
        reasonStart < 0 ? QString() : QString::fromLatin1(line.mid(reasonStart + 1)).trimmed();
  }
  return size * count;
}

size_t ReadHeader(char* data, size_t size, size_t count, void* context) noexcept {
  auto* transfer = static_cast<TTransfer*>(context);
  try {
    return ReadHeaderLine(transfer, data, size, count);
  } catch (...) {
    transfer->WriteError = QStringLiteral("Could not read the answer of the server");
    return 0;
  }
}

}  // namespace

EInstallerDownloadError::EInstallerDownloadError(const QString& message)
    : std::runtime_error(message.toStdString()) {}

TInstallerResponse TInstallerHttpClient::Get(const QString& Url, QIODevice& Target) {
  EnsureCurlInitialised();
  std::unique_ptr<CURL, TCurlHandleDeleter> handle(curl_easy_init());
  if (!handle) Fail(QStringLiteral("Could not create an HTTP request"));
  CURL* curl = handle.get();

  TTransfer transfer;
  transfer.Client = this;
  transfer.Curl = curl;
  transfer.Target = &Target;

  char errorText[CURL_ERROR_SIZE] = {};
  const QByteArray url = Url.trimmed().toUtf8();
  Check(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText));
  Check(curl_easy_setopt(curl, CURLOPT_URL, url.constData()));
  // An installer is only taken from a server that proved who it is.
  Check(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https"));
  Check(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  Check(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L));
  Check(curl_easy_setopt(curl, CURLOPT_MAXREDIRS, KMaxRedirects));
  Check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  Check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
  const QByteArray caFile = CaBundleFile.toLocal8Bit();
  if (!caFile.isEmpty()) Check(curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.constData()));
  // HTTP/2 has no reason phrase, and the failure message names it.
  Check(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1));
  Check(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  Check(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectionTimeoutMS)));
  // The response time-out is a stall limit so that a slow but steady download is never cut off;
  // libcurl counts it in whole seconds.
  const long idleSeconds = std::max(1L, (static_cast<long>(ResponseTimeoutMS) + 999) / 1000);
  Check(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L));
  Check(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idleSeconds));
  Check(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
  // An announced length above the cap is refused before a byte is written.
  Check(curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MaxSizeBytes)));
  Check(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody));
  Check(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer));
  Check(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ReadHeader));
  Check(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer));

  const CURLcode outcome = curl_easy_perform(curl);
  if (outcome != CURLE_OK) {
    if (!transfer.WriteError.isEmpty()) Fail(transfer.WriteError);
    if (outcome == CURLE_FILESIZE_EXCEEDED) Fail(TooLargeMessage(MaxSizeBytes));
    if (transfer.Aborted) Fail(QStringLiteral("The download was cancelled"));
    QString message = QString::fromUtf8(errorText).trimmed();
    if (message.isEmpty()) message = QString::fromUtf8(curl_easy_strerror(outcome));
    Fail(message);
  }

  TInstallerResponse response;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.StatusCode = static_cast<int>(status);
  response.ReasonPhrase = transfer.ReasonPhrase;
  return response;
}
