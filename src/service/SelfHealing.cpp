#include "service/SelfHealing.h"

#include <QMutex>
#include <QPointer>
#include <QScopeGuard>
#include <QSet>
#include <QThread>
#include <memory>
#include <optional>

#include "core/Clock.h"
#include "data/DataUnit1.h"
#include "engine/ActivityLog.h"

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
  options.CommandTimeoutSeconds = FData.SQL_CommandTimeoutSeconds;
  if (FStop) options.Stop = FStop();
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
  // A stop asked meanwhile: the connection is given up, and nothing new begins.
  if (FStop != nullptr && FStop->StopRequested()) return;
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
  if (FStop != nullptr && FStop->StopRequested()) return false;
  FLog.WriteToLogFile(QStringLiteral(
      "Auto-Discovery: Scanning local subnet(s) on TCP Port 1433 for SQL Server..."));
  emit SearchStarted();
  // The search ends with the service's stop as well as with the operator's Cancel.
  FSearchStop.Renew();
  std::optional<std::stop_callback<std::function<void()>>> onServiceStop;
  if (FStop != nullptr) {
    onServiceStop.emplace(FStop->Token(), std::function<void()>([this] { CancelSearch(); }));
  }
  // Called for every address probed, on the thread that runs the search (this one, which the
  // search blocks): the progress leaves as a signal at once, and the on-screen list gets one line
  // per subnet rather than one per address.
  QString subnet;
  const TSearchObserver observer = FObserver;
  const TDiscoveryProgressProc progress = [this, AInteractive, &subnet, observer](
                                              int AScanned, int ATotal,
                                              const QString& ACandidateIp) {
    // A sign of life for the service manager's watchdog while the search holds the thread.
    if (observer.Probed) observer.Probed();
    const QString current =
        ACandidateIp.left(ACandidateIp.lastIndexOf(QLatin1Char('.')) + 1) + QStringLiteral("0/24");
    emit SearchProgress(current, AScanned, ATotal);
    if (current == subnet) return;
    subnet = current;
    if (observer.SubnetEntered) {
      observer.SubnetEntered(
          QStringLiteral("Auto-Discovery: searching %1 on TCP Port 1433").arg(current));
    }
    if (AInteractive) {
      const QString line = QStringLiteral("Scanning LAN: %1 on TCP Port 1433").arg(current);
      if (QThread::currentThread() == FLog.thread()) {
        FLog.AddScreenLine(line);
      } else {
        const QPointer<TActivityLog> log(&FLog);
        QMetaObject::invokeMethod(
            log.data(),
            [log, line] {
              if (log) log->AddScreenLine(line);
            },
            Qt::QueuedConnection);
      }
    }
  };
  const auto finished = qScopeGuard([this] { emit SearchFinished(); });
  const TAutoDiscoveryResult result = FFinder.DiscoverSqlServer(
      FData.SQL_Catalog, FData.SQL_UserName, FData.SQL_Password, FData.SQL_Source, progress);
  // What the search passed over and why (an unusable subnet entry, a host without this outlet).
  for (const QString& note : result.Notes) FLog.WriteToLogFile(note);
  if (FSearchStop.StopRequested()) {
    FLog.WriteToLogFile(FStop != nullptr && FStop->StopRequested()
                            ? QStringLiteral("Auto-Discovery: stopped, the service is stopping")
                            : QStringLiteral("Auto-Discovery: cancelled by the operator"));
    return false;
  }
  if (!result.Found) {
    for (const QString& host : result.LoginRefusedBy)
      FLog.WriteToLogFile(QStringLiteral("Auto-Discovery: %1 refused the login").arg(host));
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
