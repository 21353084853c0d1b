#include "printers/PdfFolderPrinter.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryFile>
#include <cerrno>
#include <cstring>

#include "core/Clock.h"
#include "core/Errors.h"
#include "report/ReportInterfaces.h"

namespace {

// Most file systems refuse longer names.
constexpr int MaxFolderNameBytes = 255;

[[noreturn]] void Fail(const QString& printerName, const QString& reason) {
  throw EPrinterError(QStringLiteral("Printer \"%1\" %2").arg(printerName, reason));
}

QString ErrnoText(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

// Returns 0 or the errno of the failure; EEXIST when the target name is taken.
int MoveWithoutReplacing(const QString& from, const QString& to) {
  const QByteArray source = QFile::encodeName(from);
  const QByteArray target = QFile::encodeName(to);
  if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) ==
      0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // Some file systems lack RENAME_NOREPLACE; a hard link refuses an existing name just as well.
  if (::link(source.constData(), target.constData()) != 0) return errno;
  ::unlink(source.constData());
  return 0;
}

}  // namespace

TPdfFolderPrinter::TPdfFolderPrinter(QString baseFolder)
    : TPdfFolderPrinter(std::move(baseFolder), TSystemClock::Instance()) {}

TPdfFolderPrinter::TPdfFolderPrinter(QString baseFolder, const IClock& clock)
    : FBaseFolder(std::move(baseFolder)), FClock(clock) {}

QString TPdfFolderPrinter::FolderNameFor(const QString& printerName) {
  const QByteArray bytes = printerName.toUtf8();
  QByteArray folder;
  folder.reserve(bytes.size());
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    const bool escape = byte == '%' || byte == '/' || byte == '\\' || byte < 0x20 || byte == 0x7F ||
                        (i == 0 && byte == '.');
    if (escape) {
      folder += '%';
      folder += QByteArray::number(byte, 16).rightJustified(2, '0').toUpper();
    } else {
      folder += static_cast<char>(byte);
    }
  }
  return QString::fromUtf8(folder);
}

QString TPdfFolderPrinter::PrinterFolder(const QString& printerName) const {
  return QDir(FBaseFolder).filePath(FolderNameFor(printerName));
}

std::unique_ptr<ITicketJob> TPdfFolderPrinter::Submit(const IReport& preparedReport,
                                                      const QString& printerName) {
  const QString folderName = FolderNameFor(printerName);
  if (folderName.isEmpty()) Fail(printerName, QStringLiteral("has no name to file tickets under"));
  if (QFile::encodeName(folderName).size() > MaxFolderNameBytes) {
    Fail(printerName, QStringLiteral("has a name too long for a folder"));
  }
  const QByteArray pdf = preparedReport.ExportPdf();
  if (pdf.isEmpty()) Fail(printerName, QStringLiteral("cannot print an empty ticket"));

  const QString folder = QDir(FBaseFolder).filePath(folderName);
  if (!QDir().mkpath(folder)) {
    Fail(printerName, QStringLiteral("cannot create the folder %1").arg(folder));
  }

  // Written under a hidden name that does not end in ".pdf", so nobody watching the folder picks
  // up a ticket that is still being written.
  QTemporaryFile part(folder + QStringLiteral("/.ticket-XXXXXX.part"));
  if (!part.open()) {
    Fail(printerName,
         QStringLiteral("cannot write to the folder %1: %2").arg(folder, part.errorString()));
  }
  if (part.write(pdf) != pdf.size() || !part.flush() || ::fsync(part.handle()) != 0) {
    Fail(printerName, QStringLiteral("cannot write a ticket to the folder %1: %2")
                          .arg(folder, part.errorString()));
  }
  // Temporary files are private to the user; a ticket is for whoever reads the folder.
  part.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                      QFileDevice::ReadOther);
  part.close();

  const QString stamp = FClock.Now().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
  // The counter keeps the names of one run apart; a name taken by an earlier run or another
  // process in the same millisecond moves on to the next number instead of replacing the file.
  for (int attempt = 0; attempt < 100000; ++attempt) {
    ++FCounter;
    // Joined, not formatted: a folder name may hold "%2" and the like.
    const QString target =
        folder + QLatin1Char('/') + stamp + QLatin1Char('-') + QString::number(FCounter) + ".pdf";
    const int error = MoveWithoutReplacing(part.fileName(), target);
    if (error == 0) {
      part.setAutoRemove(false);
      return std::make_unique<TDoneTicketJob>();
    }
    if (error != EEXIST) {
      Fail(printerName,
           QStringLiteral("cannot store the ticket as %1: %2").arg(target, ErrnoText(error)));
    }
  }
  Fail(printerName, QStringLiteral("finds no free file name in the folder %1").arg(folder));
}
