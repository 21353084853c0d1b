#pragma once

#include <QString>
#include <memory>
#include <stop_token>

class IReport;

// A ticket handed to a printer, not yet confirmed. Wait blocks until the printer confirmed it,
// and may run on any thread (the print cycle waits for the jobs of one order on the program's
// worker pool, so an order takes as long as its slowest printer). Wait is called at most once.
class ITicketJob {
 public:
  virtual ~ITicketJob() = default;
  // Returns once the ticket printed. Raises EPrinterError naming the printer and the reason when
  // it did not. When `stop` is requested during the wait, the job is cancelled so that it cannot
  // print later and EPrintCancelled is raised, within about a second.
  virtual void Wait(std::stop_token stop) = 0;
  // True when the ticket was complete on submission: nothing is left to wait for.
  virtual bool Done() const { return false; }
  // A note by which a later run of the program can find the job again (Resume) when this run
  // ends before the job's outcome is known; empty when the printer keeps no jobs of its own.
  virtual QString Reference() const { return {}; }
  // After a Wait that raised: true when the job could not be cancelled and may still print, or
  // may have put part of the ticket on paper.
  virtual bool MayStillPrint() const { return false; }
  // With MayStillPrint: true when the printer cannot tell a ticket that reached paper from one
  // that never reached the printer (a print server whose job waited for a printer that was off
  // looks the same as one that was printing). Such a ticket is sent again, with the RESENT
  // banner, until it is confirmed; others are sent again once.
  virtual bool MayBeUnsent() const { return false; }
  // After a Wait that raised: true when the printer provably took part of the ticket and not the
  // rest (it stopped reading while bytes were left, the connection or the device write broke off,
  // the print server aborted the job while it was being sent). Nothing more of it will print, so
  // MayStillPrint is false: the ticket failed part-way, and goes again, with the RESENT banner,
  // once the printer takes bytes again. A ticket taken in full and never confirmed is not this.
  virtual bool TookPart() const { return false; }
  // Something the operator should know about how the ticket prints (characters the printer
  // cannot print), for one line of the log; empty when there is nothing.
  virtual QString Note() const { return {}; }
};

// Puts a prepared ticket on the printer that bears a station's name. Never prints on another
// printer than the one named.
class ITicketPrinter {
 public:
  virtual ~ITicketPrinter() = default;

  // Hands the prepared ticket to the printer and returns the job to wait for; the report may be
  // prepared anew as soon as this returns. Raises EPrinterError naming the printer and the reason
  // when the printer refuses at once (unknown, stopped, unreachable). Runs on the thread that
  // prepared the report, and should not wait for the printer itself.
  virtual std::unique_ptr<ITicketJob> Submit(const IReport& preparedReport,
                                             const QString& printerName) = 0;

  // The job that `reference` named when it was submitted to `printerName`, to learn its outcome:
  // its Wait returns when the ticket printed and raises when it failed or was cancelled (a job
  // still waiting is waited for, and cancelled after the time-out as usual). nullptr when the
  // printer no longer knows the job. Raises EPrinterError when the printer cannot be asked now.
  virtual std::unique_ptr<ITicketJob> Resume(const QString& printerName, const QString& reference) {
    Q_UNUSED(printerName);
    Q_UNUSED(reference);
    return nullptr;
  }

  // Submits and waits on the calling thread.
  void PrintTicket(const IReport& preparedReport, const QString& printerName,
                   std::stop_token stop = {}) {
    Submit(preparedReport, printerName)->Wait(std::move(stop));
  }
};

// A job that was complete when it was submitted (a file written, a ticket sent in full).
class TDoneTicketJob final : public ITicketJob {
 public:
  void Wait(std::stop_token) override {}
  bool Done() const override { return true; }
};
