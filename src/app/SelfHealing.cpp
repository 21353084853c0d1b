#include "app/SelfHealing.h"

#include <QMutex>
#include <QPointer>
#include <QSet>
#include <memory>

#include "core/Clock.h"
#include "data/DataUnit1.h"
#include "print/ActivityLog.h"

namespace {

constexpr qint64 KRetryIntervalMs = 30 * 1000;

}  // namespace

TAutoDiscoveryResult TLanSqlServerFinder::DiscoverSqlServer(
    const QString& ACatalog, const QString& AUser, const QString& APassword,
    const QString& ACurrentHostOrIp, const TDiscoveryProgressProc& AProgress) {
  TDiscoveryOptions options;
  options.Driver = FData.SQL_Driver;
  options.DiscoverySubnets = FData.DiscoverySubnets;
  // A server is taken only when it holds this outlet's settings record, so a host that accepts
  // any login is never adopted.
  options.Outlet = TOutletIdentity{FData.Customer_ID, FData.Restaurant_ID, FData.Outlet_ID};
  return TSqlAutoDiscovery(options).DiscoverSqlServer(ACatalog, AUser, APassword, ACurrentHostOrIp,
                                                      AProgress);
}

TSelfHealing::TSelfHealing(TDataModule1& data, IDatabaseSession& session, TActivityLog& log,
                           const IClock& clock, ISqlServerFinder& finder, QObject* parent)
    : QObject(parent), FData(data), FSession(session), FLog(log), FClock(clock), FFinder(finder) {}

void TSelfHealing::HandleDatabaseDisconnection() {
  try {
    // Said once, when the connection goes; the failed reopenings that follow every cycle while
    // the server stays away do not repeat it.
    if (FSession.IsConnected()) FSession.DisconnectDatabaseServer();
  } catch (const std::exception& error) {
    // The connection is being given up anyway; its close error must not stop the healing.
    FLog.WriteToLogFile(QString::fromUtf8(error.what()));
  }
  // Wall-clock time, as the rest is measured: a clock set back makes the next search wait until
  // the clock has passed the last one by the interval again.
  const QDateTime now = FClock.Now();
  if (FLastAutoHealAttempt.isValid() &&
      now.toMSecsSinceEpoch() - FLastAutoHealAttempt.toMSecsSinceEpoch() <= KRetryIntervalMs) {
    return;
  }
  FLastAutoHealAttempt = FClock.Now();
  FLog.WriteToLogFile(
      QStringLiteral("Database connection lost. Initiating LAN Auto-Discovery (Port 1433)..."));
  if (AttemptAutoHeal(false)) {
    FLog.WriteToLogFile(QStringLiteral("Self-healing succeeded: DB connection restored at ") +
                        FData.SQL_Source);
  } else {
    FLog.WriteToLogFile(
        QStringLiteral("Self-healing: SQL Server could not be found. Will retry in 30 seconds."));
  }
}

bool TSelfHealing::AttemptAutoHeal(bool AInteractive) {
  if (FData.DatabaseTarget().IsEmbedded()) {
    // The embedded database is a file on this machine: there is no server to look for.
    FLog.WriteToLogFile(QStringLiteral("Auto-Discovery: not available for an embedded database"));
    return false;
  }
  FLog.WriteToLogFile(QStringLiteral(
      "Auto-Discovery: Scanning local subnet(s) on TCP Port 1433 for SQL Server..."));
  // Called on the scan's worker threads: only posts a job to the user-interface thread and tells
  // the observer, which is made for those threads.
  const QPointer<TActivityLog> log(&FLog);
  const TSearchObserver observer = FObserver;
  struct TSubnetsSeen {
    QMutex Mutex;
    QSet<QString> Subnets;
  };
  const auto seen = std::make_shared<TSubnetsSeen>();
  const TDiscoveryProgressProc progress =
      [log, observer, seen, AInteractive](int AScanned, int ATotal, const QString& ACandidateIp) {
        if (observer.Probed) observer.Probed();
        if (observer.SubnetEntered) {
          const QString subnet = ACandidateIp.left(ACandidateIp.lastIndexOf(QLatin1Char('.')) + 1) +
                                 QStringLiteral("0/24");
          bool entered = false;
          {
            const QMutexLocker lock(&seen->Mutex);
            entered = !seen->Subnets.contains(subnet);
            seen->Subnets.insert(subnet);
          }
          if (entered) {
            observer.SubnetEntered(
                QStringLiteral("Auto-Discovery: searching %1 on TCP Port 1433").arg(subnet));
          }
        }
        if (!AInteractive) return;
        const QString line =
            QStringLiteral("Scanning LAN (%1/%2): %3").arg(AScanned).arg(ATotal).arg(ACandidateIp);
        QMetaObject::invokeMethod(
            log.data(),
            [log, line] {
              if (log) log->AddScreenLine(line);
            },
            Qt::QueuedConnection);
      };
  const TAutoDiscoveryResult result = FFinder.DiscoverSqlServer(
      FData.SQL_Catalog, FData.SQL_UserName, FData.SQL_Password, FData.SQL_Source, progress);
  // What the search passed over and why (an unusable subnet entry, a host without this outlet).
  for (const QString& note : result.Notes) FLog.WriteToLogFile(note);
  if (!result.Found) {
    FLog.WriteToLogFile(
        QStringLiteral("Auto-Discovery: No responsive SQL Server found on local subnets"));
    return false;
  }
  FLog.WriteToLogFile(QStringLiteral("Auto-Discovery: SQL Server found at ") + result.DiscoveredIp);
  const bool stored = FData.UpdateDatabaseSource(result.DiscoveredIp);
  const bool connected = FSession.isConnectDBServer();
  if (connected && stored) {
    FLog.WriteToLogFile(
        QStringLiteral("Auto-Discovery: Successfully reconnected and updated registry to ") +
        result.DiscoveredIp);
  } else if (connected) {
    FLog.WriteToLogFile(
        QStringLiteral("Auto-Discovery: Reconnected to %1; the settings file could not be "
                       "written, so the new server applies until the program ends")
            .arg(result.DiscoveredIp));
  }
  return connected;
}
