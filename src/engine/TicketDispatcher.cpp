#include "engine/TicketDispatcher.h"

#include <exception>

#include "core/CrashPoint.h"
#include "core/Errors.h"
#include "core/LogSink.h"
#include "engine/TicketState.h"
#include "engine/TicketWaits.h"
#include "printers/TicketPrinter.h"
#include "report/ReportInterfaces.h"

namespace {

using TState = TTicketResult::TState;

}  // namespace

TTicketDispatcher::TTicketDispatcher(TCollaborators collaborators)
    : FParts(std::move(collaborators)) {}

QString TTicketDispatcher::ClaimLostReason() {
  return QStringLiteral(
      "This printing server no longer holds the outlet's claim; it sends no more tickets");
}

QString TTicketDispatcher::TicketName(const TJournalEntry& entry) {
  return QStringLiteral("%1 #%2 on %3")
      .arg(entry.Kind == TTicketKind::Void ? QStringLiteral("Void") : QStringLiteral("Order"))
      .arg(entry.DocumentKey)
      .arg(entry.Station);
}

namespace {

using TVerdict = TicketState::TVerdict;

// The verdict of a printer whose job raised: took part of it, took it whole without a word, or a
// print server that cannot tell.
TVerdict VerdictOfFailed(const ITicketJob& job) {
  if (job.TookPart()) return TVerdict::CutOff;
  return job.MayBeUnsent() ? TVerdict::MayBeUnsent : TVerdict::TakenSilent;
}

TState ResultState(TicketState::TState state) {
  switch (state) {
    case TicketState::TState::Printed:
    case TicketState::TState::Reprinted:
      return TState::Printed;
    case TicketState::TState::Flagged:
      return TState::Flagged;
    case TicketState::TState::CutOff:
      return TState::CutOff;
    case TicketState::TState::ReprintFailed:
      return TState::Failed;
    default:
      return TState::Unconfirmed;
  }
}

// Moves a noted ticket to the state its verdict gives (TicketState::Settle) and says in the log
// what a state other than printed means for the kitchen.
TPrintJournal::TSettlement Settled(qint64 noteId, TJournalEntry entry, TVerdict verdict,
                                   const QString& reason, ILogSink& log) {
  TPrintJournal::TSettlement settlement;
  settlement.SubmittedId = noteId;
  settlement.Settles = entry.Resends;
  settlement.Confirmed = verdict == TVerdict::Confirmed;
  entry.Id = 0;
  entry.PrintedAt = QDateTime();
  const TicketState::TState state = TicketState::Settle(entry, verdict, reason);
  // What each state other than printed means for the kitchen; %1 is the ticket, %2 the reason.
  static const QHash<TicketState::TState, QString> says = {
      {TicketState::TState::Unconfirmed,
       QStringLiteral("%1: the printer took the ticket but did not confirm it (%2); it is sent "
                      "again once, marked RESENT")},
      {TicketState::TState::Flagged,
       QStringLiteral("%1: the copy sent again was not confirmed either (%2); it counts as "
                      "printed, not confirmed — check the printer, and reprint it from the print "
                      "history if the kitchen lacks it")},
      {TicketState::TState::Held,
       QStringLiteral("%1: the print server did not confirm the copy sent again either (%2); "
                      "check the printer. The ticket waits until the printer confirms a ticket or "
                      "a test print")},
      {TicketState::TState::CutOff,
       QStringLiteral("%1: the printer took only part of the ticket (%2); it goes again, marked "
                      "RESENT, once the printer takes tickets again")},
      {TicketState::TState::Lost, QStringLiteral("%1: %2; it goes again, marked RESENT")},
  };
  if (says.contains(state))
    log.WriteToLogFile(says.value(state).arg(TTicketDispatcher::TicketName(entry), reason));
  settlement.Entry = std::move(entry);
  return settlement;
}

}  // namespace

// The tickets of one Send on their way: what each is, its job, its result and its settlement.
struct TTicketDispatcher::TBatch {
  ITicketPrinter& Printer;
  QList<TOutgoingTicket>& Tickets;
  TCycleContext& Cycle;
  QList<TTicketResult> Results;
  std::vector<TPendingTicket> Pending;
  // The tickets noted in the ledger, by index, and those of them not sent yet.
  QList<qsizetype> Sending;
  QList<qsizetype> Left;
  // What the ledger records of each noted ticket, by index.
  QHash<qsizetype, TPrintJournal::TSettlement> Settlements;
  // The claim could not be proven before a later wave: raised once the rest is settled.
  std::exception_ptr ProofFailure;
};

QList<TTicketResult> TTicketDispatcher::Send(ITicketPrinter& printer,
                                             QList<TOutgoingTicket>& tickets,
                                             TCycleContext& cycle) {
  TBatch batch{printer,
               tickets,
               cycle,
               QList<TTicketResult>(tickets.size()),
               std::vector<TPendingTicket>(size_t(tickets.size())),
               {},
               {},
               {},
               {}};
  Admit(batch);
  if (batch.Sending.isEmpty()) return batch.Results;
  Note(batch);
  batch.Left = batch.Sending;
  for (QList<qsizetype> wave = NextWave(batch); !wave.isEmpty(); wave = NextWave(batch)) {
    Submit(batch, wave);
    std::vector<TPendingTicket*> waiting;
    for (const qsizetype i : std::as_const(wave)) waiting.push_back(&batch.Pending[size_t(i)]);
    CrashPoint("submitted");
    WaitForTickets(waiting, cycle.Stop);
    CrashPoint("answered");
    Judge(batch, wave);
  }
  const QString journalError = Settle(batch);
  Tell(batch);
  if (batch.ProofFailure) std::rethrow_exception(batch.ProofFailure);
  if (!journalError.isEmpty()) throw EMarjolaError(journalError);
  return batch.Results;
}

void TTicketDispatcher::Admit(TBatch& batch) {
  // A server that lost the outlet's claim sends nothing more: another may print it now.
  bool originals = false;
  for (const TOutgoingTicket& ticket : std::as_const(batch.Tickets))
    originals = originals || !ticket.Entry.Reprint;
  if (originals && !batch.Cycle.ClaimLost && batch.Cycle.ProveClaim && !batch.Cycle.ProveClaim())
    batch.Cycle.ClaimLost = true;
  for (qsizetype i = 0; i < batch.Tickets.size(); ++i) {
    if (batch.Cycle.ClaimLost && !batch.Tickets[i].Entry.Reprint) {
      batch.Results[i].Error = ClaimLostReason();
      continue;
    }
    const TOutgoingTicket& ticket = batch.Tickets[i];
    TTicketResult& result = batch.Results[i];
    batch.Pending[size_t(i)].Station = ticket.Entry.Station;
    if (!ticket.Blocked.isEmpty()) {
      result.Error = ticket.Blocked;
      continue;
    }
    if (!ticket.Entry.Reprint && batch.Cycle.FailedPrinters.contains(ticket.Entry.Station)) {
      result.Error = batch.Cycle.FailedPrinters.value(ticket.Entry.Station);
      result.PrinterFailed = true;
      continue;
    }
    batch.Sending << i;
  }
}

void TTicketDispatcher::Note(TBatch& batch) {
  QList<const TJournalEntry*> intents;
  for (const qsizetype i : std::as_const(batch.Sending)) intents << &batch.Tickets[i].Entry;
  // Intent before bytes: when this write fails nothing is sent.
  CrashPoint("planned");
  const QList<qint64> notes = FParts.Journal.NoteSending(intents);
  for (qsizetype k = 0; k < batch.Sending.size(); ++k)
    batch.Pending[size_t(batch.Sending[k])].SubmittedId = notes[k];
  CrashPoint("noted");
}

QList<qsizetype> TTicketDispatcher::NextWave(TBatch& batch) {
  QList<qsizetype> wave;
  if (batch.Left.isEmpty()) return wave;
  // The first wave goes on the proof Admit made; every later one proves the claim again.
  const bool first = batch.Left.size() == batch.Sending.size();
  bool proven = first;
  QSet<QString> printers;
  QList<qsizetype> left;
  for (const qsizetype i : std::as_const(batch.Left)) {
    const TJournalEntry& entry = batch.Tickets[i].Entry;
    if (printers.contains(entry.Station)) {
      left << i;
      continue;
    }
    TTicketResult& result = batch.Results[i];
    // Noted, and now not sent: its note goes when the batch is settled.
    const auto unsent = [&](const QString& error) {
      result.Error = error;
      batch.Settlements.insert(i, {batch.Pending[size_t(i)].SubmittedId, {}, {}, false});
    };
    if (!entry.Reprint && !proven && !batch.ProofFailure && !batch.Cycle.ClaimLost) {
      proven = true;
      try {
        if (batch.Cycle.ProveClaim && !batch.Cycle.ProveClaim()) batch.Cycle.ClaimLost = true;
      } catch (const std::exception&) {
        batch.ProofFailure = std::current_exception();
      }
    }
    if (!entry.Reprint && batch.ProofFailure) {
      unsent(QStringLiteral("The outlet's claim could not be proven; not sent"));
    } else if (!entry.Reprint && batch.Cycle.ClaimLost) {
      unsent(ClaimLostReason());
    } else if (batch.Cycle.Stop.stop_requested()) {
      unsent(QStringLiteral("Not sent: the service is stopping"));
      result.State = TState::Cancelled;
    } else if (!entry.Reprint && batch.Cycle.FailedPrinters.contains(entry.Station)) {
      unsent(batch.Cycle.FailedPrinters.value(entry.Station));
      result.PrinterFailed = true;
    } else {
      wave << i;
      printers.insert(entry.Station);
    }
  }
  batch.Left = left;
  return wave;
}

void TTicketDispatcher::Submit(TBatch& batch, const QList<qsizetype>& wave) {
  QList<QPair<qint64, QString>> references;
  for (const qsizetype i : wave) {
    TPendingTicket& ticket = batch.Pending[size_t(i)];
    batch.Results[i].Sent = true;
    try {
      const IReport& report = batch.Tickets[i].Prepare(batch.Tickets[i].Entry);
      ticket.Job = batch.Printer.Submit(report, ticket.Station);
      if (!ticket.Job->Done() && !ticket.Job->Reference().isEmpty())
        references.append({ticket.SubmittedId, ticket.Job->Reference()});
    } catch (const EPrinterError& error) {
      ticket.Error = ExceptionMessage(error);
      ticket.PrinterFailed = true;
    } catch (const std::exception& error) {
      ticket.Error = ExceptionMessage(error);
    }
  }
  try {
    FParts.Journal.NoteReferences(references);
  } catch (const EMarjolaError&) {
    // The notes stay without the printer's reference: should this run end before the outcome
    // is settled, the next one sends those tickets again with the banner instead of asking.
  }
}

void TTicketDispatcher::Judge(TBatch& batch, const QList<qsizetype>& wave) {
  for (const qsizetype i : wave) {
    TPendingTicket& ticket = batch.Pending[size_t(i)];
    TTicketResult& result = batch.Results[i];
    const TJournalEntry& entry = batch.Tickets[i].Entry;
    if (ticket.Job) result.Note = ticket.Job->Note();
    if (ticket.Printed) {
      batch.Settlements.insert(
          i, Settled(ticket.SubmittedId, entry, TVerdict::Confirmed, {}, FParts.Log));
      result.State = TState::Printed;
      continue;
    }
    result.Error = ticket.Error;
    if (ticket.Job && (ticket.Job->MayStillPrint() || ticket.Job->TookPart())) {
      result.PrinterFailed = true;
      const TPrintJournal::TSettlement settlement = Settled(
          ticket.SubmittedId, entry, VerdictOfFailed(*ticket.Job), ticket.Error, FParts.Log);
      result.State = ResultState(TicketState::Of(*settlement.Entry));
      batch.Settlements.insert(i, settlement);
    } else {
      result.State = ticket.Cancelled ? TState::Cancelled : TState::Failed;
      result.PrinterFailed = ticket.PrinterFailed;
      if (entry.Reprint && !ticket.Cancelled) {
        // A failed reprint is kept for the history; a stop is no failure of the printer's.
        batch.Settlements.insert(
            i, Settled(ticket.SubmittedId, entry, TVerdict::Failed, ticket.Error, FParts.Log));
      } else {
        // Nothing of it left: the note goes and the ticket is planned anew.
        batch.Settlements.insert(i, {ticket.SubmittedId, {}, {}, false});
      }
    }
    // A printer that failed gets no further ticket in this cycle; one that took a copy sent
    // again without confirming it (flagged) is not failing the next one.
    if (!entry.Reprint && result.PrinterFailed && result.State != TState::Flagged)
      batch.Cycle.FailedPrinters.insert(entry.Station, result.Error);
  }
}

QString TTicketDispatcher::Settle(TBatch& batch) {
  QList<TPrintJournal::TSettlement> settlements;
  for (const qsizetype i : std::as_const(batch.Sending)) settlements << batch.Settlements.value(i);
  // The orders whose tickets all count as printed: their lines are about to be marked.
  QList<TPrintJournal::TMarkingChange> markings;
  for (const qint64 order : std::as_const(batch.Cycle.CommitOrders)) {
    bool allPrinted = true;
    for (qsizetype i = 0; i < batch.Tickets.size(); ++i) {
      const TJournalEntry& entry = batch.Tickets[i].Entry;
      if (entry.Kind == TTicketKind::Order && entry.DocumentKey == order && !entry.Reprint)
        allPrinted = allPrinted && batch.Results[i].CountsAsPrinted();
    }
    if (allPrinted) {
      markings << TPrintJournal::TMarkingChange{order, TPrintJournal::TMarking::Open,
                                                TPrintJournal::TMarking::Committing};
    }
  }
  QString journalError;
  try {
    FParts.Journal.Settle(settlements, markings);
    for (const TPrintJournal::TMarkingChange& marking : std::as_const(markings))
      batch.Cycle.Committing.insert(marking.MasterId);
    CrashPoint("settled");
  } catch (const EMarjolaError& error) {
    journalError = error.Message();
  }
  for (qsizetype k = 0; k < batch.Sending.size(); ++k) {
    if (settlements[k].Entry) batch.Results[batch.Sending[k]].EntryId = settlements[k].Entry->Id;
  }
  return journalError;
}

void TTicketDispatcher::Tell(TBatch& batch) {
  for (qsizetype i = 0; i < batch.Tickets.size(); ++i) {
    const TTicketResult& result = batch.Results[i];
    const QString& station = batch.Tickets[i].Entry.Station;
    if (batch.Tickets[i].Entry.Reprint || !batch.Cycle.Outcome) continue;
    if (result.State == TState::Printed) {
      batch.Cycle.Outcome(station, true, QString());
    } else if (result.PrinterFailed && result.Sent) {
      batch.Cycle.Outcome(station, false, result.Error);
    }
  }
}

void TTicketDispatcher::ResolveLeftTickets(ITicketPrinter& printer, TCycleContext& cycle) {
  const QList<TSubmittedTicket> notes = FParts.Journal.Submitted();
  std::vector<TPendingTicket> pending(static_cast<size_t>(notes.size()));
  std::vector<TPendingTicket*> waiting;
  QList<TPrintJournal::TSettlement> settlements;
  for (qsizetype i = 0; i < notes.size(); ++i) {
    const TSubmittedTicket& note = notes[i];
    const QString name = TicketName(note.Entry);
    TPendingTicket& ticket = pending[size_t(i)];
    ticket.Station = note.Entry.Station;
    if (note.Entry.Reprint) {
      settlements << Settled(note.Id, note.Entry, TVerdict::ProgramEnded,
                             QStringLiteral("the program ended while it was being reprinted; it "
                                            "may not have printed"),
                             FParts.Log);
      continue;
    }
    if (note.Reference.isEmpty()) {
      // The printer keeps no jobs to ask about (or had not taken this one yet): whether any of
      // it reached paper is not known, so it never counts as printed.
      settlements << Settled(note.Id, note.Entry, TVerdict::ProgramEnded,
                             QStringLiteral("the program ended while it was being sent"),
                             FParts.Log);
      continue;
    }
    try {
      ticket.Job = printer.Resume(note.Entry.Printer, note.Reference);
    } catch (const EPrinterError& error) {
      // Printing the ticket again could print it twice: the note stays for the next cycle.
      const QString line = QStringLiteral("%1: the ticket sent earlier cannot be checked now: %2")
                               .arg(name, ExceptionMessage(error));
      if (!FSaidUncheckable.contains(line)) FParts.Log.WriteToLogFile(line);
      FSaidUncheckable.insert(line);
      continue;
    }
    if (!ticket.Job) {
      settlements << Settled(note.Id, note.Entry, TVerdict::ProgramEnded,
                             QStringLiteral("the printer no longer knows the job sent before the "
                                            "program ended"),
                             FParts.Log);
      continue;
    }
    waiting.push_back(&ticket);
  }
  WaitForTickets(waiting, cycle.Stop);
  for (qsizetype i = 0; i < notes.size(); ++i) {
    const TPendingTicket& ticket = pending[size_t(i)];
    if (!ticket.Job) continue;
    const TJournalEntry& entry = notes[i].Entry;
    if (ticket.Printed) {
      settlements << Settled(notes[i].Id, entry, TVerdict::Confirmed, {}, FParts.Log);
      FParts.Log.WriteToLogFile(
          QStringLiteral("%1: the ticket sent earlier has printed").arg(TicketName(entry)));
    } else if (ticket.Job->MayStillPrint() || ticket.Job->TookPart()) {
      settlements << Settled(notes[i].Id, entry, VerdictOfFailed(*ticket.Job), ticket.Error,
                             FParts.Log);
    } else if (!ticket.Cancelled) {
      TPrintJournal::TSettlement nothing;
      nothing.SubmittedId = notes[i].Id;
      settlements << nothing;
      FParts.Log.WriteToLogFile(
          QStringLiteral("%1: the ticket sent earlier did not print (%2); it prints again")
              .arg(TicketName(entry), ticket.Error));
    }
  }
  FParts.Journal.Settle(settlements);
}
