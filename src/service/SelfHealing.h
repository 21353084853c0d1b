#pragma once

#include <QDateTime>
#include <QObject>
#include <functional>
#include <stop_token>

#include "core/StopSwitch.h"
#include "discovery/AutoDiscoveryHelper.h"
#include "service/ServiceInterfaces.h"

class IClock;
class TActivityLog;
class TDataModule1;

// The search for the database server, as self-healing runs it. The program's own searches the
// network; tests may stand in for it where a real server cannot behave as the case needs.
class ISqlServerFinder {
 public:
  virtual ~ISqlServerFinder() = default;
  virtual TAutoDiscoveryResult DiscoverSqlServer(const QString& ACatalog, const QString& AUser,
                                                 const QString& APassword,
                                                 const QString& ACurrentHostOrIp,
                                                 const TDiscoveryProgressProc& AProgress) = 0;
};

// The real search, configured from the data module's settings at every call (the Driver and the
// DiscoverySubnets override may change between searches).
class TLanSqlServerFinder final : public ISqlServerFinder {
 public:
  explicit TLanSqlServerFinder(const TDataModule1& data) : FData(data) {}
  // What ends a search under way (the service's stop, the operator's Cancel); none when empty.
  void SetStopSource(std::function<std::stop_token()> stop) { FStop = std::move(stop); }
  TAutoDiscoveryResult DiscoverSqlServer(const QString& ACatalog, const QString& AUser,
                                         const QString& APassword, const QString& ACurrentHostOrIp,
                                         const TDiscoveryProgressProc& AProgress) override;

 private:
  const TDataModule1& FData;
  std::function<std::stop_token()> FStop;
};

// Repairs a lost database connection: closes it and, at most once every 30 seconds of wall-clock
// time, searches the network for a server that accepts the configured login, stores the server
// found as the new data source and reconnects. The service start uses AttemptAutoHeal directly.
// The search blocks the thread that runs it (the service thread, never the window's) until it
// ends; its progress leaves as signals while it runs, and its lines (interactive searches only)
// reach the on-screen list through the log. Lives on the service thread with the rest of the
// printing server; CancelSearch and SearchStopToken may be called from any thread.
class TSelfHealing final : public QObject, public IAutoHealer {
  Q_OBJECT

 public:
  TSelfHealing(TDataModule1& data, IDatabaseSession& session, TActivityLog& log,
               const IClock& clock, ISqlServerFinder& finder, QObject* parent = nullptr);

  // The service's stop: once it is requested, a lost connection is only closed, and no search
  // starts. None by default.
  void SetStopSwitch(const TStopSwitch* stop) { FStop = stop; }

  // Ends the search under way, if any, as if it had found nothing; the service goes on.
  // Thread-safe.
  void CancelSearch() { FSearchStop.RequestStop(); }
  // What ends the search under way: the operator's Cancel or the service's stop. Thread-safe.
  std::stop_token SearchStopToken() const { return FSearchStop.Token(); }

  // Called on the thread that runs the search, which the search holds: Probed at every address
  // probed (a sign of life for the service manager's watchdog), SubnetEntered with one line for
  // each subnet the search reaches. Set before the first search.
  struct TSearchObserver {
    std::function<void()> Probed;
    std::function<void(const QString& line)> SubnetEntered;
  };
  void SetSearchObserver(TSearchObserver observer) { FObserver = std::move(observer); }

  // Never raises.
  void HandleDatabaseDisconnection();
  bool AttemptAutoHeal(bool AInteractive) override;

 signals:
  // A search of the network for the server begins (the connection is lost meanwhile).
  void SearchStarted();
  // A search runs: the subnet it is in ("192.168.1.0/24"), the addresses probed so far and all
  // it will probe. Emitted on the service thread while it waits for the search, so receivers on
  // other threads get it as it happens.
  void SearchProgress(const QString& subnet, int scanned, int total);
  // The search has ended, found or not.
  void SearchFinished();

 public:
  // When the last search under HandleDatabaseDisconnection started; invalid until the first.
  QDateTime FLastAutoHealAttempt;

 private:
  TDataModule1& FData;
  IDatabaseSession& FSession;
  TActivityLog& FLog;
  const IClock& FClock;
  ISqlServerFinder& FFinder;
  const TStopSwitch* FStop = nullptr;
  TStopSwitch FSearchStop;
  TSearchObserver FObserver;
};
