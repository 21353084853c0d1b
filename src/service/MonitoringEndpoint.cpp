/*
 * Serves /health as JSON and /metrics in the Prometheus text format from a small HTTP server on a
 * thread of its own. The endpoint's own thread copies the kitchen's snapshot and counters into a
 * mutex-guarded TShared block on every Changed signal and every KPublishIntervalMs. The HTTP
 * thread only copies that block under the lock and builds its answers from the copy.
 * TGuardedServer sits under the HTTP server: it limits how many connections are served, and a
 * TConnectionGuard on each one limits how long a request may take and how large it may be. Apply,
 * Close and the destructor reach the HTTP thread through blocking queued calls.
 */
#include "service/MonitoringEndpoint.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSet>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtHttpServer/QAbstractHttpServer>
#include <QtHttpServer/QHttpServerRequest>
#include <QtHttpServer/QHttpServerResponder>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <initializer_list>

#include "core/Clock.h"
#include "data/SettingsStore.h"
#include "engine/ActivityLog.h"
#include "service/KitchenStatus.h"

namespace {

using TStatusCode = QHttpServerResponder::StatusCode;

// Used only when the settings give no Listen value.
const char* const KListenEnvironment = "MARJOLA_MONITORING_LISTEN";

// Watches one connection: the request must arrive whole within the time-out and stay below the
// size limit, or the connection is dropped. Lives as the socket's child.
class TConnectionGuard final : public QObject {
 public:
  // handleRequest finds the guard among the socket's direct children by this name.
  static inline const QString KName = QStringLiteral("monitoringConnectionGuard");

  // The parent is the socket, so the guard is destroyed with it.
  explicit TConnectionGuard(QTcpSocket* socket) : QObject(socket), FSocket(socket) {
    setObjectName(KName);
    FDeadline.setSingleShot(true);
    connect(&FDeadline, &QTimer::timeout, this, [this] { Drop(); });
    FDeadline.start(TMonitoringEndpoint::KRequestTimeoutMs);
    // Connected before the HTTP server takes the socket, so this runs before it reads: the bytes
    // available are those that arrived since its last read.
    connect(socket, &QTcpSocket::readyRead, this, [this] {
      // Bytes are summed across reads from the last answer on, so a request sent in many small
      // pieces is still dropped once the total passes KMaxRequestBytes.
      FReceived += FSocket->bytesAvailable();
      if (FReceived > TMonitoringEndpoint::KMaxRequestBytes) Drop();
    });
  }

  // A request was answered: the next one on this connection gets its own time and size, or,
  // for a connection served beyond the limit, the connection ends once the answer is out.
  void Answered() {
    FReceived = 0;
    // For a connection served beyond the limit, the deadline stops and disconnectFromHost is
    // queued. It runs after handleRequest has written the answer, and the socket closes once that
    // answer has been sent.
    if (FCloseAfterAnswer) {
      FDeadline.stop();
      QMetaObject::invokeMethod(FSocket, &QAbstractSocket::disconnectFromHost,
                                Qt::QueuedConnection);
      return;
    }
    // The deadline restarts at each answer, so every request on a kept-alive connection gets the
    // full KRequestTimeoutMs, counted from the previous answer.
    FDeadline.start(TMonitoringEndpoint::KRequestTimeoutMs);
  }
  void CloseAfterAnswer() { FCloseAfterAnswer = true; }
  bool ClosesAfterAnswer() const { return FCloseAfterAnswer; }

 private:
  void Drop() {
    FDeadline.stop();
    // Not deleted here: the HTTP server may be reading from it further up the stack.
    FSocket->abort();
    FSocket->deleteLater();
  }

  QTcpSocket* FSocket;
  QTimer FDeadline;
  qint64 FReceived = 0;
  bool FCloseAfterAnswer = false;
};

// Backslash, double quote and newline are escaped, as the text format requires for label values.
// Every other byte, including multi-byte UTF-8, passes through unchanged. A station named Grill
// "2" becomes Grill \"2\".
QByteArray EscapeLabel(const QString& value) {
  QByteArray out;
  for (const char c : value.toUtf8()) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Fifteen significant digits are enough for a ten-digit Unix time with three decimals, and for the
// histogram bounds, without rounding.
QByteArray Number(double value) {
  return QByteArray::number(value, 'g', 15);
}

QByteArray Seconds(const QDateTime& time) {
  // An invalid time gives 0, which is what the metric help texts call "before the first".
  return time.isValid() ? Number(time.toMSecsSinceEpoch() / 1000.0) : QByteArray("0");
}

// One metric family in the Prometheus text format.
class TFamily {
 public:
  // The HELP and TYPE lines are written when the family is constructed, so a family appears even
  // when no sample follows. All families write to one buffer in turn, so a family's samples must
  // come before the next family is constructed.
  TFamily(QByteArray& out, const char* name, const char* type, const char* help)
      : FOut(out), FName(name) {
    FOut.append("# HELP ").append(FName).append(' ').append(help);
    FOut.append("\n# TYPE ").append(FName).append(' ').append(type).append('\n');
  }
  void Sample(const QByteArray& value, const QList<QPair<QByteArray, QString>>& labels = {},
              const QByteArray& suffix = {}) {
    // The suffix gives the histogram's _bucket, _sum and _count lines under one family name.
    FOut += FName + suffix;
    if (!labels.isEmpty()) {
      FOut += '{';
      for (qsizetype i = 0; i < labels.size(); ++i) {
        if (i > 0) FOut += ',';
        FOut += labels[i].first + "=\"" + EscapeLabel(labels[i].second) + '"';
      }
      FOut += '}';
    }
    FOut.append(' ').append(value).append('\n');
  }

 private:
  QByteArray& FOut;
  QByteArray FName;
};

// Local time with its offset from UTC, so that a monitoring system elsewhere reads it right.
QJsonValue TimeValue(const QDateTime& time) {
  // An invalid time becomes JSON null.
  if (!time.isValid()) return QJsonValue();
  // Converting to a fixed offset equal to the time's own makes the ISO text end with that offset,
  // for example +02:00.
  return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

}  // namespace

std::optional<TListenAddress> TListenAddress::Parse(const QString& text, QString* error) {
  const auto fail = [error](const QString& why) -> std::optional<TListenAddress> {
    if (error) *error = why;
    return std::nullopt;
  };
  const QString value = text.trimmed();
  QString host = value;
  QString port;
  if (value.startsWith(QLatin1Char('['))) {
    const qsizetype close = value.indexOf(QLatin1Char(']'));
    if (close < 0) return fail(QStringLiteral("the \"]\" after the IPv6 address is missing"));
    host = value.mid(1, close - 1);
    const QString rest = value.mid(close + 1);
    if (!rest.isEmpty()) {
      if (!rest.startsWith(QLatin1Char(':')))
        return fail(QStringLiteral("a \":\" and the port must follow the \"]\""));
      port = rest.mid(1);
    }
  } else if (value.count(QLatin1Char(':')) == 1) {
    const qsizetype colon = value.indexOf(QLatin1Char(':'));
    host = value.left(colon);
    port = value.mid(colon + 1);
  }
  TListenAddress address;
  // setAddress accepts only numeric addresses, so a host name fails here.
  if (host.isEmpty() || !address.Address.setAddress(host))
    return fail(QStringLiteral("\"%1\" is not an IP address (write the address, not a host name)")
                    .arg(host));
  if (!port.isNull()) {
    bool ok = false;
    const uint number = port.toUInt(&ok);
    // Text that is not an unsigned number fails, and values above 65535 are refused before the
    // narrowing cast.
    if (!ok || number > 65535) return fail(QStringLiteral("\"%1\" is not a port").arg(port));
    address.Port = static_cast<quint16>(number);
  }
  return address;
}

QString TListenAddress::ToText() const {
  // IPv6 addresses are put in brackets so the port's colon cannot be mistaken for part of the
  // address, and the text parses back with Parse.
  const QString host = Address.protocol() == QAbstractSocket::IPv6Protocol
                           ? QStringLiteral("[%1]").arg(Address.toString())
                           : Address.toString();
  return host + QLatin1Char(':') + QString::number(Port);
}

TMonitoringSettings TMonitoringSettings::Read(const TSettingsStore& settings) {
  TMonitoringSettings result;
  const QString key = QString::fromLatin1(KMonitoringKey);
  QString listen;
  QString failing;
  // A settings file that is missing or unreadable leaves both values empty.
  if (const std::optional<TSettingsDocument> document = settings.Load()) {
    listen = document->Value(key, QStringLiteral("Listen")).value_or(QString()).trimmed();
    failing =
        document->Value(key, QStringLiteral("FailingStationSeconds")).value_or(QString()).trimmed();
  }
  // The settings' Listen value wins over the environment variable. "off" in either, in any case,
  // keeps the endpoint closed and reports no problem.
  if (listen.isEmpty()) listen = qEnvironmentVariable(KListenEnvironment).trimmed();
  if (!listen.isEmpty() && listen.compare(QLatin1String("off"), Qt::CaseInsensitive) != 0) {
    QString error;
    result.Listen = TListenAddress::Parse(listen, &error);
    if (!result.Listen) {
      result.Problems << QStringLiteral(
                             "Monitoring endpoint not started: Listen \"%1\" cannot be "
                             "used: %2")
                             .arg(listen, error);
    }
  }
  if (!failing.isEmpty()) {
    bool ok = false;
    const int seconds = failing.toInt(&ok);
    // Zero is accepted. A negative or non-numeric value keeps the default and adds a line to
    // Problems.
    if (ok && seconds >= 0) {
      result.FailingStationSeconds = seconds;
    } else {
      result.Problems << QStringLiteral(
                             "Monitoring: FailingStationSeconds \"%1\" is not a number "
                             "of seconds; %2 is used")
                             .arg(failing, QString::number(KDefaultFailingStationSeconds));
    }
  }
  return result;
}

// Every field is guarded by Mutex. The HTTP front holds the block only as const, and reads it only
// through CopyInto.
struct TMonitoringEndpoint::TShared {
  mutable QMutex Mutex;
  TKitchenSnapshot Snapshot;
  TKitchenCounters Counters;
  int FailingStationSeconds = TMonitoringSettings::KDefaultFailingStationSeconds;
  // The service thread's last message, and when it last published (steady clock).
  QString Activity;
  // Zero means nothing has been published yet, and BusyText then stays silent.
  qint64 LastPublishMs = 0;
  // Stations whose printers have a ticket now, with how many.
  QMap<QString, int> TicketsAtPrinters;
  const IClock* Clock = nullptr;
  QStringList WebConsoleUrls;
  QString WebConsoleFingerprint;
};

namespace {

qint64 SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

QJsonValue BusyText(const TMonitoringEndpoint::TShared& state, qint64 steadyNowMs) {
  // The steady clock is used, so a change of the wall clock cannot make a stall appear or hide
  // one.
  const qint64 silentMs = steadyNowMs - state.LastPublishMs;
  // Null until the service thread has gone KBusyAfterMs without publishing. The silence is shown
  // in whole seconds, so 12500 ms reads as 12 s.
  if (state.LastPublishMs == 0 || silentMs < TMonitoringEndpoint::KBusyAfterMs) return QJsonValue();
  QString activity = state.Activity.isEmpty() ? QStringLiteral("starting") : state.Activity;
  // Stations that have a ticket at their printer replace the last log message as the activity;
  // their names come in the QMap's sorted order.
  if (!state.TicketsAtPrinters.isEmpty()) {
    const QStringList stations = state.TicketsAtPrinters.keys();
    activity = (stations.size() == 1 ? QStringLiteral("a ticket on the printer of station %1")
                                     : QStringLiteral("tickets on the printers of stations %1"))
                   .arg(stations.join(QStringLiteral(", ")));
  }
  return QStringLiteral("the service thread has been busy for %1 s on: %2")
      .arg(QString::number(silentMs / 1000), activity);
}

QByteArray HealthOf(const TMonitoringEndpoint::TShared& state, const QDateTime& now,
                    qint64 steadyNowMs, int* httpStatus) {
  const TKitchenSnapshot& status = state.Snapshot;
  const int failingStationSeconds = state.FailingStationSeconds;
  QJsonArray problems;
  // Any problem turns the answer into 503. A lost connection counts only while the service runs,
  // but a search counts either way.
  if (!status.Running) problems.append(QStringLiteral("The printing service is stopped"));
  if (status.Connection == TConnectionState::Searching) {
    problems.append(QStringLiteral("The database connection is lost; searching for the server"));
  } else if (status.Connection == TConnectionState::Disconnected && status.Running) {
    problems.append(QStringLiteral("The database is not connected"));
  }
  for (const QString& problem : status.DatabaseProblems) problems.append(problem);
  if (!status.JournalProblem.isEmpty())
    problems.append(status.JournalProblem + QStringLiteral("; nothing new prints until it can"));
  QJsonArray stations;
  for (const TStationStatus& station : status.Stations) {
    // secsTo counts whole seconds, and the test is strictly greater. With 60, a station failing
    // for 61 s is a problem and one failing for 60 s is not. With 0, any failure older than one
    // second is a problem.
    if (station.State == TStationState::Failing && station.FailingSince.isValid() &&
        station.FailingSince.secsTo(now) > failingStationSeconds) {
      problems.append(QStringLiteral("Station %1 has been failing since %2: %3")
                          .arg(station.Name, TimeValue(station.FailingSince).toString(),
                               station.LastFailureReason));
    }
    QJsonObject lastFailure;
    if (station.LastFailure.isValid()) {
      lastFailure = {{QStringLiteral("time"), TimeValue(station.LastFailure)},
                     {QStringLiteral("reason"), station.LastFailureReason}};
    }
    stations.append(QJsonObject{
        {QStringLiteral("name"), station.Name},
        {QStringLiteral("printer"), station.Printer},
        {QStringLiteral("state"), StationStateName(station.State)},
        {QStringLiteral("failingSince"), TimeValue(station.FailingSince)},
        {QStringLiteral("lastSuccess"), TimeValue(station.LastSuccess)},
        {QStringLiteral("lastFailure"),
         lastFailure.isEmpty() ? QJsonValue() : QJsonValue(lastFailure)},
        {QStringLiteral("waitingOrders"), station.WaitingOrders},
    });
  }
  const bool healthy = problems.isEmpty();
  // httpStatus may be null when only the document is wanted.
  if (httpStatus) *httpStatus = healthy ? 200 : 503;
  QJsonObject document{
      {QStringLiteral("status"), healthy ? QStringLiteral("ok") : QStringLiteral("failing")},
      {QStringLiteral("problems"), problems},
      {QStringLiteral("standby"),
       status.Standby.isEmpty() ? QJsonValue() : QJsonValue(status.Standby)},
      {QStringLiteral("service"),
       status.Running ? QStringLiteral("running") : QStringLiteral("stopped")},
      {QStringLiteral("database"), ConnectionStateName(status.Connection)},
      {QStringLiteral("lastCycleEnd"), TimeValue(status.LastCycleEnd)},
      {QStringLiteral("lastCompleteCycleEnd"), TimeValue(status.LastCompleteCycleEnd)},
      {QStringLiteral("queuedOrders"),
       status.QueueKnown ? QJsonValue(status.QueuedOrders) : QJsonValue()},
      {QStringLiteral("failingStationSeconds"), failingStationSeconds},
      {QStringLiteral("busy"), BusyText(state, steadyNowMs)},
      {QStringLiteral("stations"), stations},
  };
  // The webConsole key is present only when URLs have been set, and its fingerprint is null when
  // none was given.
  if (!state.WebConsoleUrls.isEmpty()) {
    document.insert(
        QStringLiteral("webConsole"),
        QJsonObject{
            {QStringLiteral("urls"), QJsonArray::fromStringList(state.WebConsoleUrls)},
            {QStringLiteral("certificateSha256"), state.WebConsoleFingerprint.isEmpty()
                                                      ? QJsonValue()
                                                      : QJsonValue(state.WebConsoleFingerprint)}});
  }
  return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

QByteArray MetricsOf(const TMonitoringEndpoint::TShared& state) {
  const TKitchenSnapshot& status = state.Snapshot;
  const TKitchenCounters& counters = state.Counters;
  QByteArray out;
  TFamily(out, "marjola_start_time_seconds", "gauge",
          "When this program started (Unix time); every counter counts from then.")
      .Sample(Seconds(counters.Since));
  TFamily(out, "marjola_service_running", "gauge",
          "Whether the printing service runs (1) or is stopped (0).")
      .Sample(status.Running ? "1" : "0");
  TFamily(out, "marjola_database_connected", "gauge",
          "Whether the database connection is open (1) or not (0).")
      .Sample(status.Connection == TConnectionState::Connected ? "1" : "0");
  TFamily(out, "marjola_lan_searches_total", "counter",
          "Searches of the network for a database server that moved.")
      .Sample(QByteArray::number(counters.LanSearches));
  // The queued orders gauge is left out until the queue has been read, instead of reporting a
  // misleading 0.
  if (status.QueueKnown) {
    TFamily(out, "marjola_queued_orders", "gauge",
            "Orders of the outlet in the print queue, as read after the last cycle.")
        .Sample(QByteArray::number(status.QueuedOrders));
  }
  TFamily(out, "marjola_last_cycle_timestamp_seconds", "gauge",
          "When the last print cycle ended (Unix time; 0 before the first).")
      .Sample(Seconds(status.LastCycleEnd));
  TFamily(out, "marjola_last_successful_cycle_timestamp_seconds", "gauge",
          "When the last print cycle that reached the database and ran to its end ended "
          "(Unix time; 0 before the first).")
      .Sample(Seconds(status.LastCompleteCycleEnd));

  TFamily waiting(out, "marjola_station_waiting_orders", "gauge",
                  "Queued orders with lines the station has not printed yet.");
  for (const TStationStatus& station : status.Stations)
    waiting.Sample(QByteArray::number(station.WaitingOrders), {{"station", station.Name}});
  TFamily failing(out, "marjola_station_failing", "gauge",
                  "Whether the station's last ticket failed (1) or not (0).");
  for (const TStationStatus& station : status.Stations)
    failing.Sample(station.State == TStationState::Failing ? "1" : "0",
                   {{"station", station.Name}});
  TFamily lastSuccess(out, "marjola_station_last_success_timestamp_seconds", "gauge",
                      "When the station's last ticket printed (Unix time; 0 before the first).");
  for (const TStationStatus& station : status.Stations)
    lastSuccess.Sample(Seconds(station.LastSuccess), {{"station", station.Name}});

  // Every station in every family of tickets, so that the sums add up from the first scrape.
  const auto perStationSamples = [&status](TFamily& family, const QMap<QString, qint64>& counts) {
    QMap<QString, qint64> all = counts;
    for (const TStationStatus& station : status.Stations) {
      if (!all.contains(station.Name)) all.insert(station.Name, 0);
    }
    for (auto it = all.cbegin(); it != all.cend(); ++it)
      family.Sample(QByteArray::number(it.value()), {{"station", it.key()}});
  };
  TFamily printed(out, "marjola_tickets_printed_total", "counter",
                  "Kitchen and void tickets printed by the print cycle, per station.");
  perStationSamples(printed, counters.TicketsPrinted);
  TFamily reprinted(out, "marjola_reprints_printed_total", "counter",
                    "Tickets of the print history printed again (reprints), per station.");
  perStationSamples(reprinted, counters.ReprintsPrinted);
  TFamily tested(out, "marjola_test_tickets_printed_total", "counter",
                 "Sample tickets printed by test prints, per station.");
  perStationSamples(tested, counters.TestTicketsPrinted);
  TFamily failed(out, "marjola_tickets_failed_total", "counter",
                 "Tickets a station's printer failed or refused, per station and kind of "
                 "failure (the printer's message is in the log).");
  // The stored labels are passed through TicketFailureCategory again and summed per station and
  // category. Labels that are already categories map to themselves, so their counts come out as
  // recorded.
  QMap<QPair<QString, QString>, qint64> perCategory;
  for (auto it = counters.TicketsFailed.cbegin(); it != counters.TicketsFailed.cend(); ++it)
    perCategory[{it.key().first, TicketFailureCategory(it.key().second)}] += it.value();
  for (auto it = perCategory.cbegin(); it != perCategory.cend(); ++it) {
    failed.Sample(QByteArray::number(it.value()),
                  {{"station", it.key().first}, {"reason", it.key().second}});
  }
  TFamily(out, "marjola_orders_printed_total", "counter",
          "Orders whose tickets printed and whose lines were marked printed.")
      .Sample(QByteArray::number(counters.OrdersPrinted));

  TFamily cycles(out, "marjola_print_cycle_duration_seconds", "histogram",
                 "How long print cycles took.");
  const std::vector<double>& bounds = TKitchenCounters::CycleBuckets();
  qint64 cumulative = 0;
  // Counts are stored per range, but the histogram wants running totals. Per-bucket counts of 4, 0
  // and 2 give le samples of 4, 4 and 6. The +Inf line is Cycles, which equals the sum of every
  // slot including the overflow one, because each counted cycle adds to both.
  for (size_t i = 0; i < bounds.size(); ++i) {
    cumulative += counters.CycleDurations[i];
    cycles.Sample(QByteArray::number(cumulative), {{"le", QString::fromLatin1(Number(bounds[i]))}},
                  "_bucket");
  }
  cycles.Sample(QByteArray::number(counters.Cycles), {{"le", QStringLiteral("+Inf")}}, "_bucket");
  cycles.Sample(Number(counters.CycleSecondsSum), {}, "_sum");
  cycles.Sample(QByteArray::number(counters.Cycles), {}, "_count");
  return out;
}

}  // namespace

// Hands the HTTP server only the connections within the limits, each with its guard.
//
// When every place is taken, a new connection is not closed at once: it waits a moment, unread
// and outside the places, for its request. One that has sent a whole request by then (a scrape
// sends it at once) is served in a place beyond the limit and closed after its answer; one that
// has not (it sends slowly, or nothing) is closed. So connections that hold every place by
// sending slowly cannot keep a monitoring system's scrape out, and the places beyond the limit
// are bounded too.
class TGuardedServer final : public QTcpServer {
 public:
  // How long a connection that came while every place was taken may take to send its request,
  // and how many may wait so at once; how many are served beyond the limit.
  static constexpr int KWaitForRequestMs = 1000;
  // At most four times the normal places may wait for their request at once, and at most as many
  // again are served beyond the limit.
  static constexpr int KMaxWaiting = TMonitoringEndpoint::KMaxConnections * 4;
  static constexpr int KMaxBeyondLimit = TMonitoringEndpoint::KMaxConnections;

  // Without this timer, a burst that runs out of file descriptors would leave accepting paused for
  // good.
  TGuardedServer() {
    // The descriptors may run out for a moment: accepting pauses then, and must resume.
    connect(this, &QTcpServer::acceptError, this,
            [this] { QTimer::singleShot(100, this, [this] { resumeAccepting(); }); });
  }
  // Descriptors still waiting unread belong to no socket object, so nothing else would close them.
  ~TGuardedServer() override {
    for (const int fd : std::as_const(FWaitingFds)) ::close(fd);
  }

 protected:
  void incomingConnection(qintptr descriptor) override {
    const int fd = static_cast<int>(descriptor);
    // Below the limit a connection is served at once, whatever it has sent so far.
    if (FOpen < TMonitoringEndpoint::KMaxConnections) return Serve(fd, false);
    // Over the limit, a connection whose request has already arrived goes straight to a place
    // beyond the limit; TCP_DEFER_ACCEPT makes this the usual case for a scrape.
    if (HasWholeRequest(fd)) return ServeBeyondLimit(fd);
    // When the waiting room is full, a new connection is closed at once, so waiting descriptors
    // stay bounded.
    if (FWaiting >= KMaxWaiting) {
      ::close(fd);
      return;
    }
    // Waits unread: the HTTP server must not see a request that may never come.
    ++FWaiting;
    FWaitingFds.insert(fd);
    // The notifier watches the raw descriptor and settles it again on each readable event; the
    // deadline forces a decision after KWaitForRequestMs. The timer is the notifier's child, so
    // both go together when the notifier is deleted.
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    auto* deadline = new QTimer(notifier);
    deadline->setSingleShot(true);
    const auto settle = [this, notifier, fd](bool timedOut) {
      const bool whole = HasWholeRequest(fd);
      // A connection that has sent part of a request and still has time keeps waiting. One that
      // was closed or failed is settled at once, and then closed.
      if (!whole && !timedOut && StillSending(fd)) return;
      --FWaiting;
      FWaitingFds.remove(fd);
      notifier->setEnabled(false);
      notifier->deleteLater();
      if (whole) {
        ServeBeyondLimit(fd);
      } else {
        ::close(fd);
      }
    };
    connect(notifier, &QSocketNotifier::activated, this, [settle] { settle(false); });
    connect(deadline, &QTimer::timeout, this, [settle] { settle(true); });
    deadline->start(KWaitForRequestMs);
  }

 private:
  // Whether a whole request head has arrived, within the size limit.
  static bool HasWholeRequest(int fd) {
    // MSG_PEEK leaves the bytes in the socket for the HTTP server to read later, and MSG_DONTWAIT
    // keeps the event loop from blocking. Only the first KMaxRequestBytes are looked at, so a
    // request head longer than the limit never counts as whole.
    QByteArray peeked(TMonitoringEndpoint::KMaxRequestBytes, Qt::Uninitialized);
    const ssize_t count = ::recv(fd, peeked.data(), size_t(peeked.size()), MSG_PEEK | MSG_DONTWAIT);
    return count > 0 && peeked.left(count).contains("\r\n\r\n");
  }
  // Whether the connection is still open and may yet complete its request.
  static bool StillSending(int fd) {
    char byte = 0;
    const ssize_t count = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Data present, or nothing yet on a live connection (EAGAIN or EWOULDBLOCK), means still
    // sending. Zero (the peer closed) or any other error means not.
    return count > 0 || (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  void ServeBeyondLimit(int fd) {
    // Places beyond the limit are bounded too; when they are full, even a whole request is refused
    // by closing it.
    if (FBeyondLimit >= KMaxBeyondLimit) {
      ::close(fd);
      return;
    }
    Serve(fd, true);
  }

  void Serve(int fd, bool beyondLimit) {
    auto* socket = new QTcpSocket(this);
    // On success the socket owns the descriptor; on failure it is still this server's to close.
    if (!socket->setSocketDescriptor(fd)) {
      delete socket;
      ::close(fd);
      return;
    }
    int& count = beyondLimit ? FBeyondLimit : FOpen;
    ++count;
    // A place is freed when the socket object is destroyed, whichever way its connection ended.
    connect(socket, &QObject::destroyed, this, [&count] { --count; });
    auto* guard = new TConnectionGuard(socket);
    // Marked before the HTTP server sees the socket, so the first answer already carries
    // Connection: close.
    if (beyondLimit) guard->CloseAfterAnswer();
    // The HTTP server takes the socket from the pending queue, after the guard's readyRead
    // connection is made.
    addPendingConnection(socket);
  }

  int FOpen = 0;
  int FBeyondLimit = 0;
  int FWaiting = 0;
  QSet<int> FWaitingFds;
};

// The HTTP server on the endpoint's own thread: it answers from the shared copy only.
class TMonitoringEndpoint::THttpFront final : public QAbstractHttpServer {
 public:
  explicit THttpFront(std::shared_ptr<const TShared> shared) : FShared(std::move(shared)) {}

  // On the front's thread.
  bool Listen(const TListenAddress& address, QString* error, QHostAddress* bound, quint16* port) {
    // Any earlier listener is removed first, so each successful call leaves exactly one listening
    // server.
    Stop();
    auto server = std::make_unique<TGuardedServer>();
    if (!server->listen(address.Address, address.Port)) {
      *error = server->errorString();
      return false;
    }
    // The system hands a connection over once its first bytes are there: a scrape's request is
    // then whole when the connection is taken, so it is told from a slow one at once.
    const int deferSeconds = 1;
    ::setsockopt(int(server->socketDescriptor()), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds,
                 sizeof deferSeconds);
    // Ownership passes from the unique_ptr to the HTTP server through bind, and Stop deletes it by
    // this pointer.
    FServer = server.release();
    // Takes the server as its child.
    bind(FServer);
    *bound = FServer->serverAddress();
    *port = FServer->serverPort();
    return true;
  }
  void Stop() {
    // Deleting the server also deletes the sockets it parents, which ends their connections.
    delete FServer;
    FServer = nullptr;
  }

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override {
    auto* guard = dynamic_cast<TConnectionGuard*>(
        socket->findChild<QObject*>(TConnectionGuard::KName, Qt::FindDirectChildrenOnly));
    // The guard is reset before the answer is built, so the next request on the connection starts
    // a new count and deadline.
    if (guard) guard->Answered();
    // A connection served beyond the limit ends with its answer, and says so, so that the client
    // does not send the next request on it.
    const bool closing = guard && guard->ClosesAfterAnswer();
    QHttpServerResponder responder = makeResponder(request, socket);
    const auto send = [&responder, closing](const QByteArray& body,
                                            QHttpServerResponder::HeaderList headers,
                                            TStatusCode status) {
      responder.writeStatusLine(status);
      for (const auto& header : headers) responder.writeHeader(header.first, header.second);
      if (closing) responder.writeHeader("Connection", "close");
      // Every answer states its length, so a kept-alive connection can carry the next request.
      responder.writeHeader("Content-Length", QByteArray::number(body.size()));
      responder.writeBody(body);
    };
    const QString path = request.url().path();
    const bool health = path == QLatin1String("/health");
    const bool metrics = path == QLatin1String("/metrics");
    // The path is checked before the method, so a POST to an unknown path gets 404, not 405.
    if (!health && !metrics) {
      send(QByteArrayLiteral("Not found: the paths are /health and /metrics\n"),
           {{"Content-Type", "text/plain; charset=utf-8"}}, TStatusCode::NotFound);
    } else if (request.method() != QHttpServerRequest::Method::Get) {
      send(QByteArrayLiteral("Only GET is answered here\n"),
           {{"Content-Type", "text/plain; charset=utf-8"}, {"Allow", "GET"}},
           TStatusCode::MethodNotAllowed);
    } else if (health) {
      int status = 200;
      const QByteArray body = Health(*FShared, &status);
      send(body, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
           static_cast<TStatusCode>(status));
    } else {
      send(Metrics(*FShared),
           {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"},
            {"Cache-Control", "no-store"}},
           TStatusCode::Ok);
    }
    // Returning true marks the request as handled, so missingHandler is not used.
    return true;
  }

  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override {
    // Never reached: handleRequest answers every request.
    makeResponder(request, socket).write(TStatusCode::NotFound);
  }

 public:
  // The documents from a copy taken under the lock, built without it.
  static QByteArray Health(const TShared& shared, int* httpStatus) {
    // Only the copy is taken under the lock, and the JSON is built without it, so Publish and the
    // log hook on other threads wait as little as possible.
    TShared copy;
    QDateTime now;
    {
      const QMutexLocker lock(&shared.Mutex);
      CopyInto(shared, copy);
    }
    // The copy's clock is the kitchen status's, set in the constructor; the system time is used
    // only when none is set.
    now = copy.Clock ? copy.Clock->Now() : QDateTime::currentDateTime();
    return HealthOf(copy, now, SteadyMs(), httpStatus);
  }
  static QByteArray Metrics(const TShared& shared) {
    TShared copy;
    {
      const QMutexLocker lock(&shared.Mutex);
      CopyInto(shared, copy);
    }
    return MetricsOf(copy);
  }

 private:
  static void CopyInto(const TShared& from, TShared& to) {
    to.Snapshot = from.Snapshot;
    to.Counters = from.Counters;
    to.FailingStationSeconds = from.FailingStationSeconds;
    to.Activity = from.Activity;
    to.LastPublishMs = from.LastPublishMs;
    to.TicketsAtPrinters = from.TicketsAtPrinters;
    to.Clock = from.Clock;
    to.WebConsoleUrls = from.WebConsoleUrls;
    to.WebConsoleFingerprint = from.WebConsoleFingerprint;
  }

  std::shared_ptr<const TShared> FShared;
  TGuardedServer* FServer = nullptr;
};

TMonitoringEndpoint::TMonitoringEndpoint(const TKitchenStatus& status, TActivityLog& log,
                                         QObject* parent)
    : QObject(parent), FStatus(status), FLog(log), FShared(std::make_shared<TShared>()) {
  // The clock is the one the kitchen status uses for its times, so Health compares like with like.
  FShared->Clock = &status.Clock();
  connect(&status, &TKitchenStatus::Changed, this, [this] { Publish(); });
  // Also while nothing changes: a copy that stops coming means the service thread is held up.
  FPublishTimer = new QTimer(this);
  connect(FPublishTimer, &QTimer::timeout, this, [this] { Publish(); });
  // The timer keeps LastPublishMs fresh while nothing changes, so a thread that stops running the
  // timer shows up as busy in /health.
  FPublishTimer->start(KPublishIntervalMs);
  // What the service thread does next, noted where it happens: when it stalls, /health says on
  // what.
  connect(
      &log, &TActivityLog::Logged, this,
      [shared = FShared](int, const QString& message) {
        // A direct connection runs this on whichever thread logs, under the mutex. The lambda
        // holds the shared block, not this, so it needs only that block.
        const QMutexLocker lock(&shared->Mutex);
        shared->Activity = message;
      },
      Qt::DirectConnection);
}

// Close runs first. The front is then deleted on its own thread by a blocking call, since it lives
// there, and only after that does the thread stop and get deleted.
TMonitoringEndpoint::~TMonitoringEndpoint() {
  Close();
  if (FThread) {
    if (FFront) {
      THttpFront* front = FFront;
      QMetaObject::invokeMethod(
          front, [front] { delete front; }, Qt::BlockingQueuedConnection);
      FFront = nullptr;
    }
    FThread->quit();
    FThread->wait();
    delete FThread;
  }
}

// Reads the kitchen status's live snapshot and counters directly, which requires this slot to run
// on the thread that owns the status.
void TMonitoringEndpoint::Publish() {
  const QMutexLocker lock(&FShared->Mutex);
  FShared->Snapshot = FStatus.Snapshot();
  FShared->Counters = FStatus.Counters();
  FShared->LastPublishMs = SteadyMs();
}

bool TMonitoringEndpoint::Apply(const TMonitoringSettings& settings) {
  // Every call closes the current listener first, so a new address that fails leaves nothing
  // listening.
  Close();
  {
    const QMutexLocker lock(&FShared->Mutex);
    FShared->FailingStationSeconds = settings.FailingStationSeconds;
  }
  // The settings' problems are logged even when the endpoint stays closed.
  for (const QString& problem : settings.Problems) FLog.WriteToLogFile(problem);
  if (!settings.Listen) return false;
  // The thread and the front are created once and reused by later calls.
  if (!FThread) {
    FThread = new QThread();
    FThread->setObjectName(QStringLiteral("monitoring"));
    FThread->start();
    FFront = new THttpFront(FShared);
    FFront->moveToThread(FThread);
  }
  bool listening = false;
  QString error;
  QHostAddress bound;
  quint16 port = 0;
  const TListenAddress address = *settings.Listen;
  THttpFront* front = FFront;
  // The lambda writes the locals by reference, which is valid only because the blocking call waits
  // until it has run.
  QMetaObject::invokeMethod(
      front, [&] { listening = front->Listen(address, &error, &bound, &port); },
      Qt::BlockingQueuedConnection);
  if (!listening) {
    FLog.WriteToLogFile(QStringLiteral("Monitoring endpoint could not listen on %1: %2")
                            .arg(address.ToText(), error));
    return false;
  }
  FListenAddress = bound;
  FListenPort = port;
  // Published at once, so the first scrape already sees the current state.
  Publish();
  TListenAddress shown = address;
  // The logged port is the one actually bound, so port 0 shows the port the system chose.
  shown.Port = port;
  FLog.WriteToLogFile(
      QStringLiteral("Monitoring endpoint listening on http://%1 (/health, /metrics)")
          .arg(shown.ToText()));
  return true;
}

void TMonitoringEndpoint::Close() {
  // A non-zero port means a listener exists; otherwise there is nothing to stop on the HTTP
  // thread.
  if (FFront && FListenPort != 0) {
    THttpFront* front = FFront;
    QMetaObject::invokeMethod(
        front, [front] { front->Stop(); }, Qt::BlockingQueuedConnection);
  }
  FListenAddress = QHostAddress();
  FListenPort = 0;
}

bool TMonitoringEndpoint::IsListening() const {
  return FListenPort != 0;
}

QHostAddress TMonitoringEndpoint::ListenAddress() const {
  return FListenAddress;
}

quint16 TMonitoringEndpoint::ListenPort() const {
  return FListenPort;
}

void TMonitoringEndpoint::TicketBegan(const QString& station) {
  const QMutexLocker lock(&FShared->Mutex);
  // A count per station, so several tickets at one station's printer at once end only when the
  // last one ends.
  ++FShared->TicketsAtPrinters[station];
}

void TMonitoringEndpoint::TicketEnded(const QString& station) {
  const QMutexLocker lock(&FShared->Mutex);
  const auto it = FShared->TicketsAtPrinters.find(station);
  if (it == FShared->TicketsAtPrinters.end()) return;
  // An end with no matching begin is ignored. At zero the station is removed, so BusyText no
  // longer names it.
  if (--it.value() <= 0) FShared->TicketsAtPrinters.erase(it);
}

void TMonitoringEndpoint::SetWebConsole(const QStringList& urls, const QString& fingerprint) {
  const QMutexLocker lock(&FShared->Mutex);
  FShared->WebConsoleUrls = urls;
  FShared->WebConsoleFingerprint = fingerprint;
}

// Built on the caller's thread from the same shared block, without going through the HTTP server.
QByteArray TMonitoringEndpoint::HealthJson(int* httpStatus) const {
  return THttpFront::Health(*FShared, httpStatus);
}

// Built on the caller's thread from the same shared block, without going through the HTTP server.
QByteArray TMonitoringEndpoint::MetricsText() const {
  return THttpFront::Metrics(*FShared);
}
