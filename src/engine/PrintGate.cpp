#include "engine/PrintGate.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSysInfo>

#include "core/Errors.h"
#include "core/LogSink.h"
#include "data/AdoConnection.h"
#include "engine/OutletHandover.h"
#include "engine/PrintJournal.h"

namespace {

// A server that takes the outlet's claim over from another waits this many cycles (a minute) before
// it prints: the other one's last ticket, sent before it learned that it lost the claim, has ended
// by then.
constexpr int KTakeoverWaitCycles = 10;

// While the database lacks something, it is checked again this often (a database administrator
// may be mending it).
constexpr qint64 KSchemaRecheckMs = 60 * 1000;

}  // namespace

TPrintGate::TPrintGate(TCollaborators collaborators, QObject* parent)
    : QObject(parent), FParts(std::move(collaborators)) {}

bool TPrintGate::MayPrint() {
  CheckSchemaIfDue();
  // No ledger or no claim on the outlet, no printing.
  return CheckLedger() && ClaimOutlet();
}

bool TPrintGate::ProveClaim() {
  return FClaim.Prove(FParts.Connection, FParts.Outlet());
}

void TPrintGate::ReleaseClaim(const QSet<qint64>& pendingOrders, const QSet<qint64>& pendingVoids) {
  HandOver(pendingOrders, pendingVoids);
  FClaim.Release(FParts.Connection);
}

void TPrintGate::CheckSchemaIfDue() {
  const bool first = FSchemaGeneration == 0;
  const bool newConnection = FSchemaGeneration != FParts.Connection.Generation();
  const bool recheck = !FSchema.Problems.isEmpty() && FSchemaCheckedAt.hasExpired(KSchemaRecheckMs);
  if (!newConnection && !recheck) return;
  TOrderSchemaReport report = OrderSchema::Check(
      FParts.Connection, FParts.LineKeyColumn ? FParts.LineKeyColumn() : QString());
  FSchemaGeneration = FParts.Connection.Generation();
  FSchemaCheckedAt.start();
  // Each finding is said once: at the first check, and when the database changed since.
  for (const QString& problem : std::as_const(report.Problems)) {
    if (!FSchema.Problems.contains(problem)) FParts.Log.WriteToLogFile(problem);
  }
  if (first || report.LineKeyNote != FSchema.LineKeyNote)
    FParts.Log.WriteToLogFile(report.LineKeyNote);
  if (!first && report.Problems.isEmpty() && !FSchema.Problems.isEmpty())
    FParts.Log.WriteToLogFile(QStringLiteral("The database now has everything the service uses"));
  FParts.Statements.UseLineKey(report.LineKey);
  FParts.Journal.SetOrigin(OrderSchema::DatabaseOrigin(FParts.Connection));
  FSchema = std::move(report);
  emit SchemaChecked(FSchema.Problems);
}

bool TPrintGate::CheckLedger() {
  const bool writable = FParts.Journal.CheckWritable();
  for (const QString& notice : FParts.Journal.TakeNotices()) FParts.Log.WriteToLogFile(notice);
  const QString problem = FParts.Journal.Problem();
  if (problem != FLedgerProblem) {
    if (!problem.isEmpty()) {
      FParts.Log.WriteToLogFile(problem + QStringLiteral("; nothing new prints until it can"));
    } else {
      FParts.Log.WriteToLogFile(
          QStringLiteral("The print journal can be written again; printing "
                         "resumes"));
    }
    FLedgerProblem = problem;
    emit LedgerChecked(problem);
  }
  return writable;
}

bool TPrintGate::ClaimOutlet() {
  QString holder;
  bool held = true;
  const bool heldBefore = FClaim.Held();
  const QString ledger = LedgerName();
  try {
    held = FClaim.Hold(FParts.Connection, FParts.Outlet(), holder, ledger);
    // Taken from a server whose tickets are in another ledger (the embedded database's claim
    // file says whose it was): as after standing by, that server may have printed what waits.
    if (held && !heldBefore && !FClaim.PreviousLedger().isEmpty() &&
        FClaim.PreviousLedger() != ledger)
      FWasStandingBy = true;
    // Handed over by a server that stopped with nothing on its way: nothing of it can still be
    // printing, and its ledger's tickets are in this one's now.
    if (held && !heldBefore && TakeHandover()) FWasStandingBy = false;
  } catch (const EDatabaseError&) {
    throw;
  } catch (const EMarjolaError& error) {
    // Said once: printing goes on as it would without the claim.
    if (error.Message() != FClaimProblem) {
      FParts.Log.WriteToLogFile(
          error.Message() +
          QStringLiteral("; a second printing server for this outlet would print too"));
    }
    FClaimProblem = error.Message();
  }
  if (held && FWasStandingBy) {
    // Taken over from another server, which may still be finishing a ticket it sent before it
    // lost the claim.
    FWasStandingBy = false;
    FTakeoverWait = KTakeoverWaitCycles;
  }
  QString standby;
  if (held && FTakeoverWait > 0) {
    standby = QStringLiteral(
                  "This printing server took the outlet over from another; it prints in %1 "
                  "cycles, when the other's last ticket has ended")
                  .arg(FTakeoverWait);
    if (--FTakeoverWait == 0) FTookOver = true;
    held = false;
  } else if (!held) {
    FWasStandingBy = true;
    FLastHolder = holder;
    standby = holder.isEmpty()
                  ? QStringLiteral("Another printing server prints for this outlet; standing by")
                  : QStringLiteral(
                        "Another printing server (%1) prints for this outlet; standing "
                        "by")
                        .arg(holder);
  }
  if (standby != FStandby) {
    FParts.Log.WriteToLogFile(standby.isEmpty()
                                  ? QStringLiteral("No other printing server prints for this "
                                                   "outlet any more; printing here")
                                  : standby);
    FStandby = standby;
    emit StandbyChanged(standby);
  }
  return held;
}

QString TPrintGate::LedgerName() const {
  return QSysInfo::machineHostName() + QLatin1Char(':') + FParts.Journal.FileName();
}

QString TPrintGate::HandoverFile() const {
  const QString claim = TOutletClaim::ClaimName(FParts.Outlet());
  if (FParts.Connection.Target().IsEmbedded()) {
    return TOutletHandover::FileIn(QFileInfo(FParts.Connection.Target().Source).absolutePath(),
                                   claim);
  }
  QString folder = FParts.HandoverFolder ? FParts.HandoverFolder().trimmed() : QString();
  if (folder.isEmpty() && !FParts.Journal.FileName().isEmpty())
    folder = QFileInfo(FParts.Journal.FileName()).absolutePath();
  return folder.isEmpty() ? QString() : TOutletHandover::FileIn(folder, claim);
}

void TPrintGate::HandOver(const QSet<qint64>& orders, const QSet<qint64>& voids) {
  // Only a server that prints here knows what it printed; standing by or waiting out a takeover
  // it has nothing to hand over.
  if (!FClaim.Held() || !FStandby.isEmpty() || !FLedgerProblem.isEmpty()) return;
  const QString file = HandoverFile();
  if (file.isEmpty()) return;
  try {
    TOutletHandover::TNote note;
    note.Claim = TOutletClaim::ClaimName(FParts.Outlet());
    note.Writer = TOutletClaim::ThisProgram();
    note.Ledger = LedgerName();
    note.Origin = FParts.Journal.Origin();
    note.WrittenAt = QDateTime::currentDateTime();
    note.Complete = !FParts.Journal.AnySubmitted();
    note.Tickets = FParts.Journal.TicketsToHandOver(orders, voids);
    // Said by the server that takes it: the stop's own lines stay as they are.
    TOutletHandover::Write(file, note);
  } catch (const EMarjolaError& error) {
    FParts.Log.WriteToLogFile(error.Message() +
                              QStringLiteral("; the next printing server prints what is pending "
                                             "with the RESENT banner"));
  }
}

bool TPrintGate::TakeHandover() {
  const QString file = HandoverFile();
  if (file.isEmpty()) return false;
  QString problem;
  const std::optional<TOutletHandover::TNote> note = TOutletHandover::Take(
      file, TOutletClaim::ClaimName(FParts.Outlet()), TOutletClaim::ThisProgram(), problem);
  if (!problem.isEmpty()) FParts.Log.WriteToLogFile(problem);
  if (!note) return false;
  // Tickets of another database are never this one's; this program's own are in its ledger.
  QList<TPrintJournal::THandedTicket> tickets;
  for (const TPrintJournal::THandedTicket& ticket : note->Tickets)
    if ((ticket.Entry.Origin.isEmpty() || ticket.Entry.Origin == FParts.Journal.Origin()) &&
        note->Ledger != LedgerName())
      tickets.append(ticket);
  try {
    FParts.Journal.TakeOverTickets(tickets);
  } catch (const EMarjolaError& error) {
    FParts.Log.WriteToLogFile(error.Message());
    return false;
  }
  FParts.Log.WriteToLogFile(
      QStringLiteral("The printing server %1 handed the outlet over with %2 tickets of what is "
                     "pending")
          .arg(note->Writer)
          .arg(tickets.size()));
  // Complete, and from the server that held the claim last (or from the only one there was):
  // nothing of it can still be on its way to a printer.
  const QString previous = !FLastHolder.isEmpty() ? FLastHolder : FClaim.PreviousHolder();
  return note->Complete && note->Origin == FParts.Journal.Origin() &&
         (previous.isEmpty() || previous == note->Writer);
}
