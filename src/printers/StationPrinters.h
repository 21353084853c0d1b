#pragma once

#include <QMap>
#include <QString>
#include <memory>
#include <optional>
#include <stop_token>

#include "printers/EscPosPrinter.h"
#include "printers/PrinterRoute.h"
#include "printers/TicketPrinterFactory.h"

// The printers of the kitchen stations: each ticket goes to the printer that the station's value
// under "...\Printing Server\Printers" names (a CUPS queue, a network ESC/POS printer, the PDF
// folder), and a station without a value prints as the Backend setting says (the CUPS queue named
// like the station, or the PDF folder). Station names are matched exactly, as the CUPS backend
// matches queue names: "grill" does not take the value of "Grill".
//
// A value that cannot be read fails that station's tickets with EPrinterError naming the station,
// the value and what is wrong; the ticket never goes to another printer. So does a device route
// whose path holds a regular file or a folder (see TPrinterRoute::DeviceProblem): nothing is
// written to it. Every other failure is the chosen printer's own.
//
// Built from one snapshot of the settings; Submit runs on the service thread like the printers it
// routes to, and the jobs it returns may be waited for on any thread.
class TStationPrinters final : public ITicketPrinter {
 public:
  explicit TStationPrinters(TPrinterSettings settings, TEscPosTimeouts escPosTimeouts = {});
  ~TStationPrinters() override;

  std::unique_ptr<ITicketJob> Submit(const IReport& preparedReport,
                                     const QString& stationName) override;
  std::unique_ptr<ITicketJob> Resume(const QString& stationName, const QString& reference) override;

  // The route of a station: its own printer, the default route when it has none, or std::nullopt
  // with `error` when its value cannot be read.
  std::optional<TPrinterRoute> RouteOf(const QString& stationName, QString* error = nullptr) const;

 private:
  TPrinterSettings FSettings;
  TEscPosTimeouts FEscPosTimeouts;
  std::unique_ptr<ITicketPrinter> FBackend;
  std::unique_ptr<ITicketPrinter> FCups;
  std::unique_ptr<ITicketPrinter> FPdf;
};

// Where a station's tickets go, in words: "CUPS queue Grill", "network printer 10.0.0.5:9100",
// "printer on /dev/usb/lp0" or "PDF folder"; empty when the station's printer value cannot be read.
QString DescribeStationPrinter(const TPrinterSettings& settings, const QString& stationName);

// The settings a test print of `stationName` uses: the station's own, except that an ESC/POS
// printer in text mode prints the remarks in red as well, so that the sample shows every style
// the printer has (a printer with a black ribbon only ignores the colour).
TPrinterSettings TestPrintSettings(TPrinterSettings settings, const QString& stationName);

// A printer's state as the printer window shows it.
struct TPrinterCheck {
  bool Ready = false;
  QString Text;
};

// Asks the printer that `route` names for `stationName` about its state: an ESC/POS printer its
// real-time status, a CUPS queue its state, the PDF folder whether it is set and no file stands
// in its place. Never raises;
// blocks its thread for at most a few seconds; any thread.
TPrinterCheck CheckStationPrinter(const TPrinterSettings& settings, const QString& stationName,
                                  const TPrinterRoute& route,
                                  const TEscPosTimeouts& escPosTimeouts = {},
                                  std::stop_token stop = {});
