#pragma once

#include <QString>

#include "printers/TicketPrinter.h"

class IClock;

// "Prints" tickets as PDF files: one file per ticket in a sub-folder per printer name below a
// base folder, for machines without kitchen printers and for checking tickets by eye.
//
// Promises: the printer name becomes a single folder name that can never leave the base folder
// (see FolderNameFor); a ticket file appears complete or not at all (written aside, then renamed
// into place); no ticket ever replaces an earlier file, also not one written by another process
// or an earlier run. Files are named "<yyyyMMdd-HHmmss-zzz>-<n>.pdf" from the local time, so a
// folder lists its tickets in the order they printed. Raises EPrinterError naming the printer and
// the reason when a folder or file cannot be written.
//
// Not thread-safe; the program submits on the service thread.
class TPdfFolderPrinter final : public ITicketPrinter {
 public:
  // The clock names the files; it must outlive the printer.
  explicit TPdfFolderPrinter(QString baseFolder);
  TPdfFolderPrinter(QString baseFolder, const IClock& clock);

  // Writes the file at once; the job it returns has nothing left to wait for.
  std::unique_ptr<ITicketJob> Submit(const IReport& preparedReport,
                                     const QString& printerName) override;

  QString BaseFolder() const { return FBaseFolder; }
  // The folder that receives the tickets of a printer.
  QString PrinterFolder(const QString& printerName) const;

  // The folder name for a printer name: the name itself, with "%", "/", "\", control characters
  // and a leading "." written as "%XX" (UTF-8 bytes in hexadecimal). Distinct names give distinct
  // folders; "." and ".." cannot arise. An empty name gives an empty result.
  static QString FolderNameFor(const QString& printerName);

 private:
  QString FBaseFolder;
  const IClock& FClock;
  quint64 FCounter = 0;
};
