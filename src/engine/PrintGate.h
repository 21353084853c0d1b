#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <utility>

#include "engine/OrderSchema.h"
#include "engine/OrderStatements.h"
#include "engine/OutletClaim.h"

class ILogSink;
class TAdoConnection;
class TPrintJournal;

// Whether this server may print now, asked as every cycle begins:
// - the database checked when the connection is new, and every minute while it lacks something
//   (OrderSchema::Check): the line key the statements use, what the database lacks (said once),
//   and the database the ledger's tickets belong to;
// - the ledger writable (no ledger, no printing; a change is said once);
// - the outlet's claim held (one printing server per outlet): a server that took the outlet over
//   from another waits out the other's last ticket before it prints, and the one standing by
//   says who prints.
// Lives on the service thread.
class TPrintGate : public QObject {
  Q_OBJECT

 public:
  struct TCollaborators {
    TAdoConnection& Connection;
    TOrderStatements& Statements;
    ILogSink& Log;
    TPrintJournal& Journal;
    std::function<TOutletIdentity()> Outlet;
    // The LineKeyColumn setting; none: find the key in the catalog.
    std::function<QString()> LineKeyColumn;
    // The HandoverFolder setting: where a database server's outlet is handed over from one
    // printing server to the next (TOutletHandover); none: the ledger's folder.
    std::function<QString()> HandoverFolder = {};
  };

  explicit TPrintGate(TCollaborators collaborators, QObject* parent = nullptr);

  // Checks the database when due, then the ledger and then the claim: true when this server may
  // print now. Raises only when the connection fails.
  bool MayPrint();
  // True once, for the first printing cycle after this server took the outlet over: what is
  // pending then may have printed at the other server.
  bool TakeOver() { return std::exchange(FTookOver, false); }
  // Proves, on the session that holds it, that the claim is still this server's
  // (TOutletClaim::Prove).
  bool ProveClaim();
  // The service stops: the tickets of the documents still pending go to the next holder of the
  // claim (TOutletHandover), and the claim is given up.
  void ReleaseClaim(const QSet<qint64>& pendingOrders, const QSet<qint64>& pendingVoids);

  // What the last check of the database found (before the first cycle: nothing checked yet).
  const TOrderSchemaReport& Schema() const { return FSchema; }

 signals:
  // The database was checked: what it lacks, one line each (empty when nothing).
  void SchemaChecked(const QStringList& problems);
  // The ledger became unusable (the reason) or usable again (empty).
  void LedgerChecked(const QString& problem);
  // Another printing server holds the outlet (what to say), or none does any more (empty).
  void StandbyChanged(const QString& standby);

 private:
  // Raises only when the connection fails.
  void CheckSchemaIfDue();
  bool CheckLedger();
  bool ClaimOutlet();
  // This program's ledger as the claim file and the hand-over name it: "HOST:PATH".
  QString LedgerName() const;
  // The file the outlet is handed over in (TOutletHandover); empty when there is none.
  QString HandoverFile() const;
  // Leaves the tickets of what is pending for the next holder of the claim.
  void HandOver(const QSet<qint64>& orders, const QSet<qint64>& voids);
  // Takes what the last holder left on the claim just taken; true when it stopped with nothing on
  // its way to a printer, so that no ticket of it can still be printing.
  bool TakeHandover();

  TCollaborators FParts;
  TOrderSchemaReport FSchema;
  quint64 FSchemaGeneration = 0;
  QElapsedTimer FSchemaCheckedAt;
  QString FLedgerProblem;
  TOutletClaim FClaim;
  // The server that held the claim while this one stood by, as the claim named it.
  QString FLastHolder;
  QString FStandby;
  QString FClaimProblem;
  // The claim was taken over from another server: cycles left to wait before printing, and
  // whether the next printing cycle is the first after the takeover.
  bool FWasStandingBy = false;
  int FTakeoverWait = 0;
  bool FTookOver = false;
};
