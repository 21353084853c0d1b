/*
 * Writes the PDF bytes into a temporary folder, runs a poppler tool on that file and returns what
 * the tool printed as UTF-8 text; the folder and file go away when the call returns.
 */
#include "support/PdfText.h"

#include <QDebug>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

QString PopplerOutput(const QString& tool, const QByteArray& pdf, const QStringList& options) {
  QTemporaryDir folder;
  const QString path = folder.filePath(QStringLiteral("ticket.pdf"));
  QFile file(path);
  if (!folder.isValid() || !file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size())
    return {};
  file.close();
  QStringList arguments = options + QStringList{path};
  // pdftotext writes to a file unless told "-" for standard output.
  if (tool == u"pdftotext") arguments.append(QStringLiteral("-"));
  QProcess process;
  process.start(tool, arguments);
  // A run longer than 60 s or a nonzero exit code gives an empty result, with the tool's standard
  // error logged as the warning.
  if (!process.waitForFinished(60000) || process.exitCode() != 0) {
    qWarning() << tool << process.readAllStandardError();
    return {};
  }
  return QString::fromUtf8(process.readAllStandardOutput());
}

QString PdfText(const QByteArray& pdf, const QStringList& options) {
  return PopplerOutput(QStringLiteral("pdftotext"), pdf, options);
}
