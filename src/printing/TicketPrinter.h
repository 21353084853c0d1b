#pragma once

#include <QString>

class IReport;

// Puts a prepared ticket on the printer that bears a station's name. Raises EPrinterError naming
// the printer and the reason when the ticket could not be printed; never prints on another
// printer than the one named. Used on the user-interface thread.
class ITicketPrinter {
 public:
  virtual ~ITicketPrinter() = default;
  virtual void PrintTicket(const IReport& preparedReport, const QString& printerName) = 0;
};
