#pragma once

#include <QPair>
#include <QString>
#include <memory>

#include "engine/OrderStatements.h"

class TAdoConnection;

// One printing server per outlet: the service holds a claim on its outlet in the database for as
// long as it prints, so that a second program for the same outlet (an old and a new PC during a
// move, the packaged service beside a desktop program) stands by instead of printing every ticket
// again. The claim ends with its holder: stopped, killed or disconnected.
//
// PostgreSQL: a session advisory lock. SQL Server: an application lock owned by the session
// (sp_getapplock). The embedded database: an exclusive lock on a small file beside the database
// file, holding the holder's host and process. The holder's own session names the host and
// process (application_name on PostgreSQL), so that the one standing by can say who prints.
//
// Used on the thread that owns the connection.
class TOutletClaim {
 public:
  TOutletClaim();
  ~TOutletClaim();
  TOutletClaim(const TOutletClaim&) = delete;
  TOutletClaim& operator=(const TOutletClaim&) = delete;

  // Takes the claim, or keeps it when it is held on this connection already. False when another
  // program holds it; `holder` then says who ("HOST, PID") when the database can tell. Raises
  // EDatabaseError when the connection fails.
  // `ledger` names this program's ticket ledger; the embedded database's claim file keeps it, so
  // that the next holder can tell whether the tickets printed so far are in its own ledger.
  bool Hold(TAdoConnection& connection, const TOutletIdentity& outlet, QString& holder,
            const QString& ledger = {});
  // The ledger the claim file named when this program took the claim (the last holder's, or
  // this program's own from an earlier run); empty when none was named or the database keeps
  // no such file.
  QString PreviousLedger() const { return FPreviousLedger; }
  // The program the claim file named as its holder when this program took the claim ("HOST,
  // PID"); empty when none was named or the database keeps no such file.
  QString PreviousHolder() const { return FPreviousHolder; }
  // Proves, on the very session that holds it, that the claim is still this program's: a cheap
  // statement before every order's or void's tickets go, so that a server whose session was
  // ended (and whose claim another server may hold now) sends nothing more. False when it is
  // not held any more; raises EDatabaseError when the connection fails (which ends the claim).
  bool Prove(TAdoConnection& connection, const TOutletIdentity& outlet);
  // Gives the claim up (the service stops). The connection's own end gives it up too.
  void Release(TAdoConnection& connection);
  bool Held() const { return FHeldGeneration != 0; }

  // This program as the claim names it: "HOST, PID".
  static QString ThisProgram();

  // The claim as every printing server of the outlet names it, whatever its version: what looks
  // at a claim without taking it must use these. Its name, its 64-bit advisory-lock key (FNV-1a
  // of the name), the key's halves as pg_locks shows them (classid, objid), and the embedded
  // database's claim file.
  static QString ClaimName(const TOutletIdentity& outlet);
  static qint64 ClaimKey(const QString& name);
  static QPair<qint64, qint64> LockIds(qint64 key);
  static QString ClaimFile(const QString& database, const TOutletIdentity& outlet);

 private:
  // This claim as its sessions name themselves (application_name on PostgreSQL).
  QString Me() const;
  bool HoldFile(const TAdoConnection& connection, const TOutletIdentity& outlet, QString& holder,
                const QString& ledger);

  // Tells this claim's own earlier sessions from another program's.
  int FInstance = 0;
  quint64 FHeldGeneration = 0;
  int FLockFile = -1;
  QString FLockPath;
  QString FPreviousLedger;
  QString FPreviousHolder;
};
