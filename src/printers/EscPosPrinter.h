#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <stop_token>

#include "printers/PrinterRoute.h"
#include "printers/TicketPrinter.h"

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
  // A printer on a line that does not answer status requests: it could be opened, nothing more
  // is known (Answered and Online are set so that it counts as ready).
  bool NoStatus = false;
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
// restaurant's LAN; tests shorten them. Every wait for the printer once it has the connection
// runs from its last progress (the last byte it took, or its last answer), not from the start of
// the ticket, so a ticket may take as long as the printer keeps working through it.
struct TEscPosTimeouts {
  // Connecting, and looking up the printer's name: a printer on the LAN accepts within
  // milliseconds, so three seconds leave room for one that is waking up, and a printer that is
  // off costs little.
  int ConnectMs = 3000;
  // How long a status request may go unanswered when nothing is ahead of it: printers answer
  // these at once, two seconds allow for a busy network.
  int AnswerMs = 2000;
  // The longest pause a printer may make in the middle of a ticket and go on: thermal printers
  // stop for many seconds to cool their head on a long ticket.
  int PauseMs = 30000;
  // How long the printer may take no byte at all while a ticket is sent before it counts as
  // stopped for good. Longer than a pause, because a printer that reads again after a pause may
  // only be heard at TCP's next probe of its closed window, which the kernel backs off (after
  // 30 s the next probe may come 20 s later).
  int SendStallMs = 60000;
  // The slowest printing that the confirmation of a ticket waits for: half the speed of the
  // slowest kitchen printers (about 20 mm/s), so that a slow printer's ticket is never taken for
  // failed.
  double SlowestMmPerSecond = 10.0;
};

// Prints tickets on an ESC/POS kitchen printer with no driver, over the network (the raw protocol
// on TCP port 9100) or a device of this machine (a USB printer's /dev/usb/lp0, a serial line).
//
// Raster mode (thermal printers): the ticket that the report engine laid out is rasterized to a
// 1-bit image as wide as the printer's head (576 dots for 80 mm paper at 203 dpi) and sent with
// the raster image command in bands, followed by a feed and a partial cut. Arabic, the logo and
// every font print as laid out, since the whole ticket is one picture.
// Text mode (impact printers, which do not take images, and slow lines): the same layout put on a
// character grid and sent as text in the route's code page, with the printer's own bold, double
// sizes and red (TextTicketBytes); one or two KB instead of hundreds.
//
// Submit builds the bytes on the calling thread (the one that prepared the report) and touches no
// printer. The job's Wait, on any thread, connects or opens the device with short time-outs,
// reads the real-time status (online, cover open, paper end, error), sends the ticket, waits
// until the printer took every byte of it (a socket's unacknowledged bytes or a serial line's
// output queue down to none; a device's writes completed), and reads the status again, so that
// a printer that opened its cover or ran out of paper meanwhile is noticed as far as the protocol
// allows. A device line that never answers a status request (a write-only USB printer, a serial
// cable without its return wire) is not asked again in this run, and its tickets count as
// printed once the line took all their bytes (a serial line: sent them).
// Every failure raises EPrinterError whose text names the printer and the reason in words: "Grill:
// paper end", "Grill: cover open", "Grill: does not answer at ...", "Grill: refused the connection
// at ...", "Grill: stopped reading after 20480 of 61234 bytes", "Grill: closed the connection
// after 20480 of 61234 bytes of the ticket". After a failure the job tells what the printer has:
// nothing of the ticket (a plain failure); part of it (TookPart: it stopped reading, the
// connection or the device broke off; what this side still held is dropped, the connection reset,
// so no more of it prints); or all of it without a confirmation (MayStillPrint: no answer, or a
// problem reported after the ticket). A stop request ends the wait within about a second with
// EPrintCancelled, after which the job tells the same; a ticket the printer took in full by then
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

  // The prepared ticket in text mode: initialize, select the route's code page, the lines of
  // the character grid (see LayoutTextTicket) with bold, size and colour commands, feed, partial
  // cut, and the route's rings of the bell unless the ticket is a reprint. Characters the code
  // page lacks print as "?" and are listed in Missing.
  struct TTextTicketBytes {
    QByteArray Bytes;
    QList<char32_t> Missing;
  };
  static TTextTicketBytes TextTicketBytes(const TReport& report, const TPrinterRoute& route);

  // Connects and asks the status once; never raises. Blocks its thread for at most the
  // connection and answer time-outs.
  static TEscPosStatus QueryStatus(const TPrinterRoute& route, const TEscPosTimeouts& timeouts = {},
                                   std::stop_token stop = {});

 private:
  TPrinterRoute FRoute;
  TEscPosTimeouts FTimeouts;
};
