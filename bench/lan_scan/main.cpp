// How long the LAN stage takes for one /24 in which no host answers, so that every probe waits
// for its whole time-out, compared with that time-out and with nmap's connect scan of the same
// subnet at its aggressive timing (-T4; the default timing waits far longer and makes no fair
// comparison). The scan runs on one thread; the figures show how many the process had.
//
// Run by hand as root (it needs `ip netns`): marjola_lan_scan_bench [--runs N]
// It creates a network namespace of its own with a veth pair and the subnet 198.18.0.0/24 (the
// benchmarking range) on one end, runs the scan and nmap inside that namespace only, and deletes
// the namespace at the end. Nothing is sent outside it. An interrupted run may leave the
// namespace marjola-lanscan-<pid> behind; `ip netns del` removes it.

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <optional>

#include "discovery/AutoDiscoveryHelper.h"

namespace {

const QString KSubnet = QStringLiteral("198.18.0.");
const QString KScannerAddress = QStringLiteral("198.18.0.1/24");
constexpr int KProbeTimeoutMs = TSqlDiscoveryTimeouts{}.LanPortMs;

void Print(const QString& line) {
  std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
  std::fflush(stdout);
}

int ProcessThreadCount() {
  return int(
      QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// The identity of this process's network namespace, 0 when it cannot be read.
quint64 NetworkNamespaceId() {
  struct stat own {};
  if (::stat("/proc/self/ns/net", &own) != 0) return 0;
  return quint64(own.st_ino);
}

// The scan runs only where the benchmark put it: in a namespace other than the one it was started
// from, which holds nothing but loopback and the veth pair.
QString WhyNotBenchNamespace(quint64 outsideNamespace) {
  const quint64 own = NetworkNamespaceId();
  if (outsideNamespace == 0 || own == 0 || own == outsideNamespace) {
    return QStringLiteral("not inside the benchmark's network namespace");
  }
  QList<TAdapterFacts> adapters;
  if (!TSystemNetworkEnvironment().ListAdapters(adapters)) return QStringLiteral("no adapter list");
  for (const TAdapterFacts& adapter : adapters) {
    if (!QStringList{"lo", "mls0", "mls1"}.contains(adapter.FriendlyName)) {
      return QStringLiteral("the namespace holds the adapter %1").arg(adapter.FriendlyName);
    }
  }
  return {};
}

// The scan itself, run inside the namespace: prints the wall time of the LAN stage.
int RunScan(const QString& subnet, quint64 outsideNamespace) {
  if (const QString why = WhyNotBenchNamespace(outsideNamespace); !why.isEmpty()) {
    Print(QStringLiteral("refusing to scan: %1").arg(why));
    return 2;
  }
  TDiscoveryOptions options;
  options.DiscoverySubnets = subnet;
  const TSqlAutoDiscovery discovery(options);
  const QList<TLanSubnet> subnets = discovery.LanSubnets(QString());
  if (subnets.size() != 1 || subnets.first().ToText() != subnet) {
    Print(QStringLiteral("refusing to scan: the subnet list is not %1").arg(subnet));
    return 2;
  }
  QElapsedTimer timer;
  qint64 lastStartNs = 0;
  int threads = ProcessThreadCount();
  timer.start();
  const QString found =
      discovery.ScanLanForSqlServer(subnets, QStringLiteral("MarjolaLocal"), QStringLiteral("sa"),
                                    QString(), [&](int AScanned, int ATotal, const QString&) {
                                      lastStartNs = timer.nsecsElapsed();
                                      // Once all connects are under way the scan holds as many
                                      // threads as it ever will.
                                      if (AScanned == ATotal)
                                        threads = std::max(threads, ProcessThreadCount());
                                    });
  const qint64 scanMs = timer.elapsed();
  Print(QStringLiteral("scan_ms %1 last_start_ms %2 threads %3 found '%4'")
            .arg(scanMs)
            .arg(lastStartNs / 1000000)
            .arg(threads)
            .arg(found));
  return 0;
}

struct TRun {
  bool Ok = false;
  qint64 WallMs = 0;
  QString Output;
};

TRun Run(const QString& program, const QStringList& arguments, int timeoutMs = 600000) {
  TRun run;
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  QElapsedTimer timer;
  timer.start();
  process.start(program, arguments);
  if (!process.waitForStarted(10000) || !process.waitForFinished(timeoutMs)) {
    process.kill();
    process.waitForFinished(5000);
    run.Output = process.errorString();
    return run;
  }
  run.WallMs = timer.elapsed();
  run.Output = QString::fromLocal8Bit(process.readAll()).trimmed();
  run.Ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
  return run;
}

// The namespace with its veth pair; deleted when this object goes.
class TBenchNamespace {
 public:
  TBenchNamespace() : FName(QStringLiteral("marjola-lanscan-%1").arg(::getpid())) {}
  ~TBenchNamespace() {
    if (FCreated) Run(QStringLiteral("ip"), {"netns", "del", FName});
  }
  const QString& Name() const { return FName; }

  QString Create() {
    const TRun added = Run(QStringLiteral("ip"), {"netns", "add", FName});
    if (!added.Ok) return added.Output;
    FCreated = true;
    const QList<QStringList> steps{
        {"-n", FName, "link", "set", "lo", "up"},
        {"-n", FName, "link", "add", "mls0", "type", "veth", "peer", "name", "mls1"},
        {"-n", FName, "addr", "add", KScannerAddress, "dev", "mls0"},
        {"-n", FName, "link", "set", "mls0", "up"},
        {"-n", FName, "link", "set", "mls1", "up"},
    };
    for (const QStringList& step : steps) {
      const TRun run = Run(QStringLiteral("ip"), step);
      if (!run.Ok) return QStringLiteral("ip %1: %2").arg(step.join(' '), run.Output);
    }
    return {};
  }

  // Unanswered neighbours are remembered as failed and would then fail at once; every run
  // starts from an empty table so that each probe waits as on a real quiet LAN.
  void ForgetNeighbours() const {
    Run(QStringLiteral("ip"), {"-n", FName, "neigh", "flush", "dev", "mls0"});
  }

  TRun Exec(const QString& program, const QStringList& arguments) const {
    return Run(QStringLiteral("ip"), QStringList{"netns", "exec", FName, program} + arguments);
  }

 private:
  QString FName;
  bool FCreated = false;
};

qint64 Median(QList<qint64> values) {
  std::sort(values.begin(), values.end());
  return values.isEmpty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList arguments = app.arguments();
  const qsizetype scanAt = arguments.indexOf(QStringLiteral("--scan"));
  if (scanAt >= 0) {
    const qsizetype outsideAt = arguments.indexOf(QStringLiteral("--outside-ns"));
    const quint64 outside =
        outsideAt >= 0 ? arguments.value(outsideAt + 1).toULongLong() : quint64(0);
    return RunScan(arguments.value(scanAt + 1), outside);
  }

  int runs = 3;
  const qsizetype runsAt = arguments.indexOf(QStringLiteral("--runs"));
  if (runsAt >= 0 && runsAt + 1 < arguments.size())
    runs = std::max(1, arguments.at(runsAt + 1).toInt());
  if (::geteuid() != 0) {
    Print(QStringLiteral("The LAN scan benchmark needs root for `ip netns`; run it with sudo."));
    return 2;
  }

  TBenchNamespace space;
  if (const QString error = space.Create(); !error.isEmpty()) {
    Print(QStringLiteral("Cannot build the benchmark's network namespace: %1").arg(error));
    return 1;
  }
  Print(QStringLiteral("LAN scan of %1/24 behind a veth in namespace %2, where no host answers")
            .arg(KSubnet + QLatin1Char('0'), space.Name()));

  QList<qint64> scanMs, scanProcessMs, nmapMs;
  for (int i = 1; i <= runs; ++i) {
    space.ForgetNeighbours();
    const TRun scan =
        space.Exec(app.applicationFilePath(),
                   {"--scan", KSubnet, "--outside-ns", QString::number(NetworkNamespaceId())});
    if (!scan.Ok || !scan.Output.contains(QLatin1String("scan_ms "))) {
      Print(QStringLiteral("The scan failed: %1").arg(scan.Output));
      return 1;
    }
    const qint64 ms =
        scan.Output.section(QLatin1String("scan_ms "), 1).section(' ', 0, 0).toLongLong();
    const qint64 lastStartMs =
        scan.Output.section(QLatin1String("last_start_ms "), 1).section(' ', 0, 0).toLongLong();
    const int threads =
        scan.Output.section(QLatin1String("threads "), 1).section(' ', 0, 0).toInt();

    space.ForgetNeighbours();
    const TRun nmap = space.Exec(QStringLiteral("nmap"), {"-sT", "-Pn", "-n", "-p1433", "-T4",
                                                          KSubnet + QStringLiteral("1-254")});
    if (!nmap.Ok) {
      Print(QStringLiteral("nmap failed: %1").arg(nmap.Output));
      return 1;
    }
    scanMs << ms;
    scanProcessMs << scan.WallMs;
    nmapMs << nmap.WallMs;
    Print(
        QStringLiteral("run %1: scan %2 ms (last candidate started at %3 ms, whole process %4 ms, "
                       "%5 threads), nmap %6 ms")
            .arg(i)
            .arg(ms)
            .arg(lastStartMs)
            .arg(scan.WallMs)
            .arg(threads)
            .arg(nmap.WallMs));
  }

  const qint64 scan = Median(scanMs);
  const qint64 scanProcess = Median(scanProcessMs);
  const qint64 nmap = Median(nmapMs);
  Print(QStringLiteral("median wall time of one subnet's scan: %1 ms").arg(scan));
  Print(QStringLiteral("ratio to the %1 ms probe time-out: %2 (target <= 1.1)")
            .arg(KProbeTimeoutMs)
            .arg(double(scan) / KProbeTimeoutMs, 0, 'f', 2));
  Print(QStringLiteral("ratio to nmap -sT -Pn -n -p1433 -T4 (whole processes, %1 ms vs %2 ms): %3 "
                       "(target < 0.5)")
            .arg(scanProcess)
            .arg(nmap)
            .arg(nmap > 0 ? double(scanProcess) / double(nmap) : 0.0, 0, 'f', 2));
  return 0;
}
