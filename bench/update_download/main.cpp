// Installer download: the whole self-update (check, offer accepted, download, hand-over) against
// the tests' fake cloud API and installer host on 127.0.0.1 over https, with an installer of the
// given size. Prints the throughput and how much the peak resident memory grew while the
// installer arrived; the installer is streamed to its file, so the growth must stay far below its
// size (target: under a quarter of it for 256 MB). Files go to a temporary folder; nothing is
// launched.
//
//   bench_update_download [megabytes]
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <cstdio>

#include "support/TestCertificate.h"
#include "update/PosUpdateUnit.h"
#include "update/UpdateTestServer.h"  // tests/update

namespace {

class TRecordingShell final : public IPosUpdateShell {
 public:
  QString File;
  int OpenUrl(const QString&) override { return 0; }
  int OpenFile(const QString& Path) override {
    File = Path;
    return 33;
  }
};

long PeakResidentKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

QString Json(const QJsonObject& object) {
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("no_proxy", "127.0.0.1");
  QApplication app(argc, argv);
  const qint64 megabytes = argc > 1 ? QString::fromLocal8Bit(argv[1]).toLongLong() : 256;
  const qint64 size = megabytes * 1024 * 1024;

  QTemporaryDir dir;
  const TTestCertificate certificate = MakeTestCertificate(dir.path());
  if (!certificate.Error.isEmpty()) {
    std::fprintf(stderr, "%s\n", qPrintable(certificate.Error));
    return 1;
  }
  const QString& cert = certificate.CertFile;
  TUpdateTestServer server;
  if (!server.Start(cert, certificate.KeyFile)) {
    std::fprintf(stderr, "test server: %s\n", qPrintable(server.Error()));
    return 1;
  }
  TApiHttp::Shared().Configure(server.Url(QStringLiteral("api/v1/"), true), QString(), 15000, 15000,
                               cert);
  qputenv("MARJOLA_UPDATES_DIR", dir.filePath(QStringLiteral("Updates")).toLocal8Bit());
  server.Set({{QStringLiteral("check"),
               Json({{QStringLiteral("Code"), QStringLiteral("Optional")},
                     {QStringLiteral("Description"), QStringLiteral("Benchmark")}})},
              {QStringLiteral("url"),
               Json({{QStringLiteral("URL"),
                      server.Url(QStringLiteral("files/Bench.exe?size=%1").arg(size), true)}})}});

  // Upgrades without asking and ends the run when the workflow closes the program or finishes.
  class TBenchView final : public IPosUpdateView {
   public:
    bool PromptUpdate(const QString&, bool) override { return true; }
    void ShowFailure(const QString& message) override { Failure = message; }
    void LockOwner() override {}
    void UnlockOwner() override {}
    void ShowProgress(const QString&, const QString&) override {}
    void UpdateProgress(int, const QString&) override {}
    void HideProgress() override {}
    void ClosePos() override { QApplication::quit(); }
    void Finished() override { QApplication::quit(); }
    QString Failure;
  };
  TBenchView view;
  auto shell = std::make_shared<TRecordingShell>();
  TPosUpdateOptions options;
  options.Shell = shell;
  IPosUpdateWorkflowPtr workflow =
      CreatePosUpdateWorkflow(view, QString::fromLatin1(KPosUpdateAppID),
                              QString::fromLatin1(KPosUpdateDefaultInstallerName),
                              QString::fromLatin1(KPosUpdateDisplayName), options);
  const QString& failure = view.Failure;

  const long peakBefore = PeakResidentKb();
  QElapsedTimer timer;
  timer.start();
  workflow->Start();
  QApplication::exec();
  const double seconds = static_cast<double>(timer.elapsed()) / 1000.0;
  const long growthKb = PeakResidentKb() - peakBefore;
  workflow->Detach();

  if (!failure.isEmpty() || shell->File.isEmpty() || QFileInfo(shell->File).size() != size) {
    std::fprintf(stderr, "the download did not complete: %s\n", qPrintable(failure));
    return 1;
  }
  std::printf("installer: %lld MB in %.2f s (%.1f MB/s)\n", megabytes, seconds,
              static_cast<double>(megabytes) / seconds);
  std::printf("peak resident memory grew by %.1f MB (%.1f %% of the installer; target < 25 %%)\n",
              static_cast<double>(growthKb) / 1024.0,
              100.0 * static_cast<double>(growthKb) * 1024.0 / static_cast<double>(size));
  return 0;
}
