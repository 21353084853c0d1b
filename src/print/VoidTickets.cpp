/*
 * Prints a kitchen void ticket for each row of the voided-items query, on every station that
 * prepares the voided item, then marks the void noted, with each void in its own transaction.
 * ProcessVoidedItems walks VoidedQ and calls ProcessOneVoidItem on the current row.
 * ProcessOneVoidItem fills FContext and FItem from the row, prepares the report once, submits it
 * to each station not already journaled, and waits for all the jobs together. It then journals
 * each outcome and throws if any station failed, so the transaction rolls back and the void stays
 * unmarked. ContentOf and FromContent carry the void through the journal's JSON, so
 * PrintedForThisVoid can compare the void time of earlier prints.
 */
#include "print/VoidTickets.h"

#include "core/Errors.h"
#include "core/LogSink.h"
#include "data/AdoConnection.h"
#include "print/PrintCycle.h"
#include "print/PrintJournal.h"
#include "print/TicketWaits.h"
#include "printing/TicketPrinter.h"
#include "report/ReportInterfaces.h"

TVoidTickets::TVoidTickets(TCollaborators collaborators, const QString& programFolder)
    : FParts(std::move(collaborators)) {
  // The separator is added only when missing, so "/opt/pos" and "/opt/pos/" both give
  // "/opt/pos/Reports/mix/rep_KitchenVoid.fr3".
  QString folder = programFolder;
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  FTemplatePath = folder + QStringLiteral("Reports/mix/rep_KitchenVoid.fr3");
}

void TVoidTickets::ProcessVoidedItems() {
  // Reset first, so VoidsNotedInLastRun counts only this run, even when the run returns early on
  // an empty query or a stop.
  FNoted = 0;
  TSqlStatement& voids = FParts.Statements.VoidedQ;
  // Closing before opening re-runs the query, so voids made since the last cycle appear.
  voids.Close();
  voids.Open();
  if (voids.IsEmpty()) return;
  FParts.Log.WriteToLogFile(QStringLiteral("Found %1 voided items.").arg(voids.RecordCount()));
  for (voids.First(); !voids.Eof(); voids.Next()) {
    // The stop is checked only between voids. The remaining voids are not marked noted and are
    // picked up by a later run.
    if (FCycle && FCycle->StopToken().stop_requested()) return;
    // One void's failure is logged and the loop goes on. That void stays unmarked and is retried
    // on the next run.
    try {
      ProcessOneVoidItem();
    } catch (const std::exception& error) {
      FParts.Log.WriteToLogFile(QStringLiteral("Error on Void Item: ") + ExceptionMessage(error));
    }
  }
}

QJsonObject TVoidTickets::ContentOf(const TVoidContext& context, const TVoidItem& item) {
  // IDs go as decimal strings that FromContent reads back with toLongLong. The time keeps
  // milliseconds so PrintedForThisVoid can compare exactly.
  return {{QStringLiteral("Master_ID"), QString::number(context.Master_ID)},
          {QStringLiteral("Master_Seq"), context.Master_Seq},
          {QStringLiteral("Void_DateTime"), context.VoidDateTime.toString(Qt::ISODateWithMs)},
          {QStringLiteral("Void_By"), context.AuthorizedBy},
          {QStringLiteral("Void_Reason"), context.Reason},
          {QStringLiteral("Item_ID"), QString::number(item.Item_ID)},
          {QStringLiteral("Item_Name"), item.FullDisplayedName},
          {QStringLiteral("Remarks"), item.Remarks}};
}

void TVoidTickets::FromContent(const QJsonObject& content, TVoidContext& context, TVoidItem& item) {
  // The whole struct is reset first, so a key missing from an entry leaves its default and not a
  // value from an earlier entry. A missing ID reads as 0, and a missing time reads as an invalid
  // QDateTime.
  context = TVoidContext();
  context.Master_ID = content.value(QStringLiteral("Master_ID")).toString().toLongLong();
  context.Master_Seq = content.value(QStringLiteral("Master_Seq")).toInt();
  context.VoidDateTime = QDateTime::fromString(
      content.value(QStringLiteral("Void_DateTime")).toString(), Qt::ISODateWithMs);
  context.AuthorizedBy = content.value(QStringLiteral("Void_By")).toString();
  context.Reason = content.value(QStringLiteral("Void_Reason")).toString();
  item = TVoidItem();
  item.Item_ID = content.value(QStringLiteral("Item_ID")).toString().toLongLong();
  item.FullDisplayedName = content.value(QStringLiteral("Item_Name")).toString();
  item.Remarks = content.value(QStringLiteral("Remarks")).toString();
}

TJournalEntry TVoidTickets::EntryFor(qint64 voidId, const QString& station) const {
  // The content comes from FContext and FItem, so ProcessOneVoidItem must fill them before any
  // entry is built.
  TJournalEntry entry = PrintedTicketEntry(TTicketKind::Void, voidId, station);
  entry.Content = ContentOf(FContext, FItem);
  return entry;
}

bool TVoidTickets::PrintedForThisVoid(qint64 voidId, const QString& station) const {
  // A database restored from a backup reuses void numbers: the void's own time tells them apart.
  for (const TJournalEntry& entry : FParts.Journal.TicketsOf(TTicketKind::Void, voidId, station)) {
    TVoidContext context;
    TVoidItem item;
    // If either time is invalid, the entry counts as a match and the station is skipped. If the
    // times are valid but differ (for example .123 against .124 ms), this entry does not match and
    // the next one is checked.
    FromContent(entry.Content, context, item);
    // Compared as stored: to the millisecond.
    if (!context.VoidDateTime.isValid() || !FContext.VoidDateTime.isValid() ||
        context.VoidDateTime.toString(Qt::ISODateWithMs) ==
            FContext.VoidDateTime.toString(Qt::ISODateWithMs)) {
      return true;
    }
  }
  return false;
}

void TVoidTickets::ProcessOneVoidItem() {
  const TSqlStatement& row = FParts.Statements.VoidedQ;
  // The keys are read before the transaction. Everything from BeginTrans to CommitTrans is rolled
  // back on any exception, which is rethrown to ProcessVoidedItems.
  const qint64 itemId = row.AsKey(QStringLiteral("Item_ID"));
  const qint64 voidId = row.AsKey(QStringLiteral("AKV_ID"));
  FParts.Connection.BeginTrans();
  try {
    FContext = TVoidContext();
    FContext.Master_ID = row.AsLargeInt(QStringLiteral("Master_ID"));
    FContext.Master_Seq = row.AsInteger(QStringLiteral("Master_Seq"));
    FContext.VoidDateTime = row.AsDateTime(QStringLiteral("Void_DateTime"));
    FContext.AuthorizedBy = row.AsString(QStringLiteral("Void_By"));
    FContext.Reason = row.AsString(QStringLiteral("Void_Reason"));

    FItem = TVoidItem();
    FItem.Item_ID = itemId;
    FItem.FullDisplayedName = row.AsString(QStringLiteral("Item_Name"));
    FItem.Remarks = row.AsString(QStringLiteral("Remarks"));

    // The template is reloaded for every void, so nothing from the previous void's fill is left in
    // the report.
    FParts.Report.LoadFromFile(FTemplatePath, TLoadMode::Strict);
    VoidHelper::FillVoidTemplate(FParts.Report, FContext, {FItem}, false);
    // Prepared once: every station gets the same pages.
    FParts.Report.PrepareReport();

    TSqlStatement& stations = FParts.Statements.VoidedItemsStationsQ;
    stations.Close();
    stations.SetBigInt(QStringLiteral("Item_ID"), itemId);
    stations.Open();
    std::vector<TPendingTicket> tickets;
    for (stations.First(); !stations.Eof(); stations.Next()) {
      const QString station = stations.AsString(QStringLiteral("Station_Name"));
      // Both checks must hold: a journaled print of a void number with a different void time does
      // not stop the ticket from printing again.
      if (FParts.Journal.VoidPrinted(voidId, station) && PrintedForThisVoid(voidId, station)) {
        // The skip is logged once per void and station pair for the life of this object, so
        // repeated cycles do not repeat the line.
        if (!FReportedSkips.contains({voidId, station})) {
          FReportedSkips.insert({voidId, station});
          FParts.Log.WriteToLogFile(
              QStringLiteral("Void #%1 already printed on %2").arg(voidId).arg(station));
        }
        continue;
      }
      // Every station that is not skipped gets a ticket, and each ticket ends either printed or
      // carrying an Error.
      TPendingTicket& ticket = tickets.emplace_back();
      ticket.Station = station;
      if (station.trimmed().isEmpty()) {
        // Like that station's orders: no printer bears a blank name.
        ticket.Error =
            QStringLiteral("Kitchen station %1 has no name, so its tickets cannot print")
                .arg(stations.IsNull(QStringLiteral("Station_ID"))
                         ? QStringLiteral("without Station_ID")
                         : QString::number(stations.AsLargeInt(QStringLiteral("Station_ID"))));
        continue;
      }
      // A submit whose outcome is unknown is not sent again, which would risk a second ticket. The
      // error fails the void, so it is retried later.
      if (FParts.Journal.HasSubmitted(TTicketKind::Void, voidId, station)) {
        ticket.Error = QStringLiteral(
                           "Printer \"%1\" was sent this void's ticket and its outcome is not "
                           "known yet")
                           .arg(station);
        continue;
      }
      // A printer that already failed in this cycle is not tried again; its earlier error is
      // reused.
      if (FCycle && FCycle->FailedPrinters().contains(station)) {
        ticket.Error = FCycle->FailedPrinters().value(station);
        ticket.PrinterFailed = true;
        continue;
      }
      try {
        ticket.Job = FParts.Printer.Submit(FParts.Report, station);
        // A submit is noted only for a job that is unfinished and has a reference; otherwise
        // SubmittedId stays 0.
        if (!ticket.Job->Done() && !ticket.Job->Reference().isEmpty()) {
          ticket.SubmittedId =
              FParts.Journal.NoteSubmitted(EntryFor(voidId, station), ticket.Job->Reference());
        }
      } catch (const EPrinterError& error) {
        ticket.Error = ExceptionMessage(error);
        ticket.PrinterFailed = true;
      }
    }
    // The pointers stay valid because tickets is not resized after this. Without a cycle, a
    // default stop_token is used, and it is never requested.
    std::vector<TPendingTicket*> waiting;
    for (TPendingTicket& ticket : tickets) waiting.push_back(&ticket);
    WaitForTickets(waiting, FCycle ? FCycle->StopToken() : std::stop_token());

    QStringList errors;
    for (TPendingTicket& ticket : tickets) {
      // The note is dropped only for a job that failed and cannot print later. A job that may
      // still print keeps its note, so HasSubmitted blocks a resend.
      if (!ticket.Printed && ticket.SubmittedId != 0 && !ticket.Job->MayStillPrint())
        FParts.Journal.ForgetSubmitted(ticket.SubmittedId);
      if (ticket.Printed) {
        TJournalEntry entry = EntryFor(voidId, ticket.Station);
        FParts.Journal.Record(entry, ticket.SubmittedId);
        if (const QString note = ticket.Job->Note(); !note.isEmpty())
          FParts.Log.WriteToLogFile(note);
        if (FCycle) emit FCycle->TicketOutcome(ticket.Station, true, QString());
      } else {
        // Only printer failures go into FailedPrinters, so later voids in this cycle skip that
        // printer. A blank station name or an unknown outcome does not count as a printer failure.
        if (ticket.PrinterFailed && FCycle) {
          FCycle->FailedPrinters().insert(ticket.Station, ticket.Error);
          emit FCycle->TicketOutcome(ticket.Station, false, ticket.Error);
        }
        errors << ticket.Error;
      }
    }
    // One failed station fails the whole void. Its errors are joined as "A; B".
    if (!errors.isEmpty()) throw EPrinterError(errors.join(QStringLiteral("; ")));

    TSqlStatement& markNoted = FParts.Statements.Voids_MarkNoted;
    TOrderStatements::BindOutlet(markNoted, FParts.Outlet());
    markNoted.SetBigInt(QStringLiteral("AKV_ID"), voidId);
    const int noted = markNoted.ExecSQL();
    FParts.Connection.CommitTrans();
    // A void counts as noted only if the update changed a row, and only after the commit.
    if (noted > 0) ++FNoted;
  } catch (const std::exception&) {
    // The transaction is rolled back before the rethrow, so the void is not marked and
    // ProcessVoidedItems logs the error.
    FParts.Connection.RollbackTrans();
    throw;
  }
}
