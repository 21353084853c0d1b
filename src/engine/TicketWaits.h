#pragma once

#include <QString>
#include <memory>
#include <stop_token>
#include <vector>

#include "core/StopSwitch.h"
#include "printers/TicketPrinter.h"

// One ticket of an order or a void on its way to a station's printer.
struct TPendingTicket {
  QString Station;
  // Null when the ticket could not be submitted (Error says why) or was not sent at all.
  std::unique_ptr<ITicketJob> Job;
  // Empty while the outcome is open and after the ticket printed.
  QString Error;
  // The printer refused or failed the ticket (as opposed to a template fault or a cancel).
  bool PrinterFailed = false;
  bool Cancelled = false;
  bool Printed = false;
  // The journal's note of the job while its outcome is open (TPrintJournal::NoteSubmitted).
  qint64 SubmittedId = 0;
};

// Waits for the submitted tickets together: every job but the first waits on the program's
// worker pool, the first on the calling thread, so the tickets of an order take as long as the
// slowest printer, not the sum. Fills in each ticket's outcome; raises nothing. Stop requests
// reach every wait.
void WaitForTickets(std::vector<TPendingTicket*>& tickets, std::stop_token stop);
