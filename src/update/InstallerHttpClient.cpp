#include "update/InstallerHttpClient.h"

#include <QIODevice>
#include <new>

#include "api/CurlTransport.h"

namespace {

[[noreturn]] void Fail(const QString& message) {
  throw EInstallerDownloadError(message);
}

QString TooLargeMessage(qint64 limit) {
  return QStringLiteral("The download is larger than %1 bytes, more than any installer").arg(limit);
}

}  // namespace

EInstallerDownloadError::EInstallerDownloadError(const QString& message)
    : std::runtime_error(message.toStdString()) {}

TInstallerResponse TInstallerHttpClient::Get(const QString& Url, QIODevice& Target) {
  TCurlRequest request;
  request.Url = Url.trimmed();
  // An installer is only taken from a server that proved who it is.
  request.Protocols = "https";
  request.FollowRedirects = true;
  request.RedirectProtocols = "https";
  request.VerifyServer = true;
  request.CaBundleFile = CaBundleFile;
  // HTTP/2 has no reason phrase, and the failure message names it.
  request.Http11 = true;
  request.ConnectTimeoutMS = ConnectionTimeoutMS;
  // A stall limit only, so that a slow but steady download is never cut off.
  request.IdleTimeoutMS = ResponseTimeoutMS;
  request.MaxBodyBytes = MaxSizeBytes;
  request.Stop = Stop;
  request.Sink = [&Target](const char* data, qint64 length) {
    if (Target.write(data, length) == length) return QString();
    const QString reason = Target.errorString();
    return reason.isEmpty() ? QStringLiteral("Could not write the downloaded file") : reason;
  };
  if (OnReceiveData) {
    request.Progress = [this](qint64 contentLength, qint64 received) {
      bool abort = false;
      OnReceiveData(this, contentLength, received, abort);
      return !abort;
    };
  }

  const TCurlOutcome outcome = PerformCurlRequest(request);
  switch (outcome.Failure) {
    case TCurlOutcome::TFailure::None:
      break;
    case TCurlOutcome::TFailure::TooLarge:
      Fail(TooLargeMessage(MaxSizeBytes));
    case TCurlOutcome::TFailure::Cancelled:
      Fail(QStringLiteral("The download was cancelled"));
    case TCurlOutcome::TFailure::OutOfMemory:
      throw std::bad_alloc();
    default:
      Fail(outcome.ErrorText.isEmpty() ? QStringLiteral("Unknown error") : outcome.ErrorText);
  }
  return {outcome.StatusCode, outcome.ReasonPhrase};
}
