// The download step of the self-update: the installer is streamed into the Updates folder on a
// worker of the shared pool while the view's progress window shows how far it got.

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QScopeGuard>
#include <QThreadPool>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "api/ApiHttp.h"
#include "api/UiQueue.h"
#include "core/ProgramPaths.h"
#include "core/WorkerPool.h"
#include "update/InstallerHttpClient.h"
#include "update/PosUpdateUnit.h"

namespace {

constexpr quint64 KReportIntervalMs = 100;
constexpr int KConnectionTimeoutMS = 30000;
constexpr int KResponseTimeoutMS = 300000;

quint64 SteadyTickMs() {
  return static_cast<quint64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
}

// Runs on the worker: everything it needs was captured on the user-interface thread, and it
// reaches the workflow only through posted jobs.
QString DownloadInstaller(const QString& downloadUrl, const QString& updatesDir,
                          const QString& installerPath, const QString& caBundleFile,
                          const TPosUpdateDownloadObserver::TNotifyProc& notify,
                          std::stop_token stop) {
  if (!QDir().mkpath(updatesDir))
    throw EInstallerDownloadError(QStringLiteral("Cannot create the folder \"%1\"")
                                      .arg(QDir::toNativeSeparators(updatesDir)));

  TPosUpdateDownloadObserver observer(notify);
  TInstallerHttpClient client;
  client.ConnectionTimeoutMS = KConnectionTimeoutMS;
  client.ResponseTimeoutMS = KResponseTimeoutMS;
  client.CaBundleFile = caBundleFile;
  client.Stop = std::move(stop);
  client.OnReceiveData = [&observer](const TInstallerHttpClient* sender, qint64 contentLength,
                                     qint64 readCount, bool& abort) {
    observer.ReceiveData(sender, contentLength, readCount, abort);
  };

  // The body goes to a temporary name and becomes the installer only when it arrived whole with
  // a success status: an answer cut short, a redirect loop or an error page must never be found
  // in the folder as an installer, nor left there at all.
  const QString partialPath = installerPath + QStringLiteral(".part");
  QFile file(partialPath);
  auto removePartial = qScopeGuard([&file] {
    file.close();
    file.remove();
  });
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw EInstallerDownloadError(
        QStringLiteral("Cannot create file \"%1\". %2")
            .arg(QDir::toNativeSeparators(partialPath), file.errorString()));
  const TInstallerResponse response = client.Get(downloadUrl, file);
  if (response.StatusCode < 200 || response.StatusCode > 299) {
    return QStringLiteral("Update download failed. HTTP %1 %2")
        .arg(QString::number(response.StatusCode), response.ReasonPhrase);
  }
  if (!file.flush() || !file.handle() || ::fsync(file.handle()) != 0)
    throw EInstallerDownloadError(
        QStringLiteral("Cannot write file \"%1\". %2")
            .arg(QDir::toNativeSeparators(partialPath), file.errorString()));
  file.close();
  if (::rename(QFile::encodeName(partialPath).constData(),
               QFile::encodeName(installerPath).constData()) != 0) {
    throw EInstallerDownloadError(QStringLiteral("Cannot create file \"%1\". %2")
                                      .arg(QDir::toNativeSeparators(installerPath),
                                           QString::fromLocal8Bit(std::strerror(errno))));
  }
  removePartial.dismiss();
  return QString();
}

}  // namespace

TPosUpdateDownloadObserver::TPosUpdateDownloadObserver(TNotifyProc Notify, TTickSource Tick)
    : FNotify(std::move(Notify)), FTick(std::move(Tick)) {
  if (!FTick) FTick = &SteadyTickMs;
}

void TPosUpdateDownloadObserver::ReceiveData(const TInstallerHttpClient*, qint64 AContentLength,
                                             qint64 AReadCount, bool&) {
  const quint64 now = FTick();
  const bool completes = AContentLength > 0 && AReadCount >= AContentLength;
  if (FLastTick != 0 && now - FLastTick < KReportIntervalMs && !completes) return;
  FLastTick = now;
  if (!FNotify) return;
  QueueOnUi([notify = FNotify, AReadCount, AContentLength] { notify(AReadCount, AContentLength); });
}

QString TPosUpdateWorkflow::FormatByteSize(qint64 Count) {
  constexpr qint64 KKiB = 1024;
  constexpr qint64 KMiB = KKiB * 1024;
  constexpr qint64 KGiB = KMiB * 1024;
  QLocale locale = QLocale::system();
  // One decimal and no thousands grouping, as "0.0" formats.
  locale.setNumberOptions(QLocale::OmitGroupSeparator);
  const auto scaled = [&](qint64 unit, const char* suffix) {
    return locale.toString(static_cast<double>(Count) / static_cast<double>(unit), 'f', 1) +
           QLatin1Char(' ') + QLatin1String(suffix);
  };
  if (Count >= KGiB) return scaled(KGiB, "GB");
  if (Count >= KMiB) return scaled(KMiB, "MB");
  if (Count >= KKiB) return scaled(KKiB, "KB");
  return QStringLiteral("%1 bytes").arg(Count);
}

void TPosUpdateWorkflow::DownloadAndInstall(const QString& DownloadUrl) {
  const QString updatesDir = ProgramPaths::UpdatesFolder();
  const QString installerPath = updatesDir + InstallerFileName(DownloadUrl, FDefaultInstallerName);
  // The download trusts what the cloud API client trusts, so a site with its own certificate
  // authority configures it once.
  const QString caBundleFile = TApiHttp::Shared().Settings().CaBundleFile;
  if (FView) {
    FProgressShown = true;
    FView->ShowProgress(
        QStringLiteral("Downloading ") + FDisplayName + QStringLiteral(" update..."),
        QFileInfo(installerPath).fileName());
  }

  IPosUpdateWorkflowPtr keep = KeepAlive();
  TPosUpdateDownloadObserver::TNotifyProc notify = [this, keep](qint64 read, qint64 total) {
    UpdateProgress(read, total);
  };
  SharedWorkerPool().start([this, keep, notify, DownloadUrl, updatesDir, installerPath,
                            caBundleFile, stop = FDownloadStop.get_token()]() mutable {
    QString errorMessage;
    try {
      errorMessage =
          DownloadInstaller(DownloadUrl, updatesDir, installerPath, caBundleFile, notify, stop);
    } catch (const std::exception& failure) {
      errorMessage = QString::fromUtf8(failure.what()).trimmed();
      if (errorMessage.isEmpty()) errorMessage = QStringLiteral("Unknown error");
    } catch (...) {
      errorMessage = QStringLiteral("Unknown error");
    }
    // The job takes the task's references along, so the workflow is always released on the
    // user-interface thread, which owns its window.
    notify = nullptr;
    QueueOnUi([this, keep = std::move(keep), installerPath, errorMessage] {
      DownloadFinished(installerPath, errorMessage);
    });
  });
}

void TPosUpdateWorkflow::UpdateProgress(qint64 Read, qint64 Total) {
  if (!IsActive() || !FProgressShown) return;
  if (Total > 0) {
    // nearbyint rounds halves to even in the default rounding mode.
    const double percent = static_cast<double>(Read) / static_cast<double>(Total) * 100.0;
    FView->UpdateProgress(
        static_cast<int>(std::clamp(std::nearbyint(percent), 0.0, 100.0)),
        QStringLiteral("%1 of %2").arg(FormatByteSize(Read), FormatByteSize(Total)));
  } else {
    FView->UpdateProgress(0, FormatByteSize(Read) + QStringLiteral(" downloaded"));
  }
}

void TPosUpdateWorkflow::DownloadFinished(const QString& InstallerPath,
                                          const QString& ErrorMessage) {
  if (!IsActive()) return;
  const auto self = weak_from_this().lock();
  HideProgress();
  if (!ErrorMessage.isEmpty()) {
    ShowFailure(QStringLiteral("Could not download the ") + FDisplayName +
                QStringLiteral(" update.") + QStringLiteral("\r\n\r\n") + ErrorMessage);
    return;
  }
  const int result = FShell->OpenFile(InstallerPath);
  if (result > 32)
    RequestClose();
  else
    ShowFailure(
        QStringLiteral("The update was downloaded, but the installer could not be launched. "
                       "Error code: %1")
            .arg(result));
}
