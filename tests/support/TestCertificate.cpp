/*
 * Runs openssl once to write a self-signed certificate and its key into a folder, reporting any
 * failure as text in the result rather than through a return value.
 */
#include "support/TestCertificate.h"

#include <QDir>
#include <QProcess>
#include <QStringList>

TTestCertificate MakeTestCertificate(const QString& folder, const QString& ipAddress) {
  const QDir dir(folder);
  TTestCertificate result;
  result.CertFile = dir.filePath(QStringLiteral("cert.pem"));
  result.KeyFile = dir.filePath(QStringLiteral("key.pem"));
  QProcess openssl;
  openssl.start(
      QStringLiteral("openssl"),
      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
       QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
       QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=") + ipAddress,
       QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:") + ipAddress,
       QStringLiteral("-keyout"), result.KeyFile, QStringLiteral("-out"), result.CertFile});
  // The file paths are set even on failure; a program that cannot be started also ends here, with
  // QProcess's error string.
  if (!openssl.waitForFinished(60000)) {
    result.Error = QStringLiteral("openssl did not finish: ") + openssl.errorString();
  } else if (openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
    result.Error = QStringLiteral("openssl could not make a certificate: ") +
                   QString::fromLocal8Bit(openssl.readAllStandardError()).trimmed();
  }
  return result;
}
