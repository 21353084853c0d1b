#include "discovery/NetworkEnvironment.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <iterator>

namespace {

const QString KSysClassNet = QStringLiteral("/sys/class/net/");

QString ReadSysfsText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromLatin1(file.readAll()).trimmed();
}

int InterfaceType(const QString& sysfsDir) {
  if (QFileInfo::exists(sysfsDir + QStringLiteral("/phy80211"))) return KIfTypeIeee80211;
  bool ok = false;
  const int arphrd = ReadSysfsText(sysfsDir + QStringLiteral("/type")).toInt(&ok);
  if (!ok) return KIfTypeOther;
  if (arphrd == ARPHRD_ETHER) return KIfTypeEthernet;
  if (arphrd == ARPHRD_LOOPBACK) return KIfTypeSoftwareLoopback;
  return KIfTypeOther;
}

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

}  // namespace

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
      entry = &entries.last();
      entry->Facts.FriendlyName = name;
      entry->Flags = item->ifa_flags;
    }
    if (item->ifa_addr != nullptr && item->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
      if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
        entry->Facts.UnicastAddresses.append({KAddressFamilyIpv4, QString::fromLatin1(text)});
      }
    }
  }
  ::freeifaddrs(list);

  for (TEntry& entry : entries) {
    const QString sysfsDir = KSysClassNet + entry.Facts.FriendlyName;
    entry.Facts.Description = QFileInfo(sysfsDir).canonicalFilePath();
    entry.Facts.IfType = InterfaceType(sysfsDir);
    entry.Facts.OperStatus = OperationalStatus(sysfsDir, entry.Flags);
    AAdapters.append(entry.Facts);
  }
  return true;
}

QString TSystemNetworkEnvironment::HostName() const {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return QString::fromLocal8Bit(name);
}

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
