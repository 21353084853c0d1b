#pragma once

#include <QObject>
#include <QPointer>
#include <QThread>
#include <functional>
#include <memory>
#include <optional>

#include "service/PrintingServer.h"
#include "service/PrintingService.h"

// The printing service on a thread of its own: a QThread on which the printing server's whole
// object graph lives — the print timer, the cycle and its void step, self-healing with its LAN
// search, the shared connection, the journal. The window, the headless runner and the control
// channel own or share one host and drive it through its face (IPrintingService):
//
// - commands go as queued calls, so a cycle that waits for a printer, a login that hangs or a LAN
//   search never stalls the caller;
// - the server's signals are re-emitted as the face's, which Qt delivers to receivers on other
//   threads as queued calls carrying values; answers to questions come as futures;
// - a question to the operator is asked on the window's thread while the service waits for the
//   answer.
//
// Stop, Exit and the end of the host request the service's stop first (thread-safe), so they are
// answered within a second whatever the service waits for: a dead printer, a silent database
// server, a login, a LAN search, a name lookup. The destructor ends the service thread and waits
// for it: the server is destroyed on its own thread.
class TServiceHost final : public IPrintingService {
  Q_OBJECT

 public:
  // `options.Dialogs` answers on the thread of `window` while the service waits; without a
  // window (headless) it answers on the service thread and must need no widgets.
  TServiceHost(const TPrintingServer::TOptions& options, QObject* window,
               QObject* parent = nullptr);
  ~TServiceHost() override;

  void Launch() override;
  QFuture<QString> LoadSettings() override;
  void Start() override;
  void Stop() override;
  void Exit() override;
  void CancelSearch() override;
  void ApplyDatabaseSettings() override;
  void ApplyOutletSettings() override;
  QFuture<bool> ApplyPrinterSettings() override;
  void BeginUpdateCheck() override;
  void EndUpdateCheck() override;
  void CloseForUpdate() override;
  QFuture<THistoryRow> ReprintEntry(qint64 entryId) override;
  QFuture<TOrderReprint> ReprintOrder(qint64 masterId, const QString& station) override;
  QFuture<TTestPrintOutcome> TestPrint(const QString& station) override;
  QFuture<TTicketHistory> History(int count) override;
  void SetTickInterval(int milliseconds) override;
  void WriteToLog(const QString& line) override;
  QString SettingsFile() const override { return FSettingsFile; }
  QList<TFailedAttempt> FailedAttempts() const override;
  TKitchenSnapshot Kitchen() const override;
  TServiceHealth Health() const override;
  QFuture<std::pair<bool, bool>> Buttons() override;

  // Told of every address the LAN search probes and of its progress lines, on the search's own
  // threads (a service manager's watchdog, the system journal). Set before the first start.
  void SetSearchObserver(TSelfHealing::TSearchObserver observer);

  // The server itself, for tests that look at its state inside a Call. Nothing else uses it.
  TPrintingServer& Server() { return *FServer; }
  // Runs `work` on the service thread, later.
  void Post(std::function<void()> work);
  // Runs `work` on the service thread and waits for it (start-up, tests). Never from the
  // service thread itself.
  void Call(const std::function<void()>& work);

 private:
  class TQueuedDialogs;

  // Re-emits the server's signals as the face's; on the service thread.
  void Wire();
  // Ends the service's waits, its reprints' and a question waiting for its answer (Exit, the
  // host's end). Thread-safe.
  void EndEveryWait();
  // Runs `work` on the service thread; its value answers the future.
  template <typename T>
  QFuture<T> Ask(std::function<T(TPrintingServer&)> work);

  QThread FThread;
  // Lives on the service thread: the target of calls made before or after the server exists.
  QObject FAnchor;
  std::unique_ptr<TQueuedDialogs> FDialogs;
  TPrintingServer* FServer = nullptr;
  // Fixed once the server exists.
  QString FSettingsFile;
  QString FProgramFolder;
  QString FJournalFile;
  // The connection state last told (service thread).
  std::optional<TConnectionState> FConnection;
};

// The service over this user's own folders and settings, with nobody to answer questions (they
// are answered No): the headless program, and commands carried out without a running service.
std::unique_ptr<TServiceHost> CreateHeadlessService();
