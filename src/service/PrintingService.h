#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFuture>
#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QString>

#include "engine/PrintJournal.h"
#include "engine/TicketState.h"
#include "service/KitchenStatus.h"
#include "service/TestPrint.h"

// What a reprint of an order asked for by an administrator became: the reprints' own entries
// (each printed or not, with its reason), or why none could be made.
struct TOrderReprint {
  QList<TJournalEntry> Reprints;
  QString Problem;
};

// One ticket as the print history shows it: what it was for, where it went, and where it stands
// (TicketState), with what that means to the operator. Reprints too.
struct THistoryRow {
  qint64 Id = 0;
  QDateTime PrintedAt;
  TTicketKind Kind = TTicketKind::Order;
  qint64 DocumentKey = 0;
  QString Station;
  QString Printer;
  bool Reprint = false;
  TicketState::TState State = TicketState::TState::Printed;
  // TicketState::Describe: "Printed", "Cut off (...); goes again marked RESENT", ...
  QString Result;
  // It printed (a reprint that failed, or a ticket that did not print, is false); the reason
  // in Problem when it did not.
  bool Printed = false;
  QString Problem;
  // A failed attempt that left no ticket in the ledger (the order goes again by itself): Id 0,
  // no number, with how many attempts in a row failed so since FirstAttempt.
  bool Attempt = false;
  int Attempts = 0;
  QDateTime FirstAttempt;

  static THistoryRow Of(const TJournalEntry& entry);
  static THistoryRow Of(const TFailedAttempt& attempt);
};

// The history of tickets as the ledger holds it, newest first, or why it cannot be read.
struct TTicketHistory {
  QList<THistoryRow> Rows;
  QString Problem;
};

// The tickets of a history and the failed attempts that left no ticket, newest first, `count` at
// most. A failure that left a ticket (one not confirmed, cut off, ...) is the ledger's row: an
// attempt is passed over when the tickets hold as many such tickets of its station from its time
// as it counts attempts.
QList<THistoryRow> MergeFailedAttempts(const QList<THistoryRow>& tickets,
                                       const QList<TFailedAttempt>& attempts, int count);

// The service's health as the monitoring endpoint answers it: its JSON and HTTP status.
struct TServiceHealth {
  QByteArray Json;
  int HttpStatus = 200;
};

// The printing service as its users see it: the window, the headless runner, the control channel
// and tests. The service's objects live on a thread of their own and nothing outside reaches
// them; this face is the only way in.
//
// - Every command may be called from any thread but the service's and returns at once: it is
//   posted to the service thread. Stop, Exit and CancelSearch first end every wait of the
//   service (thread-safe), so they are answered within a second whatever the service waits for.
// - Every answer is a signal carrying values or a future. Signals are emitted on the service
//   thread (or, for the search, on its own threads): receivers on another thread get them queued.
//   Connect directly only what is itself thread-safe.
class IPrintingService : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // What the window's creation does: an empty list, old logs and journal entries deleted,
  // "Printing Server Launched".
  virtual void Launch() = 0;
  // Loads the settings, configures the HTTP clients and chooses the printers; the reason when
  // the settings cannot be used, else an empty text.
  virtual QFuture<QString> LoadSettings() = 0;

  // The operator's buttons. A start renews the service's stop; a stop lets a reprint under way
  // go on; an exit ends it too.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void Exit() = 0;
  // Ends a LAN search for the database server under way.
  virtual void CancelSearch() = 0;

  // The settings windows saved: the service reads them again. A running service reconnects for
  // new database settings and takes a new outlet at its next start. The future of the printers'
  // answers whether anything changed.
  virtual void ApplyDatabaseSettings() = 0;
  virtual void ApplyOutletSettings() = 0;
  virtual QFuture<bool> ApplyPrinterSettings() = 0;

  // The update check at the window's first showing: Start waits for its end; an installer that
  // takes over closes the program.
  virtual void BeginUpdateCheck() = 0;
  virtual void EndUpdateCheck() = 0;
  virtual void CloseForUpdate() = 0;

  // Reprints have their own cancellation: they print whether the service runs or not; only
  // Exit or the end of the service ends them.
  // A ticket of the history printed again: its reprint's own row, Printed false with the reason
  // in Problem when it did not print or there is no such ticket (the reason is logged).
  virtual QFuture<THistoryRow> ReprintEntry(qint64 entryId) = 0;
  // An order's tickets printed again, on one station or all of them.
  virtual QFuture<TOrderReprint> ReprintOrder(qint64 masterId, const QString& station) = 0;
  // The sample ticket of a station on the printer that station's tickets use.
  virtual QFuture<TTestPrintOutcome> TestPrint(const QString& station) = 0;
  // The newest `count` tickets of the journal; read beside the service, so it answers at once
  // even while the service waits for a printer or a search.
  virtual QFuture<TTicketHistory> History(int count) = 0;
  // The tickets of this run that failed before anything left for the printer, newest first (see
  // TFailedAttempt; MergeFailedAttempts puts them among a history's): at once, never waiting
  // for the service thread.
  virtual QList<TFailedAttempt> FailedAttempts() const = 0;

  // Length of one tick of the print timer (1000 ms normally; tests use less).
  virtual void SetTickInterval(int milliseconds) = 0;
  // A line for the activity log.
  virtual void WriteToLog(const QString& line) = 0;

  // The settings file the service reads.
  virtual QString SettingsFile() const = 0;
  // The kitchen as last published, and the health the monitoring endpoint answers: at once,
  // never waiting for the service thread.
  virtual TKitchenSnapshot Kitchen() const = 0;
  virtual TServiceHealth Health() const = 0;
  // Whether Start and Stop may be pressed now (ButtonsChanged tells their changes).
  virtual QFuture<std::pair<bool, bool>> Buttons() = 0;

 signals:
  // The activity log: a line for the screen (its text as shown), the list cleared, and every
  // line written to the day's file with its priority (for the system journal).
  void LogLine(const QString& text);
  void LogCleared();
  void Logged(int priority, const QString& message, const QString& line);

  // The print timer's progress towards the next cycle (0 to 5), and the end of each cycle.
  void CycleProgress(int position);
  void CycleFinished(bool complete, bool changedRows);

  // Start and Stop's states, the end of a start (running or not), and the service asking its
  // window to close (after Exit, or when an installer takes over).
  void ButtonsChanged(bool startEnabled, bool stopEnabled);
  void StartFinished(bool running);
  void CloseRequested();

  // The database connection: a login or a statement is under way, and the connection's state
  // as the status strip shows it.
  void ConnectionBusy(bool busy);
  void ConnectionChanged(TConnectionState state);

  // The LAN search for a moved database server: its start, each subnet's progress, its end.
  void SearchStarted();
  void SearchProgress(const QString& subnet, int scanned, int total);
  void SearchFinished();

  // The print journal's health: the reason nothing new prints, or an empty text when it can be
  // written again.
  void LedgerChecked(const QString& problem);

  // The kitchen at a glance: the connection, the queue and each station.
  void KitchenChanged(const TKitchenSnapshot& snapshot);
};

// Hands the value of `future` to `done` on the thread of `receiver` once it is there; never when
// `receiver` is gone by then or the service ended before answering. (QFuture::then with a
// context object asserts in Qt 6.4 when the context goes first.)
template <typename T, typename Done>
void OnAnswer(const QFuture<T>& future, QObject* receiver, Done done) {
  auto* watcher = new QFutureWatcher<T>(receiver);
  QObject::connect(watcher, &QFutureWatcherBase::finished, receiver,
                   [watcher, done = std::move(done)] {
                     const QFuture<T> answered = watcher->future();
                     watcher->deleteLater();
                     if (!answered.isCanceled() && answered.resultCount() > 0)
                       done(answered.result());
                   });
  watcher->setFuture(future);
}
