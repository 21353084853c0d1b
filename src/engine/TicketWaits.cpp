/*
 * Waits for each submitted print job and records how it ended in the ticket's Printed, Cancelled,
 * PrinterFailed and Error fields. Jobs that are already done are settled inline. The other jobs
 * are waited on in parallel, the first on the calling thread and the rest on the shared pool, with
 * a semaphore counting the pool waits as they finish.
 */
#include "engine/TicketWaits.h"

#include <QSemaphore>
#include <QThreadPool>

#include "core/Errors.h"
#include "core/WorkerPool.h"

namespace {

// Never lets an exception leave: it would cross into the worker pool.
void WaitForOne(TPendingTicket& ticket, std::stop_token stop) {
  try {
    ticket.Job->Wait(std::move(stop));
    // Printed is set only when Wait returns normally. Each catch sets a different flag so the
    // caller can tell a cancel from a printer failure.
    ticket.Printed = true;
  } catch (const EPrintCancelled& error) {
    ticket.Cancelled = true;
    ticket.Error = ExceptionMessage(error);
  } catch (const EPrinterError& error) {
    ticket.PrinterFailed = true;
    ticket.Error = ExceptionMessage(error);
  } catch (const std::exception& error) {
    ticket.Error = ExceptionMessage(error);
  } catch (...) {
    ticket.Error =
        QStringLiteral("Printer \"%1\" failed for an unknown reason").arg(ticket.Station);
  }
}

}  // namespace

void WaitForTickets(std::vector<TPendingTicket*>& tickets, std::stop_token stop) {
  std::vector<TPendingTicket*> waiting;
  for (TPendingTicket* ticket : tickets) {
    // Tickets that were never submitted, already failed or already printed are skipped, so a
    // repeated call does not wait on them again.
    if (!ticket->Job || !ticket->Error.isEmpty() || ticket->Printed) continue;
    // A ticket complete on submission (a PDF file) needs no thread to wait on.
    if (ticket->Job->Done()) {
      WaitForOne(*ticket, stop);
      continue;
    }
    waiting.push_back(ticket);
  }
  if (waiting.empty()) return;
  QSemaphore finished;
  // Starts at 1 because index 0 is waited on by the calling thread below.
  for (size_t i = 1; i < waiting.size(); ++i) {
    TPendingTicket* ticket = waiting[i];
    SharedWorkerPool().start([ticket, stop, &finished] {
      WaitForOne(*ticket, stop);
      finished.release();
    });
  }
  WaitForOne(*waiting.front(), stop);
  // Blocks until each pool task has released once. The tasks hold a reference to the local
  // semaphore, so returning earlier would leave it dangling.
  finished.acquire(static_cast<int>(waiting.size() - 1));
}
