/*
 * Tests how TSqlAutoDiscovery reads addresses and chooses the subnets to search. Most rows hand it
 * a TFakeNetworkEnvironment filled with adapter facts, a host name and resolver answers, and
 * compare the chosen /24 prefixes, the notes it writes and how often it looked the host name up.
 * RealAdaptersAreWellFormed reads this machine's own adapters instead. LinkKindsOfRealDevices
 * builds real kernel devices in a network namespace of its own and starts this same program inside
 * it with --classify; main hands that run to ClassifyHere, whose printed line the test compares.
 * Runs without root or ip netns skip those rows.
 */
#include <arpa/inet.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <cstdio>

#include "FakeNetworkEnvironment.h"
#include "discovery/AutoDiscoveryHelper.h"

// Lets QList<TAdapterFacts> serve as a QTest data column.
Q_DECLARE_METATYPE(QList<TAdapterFacts>)

namespace {

// An adapter type outside the ones searched; the row holding it expects that adapter to add no
// subnet.
constexpr int KIfTypeCellular = 243;

// An empty ASubnets means no DiscoverySubnets override, so the environment decides the subnets.
TSqlAutoDiscovery DiscoveryOn(std::shared_ptr<INetworkEnvironment> AEnvironment,
                              const QString& ASubnets = {}) {
  TDiscoveryOptions options;
  options.Network = std::move(AEnvironment);
  options.DiscoverySubnets = ASubnets;
  return TSqlAutoDiscovery(options);
}

// The machine's real adapters behind a host name and resolver that only take notes.
class TRealAdaptersOnly final : public INetworkEnvironment {
 public:
  // Passes through to the system, so the kinds and states are the kernel's own.
  bool ListAdapters(QList<TAdapterFacts>& AAdapters) const override {
    return FSystem.ListAdapters(AAdapters);
  }
  // A fixed name with a resolver that returns nothing, so the host name step can never add a
  // subnet.
  QString HostName() const override { return QStringLiteral("till-under-test"); }
  QStringList ResolveHostName(const QString&) const override { return {}; }

 private:
  TSystemNetworkEnvironment FSystem;
};

// Runs `ip ARGUMENTS`; empty on success, otherwise what it said.
QString RunIp(const QStringList& AArguments, QString* AOutput = nullptr) {
  QProcess ip;
  // Merged channels, so what ip wrote to stderr is returned as the reason for a failure.
  ip.setProcessChannelMode(QProcess::MergedChannels);
  ip.start(QStringLiteral("ip"), AArguments);
  // Up to 20 seconds; a hung ip is killed and waited for before reporting that it did not finish.
  if (!ip.waitForFinished(20000)) {
    ip.kill();
    ip.waitForFinished();
    return QStringLiteral("ip %1 did not finish").arg(AArguments.join(QLatin1Char(' ')));
  }
  const QString output = QString::fromLocal8Bit(ip.readAll()).trimmed();
  if (AOutput) *AOutput = output;
  // Success needs a normal exit with code 0; a failure without output still gets a non-empty
  // reason, so callers can test isEmpty.
  if (ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0) return {};
  return output.isEmpty() ? QStringLiteral("ip failed") : output;
}

// A network namespace of the test's own, deleted with this object. Its devices see no other
// network, and nothing is sent anywhere: the test only reads how the adapters are judged.
class TTestNamespace {
 public:
  // The process id in the name keeps runs of the test that happen at the same time from sharing a
  // namespace.
  TTestNamespace() : FName(QStringLiteral("marjola-kinds-%1").arg(::getpid())) {}
  ~TTestNamespace() {
    // Only a namespace this object made is deleted.
    if (FCreated) RunIp({"netns", "del", FName});
  }
  // Empty when the namespace exists, otherwise why it could not be made.
  QString Create() {
    // The effective user id is checked first, so a run without root skips with a clear reason
    // rather than ip's.
    if (::geteuid() != 0) return QStringLiteral("making network devices needs root");
    const QString error = RunIp({"netns", "add", FName});
    if (!error.isEmpty()) return QStringLiteral("`ip netns add` is not available here: ") + error;
    // Set only after ip succeeded, so the destructor never deletes a namespace this object did not
    // make.
    FCreated = true;
    return {};
  }
  // `ip -n NAME WORDS...`.
  QString Ip(const QString& AWords) const {
    return RunIp(QStringList{"-n", FName} + AWords.split(QLatin1Char(' ')));
  }
  bool IsUp(const QString& ADevice) const {
    QString output;
    // -o puts the device on one line; the device counts as up only when ip succeeded and printed
    // "state UP".
    return RunIp({"-n", FName, "-o", "link", "show", "dev", ADevice}, &output).isEmpty() &&
           output.contains(QLatin1String("state UP"));
  }
  // How this test program, started inside the namespace, judges the address.
  QString Classify(const QString& AAddress) const {
    QString output;
    // Runs this test binary inside the namespace, where it sees only the namespace's devices; on
    // failure the error text is returned, which cannot match the expected line.
    const QString error = RunIp(
        {"netns", "exec", FName, QCoreApplication::applicationFilePath(), "--classify", AAddress},
        &output);
    return error.isEmpty() ? output : error;
  }

 private:
  QString FName;
  bool FCreated = false;
};

// Inside the namespace: "kind K searched S virtual V" for the adapter that holds AAddress.
int ClassifyHere(const QString& AAddress) {
  QList<TAdapterFacts> adapters;
  TSystemNetworkEnvironment().ListAdapters(adapters);
  // "?" stays when no adapter holds the address; when several do, the last one wins.
  QString kind = QStringLiteral("?");
  for (const TAdapterFacts& adapter : adapters) {
    for (const TAdapterAddress& address : adapter.UnicastAddresses) {
      if (address.Address == AAddress) kind = adapter.Kind;
    }
  }
  const TSqlAutoDiscovery discovery = DiscoveryOn(std::make_shared<TRealAdaptersOnly>());
  const QString prefix = AAddress.left(AAddress.lastIndexOf(QLatin1Char('.')) + 1);
  const bool searched = discovery.GetLocalSubnets().contains(prefix);
  std::printf("kind %s searched %d virtual %d\n", qPrintable(kind), int(searched),
              int(discovery.IsVirtualAdapterIp(AAddress)));
  // Always 0, so ip exits cleanly and the parent reads the verdict from the printed line alone.
  return 0;
}

}  // namespace

class TestLocalNetworks : public QObject {
  Q_OBJECT

 private slots:
  // Padding is trimmed; the two-part form and a hexadecimal part count as literals. The all-ones
  // address is rejected, as is a part above 255 or a fifth part.
  void IsIpv4Literal_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("literal");
    QTest::newRow("padded address") << " \t10.0.0.5  " << true;
    QTest::newRow("two-part shorthand") << "10.1" << true;
    QTest::newRow("hexadecimal part") << "0x7f.0.0.1" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("blanks only") << "   " << false;
    QTest::newRow("host name") << "db-server" << false;
    QTest::newRow("parser's error value") << "255.255.255.255" << false;
    QTest::newRow("octet too large") << "10.0.0.256" << false;
    QTest::newRow("five parts") << "10.0.0.1.1" << false;
  }
  void IsIpv4Literal() {
    QFETCH(QString, text);
    QFETCH(bool, literal);
    QCOMPARE(TSqlAutoDiscovery::IsIpv4Literal(text), literal);
  }

  void ExtractHostOrIp_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("host");
    QTest::newRow("host and instance") << "SRV01\\SQLEXPRESS"
                                       << "SRV01";
    QTest::newRow("address and port") << " 192.168.1.20,1433 "
                                      << "192.168.1.20";
    QTest::newRow("address colon port") << "10.0.0.5:1433"
                                        << "10.0.0.5";
    QTest::newRow("http url with port") << "HTTP://192.168.1.9:5151/api/v1/"
                                        << "192.168.1.9";
    QTest::newRow("https url with port") << "hTTpS://srv:8443"
                                         << "srv";
    QTest::newRow("https url keeps its path") << "https://srv/api"
                                              << "srv/api";
    QTest::newRow("local default instance") << "."
                                            << ".";
    QTest::newRow("local named instance") << ".\\SQLEXPRESS"
                                          << ".\\SQLEXPRESS";
    QTest::newRow("blanks") << "   "
                            << "";
  }
  void ExtractHostOrIp() {
    QFETCH(QString, source);
    QFETCH(QString, host);
    QCOMPARE(TSqlAutoDiscovery::ExtractHostOrIp(source), host);
  }

  // lookups is how many times the host name was resolved; a row that expects at least one also
  // checks that the first lookup asked for hostName.
  void GetLocalSubnets_data() {
    QTest::addColumn<QList<TAdapterFacts>>("adapters");
    QTest::addColumn<QString>("hostName");
    QTest::addColumn<QStringList>("resolved");
    QTest::addColumn<QStringList>("subnets");
    QTest::addColumn<int>("lookups");

    QTest::newRow("adapter order kept, one prefix per /24")
        << QList<TAdapterFacts>{Adapter("eth0", "Intel(R) Ethernet I219", KIfTypeEthernet,
                                        {"192.168.10.7", "192.168.10.9"}),
                                Adapter("wlan0", "Intel(R) Wi-Fi 6", KIfTypeIeee80211,
                                        {"10.0.0.4"}),
                                Adapter("eth1", "Realtek PCIe GbE", KIfTypeEthernet,
                                        {"192.168.10.20"})}
        << "till-3" << QStringList{"172.30.0.9"} << QStringList{"192.168.10.", "10.0.0."} << 0;

    // Adapters with virtual words in name or description, in any letter case, and the bridge kind
    // are dropped; the VPN adapter without such a word and the adapter described by its device
    // path are kept, in adapter order.
    QTest::newRow("virtual words in any letter case, VPN without a word is physical")
        << QList<TAdapterFacts>{Adapter("Ethernet 2", "Hyper-V VIRTUAL Ethernet Adapter",
                                        KIfTypeEthernet, {"172.20.0.1"}),
                                Adapter("br0", "", KIfTypeEthernet, {"10.1.0.1"}, KIfOperStatusUp,
                                        "bridge"),
                                Adapter("vEthernet (WSL)", "", KIfTypeEthernet, {"172.21.0.1"}),
                                Adapter("VMnet8", "VMWARE Network Adapter VMnet8", KIfTypeEthernet,
                                        {"192.168.200.1"}),
                                Adapter("DOCKER0", "", KIfTypeEthernet, {"172.17.0.1"}),
                                Adapter("Wi-Fi Direct", "Microsoft Wi-Fi Direct Virtual Adapter",
                                        KIfTypeIeee80211, {"192.168.137.1"}),
                                Adapter("Ethernet 3", "Cisco AnyConnect Secure Mobility Client",
                                        KIfTypeEthernet, {"10.200.0.5"}),
                                Adapter("eth0", "/sys/devices/pci0000:00/0000:00:1f.6/net/eth0",
                                        KIfTypeEthernet, {"192.168.1.50"})}
        << "" << QStringList{} << QStringList{"10.200.0.", "192.168.1."} << 0;

    // The kernel's software adapters: bonds, VLANs and macvlans sit on the restaurant's LAN,
    // switches, cables, tunnels and kinds the kernel does not name lead elsewhere.
    QTest::newRow("Linux link kinds")
        << QList<TAdapterFacts>{Adapter("bond0", "", KIfTypeEthernet, {"10.5.1.2"}, KIfOperStatusUp,
                                        "bond"),
                                Adapter("eth0.10", "", KIfTypeEthernet, {"10.5.2.2"},
                                        KIfOperStatusUp, "vlan"),
                                Adapter("mac0", "", KIfTypeEthernet, {"10.5.3.2"}, KIfOperStatusUp,
                                        "macvlan"),
                                Adapter("virbr0", "", KIfTypeEthernet, {"10.5.4.1"},
                                        KIfOperStatusUp, "bridge"),
                                Adapter("veth1a2b", "", KIfTypeEthernet, {"10.5.5.1"},
                                        KIfOperStatusUp, "veth"),
                                Adapter("vmnet1", "", KIfTypeEthernet, {"10.5.6.1"},
                                        KIfOperStatusUp, KUnnamedSoftwareKind),
                                Adapter("wg0", "", KIfTypeEthernet, {"10.5.7.1"}, KIfOperStatusUp,
                                        "wireguard")}
        << "" << QStringList{} << QStringList{"10.5.1.", "10.5.2.", "10.5.3."} << 0;

    // Only private ranges count: 172.31 is kept and 172.32, 192.169, 11.0 and 203.0.113 are not;
    // link-local 169.254 is dropped. The host name is never looked up, since eth0 already gave a
    // subnet.
    QTest::newRow("public subnets are left out, also from the host name")
        << QList<TAdapterFacts>{Adapter("eth0", "Intel", KIfTypeEthernet,
                                        {"203.0.113.5", "172.32.0.5", "172.31.0.5"}),
                                Adapter("eth1", "Intel", KIfTypeEthernet,
                                        {"192.169.0.5", "11.0.0.5", "169.254.9.9"})}
        << "till-3" << QStringList{"198.51.100.7"} << QStringList{"172.31.0."} << 0;

    // With no adapters the host name is resolved once, but its only address is public, so no
    // subnet results.
    QTest::newRow("host name with public addresses only gives no subnet")
        << QList<TAdapterFacts>{} << "till-3" << QStringList{"198.51.100.7"} << QStringList{} << 1;

    // Down, cellular and loopback adapters, link-local, 127 and 0 addresses and an adapter without
    // addresses all add nothing; only eth3 remains.
    QTest::newRow("down, other types and unscannable addresses contribute nothing")
        << QList<TAdapterFacts>{Adapter("eth0", "Realtek", KIfTypeEthernet, {"192.168.3.3"},
                                        KIfOperStatusDown),
                                Adapter("wwan0", "Sierra Wireless LTE", KIfTypeCellular,
                                        {"10.64.0.2"}),
                                Adapter("lo", "", KIfTypeSoftwareLoopback, {"127.0.0.1"}),
                                Adapter("eth1", "Intel", KIfTypeEthernet,
                                        {"169.254.7.7", "127.0.1.1", "0.1.2.3"}),
                                Adapter("eth2", "Intel", KIfTypeEthernet, {}),
                                Adapter("eth3", "Intel", KIfTypeEthernet, {"10.9.8.7"})}
        << "" << QStringList{} << QStringList{"10.9.8."} << 0;

    QTest::newRow("host name step when no physical adapter qualifies")
        << QList<TAdapterFacts>{Adapter("vEthernet (Default Switch)", "Hyper-V Virtual Ethernet",
                                        KIfTypeEthernet, {"172.20.0.1"})}
        << "till-3" << QStringList{"127.0.1.1",     "169.254.3.3",   "172.20.0.1",
                                   "192.168.50.20", "192.168.50.21", "10.3.3.3"}
        << QStringList{"192.168.50.", "10.3.3."} << 1;

    // The fallback subnet is not attached to this (fake) machine: see the test below.
    QTest::newRow("no subnet when the host name gives only loopback")
        << QList<TAdapterFacts>{} << "till-3" << QStringList{"127.0.1.1"} << QStringList{} << 1;

    // Without a host name nothing is resolved, whatever the resolver would answer.
    QTest::newRow("no subnet without a host name")
        << QList<TAdapterFacts>{} << "" << QStringList{"10.3.3.3"} << QStringList{} << 0;
  }
  void GetLocalSubnets() {
    QFETCH(QList<TAdapterFacts>, adapters);
    QFETCH(QString, hostName);
    QFETCH(QStringList, resolved);
    QFETCH(QStringList, subnets);
    QFETCH(int, lookups);
    auto environment = std::make_shared<TFakeNetworkEnvironment>();
    environment->Adapters = adapters;
    environment->Host = hostName;
    environment->ResolvedAddresses = resolved;

    QCOMPARE(DiscoveryOn(environment).GetLocalSubnets(), subnets);
    QCOMPARE(environment->Lookups().size(), lookups);
    // Proves the lookup asked for the host name and not some other text.
    if (lookups > 0) QCOMPARE(environment->Lookups().first(), hostName);
  }

  // A machine without a usable adapter searches the built-in fallback subnet only when it is on
  // it (a route without a gateway), never through a gateway.
  void theFallbackSubnetOnlyWhenDirectlyAttached() {
    auto environment = std::make_shared<TFakeNetworkEnvironment>();
    QStringList notes;
    QCOMPARE(DiscoveryOn(environment).GetLocalSubnets(&notes), QStringList{});
    QVERIFY2(
        notes.join(QLatin1Char('\n')).contains(QStringLiteral("192.168.1.0/24 is not attached")),
        qPrintable(notes.join(QLatin1Char('\n'))));
    environment->AttachedAddresses = {QStringLiteral("192.168.1.1")};
    QCOMPARE(DiscoveryOn(environment).GetLocalSubnets(), QStringList{QStringLiteral("192.168.1.")});
  }

  // True only for an address held by a virtual adapter that is up; padding is trimmed, and empty
  // or unknown addresses are false.
  void IsVirtualAdapterIp_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("isVirtual");
    QTest::newRow("active virtual switch, padded") << " 172.20.0.1 " << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("physical adapter") << "192.168.1.50" << false;
    QTest::newRow("virtual adapter that is down") << "192.168.56.1" << false;
    QTest::newRow("not on this machine") << "10.0.0.1" << false;
  }
  void IsVirtualAdapterIp() {
    QFETCH(QString, address);
    QFETCH(bool, isVirtual);
    auto environment = std::make_shared<TFakeNetworkEnvironment>();
    environment->Adapters = {
        Adapter("vEthernet (Default Switch)", "Hyper-V Virtual Ethernet Adapter", KIfTypeEthernet,
                {"172.20.0.1"}),
        Adapter("eth0", "Intel(R) Ethernet", KIfTypeEthernet, {"192.168.1.50"}),
        Adapter("VirtualBox Host-Only", "", KIfTypeEthernet, {"192.168.56.1"}, KIfOperStatusDown)};
    QCOMPARE(DiscoveryOn(environment).IsVirtualAdapterIp(address), isVirtual);
  }

  void LanSubnets_data() {
    QTest::addColumn<QString>("discoverySubnets");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QStringList>("subnets");
    // One part of each note, in order.
    QTest::addColumn<QStringList>("notes");
    const QStringList own{"192.168.10.", "10.0.0."};
    const QStringList none;
    QTest::newRow("machine's subnets") << ""
                                       << "" << own << none;
    QTest::newRow("configured host's subnet comes last")
        << ""
        << "172.16.5.9" << (own + QStringList{"172.16.5."}) << none;
    QTest::newRow("configured host on an own subnet") << ""
                                                      << "10.0.0.99" << own << none;
    QTest::newRow("loopback host") << ""
                                   << "127.0.0.5" << own << none;
    QTest::newRow("host name") << ""
                               << "sql-host" << own << none;
    QTest::newRow("host on a virtual adapter") << ""
                                               << "172.20.0.1" << own << none;
    QTest::newRow("public configured host")
        << ""
        << "203.0.113.9" << own << QStringList{"configured host 203.0.113.9"};
    QTest::newRow("separators only are no override") << " , ,"
                                                     << "" << own << none;

    QTest::newRow("override replaces everything")
        << "127.0.0."
        << "172.16.5.9" << QStringList{"127.0.0."} << none;
    QTest::newRow("full addresses give their /24")
        << "127.0.0.44, 192.168.5.20,192.168.5.7"
        << "" << QStringList{"127.0.0.", "192.168.5."} << none;
    QTest::newRow("CIDR ranges of /24 or narrower")
        << "10.1.2.0/24, 10.1.3.130/25, 10.1.4.7/32, 10.1.2.9/24"
        << "" << QStringList{"10.1.2.", "10.1.3.128/25", "10.1.4.7/32"} << none;
    QTest::newRow("a public subnet is searched when named")
        << "203.0.113.0/24"
        << "" << QStringList{"203.0.113."} << none;
    // " 10.1.2 " and "10.1.2." yield one prefix and "192.168.001." yields 192.168.1.; the other
    // five entries each produce one note, in list order.
    QTest::newRow("unusable entries are named, the rest is searched")
        << " 10.1.2 , junk,10.1.2., 192.168.001.,256.1.1., 10.0.0.0/16, 10.1.2.3/33, 10.9.9.255/32"
        << "" << QStringList{"10.1.2.", "192.168.1."}
        << QStringList{"\"junk\"", "\"256.1.1.\"", "\"10.0.0.0/16\" is not a range of /24",
                       "\"10.1.2.3/33\"", "\"10.9.9.255/32\" holds no address"};
    // When no entry is usable nothing is searched, not even the configured host's subnet.
    QTest::newRow("an unusable list searches nothing")
        << "192.168.0.0/16, db-server"
        << "172.16.5.9" << QStringList{}
        << QStringList{"\"192.168.0.0/16\"", "\"db-server\"",
                       "DiscoverySubnets names no usable subnet; the LAN is not searched"};
  }
  // The same three adapters serve every row, so only the override and the configured host vary.
  void LanSubnets() {
    QFETCH(QString, discoverySubnets);
    QFETCH(QString, host);
    QFETCH(QStringList, subnets);
    QFETCH(QStringList, notes);
    auto environment = std::make_shared<TFakeNetworkEnvironment>();
    environment->Adapters = {
        Adapter("eth0", "Intel(R) Ethernet", KIfTypeEthernet, {"192.168.10.7"}),
        Adapter("wlan0", "Intel(R) Wi-Fi", KIfTypeIeee80211, {"10.0.0.4"}),
        Adapter("vEthernet (WSL)", "Hyper-V Virtual Ethernet Adapter", KIfTypeEthernet,
                {"172.20.0.1"})};
    QStringList found;
    QStringList written;
    for (const TLanSubnet& subnet :
         DiscoveryOn(environment, discoverySubnets).LanSubnets(host, &written)) {
      found << subnet.ToText();
    }
    QCOMPARE(found, subnets);
    QCOMPARE(written.size(), notes.size());
    for (int i = 0; i < notes.size(); ++i) {
      // Notes are matched by position: each must carry the Auto-Discovery prefix and contain the
      // expected part.
      QVERIFY2(
          written[i].startsWith(QLatin1String("Auto-Discovery: ")) && written[i].contains(notes[i]),
          qPrintable(written[i]));
    }
  }

  void SubnetHosts_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::newRow("prefix") << "10.1.2." << 1 << 254;
    QTest::newRow("address") << "10.1.2.77" << 1 << 254;
    QTest::newRow("lower half") << "10.1.3.0/25" << 1 << 126;
    QTest::newRow("upper half") << "10.1.3.200/25" << 129 << 254;
    QTest::newRow("/30") << "10.1.3.41/30" << 41 << 42;
    QTest::newRow("one address") << "10.1.4.7/32" << 7 << 7;
    QTest::newRow("/31 keeps both, less the network number 0") << "10.1.5.0/31" << 1 << 1;
    QTest::newRow("/31 keeps both, less 255") << "10.1.5.254/31" << 254 << 254;
  }
  void SubnetHosts() {
    QFETCH(QString, entry);
    QFETCH(int, first);
    QFETCH(int, last);
    const QList<TLanSubnet> subnets = TSqlAutoDiscovery::ParseSubnetList(entry);
    QCOMPARE(subnets.size(), 1);
    QCOMPARE(subnets[0].FirstHost(), first);
    QCOMPARE(subnets[0].LastHost(), last);
    // HostCount must agree with the range: 254 for a whole /24, 1 for a /32.
    QCOMPARE(subnets[0].HostCount(), last - first + 1);
  }

  // Real devices of each kind, made in a namespace of the test's own: the adapter list reads their
  // kinds from the kernel, and only switches and their cables are kept from the search.
  void LinkKindsOfRealDevices_data() {
    // Commands run in order inside the namespace; the device column names the one that gets the
    // test address, and searched says whether its subnet must be among those searched.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("searched");
    // A veth pair stands in for the wire; its far end is up, so the devices above it have a
    // carrier.
    const QStringList wire{"link add mk0 type veth peer name mk1", "link set mk1 up",
                           "link set mk0 up"};
    // mk0 is enslaved while still down and only the bond is brought up; mk1 up gives the bond a
    // carrier.
    QTest::newRow("bond") << "bond"
                          << QStringList{"link add mk0 type veth peer name mk1",
                                         "link add bond0 type bond", "link set mk0 master bond0",
                                         "link set mk1 up", "link set bond0 up"}
                          << "bond0" << true;
    QTest::newRow("VLAN") << "vlan"
                          << (wire + QStringList{"link add link mk0 name mk0.10 type vlan id 10",
                                                 "link set mk0.10 up"})
                          << "mk0.10" << true;
    QTest::newRow("macvlan") << "macvlan"
                             << (wire + QStringList{"link add mac0 link mk0 type macvlan mode "
                                                    "bridge",
                                                    "link set mac0 up"})
                             << "mac0" << true;
    // forward_delay 0 lets the bridge reach the up state without the usual wait.
    QTest::newRow("bridge") << "bridge"
                            << QStringList{"link add br0 type bridge forward_delay 0",
                                           "link add mk0 type veth peer name mk1",
                                           "link set mk0 master br0",
                                           "link set mk1 up",
                                           "link set mk0 up",
                                           "link set br0 up"}
                            << "br0" << false;
    // The veth end itself carries the address and must be left out.
    QTest::newRow("veth") << "veth" << wire << "mk0" << false;
  }
  void LinkKindsOfRealDevices() {
    QFETCH(QString, kind);
    QFETCH(QStringList, commands);
    QFETCH(QString, device);
    QFETCH(bool, searched);
    TTestNamespace space;
    // Without root or ip netns there is nothing to build, so the row is skipped rather than
    // failed.
    if (const QString why = space.Create(); !why.isEmpty()) {
      QSKIP(qPrintable(QStringLiteral("No network namespace for the device kinds: ") + why));
    }
    for (const QString& command : commands) {
      const QString error = space.Ip(command);
      // A kernel without this device type skips the row; any other error fails it with the command
      // that caused it.
      if (error.contains(QLatin1String("Unknown device type"))) {
        QSKIP(qPrintable(QStringLiteral("This kernel makes no %1 devices").arg(kind)));
      }
      QVERIFY2(error.isEmpty(), qPrintable(command + QStringLiteral(": ") + error));
    }
    const QString address = QStringLiteral("10.77.1.1");
    QCOMPARE(space.Ip(QStringLiteral("addr add 10.77.1.1/24 dev ") + device), QString());
    // A bridge forwards only once its port has settled.
    QTRY_VERIFY_WITH_TIMEOUT(space.IsUp(device), 15000);
    // For these kinds a device is searched exactly when it is not judged virtual, so the expected
    // line ties both to searched.
    QCOMPARE(space.Classify(address), QStringLiteral("kind %1 searched %2 virtual %3")
                                          .arg(kind)
                                          .arg(int(searched))
                                          .arg(int(!searched)));
  }

  // Reads this machine's adapters; sends nothing and looks up no name.
  void RealAdaptersAreWellFormed() {
    // Reads the real adapter list, so it depends on the machine running the test.
    QList<TAdapterFacts> adapters;
    QVERIFY(TSystemNetworkEnvironment().ListAdapters(adapters));
    QVERIFY(!adapters.isEmpty());
    const bool hasSysfs = QDir(QStringLiteral("/sys/class/net")).exists();
    bool loopbackSeen = false;
    for (const TAdapterFacts& adapter : adapters) {
      QVERIFY(!adapter.FriendlyName.isEmpty());
      // Names must not contain a colon.
      QVERIFY2(!adapter.FriendlyName.contains(QLatin1Char(':')), qPrintable(adapter.FriendlyName));
      // A device with hardware behind it shows its device path and names no kind; a software
      // device names its kind and no path.
      if (hasSysfs && adapter.Kind.isEmpty()) {
        QVERIFY2(adapter.Description.startsWith(QLatin1String("/sys/devices/")) &&
                     !adapter.Description.startsWith(QLatin1String("/sys/devices/virtual/")),
                 qPrintable(adapter.Description));
      } else {
        QVERIFY2(adapter.Description.isEmpty(), qPrintable(adapter.Description));
      }
      // Only these four adapter types may appear in the list.
      QVERIFY(QList<int>({KIfTypeOther, KIfTypeEthernet, KIfTypeSoftwareLoopback, KIfTypeIeee80211})
                  .contains(adapter.IfType));
      // Operational status stays within the range 1 to 7.
      QVERIFY(adapter.OperStatus >= 1 && adapter.OperStatus <= 7);
      for (const TAdapterAddress& address : adapter.UnicastAddresses) {
        QCOMPARE(address.Family, KAddressFamilyIpv4);
        // Each listed address must be IPv4 text that inet_pton accepts.
        in_addr parsed{};
        QVERIFY2(inet_pton(AF_INET, address.Address.toLatin1().constData(), &parsed) == 1,
                 qPrintable(address.Address));
      }
      // A loopback adapter must carry an address, the first one in 127.
      if (adapter.IfType == KIfTypeSoftwareLoopback) {
        loopbackSeen = true;
        QVERIFY(adapter.UnicastAddresses.size() >= 1);
        QVERIFY(adapter.UnicastAddresses.first().Address.startsWith(QLatin1String("127.")));
      }
    }
    QVERIFY(loopbackSeen);

    // Subnets come from the real adapters alone, since TRealAdaptersOnly resolves no name.
    const QStringList subnets =
        DiscoveryOn(std::make_shared<TRealAdaptersOnly>()).GetLocalSubnets();
    // Empty on a machine without a private LAN: the fallback subnet is not on it.
    static const QRegularExpression prefix(QStringLiteral("^\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.$"));
    for (const QString& subnet : subnets) {
      QVERIFY2(prefix.match(subnet).hasMatch(), qPrintable(subnet));
      QVERIFY(!subnet.startsWith(QLatin1String("127.")) &&
              !subnet.startsWith(QLatin1String("169.254.")));
      // Only the private ranges 10/8, 192.168/16 and 172.16 to 172.31 may appear.
      QVERIFY2(subnet.startsWith(QLatin1String("10.")) ||
                   subnet.startsWith(QLatin1String("192.168.")) ||
                   QRegularExpression(QStringLiteral("^172\\.(1[6-9]|2\\d|3[01])\\."))
                       .match(subnet)
                       .hasMatch(),
               qPrintable(subnet));
    }
    // No prefix may appear twice.
    QCOMPARE(QSet<QString>(subnets.begin(), subnets.end()).size(), subnets.size());
  }
};

// Started with --classify ADDRESS inside a test namespace, the program judges that address there
// instead of running the tests.
int main(int argc, char** argv) {
  // Checked before any QCoreApplication exists, so the classify run prints only its one line and
  // its return value becomes the exit code.
  if (argc == 3 && qstrcmp(argv[1], "--classify") == 0) {
    return ClassifyHere(QString::fromLocal8Bit(argv[2]));
  }
  // Otherwise the program runs the tests like any QTest program.
  QCoreApplication app(argc, argv);
  TestLocalNetworks test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}
#include "tst_localnetworks.moc"
