/*
 * Runs the printing server on a QThread of its own and turns the face's calls into work on that
 * thread. Post queues a functor to the server object. Call blocks on an anchor object, which works
 * before the server exists and while it is being deleted. Ask wraps a queued functor in a QPromise
 * so the caller gets a QFuture. Cancellations (CancelWork, CancelReprints, the search's cancel,
 * the dialogs' Abandon) are made directly from the caller's thread, so a service thread busy
 * waiting still learns of them. Operator questions cross back to the window's thread through
 * TQueuedDialogs. The file also builds history rows from journal entries and failed attempts,
 * merges the two, and builds a headless host whose questions are all answered No.
 */
#include "service/ServiceHost.h"

#include <QPromise>
#include <QSemaphore>
#include <atomic>

#include "core/Clock.h"
#include "core/Errors.h"
#include "core/ProgramPaths.h"
#include "core/WorkerPool.h"
#include "service/KnownStations.h"

// Asks the window's IOperatorDialogs on the window's thread and lets the service thread wait
// for the answer. The wait ends early, with "No", when the host goes away: the owner's thread may
// then be waiting for the service thread itself, and a blocking call would never return.
class TServiceHost::TQueuedDialogs final : public IOperatorDialogs {
 public:
  TQueuedDialogs(IOperatorDialogs* target, QObject* window) : FWindow(window), FTarget(target) {}

  bool Confirm(const QString& text) override {
    // False is the answer when the question is never asked (no target, already abandoned) or is
    // abandoned before the window runs it.
    bool answer = false;
    Ask([this, text, &answer] { answer = FTarget->Confirm(text); });
    return answer;
  }
  void Menu_DatabaseSettingsClick() override {
    Ask([this] { FTarget->Menu_DatabaseSettingsClick(); });
  }
  void Abandon() {
    FAbandoned = true;
    // A large release wakes a waiter at once instead of at its 100 ms timeout; the flag alone
    // would end the wait within that timeout anyway.
    FAnswered.release(1000);
  }

 private:
  void Ask(const std::function<void()>& question) {
    if (!FTarget || FAbandoned) return;
    if (!FWindow) {
      // Answers that need no window (headless) are given on the service thread.
      question();
      return;
    }
    // The done flag is shared, so it stays alive for the queued functor even if this call has
    // already returned after an abandon.
    auto done = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(
        FWindow,
        [this, question, done] {
          // A question abandoned while still queued is never shown, even if the window reaches it
          // later.
          if (!FAbandoned) question();
          *done = true;
          FAnswered.release();
        },
        Qt::QueuedConnection);
    while (!*done && !FAbandoned) FAnswered.tryAcquire(1, 100);
  }

  // The window that answers, on its own thread; null when the answers need none.
  QPointer<QObject> FWindow;
  IOperatorDialogs* FTarget;
  std::atomic<bool> FAbandoned{false};
  QSemaphore FAnswered;
};

TServiceHost::TServiceHost(const TPrintingServer::TOptions& options, QObject* window,
                           QObject* parent)
    : IPrintingService(parent),
      FDialogs(std::make_unique<TQueuedDialogs>(options.Dialogs, window)),
      FProgramFolder(options.ProgramFolder) {
  FThread.setObjectName(QStringLiteral("Printing service"));
  // The anchor is moved before the thread starts, so the first Call already runs on the service
  // thread.
  FAnchor.moveToThread(&FThread);
  FThread.start();
  TPrintingServer::TOptions serverOptions = options;
  // The server is given the queued dialogs, not the caller's, so every question it asks goes
  // through the thread crossing above.
  serverOptions.Dialogs = FDialogs.get();
  serverOptions.Service = this;
  // Created on its thread, so that every timer, connection and child lives there.
  Call([this, serverOptions] {
    FServer = new TPrintingServer(serverOptions);
    FSettingsFile = FServer->Settings.FilePath();
    FJournalFile = FServer->Journal().FileName();
    Wire();
  });
}

TServiceHost::~TServiceHost() {
  if (FServer) {
    // Waits end first. Otherwise the blocking Call below could wait behind a service thread stuck
    // on a printer, or on a question whose window thread is this very thread.
    EndEveryWait();
    Call([this] {
      delete FServer;
      FServer = nullptr;
    });
  }
  // The thread quits only after the server has been deleted on it.
  FThread.quit();
  FThread.wait();
}

void TServiceHost::Wire() {
  TPrintingServer& server = *FServer;
  // Direct: re-emitted at once on the thread that emitted, and queued from there to receivers
  // on other threads.
  const auto direct = Qt::DirectConnection;
  connect(&server.Log, &TActivityLog::LineAdded, this, &IPrintingService::LogLine, direct);
  connect(&server.Log, &TActivityLog::Cleared, this, &IPrintingService::LogCleared, direct);
  connect(&server.Log, &TActivityLog::Logged, this, &IPrintingService::Logged, direct);
  connect(&server.Cycle, &TPrintCycle::ProgressChanged, this, &IPrintingService::CycleProgress,
          direct);
  connect(&server.Cycle, &TPrintCycle::CycleFinished, this, &IPrintingService::CycleFinished,
          direct);
  connect(&server.Cycle, &TPrintCycle::JournalChecked, this, &IPrintingService::LedgerChecked,
          direct);
  connect(&server.Controller, &TServiceController::ButtonsChanged, this,
          &IPrintingService::ButtonsChanged, direct);
  connect(&server.Controller, &TServiceController::StartFinished, this,
          &IPrintingService::StartFinished, direct);
  connect(&server.Controller, &TServiceController::CloseRequested, this,
          &IPrintingService::CloseRequested, direct);
  connect(&server.Connection, &TDbConnectionControl::BusyChanged, this,
          &IPrintingService::ConnectionBusy, direct);
  connect(&server.Healer, &TSelfHealing::SearchStarted, this, &IPrintingService::SearchStarted,
          direct);
  connect(&server.Healer, &TSelfHealing::SearchProgress, this, &IPrintingService::SearchProgress,
          direct);
  connect(&server.Healer, &TSelfHealing::SearchFinished, this, &IPrintingService::SearchFinished,
          direct);
  // KitchenChanged goes out for every snapshot, but ConnectionChanged only when the state differs
  // from the last one told. The optional starts empty, so the first snapshot always tells the
  // connection state.
  connect(
      &server.KitchenStatus, &TKitchenStatus::Changed, this,
      [this](const TKitchenSnapshot& snapshot) {
        emit KitchenChanged(snapshot);
        if (FConnection == snapshot.Connection) return;
        FConnection = snapshot.Connection;
        emit ConnectionChanged(snapshot.Connection);
      },
      direct);
}

template <typename T>
QFuture<T> TServiceHost::Ask(std::function<T(TPrintingServer&)> work) {
  auto promise = std::make_shared<QPromise<T>>();
  promise->start();
  QFuture<T> future = promise->future();
  // A host that ends before the work ran drops it: the promise's end then cancels the future.
  Post([promise, work = std::move(work), server = FServer] {
    promise->addResult(work(*server));
    promise->finish();
  });
  return future;
}

void TServiceHost::Post(std::function<void()> work) {
  QMetaObject::invokeMethod(FServer, std::move(work), Qt::QueuedConnection);
}

void TServiceHost::Call(const std::function<void()>& work) {
  // Calls target the anchor, not the server, so they work in the constructor before the server
  // exists and in the destructor that deletes it.
  QMetaObject::invokeMethod(&FAnchor, work, Qt::BlockingQueuedConnection);
}

void TServiceHost::Launch() {
  Post([server = FServer] { server->FormCreate(); });
}

QFuture<QString> TServiceHost::LoadSettings() {
  return Ask<QString>([](TPrintingServer& server) {
    try {
      // A failure becomes the future's text; an empty text means the settings loaded.
      server.CreateDataModule();
    } catch (const std::exception& error) {
      return ExceptionMessage(error);
    }
    return QString();
  });
}

void TServiceHost::Start() {
  Post([server = FServer] { server->StartCommand(); });
}

void TServiceHost::Stop() {
  // Cancelling on the caller's thread lets a cycle that waits for a printer return, so the queued
  // StopCommand gets its turn.
  FServer->CancelWork();
  Post([server = FServer] { server->StopCommand(); });
}

void TServiceHost::EndEveryWait() {
  FServer->CancelWork();
  FServer->CancelReprints();
  // A question the service waits for (after a failed start) is answered "No" at once.
  FDialogs->Abandon();
}

void TServiceHost::Exit() {
  EndEveryWait();
  Post([server = FServer] { server->ExitCommand(); });
}

void TServiceHost::CancelSearch() {
  // Thread-safe: the service thread is busy with the search itself.
  FServer->Healer.CancelSearch();
}

void TServiceHost::ApplyDatabaseSettings() {
  Post([server = FServer] { server->ApplyDatabaseSettings(); });
}

void TServiceHost::ApplyOutletSettings() {
  Post([server = FServer] { server->ApplyOutletSettings(); });
}

QFuture<bool> TServiceHost::ApplyPrinterSettings() {
  return Ask<bool>([](TPrintingServer& server) { return server.ApplyPrinterSettings(); });
}

void TServiceHost::BeginUpdateCheck() {
  Post([server = FServer] { server->Controller.BeginUpdateCheck(); });
}

void TServiceHost::EndUpdateCheck() {
  Post([server = FServer] { server->Controller.EndUpdateCheck(); });
}

void TServiceHost::CloseForUpdate() {
  // The installer is waiting: every wait of the service ends at once.
  FServer->CancelWork();
  Post([server = FServer] { server->Controller.CloseForUpdate(); });
}

THistoryRow THistoryRow::Of(const TJournalEntry& entry) {
  THistoryRow row;
  row.Id = entry.Id;
  row.PrintedAt = entry.PrintedAt;
  row.Kind = entry.Kind;
  row.DocumentKey = entry.DocumentKey;
  row.Station = entry.Station;
  row.Printer = entry.Printer;
  row.Reprint = entry.Reprint;
  row.State = TicketState::Of(entry);
  row.Result = TicketState::Describe(entry);
  row.Printed = entry.Printed;
  // Problem is filled only for unprinted tickets, so a printed row carries no outcome text.
  if (!entry.Printed) row.Problem = entry.Outcome;
  return row;
}

QFuture<THistoryRow> TServiceHost::ReprintEntry(qint64 entryId) {
  return Ask<THistoryRow>([entryId](TPrintingServer& server) {
    try {
      const TJournalEntry reprint =
          server.Reprinter.ReprintEntry(entryId, server.ReprintStopToken());
      // Only reprints that printed are counted in the kitchen status.
      if (reprint.Printed)
        server.KitchenStatus.ExtraTicketPrinted(TKitchenStatus::TExtraTicket::Reprint,
                                                reprint.Station);
      return THistoryRow::Of(reprint);
    } catch (const std::exception& error) {
      // A failed row carries only the reprint flag, its state and the reason; its Id and station
      // stay empty.
      THistoryRow failed;
      failed.Reprint = true;
      failed.State = TicketState::TState::ReprintFailed;
      failed.Problem = ExceptionMessage(error);
      failed.Result = QStringLiteral("Reprint failed: ") + failed.Problem;
      server.Log.WriteToLogFile(failed.Problem);
      return failed;
    }
  });
}

QFuture<TOrderReprint> TServiceHost::ReprintOrder(qint64 masterId, const QString& station) {
  return Ask<TOrderReprint>([masterId, station](TPrintingServer& server) {
    TOrderReprint result;
    try {
      // A station the order's tickets name may have left the database since; any other must be
      // one of the kitchen's, or the administrator mistyped it.
      if (!station.isEmpty() &&
          server.Journal().TicketsOf(TTicketKind::Order, masterId, station).isEmpty()) {
        const TKnownStations known =
            ReadKnownStations(server.DataModule1.ADOConnection1, server.DataModule1);
        if (!known.Contains(station)) {
          result.Problem = known.Refusal(station);
          server.Log.WriteToLogFile(QStringLiteral("Reprint of Order #%1 refused: %2")
                                        .arg(QString::number(masterId), result.Problem));
          return result;
        }
      }
      result.Reprints = server.Reprinter.ReprintOrder(masterId, station, server.ReprintStopToken());
      // Each printed reprint is counted under its own station.
      for (const TJournalEntry& reprint : std::as_const(result.Reprints)) {
        if (reprint.Printed)
          server.KitchenStatus.ExtraTicketPrinted(TKitchenStatus::TExtraTicket::Reprint,
                                                  reprint.Station);
      }
    } catch (const std::exception& error) {
      result.Problem = ExceptionMessage(error);
      server.Log.WriteToLogFile(result.Problem);
    }
    return result;
  });
}

QFuture<TTestPrintOutcome> TServiceHost::TestPrint(const QString& station) {
  return Ask<TTestPrintOutcome>(
      [station, settings = FSettingsFile, folder = FProgramFolder](TPrintingServer& server) {
        server.Log.WriteToLogFile(QStringLiteral("Test print for station %1").arg(station));
        // Known stations are read again for each test print, so a station just added in the
        // database is accepted without a restart.
        const TKnownStations known =
            ReadKnownStations(server.DataModule1.ADOConnection1, server.DataModule1);
        if (!known.Contains(station)) {
          const TTestPrintOutcome refused{false, known.Refusal(station)};
          server.Log.WriteToLogFile(refused.Message);
          return refused;
        }
        const TTestPrintOutcome outcome =
            TestPrintStation(station, settings, folder, server.ReprintStopToken());
        if (outcome.Printed)
          server.KitchenStatus.ExtraTicketPrinted(TKitchenStatus::TExtraTicket::TestPrint, station);
        server.Log.WriteToLogFile(outcome.Message);
        // The printer answers again: the tickets it held back (not confirmed twice) may go.
        if (outcome.Printed) {
          // A failed release is logged, but the outcome is still returned as printed.
          try {
            server.Journal().ReleaseHeld(station);
          } catch (const std::exception& error) {
            server.Log.WriteToLogFile(ExceptionMessage(error));
          }
        }
        return outcome;
      });
}

THistoryRow THistoryRow::Of(const TFailedAttempt& attempt) {
  THistoryRow row;
  row.PrintedAt = attempt.Last;
  row.Station = attempt.Station;
  row.Printer = attempt.Printer;
  row.Printed = false;
  row.Problem = attempt.Reason;
  row.Attempt = true;
  row.Attempts = attempt.Attempts;
  row.FirstAttempt = attempt.First;
  // For example, 3 attempts first made at 14:02:10 give "Not printed, 3 attempts since 14:02:10:
  // <reason>", while a single attempt gives "Not printed: <reason>".
  row.Result = attempt.Attempts > 1
                   ? QStringLiteral("Not printed, %1 attempts since %2: %3")
                         .arg(QString::number(attempt.Attempts),
                              attempt.First.toString(QStringLiteral("HH:mm:ss")), attempt.Reason)
                   : QStringLiteral("Not printed: ") + attempt.Reason;
  return row;
}

// Adds a row for each failed attempt whose tries are not all already matched in the ledger, then
// keeps the newest rows up to count.
QList<THistoryRow> MergeFailedAttempts(const QList<THistoryRow>& tickets,
                                       const QList<TFailedAttempt>& attempts, int count) {
  constexpr qint64 KSameMomentMs = 5000;
  QList<THistoryRow> rows = tickets;
  for (const TFailedAttempt& attempt : attempts) {
    int inLedger = 0;
    // A ledger ticket matches when it is an unprinted, non-reprint journal row for the same
    // station.
    for (const THistoryRow& ticket : std::as_const(tickets)) {
      if (ticket.Attempt || ticket.Station != attempt.Station || ticket.Reprint ||
          ticket.State == TicketState::TState::Printed)
        continue;
      // It matches only if it lies within 5 s before First up to 5 s after Last. For example, an
      // attempt of 3 tries at Grill from 12:00:00 to 12:00:20, set against unprinted Grill tickets
      // at 11:59:58 and 12:00:21, gives 2 matches; 2 is less than 3, so the attempt row is added.
      if (ticket.PrintedAt.msecsTo(attempt.First) > KSameMomentMs ||
          attempt.Last.msecsTo(ticket.PrintedAt) > KSameMomentMs)
        continue;
      ++inLedger;
    }
    if (inLedger < attempt.Attempts) rows << THistoryRow::Of(attempt);
  }
  // The stable sort, newest first, keeps journal rows ahead of attempt rows that share the same
  // time.
  std::stable_sort(rows.begin(), rows.end(), [](const THistoryRow& a, const THistoryRow& b) {
    return a.PrintedAt > b.PrintedAt;
  });
  if (rows.size() > count) rows.resize(count);
  return rows;
}

QFuture<TTicketHistory> TServiceHost::History(int count) {
  const auto read = [count](TPrintJournal& journal) {
    TTicketHistory history;
    try {
      for (const TJournalEntry& entry : journal.Recent(count))
        history.Rows << THistoryRow::Of(entry);
    } catch (const std::exception& error) {
      history.Problem = ExceptionMessage(error);
    }
    return history;
  };
  // Kept in memory only (tests): only the service's own connection sees it.
  if (FJournalFile.isEmpty())
    return Ask<TTicketHistory>([read](TPrintingServer& server) { return read(server.Journal()); });
  // Else through a connection of its own on a worker, beside the service.
  auto promise = std::make_shared<QPromise<TTicketHistory>>();
  promise->start();
  QFuture<TTicketHistory> future = promise->future();
  // The worker opens the journal as a reader on its own connection, so history does not queue
  // behind a service thread that is busy printing or searching.
  SharedWorkerPool().start([promise, read, file = FJournalFile] {
    TTicketHistory history;
    try {
      TPrintJournal journal(file, TPrintJournal::TOpenFailure::Raise, TPrintJournal::TRole::Reader);
      history = read(journal);
    } catch (const std::exception& error) {
      history.Problem = ExceptionMessage(error);
    }
    promise->addResult(history);
    promise->finish();
  });
  return future;
}

void TServiceHost::SetTickInterval(int milliseconds) {
  Post([server = FServer, milliseconds] { server->Cycle.SetTickInterval(milliseconds); });
}

void TServiceHost::WriteToLog(const QString& line) {
  Post([server = FServer, line] { server->Log.WriteToLogFile(line); });
}

QList<TFailedAttempt> TServiceHost::FailedAttempts() const {
  // This is read directly on the caller's thread, without a trip through the service thread.
  return FServer->KitchenStatus.FailedAttempts();
}

TKitchenSnapshot TServiceHost::Kitchen() const {
  return FServer->KitchenStatus.PublishedSnapshot();
}

TServiceHealth TServiceHost::Health() const {
  TServiceHealth health;
  // HttpStatus is filled through the pointer while the JSON is built.
  health.Json = FServer->Monitoring.HealthJson(&health.HttpStatus);
  return health;
}

QFuture<std::pair<bool, bool>> TServiceHost::Buttons() {
  // The flags are read on the service thread, the only thread where the controller changes them.
  return Ask<std::pair<bool, bool>>([](TPrintingServer& server) {
    return std::make_pair(server.Controller.StartEnabled(), server.Controller.StopEnabled());
  });
}

void TServiceHost::SetSearchObserver(TSelfHealing::TSearchObserver observer) {
  // The observer is captured by reference and moved from inside the call. This works only because
  // Call waits until the functor has run, while the parameter still lives.
  Call([this, &observer] { FServer->Healer.SetSearchObserver(std::move(observer)); });
}

namespace {

// Answers No to every question and never opens the settings, so a failed headless start just ends.
class THeadlessDialogs final : public IOperatorDialogs {
 public:
  bool Confirm(const QString&) override { return false; }
  void Menu_DatabaseSettingsClick() override {}
};

}  // namespace

std::unique_ptr<TServiceHost> CreateHeadlessService() {
  // It is static because the queued dialogs keep a raw pointer to it that must outlive every host.
  static THeadlessDialogs dialogs;
  TPrintingServer::TOptions options;
  options.ProgramFolder = ProgramPaths::DataFolder();
  options.LogFolder = ProgramPaths::LogFolder();
  options.StateFolder = ProgramPaths::StateFolder();
  options.Clock = &TSystemClock::Instance();
  options.Dialogs = &dialogs;
  // With no window, questions are answered on the service thread itself.
  return std::make_unique<TServiceHost>(options, nullptr);
}
