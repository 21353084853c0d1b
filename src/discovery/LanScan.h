#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <stop_token>

#include "discovery/AutoDiscoveryHelper.h"

// The LAN stage shared by both searches. Internal to the discovery library.

// Verifies one candidate whose port accepted a connection; may hand back a URL that goes with it.
// Runs on the scan's thread.
using TCandidateCheck = std::function<bool(const QString& ACandidateIp, QString& AUrl)>;

struct TLanScanOutcome {
  bool Found = false;
  QString DiscoveredIp;
  QString DiscoveredUrl;
};

// What one LAN stage probes: the port, how long a connect may take, and how many connects may be
// under way at once (clamped to 1..254).
struct TLanScanPlan {
  quint16 Port = KSqlServerPort;
  int PortTimeoutMs = 400;
  int MaxConcurrent = 254;
  // Ends the scan: no further connect or check starts, and the connects under way are dropped.
  std::stop_token Stop;
};

// Scans the subnets one after another on the calling thread: the candidates of a subnet are
// connected to at once with non-blocking sockets and watched with poll, so a quiet subnet costs
// about one port time-out and no thread is started. Each candidate is counted and reported to
// AProgress as its connect starts; a candidate whose port accepts is handed to ACheck, in the
// order the ports answered, while the other connects go on in the kernel. The first candidate that
// ACheck accepts wins: nothing further is started, and the connects still under way are dropped.
// The next subnet starts only when every candidate of the current one has ended. Never raises:
// a progress call or a check that raises counts as nothing.
TLanScanOutcome RunLanScan(const QList<TLanSubnet>& ASubnets, const TLanScanPlan& APlan,
                           const TDiscoveryProgressProc& AProgress, const TCandidateCheck& ACheck);
