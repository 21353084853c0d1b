#pragma once

#include <QString>
#include <stop_token>

#include "engine/OutgoingTickets.h"
#include "engine/PrintJournal.h"
#include "engine/TicketData.h"

class ILogSink;
class IReport;
class ITicketPrinter;
class TTicketDispatcher;

// Prints a ticket of the print journal again, for a ticket lost in the printer (a paper jam):
// the same template filled from what the journal kept, on the station's printer of today, with
// "*** REPRINT ***" at the top (the templates' Mem_Reprint object) and "Reprinting ..." in the
// log. The reprint is recorded in the journal too, and never counts as the station's original
// ticket. The ticket goes through the service's dispatcher (the print cycle's), on a printer of
// its own whose waits a stop of the service does not end. Lives on the service thread.
class TReprint {
 public:
  struct TCollaborators {
    IReport& KitchenReport;  // a report object of its own: its datasets are bound here
    IReport& VoidReport;
    ITicketPrinter& Printer;
    TPrintJournal& Journal;
    ILogSink& Log;
    TTicketDispatcher& Dispatcher;
  };

  // `programFolder` holds Reports/ with the templates.
  TReprint(TCollaborators collaborators, const QString& programFolder);

  // Prints the journal entry again; answers the reprint's own entry (Printed false and the
  // reason in Outcome when the printer failed). Raises EMarjolaError when there is no such
  // entry or it cannot be laid out.
  TJournalEntry ReprintEntry(qint64 entryId, std::stop_token stop = {});

  // The original tickets of an order printed again, on one station or all of them; answers the
  // reprints' entries. Raises EMarjolaError when the journal holds no ticket of the order there.
  QList<TJournalEntry> ReprintOrder(qint64 masterId, const QString& station,
                                    std::stop_token stop = {});

 private:
  // How a ticket of the journal is laid out again, from what the journal kept of it.
  OutgoingTickets::TLayout LayoutOf(const TJournalEntry& original);

  TCollaborators FParts;
  QString FKitchenTemplate;
  QString FVoidTemplate;
  TTicketDataSet FHeader;
  TTicketDataSet FLines;
};
