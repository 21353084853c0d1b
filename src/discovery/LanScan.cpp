#include "discovery/LanScan.h"

#include <QMutex>
#include <QMutexLocker>
#include <QThreadPool>
#include <algorithm>
#include <atomic>

namespace {

constexpr int KHostsPerSubnet = 254;

// Shared by all candidates of one scan.
struct TScanContext {
  TDiscoveryProgressProc AProgress;
  TCandidateProbe Probe;
  int TotalIps = 0;
  QMutex LockObj;
  int ScannedCounter = 0;                     // under LockObj
  std::atomic<bool> DiscoveredFound = false;  // written under LockObj, read anywhere
  QString DiscoveredIp;                       // under LockObj
  QString DiscoveredUrl;                      // under LockObj
};

void ScanCandidate(TScanContext& context, const QString& subnet, int hostNumber) {
  // A winner stops the loop: candidates that have not started yet are neither counted nor shown.
  if (context.DiscoveredFound.load()) return;
  const QString candidate = subnet + QString::number(hostNumber);
  int scanned = 0;
  {
    QMutexLocker lock(&context.LockObj);
    scanned = ++context.ScannedCounter;
  }
  if (context.AProgress) {
    try {
      context.AProgress(scanned, context.TotalIps, candidate);
    } catch (...) {
      // The caller's display must not end the search.
    }
  }
  QString url;
  if (!context.Probe(candidate, url)) return;
  QMutexLocker lock(&context.LockObj);
  if (context.DiscoveredFound.load()) return;
  context.DiscoveredIp = candidate;
  context.DiscoveredUrl = url;
  context.DiscoveredFound.store(true);
}

}  // namespace

TLanScanOutcome RunLanScan(const QStringList& ASubnets, int AMaxConcurrent,
                           const TDiscoveryProgressProc& AProgress, const TCandidateProbe& AProbe) {
  TScanContext context;
  context.AProgress = AProgress;
  context.Probe = AProbe;
  context.TotalIps = int(ASubnets.size()) * KHostsPerSubnet;

  // A pool of this scan's own: probes mostly wait for a time-out, so they need threads rather
  // than cores, and a pool shared with other work would queue them behind it.
  QThreadPool pool;
  pool.setMaxThreadCount(std::clamp(AMaxConcurrent, 1, KHostsPerSubnet));
  for (const QString& subnet : ASubnets) {
    if (context.DiscoveredFound.load()) break;
    for (int hostNumber = 1; hostNumber <= KHostsPerSubnet; ++hostNumber) {
      pool.start([&context, subnet, hostNumber] {
        try {
          ScanCandidate(context, subnet, hostNumber);
        } catch (...) {
          // Nothing may leave a pool thread; a candidate that fails this way is simply not found.
        }
      });
    }
    pool.waitForDone();
  }

  TLanScanOutcome outcome;
  QMutexLocker lock(&context.LockObj);
  outcome.Found = context.DiscoveredFound.load();
  outcome.DiscoveredIp = context.DiscoveredIp;
  outcome.DiscoveredUrl = context.DiscoveredUrl;
  return outcome;
}
