#include "discovery/AutoDiscoveryHelper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QRegularExpression>
#include <cerrno>
#include <chrono>
#include <iterator>

#include "data/AdoConnection.h"
#include "data/ConnectionStrings.h"
#include "discovery/DiscoveryText.h"
#include "discovery/LanScan.h"

namespace {

// Tested in this order against the lower-cased description and friendly name.
const char* const KVirtualAdapterWords[] = {
    "vethernet", "hyper-v",  "wsl",       "virtualbox", "vbox",     "vmware",    "docker",
    "loopback",  "km-test",  "teredo",    "6to4",       "ip-https", "tap-",      "openvpn",
    "wireguard", "nordlynx", "tailscale", "zerotier",   "npcap",    "bluetooth", "virtual"};

const QString KLoopbackIp = QStringLiteral("127.0.0.1");

bool IsVirtualAdapterName(const TAdapterFacts& AAdapter) {
  QString names;
  if (!AAdapter.Description.isEmpty()) names += QLatin1Char(' ') + AAdapter.Description;
  if (!AAdapter.FriendlyName.isEmpty()) names += QLatin1Char(' ') + AAdapter.FriendlyName;
  names = names.toLower();
  for (const char* word : KVirtualAdapterWords) {
    if (names.contains(QLatin1String(word))) return true;
  }
  return false;
}

// Loopback, link-local and "this network" addresses never lead to the restaurant's LAN.
bool IsUnscannableAddress(const QString& AAddress) {
  return AAddress.startsWith(QLatin1String("127.")) ||
         AAddress.startsWith(QLatin1String("169.254.")) || AAddress.startsWith(QLatin1String("0."));
}

bool IsSqlServerDriver(const QString& ADriver) {
  return ADriver.contains(QLatin1String("FreeTDS"), Qt::CaseInsensitive) ||
         ADriver.contains(QLatin1String("SQL Server"), Qt::CaseInsensitive);
}

QString Message(const char* AText) {
  return QString::fromLatin1(AText);
}

}  // namespace

QString TrimText(const QString& AText) {
  qsizetype first = 0;
  qsizetype last = AText.size();
  while (first < last && AText.at(first).unicode() <= 0x20) ++first;
  while (last > first && AText.at(last - 1).unicode() <= 0x20) --last;
  return AText.mid(first, last - first);
}

bool SameTextAscii(const QString& ALeft, const QString& ARight) {
  if (ALeft.size() != ARight.size()) return false;
  for (qsizetype i = 0; i < ALeft.size(); ++i) {
    char16_t left = ALeft.at(i).unicode();
    char16_t right = ARight.at(i).unicode();
    if (left >= u'A' && left <= u'Z') left += u'a' - u'A';
    if (right >= u'A' && right <= u'Z') right += u'a' - u'A';
    if (left != right) return false;
  }
  return true;
}

bool ArrayContainsText(const QStringList& AList, const QString& AValue) {
  for (const QString& item : AList) {
    if (SameTextAscii(item, AValue)) return true;
  }
  return false;
}

QString SubnetPrefixOf(const QString& AAddress) {
  const qsizetype dot = AAddress.lastIndexOf(QLatin1Char('.'));
  return dot < 0 ? QString() : AAddress.left(dot + 1);
}

TSqlAutoDiscovery::TSqlAutoDiscovery(TDiscoveryOptions AOptions) : FOptions(std::move(AOptions)) {
  if (!FOptions.Network) FOptions.Network = std::make_shared<TSystemNetworkEnvironment>();
}

const INetworkEnvironment& TSqlAutoDiscovery::Network() const {
  return *FOptions.Network;
}

bool TSqlAutoDiscovery::IsIpv4Literal(const QString& S) {
  const QByteArray text = TrimText(S).toLocal8Bit();
  if (text.isEmpty()) return false;
  return ::inet_addr(text.constData()) != INADDR_NONE;
}

QString TSqlAutoDiscovery::ExtractHostOrIp(const QString& ASource) {
  QString text = TrimText(ASource);
  if (text.isEmpty()) return {};
  if (text == QLatin1String(".") || text.startsWith(QLatin1String(".\\"))) return text;
  const QString lower = text.toLower();
  if (lower.startsWith(QLatin1String("http://"))) {
    text.remove(0, 7);
  } else if (lower.startsWith(QLatin1String("https://"))) {
    text.remove(0, 8);
  }
  for (const QChar separator : {QLatin1Char('\\'), QLatin1Char(':'), QLatin1Char(',')}) {
    const qsizetype at = text.indexOf(separator);
    if (at >= 0) text.truncate(at);
  }
  return TrimText(text);
}

QStringList TSqlAutoDiscovery::ParseSubnetList(const QString& AText) {
  static const QRegularExpression KPrefix(
      QStringLiteral("^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.?$"));
  QStringList prefixes;
  for (const QString& entry : AText.split(QLatin1Char(','))) {
    const QRegularExpressionMatch match = KPrefix.match(TrimText(entry));
    if (!match.hasMatch()) continue;
    QString prefix;
    bool valid = true;
    for (int part = 1; part <= 3; ++part) {
      // Written back in plain decimal: the classic parser would read "010" as octal 8.
      const int octet = match.captured(part).toInt();
      valid = valid && octet <= 255;
      prefix += QString::number(octet) + QLatin1Char('.');
    }
    if (valid && !prefixes.contains(prefix)) prefixes.append(prefix);
  }
  return prefixes;
}

QStringList TSqlAutoDiscovery::GetAdapterIpv4Addresses(bool AWantVirtual) const {
  QStringList addresses;
  QList<TAdapterFacts> adapters;
  if (!Network().ListAdapters(adapters)) return addresses;
  for (const TAdapterFacts& adapter : adapters) {
    if (adapter.OperStatus != KIfOperStatusUp) continue;
    if (adapter.IfType != KIfTypeEthernet && adapter.IfType != KIfTypeIeee80211) continue;
    if (IsVirtualAdapterName(adapter) != AWantVirtual) continue;
    for (const TAdapterAddress& address : adapter.UnicastAddresses) {
      if (address.Family != KAddressFamilyIpv4) continue;
      if (IsUnscannableAddress(address.Address) ||
          address.Address == QLatin1String("255.255.255.255")) {
        continue;
      }
      if (!addresses.contains(address.Address)) addresses.append(address.Address);
    }
  }
  return addresses;
}

bool TSqlAutoDiscovery::IsVirtualAdapterIp(const QString& AIp) const {
  const QString address = TrimText(AIp);
  if (address.isEmpty()) return false;
  return ArrayContainsText(GetAdapterIpv4Addresses(true), address);
}

QStringList TSqlAutoDiscovery::GetLocalSubnets() const {
  QStringList prefixes;
  auto addPrefixOf = [&prefixes](const QString& address) {
    const QString prefix = SubnetPrefixOf(address);
    if (!prefix.isEmpty() && !prefixes.contains(prefix)) prefixes.append(prefix);
  };
  for (const QString& address : GetAdapterIpv4Addresses(false)) addPrefixOf(address);

  if (prefixes.isEmpty()) {
    const QString hostName = Network().HostName();
    if (!hostName.isEmpty()) {
      for (const QString& address : Network().ResolveHostName(hostName)) {
        if (IsUnscannableAddress(address) || IsVirtualAdapterIp(address)) continue;
        addPrefixOf(address);
      }
    }
  }
  if (prefixes.isEmpty()) prefixes.append(QString::fromLatin1(KFallbackSubnet));
  return prefixes;
}

QStringList TSqlAutoDiscovery::LanSubnets(const QString& AHost) const {
  const QStringList overridden = ParseSubnetList(FOptions.DiscoverySubnets);
  if (!overridden.isEmpty()) return overridden;
  QStringList subnets = GetLocalSubnets();
  if (!AHost.isEmpty() && IsIpv4Literal(AHost) && !AHost.startsWith(QLatin1String("127.")) &&
      !IsVirtualAdapterIp(AHost)) {
    const QString prefix = SubnetPrefixOf(AHost);
    if (!prefix.isEmpty() && !ArrayContainsText(subnets, prefix)) subnets.append(prefix);
  }
  return subnets;
}

bool TSqlAutoDiscovery::IsPortOpen(const QString& AIp, quint16 APort, int ATimeoutMs) {
  const QByteArray ip = TrimText(AIp).toLocal8Bit();
  if (ip.isEmpty() || ip == "0.0.0.0") return false;
  // Parsed before a socket exists, so that a name or a broken address never costs one.
  const in_addr_t address = ::inet_addr(ip.constData());
  if (address == INADDR_NONE) return false;

  const int socketFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socketFd < 0) return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(APort);
  target.sin_addr.s_addr = address;

  bool open = false;
  if (::connect(socketFd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    open = true;
  } else if (errno == EINPROGRESS || errno == EINTR) {
    // poll rather than select: a busy process may hold descriptors beyond FD_SETSIZE.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(ATimeoutMs, 0));
    pollfd watched{socketFd, POLLOUT, 0};
    int ready = 0;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      ready = ::poll(&watched, 1, int(std::max<long long>(left, 0)));
      if (ready >= 0 || errno != EINTR) break;
    }
    if (ready > 0 && (watched.revents & POLLOUT) &&
        !(watched.revents & (POLLERR | POLLHUP | POLLNVAL))) {
      int pending = 0;
      socklen_t length = sizeof pending;
      open = ::getsockopt(socketFd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0;
    }
  }
  // Any other immediate result (refused, unreachable) is a closed port.
  ::close(socketFd);
  return open;
}

bool TSqlAutoDiscovery::TestSqlLogin(const QString& AIp, const QString& ACatalog,
                                     const QString& AUser, const QString& APassword,
                                     QString& AErrorMsg, int ATimeoutSec) const {
  AErrorMsg.clear();
  try {
    TDbTarget target;
    target.Driver = FOptions.Driver;
    target.Source = AIp;
    target.Catalog = ACatalog;
    target.UserName = AUser;
    target.Password = APassword;
    target.LoginTimeoutSeconds = ATimeoutSec;
    // Only SQL Server drivers know named instances; any other driver would take
    // "host\instance" for a host name and send it to the name service.
    const TSqlServerAddress address = ParseSqlSource(AIp);
    if (!address.Instance.isEmpty() && !target.IsEmbedded() && !IsSqlServerDriver(target.Driver)) {
      AErrorMsg = QStringLiteral("The ODBC driver %1 cannot reach the named instance %2")
                      .arg(target.Driver, TrimText(AIp));
      return false;
    }
    TAdoConnection connection;
    connection.SetTarget(target);
    connection.Open();
    const bool open = connection.Connected();
    try {
      connection.Close();
    } catch (...) {
      // The login has been proven; how the goodbye went does not matter.
    }
    return open;
  } catch (const std::exception& error) {
    AErrorMsg = QString::fromUtf8(error.what());
  } catch (...) {
    AErrorMsg = QStringLiteral("Unknown error while connecting to the database");
  }
  return false;
}

QString TSqlAutoDiscovery::BuildAdoConnectionString(const QString& ASource, const QString& ACatalog,
                                                    const QString& AUser,
                                                    const QString& APassword) {
  return ::BuildAdoConnectionString(ASource, ACatalog, AUser, APassword);
}

QString TSqlAutoDiscovery::ScanLanForSqlServer(const QStringList& ASubnets, const QString& ACatalog,
                                               const QString& AUser, const QString& APassword,
                                               const TDiscoveryProgressProc& AProgress) const {
  const TSqlDiscoveryTimeouts& timeouts = FOptions.SqlTimeouts;
  const TLanScanOutcome outcome = RunLanScan(
      ASubnets, FOptions.MaxConcurrentProbes, AProgress, [&](const QString& candidate, QString&) {
        QString ignored;
        return IsPortOpen(candidate, KSqlServerPort, timeouts.LanPortMs) &&
               TestSqlLogin(candidate, ACatalog, AUser, APassword, ignored, timeouts.LanLoginSec);
      });
  return outcome.Found ? outcome.DiscoveredIp : QString();
}

TAutoDiscoveryResult TSqlAutoDiscovery::DiscoverSqlServer(
    const QString& ACatalog, const QString& AUser, const QString& APassword,
    const QString& ACurrentHostOrIp, const TDiscoveryProgressProc& AProgress) const {
  const TSqlDiscoveryTimeouts& timeouts = FOptions.SqlTimeouts;
  TAutoDiscoveryResult result;
  const QString host = ExtractHostOrIp(ACurrentHostOrIp);
  QString ignored;

  if (IsPortOpen(KLoopbackIp, KSqlServerPort, timeouts.LoopbackPortMs) &&
      TestSqlLogin(KLoopbackIp, ACatalog, AUser, APassword, ignored, timeouts.LoopbackLoginSec)) {
    result.Found = true;
    result.DiscoveredIp = KLoopbackIp;
    result.Message = Message("SQL Server is running locally and verified at 127.0.0.1");
    return result;
  }

  if (!host.isEmpty() && host != KLoopbackIp && !SameTextAscii(host, QStringLiteral("localhost")) &&
      host != QLatin1String(".") && !host.startsWith(QLatin1String(".\\")) &&
      !IsVirtualAdapterIp(host) && IsPortOpen(host, KSqlServerPort, timeouts.HostPortMs) &&
      TestSqlLogin(host, ACatalog, AUser, APassword, ignored, timeouts.HostLoginSec)) {
    result.Found = true;
    result.DiscoveredIp = host;
    result.Message = QStringLiteral("SQL Server is online and verified at %1").arg(host);
    return result;
  }

  QString discovered = ScanLanForSqlServer(LanSubnets(host), ACatalog, AUser, APassword, AProgress);

  if (discovered.isEmpty()) {
    for (const QString& instance : {QStringLiteral("."), QStringLiteral(".\\SQLEXPRESS")}) {
      if (TestSqlLogin(instance, ACatalog, AUser, APassword, ignored,
                       timeouts.LocalInstanceLoginSec)) {
        discovered = instance;
        break;
      }
    }
  }

  if (discovered.isEmpty()) {
    result.Message = Message(
        "Could not find any responding SQL Server with the provided credentials on local or "
        "physical LAN networks.");
    return result;
  }
  result.Found = true;
  result.DiscoveredIp = discovered;
  result.Message =
      QStringLiteral("Successfully discovered and verified SQL Server at %1!").arg(discovered);
  return result;
}
