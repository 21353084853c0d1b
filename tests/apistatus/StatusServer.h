#pragma once

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <memory>

// The health endpoint of status_server.py on one loopback address, running for as long as this
// object lives.
class TStatusServer {
 public:
  // One request the server has seen: its path and its headers.
  struct TRequest {
    QString Path;
    QJsonArray Headers;
    QString Header(const QString& AName) const {
      for (const auto& pair : Headers) {
        const QJsonArray nameValue = pair.toArray();
        if (nameValue.at(0).toString().compare(AName, Qt::CaseInsensitive) == 0)
          return nameValue.at(1).toString();
      }
      return {};
    }
  };

  TStatusServer() = default;
  TStatusServer(const TStatusServer&) = delete;
  TStatusServer& operator=(const TStatusServer&) = delete;
  ~TStatusServer() {
    if (!FProcess) return;
    // The script leaves when its input closes; the kill is for one that hangs.
    FProcess->closeWriteChannel();
    if (!FProcess->waitForFinished(3000)) {
      FProcess->kill();
      FProcess->waitForFinished(3000);
    }
  }

  // Starts the server on AAddress (port 0: any free one) and waits until it listens. Empty on
  // success, otherwise why it failed.
  QString Start(const QString& AAddress, quint16 APort, const QString& AAnswersFile = {}) {
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty()) return QStringLiteral("python3 is not installed");
    QStringList arguments{QStringLiteral(MARJOLA_STATUS_SERVER_SCRIPT), "--bind", AAddress,
                          "--port", QString::number(APort)};
    if (!AAnswersFile.isEmpty()) arguments << "--answers" << AAnswersFile;
    FProcess = std::make_unique<QProcess>();
    FProcess->start(python, arguments);
    if (!FProcess->waitForStarted(10000)) return FProcess->errorString();
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
      if (FProcess->canReadLine()) {
        const QByteArray line = FProcess->readLine().trimmed();
        if (!line.startsWith("ready ")) return QString::fromUtf8(line);
        FPort = quint16(line.mid(6).toUInt());
        return {};
      }
      if (FProcess->state() == QProcess::NotRunning) break;
      FProcess->waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1)));
    }
    const QString error = QString::fromUtf8(FProcess->readAllStandardError()).trimmed();
    return error.isEmpty() ? QStringLiteral("the server did not start") : error;
  }

  quint16 Port() const { return FPort; }

  // Lets every held answer go, and every later one at once.
  void Release() {
    FProcess->write("release\n");
    FProcess->waitForBytesWritten(5000);
  }

  // The requests seen so far, in the order they arrived.
  QList<TRequest> Requests() {
    while (FProcess->canReadLine()) {
      const QJsonObject object = QJsonDocument::fromJson(FProcess->readLine()).object();
      FRequests.append({object.value("path").toString(), object.value("headers").toArray()});
    }
    return FRequests;
  }

 private:
  std::unique_ptr<QProcess> FProcess;
  quint16 FPort = 0;
  QList<TRequest> FRequests;
};
