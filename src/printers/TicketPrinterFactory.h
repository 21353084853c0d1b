#pragma once

#include <QMap>
#include <QString>
#include <memory>

#include "core/StopSwitch.h"
#include "printers/TicketPrinter.h"

// The printing settings, as stored under
// "\Software\Kelvane Solutions\Marjola RMS\Printing Server\Printing", and the station's printers
// under "...\Printing Server\Printers".
struct TPrinterSettings {
  // "CUPS" (also when empty) or "PDF", in any case.
  QString Backend;
  // The base folder of the PDF backend.
  QString PdfFolder;
  // How long the CUPS backend waits for a job to complete; below one second means the default.
  int JobTimeoutSeconds = 20;
  // Station name -> the text of its printer (see TPrinterRoute). A station without an entry, or
  // with an empty text, prints as Backend says.
  QMap<QString, QString> StationPrinters = {};
  // The service's stop, which ends a request to the print server under way; none when null.
  const TStopSwitch* Stop = nullptr;

  friend bool operator==(const TPrinterSettings&, const TPrinterSettings&) = default;
};

// The ticket printer the settings select: the Backend's printer, or, when any station has a
// printer of its own, a TStationPrinters that routes each station. Settings that select nothing
// usable (an unknown backend, the PDF backend without a folder, a station value that cannot be
// read) give printers whose Submit raises EPrinterError saying so, so that no ticket silently goes
// elsewhere and every order stays queued until the settings are mended. Callable from any thread.
std::unique_ptr<ITicketPrinter> CreateTicketPrinter(const TPrinterSettings& settings);

// The printer of the Backend setting alone, as used for stations without a printer of their own.
std::unique_ptr<ITicketPrinter> CreateBackendPrinter(const TPrinterSettings& settings);
