#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtTest>

// The HTTP(S) server of api_test_server.py, started for one test run on 127.0.0.1 with a free
// port and stopped with the object.
class TApiTestServer {
 public:
  TApiTestServer() = default;
  TApiTestServer(const TApiTestServer&) = delete;
  TApiTestServer& operator=(const TApiTestServer&) = delete;
  ~TApiTestServer() { Stop(); }

  // False with the reason in Error() when the server did not come up.
  bool Start(const QStringList& extraArgs = {}) {
    FProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    FProcess.start(QStringLiteral("python3"),
                   QStringList{QStringLiteral(MARJOLA_API_TEST_SERVER)} + extraArgs);
    if (!FProcess.waitForStarted(10000)) {
      FError = FProcess.errorString();
      return false;
    }
    while (!FProcess.canReadLine()) {
      if (!FProcess.waitForReadyRead(10000)) {
        FError = QStringLiteral("the test server printed no port");
        return false;
      }
    }
    const QString line = QString::fromUtf8(FProcess.readLine()).trimmed();
    if (!line.startsWith(QLatin1String("PORT "))) {
      FError = QStringLiteral("unexpected first line: ") + line;
      return false;
    }
    FPort = line.mid(5).toInt();
    return FPort > 0;
  }

  void Stop() {
    if (FProcess.state() == QProcess::NotRunning) return;
    FProcess.closeWriteChannel();
    if (!FProcess.waitForFinished(5000)) {
      FProcess.kill();
      FProcess.waitForFinished(5000);
    }
  }

  int Port() const { return FPort; }
  QString Error() const { return FError; }
  QString Url(const QString& path = QString(),
              const QString& scheme = QStringLiteral("http")) const {
    return QStringLiteral("%1://127.0.0.1:%2/%3").arg(scheme).arg(FPort).arg(path);
  }

 private:
  QProcess FProcess;
  int FPort = 0;
  QString FError;
};
