#pragma once

#include <QString>
#include <functional>

#include "print/OrderStatements.h"
#include "print/PrintInterfaces.h"
#include "print/VoidHelper.h"

class ILogSink;
class IReport;
class ITicketPrinter;
class TAdoConnection;

// The void step of the print cycle: for every item voided after it reached the kitchen, one void
// ticket on the printer of every station that prepares the item, then the void is marked noted,
// in one transaction per void. A failing void is rolled back, logged and retried next cycle.
// User-interface thread only.
class TVoidTickets final : public IVoidStep {
 public:
  struct TCollaborators {
    TAdoConnection& Connection;
    TOrderStatements& Statements;
    ILogSink& Log;
    IReport& Report;  // rep_Void
    ITicketPrinter& Printer;
    std::function<TOutletIdentity()> Outlet;
  };

  TVoidTickets(TCollaborators collaborators, const QString& programFolder);

  void ProcessVoidedItems() override;
  // Works on the current row of VoidedQ; raises when the void could not be printed and marked.
  void ProcessOneVoidItem();
  int VoidsNotedInLastRun() const override { return FNoted; }

  QString VoidTemplatePath() const { return FTemplatePath; }

 private:
  TCollaborators F;
  QString FTemplatePath;
  TVoidContext FContext;
  TVoidItem FItem;
  int FNoted = 0;
};
