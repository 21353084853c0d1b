#pragma once

#include <QString>
#include <QStringList>
#include <functional>

#include "discovery/AutoDiscoveryHelper.h"

// The LAN stage shared by both searches. Internal to the discovery library.

// Verifies one candidate address; may hand back a URL that goes with it.
using TCandidateProbe = std::function<bool(const QString& ACandidateIp, QString& AUrl)>;

struct TLanScanOutcome {
  bool Found = false;
  QString DiscoveredIp;
  QString DiscoveredUrl;
};

// Scans the subnets one after another; the host numbers 1 to 254 of a subnet run at once on a
// thread pool of this scan (at most AMaxConcurrent together), and the next subnet starts only
// when all of them have ended. Each candidate that starts before a winner is known is counted
// and reported to AProgress; the first candidate whose probe succeeds wins, and no further
// candidate starts after that. Blocks until every started candidate has ended.
TLanScanOutcome RunLanScan(const QStringList& ASubnets, int AMaxConcurrent,
                           const TDiscoveryProgressProc& AProgress, const TCandidateProbe& AProbe);
