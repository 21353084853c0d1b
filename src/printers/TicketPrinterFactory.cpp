/*
 * Chooses the ticket printer the settings describe. A TStationPrinters is made when any station
 * has a non-blank printer text; otherwise the Backend value picks CUPS (also when blank) or the
 * PDF folder printer. Settings that pick nothing usable yield a TMisconfiguredPrinter, whose
 * Submit and Resume raise EPrinterError with the reason.
 */
#include "printers/TicketPrinterFactory.h"

#include "core/Errors.h"
#include "printers/CupsPrinter.h"
#include "printers/PdfFolderPrinter.h"
#include "printers/StationPrinters.h"

namespace {

// Stands in for a printer that the settings fail to describe.
class TMisconfiguredPrinter final : public ITicketPrinter {
 public:
  explicit TMisconfiguredPrinter(QString reason) : FReason(std::move(reason)) {}
  std::unique_ptr<ITicketJob> Submit(const IReport&, const QString& printerName) override {
    throw EPrinterError(
        QStringLiteral("Printer \"%1\" cannot print: %2").arg(printerName, FReason));
  }
  // Raising here, not returning nullptr as the base Resume does, reports that the printer cannot
  // be asked, rather than that it no longer knows the job.
  std::unique_ptr<ITicketJob> Resume(const QString& printerName, const QString&) override {
    throw EPrinterError(
        QStringLiteral("Printer \"%1\" cannot be asked: %2").arg(printerName, FReason));
  }

 private:
  QString FReason;
};

}  // namespace

std::unique_ptr<ITicketPrinter> CreateBackendPrinter(const TPrinterSettings& settings) {
  const QString backend = settings.Backend.trimmed();
  // Compared after trimming and ignoring case, so " pdf " selects PDF.
  if (backend.isEmpty() || backend.compare(QLatin1String("CUPS"), Qt::CaseInsensitive) == 0) {
    return std::make_unique<TCupsPrinter>(settings.JobTimeoutSeconds, settings.Stop);
  }
  if (backend.compare(QLatin1String("PDF"), Qt::CaseInsensitive) == 0) {
    // A folder of only spaces counts as unset.
    if (settings.PdfFolder.trimmed().isEmpty()) {
      return std::make_unique<TMisconfiguredPrinter>(
          QStringLiteral("the PDF printing backend has no folder set (PdfFolder)"));
    }
    return std::make_unique<TPdfFolderPrinter>(settings.PdfFolder);
  }
  return std::make_unique<TMisconfiguredPrinter>(
      QStringLiteral("the printing backend \"%1\" is unknown (Backend must be CUPS or PDF)")
          .arg(settings.Backend));
}

std::unique_ptr<ITicketPrinter> CreateTicketPrinter(const TPrinterSettings& settings) {
  // Only the texts matter: a map whose every text is blank falls through to the backend printer.
  for (const QString& text : settings.StationPrinters) {
    if (!text.trimmed().isEmpty()) return std::make_unique<TStationPrinters>(settings);
  }
  return CreateBackendPrinter(settings);
}
