#include "discovery/AutoDiscoveryHelper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <optional>

#include "data/AdoConnection.h"
#include "data/ConnectionStrings.h"
#include "data/SqlStatement.h"
#include "discovery/DiscoveryText.h"
#include "discovery/LanScan.h"

namespace {

// Tested in this order against the lower-cased description and friendly name.
const char* const KVirtualAdapterWords[] = {
    "vethernet", "hyper-v",  "wsl",       "virtualbox", "vbox",     "vmware",    "docker",
    "loopback",  "km-test",  "teredo",    "6to4",       "ip-https", "tap-",      "openvpn",
    "wireguard", "nordlynx", "tailscale", "zerotier",   "npcap",    "bluetooth", "virtual"};

// Link kinds of software adapters that lead to no LAN of the restaurant: switches of hypervisors
// and containers, their cables, tunnels and VPNs, and stand-ins. Bonds, VLANs, macvlans and ipvlans
// are missing on purpose: they carry the physical LAN they sit on.
const char* const KVirtualLinkKinds[] = {"bridge",    "openvswitch", "veth",
                                         "netkit",    "tun",         "wireguard",
                                         "vxlan",     "geneve",      "bareudp",
                                         "gre",       "gretap",      "ip6gre",
                                         "ip6gretap", "erspan",      "ipip",
                                         "ip6tnl",    "sit",         "vti",
                                         "vti6",      "xfrm",        "dummy",
                                         "ifb",       "vrf",         "nlmon",
                                         "vcan",      "vxcan",       KUnnamedSoftwareKind};

const QString KLoopbackIp = QStringLiteral("127.0.0.1");

// Joins both texts with leading spaces, lower-cases them and looks for each word as a substring,
// so "Hyper-V Virtual Ethernet Adapter" matches on "hyper-v". Any name that merely contains
// "virtual" counts as well.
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

// The name words are tried first; the link kind must then equal a listed kind exactly, case
// included.
bool IsVirtualAdapter(const TAdapterFacts& AAdapter) {
  if (IsVirtualAdapterName(AAdapter)) return true;
  for (const char* kind : KVirtualLinkKinds) {
    if (AAdapter.Kind == QLatin1String(kind)) return true;
  }
  return false;
}

// Loopback, link-local and the private ranges: the networks a search may enter on its own.
bool IsPrivateSubnet(const QString& APrefix) {
  // Read with the classic parser, as the candidates are: "10." + "1" is 10.0.0.1.
  const in_addr_t parsed = ::inet_addr((APrefix + QLatin1Char('1')).toLatin1().constData());
  // INADDR_NONE means the prefix plus "1" did not parse, and such a prefix is never private.
  if (parsed == INADDR_NONE) return false;
  // Host byte order makes the shifts below compare the leading bits of the address.
  const quint32 address = ntohl(parsed);
  auto within = [address](quint32 network, int bits) {
    return (address >> (32 - bits)) == (network >> (32 - bits));
  };
  return within(0x0A000000u, 8) || within(0xAC100000u, 12) || within(0xC0A80000u, 16) ||
         within(0xA9FE0000u, 16) || within(0x7F000000u, 8);
}

// The parts of a dotted text of exactly AParts decimal octets, or nothing.
std::optional<QList<int>> DecimalOctets(const QString& AText, int AParts) {
  // "1.2.3." splits into four parts with an empty last one, which the check below rejects.
  const QStringList parts = AText.split(QLatin1Char('.'));
  if (parts.size() != AParts) return std::nullopt;
  QList<int> octets;
  for (const QString& part : parts) {
    // More than three characters is refused before any number is read, so "0001" fails and toInt
    // cannot overflow.
    if (part.isEmpty() || part.size() > 3) return std::nullopt;
    if (!std::all_of(part.begin(), part.end(), [](QChar c) { return c.isDigit(); })) {
      return std::nullopt;
    }
    // Read as decimal even with leading zeros: "010" is ten here, as an operator means it.
    const int octet = part.toInt(nullptr, 10);
    if (octet > 255) return std::nullopt;
    octets.append(octet);
  }
  return octets;
}

// Needs at least three octets and uses only the first three; the fourth becomes NetworkOctet
// instead.
QString PrefixOfOctets(const QList<int>& AOctets) {
  return QStringLiteral("%1.%2.%3.").arg(AOctets[0]).arg(AOctets[1]).arg(AOctets[2]);
}

// One DiscoverySubnets entry: "a.b.c." or "a.b.c", "a.b.c.d", or "a.b.c.d/n" with n of 24 to 32.
// Empty with ANote set when the entry cannot be used.
std::optional<TLanSubnet> ParseSubnetEntry(const QString& AEntry, QString& ANote) {
  QString text = AEntry;
  int prefixLength = 24;
  const qsizetype slash = text.indexOf(QLatin1Char('/'));
  if (slash >= 0) {
    const QString bits = text.mid(slash + 1);
    // At most two digits, so "/024" and "/3x" are rejected and the number read is never out of int
    // range.
    const bool digits = !bits.isEmpty() && bits.size() <= 2 &&
                        std::all_of(bits.begin(), bits.end(), [](QChar c) { return c.isDigit(); });
    prefixLength = digits ? bits.toInt() : -1;
    text.truncate(slash);
    // A CIDR entry needs all four octets: "10.1.2/24" is refused here even though "10.1.2" alone
    // would be a valid prefix.
    if (!digits || !DecimalOctets(text, 4)) {
      ANote = QStringLiteral(
                  "Auto-Discovery: DiscoverySubnets entry \"%1\" is not a subnet prefix, an "
                  "address or a CIDR range; it is not searched")
                  .arg(AEntry);
      return std::nullopt;
    }
    // Wider ranges would span more than one three-octet Prefix, which a TLanSubnet cannot hold.
    if (prefixLength < 24 || prefixLength > 32) {
      ANote = QStringLiteral(
                  "Auto-Discovery: DiscoverySubnets entry \"%1\" is not a range of /24 or "
                  "narrower; it is not searched")
                  .arg(AEntry);
      return std::nullopt;
    }
  }
  std::optional<QList<int>> octets = DecimalOctets(text, 4);
  // Only entries without "/" may be prefixes. "192.168.5." and "192.168.5" both become octets
  // 192,168,5,0 and so a whole /24.
  if (!octets && slash < 0) {
    // A prefix, with or without its closing dot.
    octets = DecimalOctets(text.endsWith(QLatin1Char('.')) ? text.chopped(1) : text, 3);
    if (octets) octets->append(0);
  }
  if (!octets) {
    ANote = QStringLiteral(
                "Auto-Discovery: DiscoverySubnets entry \"%1\" is not a subnet prefix, an address "
                "or a CIDR range; it is not searched")
                .arg(AEntry);
    return std::nullopt;
  }
  const int hostBits = 32 - prefixLength;
  TLanSubnet subnet;
  subnet.Prefix = PrefixOfOctets(*octets);
  subnet.PrefixLength = prefixLength;
  subnet.NetworkOctet = (octets->at(3) >> hostBits) << hostBits;
  if (subnet.HostCount() == 0) {
    ANote = QStringLiteral(
                "Auto-Discovery: DiscoverySubnets entry \"%1\" holds no address that can be "
                "searched; it is not searched")
                .arg(AEntry);
    return std::nullopt;
  }
  return subnet;
}

// A null list swallows the note, and an identical text already present is not repeated, so the
// first occurrence fixes the order.
void AddNote(QStringList* ANotes, const QString& ANote) {
  if (ANotes && !ANotes->contains(ANote)) ANotes->append(ANote);
}

// Loopback, link-local and "this network" addresses never lead to the restaurant's LAN.
bool IsUnscannableAddress(const QString& AAddress) {
  // Pure text tests on the leading octets; no parsing takes place.
  return AAddress.startsWith(QLatin1String("127.")) ||
         AAddress.startsWith(QLatin1String("169.254.")) || AAddress.startsWith(QLatin1String("0."));
}

QString Message(const char* AText) {
  return QString::fromLatin1(AText);
}

}  // namespace

// Only A to Z are folded; every other character, accented letters included, must match exactly.
// Texts of different length never match.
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

// For /31 and /32 the network address is itself a host; std::max keeps host 0 out in every case.
int TLanSubnet::FirstHost() const {
  const int first = PrefixLength >= 31 ? NetworkOctet : NetworkOctet + 1;
  return std::max(first, 1);
}

// Broadcast is the network octet plus the range size minus one. At /24 that is 0+256-1=255, so the
// last host is 254. At /25 from 0 it is 127, so the last host is 126. The 254 cap keeps 255 out
// for /31 and /32.
int TLanSubnet::LastHost() const {
  const int broadcast = NetworkOctet + (1 << (32 - PrefixLength)) - 1;
  const int last = PrefixLength >= 31 ? broadcast : broadcast - 1;
  return std::min(last, 254);
}

// Clamped so a range whose only address is 0 or 255 counts as empty rather than negative.
int TLanSubnet::HostCount() const {
  return std::max(LastHost() - FirstHost() + 1, 0);
}

QString TLanSubnet::ToText() const {
  if (PrefixLength == 24) return Prefix;
  return QStringLiteral("%1%2/%3").arg(Prefix).arg(NetworkOctet).arg(PrefixLength);
}

// Supplies the real machine when no environment was given, so Network() always has an object to
// dereference.
TSqlAutoDiscovery::TSqlAutoDiscovery(TDiscoveryOptions AOptions) : FOptions(std::move(AOptions)) {
  if (!FOptions.Network) FOptions.Network = std::make_shared<TSystemNetworkEnvironment>();
}

const INetworkEnvironment& TSqlAutoDiscovery::Network() const {
  return *FOptions.Network;
}

bool TSqlAutoDiscovery::IsIpv4Literal(const QString& S) {
  const QByteArray text = TrimControl(S).toLocal8Bit();
  if (text.isEmpty()) return false;
  return ::inet_addr(text.constData()) != INADDR_NONE;
}

// "." and ".\instance" return before the separator loop, which would otherwise cut them at the
// backslash.
QString TSqlAutoDiscovery::ExtractHostOrIp(const QString& ASource) {
  QString text = TrimControl(ASource);
  if (text.isEmpty()) return {};
  if (text == QLatin1String(".") || text.startsWith(QLatin1String(".\\"))) return text;
  const QString lower = text.toLower();
  // The scheme is matched on the lower-cased copy but removed from the original text, which keeps
  // the host's case.
  if (lower.startsWith(QLatin1String("http://"))) {
    text.remove(0, 7);
  } else if (lower.startsWith(QLatin1String("https://"))) {
    text.remove(0, 8);
  }
  for (const QChar separator : {QLatin1Char('\\'), QLatin1Char(':'), QLatin1Char(',')}) {
    const qsizetype at = text.indexOf(separator);
    if (at >= 0) text.truncate(at);
  }
  return TrimControl(text);
}

QList<TLanSubnet> TSqlAutoDiscovery::ParseSubnetList(const QString& AText, QStringList* ANotes) {
  QList<TLanSubnet> subnets;
  for (const QString& rawEntry : AText.split(QLatin1Char(','))) {
    const QString entry = TrimControl(rawEntry);
    if (entry.isEmpty()) continue;
    QString note;
    const std::optional<TLanSubnet> subnet = ParseSubnetEntry(entry, note);
    if (!subnet) {
      AddNote(ANotes, note);
    } else if (!subnets.contains(*subnet)) {
      subnets.append(*subnet);
    }
  }
  return subnets;
}

QStringList TSqlAutoDiscovery::GetAdapterIpv4Addresses(bool AWantVirtual) const {
  QStringList addresses;
  QList<TAdapterFacts> adapters;
  // If the adapters cannot be listed, the result is empty, which makes every caller act as if no
  // adapter matched.
  if (!Network().ListAdapters(adapters)) return addresses;
  for (const TAdapterFacts& adapter : adapters) {
    if (adapter.OperStatus != KIfOperStatusUp) continue;
    if (adapter.IfType != KIfTypeEthernet && adapter.IfType != KIfTypeIeee80211) continue;
    // The same filter serves both sides: false collects physical adapters and true collects
    // virtual ones.
    if (IsVirtualAdapter(adapter) != AWantVirtual) continue;
    for (const TAdapterAddress& address : adapter.UnicastAddresses) {
      if (address.Family != KAddressFamilyIpv4) continue;
      if (IsUnscannableAddress(address.Address) ||
          address.Address == QLatin1String("255.255.255.255")) {
        continue;
      }
      // Deduplicated by exact text, in adapter order.
      if (!addresses.contains(address.Address)) addresses.append(address.Address);
    }
  }
  return addresses;
}

bool TSqlAutoDiscovery::IsVirtualAdapterIp(const QString& AIp) const {
  const QString address = TrimControl(AIp);
  if (address.isEmpty()) return false;
  // Reads the adapter list afresh on every call, so a caller that checks many addresses pays for a
  // listing each time.
  return ArrayContainsText(GetAdapterIpv4Addresses(true), address);
}

QStringList TSqlAutoDiscovery::GetLocalSubnets(QStringList* ANotes) const {
  QStringList prefixes;
  // Collects distinct prefixes in order. A public prefix is only noted, as "x.y.z.0/24", and never
  // added.
  auto addPrefixOf = [&prefixes, ANotes](const QString& address) {
    const QString prefix = SubnetPrefixOf(address);
    if (prefix.isEmpty() || prefixes.contains(prefix)) return;
    if (!IsPrivateSubnet(prefix)) {
      AddNote(ANotes, QStringLiteral("Auto-Discovery: the subnet %1 of this machine is not a "
                                     "private network; it is searched only when DiscoverySubnets "
                                     "names it")
                          .arg(prefix + QStringLiteral("0/24")));
      return;
    }
    prefixes.append(prefix);
  };
  for (const QString& address : GetAdapterIpv4Addresses(false)) addPrefixOf(address);

  // The host name's addresses are used only when no physical adapter gave a private prefix;
  // loopback, link-local and virtual-adapter addresses among them are skipped.
  if (prefixes.isEmpty()) {
    const QString hostName = Network().HostName();
    if (!hostName.isEmpty()) {
      for (const QString& address : Network().ResolveHostName(hostName)) {
        if (IsUnscannableAddress(address) || IsVirtualAdapterIp(address)) continue;
        addPrefixOf(address);
      }
    }
  }
  // The fallback only where this machine is on it: a login is never offered to a network that
  // lies behind a gateway.
  if (prefixes.isEmpty()) {
    const QString fallback = QString::fromLatin1(KFallbackSubnet);
    if (Network().IsDirectlyAttached(fallback + QLatin1Char('1'))) {
      prefixes.append(fallback);
    } else {
      AddNote(ANotes, QStringLiteral("Auto-Discovery: no local subnet found, and %1 is not "
                                     "attached to this machine; the LAN is not searched (set "
                                     "DiscoverySubnets to search one)")
                          .arg(fallback + QStringLiteral("0/24")));
    }
  }
  return prefixes;
}

QList<TLanSubnet> TSqlAutoDiscovery::LanSubnets(const QString& AHost, QStringList* ANotes) const {
  // An override that cannot be used searches nothing: falling back to the adapters would take
  // the search exactly where the operator meant to keep it away from.
  if (!TrimControl(QString(FOptions.DiscoverySubnets).remove(QLatin1Char(','))).isEmpty()) {
    const QList<TLanSubnet> overridden = ParseSubnetList(FOptions.DiscoverySubnets, ANotes);
    if (overridden.isEmpty()) {
      AddNote(ANotes, QStringLiteral("Auto-Discovery: DiscoverySubnets names no usable subnet; "
                                     "the LAN is not searched"));
    }
    return overridden;
  }
  QStringList prefixes = GetLocalSubnets(ANotes);
  // The host's own /24 is added only for an IPv4 literal outside 127. that belongs to no virtual
  // adapter; a host name adds nothing.
  if (!AHost.isEmpty() && IsIpv4Literal(AHost) && !AHost.startsWith(QLatin1String("127.")) &&
      !IsVirtualAdapterIp(AHost)) {
    const QString prefix = SubnetPrefixOf(AHost);
    if (!IsPrivateSubnet(prefix)) {
      AddNote(ANotes, QStringLiteral("Auto-Discovery: the configured host %1 is not on a private "
                                     "network; its subnet is searched only when "
                                     "DiscoverySubnets names it")
                          .arg(AHost));
    } else if (!prefix.isEmpty() && !ArrayContainsText(prefixes, prefix)) {
      prefixes.append(prefix);
    }
  }
  QList<TLanSubnet> subnets;
  // Everything on this path is a whole /24; only the override can yield narrower ranges.
  for (const QString& prefix : prefixes) subnets.append(TLanSubnet::Whole(prefix));
  return subnets;
}

bool TSqlAutoDiscovery::IsPortOpen(const QString& AIp, quint16 APort, int ATimeoutMs) {
  const QByteArray ip = TrimControl(AIp).toLocal8Bit();
  if (ip.isEmpty() || ip == "0.0.0.0") return false;
  // Parsed before a socket exists, so that a name or a broken address never costs one.
  const in_addr_t address = ::inet_addr(ip.constData());
  if (address == INADDR_NONE) return false;

  // Non-blocking, so connect returns at once and the wait below is bounded by the time-out.
  const int socketFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socketFd < 0) return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(APort);
  target.sin_addr.s_addr = address;

  bool open = false;
  // An immediate 0 is possible, for example on loopback, and is an open port.
  if (::connect(socketFd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    open = true;
  } else if (errno == EINPROGRESS || errno == EINTR) {
    // poll rather than select: a busy process may hold descriptors beyond FD_SETSIZE.
    using Clock = std::chrono::steady_clock;
    // A negative time-out is clamped to 0, which makes the poll below a single non-waiting check.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(ATimeoutMs, 0));
    pollfd watched{socketFd, POLLOUT, 0};
    int ready = 0;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Each retry waits only for the time left until the deadline, never a negative amount, so
      // signals cannot stretch the total wait.
      ready = ::poll(&watched, 1, int(std::max<long long>(left, 0)));
      // Leaves on readiness, on a time-out (0) or on any error other than EINTR; only EINTR
      // retries.
      if (ready >= 0 || errno != EINTR) break;
    }
    if (ready > 0 && (watched.revents & POLLOUT) &&
        !(watched.revents & (POLLERR | POLLHUP | POLLNVAL))) {
      int pending = 0;
      socklen_t length = sizeof pending;
      // SO_ERROR carries the outcome of the asynchronous connect. A nonzero value, such as a
      // refusal, means the port is closed even though poll reported it writable.
      open = ::getsockopt(socketFd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0;
    }
  }
  // Any other immediate result (refused, unreachable) is a closed port.
  ::close(socketFd);
  return open;
}

// Builds the target from the options and the arguments, attaches the stop token so a stop cuts the
// login, and reports Connected() after Open. Any exception becomes AErrorMsg and the result false.
bool TSqlAutoDiscovery::OpenLogin(TAdoConnection& AConnection, const QString& AIp,
                                  const QString& ACatalog, const QString& AUser,
                                  const QString& APassword, QString& AErrorMsg,
                                  int ATimeoutSec) const {
  AErrorMsg.clear();
  try {
    TDbTarget target;
    target.Driver = FOptions.Driver;
    target.Source = AIp;
    target.Catalog = ACatalog;
    target.UserName = AUser;
    target.Password = APassword;
    target.LoginTimeoutSeconds = ATimeoutSec;
    target.CommandTimeoutSeconds = FOptions.CommandTimeoutSeconds;
    // Only SQL Server drivers know named instances; any other driver would take
    // "host\instance" for a host name and send it to the name service.
    const TSqlServerAddress address = ParseSqlSource(AIp);
    // Embedded targets and SQL Server drivers skip this check; for the others an instance part is
    // refused before any connection is attempted.
    if (!address.Instance.isEmpty() && !target.IsEmbedded() && !IsSqlServerDriver(target.Driver)) {
      AErrorMsg = QStringLiteral("The ODBC driver %1 cannot reach the named instance %2")
                      .arg(target.Driver, TrimControl(AIp));
      return false;
    }
    AConnection.SetTarget(target);
    AConnection.SetStopToken(FOptions.Stop);
    AConnection.Open();
    return AConnection.Connected();
  } catch (const std::exception& error) {
    AErrorMsg = QString::fromUtf8(error.what());
  } catch (...) {
    AErrorMsg = QStringLiteral("Unknown error while connecting to the database");
  }
  return false;
}

namespace {

void CloseQuietly(TAdoConnection& AConnection) {
  try {
    AConnection.Close();
  } catch (...) {
    // The login has been proven; how the goodbye went does not matter.
  }
}

// Why a database that took the login is not this outlet's: empty when it holds exactly one
// settings record for the outlet. Uses the print cycle's own statement, so the server is held
// to the same query the service start runs.
QString OutletMismatch(TAdoConnection& AConnection, const TOutletIdentity& AOutlet) {
  // Counts the rows that the settings query returns for the outlet. One row gives an empty text;
  // zero rows, several rows or an exception each give a reason that is phrased to follow "accepts
  // the login but".
  try {
    TOrderStatements statements(AConnection);
    TSqlStatement& settings = statements.POSGeneralSettingsQ;
    TOrderStatements::BindOutlet(settings, AOutlet);
    settings.Open();
    const int rows = settings.RecordCount();
    settings.Close();
    if (rows == 1) return {};
    if (rows == 0) return QStringLiteral("holds no settings record for this outlet");
    return QStringLiteral("holds %1 settings records for this outlet").arg(rows);
  } catch (const std::exception& error) {
    return QStringLiteral("cannot read the settings record of this outlet (%1)")
        .arg(QString::fromUtf8(error.what()));
  } catch (...) {
    return QStringLiteral("cannot read the settings record of this outlet");
  }
}

}  // namespace

// The connection is closed only when it opened, and it is destroyed on return either way.
bool TSqlAutoDiscovery::TestSqlLogin(const QString& AIp, const QString& ACatalog,
                                     const QString& AUser, const QString& APassword,
                                     QString& AErrorMsg, int ATimeoutSec) const {
  TAdoConnection connection;
  const bool open = OpenLogin(connection, AIp, ACatalog, AUser, APassword, AErrorMsg, ATimeoutSec);
  if (open) CloseQuietly(connection);
  return open;
}

bool TSqlAutoDiscovery::IsLoginRefusal(const QString& AErrorMsg) {
  // Lower-casing also makes the SQLSTATE "28P01" match "28p01".
  const QString text = AErrorMsg.toLower();
  // SQL Server (and FreeTDS): "Login failed for user"; PostgreSQL: "password authentication
  // failed", "no pg_hba.conf entry", SQLSTATE 28000 / 28P01.
  for (const char* sign :
       {"login failed", "authentication failed", "no pg_hba.conf entry", "28000", "28p01"}) {
    if (text.contains(QLatin1String(sign))) return true;
  }
  return false;
}

bool TSqlAutoDiscovery::VerifySqlServer(const QString& AIp, const QString& ACatalog,
                                        const QString& AUser, const QString& APassword,
                                        int ATimeoutSec, QStringList* ANotes,
                                        QStringList* ARefused) const {
  TAdoConnection connection;
  QString failure;
  if (!OpenLogin(connection, AIp, ACatalog, AUser, APassword, failure, ATimeoutSec)) {
    const QString address = TrimControl(AIp);
    // Only failures whose text reads as a refusal are recorded, using the trimmed address, each
    // address once. Time-outs and missing databases add nothing.
    if (ARefused && IsLoginRefusal(failure) && !ARefused->contains(address))
      ARefused->append(address);
    return false;
  }
  QString mismatch;
  if (FOptions.Outlet) mismatch = OutletMismatch(connection, *FOptions.Outlet);
  // The connection is closed before the verdict, whether or not the outlet check passed.
  CloseQuietly(connection);
  if (mismatch.isEmpty()) return true;
  // A host that takes any login must not become the print server's database.
  AddNote(ANotes, QStringLiteral("Auto-Discovery: %1 accepts the login but %2; skipped")
                      .arg(TrimControl(AIp), mismatch));
  return false;
}

QString TSqlAutoDiscovery::BuildAdoConnectionString(const QString& ASource, const QString& ACatalog,
                                                    const QString& AUser,
                                                    const QString& APassword) {
  return ::BuildAdoConnectionString(ASource, ACatalog, AUser, APassword);
}

QString TSqlAutoDiscovery::ScanLanForSqlServer(const QList<TLanSubnet>& ASubnets,
                                               const QString& ACatalog, const QString& AUser,
                                               const QString& APassword,
                                               const TDiscoveryProgressProc& AProgress,
                                               QStringList* ANotes, QStringList* ARefused) const {
  const TSqlDiscoveryTimeouts& timeouts = FOptions.SqlTimeouts;
  TLanScanPlan plan;
  plan.Port = KSqlServerPort;
  plan.PortTimeoutMs = timeouts.LanPortMs;
  plan.MaxConcurrent = FOptions.MaxConcurrentProbes;
  plan.Stop = FOptions.Stop;
  const TLanScanOutcome outcome =
      RunLanScan(ASubnets, plan, AProgress, [&](const QString& candidate, QString&) {
        return VerifySqlServer(candidate, ACatalog, AUser, APassword, timeouts.LanLoginSec, ANotes,
                               ARefused);
      });
  return outcome.Found ? outcome.DiscoveredIp : QString();
}

TAutoDiscoveryResult TSqlAutoDiscovery::DiscoverSqlServer(
    const QString& ACatalog, const QString& AUser, const QString& APassword,
    const QString& ACurrentHostOrIp, const TDiscoveryProgressProc& AProgress) const {
  const TSqlDiscoveryTimeouts& timeouts = FOptions.SqlTimeouts;
  TAutoDiscoveryResult result;
  const QString host = ExtractHostOrIp(ACurrentHostOrIp);
  QStringList* notes = &result.Notes;
  QStringList* refused = &result.LoginRefusedBy;
  const std::stop_token& stop = FOptions.Stop;
  // Captures result by reference and returns a copy, so the notes and refusals gathered so far
  // reach the caller along with the stop message.
  const auto stopped = [&result] {
    result.Message = Message("The search was stopped before it found a SQL Server.");
    return result;
  };

  // Loopback is tried first with its own short time-outs, before any stop check; the port probe
  // spares a login attempt when nothing listens.
  if (IsPortOpen(KLoopbackIp, KSqlServerPort, timeouts.LoopbackPortMs) &&
      VerifySqlServer(KLoopbackIp, ACatalog, AUser, APassword, timeouts.LoopbackLoginSec, notes,
                      refused)) {
    result.Found = true;
    result.DiscoveredIp = KLoopbackIp;
    result.Message = Message("SQL Server is running locally and verified at 127.0.0.1");
    return result;
  }

  // Loopback spellings and local-instance names are left to their own stages, and virtual-adapter
  // addresses are skipped. A host name fails IsPortOpen without a packet, so only addresses reach
  // the login here.
  if (!host.isEmpty() && host != KLoopbackIp && !SameTextAscii(host, QStringLiteral("localhost")) &&
      host != QLatin1String(".") && !host.startsWith(QLatin1String(".\\")) &&
      !IsVirtualAdapterIp(host) && IsPortOpen(host, KSqlServerPort, timeouts.HostPortMs) &&
      VerifySqlServer(host, ACatalog, AUser, APassword, timeouts.HostLoginSec, notes, refused)) {
    result.Found = true;
    result.DiscoveredIp = host;
    result.Message = QStringLiteral("SQL Server is online and verified at %1").arg(host);
    return result;
  }
  if (stop.stop_requested()) return stopped();

  QString discovered = ScanLanForSqlServer(LanSubnets(host, notes), ACatalog, AUser, APassword,
                                           AProgress, notes, refused);

  if (discovered.isEmpty()) {
    // These names are not addresses, so they go straight to a login without a port probe; the stop
    // token is checked before each one.
    for (const QString& instance : {QStringLiteral("."), QStringLiteral(".\\SQLEXPRESS")}) {
      if (stop.stop_requested()) return stopped();
      if (VerifySqlServer(instance, ACatalog, AUser, APassword, timeouts.LocalInstanceLoginSec,
                          notes, refused)) {
        discovered = instance;
        break;
      }
    }
  }

  // An empty result after a stop is reported as stopped rather than as not found.
  if (discovered.isEmpty() && stop.stop_requested()) return stopped();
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
