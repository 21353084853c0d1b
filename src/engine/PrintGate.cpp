#include "engine/PrintGate.h"

#include <QSysInfo>

#include "core/Errors.h"
#include "core/LogSink.h"
#include "data/AdoConnection.h"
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

void TPrintGate::ReleaseClaim() {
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
  // This program's ledger as the claim file names it.
  const QString ledger = QSysInfo::machineHostName() + QLatin1Char(':') + FParts.Journal.FileName();
  try {
    held = FClaim.Hold(FParts.Connection, FParts.Outlet(), holder, ledger);
    // Taken from a server whose tickets are in another ledger (the embedded database's claim
    // file says whose it was): as after standing by, that server may have printed what waits.
    if (held && !heldBefore && !FClaim.PreviousLedger().isEmpty() &&
        FClaim.PreviousLedger() != ledger)
      FWasStandingBy = true;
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
