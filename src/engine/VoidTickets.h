#pragma once

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <functional>

#include "engine/OrderStatements.h"
#include "engine/PrintInterfaces.h"
#include "engine/PrintJournal.h"
#include "engine/TicketDispatcher.h"
#include "engine/VoidHelper.h"

class ILogSink;
class IReport;
class ITicketPrinter;
class TAdoConnection;
class TPrintJournal;

// The void step of the print cycle: for every item voided after it reached the kitchen, one void
// ticket on the printer of every station that prepares the item (sent through the dispatcher,
// with no database transaction open), then the void is marked noted in one short transaction. A
// station prints a void once: the print journal remembers it, so a failing station does not make
// the others print again, and a void of another outlet (which this outlet cannot mark noted)
// prints once per station however long it stays unnoted. A failing void is logged and retried
// next cycle for the stations still missing. Lives on the service thread.
class TVoidTickets final : public IVoidStep {
 public:
  struct TCollaborators {
    TAdoConnection& Connection;
    TOrderStatements& Statements;
    ILogSink& Log;
    IReport& Report;  // rep_Void
    ITicketPrinter& Printer;
    TPrintJournal& Journal;
    std::function<TOutletIdentity()> Outlet;
  };

  TVoidTickets(TCollaborators collaborators, const QString& programFolder);

  // Sends through the cycle's dispatcher (TCycleContext::Dispatcher), on the printer it was given.
  void ProcessVoidedItems(TCycleContext& cycle) override;
  // Works on the current row of VoidedQ; raises when the void could not be printed and marked.
  void ProcessOneVoidItem(TCycleContext& cycle);
  int VoidsNotedInLastRun() const override { return FNoted; }

  QString VoidTemplatePath() const { return FTemplatePath; }

  // What a void ticket is filled from, as the journal keeps it for reprints, and back.
  static QJsonObject ContentOf(const TVoidContext& context, const TVoidItem& item);
  static void FromContent(const QJsonObject& content, TVoidContext& context, TVoidItem& item);

 private:
  // The journal's tickets of the void on the station that were printed (or sent unconfirmed) for
  // the current void, not for another void of a restored database that reused its number.
  QList<TJournalEntry> TicketsForThisVoid(qint64 voidId, const QString& station) const;
  // The journal entry of the current void's ticket on a station.
  TJournalEntry EntryFor(qint64 voidId, const QString& station) const;

  TCollaborators FParts;
  QString FTemplatePath;
  TVoidContext FContext;
  TVoidItem FItem;
  int FNoted = 0;
  // Voids found printed everywhere already, reported once per run rather than every cycle.
  QSet<QPair<qint64, QString>> FReportedSkips;
  // Voids of other outlets, said once per run.
  QSet<qint64> FOtherOutlets;
  // Voids pending when this server took the outlet over from another.
  QSet<qint64> FTakeoverVoids;
};
