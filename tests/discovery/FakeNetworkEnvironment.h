#pragma once

#include <QMutex>
#include <QMutexLocker>

#include "discovery/NetworkEnvironment.h"

// Adapter facts, a host name and a resolver table handed to the discovery in place of the
// machine's own. It never asks the system for a name; it counts the lookups it was asked for.
class TFakeNetworkEnvironment final : public INetworkEnvironment {
 public:
  QList<TAdapterFacts> Adapters;
  QString Host;
  QStringList ResolvedAddresses;

  bool ListAdapters(QList<TAdapterFacts>& AAdapters) const override {
    AAdapters = Adapters;
    return true;
  }
  QString HostName() const override { return Host; }
  QStringList ResolveHostName(const QString& AName) const override {
    QMutexLocker lock(&FMutex);
    FLookups.append(AName);
    return ResolvedAddresses;
  }
  // Addresses a route without a gateway reaches.
  QStringList AttachedAddresses;
  bool IsDirectlyAttached(const QString& AAddress) const override {
    return AttachedAddresses.contains(AAddress);
  }
  QStringList Lookups() const {
    QMutexLocker lock(&FMutex);
    return FLookups;
  }

 private:
  mutable QMutex FMutex;
  mutable QStringList FLookups;
};

// One adapter's facts, up unless said otherwise; AKind is the Linux link kind, empty for
// hardware.
inline TAdapterFacts Adapter(const QString& AFriendlyName, const QString& ADescription, int AIfType,
                             const QStringList& AIpv4, int AOperStatus = KIfOperStatusUp,
                             const QString& AKind = {}) {
  TAdapterFacts facts;
  facts.FriendlyName = AFriendlyName;
  facts.Description = ADescription;
  facts.Kind = AKind;
  facts.IfType = AIfType;
  facts.OperStatus = AOperStatus;
  for (const QString& address : AIpv4) facts.UnicastAddresses.append({KAddressFamilyIpv4, address});
  return facts;
}
