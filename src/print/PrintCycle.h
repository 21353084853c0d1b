#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <functional>

#include "print/OrderStatements.h"
#include "print/TicketData.h"
#include "print/TicketWaits.h"

class ILogSink;
class IReport;
class ITicketPrinter;
class IConnectionKeeper;
class IVoidStep;
class TAdoConnection;
class TPrintJournal;

// The print cycle: a one-second timer counts ticks, and on the sixth tick one cycle runs with the
// timer off. A cycle makes sure the connection is open, prints every order in the outlet's queue
// (one kitchen ticket per station that prepares unprinted lines of the order, on the printer
// named like the station), marks the printed lines and deletes the order's queue row in one
// transaction per order, and then runs the void step.
//
// Every ticket prints once. The order's lines are read with their keys; a station's ticket lists
// only the lines the print journal does not hold for that station, and the journal records each
// ticket as soon as its printer confirmed it, before the commit. So when one station fails, the
// order stays queued and only that station prints in a later cycle; a line a terminal adds while
// the order prints stays unprinted and comes on a ticket of its own later. The tickets of one
// order print in parallel; a printer that failed is not waited for again in the same cycle.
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
  // Raises when the order could not be printed and committed; the transaction is rolled back.
  void ProcessOneOrder(qint64 MasterID, qint64 RTPID);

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
  std::stop_token StopToken() const { return FStop.Token(); }

  // The printers that failed in the cycle that runs, with their reasons: later orders and voids
  // of the cycle fail at once for those stations instead of waiting again.
  QHash<QString, QString>& FailedPrinters() { return FFailedPrinters; }
  // Writes a line only the first time it is asked to in a cycle.
  void LogOncePerCycle(const QString& line);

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

 private:
  struct TOrderLine {
    qint64 Key = 0;
    QString NamePL;
    QString NameSL;
    QString Remarks;
    int Quantity = 0;
  };
  struct TOrderLines {
    QSet<qint64> Keys;
    QHash<qint64, QList<TOrderLine>> ByStation;
  };
  struct TTicketPlan {
    QString Station;
    qint64 StationId = 0;
    QList<TOrderLine> Lines;
    QVector<QVector<QVariant>> Rows;
    // Why the station cannot print this order now; empty when it can.
    QString Blocked;
  };

  void SetProgress(int position);
  // Learns what became of the tickets that the journal noted as handed to a printer without a
  // known outcome (the program ended while waiting, or a job could not be cancelled): printed
  // ones are recorded, failed and forgotten ones will print again, and the notes of printers that
  // cannot be asked now stay, which holds their station's ticket of that order or void.
  void ResolveSubmittedTickets();
  TOrderLines ReadOrderLines(qint64 masterId, const TOutletIdentity& outlet);
  QList<TTicketPlan> PlanTickets(qint64 masterId, const TOrderLines& lines);
  // The station's rows reduced to the lines not printed yet, with their quantities.
  QVector<QVector<QVariant>> RowsFor(const QList<TOrderLine>& lines) const;
  void MarkPrinted(qint64 masterId, const TOrderLines& lines, const TOutletIdentity& outlet);

  TCollaborators FParts;
  TTicketDataSet FHeader;
  TTicketDataSet FLines;
  TStopSwitch FStop;
  QHash<QString, QString> FFailedPrinters;
  QSet<QString> FLoggedThisCycle;
  int FChangedRows = 0;
};
