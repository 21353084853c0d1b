/*
 * Prints void tickets. ProcessVoidedItems reopens VoidedQ, records pending voids if the journal
 * lost its memory, and hands each row to ProcessOneVoidItem, logging each row's failure and
 * carrying on. ProcessOneVoidItem loads the current row into FContext and FItem, which the
 * layout's fill and EntryFor read later. So both must be set before the dispatcher runs. For each
 * station it asks the journal whether the void is already printed, unconfirmed or held, then sends
 * all the tickets together. It marks the void noted only when every result counts as printed.
 */
#include "engine/VoidTickets.h"

#include "core/Errors.h"
#include "core/LogSink.h"
#include "data/AdoConnection.h"
#include "engine/OutgoingTickets.h"
#include "engine/PrintJournal.h"
#include "printers/TicketPrinter.h"
#include "report/ReportInterfaces.h"

TVoidTickets::TVoidTickets(TCollaborators collaborators, const QString& programFolder)
    : FParts(std::move(collaborators)) {
  QString folder = programFolder;
  // The folder is given a trailing slash before the template path is built from it.
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  FTemplatePath = OutgoingTickets::VoidTemplate(folder);
}

void TVoidTickets::ProcessVoidedItems(TCycleContext& cycle) {
  // FNoted counts only the current run; VoidsNotedInLastRun reads it.
  FNoted = 0;
  if (cycle.Dispatcher == nullptr)
    throw EMarjolaError(QStringLiteral("The void step was run without the cycle's dispatcher"));
  TSqlStatement& voids = FParts.Statements.VoidedQ;
  // Closing and reopening re-runs the query, so voids added since the last cycle show up.
  voids.Close();
  voids.Open();
  if (FParts.Journal.MemoryLost()) {
    // The voids pending when the journal lost its memory print with the RESENT banner.
    QSet<qint64> pending;
    // This pass moves the cursor. The main loop below calls First again, so it still starts from
    // the first row.
    for (voids.First(); !voids.Eof(); voids.Next())
      if (!voids.IsNull(QStringLiteral("AKV_ID")))
        pending.insert(voids.AsLargeInt(QStringLiteral("AKV_ID")));
    FParts.Journal.TrackPendingAfterLoss(TTicketKind::Void, pending);
  }
  // Runs after the loss tracking, so an empty list still reports an empty pending set to the
  // journal.
  if (voids.IsEmpty()) return;
  FParts.Log.WriteToLogFile(QStringLiteral("Found %1 voided items.").arg(voids.RecordCount()));
  for (voids.First(); !voids.Eof(); voids.Next()) {
    // Checked before each row; rows not reached are left for the next cycle.
    if (cycle.Stop.stop_requested() || cycle.ClaimLost) return;
    try {
      ProcessOneVoidItem(cycle);
    } catch (const std::exception& error) {
      FParts.Log.WriteToLogFile(QStringLiteral("Error on Void Item: ") + ExceptionMessage(error));
    }
  }
}

QJsonObject TVoidTickets::ContentOf(const TVoidContext& context, const TVoidItem& item) {
  // The ids are stored as decimal text, so a 64-bit id keeps every digit through JSON's
  // double-valued numbers.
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
  // Both outputs are reset first, so a key that is absent leaves zero, empty text or an invalid
  // time.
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
  TJournalEntry entry = PrintedTicketEntry(TTicketKind::Void, voidId, station);
  // Reads FContext and FItem, so it only means something after ProcessOneVoidItem has filled them
  // for the current row.
  entry.Content = ContentOf(FContext, FItem);
  entry.Origin = FParts.Journal.Origin();
  return entry;
}

QList<TJournalEntry> TVoidTickets::TicketsForThisVoid(qint64 voidId, const QString& station) const {
  // A database restored from a backup reuses void numbers: the void's own time tells them apart.
  QList<TJournalEntry> tickets = FParts.Journal.VoidTicketsOn(voidId, station);
  // An entry is dropped only when both times are valid and differ. If either time does not parse,
  // the entry is kept as belonging to this void.
  tickets.removeIf([this](const TJournalEntry& entry) {
    TVoidContext context;
    TVoidItem item;
    FromContent(entry.Content, context, item);
    // Compared as stored: to the millisecond.
    return context.VoidDateTime.isValid() && FContext.VoidDateTime.isValid() &&
           context.VoidDateTime.toString(Qt::ISODateWithMs) !=
               FContext.VoidDateTime.toString(Qt::ISODateWithMs);
  });
  return tickets;
}

void TVoidTickets::ProcessOneVoidItem(TCycleContext& cycle) {
  const TSqlStatement& row = FParts.Statements.VoidedQ;
  const qint64 itemId = row.AsKey(QStringLiteral("Item_ID"));
  const qint64 voidId = row.AsKey(QStringLiteral("AKV_ID"));
  // The void list holds every outlet's voids; another outlet's kitchen prints its own.
  TSqlStatement& outletCheck = FParts.Statements.VoidOutletQ;
  outletCheck.Close();
  TOrderStatements::BindOutlet(outletCheck, FParts.Outlet());
  outletCheck.SetBigInt(QStringLiteral("AKV_ID"), voidId);
  outletCheck.Open();
  // Voids of another outlet are logged once per run through FOtherOutlets and never sent from
  // here.
  if (outletCheck.AsInteger(QStringLiteral("In_Outlet")) == 0) {
    if (!FOtherOutlets.contains(voidId)) {
      FOtherOutlets.insert(voidId);
      FParts.Log.WriteToLogFile(
          QStringLiteral("Void #%1 belongs to another outlet; it is not printed here").arg(voidId));
    }
    return;
  }
  // Kept for the object's lifetime, so later cycles still send this void's first copies with the
  // banner.
  if (cycle.TookOver) FTakeoverVoids.insert(voidId);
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

  // The template is read first, so that a void whose template cannot be read sends nothing; each
  // ticket is laid out from it anew (with the banner when it goes again for an unconfirmed one,
  // or another server may have printed it).
  FParts.Report.LoadFromFile(FTemplatePath, TLoadMode::Strict);
  OutgoingTickets::TLayout layout;
  layout.Report = &FParts.Report;
  layout.Template = FTemplatePath;
  layout.Mode = TLoadMode::Strict;
  // Captures this and reads FContext and FItem when each ticket is laid out. One item with IsAll
  // false shows Title_Single.
  layout.Fill = [this](IReport& report) {
    VoidHelper::FillVoidTemplate(report, FContext, {FItem}, false);
  };

  TSqlStatement& stations = FParts.Statements.VoidedItemsStationsQ;
  stations.Close();
  stations.SetBigInt(QStringLiteral("Item_ID"), itemId);
  stations.Open();
  QList<TOutgoingTicket> tickets;
  for (stations.First(); !stations.Eof(); stations.Next()) {
    const QString station = stations.AsString(QStringLiteral("Station_Name"));
    QList<qint64> resends;
    bool printed = false;
    bool held = false;
    // One printed entry makes the station skip the void. Unconfirmed entries are collected as
    // copies to replace, and a single held entry makes the station held.
    for (const TJournalEntry& earlier : TicketsForThisVoid(voidId, station)) {
      if (earlier.Printed) {
        printed = true;
      } else if (earlier.Unconfirmed) {
        resends << earlier.Id;
        held = held || earlier.Held;
      }
    }
    if (printed) {
      if (!FReportedSkips.contains({voidId, station})) {
        FReportedSkips.insert({voidId, station});
        FParts.Log.WriteToLogFile(
            QStringLiteral("Void #%1 already printed on %2").arg(voidId).arg(station));
      }
      continue;
    }
    TJournalEntry entry = EntryFor(voidId, station);
    entry.Resends = resends;
    // Pending when this server took the outlet over (the other one may have printed it), when
    // its journal lost its memory, or printed from the database file this one replaced.
    entry.Resent =
        resends.isEmpty() &&
        (FTakeoverVoids.contains(voidId) ||
         FParts.Journal.PendingAtLoss(TTicketKind::Void, voidId) ||
         !FParts.Journal.TicketsFromOtherDatabases(TTicketKind::Void, voidId, station).isEmpty());
    QString blocked;
    // The blocking reasons are checked in this order, so a blank station name wins over a held or
    // unknown outcome. A blocked ticket is still added to the list, carrying its reason.
    if (station.trimmed().isEmpty()) {
      // Like that station's orders: no printer bears a blank name.
      blocked = OutgoingTickets::NamelessStation(
          stations.IsNull(QStringLiteral("Station_ID"))
              ? QStringLiteral("without Station_ID")
              : QString::number(stations.AsLargeInt(QStringLiteral("Station_ID"))));
    } else if (held) {
      blocked = OutgoingTickets::HeldForPrinter(station);
    } else if (FParts.Journal.HasSubmitted(TTicketKind::Void, voidId, station)) {
      blocked = OutgoingTickets::OutcomeUnknown(station, TTicketKind::Void);
    }
    tickets << OutgoingTickets::Ticket(std::move(entry), layout, std::move(blocked));
  }

  const QList<TTicketResult> results = cycle.Dispatcher->Send(FParts.Printer, tickets, cycle);
  QStringList errors;
  for (qsizetype i = 0; i < results.size(); ++i) {
    // Notes are logged only for printed results. Every other result's error is collected, so one
    // failing station fails the whole void.
    if (results[i].CountsAsPrinted()) {
      if (!results[i].Note.isEmpty()) FParts.Log.WriteToLogFile(results[i].Note);
    } else {
      errors << results[i].Error;
    }
  }
  // Throwing here leaves the void unnoted. The next cycle revisits it, and stations with a printed
  // journal entry are skipped.
  if (!errors.isEmpty()) throw EPrinterError(errors.join(QStringLiteral("; ")));

  // Every station has its ticket: the void is marked noted in one short transaction.
  FParts.Connection.BeginTrans();
  try {
    TSqlStatement& markNoted = FParts.Statements.Voids_MarkNoted;
    TOrderStatements::BindOutlet(markNoted, FParts.Outlet());
    markNoted.SetBigInt(QStringLiteral("AKV_ID"), voidId);
    const int noted = markNoted.ExecSQL();
    FParts.Connection.CommitTrans();
    // An update that touched no row leaves FNoted unchanged.
    if (noted > 0) ++FNoted;
  } catch (const std::exception&) {
    // The rollback runs before rethrowing; ProcessVoidedItems then logs the error for this row.
    FParts.Connection.RollbackTrans();
    throw;
  }
}
