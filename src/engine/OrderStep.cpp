#include "engine/OrderStep.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <optional>
#include <utility>

#include "core/CrashPoint.h"
#include "core/Errors.h"
#include "core/LogSink.h"
#include "data/AdoConnection.h"
#include "engine/OutgoingTickets.h"
#include "engine/PrintInterfaces.h"
#include "engine/PrintJournal.h"
#include "engine/TicketPlanner.h"
#include "printers/TicketPrinter.h"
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

// A batch takes at most this many orders, and gives no printer more tickets than this: a ticket
// noted and not yet settled when the program ends goes again with the banner, so a batch holds
// no more than a few seconds of a slow printer's work.
constexpr int KMaxBatchOrders = 64;
constexpr int KMaxBatchTicketsPerPrinter = 8;

}  // namespace

TOrderStep::TOrderStep(TCollaborators collaborators, const QString& programFolder, QObject* parent)
    : QObject(parent),
      FParts(std::move(collaborators)),
      FKitchenTemplate(OutgoingTickets::KitchenTemplate(programFolder)),
      FHeader(QStringLiteral("repDS_OrdersMaster")),
      FLines(QStringLiteral("repDS_KitchenOrders")),
      FBatchLimit(KMaxBatchOrders) {
  FParts.Report.BindDataSet(&FHeader);
  FParts.Report.BindDataSet(&FLines);
}

void TOrderStep::LogOncePerCycle(const QString& line) {
  if (FLoggedThisCycle.contains(line)) return;
  FLoggedThisCycle.insert(line);
  FParts.Log.WriteToLogFile(line);
}

void TOrderStep::ProcessPendingOrders(TCycleContext& cycle) {
  FCycle = &cycle;
  FChangedRows = 0;
  FLoggedThisCycle.clear();
  TSqlStatement& queue = FParts.Statements.ReadyToPrintQ;
  queue.Close();
  TOrderStatements::BindOutlet(queue, FParts.Outlet());
  queue.Open();
  FQueuedRows.clear();
  if (FParts.Journal.MemoryLost()) {
    // The orders pending when the journal lost its memory print with the RESENT banner.
    QSet<qint64> pending;
    for (queue.First(); !queue.Eof(); queue.Next())
      if (!queue.IsNull(KMasterID)) pending.insert(queue.AsLargeInt(KMasterID));
    FParts.Journal.TrackPendingAfterLoss(TTicketKind::Order, pending);
  }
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
  // The orders pending when this server took the outlet over may have printed at the other one:
  // their tickets print with the banner, unless this server's own ledger knows them.
  if (FCycle->TookOver) {
    FTakeoverOrders.clear();
    for (auto it = FQueuedRows.cbegin(); it != FQueuedRows.cend(); ++it)
      FTakeoverOrders.insert(it.key());
  }
  // The orders are read one after another into a batch whose tickets go together. An order
  // queued again under another row waits for the next batch: it is planned against the tickets
  // of its first row.
  std::vector<TOrderWork> batch;
  QHash<QString, int> perPrinter;
  const auto fits = [&](const TOrderWork& work) {
    if (int(batch.size()) >= FBatchLimit) return false;
    for (const TTicketPlan& plan : work.Read.Plans) {
      if (perPrinter.value(plan.Station) >= KMaxBatchTicketsPerPrinter) return false;
    }
    return true;
  };
  const auto print = [&] {
    if (!batch.empty() && !FCycle->Stop.stop_requested() && !FCycle->ClaimLost) PrintBatch(batch);
    batch.clear();
    perPrinter.clear();
  };
  for (queue.First(); !queue.Eof(); queue.Next()) {
    if (FCycle->Stop.stop_requested() || FCycle->ClaimLost) break;
    qint64 masterId = 0;
    qint64 rtpId = 0;
    try {
      // A queue row without its keys would address no order or the wrong one: it is reported
      // and left alone.
      masterId = queue.AsKey(KMasterID);
      rtpId = queue.AsKey(KRtpID);
    } catch (const std::exception& error) {
      OrderFailed(masterId, error);
      continue;
    }
    // The same order is read once the batch that holds it printed: its plan subtracts what that
    // one printed.
    if (std::any_of(batch.cbegin(), batch.cend(),
                    [&](const TOrderWork& other) { return other.MasterId == masterId; })) {
      print();
      if (FCycle->Stop.stop_requested() || FCycle->ClaimLost) break;
    }
    std::optional<TOrderWork> work;
    try {
      work = StartOrder(masterId, rtpId);
    } catch (const std::exception& error) {
      OrderFailed(masterId, error);
      continue;
    }
    if (!fits(*work)) print();
    for (const TTicketPlan& plan : std::as_const(work->Read.Plans)) ++perPrinter[plan.Station];
    batch.push_back(std::move(*work));
  }
  print();
}

void TOrderStep::OrderFailed(qint64 masterId, const std::exception& error) {
  // Held only by a station that cannot print at all: said once for the cycle already.
  if (dynamic_cast<const EOrderHeld*>(&error)) return;
  FParts.Log.WriteToLogFile(
      QStringLiteral("Failed to print Order %1: %2").arg(masterId).arg(ExceptionMessage(error)));
  // A statement that failed because the server is gone would fail for every other order too:
  // the cycle ends here and the connection is healed.
  if (dynamic_cast<const EDatabaseError*>(&error) && !FParts.Keeper.ConnectionAlive())
    throw EDatabaseError(ExceptionMessage(error));
}

void TOrderStep::ReadLineMarks(qint64 masterId, const TOutletIdentity& outlet, TOrderRead& read) {
  if (TSqlStatement* keys = FParts.Statements.OrderLineKeysQ.get()) {
    keys->Close();
    TOrderStatements::BindOutlet(*keys, outlet);
    keys->SetBigInt(KMasterID, masterId);
    keys->Open();
    read.Keys.clear();
    for (keys->First(); !keys->Eof(); keys->Next()) read.Keys.insert(keys->AsKey(KLineKey));
  }
  ReadLineContent(masterId, read);
}

void TOrderStep::ReadLineContent(qint64 masterId, TOrderRead& read) {
  TSqlStatement& lines = FParts.Statements.OrderLinesQ;
  lines.Close();
  lines.SetBigInt(KMasterID, masterId);
  lines.Open();
  read.Content.clear();
  for (lines.First(); !lines.Eof(); lines.Next()) {
    QString line;
    for (const char* column :
         {"Item_ID", "Displayed_Name_PL", "Displayed_Name_SL", "Remarks", "Item_QTY"}) {
      const QString name = QLatin1String(column);
      // NULL and empty differ: a quantity set to NULL while the order printed is a change.
      line += lines.IsNull(name) ? QStringLiteral("\\N") : lines.AsString(name);
      line += QChar(0x1f);
    }
    read.Content << line;
  }
  read.Content.sort();
}

bool TOrderStep::LinesChanged(const TOrderRead& read, qint64 masterId,
                              const TOutletIdentity& outlet) {
  TOrderRead again;
  ReadLineMarks(masterId, outlet, again);
  return again.Keys != read.Keys || again.Content != read.Content;
}

TOrderStep::TOrderRead TOrderStep::ReadOrder(qint64 masterId, qint64 rtpId,
                                             const TOutletIdentity& outlet, bool firstRound) {
  TOrderRead read;
  for (int attempt = 1;; ++attempt) {
    ReadLineMarks(masterId, outlet, read);
    read.Plans = PlanTickets(masterId, rtpId, read, firstRound && attempt == 1);
    if (attempt == KMaxReadAttempts || !LinesChanged(read, masterId, outlet)) return read;
  }
}

QList<TOrderStep::TTicketPlan> TOrderStep::PlanTickets(qint64 masterId, qint64 rtpId,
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
                .arg(QString::number(masterId), QString::number(item),
                     items.AsString(QStringLiteral("Displayed_Name_PL")),
                     QString::number(station)));
      }
    }
  }

  TSqlStatement& rows = FParts.Statements.KitchenOrdersQ;
  const TicketPlanner::TOrderNow now = OrderNow(rtpId, masterId, read);
  QList<TTicketPlan> plans;
  bool anyLines = false;
  for (const qint64 stationId : std::as_const(order)) {
    TTicketPlan plan;
    plan.Station = names.value(stationId);
    plan.StationId = stationId;
    if (FParts.Journal.HasSubmitted(TTicketKind::Order, masterId, plan.Station)) {
      plan.Blocked = OutgoingTickets::OutcomeUnknown(plan.Station, TTicketKind::Order);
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
    const QList<TicketPlanner::TEarlierTicket> earlier = EarlierTickets(masterId, plan.Station);
    const TicketPlanner::TStationTicket ticket =
        TicketPlanner::PlanStation(FLines.Columns(), FLines.Rows(), earlier, now);
    plan.Rows = ticket.Rows;
    plan.Resends = ticket.Resends;
    // Pending when this server took the outlet over, or when its journal lost its memory: what
    // prints of the order now may have printed at the other server (or before the loss); what
    // this server's own ledger holds is subtracted as always.
    plan.Banner = ticket.Banner || FTakeoverOrders.contains(masterId) ||
                  FParts.Journal.PendingAtLoss(TTicketKind::Order, masterId) ||
                  PrintedFromAnotherDatabase(masterId, plan.Station);
    if (ticket.Held) {
      plan.Blocked = OutgoingTickets::HeldForPrinter(plan.Station);
      plans.append(std::move(plan));
      continue;
    }
    if (plan.Rows.isEmpty()) {
      if (firstRound) {
        FParts.Log.WriteToLogFile(
            QStringLiteral("Order #%1 already printed on %2").arg(masterId).arg(plan.Station));
      }
      continue;
    }
    plans.append(std::move(plan));
  }
  const bool unprinted = !read.Keys.isEmpty() || !read.Content.isEmpty();
  if (firstRound && !anyLines && unprinted && plans.isEmpty()) {
    FParts.Log.WriteToLogFile(
        QStringLiteral("Order #%1 has no line that a kitchen station prepares; nothing of it is "
                       "printed")
            .arg(masterId));
  }
  return plans;
}

bool TOrderStep::SameOrder(const QJsonObject& content) const {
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

TicketPlanner::TOrderNow TOrderStep::OrderNow(qint64 rtpId, qint64 masterId,
                                              const TOrderRead& read) const {
  TicketPlanner::TOrderNow now;
  now.Keyed = FParts.Statements.LineKey().Found();
  now.UnprintedKeys = read.Keys;
  now.QueuedRows = FQueuedRows.value(masterId);
  now.QueuedRows.insert(rtpId);
  return now;
}

QList<TicketPlanner::TEarlierTicket> TOrderStep::EarlierTickets(qint64 masterId,
                                                                const QString& station) {
  QList<TicketPlanner::TEarlierTicket> earlier;
  using TMarking = TPrintJournal::TMarking;
  for (const TPrintJournal::TTicketTrace& trace :
       FParts.Journal.OrderTicketTraces(masterId, station)) {
    // A ticket whose lines were marked stands for nothing: not worth reading in full.
    if (trace.Marking == TMarking::Marked) continue;
    TicketPlanner::TEarlierTicket ticket{trace.Id,       trace.Confirmed,
                                         trace.LineKeys, trace.QueueKey,
                                         false,          trace.Marking == TMarking::Committing,
                                         trace.Held,     {}};
    const std::optional<TJournalEntry> printed = FParts.Journal.Find(trace.Id);
    if (!printed || !SameOrder(printed->Content)) continue;
    ticket.Lines = printed->Content.value(QStringLiteral("lines")).toObject();
    earlier << ticket;
  }
  return earlier;
}

QString TOrderStep::ChangedBanner(const QVector<QVector<QVariant>>& rows) const {
  const int name = FLines.ColumnIndex(QStringLiteral("Displayed_Name_PL"));
  const int remarks = FLines.ColumnIndex(QStringLiteral("Remarks"));
  const int quantity = FLines.ColumnIndex(QStringLiteral("QTY"));
  QStringList lines;
  for (const QVector<QVariant>& row : rows) {
    if (name < 0 || quantity < 0) break;
    QString line = row[quantity].toString() + QStringLiteral(" x ") + row[name].toString();
    if (remarks >= 0 && !row[remarks].toString().trimmed().isEmpty())
      line += QStringLiteral(", ") + row[remarks].toString().trimmed();
    lines << line;
  }
  return QStringLiteral("*** CHANGED: ") + lines.join(QStringLiteral("; ")) +
         QStringLiteral(" ***");
}

TOrderStep::TOrderWork TOrderStep::StartOrder(qint64 masterId, qint64 rtpId) {
  TOrderWork work;
  work.MasterId = masterId;
  work.RtpId = rtpId;
  work.Outlet = FParts.Outlet();
  TSqlStatement& header = FParts.Statements.OrdersMasterQ;
  header.Close();
  TOrderStatements::BindOutlet(header, work.Outlet);
  header.SetBigInt(KMasterID, masterId);
  header.Open();
  FHeader.Assign(header);
  work.HeaderColumns = FHeader.Columns();
  work.HeaderRows = FHeader.Rows();
  work.HeaderRow = FHeader.CurrentRow();
  // The header is the same on every ticket of the order: written out once.
  work.HeaderText = QJsonDocument(FHeader.ToJson()).toJson(QJsonDocument::Compact);
  work.Read = ReadOrder(masterId, rtpId, work.Outlet, true);
  // The rows of every reading have the station statement's columns.
  work.LineColumns = FParts.Statements.KitchenOrdersQ.Columns();
  work.Covered = work.Read.Keys;
  work.AnyLines = !work.Read.Keys.isEmpty() || !work.Read.Content.isEmpty();
  return work;
}

void TOrderStep::RestoreHeader(const TOrderWork& work) {
  FHeader.Assign(work.HeaderColumns, work.HeaderRows, work.HeaderRow);
}

void TOrderStep::AppendTickets(TOrderWork& work, QList<TOutgoingTicket>& tickets) {
  const QList<qint64> keys(work.Read.Keys.cbegin(), work.Read.Keys.cend());
  for (const TTicketPlan& plan : std::as_const(work.Read.Plans)) {
    TJournalEntry entry = PrintedTicketEntry(TTicketKind::Order, work.MasterId, plan.Station);
    entry.LineKeys = keys;
    entry.QueueKey = work.RtpId;
    entry.Resends = plan.Resends;
    entry.Resent = plan.Banner;
    entry.Origin = FParts.Journal.Origin();
    FLines.Assign(work.LineColumns, plan.Rows);
    entry.ContentText = QByteArrayLiteral("{\"header\":") + work.HeaderText +
                        QByteArrayLiteral(",\"lines\":") + FLines.ToJsonText() + '}';
    QString blocked = plan.Blocked;
    if (blocked.isEmpty() && plan.Station.trimmed().isEmpty())
      blocked = OutgoingTickets::NamelessStation(QString::number(plan.StationId));
    const QVector<QVector<QVariant>>* rows = &plan.Rows;
    OutgoingTickets::TLayout layout;
    layout.Report = &FParts.Report;
    layout.Template = FKitchenTemplate;
    layout.Mode = TLoadMode::Lenient;
    layout.Fill = [this, &work, rows](IReport&) {
      RestoreHeader(work);
      FLines.Assign(work.LineColumns, *rows);
    };
    // Lines edited while the order's tickets printed: the kitchen is told what changed.
    if (work.Edited) layout.Otherwise = ChangedBanner(plan.Rows);
    tickets << OutgoingTickets::Ticket(std::move(entry), std::move(layout), std::move(blocked));
  }
}

void TOrderStep::SendOrders(const std::vector<TOrderWork*>& orders) {
  QList<TOutgoingTicket> tickets;
  QList<qsizetype> first;
  FCycle->CommitOrders.clear();
  FCycle->Committing.clear();
  for (TOrderWork* work : orders) {
    first << tickets.size();
    AppendTickets(*work, tickets);
    FCycle->CommitOrders.insert(work->MasterId);
  }
  QList<TTicketResult> results;
  std::exception_ptr failure;
  try {
    results = FCycle->Dispatcher->Send(FParts.Printer, tickets, *FCycle);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  for (size_t w = 0; w < orders.size(); ++w) {
    TOrderWork& work = *orders[w];
    work.Failure = failure;
    work.Committing = FCycle->Committing.contains(work.MasterId);
    work.Results =
        failure ? QList<TTicketResult>() : results.mid(first[qsizetype(w)], work.Read.Plans.size());
  }
  FCycle->CommitOrders.clear();
  FCycle->Committing.clear();
}

void TOrderStep::PrintBatch(std::vector<TOrderWork>& batch) {
  std::vector<TOrderWork*> orders;
  for (TOrderWork& work : batch) orders.push_back(&work);
  SendOrders(orders);
  std::vector<TOrderWork*> printed;
  for (TOrderWork* work : orders) {
    // After a stop request, an order none of whose tickets went is left as if it had not been
    // reached.
    const bool untouched = !work->Results.isEmpty() &&
                           std::none_of(work->Results.cbegin(), work->Results.cend(),
                                        [](const TTicketResult& result) { return result.Sent; });
    if (FCycle->Stop.stop_requested() && untouched && !work->Failure) {
      work->Stage = TStage::Left;
      continue;
    }
    try {
      CheckResults(*work);
      printed.push_back(work);
    } catch (const std::exception&) {
      work->Stage = TStage::Failed;
      work->Failure = std::current_exception();
    }
  }
  MarkOrders(printed);
  // Orders left or failed before their marking began are not about to be marked.
  Reopen(orders);
  for (TOrderWork* work : orders) {
    if (work->Stage != TStage::Again) continue;
    try {
      FurtherRounds(*work);
    } catch (const std::exception&) {
      work->Stage = TStage::Failed;
      work->Failure = std::current_exception();
    }
  }
  for (TOrderWork* work : orders) {
    if (work->Stage != TStage::Marked) continue;
    FTakeoverOrders.remove(work->MasterId);
    emit OrderPrinted(work->MasterId);
  }
  for (TOrderWork* work : orders) {
    if (work->Stage != TStage::Failed) continue;
    try {
      std::rethrow_exception(work->Failure);
    } catch (const std::exception& error) {
      OrderFailed(work->MasterId, error);
    }
  }
}

void TOrderStep::CheckResults(const TOrderWork& work) {
  if (work.Failure) std::rethrow_exception(work.Failure);
  QStringList errors;
  bool cancelled = false;
  bool held = false;
  for (qsizetype i = 0; i < work.Results.size(); ++i) {
    const TTicketResult& result = work.Results[i];
    const QString& station = work.Read.Plans[i].Station;
    if (result.State == TTicketResult::TState::Flagged) {
      FParts.Log.WriteToLogFile(QStringLiteral("Order #%1 on %2: not confirmed — check the printer")
                                    .arg(work.MasterId)
                                    .arg(station));
    } else if (result.CountsAsPrinted()) {
      FParts.Log.WriteToLogFile(
          QStringLiteral("Printing Order #%1 Using Printer: %2").arg(work.MasterId).arg(station));
      if (!result.Note.isEmpty()) FParts.Log.WriteToLogFile(result.Note);
    } else if (result.State == TTicketResult::TState::Cancelled) {
      cancelled = true;
    } else if (station.trimmed().isEmpty()) {
      LogOncePerCycle(result.Error);
      held = true;
    } else {
      errors << result.Error;
    }
  }
  if (!errors.isEmpty()) throw EPrinterError(errors.join(QStringLiteral("; ")));
  if (cancelled) {
    throw EPrintCancelled(
        QStringLiteral("The service is stopping; the order's remaining tickets were cancelled"));
  }
  if (held) throw EOrderHeld(QStringLiteral("Held for a station without a name"));
}

void TOrderStep::ProcessOneOrder(qint64 MasterID, qint64 RTPID, TCycleContext& cycle) {
  FCycle = &cycle;
  TOrderWork work = StartOrder(MasterID, RTPID);
  SendOrders({&work});
  try {
    CheckResults(work);
  } catch (const std::exception&) {
    Reopen({&work});
    throw;
  }
  MarkOrders({&work});
  if (work.Stage == TStage::Again) FurtherRounds(work);
  if (work.Stage == TStage::Failed) std::rethrow_exception(work.Failure);
  FTakeoverOrders.remove(work.MasterId);
  emit OrderPrinted(work.MasterId);
}

void TOrderStep::FurtherRounds(TOrderWork& work) {
  const bool keyed = FParts.Statements.LineKey().Found();
  while (work.Stage == TStage::Again) {
    // Another round prints what changed while the order printed; with no line added (no new
    // key, or without a key no more lines), lines were edited or swapped.
    ++work.Round;
    const TOrderRead previous = work.Read;
    RestoreHeader(work);
    work.Read = ReadOrder(work.MasterId, work.RtpId, work.Outlet, false);
    work.Edited = keyed ? (work.Read.Keys - previous.Keys).isEmpty()
                        : work.Read.Content.size() <= previous.Content.size();
    work.Covered += work.Read.Keys;
    work.AnyLines = work.AnyLines || !work.Read.Keys.isEmpty() || !work.Read.Content.isEmpty();
    SendOrders({&work});
    try {
      CheckResults(work);
    } catch (const std::exception&) {
      Reopen({&work});
      throw;
    }
    MarkOrders({&work});
  }
  if (work.Stage == TStage::Failed) std::rethrow_exception(work.Failure);
}

void TOrderStep::MarkOrders(const std::vector<TOrderWork*>& orders) {
  if (orders.empty()) return;
  using TMarking = TPrintJournal::TMarking;
  const auto fail = [&](const std::exception_ptr& failure) {
    for (TOrderWork* work : orders) {
      if (work->Stage != TStage::Printing) continue;
      work->Stage = TStage::Failed;
      work->Failure = failure;
    }
  };
  bool begun = false;
  try {
    FParts.Connection.BeginTrans();
    begun = true;
    CommitMarks(orders);
  } catch (const std::exception&) {
    const std::exception_ptr failure = std::current_exception();
    // A failing rollback replaces the original error: it is the one the operator must see.
    try {
      if (begun) FParts.Connection.RollbackTrans();
      fail(failure);
    } catch (const std::exception&) {
      fail(std::current_exception());
    }
  }
  for (TOrderWork* work : orders) {
    if (work->Stage != TStage::Marked) continue;
    // Written with the ledger's next write: until then the tickets stand by their content.
    FParts.Journal.NoteMarkingLater(work->MasterId, TMarking::Committing, TMarking::Marked);
    if (work->AnyLines || work->Deleted > 0) ++FChangedRows;
  }
  Reopen(orders);
}

void TOrderStep::Reopen(const std::vector<TOrderWork*>& orders) {
  using TMarking = TPrintJournal::TMarking;
  QList<TPrintJournal::TMarkingChange> reopening;
  for (TOrderWork* work : orders) {
    if (work->Stage == TStage::Marked || !work->Committing) continue;
    reopening << TPrintJournal::TMarkingChange{work->MasterId, TMarking::Committing,
                                               TMarking::Open};
    work->Committing = false;
  }
  try {
    FParts.Journal.NoteMarkings(reopening);
  } catch (const EMarjolaError& error) {
    // The tickets stand by their content until the ledger can say otherwise.
    FParts.Log.WriteToLogFile(ExceptionMessage(error));
  }
}

void TOrderStep::CommitMarks(const std::vector<TOrderWork*>& orders) {
  using TMarking = TPrintJournal::TMarking;
  // Right before marking, each order is read again: a line a terminal added, edited or swapped
  // while the tickets printed keeps its order out of the marking, and is printed in another
  // round, on a ticket of its own.
  std::vector<TOrderWork*> marking;
  QList<TPrintJournal::TMarkingChange> noting;
  for (TOrderWork* work : orders) {
    work->Changed = LinesChanged(work->Read, work->MasterId, work->Outlet);
    if (work->Changed && work->Round < KMaxPrintRounds) {
      // The next round plans against these tickets as standing for the order's lines.
      work->Stage = TStage::Again;
      continue;
    }
    if (work->Changed && !FParts.Statements.LineKey().Found()) {
      // Marking the order now would mark lines that no ticket carried. The printed tickets are
      // journaled; the next cycle prints only what they lack.
      work->Stage = TStage::Failed;
      work->Failure = std::make_exception_ptr(EDatabaseError(
          QStringLiteral("The order kept changing while it printed; its new lines print in the "
                         "next cycle")));
      continue;
    }
    marking.push_back(work);
    if (!work->Committing)
      noting << TPrintJournal::TMarkingChange{work->MasterId, TMarking::Open, TMarking::Committing};
  }
  // The ledger knows a commit is under way before it happens (noted with the tickets' outcomes
  // when all of them printed): should this program end before it learns the commit's outcome, the
  // orders' tickets stand only by their content.
  FParts.Journal.NoteMarkings(noting);
  for (TOrderWork* work : marking) {
    work->Committing = true;
    MarkPrinted(work->MasterId, work->Covered, work->Outlet);
    // With a line key, lines added after the last reading stay unmarked; the queue row stays too
    // so that the next cycle prints them.
    if (!work->Changed) {
      TSqlStatement& dequeue = FParts.Statements.ReadyToPrint_DeletePrinted;
      TOrderStatements::BindOutlet(dequeue, work->Outlet);
      dequeue.SetBigInt(KRtpID, work->RtpId);
      work->Deleted = dequeue.ExecSQL();
    }
  }
  CrashPoint("marked");
  FParts.Connection.CommitTrans();
  CrashPoint("committed");
  for (TOrderWork* work : marking) work->Stage = TStage::Marked;
}

void TOrderStep::MarkPrinted(qint64 masterId, const QSet<qint64>& keys,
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

bool TOrderStep::PrintedFromAnotherDatabase(qint64 masterId, const QString& station) const {
  for (const qint64 id :
       FParts.Journal.TicketsFromOtherDatabases(TTicketKind::Order, masterId, station)) {
    const std::optional<TJournalEntry> printed = FParts.Journal.Find(id);
    if (printed && SameOrder(printed->Content)) return true;
  }
  return false;
}
