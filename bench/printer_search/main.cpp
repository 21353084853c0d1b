// Find Network Printers over a /24 whose every host takes the connection on the printer port and
// never says a word (a switch, a phone, a printer asleep): 254 silent listeners on
// 127.0.91.1 to 127.0.91.254, all on one port (9100 when it is free). Prints:
//  - the search (SearchPrinters with the product's time-outs): its wall time and time per host,
//    against the target of well under 10 s for the /24;
//  - the same search in the printer window, until it has listed every host;
//  - before: one host at a time, each asked for its status as the window used to ask every host
//    that took the connection (TEscPosPrinter::QueryStatus with its defaults), on 5 hosts, and
//    that time per host over the /24;
//  - Cancel in the window during the search, and closing the window during the search: how long
//    until the window says so, and until every connection is closed and the search's thread free.
//
// Needs no root and sends nothing beyond the loopback network; its settings, logs and files live
// in a temporary folder, and the print server it would ask for queues is one that is not there.
// Usage: bench_printer_search
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <cstdio>
#include <functional>

#include "app/gui/MessageDialogs.h"
#include "app/gui/PrintersUnit.h"
#include "core/WorkerPool.h"
#include "printers/EscPosPrinter.h"
#include "printers/PrinterSearch.h"

namespace {

const QString KPrefix = QStringLiteral("127.0.91.");
constexpr int KHosts = 254;
constexpr int KSequentialHosts = 5;
constexpr double KTargetSeconds = 10.0;

void Print(const QString& line) {
  std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
  std::fflush(stdout);
}

// Listeners that complete the connection in the kernel and never read or write: the searcher
// sees a host that takes the connection and keeps silent.
class TSilentSubnet {
 public:
  ~TSilentSubnet() {
    for (const int fd : FFds) ::close(fd);
  }
  bool Listen() {
    for (int attempt = 0; attempt < 8; ++attempt) {
      for (const int fd : FFds) ::close(fd);
      FFds.clear();
      quint16 port = attempt == 0 ? 9100 : 0;
      bool all = true;
      for (int host = 1; host <= KHosts && all; ++host) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        FFds << fd;
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = ::inet_addr(qPrintable(KPrefix + QString::number(host)));
        all = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd, 16) == 0;
        if (all && port == 0) {
          socklen_t length = sizeof address;
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
          port = ntohs(address.sin_port);
        }
      }
      if (all) {
        FPort = port;
        return true;
      }
    }
    return false;
  }
  quint16 Port() const { return FPort; }

 private:
  QList<int> FFds;
  quint16 FPort = 0;
};

// The sockets this process holds.
int OpenSockets() {
  int sockets = 0;
  const QDir fds(QStringLiteral("/proc/self/fd"));
  for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
    if (QFileInfo(fds.filePath(fd)).symLinkTarget().contains(QLatin1String("socket:"))) ++sockets;
  }
  return sockets;
}

QStringList Hosts() {
  QStringList hosts;
  for (int host = 1; host <= KHosts; ++host) hosts << KPrefix + QString::number(host);
  return hosts;
}

// Runs the event loop until `done` holds; the milliseconds it took, or -1 after `limitMs`.
qint64 RunUntil(const std::function<bool()>& done, int limitMs = 600000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limitMs) return -1;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return timer.elapsed();
}

QString Seconds(double ms) {
  return QString::number(ms / 1000.0, 'f', 2) + QStringLiteral(" s");
}

struct TWindow {
  explicit TWindow(const QTemporaryDir& folder, quint16 port) {
    const QString settings = folder.filePath(QStringLiteral("settings.ini"));
    QFile file(settings);
    if (file.open(QIODevice::WriteOnly)) {
      file.write(QStringLiteral("[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\"
                                "Database]\nDriver=SQLite\nSource=%1\n"
                                "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\"
                                "Printing]\nBackend=PDF\nPrinterSearchSubnets=%2\n")
                     .arg(folder.filePath(QStringLiteral("none/restaurant.db")), KPrefix)
                     .toUtf8());
    }
    file.close();
    TPrintersFormOptions options;
    options.SearchPort = port;
    Form = std::make_unique<TPrintersForm>(nullptr, settings, folder.path(), options);
    Form->show();
    RunUntil([this] { return Form->StationsLoaded(); });
    SharedWorkerPool().waitForDone();
  }
  std::unique_ptr<TPrintersForm> Form;
};

struct TStopFigures {
  qint64 SaidMs = -1;
  qint64 ClosedMs = -1;
  qint64 FreeMs = -1;
};

// Starts a search in a new window, waits until it holds a connection to every host, and ends it
// by `stop`: how long until the window no longer searches, until the connections are closed, and
// until the search's thread is free.
TStopFigures StopDuringSearch(const QTemporaryDir& folder, quint16 port,
                              const std::function<void(TPrintersForm&)>& stop) {
  TWindow window(folder, port);
  const int before = OpenSockets();
  window.Form->btn_FindPrinters->click();
  RunUntil([&] { return OpenSockets() >= before + KHosts; }, 30000);
  // The status requests go out; the hosts keep silent.
  RunUntil([] { return false; }, 300);  // runs the window's events for 300 ms
  TStopFigures figures;
  QElapsedTimer timer;
  timer.start();
  stop(*window.Form);
  const qint64 said = RunUntil([&] { return !window.Form->IsSearching(); }, 30000);
  figures.SaidMs = said < 0 ? -1 : timer.elapsed();
  const qint64 closed = RunUntil([&] { return OpenSockets() <= before; }, 30000);
  figures.ClosedMs = closed < 0 ? -1 : timer.elapsed();
  const bool free = SharedWorkerPool().waitForDone(30000);
  figures.FreeMs = free ? timer.elapsed() : -1;
  return figures;
}

QString Figure(qint64 ms) {
  return ms < 0 ? QStringLiteral("not within 30 s") : QStringLiteral("%1 ms").arg(ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The machine's print server is never asked: the window's queue list goes to one not there.
  qputenv("CUPS_SERVER", "/nonexistent/cups.sock");
  QApplication app(argc, argv);
  TMessageBox::SetAnswering(true);
  QTemporaryDir folder;
  if (!folder.isValid()) return 1;

  TSilentSubnet subnet;
  if (!subnet.Listen()) {
    Print(QStringLiteral("cannot listen on %1.1 to %1.%2").arg(KPrefix).arg(KHosts));
    return 1;
  }
  const quint16 port = subnet.Port();
  Print(QStringLiteral("%1 hosts, %2 to %3, take the connection on port %4 and never answer")
            .arg(QString::number(KHosts), KPrefix + QStringLiteral("1"),
                 KPrefix + QString::number(KHosts), QString::number(port)));
  const TPrinterSearchTimeouts timeouts;
  Print(QStringLiteral("time-outs: connect %1 ms, status %2 ms, identity %3 ms; %4 hosts at once")
            .arg(timeouts.ConnectMs)
            .arg(timeouts.StatusMs)
            .arg(timeouts.IdentityMs)
            .arg(TPrinterSearchPlan{}.MaxConcurrent));

  // The search itself.
  TPrinterSearchPlan plan;
  plan.Port = port;
  QElapsedTimer timer;
  timer.start();
  const QList<TFoundPrinter> found = SearchPrinters(Hosts(), plan, {}, {});
  const double searchMs = double(timer.elapsed());
  Print(QStringLiteral("search of the /24:            %1 (%2 ms per host), %3 hosts listed, "
                       "target well under %4 s")
            .arg(Seconds(searchMs))
            .arg(searchMs / KHosts, 0, 'f', 1)
            .arg(found.size())
            .arg(KTargetSeconds));

  // The same in the window, until it has listed every host.
  double windowMs = -1;
  int listed = 0;
  {
    TWindow window(folder, port);
    timer.restart();
    window.Form->btn_FindPrinters->click();
    const qint64 took = RunUntil([&] { return !window.Form->IsSearching(); });
    windowMs = took < 0 ? -1 : double(timer.elapsed());
    listed = window.Form->lst_Found->count();
  }
  SharedWorkerPool().waitForDone();
  Print(QStringLiteral("the same in the printer window: %1 (%2 ms per host), %3 hosts listed")
            .arg(Seconds(windowMs))
            .arg(windowMs / KHosts, 0, 'f', 1)
            .arg(listed));

  // Before: one host at a time, each asked for its status with the printer's own time-outs.
  timer.restart();
  for (int host = 1; host <= KSequentialHosts; ++host) {
    TEscPosPrinter::QueryStatus(TPrinterRoute::EscPos(KPrefix + QString::number(host), port));
  }
  const double perHostBefore = double(timer.elapsed()) / KSequentialHosts;
  Print(QStringLiteral("before, one host at a time:   %1 ms per host (on %2 hosts), %3 for the "
                       "/24: %4 times the search")
            .arg(perHostBefore, 0, 'f', 0)
            .arg(KSequentialHosts)
            .arg(Seconds(perHostBefore * KHosts))
            .arg(perHostBefore * KHosts / searchMs, 0, 'f', 0));

  // Cancel and close while the search holds a connection to every host.
  const TStopFigures cancel =
      StopDuringSearch(folder, port, [](TPrintersForm& form) { form.btn_FindPrinters->click(); });
  Print(QStringLiteral("Cancel during the search:     the window says so in %1, every connection "
                       "closed in %2, the search's thread free in %3")
            .arg(Figure(cancel.SaidMs), Figure(cancel.ClosedMs), Figure(cancel.FreeMs)));
  const TStopFigures close =
      StopDuringSearch(folder, port, [](TPrintersForm& form) { form.close(); });
  Print(QStringLiteral("closing the window:           closed in %1, every connection closed in "
                       "%2, the search's thread free in %3")
            .arg(Figure(close.SaidMs), Figure(close.ClosedMs), Figure(close.FreeMs)));

  const bool met = searchMs < KTargetSeconds * 1000 && cancel.ClosedMs >= 0 && close.ClosedMs >= 0;
  Print(met ? QStringLiteral("target met") : QStringLiteral("target MISSED"));
  return met ? 0 : 1;
}
