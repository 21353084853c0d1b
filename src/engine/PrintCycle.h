#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <functional>
#include <vector>

#include "core/StopSwitch.h"
#include "engine/OrderSchema.h"
#include "engine/OrderStatements.h"
#include "engine/OutletClaim.h"
#include "engine/TicketData.h"
#include "engine/TicketDispatcher.h"
#include "engine/TicketPlanner.h"

class ILogSink;
class IReport;
class ITicketPrinter;
class IConnectionKeeper;
class IVoidStep;
class TAdoConnection;
class TPrintJournal;

// The print cycle: a one-second timer counts ticks, and on the sixth tick one cycle runs with the
// timer off; the first cycle runs at the first tick after the start, and between cycles each
// tick asks the database one cheap question (ChangeProbeQ) and runs a cycle at once when the
// outlet's queue or the voids changed. A cycle makes sure the connection is open, prints every
// order in the outlet's queue (one kitchen ticket per station that prepares unprinted lines of the
// order, on the printer named like the station), marks the printed lines and deletes the order's
// queue row in one transaction per order, and then runs the void step.
//
// Every ticket prints once. A station's ticket lists its rows less what the print journal holds
// for the station from tickets that still stand for unmarked lines of the order (TicketPlanner),
// and every ticket goes through the dispatcher (TTicketDispatcher), which notes it in the journal
// before its bytes leave and settles it once the printer answered. The queue is printed in
// batches of orders (see KMaxBatchOrders): the orders of a batch are read and planned one after
// another, and their tickets go to the dispatcher together, so that the journal notes them in one
// synced write and settles them in another, and the printers work side by side. No database
// transaction is open while the printers work: after the tickets of an order printed, its lines
// are marked and its queue row deleted in one short transaction per order. So when one station
// fails, the order stays queued and only that station prints in a later cycle. Right before the
// lines are marked, the order is read again: lines a terminal added while it printed come on a
// ticket of their own, in the same order. With a line key (see TLineKey) only the lines read are
// marked; without one the order's lines are marked together. A printer that failed is not waited
// for again in the same cycle.
//
// When the connection is new the cycle first checks the database (OrderSchema::Check): the line
// key, and what the database lacks, said once; orders or voids that cannot work are not tried.
//
// Service control starts and stops the timer (StartTimer/StopTimer); the cycle re-enables it at
// the end of every cycle, whatever happened. Lives on the service thread; only
// CancelPrinterWaits may be called from another thread.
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
  };

  // `programFolder` is the folder whose Reports/en holds the kitchen template.
  TPrintCycle(TCollaborators collaborators, const QString& programFolder,
              QObject* parent = nullptr);

  QTimer Timer_Printing;
  int ElapsedSeconds = 0;
  int SecondsToFirePrintingTimer = 6;
  QString Report_Path;
  QString Report_PathAndName;

  void Timer_PrintingTimer();
  void CheckAndPrint();
  void ProcessPendingOrders();
  // Prints one order alone. Raises when the order could not be printed and committed; the
  // transaction is rolled back.
  void ProcessOneOrder(qint64 MasterID, qint64 RTPID);

  // The most orders one batch takes (at least 1); a batch also never gives one printer more than
  // KMaxBatchTicketsPerPrinter tickets. One order per batch prints the queue order by order.
  void SetBatchLimit(int orders) { FBatchLimit = std::max(orders, 1); }

  // Service start: counting from zero with the timer on.
  void StartTimer();
  // Service stop: timer off, counter and progress back to zero.
  void StopTimer();
  // The length of one tick (1000 ms; shorter for scripted runs).
  void SetTickInterval(int milliseconds) { Timer_Printing.setInterval(milliseconds); }

  // Gives up the printer waits of the cycle that runs (the jobs are cancelled and the order
  // rolled back) and keeps later orders of that cycle from starting. Thread-safe: Stop calls it
  // from the window's thread before its stop command reaches the service thread.
  void CancelPrinterWaits() { FStop.RequestStop(); }

  // The service's one dispatcher, which the void step and reprints send their tickets through.
  TTicketDispatcher& Dispatcher() { return FDispatcher; }
  std::stop_token StopToken() const { return FStop.Token(); }

  // Writes a line only the first time it is asked to in a cycle.
  void LogOncePerCycle(const QString& line);

  // What the last check of the database found (before the first cycle: nothing checked yet).
  const TOrderSchemaReport& Schema() const { return FSchema; }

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
  struct TTicketPlan {
    QString Station;
    qint64 StationId = 0;
    QVector<QVector<QVariant>> Rows;
    // Unconfirmed tickets of the station that this one carries again (with the RESENT banner).
    QList<qint64> Resends;
    // It carries lines that a ticket of uncertain standing carried: with the RESENT banner.
    bool Banner = false;
    // Why the station cannot print this order now; empty when it can.
    QString Blocked;
  };
  // One reading of an order: its unprinted lines (their keys, when the database has a line key,
  // and their content line by line: item, names, remarks and quantity) and the tickets they make.
  // The lines are marked only while both are what the tickets were made from.
  struct TOrderRead {
    QSet<qint64> Keys;
    QStringList Content;
    QList<TTicketPlan> Plans;
  };
  enum class TStage { Printing, Left, Again, Marked, Failed };
  // One order on its way through the cycle: read and planned, its tickets sent with the other
  // orders of its batch, then its lines marked (again with a ticket of what changed meanwhile).
  struct TOrderWork {
    qint64 MasterId = 0;
    qint64 RtpId = 0;
    TOutletIdentity Outlet;
    // Its header as read, which every ticket of the order carries, and the lines' columns.
    QList<TColumnSpec> HeaderColumns;
    QVector<QVector<QVariant>> HeaderRows;
    int HeaderRow = 0;
    QByteArray HeaderText;
    QList<TColumnSpec> LineColumns;
    TOrderRead Read;
    int Round = 1;
    // The rows are what changed while the order's earlier tickets printed.
    bool Edited = false;
    // The line keys of every reading, marked together; whether any reading found lines.
    QSet<qint64> Covered;
    bool AnyLines = false;
    // What became of the tickets of the last reading, one per plan; whether the ledger noted that
    // the order's lines are about to be marked.
    QList<TTicketResult> Results;
    bool Committing = false;
    // Where the order is: its tickets printing; left after a stop; due for another round (its
    // lines changed while it printed); marked; failed (why).
    TStage Stage = TStage::Printing;
    std::exception_ptr Failure;
    // Its lines changed while it printed (a last round marks the lines read and keeps the queue
    // row); queue rows its marking deleted.
    bool Changed = false;
    int Deleted = 0;
  };

  void SetProgress(int position);
  // The queue's and the voids' state in one cheap statement (count and greatest key of each).
  QString ProbeQueue();
  // True when the probe answers otherwise than at the start of the last cycle.
  bool QueueChanged();
  // Checks the database when the connection is new, and again every minute while it lacks
  // something. Raises only when the connection fails.
  void CheckSchemaIfDue();
  // No journal, no printing: true when the journal takes writes; a change is said once.
  bool CheckJournal();
  // One printing server per outlet: true when this one holds the outlet's claim.
  bool ClaimOutlet();
  // Removes journal entries some days old whose order or void is no longer pending.
  void ForgetOldTickets();
  // Reads the order until its lines hold still between the first and last statement (a server's
  // read committed isolation lets a terminal's line appear in between).
  TOrderRead ReadOrder(qint64 masterId, qint64 rtpId, const TOutletIdentity& outlet,
                       bool firstRound);
  // The order's unprinted lines as keys and content; equal when nothing changed.
  void ReadLineMarks(qint64 masterId, const TOutletIdentity& outlet, TOrderRead& read);
  void ReadLineContent(qint64 masterId, TOrderRead& read);
  bool LinesChanged(const TOrderRead& read, qint64 masterId, const TOutletIdentity& outlet);
  QList<TTicketPlan> PlanTickets(qint64 masterId, qint64 rtpId, const TOrderRead& read,
                                 bool firstRound);
  // What the database says now about the order's unprinted lines, for the planner.
  TicketPlanner::TOrderNow OrderNow(qint64 rtpId, qint64 masterId, const TOrderRead& read) const;
  // The journal's tickets of the order on the station whose lines were not marked since.
  QList<TicketPlanner::TEarlierTicket> EarlierTickets(qint64 masterId, const QString& station);
  // True when a journaled ticket's header is the order's now (not an order of a restored or
  // other database that reused its number).
  bool SameOrder(const QJsonObject& content) const;
  // Reads the order's header and lines and plans its tickets (nothing is sent yet).
  TOrderWork StartOrder(qint64 masterId, qint64 rtpId);
  // Puts the order's header back where the report and the planner read it.
  void RestoreHeader(const TOrderWork& work);
  // Sends the tickets of the orders' last readings together (TTicketDispatcher::Send) and hands
  // each order its results.
  void SendOrders(const std::vector<TOrderWork*>& orders);
  // The planned tickets of an order, laid out from its header and rows when they go. When `Edited`
  // the ticket says at the top what changed.
  void AppendTickets(TOrderWork& work, QList<TOutgoingTicket>& tickets);
  // Prints a batch of orders read in this cycle: their tickets together, their marking in one
  // transaction, further rounds for orders that changed meanwhile; an order that fails is said
  // in the log and stays queued.
  void PrintBatch(std::vector<TOrderWork>& batch);
  // Says in the log how the order's tickets went; raises when any of them did not print.
  void CheckResults(const TOrderWork& work);
  // Marks the lines of the orders whose tickets printed and deletes their queue rows in one
  // short transaction, leaving out orders whose lines changed while they printed (Again, or
  // Failed on the last round without a line key). A failing transaction fails them all.
  void MarkOrders(const std::vector<TOrderWork*>& orders);
  // The transaction's statements and its commit (begun by MarkOrders); raises when any fails.
  void CommitMarks(const std::vector<TOrderWork*>& orders);
  // Notes in the ledger that orders whose marking was noted as under way and that were not
  // marked are open again (one write; a failure is said in the log).
  void Reopen(const std::vector<TOrderWork*>& orders);
  // The rounds of an order whose lines changed while it printed, alone; raises when it fails.
  void FurtherRounds(TOrderWork& work);
  // Said in the log; raises when the connection is gone, which ends the cycle.
  void OrderFailed(qint64 masterId, const std::exception& error);
  // "*** CHANGED: 5 x Mixed Grill, EXTRA SPICY ***"
  QString ChangedBanner(const QVector<QVector<QVariant>>& rows) const;
  void MarkPrinted(qint64 masterId, const QSet<qint64>& keys, const TOutletIdentity& outlet);

  TCollaborators FParts;
  TTicketDataSet FHeader;
  TTicketDataSet FLines;
  TStopSwitch FStop;
  TTicketDispatcher FDispatcher;
  // What the steps of the cycle that runs share: its stop request and failed printers.
  TCycleContext FContext;
  QSet<QString> FLoggedThisCycle;
  int FChangedRows = 0;
  TOrderSchemaReport FSchema;
  QString FJournalProblem;
  TOutletClaim FClaim;
  QString FStandby;
  QString FClaimProblem;
  // The probe's answer at the start of the last cycle that printed here; empty: not probing.
  QString FProbed;
  // The claim was taken over from another server: cycles left to wait before printing, and
  // whether the next printing cycle is the first after the takeover.
  bool FWasStandingBy = false;
  int FTakeoverWait = 0;
  bool FTookOver = false;
  // Orders pending at the takeover whose tickets this server's ledger does not know.
  QSet<qint64> FTakeoverOrders;
  QElapsedTimer FForgotAt;
  quint64 FSchemaGeneration = 0;
  QElapsedTimer FSchemaCheckedAt;
  // The queue rows of each order in this cycle's queue: a ticket printed for one of them still
  // stands for the order's unmarked lines when the database has no line key.
  QHash<qint64, QSet<qint64>> FQueuedRows;
  // Menu items mapped to stations the kitchen does not have, read once per cycle: item, station.
  QMultiHash<qint64, qint64> FDanglingStations;
  int FBatchLimit;
};
