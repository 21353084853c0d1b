/*
 * Keeps the kitchen's live state and its running counters on the service thread. Signals from the
 * print cycle, the service controller, the connection control and self-healing update them, and so
 * does a re-read of the stations and the queue after cycles. Every change is written into
 * FSnapshot and then goes through Publish, which copies it under a lock for other threads and
 * emits Changed. Ticket outcomes update the station tiles, the per-station failure counters and a
 * bounded, newest-first list of failed attempts that has its own mutex. Refresh reads the
 * stations, then the outlet's queue, and rebuilds the station list, keeping stations known only
 * from tickets.
 */
#include "service/KitchenStatus.h"

#include <QHash>
#include <algorithm>

#include "core/Clock.h"
#include "core/Errors.h"
#include "data/DataUnit1.h"
#include "data/DbConnectionControl.h"
#include "engine/ActivityLog.h"
#include "engine/PrintCycle.h"
#include "engine/PrintJournal.h"
#include "engine/TicketState.h"
#include "printers/StationPrinters.h"
#include "service/KitchenStatusQueries.h"
#include "service/PrinterSettings.h"
#include "service/SelfHealing.h"
#include "service/ServiceController.h"

// Disconnected falls through to the shared return, so any value the switch does not name also
// reads "disconnected".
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

// Unknown falls through to the shared return, so any value the switch does not name also reads
// "unknown".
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

// A linear search by exact, case-sensitive name. The pointer points into Stations and is only good
// until that list changes. It is nullptr when no station has that name.
const TStationStatus* TKitchenSnapshot::Station(const QString& name) const {
  for (const TStationStatus& station : Stations) {
    if (station.Name == name) return &station;
  }
  return nullptr;
}

// The reason is lower-cased and tested for substrings in a fixed order, and the first category
// that matches wins. "Paper out, cover open" gives "paper end". "Printer stopped, timed out" gives
// "timeout", because the time-out words are tested before the offline ones. An empty reason gives
// "other". Each category name maps to itself, so labelling a label again changes nothing.
QString TicketFailureCategory(const QString& reason) {
  const QString text = reason.toLower();
  const auto has = [&text](std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(),
                       [&text](const char* word) { return text.contains(QLatin1String(word)); });
  };
  if (has({"paper"})) return QStringLiteral("paper end");
  if (has({"cover"})) return QStringLiteral("cover open");
  if (has({"timed out", "time-out", "timeout", "did not answer", "does not answer", "not answer",
           "did not finish", "in time"}))
    return QStringLiteral("timeout");
  if (has({"refuse", "rejecting", "not accepting", "denied"})) return QStringLiteral("refused");
  if (has({"offline", "off line", "stopped", "unreachable", "no route", "not reachable", "hung up",
           "closed the connection", "reset by peer", "disconnected"}))
    return QStringLiteral("offline");
  return QStringLiteral("other");
}

// A function-local static, so the bounds exist before TKitchenCounters' member initializer asks
// for their size.
const std::vector<double>& TKitchenCounters::CycleBuckets() {
  // A cycle that finds nothing takes milliseconds; one that waits for a printer up to its job
  // time-out (20 s by default); one that searches the network for the server a little longer.
  static const std::vector<double> buckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30, 60};
  return buckets;
}

// The two queries are built once on the data module's connection, and every Refresh reuses them.
// Registering the metatype lets Changed carry a TKitchenSnapshot over queued connections to other
// threads.
TKitchenStatus::TKitchenStatus(const TSources& sources, const IClock& clock, QObject* parent)
    : QObject(parent),
      FSources(sources),
      FClock(clock),
      FQueries(std::make_unique<TKitchenStatusQueries>(sources.Data.ADOConnection1)) {
  qRegisterMetaType<TKitchenSnapshot>();
  FCounters.Since = FClock.Now();
  connect(&sources.Cycle, &TPrintCycle::CycleStarting, this, &TKitchenStatus::CycleStarting);
  // Only the first argument of CycleFinished is used here.
  connect(&sources.Cycle, &TPrintCycle::CycleFinished, this,
          [this](bool complete, bool) { CycleFinished(complete); });
  connect(&sources.Cycle, &TPrintCycle::OrderPrinted, this, &TKitchenStatus::OrderPrinted);
  connect(&sources.Cycle, &TPrintCycle::TicketOutcome, this, &TKitchenStatus::TicketOutcome);
  connect(&sources.Cycle, &TPrintCycle::SchemaChecked, this, [this](const QStringList& problems) {
    // An unchanged problem list is not published again, so a schema check that finds the same
    // problems each cycle sends nothing.
    if (problems == FSnapshot.DatabaseProblems) return;
    FSnapshot.DatabaseProblems = problems;
    Publish();
  });
  connect(&sources.Cycle, &TPrintCycle::StandbyChanged, this, [this](const QString& standby) {
    FSnapshot.Standby = standby;
    Publish();
  });
  connect(&sources.Cycle, &TPrintCycle::JournalChecked, this, [this](const QString& problem) {
    FSnapshot.JournalProblem = problem;
    Publish();
  });
  connect(&sources.Controller, &TServiceController::ButtonsChanged, this,
          [this](bool, bool stopEnabled) { ServiceStateChanged(stopEnabled); });
  connect(&sources.Controller, &TServiceController::StartFinished, this, [this](bool running) {
    // Only a start that succeeded triggers a read; a failed start leaves the last figures
    // standing.
    if (running) Refresh();
  });
  connect(&sources.Connection, &TDbConnectionControl::BusyChanged, this, [this](bool busy) {
    // The connection state is read again once an open attempt ends, whether or not it succeeded.
    if (!busy) UpdateConnection();
  });
  // Direct: the search blocks this thread, and the strip must say so before it begins.
  connect(
      &sources.Healer, &TSelfHealing::SearchStarted, this,
      [this] {
        ++FCounters.LanSearches;
        FSearching = true;
        SetConnection(TConnectionState::Searching);
      },
      Qt::DirectConnection);
  connect(
      &sources.Healer, &TSelfHealing::SearchFinished, this,
      [this] {
        FSearching = false;
        UpdateConnection();
      },
      Qt::DirectConnection);
  connect(
      &sources.Connection, &TDbConnectionControl::Disconnecting, this,
      [this] {
        // A disconnect that happens during a search does not replace the Searching state;
        // SearchFinished settles the state afterwards.
        if (!FSearching) SetConnection(TConnectionState::Disconnected);
      },
      Qt::DirectConnection);
}

TKitchenStatus::~TKitchenStatus() = default;

void TKitchenStatus::CycleStarting() {
  FCycleStart = FClock.Now();
}

void TKitchenStatus::CycleFinished(bool complete) {
  const QDateTime now = FClock.Now();
  // A finish with no recorded start is not put in the histogram, but the end times below are still
  // set. Resetting FCycleStart stops a second finish from counting the same cycle twice.
  if (FCycleStart.isValid()) {
    // A negative span, from a clock that went back, counts as zero seconds.
    const double seconds = std::max<qint64>(0, FCycleStart.msecsTo(now)) / 1000.0;
    const std::vector<double>& bounds = TKitchenCounters::CycleBuckets();
    size_t bucket = 0;
    while (bucket < bounds.size() && seconds > bounds[bucket]) ++bucket;
    ++FCounters.CycleDurations[bucket];
    FCounters.CycleSecondsSum += seconds;
    ++FCounters.Cycles;
    FCycleStart = QDateTime();
  }
  FSnapshot.LastCycleEnd = now;
  if (complete) FSnapshot.LastCompleteCycleEnd = now;
  UpdateConnection();
  // The cycle has just read the queue and printed what it could: the figures change now. After a
  // cycle that found nothing pending they cannot have, save for a station renamed or added:
  // looked at every few minutes.
  if (!FSources.Cycle.LastCycleQuiet() || !FRefreshedAt.isValid() ||
      FRefreshedAt.hasExpired(KQuietRefreshMs)) {
    Refresh();
  } else {
    Publish();
  }
}

void TKitchenStatus::OrderPrinted() {
  ++FCounters.OrdersPrinted;
}

void TKitchenStatus::TicketOutcome(const QString& station, bool printed, const QString& reason) {
  const QDateTime now = FClock.Now();
  // A station first seen in a ticket gets a tile here, with its printer description, at the end of
  // the list.
  TStationStatus& status = StationNamed(station);
  if (printed) {
    status.State = TStationState::Printing;
    status.LastSuccess = now;
    status.FailingSince = QDateTime();
    ++FCounters.TicketsPrinted[station];
  } else {
    {
      const QMutexLocker lock(&FAttemptsMutex);
      // Entries are kept newest first, so the first match is this station's latest entry.
      qsizetype same = -1;
      for (qsizetype i = 0; i < FFailedAttempts.size() && same < 0; ++i) {
        if (FFailedAttempts[i].Station == station) same = i;
      }
      // The same failure again, with nothing printed on the station meanwhile: one more attempt.
      const bool again =
          same >= 0 && FFailedAttempts[same].Reason == reason &&
          !(status.LastSuccess.isValid() && status.LastSuccess >= FFailedAttempts[same].Last);
      if (again) {
        // The merged entry moves to the front so the list stays newest first; its First time and
        // Printer keep their old values. For example, three refusals in a row on one station, with
        // nothing printed there in between, give one entry with Attempts 3.
        TFailedAttempt attempt = FFailedAttempts.takeAt(same);
        attempt.Last = now;
        ++attempt.Attempts;
        FFailedAttempts.prepend(attempt);
      } else {
        FFailedAttempts.prepend({station, status.Printer, reason, now, now, 1});
        // The list is capped at KMaxFailedAttempts by dropping the oldest entry. A merge never
        // makes the list longer.
        if (FFailedAttempts.size() > KMaxFailedAttempts) FFailedAttempts.removeLast();
      }
    }
    // FailingSince is set only when the station enters Failing, so it keeps the first failure of a
    // run of failures.
    if (status.State != TStationState::Failing) status.FailingSince = now;
    status.State = TStationState::Failing;
    status.LastFailure = now;
    status.LastFailureReason = reason;
    // The printer's message is in the log; the counter keeps only its kind.
    QString label = TicketFailureCategory(reason);
    int reasons = 0;
    bool known = false;
    for (auto it = FCounters.TicketsFailed.cbegin(); it != FCounters.TicketsFailed.cend(); ++it) {
      if (it.key().first != station) continue;
      ++reasons;
      known = known || it.key().second == label;
    }
    // A station keeps at most KMaxReasonsPerStation labels. A new label beyond that count is
    // counted as "other", but a label the station already has is still counted under its own name.
    if (!known && reasons >= KMaxReasonsPerStation) label = QStringLiteral("other");
    ++FCounters.TicketsFailed[{station, label}];
  }
  Publish();
}

QList<TFailedAttempt> TKitchenStatus::FailedAttempts() const {
  const QMutexLocker lock(&FAttemptsMutex);
  return FFailedAttempts;
}

void TKitchenStatus::PrintersChanged() {
  for (TStationStatus& station : FSnapshot.Stations) station.Printer = PrinterOf(station.Name);
  Publish();
}

void TKitchenStatus::ExtraTicketPrinted(TExtraTicket kind, const QString& station) {
  // The counter map is chosen by kind. The station's entry is created at zero and then
  // incremented.
  ++(kind == TExtraTicket::Reprint ? FCounters.ReprintsPrinted
                                   : FCounters.TestTicketsPrinted)[station];
  Publish();
}

void TKitchenStatus::ServiceStateChanged(bool running) {
  // Nothing happens when the state is unchanged. Otherwise the connection is re-checked, because a
  // stopped service may have closed it.
  if (FSnapshot.Running == running) return;
  FSnapshot.Running = running;
  UpdateConnection();
  Publish();
}

void TKitchenStatus::UpdateConnection() {
  // A running search overrides whatever the connection itself reports.
  if (FSearching) return SetConnection(TConnectionState::Searching);
  SetConnection(FSources.Data.ADOConnection1.Connected() ? TConnectionState::Connected
                                                         : TConnectionState::Disconnected);
}

void TKitchenStatus::SetConnection(TConnectionState state) {
  // An equal state publishes nothing, so the repeated checks after each cycle stay silent.
  if (FSnapshot.Connection == state) return;
  FSnapshot.Connection = state;
  Publish();
}

// Returns a reference into FSnapshot.Stations. Appending to the list may move its elements, so the
// reference is used at once and not kept.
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

QString TKitchenStatus::PrinterOf(const QString& station) const {
  // When the settings cannot describe the station's printer, the raw Printers value is shown in
  // quotes, trimmed. A station with no value shows as unreadable printer "".
  const TPrinterSettings settings = PrinterSettingsOf(FSources.Data);
  const QString printer = DescribeStationPrinter(settings, station);
  if (!printer.isEmpty()) return printer;
  return QStringLiteral("unreadable printer \"%1\"")
      .arg(settings.StationPrinters.value(station).trimmed());
}

void TKitchenStatus::Refresh() {
  // Without a connection nothing is read and nothing is published, so the last figures stay.
  if (!FSources.Data.ADOConnection1.Connected()) return;
  try {
    TSqlStatement& stations = FQueries->KitchenStationsQ;
    // Close before Open makes each refresh run the statement again instead of reusing old rows.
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
    // The queue statement is bound to this outlet's customer, restaurant and outlet keys before it
    // runs.
    TOrderStatements::BindOutlet(
        queue, {FSources.Data.Customer_ID, FSources.Data.Restaurant_ID, FSources.Data.Outlet_ID});
    queue.Open();
    QSet<qint64> queued;
    QHash<QString, QSet<qint64>> waiting;
    // A station that printed its ticket of an order whose other tickets failed keeps the order's
    // lines unprinted in the database until the order commits; the journal knows the ticket, and
    // while its queue row is queued, the station is not waiting for that order.
    QHash<qint64, QSet<qint64>> rowsOf;
    // The first pass collects every queue row key of each order, so the second pass can test a
    // journal trace against any row of the same order that is still queued.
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
      // Station keys that no listed station has are skipped, and so are orders already counted for
      // the station. Each order therefore counts at most once per station, however many of its
      // lines the station prepares.
      if (station.isEmpty() || waiting.value(station).contains(order)) continue;
      bool printed = false;
      for (const auto& trace : FSources.Journal.OrderTicketTraces(order, station))
        printed = printed || (trace.Confirmed && rowsOf.value(order).contains(trace.QueueKey));
      if (!printed) waiting[station].insert(order);
    }

    // What the ledger says of each station's newest ticket, in the ticket model's words.
    const QHash<QString, qint64> newest = FSources.Journal.NewestTicketPerStation();
    const auto withLastTicket = [&](TStationStatus& station) {
      const auto id = newest.constFind(station.Name);
      if (id == newest.cend()) return;
      const std::optional<TJournalEntry> entry = FSources.Journal.Find(*id);
      if (!entry) return;
      station.LastTicketState = TicketState::Name(TicketState::Of(*entry));
      station.LastTicketMeaning = TicketState::Describe(*entry);
      station.LastTicketTime = entry->PrintedAt;
    };
    QList<TStationStatus> listed;
    for (const QString& name : std::as_const(order)) {
      // The existing tile is copied, or a new one is created, so the failure state and last
      // success survive the refresh; only the printer, the waiting count and the last-ticket
      // fields are set again.
      TStationStatus station = StationNamed(name);
      station.Printer = PrinterOf(name);
      station.WaitingOrders = static_cast<int>(waiting.value(name).size());
      withLastTicket(station);
      listed.append(station);
    }
    // Stations that are gone from the database but printed in this run keep their tile.
    for (const TStationStatus& station : std::as_const(FSnapshot.Stations)) {
      if (!order.contains(station.Name)) {
        listed.append(station);
        // A station gone from the database can own no queued line here, so its count is zeroed.
        listed.last().WaitingOrders = 0;
      }
    }
    // The list is replaced whole: the database's order first, then the stations seen only in
    // tickets.
    FSnapshot.Stations = listed;
    FSnapshot.QueueKnown = true;
    FSnapshot.QueuedOrders = static_cast<int>(queued.size());
    FRefreshProblem.clear();
    FRefreshedAt.start();
  } catch (const std::exception& error) {
    // On failure the previous figures stay. Because FRefreshProblem is cleared only on success,
    // the same message is written to the log once until the query answers again.
    const QString problem =
        QStringLiteral("The kitchen's status could not be read: ") + ExceptionMessage(error);
    if (problem != FRefreshProblem) FSources.Log.WriteToLogFile(problem);
    FRefreshProblem = problem;
  }
  // Published on both paths, so a failed read still sends the latest cycle and connection state.
  Publish();
}

TKitchenSnapshot TKitchenStatus::PublishedSnapshot() const {
  const QMutexLocker lock(&FPublishedMutex);
  return FPublished;
}

// The copy for other threads is made under the lock before the signal, so PublishedSnapshot never
// reads a half-written value. Receivers on other threads get their own copy of the argument
// through the queued connection.
void TKitchenStatus::Publish() {
  {
    const QMutexLocker lock(&FPublishedMutex);
    FPublished = FSnapshot;
  }
  emit Changed(FSnapshot);
}
