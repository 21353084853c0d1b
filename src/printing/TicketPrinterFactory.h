#pragma once

#include <QString>
#include <memory>

#include "printing/TicketPrinter.h"

// The printing settings, as stored under
// "\Software\Kelvane Solutions\Marjola RMS\Printing Server\Printing".
struct TPrinterSettings {
  // "CUPS" (also when empty) or "PDF", in any case.
  QString Backend;
  // The base folder of the PDF backend.
  QString PdfFolder;
  // How long the CUPS backend waits for a job to complete; below one second means the default.
  int JobTimeoutSeconds = 20;
};

// The ticket printer the settings select. Settings that select nothing usable (an unknown backend,
// the PDF backend without a folder) give a printer whose every PrintTicket raises EPrinterError
// saying so, so that no ticket silently goes elsewhere and every order stays queued until the
// settings are mended. Callable from any thread.
std::unique_ptr<ITicketPrinter> CreateTicketPrinter(const TPrinterSettings& settings);
