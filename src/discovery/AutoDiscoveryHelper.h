#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "discovery/NetworkEnvironment.h"

// Finding the database server and the local REST service MarjolaLocalAPI on this machine and on
// its physical /24 subnets, and the network helpers both searches share.
//
// Nothing here raises: probes answer a Boolean (with an error text where there is one) and the
// searches answer a result record whose Found decides and whose Message is for the operator.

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
};

// Called once per LAN candidate as its probe starts: AScanned is the candidate's running number
// in this search (1 for the first), ATotal the number of subnets times 254. It is called on the
// scan's worker threads, concurrently and possibly out of order, and must not touch windows;
// whatever it raises is swallowed. May be empty.
using TDiscoveryProgressProc =
    std::function<void(int AScanned, int ATotal, const QString& ACandidateIp)>;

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
  // The DiscoverySubnets setting: comma-separated prefixes such as "192.168.5., 10.1.2.". When it
  // names at least one valid prefix, a LAN stage scans exactly these, in this order, and asks
  // neither the adapters nor the configured host for more. Entries that are not three dotted
  // octets are ignored.
  QString DiscoverySubnets;
  // The machine's adapters and host name; empty means the real machine.
  std::shared_ptr<const INetworkEnvironment> Network;
  // Candidates of one subnet probed at once. 254 probes a whole subnet together, so a subnet
  // costs about one probe time-out.
  int MaxConcurrentProbes = 254;
  TSqlDiscoveryTimeouts SqlTimeouts;
  TLocalApiDiscoveryTimeouts ApiTimeouts;
};

// The SQL Server search and the network helpers. An instance only holds its options, so any
// thread may use it, also several at once; a search blocks its calling thread until it has an
// answer and runs the LAN probes on a thread pool of its own.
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
  // The valid, distinct prefixes of a DiscoverySubnets text, each ending with ".".
  static QStringList ParseSubnetList(const QString& AText);

  // True when the trimmed address belongs to an up, Ethernet or wireless adapter of this machine
  // whose description or name carries a virtual-adapter word. The adapters are read afresh.
  bool IsVirtualAdapterIp(const QString& AIp) const;
  // The prefixes ("192.168.1.") of the machine's physical adapters' IPv4 addresses, in adapter
  // order, without duplicates; then those of the host name's addresses if there were none; then
  // KFallbackSubnet. Never empty.
  QStringList GetLocalSubnets() const;
  // The subnets a LAN stage scans for a configured host: the DiscoverySubnets override when set;
  // otherwise GetLocalSubnets, followed by the host's own subnet when the host is an address
  // outside 127. that belongs to no virtual adapter.
  QStringList LanSubnets(const QString& AHost) const;

  // True when a TCP connection to the address was accepted within the time-out. Only addresses
  // are probed: a host name, "", "0.0.0.0" and 255.255.255.255 answer false without a packet.
  static bool IsPortOpen(const QString& AIp, quint16 APort, int ATimeoutMs);
  // Opens and closes a private connection with the configured driver. AErrorMsg receives the
  // failure text, or is cleared.
  bool TestSqlLogin(const QString& AIp, const QString& ACatalog, const QString& AUser,
                    const QString& APassword, QString& AErrorMsg, int ATimeoutSec) const;
  // The system's OLE DB connection string for a login (holds the password).
  static QString BuildAdoConnectionString(const QString& ASource, const QString& ACatalog,
                                          const QString& AUser, const QString& APassword);

  // Searches, in this order: 127.0.0.1, the configured host, the LAN subnets (LanSubnets) and the
  // local instances "." and ".\SQLEXPRESS". A candidate counts only when the login succeeds.
  // AProgress is called for LAN candidates only.
  TAutoDiscoveryResult DiscoverSqlServer(const QString& ACatalog, const QString& AUser,
                                         const QString& APassword, const QString& ACurrentHostOrIp,
                                         const TDiscoveryProgressProc& AProgress = {}) const;
  // The LAN stage of DiscoverSqlServer alone: the subnets one after another, each one's 254
  // candidates at once. Returns the verified address, or an empty text.
  QString ScanLanForSqlServer(const QStringList& ASubnets, const QString& ACatalog,
                              const QString& AUser, const QString& APassword,
                              const TDiscoveryProgressProc& AProgress = {}) const;

 private:
  const INetworkEnvironment& Network() const;
  QStringList GetAdapterIpv4Addresses(bool AWantVirtual) const;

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
