#include "DiscoveryServers.h"

#include <QDeadlineTimer>
#include <QStandardPaths>

TDiscoveryServer::~TDiscoveryServer() {
  if (!FProcess) return;
  // The script leaves when its input closes; the kill is for one that hangs.
  FProcess->closeWriteChannel();
  if (!FProcess->waitForFinished(3000)) {
    FProcess->kill();
    FProcess->waitForFinished(3000);
  }
}

QString TDiscoveryServer::Start(const QStringList& AArguments) {
  const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
  if (python.isEmpty()) return QStringLiteral("python3 is not installed");
  FProcess = std::make_unique<QProcess>();
  FProcess->start(python,
                  QStringList{QStringLiteral(MARJOLA_DISCOVERY_SERVERS_SCRIPT)} + AArguments);
  if (!FProcess->waitForStarted(10000)) return FProcess->errorString();
  const QDeadlineTimer deadline(20000);
  while (!deadline.hasExpired()) {
    FPending += FProcess->readAllStandardOutput();
    const qsizetype end = FPending.indexOf('\n');
    if (end >= 0) {
      const QByteArray line = FPending.left(end).trimmed();
      FPending.remove(0, end + 1);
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

QStringList TDiscoveryServer::Requests() {
  if (FProcess) FPending += FProcess->readAllStandardOutput();
  qsizetype end;
  while ((end = FPending.indexOf('\n')) >= 0) {
    FRequests.append(QString::fromUtf8(FPending.left(end).trimmed()));
    FPending.remove(0, end + 1);
  }
  return FRequests;
}
