/*
 * Gathers facts about this machine's network for the discovery. These are the adapters, with their
 * IPv4 addresses, interface type, operational state and link kind, plus the host name, the host
 * name's IPv4 addresses, and whether an address sits on a directly attached route. ListAdapters
 * merges the getifaddrs entries by device name, then adds details to each device from
 * /sys/class/net and from the single netlink link dump that ReadLinkKinds reads.
 * IsDirectlyAttached scans the kernel's IPv4 routing table under /proc. Failures come back as
 * false or as empty values, never as exceptions.
 */
#include "discovery/NetworkEnvironment.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <cerrno>
#include <iterator>
#include <vector>

namespace {

const QString KSysClassNet = QStringLiteral("/sys/class/net/");

// Returns empty when the file cannot be opened; trimming drops the newline that sysfs puts after
// each value.
QString ReadSysfsText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromLatin1(file.readAll()).trimmed();
}

// Wireless adapters also report ARPHRD_ETHER, so the phy80211 entry is checked before the type
// number. An unreadable or unlisted type gives KIfTypeOther.
int InterfaceType(const QString& sysfsDir) {
  if (QFileInfo::exists(sysfsDir + QStringLiteral("/phy80211"))) return KIfTypeIeee80211;
  bool ok = false;
  const int arphrd = ReadSysfsText(sysfsDir + QStringLiteral("/type")).toInt(&ok);
  if (!ok) return KIfTypeOther;
  if (arphrd == ARPHRD_ETHER) return KIfTypeEthernet;
  if (arphrd == ARPHRD_LOOPBACK) return KIfTypeSoftwareLoopback;
  return KIfTypeOther;
}

// A listed state maps to its 1-based position in KStates, so "dormant" gives 5; the order of
// KStates therefore matters. A missing operstate file falls back to the IFF_UP and IFF_RUNNING
// flags, and unlisted text gives KIfOperStatusUnknown.
int OperationalStatus(const QString& sysfsDir, unsigned int flags) {
  const bool upAndRunning = (flags & IFF_UP) && (flags & IFF_RUNNING);
  const QString state = ReadSysfsText(sysfsDir + QStringLiteral("/operstate"));
  if (state.isEmpty()) return upAndRunning ? KIfOperStatusUp : KIfOperStatusDown;
  // The kernel reports "unknown" for drivers that keep no operational state; their flags tell.
  static const char* const KStates[] = {"up",      "down",       "testing",       "unknown",
                                        "dormant", "notpresent", "lowerlayerdown"};
  for (int i = 0; i < int(std::size(KStates)); ++i) {
    if (state == QLatin1String(KStates[i])) {
      const int status = i + 1;
      if (status == KIfOperStatusUnknown && upAndRunning) return KIfOperStatusUp;
      return status;
    }
  }
  return KIfOperStatusUnknown;
}

// The kind named inside an IFLA_LINKINFO attribute (its IFLA_INFO_KIND).
QString LinkInfoKind(const rtattr* linkInfo) {
  // The attributes nested inside IFLA_LINKINFO are walked, and the IFLA_INFO_KIND payload is read
  // as a NUL-terminated string.
  int length = int(RTA_PAYLOAD(linkInfo));
  for (const rtattr* item = static_cast<const rtattr*>(RTA_DATA(linkInfo)); RTA_OK(item, length);
       item = RTA_NEXT(item, length)) {
    if (item->rta_type == IFLA_INFO_KIND) {
      return QString::fromLatin1(static_cast<const char*>(RTA_DATA(item))).trimmed();
    }
  }
  return {};
}

// The link kind of every adapter that has one, by interface name, as `ip -d link` shows it.
// The sysfs tree cannot tell them apart: bridges, bonds, VLANs, macvlans and veth pairs all live
// under /sys/devices/virtual. Adds nothing for links it could not read.
void ReadLinkKinds(QHash<QString, QString>& kinds) {
  // Any failure here returns quietly, leaving the kinds map empty or holding only the links read
  // so far.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return;
  struct {
    nlmsghdr Header;
    ifinfomsg Info;
  } request{};
  // A dump request over AF_UNSPEC asks the kernel for every link in one series of messages. The
  // sequence number is never checked against the replies.
  request.Header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.Header.nlmsg_type = RTM_GETLINK;
  request.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.Header.nlmsg_seq = 1;
  request.Info.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // The zeroed netlink address, whose nl_pid is 0, addresses the kernel itself.
  if (::sendto(fd, &request, request.Header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    ::close(fd);
    return;
  }

  // One link's message with its statistics takes about 1.5 KB; the kernel never splits one.
  std::vector<char> buffer(64 * 1024);
  bool complete = false;
  bool failed = false;
  // Reading goes on until NLMSG_DONE. An interrupted recv is retried, while end of stream, any
  // other error or an NLMSG_ERROR reply stops the loop; entries already inserted are kept.
  while (!complete && !failed) {
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) {
      failed = true;
      break;
    }
    int left = int(received);
    // The kernel's macros compare the message's unsigned length with the signed bytes left.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
         NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
#pragma GCC diagnostic pop
      if (message->nlmsg_type == NLMSG_DONE) {
        complete = true;
        break;
      }
      if (message->nlmsg_type == NLMSG_ERROR) {
        failed = true;
        break;
      }
      if (message->nlmsg_type != RTM_NEWLINK) continue;
      const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
      // The link's attributes fill what is left of the message after the netlink header and the
      // ifinfomsg.
      int attributesLength = int(message->nlmsg_len) - int(NLMSG_LENGTH(sizeof *info));
      QString name;
      QString kind;
      for (const rtattr* attribute = IFLA_RTA(info); RTA_OK(attribute, attributesLength);
           attribute = RTA_NEXT(attribute, attributesLength)) {
        if (attribute->rta_type == IFLA_IFNAME) {
          name = QString::fromLocal8Bit(static_cast<const char*>(RTA_DATA(attribute)));
        } else if (attribute->rta_type == IFLA_LINKINFO) {
          kind = LinkInfoKind(attribute);
        }
      }
      // Only links that carry both a name and an IFLA_LINKINFO kind are recorded.
      if (!name.isEmpty() && !kind.isEmpty()) kinds.insert(name, kind);
    }
  }
  ::close(fd);
}

}  // namespace

// getifaddrs yields one item per address and family of each interface. These items are folded into
// one entry per device in first-seen order, and the flags come from that device's first item.
bool TSystemNetworkEnvironment::ListAdapters(QList<TAdapterFacts>& AAdapters) const {
  AAdapters.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;

  struct TEntry {
    TAdapterFacts Facts;
    unsigned int Flags = 0;
  };
  QList<TEntry> entries;
  for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    if (item->ifa_name == nullptr) continue;
    // An address with a label ("eth0:1") belongs to the device before the colon.
    QString name = QString::fromLocal8Bit(item->ifa_name);
    const qsizetype colon = name.indexOf(QLatin1Char(':'));
    // colon > 0 keeps a name that begins with a colon whole.
    if (colon > 0) name.truncate(colon);

    TEntry* entry = nullptr;
    for (TEntry& known : entries) {
      if (known.Facts.FriendlyName == name) {
        entry = &known;
        break;
      }
    }
    if (entry == nullptr) {
      entries.append(TEntry{});
      // The pointer is taken after the append and used only within this iteration, so the
      // reallocation that a later append may cause does not affect it.
      entry = &entries.last();
      entry->Facts.FriendlyName = name;
      entry->Flags = item->ifa_flags;
    }
    // Only IPv4 addresses are kept; a device without any still appears, with no addresses.
    if (item->ifa_addr != nullptr && item->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
      if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
        entry->Facts.UnicastAddresses.append({KAddressFamilyIpv4, QString::fromLatin1(text)});
      }
    }
  }
  ::freeifaddrs(list);

  QHash<QString, QString> kinds;
  ReadLinkKinds(kinds);
  for (TEntry& entry : entries) {
    const QString sysfsDir = KSysClassNet + entry.Facts.FriendlyName;
    // The /sys/class/net entry is a link that canonicalFilePath resolves to the device's real
    // path. The result is empty when the entry does not exist.
    const QString devicePath = QFileInfo(sysfsDir).canonicalFilePath();
    // Software devices resolve under /sys/devices/virtual. For a hardware device, the resolved
    // path serves as its Description.
    const bool software = devicePath.startsWith(QLatin1String("/sys/devices/virtual/"));
    if (!software) entry.Facts.Description = devicePath;
    entry.Facts.Kind = kinds.value(entry.Facts.FriendlyName);
    // A software device with no netlink kind still gets a non-empty Kind.
    if (software && entry.Facts.Kind.isEmpty()) {
      entry.Facts.Kind = QString::fromLatin1(KUnnamedSoftwareKind);
    }
    entry.Facts.IfType = InterfaceType(sysfsDir);
    entry.Facts.OperStatus = OperationalStatus(sysfsDir, entry.Flags);
    AAdapters.append(entry.Facts);
  }
  return true;
}

QString TSystemNetworkEnvironment::HostName() const {
  char name[256] = {};
  // The array is zeroed and one byte is held back, so the name stays NUL-terminated even when
  // gethostname truncates it.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return QString::fromLocal8Bit(name);
}

// Returns IPv4 addresses only, in resolver order with duplicates dropped; a failed lookup gives an
// empty list.
QStringList TSystemNetworkEnvironment::ResolveHostName(const QString& AName) const {
  QStringList addresses;
  const QByteArray name = AName.toLocal8Bit();
  if (name.isEmpty()) return addresses;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (::getaddrinfo(name.constData(), nullptr, &hints, &results) != 0) return addresses;
  for (const addrinfo* item = results; item != nullptr; item = item->ai_next) {
    if (item->ai_family != AF_INET || item->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(item->ai_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    const QString dotted = QString::fromLatin1(text);
    if (!addresses.contains(dotted)) addresses.append(dotted);
  }
  ::freeaddrinfo(results);
  return addresses;
}

bool TSystemNetworkEnvironment::IsDirectlyAttached(const QString& AAddress) const {
  in_addr address{};
  // inet_pton stores the address in network byte order, which matches the in-memory form of the
  // table's hexadecimal fields, so the two compare directly.
  if (::inet_pton(AF_INET, AAddress.toLatin1().constData(), &address) != 1) return false;
  // Through the process's own folder: a service whose /proc shows only processes
  // (ProcSubset=pid) still sees its network there.
  QFile routes(QStringLiteral("/proc/self/net/route"));
  if (!routes.open(QIODevice::ReadOnly)) return false;
  // "Iface Destination Gateway Flags RefCnt Use Metric Mask ...", addresses in hexadecimal in the
  // kernel's byte order, as the address above is.
  routes.readLine();
  while (!routes.atEnd()) {
    const QList<QByteArray> fields = routes.readLine().simplified().split(' ');
    if (fields.size() < 8) continue;
    bool ok = true;
    const quint32 destination = fields.at(1).toUInt(&ok, 16);
    const quint32 gateway = ok ? fields.at(2).toUInt(&ok, 16) : 0;
    const quint32 flags = ok ? fields.at(3).toUInt(&ok, 16) : 0;
    const quint32 mask = ok ? fields.at(7).toUInt(&ok, 16) : 0;
    if (!ok || mask == 0 || gateway != 0 || !(flags & RTF_UP) || (flags & RTF_GATEWAY)) continue;
    if ((address.s_addr & mask) == destination) return true;
  }
  return false;
}
