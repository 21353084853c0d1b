#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Numbers of the adapter facts, as the discovery judges them: the operational status of RFC 2863
// and the IANA interface types that the adapter list reports.
inline constexpr int KIfOperStatusUp = 1;
inline constexpr int KIfOperStatusDown = 2;
inline constexpr int KIfOperStatusUnknown = 4;
inline constexpr int KIfTypeOther = 1;
inline constexpr int KIfTypeEthernet = 6;
inline constexpr int KIfTypeSoftwareLoopback = 24;
inline constexpr int KIfTypeIeee80211 = 71;
inline constexpr int KAddressFamilyIpv4 = 2;

// One unicast address of an adapter: its family and its text (dotted decimal for IPv4).
struct TAdapterAddress {
  int Family = KAddressFamilyIpv4;
  QString Address;
};

// The link kind of a software adapter whose driver names no kind of its own (out-of-tree
// hypervisor adapters, for instance). It counts as virtual.
inline constexpr const char* KUnnamedSoftwareKind = "software";

// What the operating system tells about one network adapter.
struct TAdapterFacts {
  // On Linux: the resolved device path under /sys/devices of an adapter with hardware behind it;
  // empty for a software adapter, whose path would only say "virtual".
  QString Description;
  // On Linux: the interface name ("eth0", "wlp2s0", "docker0").
  QString FriendlyName;
  // On Linux: the kernel's link kind ("bridge", "bond", "vlan", "macvlan", "veth", "tun", ...);
  // empty for an adapter with hardware behind it, KUnnamedSoftwareKind for a software adapter
  // that names none. Bonds, VLANs and macvlans carry real LANs; which kinds are virtual is the
  // discovery's judgement.
  QString Kind;
  int OperStatus = KIfOperStatusDown;
  int IfType = KIfTypeOther;
  QList<TAdapterAddress> UnicastAddresses;
};

// The machine's network facts that the discovery reads: its adapters, its host name and the
// classic lookup of that name. The discovery takes them through this interface so that tests
// hand in facts of their own and never look a name up.
//
// Implementations must allow calls from several threads at once.
class INetworkEnvironment {
 public:
  virtual ~INetworkEnvironment() = default;
  // The adapters in the system's order. False when the enumeration failed.
  virtual bool ListAdapters(QList<TAdapterFacts>& AAdapters) const = 0;
  // The machine's host name, empty when it cannot be read.
  virtual QString HostName() const = 0;
  // The IPv4 addresses (dotted) the name resolves to, in the resolver's order; empty on failure.
  virtual QStringList ResolveHostName(const QString& AName) const = 0;
  // True when the machine reaches the IPv4 address without a gateway: a route other than the
  // default one covers it and names no gateway, so its network is attached to this machine.
  // False when that is not so or cannot be told.
  virtual bool IsDirectlyAttached(const QString& AAddress) const {
    Q_UNUSED(AAddress);
    return false;
  }
};

// The real machine: getifaddrs for the adapters and their IPv4 addresses, /sys/class/net for
// device path, interface type and operational state, the kernel's routing socket for the link
// kinds, gethostname and getaddrinfo for the host name.
//
// Interface types: an adapter with a phy80211 link is IEEE 802.11; otherwise ARPHRD_ETHER is
// Ethernet and ARPHRD_LOOPBACK software loopback; everything else is "other". The state is up when
// the kernel says "up", or says "unknown" (drivers without operational state) while the adapter is
// up and running. When the link kinds cannot be read, every software adapter has the kind
// KUnnamedSoftwareKind.
class TSystemNetworkEnvironment final : public INetworkEnvironment {
 public:
  bool ListAdapters(QList<TAdapterFacts>& AAdapters) const override;
  QString HostName() const override;
  QStringList ResolveHostName(const QString& AName) const override;
  // From the kernel's IPv4 routing table (/proc/self/net/route).
  bool IsDirectlyAttached(const QString& AAddress) const override;
};
