#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

#include "core/StopSwitch.h"
#include "engine/CycleScheduler.h"
#include "engine/OrderSchema.h"
#include "engine/OrderStatements.h"
#include "engine/OrderStep.h"
#include "engine/PrintGate.h"
#include "engine/TicketDispatcher.h"

class ILogSink;
class IReport;
class ITicketPrinter;
class IConnectionKeeper;
class IVoidStep;
class TAdoConnection;
class TPrintJournal;

// The print cycle, in parts: the scheduler says when a cycle runs (the first tick after the start,
// every sixth tick, and at once when the change probe saw the queue or the voids change), the
// gate whether this server may print (the database checked, the ledger writable, the outlet's
// claim held), and then the order step prints the outlet's queue and the void step the voids,
// every ticket through the cycle's one dispatcher (TTicketDispatcher), which the void step and
// reprints use too. A cycle makes sure the connection is open first, resolves the tickets an
// earlier run left without an outcome, and, hourly, forgets ledger entries of documents done for
// some days.
//
// Service control starts and stops the ticks (StartTimer/StopTimer); the scheduler's timer is off
// while a cycle runs and on again at its end, whatever happened. Lives on the service thread;
// only CancelPrinterWaits may be called from another thread.
class TPrintCycle : public QObject {
  Q_OBJECT

 public:
  struct TCollaborators {
    TAdoConnection& Connection;
    TOrderStatements& Statements;
    ILogSink& Log;
    IConnectionKeeper& Keeper;
    IVoidStep& VoidStep;
    IReport& Report;  // rep_Check
    ITicketPrinter& Printer;
    TPrintJournal& Journal;
    std::function<TOutletIdentity()> Outlet;
    // The LineKeyColumn setting; none: find the key in the catalog.
    std::function<QString()> LineKeyColumn = {};
    // The HandoverFolder setting (TPrintGate).
    std::function<QString()> HandoverFolder = {};
  };

  // `programFolder` is the folder whose Reports/en holds the kitchen template.
  TPrintCycle(TCollaborators collaborators, const QString& programFolder,
              QObject* parent = nullptr);

 private:
  // Declared before the parts below, which are made from them.
  TCollaborators FParts;
  TStopSwitch FStop;
  TTicketDispatcher FDispatcher;

 public:
  // When cycles run.
  TCycleScheduler Scheduler;
  // Whether this server may print now.
  TPrintGate Gate;
  // The outlet's queue.
  TOrderStep Orders;

  // One cycle: the connection, the gate, the tickets left by an earlier run, the orders, the
  // voids, the ledger's retention.
  void CheckAndPrint();

  // Service start: ticking, the first tick runs a cycle.
  void StartTimer();
  // Service stop: no more ticks, the progress back to zero, the outlet's claim given up.
  void StopTimer();
  // True when the last cycle found nothing queued and no void unnoted, and so read nothing more:
  // the kitchen's figures did not change.
  bool LastCycleQuiet() const { return FLastCycleQuiet; }
  // The length of one tick (1000 ms; shorter for scripted runs).
  void SetTickInterval(int milliseconds) { Scheduler.SetTickInterval(milliseconds); }

  // Gives up the printer waits of the cycle that runs (the jobs are cancelled and the order
  // rolled back) and keeps later orders of that cycle from starting. Thread-safe: Stop calls it
  // from the window's thread before its stop command reaches the service thread.
  void CancelPrinterWaits() { FStop.RequestStop(); }
  std::stop_token StopToken() const { return FStop.Token(); }

  // The service's one dispatcher, which the void step and reprints send their tickets through.
  TTicketDispatcher& Dispatcher() { return FDispatcher; }
  // What the last check of the database found (before the first cycle: nothing checked yet).
  const TOrderSchemaReport& Schema() const { return Gate.Schema(); }

 signals:
  // A cycle begins (before the connection is looked at): the moment to take changed settings.
  void CycleStarting();
  // The progress bar's position (0 to 5; above 5 shows a full bar).
  void ProgressChanged(int position);
  // A cycle has ended. `complete`: the connection was open and both steps ran to their end;
  // `changedRows`: it marked, deleted or noted at least one row.
  void CycleFinished(bool complete, bool changedRows);
  // A ticket printed (or failed) on a station's printer; for status displays.
  void TicketOutcome(const QString& station, bool printed, const QString& reason);
  // An order's tickets printed and its lines and queue row were committed; for status displays.
  void OrderPrinted(qint64 masterId);
  // The database was checked: what it lacks, one line each (empty when nothing).
  void SchemaChecked(const QStringList& problems);
  // The print journal became unusable (the reason) or usable again (empty): without it nothing
  // new prints.
  void JournalChecked(const QString& problem);
  // Another printing server holds the outlet (what to say), or none does any more (empty).
  void StandbyChanged(const QString& standby);

 private:
  // The queue's and the voids' state in one cheap statement (count and greatest key of each).
  QString ProbeQueue();
  // Removes journal entries some days old whose order or void is no longer pending.
  void ForgetOldTickets();
  // What the last cycle found pending: the orders queued, the voids unnoted (of any outlet).
  void PendingDocuments(QSet<qint64>& orders, QSet<qint64>& voids) const;

  // What the steps of the cycle that runs share: the dispatcher, its stop request and failed
  // printers.
  TCycleContext FContext;
  QElapsedTimer FForgotAt;
  bool FLastCycleQuiet = false;
};
