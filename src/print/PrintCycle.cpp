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
const QString KLineKey = QStringLiteral("Line_Key");
const QString KItemID = QStringLiteral("Item_ID");

// An order held back only by a station that cannot print at all (it has no name): said once per
// cycle for the station, not once per order.
class EOrderHeld : public EMarjolaError {
 public:
  using EMarjolaError::EMarjolaError;
};

// How often an order's reading is repeated when a terminal keeps adding lines meanwhile, and
// how many times lines added while it printed are printed in the same order.
constexpr int KMaxReadAttempts = 3;
constexpr int KMaxPrintRounds = 3;

// While the database lacks something, it is checked again this often (a database administrator
// may be mending it).
constexpr qint64 KSchemaRecheckMs = 60 * 1000;

// Journal entries of documents no longer pending are kept this long, and looked through hourly.
constexpr int KKeepDays = 3;
constexpr qint64 KForgetEveryMs = 60 * 60 * 1000;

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
  FClaim.Release(FParts.Connection);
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
      CheckSchemaIfDue();
      const bool journal = CheckJournal() && ClaimOutlet();
      if (journal && FParts.Journal.AnySubmitted()) ResolveSubmittedTickets();
      if (journal && FSchema.OrdersUsable) ProcessPendingOrders();
      if (!FStop.StopRequested()) {
        if (journal && FSchema.VoidsUsable) {
          FParts.VoidStep.ProcessVoidedItems();
          FChangedRows += FParts.VoidStep.VoidsNotedInLastRun();
        }
        complete = true;
        if (journal && FSchema.OrdersUsable && FSchema.VoidsUsable) ForgetOldTickets();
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

void TPrintCycle::CheckSchemaIfDue() {
  const bool first = FSchemaGeneration == 0;
  const bool newConnection = FSchemaGeneration != FParts.Connection.Generation();
  const bool recheck = !FSchema.Problems.isEmpty() && FSchemaCheckedAt.hasExpired(KSchemaRecheckMs);
  if (!newConnection && !recheck) return;
  TOrderSchemaReport report = OrderSchema::Check(
      FParts.Connection, FParts.LineKeyColumn ? FParts.LineKeyColumn() : QString());
  FSchemaGeneration = FParts.Connection.Generation();
  FSchemaCheckedAt.start();
  // Each finding is said once: at the first check, and when the database changed since.
  for (const QString& problem : std::as_const(report.Problems)) {
    if (!FSchema.Problems.contains(problem)) FParts.Log.WriteToLogFile(problem);
  }
  if (first || report.LineKeyNote != FSchema.LineKeyNote)
    FParts.Log.WriteToLogFile(report.LineKeyNote);
  if (!first && report.Problems.isEmpty() && !FSchema.Problems.isEmpty())
    FParts.Log.WriteToLogFile(QStringLiteral("The database now has everything the service uses"));
  FParts.Statements.UseLineKey(report.LineKey);
  FSchema = std::move(report);
  emit SchemaChecked(FSchema.Problems);
}

void TPrintCycle::ForgetOldTickets() {
  if (FForgotAt.isValid() && !FForgotAt.hasExpired(KForgetEveryMs)) return;
  FForgotAt.start();
  // What is still pending in the database is kept whatever its age: the queue this cycle read,
  // and the voids it found unnoted (of any outlet).
  QSet<qint64> orders;
  for (auto row = FQueuedRows.cbegin(); row != FQueuedRows.cend(); ++row) orders.insert(row.key());
  QSet<qint64> voids;
  const TSqlStatement& unnoted = FParts.Statements.VoidedQ;
  if (unnoted.Active()) {
    for (int row = 0; row < unnoted.RecordCount(); ++row) {
      const QVariant key = unnoted.Cell(row, unnoted.ColumnIndex(QStringLiteral("AKV_ID")));
      if (!key.isNull()) voids.insert(key.toLongLong());
    }
  }
  try {
    FParts.Journal.RemoveOlderThan(QDateTime::currentDateTime().addDays(-KKeepDays), orders, voids);
  } catch (const EMarjolaError& error) {
    FParts.Log.WriteToLogFile(error.Message());
  }
}

bool TPrintCycle::ClaimOutlet() {
  QString holder;
  bool held = true;
  try {
    held = FClaim.Hold(FParts.Connection, FParts.Outlet(), holder);
  } catch (const EDatabaseError&) {
    throw;
  } catch (const EMarjolaError& error) {
    // Said once: printing goes on as it would without the claim.
    if (error.Message() != FClaimProblem) {
      FParts.Log.WriteToLogFile(
          error.Message() +
          QStringLiteral("; a second printing server for this outlet would print too"));
    }
    FClaimProblem = error.Message();
  }
  QString standby;
  if (!held) {
    standby = holder.isEmpty()
                  ? QStringLiteral("Another printing server prints for this outlet; standing by")
                  : QStringLiteral(
                        "Another printing server (%1) prints for this outlet; standing "
                        "by")
                        .arg(holder);
  }
  if (standby != FStandby) {
    FParts.Log.WriteToLogFile(standby.isEmpty()
                                  ? QStringLiteral("No other printing server prints for this "
                                                   "outlet any more; printing here")
                                  : standby);
    FStandby = standby;
    emit StandbyChanged(standby);
  }
  return held;
}

bool TPrintCycle::CheckJournal() {
  const bool writable = FParts.Journal.CheckWritable();
  const QString problem = FParts.Journal.Problem();
  if (problem != FJournalProblem) {
    if (!problem.isEmpty()) {
      FParts.Log.WriteToLogFile(problem + QStringLiteral("; nothing new prints until it can"));
    } else {
      FParts.Log.WriteToLogFile(
          QStringLiteral("The print journal can be written again; printing "
                         "resumes"));
    }
    FJournalProblem = problem;
    emit JournalChecked(problem);
  }
  return writable;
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
  FQueuedRows.clear();
  if (queue.IsEmpty()) return;
  FParts.Log.WriteToLogFile(QStringLiteral("Found %1 pending orders.").arg(queue.RecordCount()));
  FDanglingStations.clear();
  TSqlStatement& dangling = FParts.Statements.DanglingStationsQ;
  dangling.Close();
  dangling.Open();
  for (dangling.First(); !dangling.Eof(); dangling.Next()) {
    if (!dangling.IsNull(KItemID))
      FDanglingStations.insert(dangling.AsLargeInt(KItemID), dangling.AsLargeInt(KStationID));
  }
  for (queue.First(); !queue.Eof(); queue.Next()) {
    if (!queue.IsNull(KMasterID) && !queue.IsNull(KRtpID))
      FQueuedRows[queue.AsLargeInt(KMasterID)].insert(queue.AsLargeInt(KRtpID));
  }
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

void TPrintCycle::ReadLineMarks(qint64 masterId, const TOutletIdentity& outlet, TOrderRead& read) {
  if (TSqlStatement* keys = FParts.Statements.OrderLineKeysQ.get()) {
    keys->Close();
    TOrderStatements::BindOutlet(*keys, outlet);
    keys->SetBigInt(KMasterID, masterId);
    keys->Open();
    read.Keys.clear();
    for (keys->First(); !keys->Eof(); keys->Next()) read.Keys.insert(keys->AsKey(KLineKey));
    return;
  }
  TSqlStatement& count = FParts.Statements.OrderLinesCountQ;
  count.Close();
  count.SetBigInt(KMasterID, masterId);
  count.Open();
  read.LineCount = count.AsLargeInt(QStringLiteral("Line_Count"));
  read.Quantity = count.AsLargeInt(QStringLiteral("Line_QTY"));
}

bool TPrintCycle::LinesChanged(const TOrderRead& read, qint64 masterId,
                               const TOutletIdentity& outlet) {
  TOrderRead again;
  ReadLineMarks(masterId, outlet, again);
  return again.Keys != read.Keys || again.LineCount != read.LineCount ||
         again.Quantity != read.Quantity;
}

TPrintCycle::TOrderRead TPrintCycle::ReadOrder(qint64 masterId, qint64 rtpId,
                                               const TOutletIdentity& outlet, bool firstRound) {
  TOrderRead read;
  for (int attempt = 1;; ++attempt) {
    ReadLineMarks(masterId, outlet, read);
    read.Plans = PlanTickets(masterId, rtpId, read, firstRound && attempt == 1);
    // The embedded database is locked for the order's transaction: nothing changes under it.
    if (FParts.Connection.Target().IsEmbedded() || attempt == KMaxReadAttempts ||
        !LinesChanged(read, masterId, outlet)) {
      return read;
    }
  }
}

QList<TPrintCycle::TTicketPlan> TPrintCycle::PlanTickets(qint64 masterId, qint64 rtpId,
                                                         const TOrderRead& read, bool firstRound) {
  TSqlStatement& stations = FParts.Statements.StationsQ;
  stations.Close();
  stations.Open();
  QHash<qint64, QString> names;
  QList<qint64> order;
  for (stations.First(); !stations.Eof(); stations.Next()) {
    const QString stationName = stations.AsString(QStringLiteral("Station_Name"));
    if (stations.IsNull(KStationID)) {
      // No item can name such a station, so nothing is lost by passing it over.
      LogOncePerCycle(QStringLiteral("Kitchen station \"%1\" has no Station_ID and is skipped")
                          .arg(stationName));
      continue;
    }
    const qint64 stationId = stations.AsKey(KStationID);
    if (!names.contains(stationId)) order.append(stationId);
    names.insert(stationId, stationName);
  }

  // An item mapped to a station the kitchen does not have is said once per order; its line is
  // handled like one of no station.
  if (firstRound && !FDanglingStations.isEmpty()) {
    TSqlStatement& items = FParts.Statements.OrderItemsQ;
    items.Close();
    items.SetBigInt(KMasterID, masterId);
    items.Open();
    for (items.First(); !items.Eof(); items.Next()) {
      if (items.IsNull(KItemID)) continue;
      const qint64 item = items.AsLargeInt(KItemID);
      for (const qint64 station : FDanglingStations.values(item)) {
        FParts.Log.WriteToLogFile(
            QStringLiteral("Order #%1: item %2 (%3) is mapped to kitchen station %4, which does "
                           "not exist; it is not printed")
                .arg(masterId)
                .arg(item)
                .arg(items.AsString(QStringLiteral("Displayed_Name_PL")))
                .arg(station));
      }
    }
  }

  TSqlStatement& rows = FParts.Statements.KitchenOrdersQ;
  QList<TTicketPlan> plans;
  bool anyLines = false;
  for (const qint64 stationId : std::as_const(order)) {
    TTicketPlan plan;
    plan.Station = names.value(stationId);
    plan.StationId = stationId;
    if (FParts.Journal.HasSubmitted(TTicketKind::Order, masterId, plan.Station)) {
      plan.Blocked = QStringLiteral(
                         "Printer \"%1\" was sent a ticket of this order whose outcome is not "
                         "known yet")
                         .arg(plan.Station);
      plans.append(std::move(plan));
      continue;
    }
    rows.Close();
    rows.SetBigInt(KMasterID, masterId);
    rows.SetBigInt(KStationID, stationId);
    rows.Open();
    if (rows.IsEmpty()) continue;
    anyLines = true;
    FLines.Assign(rows);
    plan.Rows = NotYetPrinted(masterId, rtpId, plan.Station, read);
    if (plan.Rows.isEmpty()) {
      if (firstRound) {
        FParts.Log.WriteToLogFile(
            QStringLiteral("Order #%1 already printed on %2").arg(masterId).arg(plan.Station));
      }
      continue;
    }
    plans.append(std::move(plan));
  }
  const bool unprinted = !read.Keys.isEmpty() || read.LineCount > 0;
  if (firstRound && !anyLines && unprinted && plans.isEmpty()) {
    FParts.Log.WriteToLogFile(
        QStringLiteral("Order #%1 has no line that a kitchen station prepares; nothing of it is "
                       "printed")
            .arg(masterId));
  }
  return plans;
}

bool TPrintCycle::SameOrder(const QJsonObject& content) const {
  // A database restored from a backup, or another database, reuses order numbers and line keys:
  // the order's opening time tells a new order from the one a ticket was printed for.
  const int current = FHeader.ColumnIndex(QStringLiteral("Open_DateTime"));
  if (current < 0 || FHeader.RowCount() == 0) return true;
  TTicketDataSet header(FHeader.Name());
  try {
    header.FromJson(content.value(QStringLiteral("header")).toObject());
  } catch (const EMarjolaError&) {
    return true;
  }
  const int earlier = header.ColumnIndex(QStringLiteral("Open_DateTime"));
  if (earlier < 0 || header.RowCount() == 0) return true;
  // Compared as stored: to the millisecond.
  const QDateTime then =
      header.Value(header.CurrentRow(), QStringLiteral("Open_DateTime")).toDateTime();
  const QDateTime now =
      FHeader.Value(FHeader.CurrentRow(), QStringLiteral("Open_DateTime")).toDateTime();
  return then.toString(Qt::ISODateWithMs) == now.toString(Qt::ISODateWithMs);
}

QVector<QVector<QVariant>> TPrintCycle::NotYetPrinted(qint64 masterId, qint64 rtpId,
                                                      const QString& station,
                                                      const TOrderRead& read) {
  const QList<TPrintJournal::TTicketTrace> traces =
      FParts.Journal.OrderTicketTraces(masterId, station);
  if (traces.isEmpty()) return FLines.Rows();
  const bool keyed = FParts.Statements.LineKey().Found();
  QSet<qint64> queued = FQueuedRows.value(masterId);
  queued.insert(rtpId);

  const int namePL = FLines.ColumnIndex(QStringLiteral("Displayed_Name_PL"));
  const int nameSL = FLines.ColumnIndex(QStringLiteral("Displayed_Name_SL"));
  const int remarks = FLines.ColumnIndex(QStringLiteral("Remarks"));
  const int quantity = FLines.ColumnIndex(QStringLiteral("QTY"));
  QVector<QVector<QVariant>> left = FLines.Rows();
  for (const TPrintJournal::TTicketTrace& trace : traces) {
    // A ticket stands for lines the database has not marked yet while one of the lines it was
    // read with is still unprinted; without line keys, while its queue row is still queued.
    bool stands = false;
    if (keyed) {
      for (const qint64 key : trace.LineKeys) stands = stands || read.Keys.contains(key);
    } else {
      stands = queued.contains(trace.QueueKey);
    }
    if (!stands) continue;
    const std::optional<TJournalEntry> printed = FParts.Journal.Find(trace.Id);
    if (!printed || !SameOrder(printed->Content)) continue;
    TTicketDataSet earlier(FLines.Name());
    earlier.FromJson(printed->Content.value(QStringLiteral("lines")).toObject());
    const int earlierPL = earlier.ColumnIndex(QStringLiteral("Displayed_Name_PL"));
    const int earlierSL = earlier.ColumnIndex(QStringLiteral("Displayed_Name_SL"));
    const int earlierRemarks = earlier.ColumnIndex(QStringLiteral("Remarks"));
    const int earlierQuantity = earlier.ColumnIndex(QStringLiteral("QTY"));
    if (earlierPL < 0 || earlierSL < 0 || earlierRemarks < 0 || earlierQuantity < 0) continue;
    for (const QVector<QVariant>& done : earlier.Rows()) {
      for (QVector<QVariant>& row : left) {
        if (SameText(row[namePL].toString(), done[earlierPL].toString()) &&
            SameText(row[nameSL].toString(), done[earlierSL].toString()) &&
            SameText(row[remarks].toString(), done[earlierRemarks].toString())) {
          row[quantity] = row[quantity].toInt() - done[earlierQuantity].toInt();
          break;
        }
      }
    }
  }
  left.removeIf([quantity](const QVector<QVariant>& row) { return row[quantity].toInt() <= 0; });
  return left;
}

void TPrintCycle::PrintTickets(qint64 masterId, qint64 rtpId, const TOrderRead& read) {
  const QList<TTicketPlan>& plans = read.Plans;
  const QList<qint64> keys(read.Keys.cbegin(), read.Keys.cend());
  // The header is the same on every ticket of the order: written out once.
  const QByteArray headerText = QJsonDocument(FHeader.ToJson()).toJson(QJsonDocument::Compact);
  const auto entryFor = [&](qsizetype i, const QString& station) {
    TJournalEntry entry = PrintedTicketEntry(TTicketKind::Order, masterId, station);
    entry.LineKeys = keys;
    entry.QueueKey = rtpId;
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
  QString journalError;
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
      try {
        FParts.Journal.Record(entry, ticket.SubmittedId);
      } catch (const EMarjolaError& error) {
        // The journal keeps every printed ticket it could not write until it can; the order
        // fails after all of them are handed over.
        journalError = error.Message();
      }
      FParts.Log.WriteToLogFile(
          QStringLiteral("Printing Order #%1 Using Printer: %2").arg(masterId).arg(ticket.Station));
      if (const QString note = ticket.Job->Note(); !note.isEmpty()) FParts.Log.WriteToLogFile(note);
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
  if (!journalError.isEmpty()) throw EMarjolaError(journalError);
  if (!errors.isEmpty()) throw EPrinterError(errors.join(QStringLiteral("; ")));
  if (cancelled) {
    throw EPrintCancelled(
        QStringLiteral("The service is stopping; the order's remaining tickets were cancelled"));
  }
  if (held) throw EOrderHeld(QStringLiteral("Held for a station without a name"));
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

    const bool keyed = FParts.Statements.LineKey().Found();
    QSet<qint64> covered;
    bool settled = false;
    bool anyLines = false;
    for (int round = 1; round <= KMaxPrintRounds && !settled; ++round) {
      const TOrderRead read = ReadOrder(MasterID, RTPID, outlet, round == 1);
      covered += read.Keys;
      anyLines = anyLines || !read.Keys.isEmpty() || read.LineCount > 0;
      PrintTickets(MasterID, RTPID, read);
      // Right before marking, the order is read again: a line a terminal added while the
      // tickets printed is printed now, on a ticket of its own. The embedded database is locked
      // for the order, so nothing can have changed there.
      settled = FParts.Connection.Target().IsEmbedded() || !LinesChanged(read, MasterID, outlet);
    }
    if (!settled && !keyed) {
      // Marking the order now would mark lines that no ticket carried. The printed tickets are
      // journaled; the next cycle prints only what they lack.
      throw EDatabaseError(
          QStringLiteral("The order kept changing while it printed; its new lines print in the "
                         "next cycle"));
    }

    MarkPrinted(MasterID, covered, outlet);
    int deleted = 0;
    // With a line key, lines added after the last reading stay unmarked; the queue row stays too
    // so that the next cycle prints them.
    if (settled) {
      TSqlStatement& dequeue = FParts.Statements.ReadyToPrint_DeletePrinted;
      TOrderStatements::BindOutlet(dequeue, outlet);
      dequeue.SetBigInt(KRtpID, RTPID);
      deleted = dequeue.ExecSQL();
    }

    FParts.Connection.CommitTrans();
    if (anyLines || deleted > 0) ++FChangedRows;
    emit OrderPrinted(MasterID);
  } catch (const std::exception&) {
    // A failing rollback replaces the original error: it is the one the operator must see.
    FParts.Connection.RollbackTrans();
    throw;
  }
}

void TPrintCycle::MarkPrinted(qint64 masterId, const QSet<qint64>& keys,
                              const TOutletIdentity& outlet) {
  if (TSqlStatement* markLine = FParts.Statements.OrdersDetails_MarkLinePrinted.get()) {
    TOrderStatements::BindOutlet(*markLine, outlet);
    markLine->SetBigInt(KMasterID, masterId);
    for (const qint64 key : keys) {
      markLine->SetBigInt(KLineKey, key);
      markLine->ExecSQL();
    }
    return;
  }
  TSqlStatement& markOrder = FParts.Statements.OrdersDetails_UpdateIsPrinted;
  TOrderStatements::BindOutlet(markOrder, outlet);
  markOrder.SetBigInt(KMasterID, masterId);
  markOrder.ExecSQL();
}
