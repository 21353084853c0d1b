#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <functional>
#include <stop_token>

#include "engine/OutgoingTickets.h"
#include "engine/PrintJournal.h"

class ILogSink;
class ITicketPrinter;
class TTicketDispatcher;

// What the steps of one print cycle share: the dispatcher every ticket goes through, the stop
// request, the printers that failed in it, and where ticket outcomes go (the status displays).
struct TCycleContext {
  // The cycle's own (TPrintCycle::Dispatcher).
  TTicketDispatcher* Dispatcher = nullptr;
  std::stop_token Stop;
  // Printers that failed in this cycle, with their reasons: later tickets for them fail at once
  // instead of waiting again.
  QHash<QString, QString> FailedPrinters;
  // A ticket printed (true) or failed on a station's printer.
  std::function<void(const QString& station, bool printed, const QString& reason)> Outcome;
  // Proves that this program still holds the outlet's claim, before any ticket of a batch goes;
  // when it does not, nothing is sent and ClaimLost is set (the cycle ends there).
  std::function<bool()> ProveClaim;
  bool ClaimLost = false;
  // The first printing cycle after this server took the outlet over from another: documents
  // pending now that its ledger does not know print with the RESENT banner.
  bool TookOver = false;
  // The orders whose tickets are being sent, their lines to be marked once the tickets printed:
  // for each whose tickets all count as printed, the ledger notes in the settling write that its
  // lines are about to be marked (TMarking::Committing), and Committing lists those it noted.
  QSet<qint64> CommitOrders;
  QSet<qint64> Committing;
};

// What became of one ticket.
struct TTicketResult {
  enum class TState {
    // The printer confirmed it.
    Printed,
    // Sent again for an unconfirmed ticket and not confirmed either: it counts as printed, and
    // the operator is asked to check the printer.
    Flagged,
    // Bytes may be on paper, but the printer did not confirm it: sent again with the RESENT
    // banner in a later cycle (once when the printer took it whole).
    Unconfirmed,
    // The printer took part of it and not the rest: failed part-way, sent again with the
    // RESENT banner once the printer takes tickets again.
    CutOff,
    // Nothing of it left (the printer refused, failed before the first byte, or the template):
    // safe to send again.
    Failed,
    // The service is stopping; nothing of it left.
    Cancelled,
    // Not sent (TOutgoingTicket::Blocked, or its printer failed earlier in the cycle).
    NotSent,
  };
  TState State = TState::NotSent;
  QString Error;
  // The printer refused or failed it (not a template fault or a stop).
  bool PrinterFailed = false;
  // It was handed to its printer (laid out and submitted, whatever came of it).
  bool Sent = false;
  // What the printer noted about it (ITicketJob::Note).
  QString Note;
  // The journal entry recorded for it; 0 when none.
  qint64 EntryId = 0;

  bool CountsAsPrinted() const { return State == TState::Printed || State == TState::Flagged; }
};

// Sends every ticket the service prints (order tickets, void tickets, reprints) and resolves the
// tickets an earlier run left without a known outcome, with one state machine written to the
// journal before any byte leaves:
//
//   planned -> sending (noted) -> printed (confirmed by the printer)
//                              -> failed (nothing left: the note goes, safe to send again)
//                              -> cut off (the printer took part of it: sent again with
//                                 "*** RESENT - an earlier copy may be incomplete ***" at the
//                                 top once the printer takes tickets again)
//                              -> unconfirmed (taken whole, never confirmed: sent again once
//                                 with the banner; if that copy is not confirmed either it
//                                 counts as printed and the operator is told to check the
//                                 printer — flagged)
//
// A ticket whose outcome is never learned (the program was killed) is resolved at the next
// start: asked of the printer where it keeps jobs (CUPS); otherwise it goes again with the
// banner, however often that happens, and never counts as printed. Reprints are noted and
// recorded too, but never sent again by themselves. The print cycle owns the one dispatcher of
// the service and lends it to the void step and reprints; each hands it the printer its tickets
// go to (reprints have one of their own, whose waits a stop of the service does not end). Lives
// on the service thread.
class TTicketDispatcher {
 public:
  struct TCollaborators {
    TPrintJournal& Journal;
    ILogSink& Log;
  };

  explicit TTicketDispatcher(TCollaborators collaborators);

  // Why nothing is sent by a server whose claim on the outlet ended.
  static QString ClaimLostReason();
  // "Order #5 on Grill", "Void #3 on Bar".
  static QString TicketName(const TJournalEntry& entry);

  // Notes the tickets in the journal (one synced write for all of them), then sends them in
  // waves of at most one ticket per printer: each wave is laid out and submitted on this thread
  // and waited for together, so printers work side by side and none is asked for two tickets at
  // once. Before each later wave the claim is proven again; a printer that failed gets no further
  // ticket, and after a stop request nothing more goes. Then every outcome is settled in the
  // journal (one write). Answers one result per ticket, in order. Raises EMarjolaError when the
  // journal cannot note them (nothing was sent then) or settle them (the outcomes are held in
  // memory until it can; see TPrintJournal::Settle), and EDatabaseError when the claim could not
  // be proven for lack of the connection — after the outcomes went to the cycle.
  QList<TTicketResult> Send(ITicketPrinter& printer, QList<TOutgoingTicket>& tickets,
                            TCycleContext& cycle);

  // Resolves the tickets the journal holds as being sent by an earlier run (or a job that could
  // not be cancelled): printed ones are recorded, failed ones go (they print again as usual),
  // unconfirmed ones wait to be sent again with the banner, and those of a printer that cannot
  // be asked now stay, which holds their station's ticket of that document.
  void ResolveLeftTickets(ITicketPrinter& printer, TCycleContext& cycle);

 private:
  struct TBatch;
  // The steps of Send: which tickets go (not blocked, their printer not failed in this cycle);
  // noting them in the ledger before any byte leaves; the next wave (the first ticket left of
  // each printer that may still print); laying a wave out and handing it to its printers; the
  // printers' verdicts; settling them in the ledger (answers the ledger's error, if any); telling
  // the cycle which stations printed or failed.
  void Admit(TBatch& batch);
  void Note(TBatch& batch);
  QList<qsizetype> NextWave(TBatch& batch);
  void Submit(TBatch& batch, const QList<qsizetype>& wave);
  void Judge(TBatch& batch, const QList<qsizetype>& wave);
  QString Settle(TBatch& batch);
  void Tell(TBatch& batch);

  TCollaborators FParts;
  // Tickets of a printer that could not be asked, said once each rather than every cycle.
  QSet<QString> FSaidUncheckable;
};
