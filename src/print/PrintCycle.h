#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

#include "print/OrderStatements.h"
#include "print/StatementDataSet.h"

class ILogSink;
class IReport;
class ITicketPrinter;
class IConnectionKeeper;
class IVoidStep;
class TAdoConnection;

// The print cycle: a one-second timer counts ticks, and on the sixth tick one cycle runs with the
// timer off. A cycle makes sure the connection is open, prints every order in the outlet's queue
// (one kitchen ticket per station that prepares unprinted lines of the order, on the printer
// named like the station), marks the order's lines printed and deletes its queue row in one
// transaction per order, and then runs the void step. A failing order is rolled back and stays
// queued for the next cycle; the other orders go on.
//
// Service control starts and stops the timer (StartTimer/StopTimer); the cycle re-enables it at
// the end of every cycle, whatever happened. User-interface thread only.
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
    std::function<TOutletIdentity()> Outlet;
  };

  // `programFolder` is the folder of the executable; the kitchen template lies in
  // Reports/en beside it.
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
  void PrintThis(qint64 Master_ID);

  // Service start: counting from zero with the timer on.
  void StartTimer();
  // Service stop: timer off, counter and progress back to zero.
  void StopTimer();
  // The length of one tick (1000 ms; shorter for scripted runs).
  void SetTickInterval(int milliseconds) { Timer_Printing.setInterval(milliseconds); }

 signals:
  // The progress bar's position (0 to 5; above 5 shows a full bar).
  void ProgressChanged(int position);
  // A cycle has ended. `complete`: the connection was open and both steps ran to their end;
  // `changedRows`: it marked, deleted or noted at least one row.
  void CycleFinished(bool complete, bool changedRows);

 private:
  void SetProgress(int position);

  TCollaborators F;
  TStatementDataSet FMasterDataSet;
  TStatementDataSet FLinesDataSet;
  int FChangedRows = 0;
};
