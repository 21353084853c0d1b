#pragma once

#include <QDateTime>
#include <QObject>
#include <functional>

#include "app/ServiceInterfaces.h"
#include "discovery/AutoDiscoveryHelper.h"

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
  TAutoDiscoveryResult DiscoverSqlServer(const QString& ACatalog, const QString& AUser,
                                         const QString& APassword, const QString& ACurrentHostOrIp,
                                         const TDiscoveryProgressProc& AProgress) override;

 private:
  const TDataModule1& FData;
};

// Repairs a lost database connection: closes it and, at most once every 30 seconds of wall-clock
// time, searches the network for a server that accepts the configured login, stores the server
// found as the new data source and reconnects. The service start uses AttemptAutoHeal directly.
// The search blocks the user-interface thread until it ends; its progress lines (interactive
// searches only) reach the on-screen list through the event queue. User-interface thread only.
class TSelfHealing final : public QObject, public IAutoHealer {
  Q_OBJECT

 public:
  TSelfHealing(TDataModule1& data, IDatabaseSession& session, TActivityLog& log,
               const IClock& clock, ISqlServerFinder& finder, QObject* parent = nullptr);

  // Called on the search's worker threads, never on the owner's: Probed at every address probed
  // (a sign of life while the owner thread waits for the search), SubnetEntered with one line
  // for each subnet the search reaches. Set before the first search.
  struct TSearchObserver {
    std::function<void()> Probed;
    std::function<void(const QString& line)> SubnetEntered;
  };
  void SetSearchObserver(TSearchObserver observer) { FObserver = std::move(observer); }

  // Never raises.
  void HandleDatabaseDisconnection();
  bool AttemptAutoHeal(bool AInteractive) override;

  // When the last search under HandleDatabaseDisconnection started; invalid until the first.
  QDateTime FLastAutoHealAttempt;

 private:
  TDataModule1& FData;
  IDatabaseSession& FSession;
  TActivityLog& FLog;
  const IClock& FClock;
  ISqlServerFinder& FFinder;
  TSearchObserver FObserver;
};
