#pragma once

#include <QString>
#include <QtGlobal>
#include <functional>
#include <stdexcept>
#include <stop_token>

class QIODevice;

// A transport or file failure of an installer download; what() is the text for the operator.
class EInstallerDownloadError : public std::runtime_error {
 public:
  explicit EInstallerDownloadError(const QString& message);
  QString Message() const { return QString::fromUtf8(what()); }
};

// What the server answered to an installer download.
struct TInstallerResponse {
  int StatusCode = 0;
  // The reason phrase of the final status line ("Not Found"); empty when the server sent none.
  QString ReasonPhrase;
};

// The HTTP client of one installer download: a plain GET with none of the cloud API's headers,
// over https only, with the server's certificate and host name always checked (against
// CaBundleFile when set, else the system's store). Redirects are followed, to https addresses
// only. The body is written to the target as it arrives, never held in memory as a whole,
// whatever the status; OnReceiveData is called after every block with the announced length
// (0 or less when none was announced) and the number of body bytes received so far. A body ends
// at its announced length and never passes MaxSizeBytes.
//
// One object per download, used by one thread at a time (the download's worker task).
class TInstallerHttpClient {
 public:
  // Sender, announced content length, bytes read so far, and a flag that cancels the download.
  using TReceiveDataEvent = std::function<void(
      const TInstallerHttpClient* Sender, qint64 AContentLength, qint64 AReadCount, bool& AAbort)>;

  int ConnectionTimeoutMS = 30000;
  // The longest wait without data once connected, not a cap on the whole transfer.
  int ResponseTimeoutMS = 300000;
  QString CaBundleFile;
  // The sanity cap of a download: an answer that announces more is refused before its body, one
  // that announces nothing is stopped when it passes the cap. Far above any installer.
  qint64 MaxSizeBytes = qint64(2) * 1024 * 1024 * 1024;
  TReceiveDataEvent OnReceiveData;
  // Ends the download as cancelled once requested, within about a second, also while the server
  // sends nothing.
  std::stop_token Stop;

  // Raises EInstallerDownloadError when no answer was obtained or the target could not be
  // written; an HTTP error status is an answer, not a failure.
  TInstallerResponse Get(const QString& Url, QIODevice& Target);
};
