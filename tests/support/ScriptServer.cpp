/*
 * Starts a Python test server with QProcess, waits for its announcement line, then relays its
 * later output and the test's input lines until Stop closes its input.
 */
#include "support/ScriptServer.h"

#include <QDeadlineTimer>
#include <QStandardPaths>
#include <algorithm>

QString TScriptServer::Start(const QString& script, const QStringList& arguments,
                             const QString& keyword) {
  const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
  if (python.isEmpty()) return QStringLiteral("python3 is not installed");
  // Cleared first so that Words is empty after a failed start.
  FWords.clear();
  FProcess.start(python, QStringList{script} + arguments);
  if (!FProcess.waitForStarted(10000)) return FProcess.errorString();
  const QDeadlineTimer deadline(20000);
  while (!deadline.hasExpired()) {
    if (FProcess.canReadLine()) {
      // readLine takes one line only: the script's later lines stay for ReadLines.
      const QString line = QString::fromUtf8(FProcess.readLine()).trimmed();
      const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
      if (words.value(0) != keyword) return QStringLiteral("unexpected first line: ") + line;
      FWords = words;
      return {};
    }
    // A script that exits before announcing ends the wait early, and its standard error becomes
    // the reason returned.
    if (FProcess.state() == QProcess::NotRunning) break;
    // Never less than 1 ms, so each wait stays bounded and the deadline check of the loop decides
    // when to give up.
    FProcess.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1)));
  }
  const QString error = QString::fromUtf8(FProcess.readAllStandardError()).trimmed();
  return error.isEmpty() ? QStringLiteral("the server did not start") : error;
}

QStringList TScriptServer::ReadLines() {
  QStringList lines;
  while (FProcess.canReadLine()) lines << QString::fromUtf8(FProcess.readLine()).trimmed();
  return lines;
}

void TScriptServer::WriteLine(const QByteArray& line) {
  FProcess.write(line + '\n');
  FProcess.waitForBytesWritten(5000);
}

void TScriptServer::Stop() {
  if (FProcess.state() == QProcess::NotRunning) return;
  // The scripts leave when their input closes; the kill is for one that hangs.
  FProcess.closeWriteChannel();
  if (!FProcess.waitForFinished(5000)) {
    FProcess.kill();
    FProcess.waitForFinished(5000);
  }
}
