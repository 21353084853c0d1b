#pragma once

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <exception>
#include <functional>
#include <vector>

#include "engine/OrderStatements.h"
#include "engine/TicketData.h"
#include "engine/TicketDispatcher.h"
#include "engine/TicketPlanner.h"

class ILogSink;
class IReport;
class ITicketPrinter;
class IConnectionKeeper;
class TAdoConnection;
class TPrintJournal;

// The order step of the print cycle: every order in the outlet's queue gets one kitchen ticket
// per station that prepares unprinted lines of it, on the printer named like the station; then
// its lines are marked printed and its queue row deleted.
//
// A station's ticket lists its rows less what the print journal holds for the station from
// tickets that still stand for unmarked lines of the order (TicketPlanner). The queue is printed
// in batches of orders (at most 64, and 8 tickets for one printer): the orders of a batch are
// read and planned one after another, their tickets go to the cycle's dispatcher together (the
// journal notes them in one synced write and settles them in another, the printers take them in
// waves, side by side), and the lines of the orders whose tickets all printed are marked and their
// queue rows deleted in one short transaction. No transaction is open while the printers work.
// When one station fails, the order stays queued and only that station prints in a later cycle.
// Right before the lines are marked, each order is read again: lines a terminal added, edited or
// swapped while it printed come on a ticket of their own, in further rounds of the order alone.
// With a line key (see TLineKey) only the lines read are marked; without one the order's lines
// are marked together. An order queued twice waits for the next batch, and is planned against
// what the first printed. Lives on the service thread.
class TOrderStep : public QObject {
  Q_OBJECT

 public:
  struct TCollaborators {
    TAdoConnection& Connection;
    TOrderStatements& Statements;
    ILogSink& Log;
    IConnectionKeeper& Keeper;
    IReport& Report;  // rep_Check: its datasets are bound here
    ITicketPrinter& Printer;
    TPrintJournal& Journal;
    std::function<TOutletIdentity()> Outlet;
  };

  // `programFolder` is the folder whose Reports/en holds the kitchen template.
  TOrderStep(TCollaborators collaborators, const QString& programFolder, QObject* parent = nullptr);

  // Prints the outlet's queue, sending through the cycle's dispatcher; an order that fails is
  // said in the log and stays queued. Raises when the queue cannot be read or the connection is
  // gone.
  void ProcessPendingOrders(TCycleContext& cycle);
  // Prints one order alone. Raises when the order could not be printed and committed.
  void ProcessOneOrder(qint64 MasterID, qint64 RTPID, TCycleContext& cycle);

  // The most orders one batch takes (at least 1); a batch also never gives one printer more than
  // 8 tickets. One order per batch prints the queue order by order.
  void SetBatchLimit(int orders) { FBatchLimit = std::max(orders, 1); }
  // Orders the last run marked or dequeued.
  int OrdersChangedInLastRun() const { return FChangedRows; }
  // The queue rows of each order the last run read: pending, whatever their tickets' age.
  const QHash<qint64, QSet<qint64>>& QueuedRows() const { return FQueuedRows; }
  // A cycle found nothing queued without reading the queue: nothing is pending.
  void ForgetQueue() { FQueuedRows.clear(); }

 signals:
  // An order's tickets printed and its lines and queue row were committed.
  void OrderPrinted(qint64 masterId);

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

  // Writes a line only the first time it is asked to in a run.
  void LogOncePerCycle(const QString& line);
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
  // The order, as it is now, printed on the station from a database that is not the one open now
  // (a database file replaced by a backup of itself): it prints again, with the RESENT banner.
  bool PrintedFromAnotherDatabase(qint64 masterId, const QString& station) const;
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
  QString FKitchenTemplate;
  TTicketDataSet FHeader;
  TTicketDataSet FLines;
  // The cycle that runs: its dispatcher, stop request and failed printers.
  TCycleContext* FCycle = nullptr;
  QSet<QString> FLoggedThisCycle;
  int FChangedRows = 0;
  // Orders pending at the takeover whose tickets this server's ledger does not know.
  QSet<qint64> FTakeoverOrders;
  // The queue rows of each order in this cycle's queue: a ticket printed for one of them still
  // stands for the order's unmarked lines when the database has no line key.
  QHash<qint64, QSet<qint64>> FQueuedRows;
  // Menu items mapped to stations the kitchen does not have, read once per cycle: item, station.
  QMultiHash<qint64, qint64> FDanglingStations;
  int FBatchLimit;
};
