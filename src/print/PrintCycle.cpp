#include "print/PrintCycle.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "core/Errors.h"
#include "core/LogSink.h"
#include "data/AdoConnection.h"
#include "print/PrintInterfaces.h"
#include "print/PrintJournal.h"
#include "printing/TicketPrinter.h"
#include "report/ReportInterfaces.h"

namespace {

const QString KMasterID = QStringLiteral("Master_ID");
const QString KStationID = QStringLiteral("Station_ID");
const QString KRtpID = QStringLiteral("RTP_ID");
const QString KDetailID = QStringLiteral("Detail_ID");

// An order held back only by a station that cannot print at all (it has no name): said once per
// cycle for the station, not once per order.
class EOrderHeld : public EMarjolaError {
 public:
  using EMarjolaError::EMarjolaError;
};

// How often an order's reading is repeated when a terminal keeps adding lines meanwhile.
constexpr int KMaxReadAttempts = 3;

// Names and remarks as the server groups them: a case-insensitive collation groups "burger" with
// "Burger", so a line is matched to its ticket row the same way.
bool SameText(const QString& a, const QString& b) {
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

}  // namespace

TPrintCycle::TPrintCycle(TCollaborators collaborators, const QString& programFolder,
                         QObject* parent)
    : QObject(parent),
      FParts(std::move(collaborators)),
      FHeader(QStringLiteral("repDS_OrdersMaster")),
      FLines(QStringLiteral("repDS_KitchenOrders")) {
  Timer_Printing.setInterval(1000);
  connect(&Timer_Printing, &QTimer::timeout, this, &TPrintCycle::Timer_PrintingTimer);
  QString folder = programFolder;
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  Report_Path = folder + QStringLiteral("Reports/en/");
  FParts.Report.BindDataSet(&FHeader);
  FParts.Report.BindDataSet(&FLines);
}

void TPrintCycle::SetProgress(int position) {
  emit ProgressChanged(position);
}

void TPrintCycle::StartTimer() {
  FStop.Renew();
  ElapsedSeconds = 0;
  Timer_Printing.start();
}

void TPrintCycle::StopTimer() {
  Timer_Printing.stop();
  SetProgress(0);
  ElapsedSeconds = 0;
}

void TPrintCycle::Timer_PrintingTimer() {
  ++ElapsedSeconds;
  SetProgress(ElapsedSeconds);
  if (ElapsedSeconds == SecondsToFirePrintingTimer) CheckAndPrint();
}

void TPrintCycle::LogOncePerCycle(const QString& line) {
  if (FLoggedThisCycle.contains(line)) return;
  FLoggedThisCycle.insert(line);
  FParts.Log.WriteToLogFile(line);
}

void TPrintCycle::CheckAndPrint() {
  Timer_Printing.stop();
  emit CycleStarting();
  FChangedRows = 0;
  FFailedPrinters.clear();
  FLoggedThisCycle.clear();
  bool complete = false;
  if (FParts.Connection.Connected() || FParts.Keeper.isConnectDBServer()) {
    try {
      if (FParts.Journal.AnySubmitted()) ResolveSubmittedTickets();
      ProcessPendingOrders();
      if (!FStop.StopRequested()) {
        FParts.VoidStep.ProcessVoidedItems();
        FChangedRows += FParts.VoidStep.VoidsNotedInLastRun();
        complete = true;
      }
    } catch (const std::exception& error) {
      FParts.Log.WriteToLogFile(QStringLiteral("Error during print cycle: ") +
                                ExceptionMessage(error));
      FParts.Keeper.HandleDatabaseDisconnection();
    }
  } else {
    FParts.Keeper.HandleDatabaseDisconnection();
  }
  ElapsedSeconds = 0;
  SetProgress(0);
  Timer_Printing.start();
  emit CycleFinished(complete, FChangedRows > 0);
}

void TPrintCycle::ResolveSubmittedTickets() {
  const QList<TSubmittedTicket> notes = FParts.Journal.Submitted();
  std::vector<TPendingTicket> tickets(static_cast<size_t>(notes.size()));
  std::vector<TPendingTicket*> waiting;
  const auto ticketName = [](const TJournalEntry& entry) {
    return QStringLiteral("%1 #%2 on %3")
        .arg(entry.Kind == TTicketKind::Void ? QStringLiteral("Void") : QStringLiteral("Order"))
        .arg(entry.DocumentKey)
        .arg(entry.Station);
  };
  for (qsizetype i = 0; i < notes.size(); ++i) {
    const TSubmittedTicket& note = notes[i];
    TPendingTicket& ticket = tickets[static_cast<size_t>(i)];
    ticket.Station = note.Entry.Station;
    try {
      ticket.Job = FParts.Printer.Resume(note.Entry.Printer, note.Reference);
    } catch (const EPrinterError& error) {
      // Printing the ticket again could print it twice: the note stays for the next cycle.
      LogOncePerCycle(QStringLiteral("%1: the ticket sent earlier cannot be checked now: %2")
                          .arg(ticketName(note.Entry), ExceptionMessage(error)));
      continue;
    }
    if (!ticket.Job) {
      FParts.Journal.ForgetSubmitted(note.Id);
      FParts.Log.WriteToLogFile(
          QStringLiteral("%1: the printer no longer knows the ticket sent earlier; it prints again")
              .arg(ticketName(note.Entry)));
      continue;
    }
    waiting.push_back(&ticket);
  }
  WaitForTickets(waiting, FStop.Token());
  // Only the tickets that have a job were waited for.
  for (qsizetype i = 0; i < notes.size(); ++i) {
    const TPendingTicket& ticket = tickets[static_cast<size_t>(i)];
    if (!ticket.Job) continue;
    TJournalEntry entry = notes[i].Entry;
    if (ticket.Printed) {
      entry.PrintedAt = QDateTime();
      FParts.Journal.Record(entry, notes[i].Id);
      FParts.Log.WriteToLogFile(
          QStringLiteral("%1: the ticket sent earlier has printed").arg(ticketName(entry)));
    } else if (!ticket.Job->MayStillPrint()) {
      FParts.Journal.ForgetSubmitted(notes[i].Id);
      if (!ticket.Cancelled) {
        FParts.Log.WriteToLogFile(
            QStringLiteral("%1: the ticket sent earlier did not print (%2); it prints again")
                .arg(ticketName(entry), ticket.Error));
      }
    }
  }
}

void TPrintCycle::ProcessPendingOrders() {
  TSqlStatement& queue = FParts.Statements.ReadyToPrintQ;
  queue.Close();
  TOrderStatements::BindOutlet(queue, FParts.Outlet());
  queue.Open();
  if (queue.IsEmpty()) return;
  FParts.Log.WriteToLogFile(QStringLiteral("Found %1 pending orders.").arg(queue.RecordCount()));
  for (queue.First(); !queue.Eof(); queue.Next()) {
    if (FStop.StopRequested()) return;
    qint64 masterId = 0;
    try {
      // A queue row without its keys would address no order or the wrong one: it is reported
      // and left alone.
      masterId = queue.AsKey(KMasterID);
      const qint64 rtpId = queue.AsKey(KRtpID);
      ProcessOneOrder(masterId, rtpId);
    } catch (const EOrderHeld&) {
      // Reported once for the cycle already; the order stays queued.
    } catch (const std::exception& error) {
      FParts.Log.WriteToLogFile(QStringLiteral("Failed to print Order %1: %2")
                                    .arg(masterId)
                                    .arg(ExceptionMessage(error)));
      // A statement that failed because the server is gone would fail for every other order
      // too: the cycle ends here and the connection is healed.
      if (dynamic_cast<const EDatabaseError*>(&error) && !FParts.Keeper.ConnectionAlive())
        throw EDatabaseError(ExceptionMessage(error));
    }
  }
}

TPrintCycle::TOrderLines TPrintCycle::ReadOrderLines(qint64 masterId,
                                                     const TOutletIdentity& outlet) {
  TSqlStatement& query = FParts.Statements.OrderLinesQ;
  query.Close();
  TOrderStatements::BindOutlet(query, outlet);
  query.SetBigInt(KMasterID, masterId);
  query.Open();
  TOrderLines lines;
  for (query.First(); !query.Eof(); query.Next()) {
    TOrderLine line;
    line.Key = query.AsKey(KDetailID);
    lines.Keys.insert(line.Key);
    // A line whose item no station prepares is marked printed with the order, as it always was.
    if (query.IsNull(KStationID)) continue;
    line.NamePL = query.AsString(QStringLiteral("Displayed_Name_PL"));
    line.NameSL = query.AsString(QStringLiteral("Displayed_Name_SL"));
    line.Remarks = query.AsString(QStringLiteral("Remarks"));
    line.Quantity = query.AsInteger(QStringLiteral("Item_QTY"));
    lines.ByStation[query.AsLargeInt(KStationID)].append(line);
  }
  return lines;
}

QList<TPrintCycle::TTicketPlan> TPrintCycle::PlanTickets(qint64 masterId,
                                                         const TOrderLines& lines) {
  TSqlStatement& stations = FParts.Statements.StationsQ;
  TSqlStatement& rows = FParts.Statements.KitchenOrdersQ;
  stations.Close();
  stations.Open();
  QList<TTicketPlan> plans;
  for (stations.First(); !stations.Eof(); stations.Next()) {
    const QString stationName = stations.AsString(QStringLiteral("Station_Name"));
    if (stations.IsNull(KStationID)) {
      // No item can name such a station, so nothing is lost by passing it over.
      LogOncePerCycle(QStringLiteral("Kitchen station \"%1\" has no Station_ID and is skipped")
                          .arg(stationName));
      continue;
    }
    const qint64 stationId = stations.AsKey(KStationID);
    const QList<TOrderLine> stationLines = lines.ByStation.value(stationId);
    if (stationLines.isEmpty()) continue;
    if (FParts.Journal.HasSubmitted(TTicketKind::Order, masterId, stationName)) {
      TTicketPlan plan;
      plan.Station = stationName;
      plan.StationId = stationId;
      plan.Blocked = QStringLiteral(
                         "Printer \"%1\" was sent a ticket of this order whose outcome is not "
                         "known yet")
                         .arg(stationName);
      plans.append(std::move(plan));
      continue;
    }

    const QSet<qint64> printed = FParts.Journal.PrintedLines(masterId, stationName);
    QList<TOrderLine> fresh;
    for (const TOrderLine& line : stationLines) {
      if (!printed.contains(line.Key)) fresh.append(line);
    }
    if (fresh.isEmpty()) {
      FParts.Log.WriteToLogFile(
          QStringLiteral("Order #%1 already printed on %2").arg(masterId).arg(stationName));
      continue;
    }

    rows.Close();
    rows.SetBigInt(KMasterID, masterId);
    rows.SetBigInt(KStationID, stationId);
    rows.Open();
    if (rows.IsEmpty()) continue;
    TTicketPlan plan;
    plan.Station = stationName;
    plan.StationId = stationId;
    plan.Lines = fresh;
    FLines.Assign(rows);
    plan.Rows = fresh.size() == stationLines.size() ? FLines.Rows() : RowsFor(fresh);
    plans.append(std::move(plan));
  }
  return plans;
}

QVector<QVector<QVariant>> TPrintCycle::RowsFor(const QList<TOrderLine>& lines) const {
  const int namePL = FLines.ColumnIndex(QStringLiteral("Displayed_Name_PL"));
  const int nameSL = FLines.ColumnIndex(QStringLiteral("Displayed_Name_SL"));
  const int remarks = FLines.ColumnIndex(QStringLiteral("Remarks"));
  const int quantity = FLines.ColumnIndex(QStringLiteral("QTY"));
  QVector<QVector<QVariant>> result;
  int matched = 0;
  for (const QVector<QVariant>& row : FLines.Rows()) {
    int sum = 0;
    int count = 0;
    for (const TOrderLine& line : lines) {
      if (SameText(row[namePL].toString(), line.NamePL) &&
          SameText(row[nameSL].toString(), line.NameSL) &&
          SameText(row[remarks].toString(), line.Remarks)) {
        sum += line.Quantity;
        ++count;
      }
    }
    if (count == 0) continue;
    matched += count;
    QVector<QVariant> reduced = row;
    reduced[quantity] = sum;
    result.append(std::move(reduced));
  }
  // A line that matches no row (the server grouped it in a way not foreseen here) must not be
  // marked printed without having been on a ticket: then the whole ticket prints again.
  return matched == lines.size() ? result : FLines.Rows();
}

void TPrintCycle::ProcessOneOrder(qint64 MasterID, qint64 RTPID) {
  FParts.Connection.BeginTrans();
  try {
    const TOutletIdentity outlet = FParts.Outlet();
    TSqlStatement& header = FParts.Statements.OrdersMasterQ;
    header.Close();
    TOrderStatements::BindOutlet(header, outlet);
    header.SetBigInt(KMasterID, MasterID);
    header.Open();
    FHeader.Assign(header);
    Report_PathAndName = Report_Path + QStringLiteral("rep_KitchenOrder.fr3");

    // The embedded database is locked for this transaction, so nothing changes under it. A
    // server's read committed isolation lets a terminal's new line appear between the reads;
    // then the reads are repeated, so a ticket shows exactly the lines that will be marked.
    TOrderLines lines;
    QList<TTicketPlan> plans;
    for (int attempt = 1;; ++attempt) {
      lines = ReadOrderLines(MasterID, outlet);
      plans = PlanTickets(MasterID, lines);
      if (FParts.Connection.Target().IsEmbedded() || attempt == KMaxReadAttempts ||
          ReadOrderLines(MasterID, outlet).Keys == lines.Keys) {
        break;
      }
    }

    // The header is the same on every ticket of the order: written out once.
    const QByteArray headerText = QJsonDocument(FHeader.ToJson()).toJson(QJsonDocument::Compact);
    const auto entryFor = [&](qsizetype i, const QString& station) {
      TJournalEntry entry = PrintedTicketEntry(TTicketKind::Order, MasterID, station);
      for (const TOrderLine& line : plans[i].Lines) entry.Lines.append({line.Key, line.Quantity});
      FLines.Assign(FLines.Columns(), plans[i].Rows);
      entry.ContentText = QByteArrayLiteral("{\"header\":") + headerText +
                          QByteArrayLiteral(",\"lines\":") + FLines.ToJsonText() + '}';
      return entry;
    };

    std::vector<TPendingTicket> tickets(static_cast<size_t>(plans.size()));
    for (qsizetype i = 0; i < plans.size(); ++i) {
      TPendingTicket& ticket = tickets[static_cast<size_t>(i)];
      ticket.Station = plans[i].Station;
      if (!plans[i].Blocked.isEmpty()) {
        ticket.Error = plans[i].Blocked;
        continue;
      }
      if (ticket.Station.trimmed().isEmpty()) {
        ticket.Error = QStringLiteral("Kitchen station %1 has no name, so its tickets cannot print")
                           .arg(plans[i].StationId);
        continue;
      }
      if (FFailedPrinters.contains(ticket.Station)) {
        ticket.Error = FFailedPrinters.value(ticket.Station);
        ticket.PrinterFailed = true;
        continue;
      }
      try {
        FLines.Assign(FLines.Columns(), plans[i].Rows);
        FParts.Report.LoadFromFile(Report_PathAndName, TLoadMode::Lenient);
        FParts.Report.PrepareReport();
        ticket.Job = FParts.Printer.Submit(FParts.Report, ticket.Station);
        if (!ticket.Job->Done() && !ticket.Job->Reference().isEmpty()) {
          ticket.SubmittedId =
              FParts.Journal.NoteSubmitted(entryFor(i, ticket.Station), ticket.Job->Reference());
        }
      } catch (const EPrinterError& error) {
        ticket.Error = ExceptionMessage(error);
        ticket.PrinterFailed = true;
      } catch (const EReportError& error) {
        ticket.Error = ExceptionMessage(error);
      }
      // Anything else (the database) ends the order as a whole.
    }
    std::vector<TPendingTicket*> waiting;
    for (TPendingTicket& ticket : tickets) waiting.push_back(&ticket);
    WaitForTickets(waiting, FStop.Token());

    QStringList errors;
    bool cancelled = false;
    bool held = false;
    for (qsizetype i = 0; i < plans.size(); ++i) {
      TPendingTicket& ticket = tickets[static_cast<size_t>(i)];
      if (!ticket.Printed && ticket.SubmittedId != 0 && !ticket.Job->MayStillPrint()) {
        // The job is over without printing: nothing is left to find out later.
        FParts.Journal.ForgetSubmitted(ticket.SubmittedId);
      }
      if (ticket.Printed) {
        TJournalEntry entry = entryFor(i, ticket.Station);
        FParts.Journal.Record(entry, ticket.SubmittedId);
        FParts.Log.WriteToLogFile(QStringLiteral("Printing Order #%1 Using Printer: %2")
                                      .arg(MasterID)
                                      .arg(ticket.Station));
        if (const QString note = ticket.Job->Note(); !note.isEmpty())
          FParts.Log.WriteToLogFile(note);
        emit TicketOutcome(ticket.Station, true, QString());
      } else if (ticket.Cancelled) {
        cancelled = true;
      } else if (ticket.Station.trimmed().isEmpty()) {
        LogOncePerCycle(ticket.Error);
        held = true;
      } else {
        if (ticket.PrinterFailed) {
          FFailedPrinters.insert(ticket.Station, ticket.Error);
          emit TicketOutcome(ticket.Station, false, ticket.Error);
        }
        errors << ticket.Error;
      }
    }
    if (!errors.isEmpty()) throw EPrinterError(errors.join(QStringLiteral("; ")));
    if (cancelled) {
      throw EPrintCancelled(
          QStringLiteral("The service is stopping; the order's remaining tickets were cancelled"));
    }
    if (held) throw EOrderHeld(QStringLiteral("Held for a station without a name"));

    MarkPrinted(MasterID, lines, outlet);
    TSqlStatement& dequeue = FParts.Statements.ReadyToPrint_DeletePrinted;
    TOrderStatements::BindOutlet(dequeue, outlet);
    dequeue.SetBigInt(KRtpID, RTPID);
    const int deleted = dequeue.ExecSQL();

    FParts.Connection.CommitTrans();
    if (!lines.Keys.isEmpty() || deleted > 0) ++FChangedRows;
    emit OrderPrinted(MasterID);
  } catch (const std::exception&) {
    // A failing rollback replaces the original error: it is the one the operator must see.
    FParts.Connection.RollbackTrans();
    throw;
  }
}

void TPrintCycle::MarkPrinted(qint64 masterId, const TOrderLines& lines,
                              const TOutletIdentity& outlet) {
  TSqlStatement& markPrinted = FParts.Statements.OrdersDetails_UpdateIsPrinted;
  TOrderStatements::BindOutlet(markPrinted, outlet);
  markPrinted.SetBigInt(KMasterID, masterId);
  for (const qint64 key : lines.Keys) {
    markPrinted.SetBigInt(KDetailID, key);
    markPrinted.ExecSQL();
  }
}
