#include <arpa/inet.h>

#include <QDir>
#include <QRegularExpression>
#include <QTest>

#include "FakeNetworkEnvironment.h"
#include "discovery/AutoDiscoveryHelper.h"

Q_DECLARE_METATYPE(QList<TAdapterFacts>)

namespace {

constexpr int KIfTypeCellular = 243;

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
  bool ListAdapters(QList<TAdapterFacts>& AAdapters) const override {
    return FSystem.ListAdapters(AAdapters);
  }
  QString HostName() const override { return QStringLiteral("till-under-test"); }
  QStringList ResolveHostName(const QString&) const override { return {}; }

 private:
  TSystemNetworkEnvironment FSystem;
};

}  // namespace

class TestLocalNetworks : public QObject {
  Q_OBJECT

 private slots:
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

    QTest::newRow("virtual words in any letter case, VPN without a word is physical")
        << QList<TAdapterFacts>{Adapter("Ethernet 2", "Hyper-V VIRTUAL Ethernet Adapter",
                                        KIfTypeEthernet, {"172.20.0.1"}),
                                Adapter("br0", "/sys/devices/virtual/net/br0", KIfTypeEthernet,
                                        {"10.1.0.1"}),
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

    QTest::newRow("fallback when the host name gives only loopback")
        << QList<TAdapterFacts>{} << "till-3" << QStringList{"127.0.1.1"}
        << QStringList{"192.168.1."} << 1;

    QTest::newRow("fallback without a host name")
        << QList<TAdapterFacts>{} << "" << QStringList{"10.3.3.3"} << QStringList{"192.168.1."}
        << 0;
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
    if (lookups > 0) QCOMPARE(environment->Lookups().first(), hostName);
  }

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
    const QStringList own{"192.168.10.", "10.0.0."};
    QTest::newRow("machine's subnets") << ""
                                       << "" << own;
    QTest::newRow("configured host's subnet comes last")
        << ""
        << "172.16.5.9" << (own + QStringList{"172.16.5."});
    QTest::newRow("configured host on an own subnet") << ""
                                                      << "10.0.0.99" << own;
    QTest::newRow("loopback host") << ""
                                   << "127.0.0.5" << own;
    QTest::newRow("host name") << ""
                               << "sql-host" << own;
    QTest::newRow("host on a virtual adapter") << ""
                                               << "172.20.0.1" << own;
    QTest::newRow("override replaces everything") << "127.0.0."
                                                  << "172.16.5.9" << QStringList{"127.0.0."};
    QTest::newRow("override entries cleaned up")
        << " 10.1.2 , junk,10.1.2., 192.168.001.,256.1.1., 10.1.2.3"
        << "" << QStringList{"10.1.2.", "192.168.1."};
    QTest::newRow("override without a valid prefix") << "192.168.0.0/24, ,"
                                                     << "" << own;
  }
  void LanSubnets() {
    QFETCH(QString, discoverySubnets);
    QFETCH(QString, host);
    QFETCH(QStringList, subnets);
    auto environment = std::make_shared<TFakeNetworkEnvironment>();
    environment->Adapters = {
        Adapter("eth0", "Intel(R) Ethernet", KIfTypeEthernet, {"192.168.10.7"}),
        Adapter("wlan0", "Intel(R) Wi-Fi", KIfTypeIeee80211, {"10.0.0.4"}),
        Adapter("vEthernet (WSL)", "Hyper-V Virtual Ethernet Adapter", KIfTypeEthernet,
                {"172.20.0.1"})};
    QCOMPARE(DiscoveryOn(environment, discoverySubnets).LanSubnets(host), subnets);
  }

  // Reads this machine's adapters; sends nothing and looks up no name.
  void RealAdaptersAreWellFormed() {
    QList<TAdapterFacts> adapters;
    QVERIFY(TSystemNetworkEnvironment().ListAdapters(adapters));
    QVERIFY(!adapters.isEmpty());
    const bool hasSysfs = QDir(QStringLiteral("/sys/class/net")).exists();
    bool loopbackSeen = false;
    for (const TAdapterFacts& adapter : adapters) {
      QVERIFY(!adapter.FriendlyName.isEmpty());
      QVERIFY2(!adapter.FriendlyName.contains(QLatin1Char(':')), qPrintable(adapter.FriendlyName));
      if (hasSysfs) {
        QVERIFY2(adapter.Description.startsWith(QLatin1String("/sys/devices/")),
                 qPrintable(adapter.Description));
      }
      QVERIFY(QList<int>({KIfTypeOther, KIfTypeEthernet, KIfTypeSoftwareLoopback, KIfTypeIeee80211})
                  .contains(adapter.IfType));
      QVERIFY(adapter.OperStatus >= 1 && adapter.OperStatus <= 7);
      for (const TAdapterAddress& address : adapter.UnicastAddresses) {
        QCOMPARE(address.Family, KAddressFamilyIpv4);
        in_addr parsed{};
        QVERIFY2(inet_pton(AF_INET, address.Address.toLatin1().constData(), &parsed) == 1,
                 qPrintable(address.Address));
      }
      if (adapter.IfType == KIfTypeSoftwareLoopback) {
        loopbackSeen = true;
        QVERIFY(adapter.UnicastAddresses.size() >= 1);
        QVERIFY(adapter.UnicastAddresses.first().Address.startsWith(QLatin1String("127.")));
      }
    }
    QVERIFY(loopbackSeen);

    const QStringList subnets =
        DiscoveryOn(std::make_shared<TRealAdaptersOnly>()).GetLocalSubnets();
    QVERIFY(!subnets.isEmpty());
    static const QRegularExpression prefix(QStringLiteral("^\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.$"));
    for (const QString& subnet : subnets) {
      QVERIFY2(prefix.match(subnet).hasMatch(), qPrintable(subnet));
      QVERIFY(!subnet.startsWith(QLatin1String("127.")) &&
              !subnet.startsWith(QLatin1String("169.254.")));
    }
    QCOMPARE(QSet<QString>(subnets.begin(), subnets.end()).size(), subnets.size());
  }
};

QTEST_GUILESS_MAIN(TestLocalNetworks)
#include "tst_localnetworks.moc"
