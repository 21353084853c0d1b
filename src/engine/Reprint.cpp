/*
 * Prints a journal entry again and reads back the entry the dispatcher records for it.
 * ReprintEntry finds the original, and LayoutOf picks the void or kitchen report and template with
 * a fill routine built from the stored content. ReprintEntry prepares that report once, then sends
 * the single ticket through the dispatcher and looks up the entry recorded for it. ReprintOrder
 * runs ReprintEntry for each original ticket of an order. The kitchen fill writes into the FHeader
 * and FLines members bound to the kitchen report, so successive kitchen reprints share those two
 * datasets.
 */
#include "engine/Reprint.h"

#include "core/Errors.h"
#include "core/LogSink.h"
#include "engine/OutgoingTickets.h"
#include "engine/TicketDispatcher.h"
#include "engine/VoidHelper.h"
#include "engine/VoidTickets.h"
#include "printers/TicketPrinter.h"
#include "report/ReportInterfaces.h"

namespace {

// Name used in log lines and errors: a void entry with key 42 gives "Void #42", and every other
// kind reads "Order #…".
QString DocumentName(const TJournalEntry& entry) {
  return QStringLiteral("%1 #%2")
      .arg(entry.Kind == TTicketKind::Void ? QStringLiteral("Void") : QStringLiteral("Order"))
      .arg(entry.DocumentKey);
}

}  // namespace

TReprint::TReprint(TCollaborators collaborators, const QString& programFolder)
    : FParts(std::move(collaborators)),
      FHeader(QStringLiteral("repDS_OrdersMaster")),
      FLines(QStringLiteral("repDS_KitchenOrders")) {
  QString folder = programFolder;
  // A folder already ending in '/' is kept as is; "C:/App" becomes "C:/App/".
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  FKitchenTemplate = OutgoingTickets::KitchenTemplate(folder);
  FVoidTemplate = OutgoingTickets::VoidTemplate(folder);
  // Bound once here, so later fills only replace the datasets' content and the kitchen report
  // keeps reading these same two objects.
  FParts.KitchenReport.BindDataSet(&FHeader);
  FParts.KitchenReport.BindDataSet(&FLines);
}

OutgoingTickets::TLayout TReprint::LayoutOf(const TJournalEntry& original) {
  OutgoingTickets::TLayout layout;
  layout.Mode = TLoadMode::Strict;
  if (original.Kind == TTicketKind::Void) {
    layout.Report = &FParts.VoidReport;
    layout.Template = FVoidTemplate;
    // The content is captured by value, so the fill does not depend on the journal entry outliving
    // the layout; it rebuilds the void context and one item and fills the template with that
    // single item.
    layout.Fill = [content = original.Content](IReport& report) {
      TVoidContext context;
      TVoidItem item;
      TVoidTickets::FromContent(content, context, item);
      VoidHelper::FillVoidTemplate(report, context, {item}, false);
    };
  } else {
    layout.Report = &FParts.KitchenReport;
    layout.Template = FKitchenTemplate;
    // Captures this because the fill writes the member datasets, which the kitchen report reads
    // through the binding made in the constructor; the report argument is therefore unused. A
    // missing "header" or "lines" key yields an empty object, which FromJson reads as no columns
    // and no rows.
    layout.Fill = [this, content = original.Content](IReport&) {
      FHeader.FromJson(content.value(QStringLiteral("header")).toObject());
      FLines.FromJson(content.value(QStringLiteral("lines")).toObject());
    };
  }
  return layout;
}

TJournalEntry TReprint::ReprintEntry(qint64 entryId, std::stop_token stop) {
  const std::optional<TJournalEntry> original = FParts.Journal.Find(entryId);
  if (!original) {
    throw EMarjolaError(QStringLiteral("The print history holds no ticket %1").arg(entryId));
  }
  TOutgoingTicket ticket =
      OutgoingTickets::Ticket(OutgoingTickets::ReprintEntry(*original), LayoutOf(*original));
  // Laid out before anything is noted, so that a template fault raises as it always did.
  const IReport& report = ticket.Prepare(ticket.Entry);
  // The dispatcher gets the report already prepared above instead of filling the template a second
  // time; the lambda only holds a reference to it.
  ticket.Prepare = [&report](const TJournalEntry&) -> const IReport& { return report; };
  QList<TOutgoingTicket> tickets{ticket};
  TCycleContext context;
  context.Dispatcher = &FParts.Dispatcher;
  context.Stop = std::move(stop);
  // Only one ticket is sent, so first() is its result. Cancelled becomes EPrintCancelled; any
  // other outcome is read from the entry the dispatcher recorded.
  const TTicketResult result = FParts.Dispatcher.Send(FParts.Printer, tickets, context).first();
  if (result.State == TTicketResult::TState::Cancelled) throw EPrintCancelled(result.Error);
  // The dispatcher recorded the reprint with its outcome.
  const std::optional<TJournalEntry> reprint = FParts.Journal.Find(result.EntryId);
  if (!reprint) {
    throw EMarjolaError(
        QStringLiteral("The reprint of %1 was not recorded").arg(DocumentName(*original)));
  }
  // A failed print is not an exception: it is logged, and the caller sees Printed false with the
  // reason in Outcome.
  if (reprint->Printed) {
    FParts.Log.WriteToLogFile(QStringLiteral("Reprinting %1 Using Printer: %2 (REPRINT)")
                                  .arg(DocumentName(*original), original->Station));
  } else {
    FParts.Log.WriteToLogFile(
        QStringLiteral("Reprint of %1 on %2 failed: %3")
            .arg(DocumentName(*original), original->Station, reprint->Outcome));
  }
  return *reprint;
}

QList<TJournalEntry> TReprint::ReprintOrder(qint64 masterId, const QString& station,
                                            std::stop_token stop) {
  const QList<TJournalEntry> originals =
      FParts.Journal.TicketsOf(TTicketKind::Order, masterId, station);
  if (originals.isEmpty()) {
    throw EMarjolaError(
        station.isEmpty()
            ? QStringLiteral("The print history holds no ticket of Order #%1").arg(masterId)
            : QStringLiteral("The print history holds no ticket of Order #%1 on %2")
                  .arg(masterId)
                  .arg(station));
  }
  QList<TJournalEntry> reprints;
  // Originals are reprinted one after another with the same stop token; an exception from any of
  // them ends the loop, and the reprints already made are recorded in the journal but not
  // returned.
  for (const TJournalEntry& original : originals) reprints << ReprintEntry(original.Id, stop);
  return reprints;
}
