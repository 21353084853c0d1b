#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <memory>

#include "core/StopSwitch.h"
#include "printers/TicketPrinter.h"

// Prints tickets on CUPS queues, through the CUPS server that libcups is set to reach
// (CUPS_SERVER, else the client configuration).
//
// The station name chooses the queue: the queue whose name equals it exactly, else the one queue
// whose description (printer-info) equals it exactly. Nothing else is ever used: no default
// printer, no case-folded match, no guess when several queues share the description.
//
// A ticket is the prepared report's PDF on a custom medium 72 mm wide and as long as the ticket.
// Submit raises EPrinterError, naming the printer and the reason, when no queue matches or the
// queue is stopped or not accepting jobs (at once, without submitting anything) and when the job
// is refused. The job's Wait returns once CUPS reports the job completed, and raises when it is
// aborted or held, when its queue stopped under it (a backend that failed, under CUPS's default
// error policy) and when it has not completed within the time-out (counted from submission).
// A job that failed, timed out or was given up is cancelled first, so a retried order never
// prints twice later on. A job aborted or stopped while its backend was seen sending it to the
// printer (the job processing, the queue no longer connecting to its device) took part: the
// printer has part of the ticket and no more of it comes.
//
// Every request to the print server waits at most the time-out for an answer, and ends at once
// when the stop given at construction (Submit, Resume) or to Wait is requested. After a request
// the server did not answer, the printer takes the server for silent during one more time-out:
// Submit and Resume then fail at once, so the other stations of a cycle do not each wait again.
//
// Submit talks to the local print server only; a job's Wait blocks its thread for at most about
// the time-out and may run on any thread. The printer object itself keeps no state per job.
class TCupsPrinter final : public ITicketPrinter {
 public:
  static constexpr int DefaultJobTimeoutSeconds = 20;
  // The printable width of a kitchen ticket roll.
  static constexpr double TicketWidthMm = 72.0;

  // A time-out below one second falls back to the default. The time-out also bounds every request
  // to the print server; `stop` (optional) ends a submission or a look-up under way, and a job's
  // Wait ends with its own stop token.
  explicit TCupsPrinter(int jobTimeoutSeconds = DefaultJobTimeoutSeconds,
                        const TStopSwitch* stop = nullptr);

  std::unique_ptr<ITicketJob> Submit(const IReport& preparedReport,
                                     const QString& printerName) override;
  // A job's reference is its number on the queue ("cups-job:42"); CUPS keeps the state of
  // finished jobs, so a job can be looked up after a restart.
  std::unique_ptr<ITicketJob> Resume(const QString& printerName, const QString& reference) override;

  int JobTimeoutSeconds() const { return FJobTimeoutSeconds; }

  // The PWG media name for a ticket of the given length, e.g. "custom_72x150.5mm_72x150.5mm";
  // empty when the length is not positive.
  static QString MediaName(double lengthMm);

 private:
  std::unique_ptr<struct TCupsWait> NewWait() const;

  int FJobTimeoutSeconds;
  const TStopSwitch* FStop;
  // Until when (steady clock, ms) the print server is taken for silent after it did not answer.
  std::shared_ptr<std::atomic<qint64>> FSilentUntilMs = std::make_shared<std::atomic<qint64>>(0);
  std::chrono::milliseconds FPollInterval{100};
};
