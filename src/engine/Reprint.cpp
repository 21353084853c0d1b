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
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  FKitchenTemplate = OutgoingTickets::KitchenTemplate(folder);
  FVoidTemplate = OutgoingTickets::VoidTemplate(folder);
  FParts.KitchenReport.BindDataSet(&FHeader);
  FParts.KitchenReport.BindDataSet(&FLines);
}

void TReprint::Prepare(const TJournalEntry& entry) {
  IReport& report = entry.Kind == TTicketKind::Void ? FParts.VoidReport : FParts.KitchenReport;
  if (entry.Kind == TTicketKind::Void) {
    TVoidContext context;
    TVoidItem item;
    TVoidTickets::FromContent(entry.Content, context, item);
    report.LoadFromFile(FVoidTemplate, TLoadMode::Strict);
    VoidHelper::FillVoidTemplate(report, context, {item}, false);
  } else {
    FHeader.FromJson(entry.Content.value(QStringLiteral("header")).toObject());
    FLines.FromJson(entry.Content.value(QStringLiteral("lines")).toObject());
    report.LoadFromFile(FKitchenTemplate, TLoadMode::Strict);
  }
  OutgoingTickets::ShowBanner(report, OutgoingTickets::ReprintBanner());
  report.PrepareReport();
}

TJournalEntry TReprint::ReprintEntry(qint64 entryId, std::stop_token stop) {
  const std::optional<TJournalEntry> original = FParts.Journal.Find(entryId);
  if (!original) {
    throw EMarjolaError(QStringLiteral("The print history holds no ticket %1").arg(entryId));
  }
  TOutgoingTicket ticket;
  ticket.Entry = *original;
  ticket.Entry.Id = 0;
  ticket.Entry.PrintedAt = QDateTime();
  ticket.Entry.Reprint = true;
  // A reprint carries no lines of its own: the original ticket stays the one that counts.
  ticket.Entry.LineKeys.clear();
  ticket.Entry.Resends.clear();
  ticket.Entry.Unconfirmed = false;
  ticket.Entry.Resent = false;
  // Laid out before anything is noted, so that a template fault raises as it always did.
  Prepare(*original);
  const IReport& report =
      original->Kind == TTicketKind::Void ? FParts.VoidReport : FParts.KitchenReport;
  ticket.Prepare = [&report](const TJournalEntry&) -> const IReport& { return report; };
  QList<TOutgoingTicket> tickets{ticket};
  TCycleContext context;
  context.Stop = std::move(stop);
  TTicketDispatcher dispatcher({FParts.Printer, FParts.Journal, FParts.Log});
  const TTicketResult result = dispatcher.Send(tickets, context).first();
  if (result.State == TTicketResult::TState::Cancelled) throw EPrintCancelled(result.Error);
  // The dispatcher recorded the reprint with its outcome.
  const std::optional<TJournalEntry> reprint = FParts.Journal.Find(result.EntryId);
  if (!reprint) {
    throw EMarjolaError(
        QStringLiteral("The reprint of %1 was not recorded").arg(DocumentName(*original)));
  }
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
  for (const TJournalEntry& original : originals) reprints << ReprintEntry(original.Id, stop);
  return reprints;
}
