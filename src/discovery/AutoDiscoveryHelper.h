#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "discovery/NetworkEnvironment.h"
#include "engine/OrderStatements.h"

// Finding the database server and the local REST service MarjolaLocalAPI on this machine and on
// its physical /24 subnets, and the network helpers both searches share.
//
// Nothing here raises: probes answer a Boolean (with an error text where there is one) and the
// searches answer a result record whose Found decides and whose Message is for the operator.
//
// Only private networks are searched on the search's own initiative: the subnets of the adapters
// and of the configured host count only within 10/8, 172.16/12, 192.168/16, 169.254/16 and 127/8.
// Any other subnet is searched only when the DiscoverySubnets override names it.

inline constexpr quint16 KSqlServerPort = 1433;
inline constexpr quint16 KLocalApiDefaultPort = 5151;
// The subnet scanned when no physical subnet can be found at all.
inline constexpr const char* KFallbackSubnet = "192.168.1.";

// Outcome of a SQL Server search.
struct TAutoDiscoveryResult {
  bool Found = false;
  // "127.0.0.1", the configured host, a LAN address, "." or ".\SQLEXPRESS"; empty unless Found.
  QString DiscoveredIp;
  QString Message;
  // Lines for the activity log about what the search passed over, in the order they arose:
  // DiscoverySubnets entries it could not use, public subnets it left out, and servers that
  // accepted the login but hold no settings record for this outlet.
  QStringList Notes;
  // The servers that answered but refused the login (a wrong user name or password), in the
  // order they were met, each once: a search that finds nothing can say so.
  QStringList LoginRefusedBy;
};

// Called once per LAN candidate as its probe starts: AScanned is the candidate's running number
// in this search (1 for the first), ATotal the number of candidates of all subnets (254 for each
// whole /24). It is called on the thread that runs the search, in candidate order, and must not
// touch windows unless that thread is theirs; whatever it raises is swallowed. May be empty.
using TDiscoveryProgressProc =
    std::function<void(int AScanned, int ATotal, const QString& ACandidateIp)>;

// One subnet a LAN stage scans: a /24 ("192.168.1.") or a narrower CIDR range inside one.
// Candidates are Prefix followed by a host number; the numbers 0 and 255 are never probed.
struct TLanSubnet {
  // The first three octets and their dot, e.g. "192.168.1.".
  QString Prefix;
  // The fourth octet of the range's first address, 0 for a whole /24.
  int NetworkOctet = 0;
  // 24 to 32.
  int PrefixLength = 24;

  // A whole /24.
  static TLanSubnet Whole(const QString& APrefix) { return {APrefix, 0, 24}; }
  // The host numbers probed: a range's addresses less its network and broadcast addresses (a /31
  // and a /32 keep both, having none), and never 0 or 255.
  int FirstHost() const;
  int LastHost() const;
  int HostCount() const;
  // "192.168.1." for a whole /24, "10.1.2.128/25" for a narrower range.
  QString ToText() const;
  bool operator==(const TLanSubnet&) const = default;
};

// Time-outs of the SQL Server search, per stage. The defaults are the product's; tests may
// shorten them.
struct TSqlDiscoveryTimeouts {
  int LoopbackPortMs = 300;
  int LoopbackLoginSec = 3;
  int HostPortMs = 400;
  int HostLoginSec = 3;
  int LanPortMs = 400;
  int LanLoginSec = 4;
  int LocalInstanceLoginSec = 2;
};

// Time-outs of the local API search, per stage (response time-outs of the health probe).
struct TLocalApiDiscoveryTimeouts {
  int LoopbackPortMs = 300;
  int LoopbackResponseMs = 3000;
  int HostPortMs = 300;
  int HostResponseMs = 2500;
  int LanPortMs = 300;
  int LanResponseMs = 2000;
};

// What a search needs to know beyond its arguments. The data module fills it from the settings.
struct TDiscoveryOptions {
  // ODBC driver of the login tests (the Driver setting).
  QString Driver = QStringLiteral("FreeTDS");
  // The DiscoverySubnets setting: comma-separated entries, each a prefix ("192.168.5."), an
  // address (its /24) or a CIDR range of /24 or narrower ("10.1.2.0/24", "10.1.2.128/25"). When
  // it holds any entry, a LAN stage scans exactly the usable ones, in this order, and asks neither
  // the adapters nor the configured host for more; an entry it cannot use is a note naming it,
  // and a list without a usable entry searches no LAN at all.
  QString DiscoverySubnets;
  // The outlet whose settings record a SQL Server must hold to be found (the POSGeneralSettings
  // row of the order database, exactly one). Without it a successful login is enough.
  std::optional<TOutletIdentity> Outlet;
  // The machine's adapters and host name; empty means the real machine.
  std::shared_ptr<const INetworkEnvironment> Network;
  // Connects of one subnet under way at once, all on the search's thread. 254 probes a whole
  // subnet together, so a subnet costs about one probe time-out.
  int MaxConcurrentProbes = 254;
  TSqlDiscoveryTimeouts SqlTimeouts;
  // How long a statement of a login test may wait for the server (the settings-record check),
  // as on the shared connection; its connection is cut by the same watchdog after that.
  int CommandTimeoutSeconds = 30;
  // Ends the search: no further probe or login starts, and a login or statement under way is
  // cut. The search then answers "not found" at once.
  std::stop_token Stop;
  TLocalApiDiscoveryTimeouts ApiTimeouts;
};

// The SQL Server search and the network helpers. An instance only holds its options, so any
// thread may use it, also several at once; a search blocks its calling thread until it has an
// answer and runs every probe, the LAN's too, on that thread.
class TSqlAutoDiscovery {
 public:
  explicit TSqlAutoDiscovery(TDiscoveryOptions AOptions = {});

  const TDiscoveryOptions& Options() const { return FOptions; }

  // True when the trimmed text is an address for the classic inet_addr parser: one to four
  // dot-separated parts, decimal, octal (leading 0) or hexadecimal (0x). 255.255.255.255 is its
  // error value and so never a literal.
  static bool IsIpv4Literal(const QString& S);
  // The bare host or address of a configured server ("host\instance", "host,port", "host:port",
  // "http(s)://host:port"); "." and ".\instance" come back unchanged. A "/" is no separator.
  static QString ExtractHostOrIp(const QString& ASource);
  // The usable, distinct subnets of a DiscoverySubnets text, in its order. Each entry that is
  // neither empty nor usable adds a note to ANotes that names it.
  static QList<TLanSubnet> ParseSubnetList(const QString& AText, QStringList* ANotes = nullptr);

  // True when the trimmed address belongs to an up, Ethernet or wireless adapter of this machine
  // whose description or name carries a virtual-adapter word. The adapters are read afresh.
  bool IsVirtualAdapterIp(const QString& AIp) const;
  // The private prefixes ("192.168.1.") of the machine's physical adapters' IPv4 addresses, in
  // adapter order, without duplicates; then those of the host name's addresses if there were
  // none; then KFallbackSubnet, but only when a route without a gateway leads there (else none,
  // with a note). A public prefix left out adds a note to ANotes.
  QStringList GetLocalSubnets(QStringList* ANotes = nullptr) const;
  // The subnets a LAN stage scans for a configured host: the DiscoverySubnets override when it
  // holds any entry (possibly none of them usable); otherwise GetLocalSubnets, followed by the
  // host's own subnet when the host is an address outside 127. on a private network that belongs
  // to no virtual adapter. What was left out adds notes to ANotes.
  QList<TLanSubnet> LanSubnets(const QString& AHost, QStringList* ANotes = nullptr) const;

  // True when a TCP connection to the address was accepted within the time-out. Only addresses
  // are probed: a host name, "", "0.0.0.0" and 255.255.255.255 answer false without a packet.
  static bool IsPortOpen(const QString& AIp, quint16 APort, int ATimeoutMs);
  // Opens and closes a private connection with the configured driver. AErrorMsg receives the
  // failure text, or is cleared.
  bool TestSqlLogin(const QString& AIp, const QString& ACatalog, const QString& AUser,
                    const QString& APassword, QString& AErrorMsg, int ATimeoutSec) const;
  // What makes a server found: TestSqlLogin succeeds and, when the options name an outlet, the
  // database answers the outlet's settings-record query with exactly one row. A server that takes
  // the login but fails the check adds a note to ANotes; one that refuses the login adds its
  // address to ARefused.
  bool VerifySqlServer(const QString& AIp, const QString& ACatalog, const QString& AUser,
                       const QString& APassword, int ATimeoutSec, QStringList* ANotes,
                       QStringList* ARefused = nullptr) const;
  // True when a failed login's message says the server refused the credentials (rather than not
  // answering, or lacking the database).
  static bool IsLoginRefusal(const QString& AErrorMsg);
  // The system's OLE DB connection string for a login (holds the password).
  static QString BuildAdoConnectionString(const QString& ASource, const QString& ACatalog,
                                          const QString& AUser, const QString& APassword);

  // Searches, in this order: 127.0.0.1, the configured host, the LAN subnets (LanSubnets) and the
  // local instances "." and ".\SQLEXPRESS". A candidate counts only when VerifySqlServer
  // accepts it. AProgress is called for LAN candidates only.
  TAutoDiscoveryResult DiscoverSqlServer(const QString& ACatalog, const QString& AUser,
                                         const QString& APassword, const QString& ACurrentHostOrIp,
                                         const TDiscoveryProgressProc& AProgress = {}) const;
  // The LAN stage of DiscoverSqlServer alone: the subnets one after another, each one's
  // candidates connected to at once from this thread. Returns the verified address, or an empty
  // text.
  QString ScanLanForSqlServer(const QList<TLanSubnet>& ASubnets, const QString& ACatalog,
                              const QString& AUser, const QString& APassword,
                              const TDiscoveryProgressProc& AProgress = {},
                              QStringList* ANotes = nullptr, QStringList* ARefused = nullptr) const;

 private:
  const INetworkEnvironment& Network() const;
  QStringList GetAdapterIpv4Addresses(bool AWantVirtual) const;
  // Opens AConnection with the configured driver; AErrorMsg as for TestSqlLogin.
  bool OpenLogin(TAdoConnection& AConnection, const QString& AIp, const QString& ACatalog,
                 const QString& AUser, const QString& APassword, QString& AErrorMsg,
                 int ATimeoutSec) const;

  TDiscoveryOptions FOptions;
};

// A local API address taken apart.
struct TLocalApiEndpointParts {
  QString Scheme = QStringLiteral("http");  // "http" or "https"
  QString Host = QStringLiteral("127.0.0.1");
  quint16 Port = KLocalApiDefaultPort;
  bool HasExplicitPort = false;
  QString ApiPath = QStringLiteral("/api/v1/");  // begins and ends with "/"
};

// Outcome of a local API search.
struct TLocalApiDiscoveryResult {
  bool Found = false;
  QString DiscoveredUrl;  // canonical base URL, e.g. http://192.168.1.20:5151/api/v1/
  QString DiscoveredIp;
  quint16 Port = KLocalApiDefaultPort;  // the port that was searched
  QString Message;
  // Lines for the activity log: DiscoverySubnets entries the search could not use and public
  // subnets it left out.
  QStringList Notes;
};

// The local REST service MarjolaLocalAPI: its canonical base URL, its health probe and the
// search for it. Same threading as TSqlAutoDiscovery.
class TLocalApiAutoDiscovery {
 public:
  explicit TLocalApiAutoDiscovery(TDiscoveryOptions AOptions = {});

  // Reads "[scheme://]host[:port][/path]"; every part has a default, so any text gives an
  // endpoint. Nothing else (user names, IPv6 brackets, queries) is interpreted.
  static TLocalApiEndpointParts ParseEndpoint(const QString& ASuppliedUrl, quint16 ADefaultPort);
  // "scheme://host:port/path/", the port always written.
  static QString NormalizeApiBaseUrl(const QString& ASuppliedUrl, quint16 ADefaultPort);
  // The health endpoint GeneralUtilities/GetApiStatus below the base URL's /api/v1/.
  static QString BuildHealthCheckUrl(const QString& ABaseUrl);
  // One GET of the health endpoint with "Accept: application/json" and no other header, any
  // server certificate accepted (the probe carries no key). Healthy means a 2xx answer whose JSON
  // "Status" (else "status") member is a non-empty text, or, without such a member, whose body
  // contains "healthy" in any case. AErrorMsg gets "HTTP <code> <reason>" or the transport error.
  static bool ProbeHealthEndpoint(const QString& ABaseUrl, int& AStatusCode, QString& ABody,
                                  QString& AErrorMsg, int ATimeoutMs);

  // Searches 127.0.0.1, the typed host and the LAN subnets, in that order, on the supplied
  // address's scheme, port and path. AProgress is called for LAN candidates only.
  TLocalApiDiscoveryResult DiscoverLocalApi(const QString& ASuppliedUrl,
                                            const TDiscoveryProgressProc& AProgress = {}) const;

 private:
  TSqlAutoDiscovery FNetwork;
};
