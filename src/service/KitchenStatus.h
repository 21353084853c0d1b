#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <memory>
#include <vector>

class IClock;
class TKitchenStatusQueries;
class TActivityLog;
class TDataModule1;
class TDbConnectionControl;
class TPrintCycle;
class TPrintJournal;
class TSelfHealing;
class TServiceController;

// The database connection as the kitchen sees it.
enum class TConnectionState { Disconnected, Searching, Connected };

// A station's printer: unknown until its first ticket, then printing normally or failing.
enum class TStationState { Unknown, Printing, Failing };

QString ConnectionStateName(TConnectionState state);
QString StationStateName(TStationState state);

// The fixed set of values the reason label of the failed-ticket counter takes, judged from a
// printer's message: "refused", "timeout", "paper end", "cover open", "offline" or "other". The
// message itself goes to the log; a label that named it would make the metrics grow without bound.
QString TicketFailureCategory(const QString& reason);

struct TStationStatus {
  QString Name;
  // Where its tickets go, in words ("CUPS queue Grill", "network printer 10.0.0.7:9100").
  QString Printer;
  TStationState State = TStationState::Unknown;
  // The last ticket that printed, and the last that failed with its reason.
  QDateTime LastSuccess;
  QDateTime LastFailure;
  QString LastFailureReason;
  // The first failure since the last good ticket; invalid unless failing.
  QDateTime FailingSince;
  // Queued orders of the outlet with lines this station prepares and has not printed.
  int WaitingOrders = 0;
  // Where the station's newest ticket in the ledger stands (TicketState's name: "printed",
  // "flagged", "cut off", ...) and what that means to the kitchen (TicketState::Describe); empty
  // before its first ticket.
  QString LastTicketState;
  QString LastTicketMeaning;
  QDateTime LastTicketTime;
};

// Tickets of the print cycle that a station's printer failed. The ledger keeps no ticket of which
// nothing left for the printer (the order simply goes again), so the print history learns of these
// here. Attempts in a row on one station with the same reason, with no ticket printed there in
// between, are one entry.
struct TFailedAttempt {
  QString Station;
  // Where its tickets went, in words.
  QString Printer;
  QString Reason;
  QDateTime First;
  QDateTime Last;
  int Attempts = 1;
};

// What the window's status strip shows: a plain value, carried by a queued signal.
struct TKitchenSnapshot {
  bool Running = false;
  TConnectionState Connection = TConnectionState::Disconnected;
  // False until the queue has been read from the database once.
  bool QueueKnown = false;
  int QueuedOrders = 0;
  QDateTime LastCycleEnd;
  // The end of the last cycle that reached the database and ran both steps to their end.
  QDateTime LastCompleteCycleEnd;
  // In the order the database lists them; stations seen only in tickets come last.
  QList<TStationStatus> Stations;
  // What the database lacks for the service's statements, one line each (see OrderSchema).
  QStringList DatabaseProblems;
  // Why the print journal cannot be written (nothing new prints then); empty when it can.
  QString JournalProblem;
  // Set while another printing server prints for the outlet and this one stands by.
  QString Standby;

  const TStationStatus* Station(const QString& name) const;
};
Q_DECLARE_METATYPE(TKitchenSnapshot)

// Counts since the program started, for the metrics endpoint.
struct TKitchenCounters {
  // Upper bounds (seconds) of the cycle duration histogram's buckets, without +Inf.
  static const std::vector<double>& CycleBuckets();

  // When counting began: the program's start (the counters are not kept across runs).
  QDateTime Since;
  // Kitchen and void tickets printed by the print cycle, per station.
  QMap<QString, qint64> TicketsPrinted;
  // Tickets of the print history printed again, and sample tickets of test prints, per station:
  // paper = printed + reprinted + test tickets.
  QMap<QString, qint64> ReprintsPrinted;
  QMap<QString, qint64> TestTicketsPrinted;
  // (station, reason) -> tickets.
  QMap<QPair<QString, QString>, qint64> TicketsFailed;
  qint64 OrdersPrinted = 0;
  qint64 LanSearches = 0;
  // Cycles per bucket (not cumulative), the last one for cycles beyond every bound.
  std::vector<qint64> CycleDurations = std::vector<qint64>(CycleBuckets().size() + 1, 0);
  double CycleSecondsSum = 0;
  qint64 Cycles = 0;
};

// The kitchen's state as the service sees it: the service running or not, the database
// connection (with the search for a moved server), the outlet's queue, and per station its
// printer, how its last tickets went and how many queued orders wait for it. Fed by signals
// emitted where the state changes — the print cycle's, the service controller's, the
// connection's (open attempts, disconnecting) and self-healing's (a search begins, ends; taken
// directly, as the search blocks the service thread) — never by the log's text, and by a small
// query after every cycle.
//
// Changed carries a copy of the state to other threads (the window's strip); the monitoring
// endpoint reads Snapshot and Counters directly. Lives on the service thread, as a member of
// the printing server.
class TKitchenStatus : public QObject {
  Q_OBJECT

 public:
  // Failure reasons kept apart per station in the counters; further ones count as "other", so a
  // reason that names a job number cannot make the metrics grow without bound.
  static constexpr int KMaxReasonsPerStation = 8;
  static constexpr int KMaxReasonLength = 200;

  // What the status watches and reads: the service's parts, on the service thread.
  struct TSources {
    TDataModule1& Data;
    TActivityLog& Log;
    TPrintJournal& Journal;
    TPrintCycle& Cycle;
    TServiceController& Controller;
    TDbConnectionControl& Connection;
    TSelfHealing& Healer;
  };

  TKitchenStatus(const TSources& sources, const IClock& clock, QObject* parent = nullptr);
  ~TKitchenStatus() override;

  const TKitchenSnapshot& Snapshot() const { return FSnapshot; }
  // The state as last published, for other threads (the window), which must never wait for the
  // service thread. Thread-safe.
  TKitchenSnapshot PublishedSnapshot() const;
  const TKitchenCounters& Counters() const { return FCounters; }
  // The latest failed attempts, newest first (at most KMaxFailedAttempts). Thread-safe.
  static constexpr int KMaxFailedAttempts = 100;
  QList<TFailedAttempt> FailedAttempts() const;
  const IClock& Clock() const { return FClock; }

  // Reads the stations and the queue again (after every cycle and at every start). Keeps the
  // last known figures when the database cannot answer.
  void Refresh();

  // The printer settings were read again: each station's printer in words follows at once.
  void PrintersChanged();

  // A reprint or a test print reached a station's printer (they do not go through the cycle).
  enum class TExtraTicket { Reprint, TestPrint };
  void ExtraTicketPrinted(TExtraTicket kind, const QString& station);

 signals:
  void Changed(const TKitchenSnapshot& snapshot);

 private:
  void CycleStarting();
  void CycleFinished(bool complete);
  void OrderPrinted();
  void TicketOutcome(const QString& station, bool printed, const QString& reason);
  void ServiceStateChanged(bool running);
  void UpdateConnection();
  void SetConnection(TConnectionState state);
  TStationStatus& StationNamed(const QString& name);
  QString PrinterOf(const QString& station) const;
  void Publish();

  TSources FSources;
  const IClock& FClock;
  std::unique_ptr<TKitchenStatusQueries> FQueries;
  TKitchenSnapshot FSnapshot;
  mutable QMutex FPublishedMutex;
  TKitchenSnapshot FPublished;
  TKitchenCounters FCounters;
  mutable QMutex FAttemptsMutex;
  QList<TFailedAttempt> FFailedAttempts;
  QDateTime FCycleStart;
  bool FSearching = false;
  // The query's last failure, written to the log once until it answers again.
  QString FRefreshProblem;
  // When the stations and the queue were last read; while the outlet is idle, again after
  // KQuietRefreshMs.
  QElapsedTimer FRefreshedAt;
  static constexpr qint64 KQuietRefreshMs = 5 * 60 * 1000;
};
