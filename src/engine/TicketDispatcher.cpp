#include "engine/TicketDispatcher.h"

#include "core/CrashPoint.h"
#include "core/Errors.h"
#include "core/LogSink.h"
#include "engine/TicketWaits.h"
#include "printers/TicketPrinter.h"
#include "report/ReportInterfaces.h"

namespace {

const QString KBannerObject = QStringLiteral("Mem_Reprint");

using TState = TTicketResult::TState;

}  // namespace

TTicketDispatcher::TTicketDispatcher(TCollaborators collaborators)
    : FParts(std::move(collaborators)) {}

QString TTicketDispatcher::ResentBanner() {
  return QStringLiteral("*** RESENT - an earlier copy may be incomplete ***");
}

void TTicketDispatcher::ShowBanner(IReport& report, const QString& text) {
  if (!report.HasObject(KBannerObject) || !report.IsTextObject(KBannerObject)) return;
  report.SetObjectText(KBannerObject, text);
  report.SetObjectVisible(KBannerObject, true);
}

QString TTicketDispatcher::TicketName(const TJournalEntry& entry) {
  return QStringLiteral("%1 #%2 on %3")
      .arg(entry.Kind == TTicketKind::Void ? QStringLiteral("Void") : QStringLiteral("Order"))
      .arg(entry.DocumentKey)
      .arg(entry.Station);
}

namespace {

// Why a ticket's outcome is not "printed" and not "nothing left".
enum class TDoubt {
  // The printer took every byte and never confirmed: it is on paper, or in the printer's hands.
  TakenSilent,
  // A print server took it and cannot tell a job that reached paper from one that waited for a
  // printer that was off.
  MayBeUnsent,
  // The printer provably took part of it and not the rest: it failed part-way.
  CutOff,
  // This program ended (killed, crashed, a power cut) before the printer's verdict came.
  ProgramEnded,
};

// Settles a ticket whose printer gave no verdict or a partial one. Only a copy that the printer
// took whole without confirming it may count as printed, and only the second such copy (the
// one with the RESENT banner), so that the kitchen never gets a third: a ticket cut off, one
// whose print server may not have sent it, or one whose verdict this program did not live to
// hear goes again, with the banner, as often as that happens, and never counts as printed.
TPrintJournal::TSettlement NotConfirmed(qint64 noteId, TJournalEntry entry, const QString& reason,
                                        ILogSink& log, TDoubt doubt) {
  TPrintJournal::TSettlement settlement;
  settlement.SubmittedId = noteId;
  settlement.Settles = entry.Resends;
  entry.Id = 0;
  entry.PrintedAt = QDateTime();
  // A copy sent again for an unconfirmed one; a copy with the banner for another reason is a
  // first copy of its own.
  const bool again = !entry.Resends.isEmpty();
  entry.Resent = entry.Resent || again;
  const QString name = TTicketDispatcher::TicketName(entry);
  if (doubt == TDoubt::TakenSilent && again) {
    entry.Printed = true;
    entry.Unconfirmed = false;
    entry.Outcome = TTicketDispatcher::FlaggedOutcome(reason);
    log.WriteToLogFile(QStringLiteral("%1: the copy sent again was not confirmed either (%2); it "
                                      "counts as printed, not confirmed — check the printer, and "
                                      "reprint it from the print history if the kitchen lacks it")
                           .arg(name, reason));
  } else {
    entry.Printed = false;
    entry.Unconfirmed = true;
    switch (doubt) {
      case TDoubt::TakenSilent:
        entry.Outcome = QStringLiteral("not confirmed: ") + reason;
        log.WriteToLogFile(QStringLiteral("%1: the printer took the ticket but did not confirm it "
                                          "(%2); it is sent again once, marked RESENT")
                               .arg(name, reason));
        break;
      case TDoubt::MayBeUnsent:
        if (again) {
          // A print server that confirms nothing would get a copy in every cycle: the order
          // waits for a sign of life from the printer instead.
          entry.Held = true;
          entry.Outcome = TTicketDispatcher::FlaggedOutcome(reason);
          log.WriteToLogFile(QStringLiteral("%1: the print server did not confirm the copy sent "
                                            "again either (%2); check the printer. The ticket "
                                            "waits until the printer confirms a ticket or a test "
                                            "print")
                                 .arg(name, reason));
          break;
        }
        entry.Outcome = QStringLiteral("not confirmed: ") + reason;
        log.WriteToLogFile(QStringLiteral("%1: the print server did not confirm the ticket (%2); "
                                          "it is sent again once, marked RESENT")
                               .arg(name, reason));
        break;
      case TDoubt::CutOff:
        entry.Outcome = QStringLiteral("cut off: ") + reason;
        log.WriteToLogFile(QStringLiteral("%1: the printer took only part of the ticket (%2); it "
                                          "goes again, marked RESENT, once the printer takes "
                                          "tickets again")
                               .arg(name, reason));
        break;
      case TDoubt::ProgramEnded:
        entry.Outcome = reason;
        log.WriteToLogFile(
            QStringLiteral("%1: %2; it goes again, marked RESENT").arg(name, reason));
        break;
    }
  }
  settlement.Entry = std::move(entry);
  return settlement;
}

TDoubt DoubtOf(const ITicketJob& job) {
  if (job.TookPart()) return TDoubt::CutOff;
  return job.MayBeUnsent() ? TDoubt::MayBeUnsent : TDoubt::TakenSilent;
}

}  // namespace

QString TTicketDispatcher::FlaggedOutcome(const QString& reason) {
  return QStringLiteral("not confirmed — check the printer (%1)").arg(reason);
}

QList<TTicketResult> TTicketDispatcher::Send(QList<TOutgoingTicket>& tickets,
                                             TCycleContext& cycle) {
  const qsizetype count = tickets.size();
  QList<TTicketResult> results(count);
  std::vector<TPendingTicket> pending(static_cast<size_t>(count));
  QList<const TJournalEntry*> intents;
  QList<qsizetype> sending;
  for (qsizetype i = 0; i < count; ++i) {
    const TOutgoingTicket& ticket = tickets[i];
    TTicketResult& result = results[i];
    pending[size_t(i)].Station = ticket.Entry.Station;
    if (!ticket.Blocked.isEmpty()) {
      result.Error = ticket.Blocked;
      continue;
    }
    if (!ticket.Entry.Reprint && cycle.FailedPrinters.contains(ticket.Entry.Station)) {
      result.Error = cycle.FailedPrinters.value(ticket.Entry.Station);
      result.PrinterFailed = true;
      continue;
    }
    intents << &ticket.Entry;
    sending << i;
  }
  if (sending.isEmpty()) return results;

  // Intent before bytes: when this write fails nothing is sent.
  CrashPoint("planned");
  const QList<qint64> notes = FParts.Journal.NoteSending(intents);
  CrashPoint("noted");
  QList<QPair<qint64, QString>> references;
  for (qsizetype k = 0; k < sending.size(); ++k) {
    const qsizetype i = sending[k];
    TPendingTicket& ticket = pending[size_t(i)];
    ticket.SubmittedId = notes[k];
    try {
      const IReport& report = tickets[i].Prepare(tickets[i].Entry);
      ticket.Job = FParts.Printer.Submit(report, ticket.Station);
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
  std::vector<TPendingTicket*> waiting;
  for (const qsizetype i : std::as_const(sending)) waiting.push_back(&pending[size_t(i)]);
  CrashPoint("submitted");
  WaitForTickets(waiting, cycle.Stop);
  CrashPoint("answered");

  QList<TPrintJournal::TSettlement> settlements;
  QList<qsizetype> settled;
  for (const qsizetype i : std::as_const(sending)) {
    TPendingTicket& ticket = pending[size_t(i)];
    TTicketResult& result = results[i];
    TJournalEntry entry = tickets[i].Entry;
    entry.PrintedAt = QDateTime();
    if (ticket.Job) result.Note = ticket.Job->Note();
    TPrintJournal::TSettlement settlement;
    settlement.SubmittedId = ticket.SubmittedId;
    if (ticket.Printed) {
      result.State = TState::Printed;
      entry.Printed = true;
      entry.Unconfirmed = false;
      entry.Resent = entry.Resent || !entry.Resends.isEmpty();
      entry.Outcome = entry.Resent ? QStringLiteral("printed (resent)") : QStringLiteral("printed");
      settlement.Settles = entry.Resends;
      settlement.Entry = entry;
      settlement.Confirmed = true;
    } else if (ticket.Job && (ticket.Job->MayStillPrint() || ticket.Job->TookPart())) {
      result.Error = ticket.Error;
      result.PrinterFailed = true;
      if (entry.Reprint) {
        result.State = TState::Unconfirmed;
        entry.Printed = false;
        entry.Outcome = ticket.Error + QStringLiteral("; part of it may have printed");
        settlement.Entry = entry;
      } else {
        const TDoubt doubt = DoubtOf(*ticket.Job);
        settlement = NotConfirmed(ticket.SubmittedId, entry, ticket.Error, FParts.Log, doubt);
        result.State = settlement.Entry->Printed ? TState::Flagged
                       : doubt == TDoubt::CutOff ? TState::CutOff
                                                 : TState::Unconfirmed;
      }
    } else {
      result.State = ticket.Cancelled ? TState::Cancelled : TState::Failed;
      result.Error = ticket.Error;
      result.PrinterFailed = ticket.PrinterFailed;
      // A failed reprint is kept for the history; a stop is no failure of the printer's.
      if (entry.Reprint && !ticket.Cancelled) {
        entry.Printed = false;
        entry.Outcome = ticket.Error;
        settlement.Entry = entry;
      }
    }
    settlements << settlement;
    settled << i;
  }
  QString journalError;
  try {
    FParts.Journal.Settle(settlements);
    CrashPoint("settled");
  } catch (const EMarjolaError& error) {
    journalError = error.Message();
  }
  for (qsizetype k = 0; k < settled.size(); ++k) {
    if (settlements[k].Entry) results[settled[k]].EntryId = settlements[k].Entry->Id;
  }

  for (qsizetype i = 0; i < count; ++i) {
    const TTicketResult& result = results[i];
    const QString& station = tickets[i].Entry.Station;
    if (tickets[i].Entry.Reprint) continue;
    if (result.State == TState::Printed) {
      if (cycle.Outcome) cycle.Outcome(station, true, QString());
    } else if (result.PrinterFailed && result.State != TState::NotSent) {
      if (result.State != TState::Flagged) cycle.FailedPrinters.insert(station, result.Error);
      if (cycle.Outcome) cycle.Outcome(station, false, result.Error);
    }
  }
  if (!journalError.isEmpty()) throw EMarjolaError(journalError);
  return results;
}

void TTicketDispatcher::ResolveLeftTickets(TCycleContext& cycle) {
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
      TJournalEntry entry = note.Entry;
      entry.PrintedAt = QDateTime();
      entry.Printed = false;
      entry.Outcome = QStringLiteral(
          "the program ended while it was being reprinted; it may not "
          "have printed");
      settlements.append({note.Id, entry, {}, false});
      continue;
    }
    if (note.Reference.isEmpty()) {
      // The printer keeps no jobs to ask about (or had not taken this one yet): whether any of
      // it reached paper is not known, so it never counts as printed.
      settlements << NotConfirmed(note.Id, note.Entry,
                                  QStringLiteral("the program ended while it was being sent"),
                                  FParts.Log, TDoubt::ProgramEnded);
      continue;
    }
    try {
      ticket.Job = FParts.Printer.Resume(note.Entry.Printer, note.Reference);
    } catch (const EPrinterError& error) {
      // Printing the ticket again could print it twice: the note stays for the next cycle.
      const QString line = QStringLiteral("%1: the ticket sent earlier cannot be checked now: %2")
                               .arg(name, ExceptionMessage(error));
      if (!FSaidUncheckable.contains(line)) FParts.Log.WriteToLogFile(line);
      FSaidUncheckable.insert(line);
      continue;
    }
    if (!ticket.Job) {
      settlements << NotConfirmed(note.Id, note.Entry,
                                  QStringLiteral("the printer no longer knows the job sent before "
                                                 "the program ended"),
                                  FParts.Log, TDoubt::ProgramEnded);
      continue;
    }
    waiting.push_back(&ticket);
  }
  WaitForTickets(waiting, cycle.Stop);
  for (qsizetype i = 0; i < notes.size(); ++i) {
    const TPendingTicket& ticket = pending[size_t(i)];
    if (!ticket.Job) continue;
    TJournalEntry entry = notes[i].Entry;
    entry.PrintedAt = QDateTime();
    if (ticket.Printed) {
      entry.Resent = entry.Resent || !entry.Resends.isEmpty();
      settlements.append({notes[i].Id, entry, entry.Resends, true});
      FParts.Log.WriteToLogFile(
          QStringLiteral("%1: the ticket sent earlier has printed").arg(TicketName(entry)));
    } else if (ticket.Job->MayStillPrint() || ticket.Job->TookPart()) {
      settlements << NotConfirmed(notes[i].Id, entry, ticket.Error, FParts.Log,
                                  DoubtOf(*ticket.Job));
    } else if (!ticket.Cancelled) {
      settlements.append({notes[i].Id, std::nullopt, {}, false});
      FParts.Log.WriteToLogFile(
          QStringLiteral("%1: the ticket sent earlier did not print (%2); it prints again")
              .arg(TicketName(entry), ticket.Error));
    }
  }
  FParts.Journal.Settle(settlements);
}
