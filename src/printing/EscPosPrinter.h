#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <stop_token>

#include "printing/PrinterRoute.h"
#include "printing/TicketPrinter.h"

class TReport;

// What an ESC/POS printer said about itself through the real-time status requests
// (DLE EOT 1 to 4). Plain value type.
struct TEscPosStatus {
  // False when the printer could not be asked; Problem then says why ("does not answer", ...).
  bool Answered = false;
  bool Online = false;
  bool CoverOpen = false;
  bool PaperEnd = false;
  bool PaperNearEnd = false;
  // An error the printer reports (cutter, head, unrecoverable); ErrorText names it.
  bool Error = false;
  QString ErrorText;
  // Why the printer cannot print now, in the operator's words; empty when it can.
  QString Problem;

  bool Ready() const { return Answered && Problem.isEmpty(); }
  // "online", "online, paper near end", or the problem.
  QString Describe() const;
};

// Time-outs of one conversation with an ESC/POS printer. The defaults suit a printer on the
// restaurant's LAN; tests shorten them.
struct TEscPosTimeouts {
  int ConnectMs = 3000;
  // How long a status request may go unanswered.
  int AnswerMs = 2000;
  // How long the printer may take no data at all while the ticket is being sent.
  int SendStallMs = 10000;
};

// Prints tickets on a network ESC/POS thermal printer (the raw protocol on TCP port 9100 that
// kitchen printers speak), with no driver: the ticket that the report engine laid out is
// rasterized to a 1-bit image as wide as the printer's head (576 dots for 80 mm paper at 203 dpi)
// and sent with the raster image command in bands, followed by a feed and a partial cut. Arabic,
// the logo and every font print as laid out, since the whole ticket is one picture.
//
// Submit rasterizes and builds the bytes on the calling thread (the one that prepared the report)
// and touches no network. The job's Wait, on any thread, connects with short time-outs, reads the
// real-time status (online, cover open, paper end, error), sends the ticket, and reads the status
// again, so that a printer that opened its cover or ran out of paper meanwhile is noticed as far
// as the protocol allows. Every failure raises EPrinterError whose text names the printer and the
// reason in words: "Grill: paper end", "Grill: cover open", "Grill: does not answer at ...",
// "Grill: refused the connection at ...", "Grill: closed the connection while printing". A stop
// request ends the wait within about a second with EPrintCancelled; a ticket sent in full by then
// counts as printed.
//
// Only reports laid out by TReport can be printed. The printer object holds only its address;
// jobs carry everything they need.
class TEscPosPrinter final : public ITicketPrinter {
 public:
  explicit TEscPosPrinter(TPrinterRoute route, TEscPosTimeouts timeouts = {});

  // `printerName` names the printer in messages (the station's name).
  std::unique_ptr<ITicketJob> Submit(const IReport& preparedReport,
                                     const QString& printerName) override;

  const TPrinterRoute& Route() const { return FRoute; }

  // The prepared ticket as the printer's head prints it: every page, one below the other, scaled
  // so that the page width fills `dots`, painted at that resolution and cut to black and white
  // by a threshold that keeps thin strokes of small text. Format_Mono, index 1 black.
  static QImage RasterizeTicket(const TReport& report, int dots);
  // The bytes of one ticket: initialize, the image in raster bands, feed, partial cut.
  static QByteArray TicketBytes(const QImage& monoTicket);

  // Connects and asks the status once; never raises. Blocks its thread for at most the
  // connection and answer time-outs.
  static TEscPosStatus QueryStatus(const TPrinterRoute& route, const TEscPosTimeouts& timeouts = {},
                                   std::stop_token stop = {});

 private:
  TPrinterRoute FRoute;
  TEscPosTimeouts FTimeouts;
};
