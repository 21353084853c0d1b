/*
 * Keeps a live picture of the kitchen printing service by listening to the print cycle,
 * controller, connection and self-healing signals of one TPrintingServer. The picture holds the
 * connection state, the station tiles, the queue figures and the counters. Each handler edits
 * FSnapshot and then calls Publish, which copies it under a mutex into FPublished for
 * PublishedSnapshot and emits Changed. Refresh reads the stations and the queue from the database
 * after each finished cycle and after a successful start. It checks the print journal to decide
 * which stations still wait for which orders.
 */
#include "app/KitchenStatus.h"

#include <QHash>

#include "app/KitchenStatusQueries.h"
#include "app/MonitoringEndpoint.h"
#include "app/PrinterSettings.h"
#include "app/PrintingServer.h"
#include "core/Clock.h"
#include "core/Errors.h"
#include "printing/StationPrinters.h"

// The Disconnected case breaks to the final return, which also covers any value not listed.
QString ConnectionStateName(TConnectionState state) {
  switch (state) {
    case TConnectionState::Connected:
      return QStringLiteral("connected");
    case TConnectionState::Searching:
      return QStringLiteral("searching");
    case TConnectionState::Disconnected:
      break;
  }
  return QStringLiteral("disconnected");
}

QString StationStateName(TStationState state) {
  switch (state) {
    case TStationState::Printing:
      return QStringLiteral("printing");
    case TStationState::Failing:
      return QStringLiteral("failing");
    case TStationState::Unknown:
      break;
  }
  return QStringLiteral("unknown");
}

const TStationStatus* TKitchenSnapshot::Station(const QString& name) const {
  for (const TStationStatus& station : Stations) {
    if (station.Name == name) return &station;
  }
  return nullptr;
}

const std::vector<double>& TKitchenCounters::CycleBuckets() {
  // A cycle that finds nothing takes milliseconds; one that waits for a printer up to its job
  // time-out (20 s by default); one that searches the network for the server a little longer.
  static const std::vector<double> buckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30, 60};
  return buckets;
}

TKitchenStatus::TKitchenStatus(TPrintingServer& server, const IClock& clock, QObject* parent)
    : QObject(parent),
      FServer(server),
      FClock(clock),
      FQueries(std::make_unique<TKitchenStatusQueries>(server.DataModule1.ADOConnection1)) {
  // The type is registered so that Changed can carry a snapshot over queued connections.
  qRegisterMetaType<TKitchenSnapshot>();
  connect(&server.Cycle, &TPrintCycle::CycleStarting, this, &TKitchenStatus::CycleStarting);
  connect(&server.Cycle, &TPrintCycle::CycleFinished, this,
          [this](bool complete, bool) { CycleFinished(complete); });
  connect(&server.Cycle, &TPrintCycle::OrderPrinted, this, &TKitchenStatus::OrderPrinted);
  connect(&server.Cycle, &TPrintCycle::TicketOutcome, this, &TKitchenStatus::TicketOutcome);
  connect(&server.Cycle, &TPrintCycle::SchemaChecked, this, [this](const QStringList& problems) {
    // An unchanged problem list publishes nothing, so repeated schema checks cause no extra
    // Changed signals.
    if (problems == FSnapshot.DatabaseProblems) return;
    FSnapshot.DatabaseProblems = problems;
    Publish();
  });
  connect(&server.Cycle, &TPrintCycle::StandbyChanged, this, [this](const QString& standby) {
    FSnapshot.Standby = standby;
    Publish();
  });
  connect(&server.Cycle, &TPrintCycle::JournalChecked, this, [this](const QString& problem) {
    FSnapshot.JournalProblem = problem;
    Publish();
  });
  connect(&server.Controller, &TServiceController::ButtonsChanged, this,
          [this](bool, bool stopEnabled) { ServiceStateChanged(stopEnabled); });
  connect(&server.Controller, &TServiceController::StartFinished, this, [this](bool running) {
    if (running) Refresh();
  });
  connect(&server.Connection, &TDbConnectionControl::BusyChanged, this, [this](bool busy) {
    if (!busy) UpdateConnection();
  });
  // Direct: the search blocks this thread, and the strip must say so before it begins.
  connect(&server.Healer, &TSelfHealing::SearchStarted, this, [this] {
    ++FCounters.LanSearches;
    FSearching = true;
    SetConnection(TConnectionState::Searching);
  }, Qt::DirectConnection);
  connect(&server.Healer, &TSelfHealing::SearchFinished, this, [this] {
    FSearching = false;
    UpdateConnection();
  }, Qt::DirectConnection);
  // While a search runs, the strip keeps showing "searching" instead of "disconnected".
  connect(&server.Connection, &TDbConnectionControl::Disconnecting, this, [this] {
    if (!FSearching) SetConnection(TConnectionState::Disconnected);
  }, Qt::DirectConnection);
}

TKitchenStatus::~TKitchenStatus() = default;

void TKitchenStatus::CycleStarting() {
  // A CycleFinished without a preceding CycleStarting still records the end times but counts no
  // duration.
  FCycleStart = FClock.Now();
}

void TKitchenStatus::CycleFinished(bool complete) {
  const QDateTime now = FClock.Now();
  if (FCycleStart.isValid()) {
    // A clock that went back gives 0 seconds, not a negative duration.
    const double seconds = std::max<qint64>(0, FCycleStart.msecsTo(now)) / 1000.0;
    const std::vector<double>& bounds = TKitchenCounters::CycleBuckets();
    size_t bucket = 0;
    while (bucket < bounds.size() && seconds > bounds[bucket]) ++bucket;
    ++FCounters.CycleDurations[bucket];
    FCounters.CycleSecondsSum += seconds;
    ++FCounters.Cycles;
    // Clearing the start stops a second finish from counting the same cycle twice.
    FCycleStart = QDateTime();
  }
  FSnapshot.LastCycleEnd = now;
  if (complete) FSnapshot.LastCompleteCycleEnd = now;
  UpdateConnection();
  // The cycle has just read the queue and printed what it could: the figures change now.
  Refresh();
}

void TKitchenStatus::OrderPrinted() {
  ++FCounters.OrdersPrinted;
}

void TKitchenStatus::TicketOutcome(const QString& station, bool printed, const QString& reason) {
  const QDateTime now = FClock.Now();
  TStationStatus& status = StationNamed(station);
  if (printed) {
    status.State = TStationState::Printing;
    status.LastSuccess = now;
    status.FailingSince = QDateTime();
    ++FCounters.TicketsPrinted[station];
  } else {
    // FailingSince keeps the first failure of a run of failures, and a success clears it.
    if (status.State != TStationState::Failing) status.FailingSince = now;
    status.State = TStationState::Failing;
    status.LastFailure = now;
    status.LastFailureReason = reason;
    // The printer's message is in the log; the counter keeps only its kind.
    QString label = TicketFailureCategory(reason);
    int reasons = 0;
    bool known = false;
    // The loop counts the labels this station already has. Once it has KMaxReasonsPerStation of
    // them, a new kind is counted as "other", so a station holds at most that many labels plus
    // "other".
    for (auto it = FCounters.TicketsFailed.cbegin(); it != FCounters.TicketsFailed.cend(); ++it) {
      if (it.key().first != station) continue;
      ++reasons;
      known = known || it.key().second == label;
    }
    if (!known && reasons >= KMaxReasonsPerStation) label = QStringLiteral("other");
    ++FCounters.TicketsFailed[{station, label}];
  }
  Publish();
}

void TKitchenStatus::ServiceStateChanged(bool running) {
  if (FSnapshot.Running == running) return;
  FSnapshot.Running = running;
  UpdateConnection();
  Publish();
}

void TKitchenStatus::UpdateConnection() {
  // An ongoing search outranks the connection's own flag.
  if (FSearching) return SetConnection(TConnectionState::Searching);
  SetConnection(FServer.DataModule1.ADOConnection1.Connected() ? TConnectionState::Connected
                                                               : TConnectionState::Disconnected);
}

void TKitchenStatus::SetConnection(TConnectionState state) {
  if (FSnapshot.Connection == state) return;
  FSnapshot.Connection = state;
  Publish();
}

// A station seen for the first time gets a tile, appended with its printer description.
TStationStatus& TKitchenStatus::StationNamed(const QString& name) {
  for (TStationStatus& station : FSnapshot.Stations) {
    if (station.Name == name) return station;
  }
  TStationStatus station;
  station.Name = name;
  station.Printer = PrinterOf(name);
  FSnapshot.Stations.append(station);
  return FSnapshot.Stations.last();
}

// The printer settings are read again on every call, so a changed setting shows on the next
// refresh.
QString TKitchenStatus::PrinterOf(const QString& station) const {
  const TPrinterSettings settings = PrinterSettingsOf(FServer.DataModule1);
  const QString printer = DescribeStationPrinter(settings, station);
  if (!printer.isEmpty()) return printer;
  return QStringLiteral("unreadable printer \"%1\"")
      .arg(settings.StationPrinters.value(station).trimmed());
}

void TKitchenStatus::Refresh() {
  // Without a connection, nothing is read and nothing is published, so the last figures stay.
  if (!FServer.DataModule1.ADOConnection1.Connected()) return;
  try {
    TSqlStatement& stations = FQueries->KitchenStationsQ;
    stations.Close();
    stations.Open();
    QHash<qint64, QString> names;
    QStringList order;
    for (stations.First(); !stations.Eof(); stations.Next()) {
      // A station without a key can be named by no item: it never has a ticket.
      if (stations.IsNull(QStringLiteral("Station_ID"))) continue;
      const QString name = stations.AsString(QStringLiteral("Station_Name"));
      names.insert(stations.AsKey(QStringLiteral("Station_ID")), name);
      order << name;
    }

    TSqlStatement& queue = FQueries->KitchenQueueQ;
    queue.Close();
    TOrderStatements::BindOutlet(
        queue, {FServer.DataModule1.Customer_ID, FServer.DataModule1.Restaurant_ID,
                FServer.DataModule1.Outlet_ID});
    queue.Open();
    QSet<qint64> queued;
    QHash<QString, QSet<qint64>> waiting;
    // A station that printed its ticket of an order whose other tickets failed keeps the order's
    // lines unprinted in the database until the order commits; the journal knows the ticket, and
    // while its queue row is queued, the station is not waiting for that order.
    QHash<qint64, QSet<qint64>> rowsOf;
    // This first pass collects every queue row of each order, because the second pass needs the
    // complete set before it checks the journal.
    for (queue.First(); !queue.Eof(); queue.Next()) {
      if (queue.IsNull(QStringLiteral("Master_ID")) || queue.IsNull(QStringLiteral("RTP_ID")))
        continue;
      rowsOf[queue.AsKey(QStringLiteral("Master_ID"))].insert(
          queue.AsKey(QStringLiteral("RTP_ID")));
    }
    for (queue.First(); !queue.Eof(); queue.Next()) {
      if (queue.IsNull(QStringLiteral("Master_ID"))) continue;
      const qint64 order = queue.AsKey(QStringLiteral("Master_ID"));
      queued.insert(order);
      if (queue.IsNull(QStringLiteral("Station_ID"))) continue;
      const QString station = names.value(queue.AsKey(QStringLiteral("Station_ID")));
      // Each station and order pair is checked once. Rows whose station is missing from the
      // station list are skipped.
      if (station.isEmpty() || waiting.value(station).contains(order)) continue;
      bool printed = false;
      // Example: order 7 has queued rows {10, 11}. A confirmed kitchen trace with key 10 means the
      // kitchen is not waiting for order 7, while a trace with key 12 does not count.
      for (const auto& trace : FServer.Journal().OrderTicketTraces(order, station))
        printed = printed || (trace.Confirmed && rowsOf.value(order).contains(trace.QueueKey));
      if (!printed) waiting[station].insert(order);
    }

    QList<TStationStatus> listed;
    for (const QString& name : std::as_const(order)) {
      // A new name is appended to FSnapshot.Stations here, and the next loop skips it because its
      // name is in order.
      TStationStatus station = StationNamed(name);
      station.Printer = PrinterOf(name);
      station.WaitingOrders = static_cast<int>(waiting.value(name).size());
      listed.append(station);
    }
    // Stations that are gone from the database but printed in this run keep their tile.
    for (const TStationStatus& station : std::as_const(FSnapshot.Stations)) {
      if (!order.contains(station.Name)) {
        listed.append(station);
        listed.last().WaitingOrders = 0;
      }
    }
    // Tiles follow the database order, followed by the tiles of stations that are no longer
    // listed.
    FSnapshot.Stations = listed;
    FSnapshot.QueueKnown = true;
    // Every distinct order with a queue row counts, including rows whose station is unknown or has
    // been printed.
    FSnapshot.QueuedOrders = static_cast<int>(queued.size());
    FRefreshProblem.clear();
  } catch (const std::exception& error) {
    const QString problem =
        QStringLiteral("The kitchen's status could not be read: ") + ExceptionMessage(error);
    // The same problem is logged once, until a successful refresh clears it or the message
    // changes.
    if (problem != FRefreshProblem) FServer.Log.WriteToLogFile(problem);
    FRefreshProblem = problem;
  }
  // The snapshot is published after a failure too, so edits made before the failure are published.
  Publish();
}

TKitchenSnapshot TKitchenStatus::PublishedSnapshot() const {
  // Readers on other threads get a copy taken under the mutex, never the live FSnapshot.
  const QMutexLocker lock(&FPublishedMutex);
  return FPublished;
}

void TKitchenStatus::Publish() {
  {
    const QMutexLocker lock(&FPublishedMutex);
    // Only the copy is held under the lock, and Changed is emitted after the lock is released.
    FPublished = FSnapshot;
  }
  emit Changed(FSnapshot);
}
