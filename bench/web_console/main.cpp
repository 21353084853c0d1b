// What the web console costs the rest of the service. The printing service runs as in the
// program, on its own thread, with its monitoring endpoint and web console on loopback and
// network ESC/POS printers (text mode); orders keep arriving, five a second. Prints the answer
// times (median, 95th and 99th percentile, worst) of /metrics, of the kitchen page's data
// (/api/kitchen, what the page asks every two seconds) and of the page itself (/), each asked by
// one client one request after the other, and the print cycles' mean duration and the orders
// printed:
//
//   (a) idle: nobody else asks anything
//   (b) while 200 clients poll the kitchen page's data, each once a second (twice as often as the
//       page does), over keep-alive connections, as 200 tablets would
//   (c) while a printer stalls: it takes no byte of a ticket, so the service thread waits for it
//       (up to a minute) and publishes nothing new
//
// Usage: bench_web_console [seconds per phase, default 15] (from the build's bin folder).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "data/AdoConnection.h"
#include "service/PrintingServer.h"
#include "service/ServiceHost.h"
#include "service/WebConsole.h"
#include "service/WebPassword.h"
#include "support/FakeEscPosPrinter.h"
#include "support/KitchenSettings.h"
#include "support/TestDatabase.h"

namespace {

const QString KPassword = QStringLiteral("bench-password-1");
constexpr int KPollers = 200;

class TNoOperator final : public IOperatorDialogs {
 public:
  bool Confirm(const QString&) override { return false; }
  void Menu_DatabaseSettingsClick() override {}
};

qint64 NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int ConnectTo(quint16 port, bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (result != 0 && !(errno == EINPROGRESS && !blocking)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The length of the whole answer at the front of `buffer`, once it is all there; else 0.
qsizetype AnswerLength(const QByteArray& buffer) {
  const qsizetype end = buffer.indexOf("\r\n\r\n");
  if (end < 0) return 0;
  const QByteArray head = buffer.left(end).toLower();
  const qsizetype at = head.indexOf("content-length:");
  const qsizetype length =
      at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
  return buffer.size() >= end + 4 + length ? end + 4 + length : 0;
}

QByteArray Request(const QByteArray& path, quint16 port, const QByteArray& cookie) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
         (cookie.isEmpty() ? QByteArray() : "\r\nCookie: " + cookie) + "\r\n\r\n";
}

// One client asking one path again and again over a keep-alive connection, as a person's page or
// a scraper would; opens a new connection when the server closed it.
class TClient {
 public:
  TClient(quint16 port, QByteArray path, QByteArray cookie = {})
      : FPort(port), FRequest(Request(path, port, cookie)) {}
  ~TClient() {
    if (FFd >= 0) ::close(FFd);
  }
  // The answer time in microseconds, and its status; -1 when no answer came.
  qint64 Ask(int* status = nullptr, QByteArray* body = nullptr) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (FFd < 0) FFd = ConnectTo(FPort, true);
      if (FFd < 0) return -1;
      const qint64 began = NowUs();
      QByteArray buffer;
      if (::send(FFd, FRequest.constData(), size_t(FRequest.size()), MSG_NOSIGNAL) ==
          FRequest.size()) {
        char chunk[65536];
        qsizetype length = 0;
        while ((length = AnswerLength(buffer)) == 0) {
          const ssize_t count = ::recv(FFd, chunk, sizeof chunk, 0);
          if (count <= 0) break;
          buffer.append(chunk, count);
        }
        if (length > 0) {
          if (status) *status = buffer.mid(9, 3).toInt();
          if (body) *body = buffer.mid(buffer.indexOf("\r\n\r\n") + 4, length);
          return NowUs() - began;
        }
      }
      // Closed by the server (an idle connection made room): once more on a new one.
      ::close(FFd);
      FFd = -1;
    }
    return -1;
  }

 private:
  quint16 FPort;
  QByteArray FRequest;
  int FFd = -1;
};

// Many clients polling one path, each at its own interval, on one thread with poll().
class TPollers {
 public:
  TPollers(quint16 port, QByteArray path, QByteArray cookie, int clients, int intervalMs)
      : FRequest(Request(path, port, cookie)), FPort(port), FInterval(intervalMs * 1000LL) {
    FClients.resize(size_t(clients));
    const qint64 now = NowUs();
    for (size_t i = 0; i < FClients.size(); ++i)
      FClients[i].NextUs = now + qint64(i) * FInterval / clients;
    FThread = std::thread([this] { Run(); });
  }
  ~TPollers() {
    FStop = true;
    FThread.join();
    for (TPoller& client : FClients) {
      if (client.Fd >= 0) ::close(client.Fd);
    }
  }
  qint64 Answered() const { return FAnswered; }
  qint64 Reconnects() const { return FReconnects; }
  qint64 Failures() const { return FFailures; }

 private:
  struct TPoller {
    int Fd = -1;
    qint64 NextUs = 0;
    bool Waiting = false;
    QByteArray In;
  };

  void Run() {
    // The tablets are other machines: their work here must not count as the service's.
    ::setpriority(PRIO_PROCESS, id_t(::gettid()), 10);
    std::vector<pollfd> fds;
    while (!FStop) {
      const qint64 now = NowUs();
      fds.clear();
      for (TPoller& client : FClients) {
        if (!client.Waiting && now >= client.NextUs) Send(client);
        fds.push_back({client.Waiting ? client.Fd : -1, POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), 5);
      for (size_t i = 0; i < FClients.size(); ++i) {
        if (fds[i].fd >= 0 && fds[i].revents) Receive(FClients[i]);
      }
    }
  }
  void Send(TPoller& client) {
    if (client.Fd < 0) {
      client.Fd = ConnectTo(FPort, true);
      if (client.Fd < 0) {
        ++FFailures;
        client.NextUs += FInterval;
        return;
      }
      ::fcntl(client.Fd, F_SETFL, O_NONBLOCK);
    }
    if (::send(client.Fd, FRequest.constData(), size_t(FRequest.size()), MSG_NOSIGNAL) !=
        FRequest.size()) {
      Reconnect(client);
      return;
    }
    client.Waiting = true;
    client.In.clear();
  }
  void Receive(TPoller& client) {
    char chunk[65536];
    const ssize_t count = ::recv(client.Fd, chunk, sizeof chunk, 0);
    if (count <= 0) {
      if (count < 0 && errno == EAGAIN) return;
      // The server closed it (to make room): asked again at once on a new connection.
      Reconnect(client);
      return;
    }
    client.In.append(chunk, count);
    if (AnswerLength(client.In) == 0) return;
    ++FAnswered;
    client.Waiting = false;
    client.NextUs += FInterval;
  }
  void Reconnect(TPoller& client) {
    ::close(client.Fd);
    client.Fd = -1;
    client.Waiting = false;
    ++FReconnects;
  }

  QByteArray FRequest;
  quint16 FPort;
  qint64 FInterval;
  std::vector<TPoller> FClients;
  std::atomic<bool> FStop{false};
  std::atomic<qint64> FAnswered{0};
  std::atomic<qint64> FReconnects{0};
  std::atomic<qint64> FFailures{0};
  std::thread FThread;
};

// A sample of answer times, in milliseconds.
struct TTimes {
  std::vector<double> Ms;
  int Failed = 0;
  QString Text() const {
    if (Ms.empty()) return QStringLiteral("no answer");
    std::vector<double> sorted = Ms;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double q) { return sorted[size_t(q * double(sorted.size() - 1))]; };
    return QStringLiteral("median %1 ms, p95 %2 ms, p99 %3 ms, worst %4 ms (%5 answers%6)")
        .arg(at(0.5), 0, 'f', 2)
        .arg(at(0.95), 0, 'f', 2)
        .arg(at(0.99), 0, 'f', 2)
        .arg(sorted.back(), 0, 'f', 2)
        .arg(sorted.size())
        .arg(Failed ? QStringLiteral(", %1 failed").arg(Failed) : QString());
  }
};

// The print cycles' count and total seconds, as /metrics counts them.
std::pair<double, double> Cycles(const QByteArray& metrics) {
  double count = 0;
  double sum = 0;
  for (const QByteArray& line : metrics.split('\n')) {
    if (line.startsWith("marjola_print_cycle_duration_seconds_count "))
      count = line.mid(line.indexOf(' ') + 1).toDouble();
    if (line.startsWith("marjola_print_cycle_duration_seconds_sum "))
      sum = line.mid(line.indexOf(' ') + 1).toDouble();
  }
  return {count, sum};
}

double Sample(const QByteArray& metrics, const QByteArray& series) {
  for (const QByteArray& line : metrics.split('\n')) {
    if (line.startsWith(series + ' ')) return line.mid(series.size() + 1).toDouble();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const int phaseSeconds = argc > 1 ? std::max(3, QByteArray(argv[1]).toInt()) : 15;

  QTemporaryDir folder;
  const std::unique_ptr<TTestDatabase> db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
  std::map<QString, std::unique_ptr<TFakeEscPosPrinter>> printers;
  QString sections =
      QStringLiteral("[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Printers]\n");
  for (const QString& station :
       {QStringLiteral("Grill"), QStringLiteral("Bar"), QStringLiteral("Pastry")}) {
    auto& printer = printers[station] = std::make_unique<TFakeEscPosPrinter>();
    printer->Listen();
    sections += QStringLiteral("%1=%2?mode=text\n").arg(station, printer->Url());
  }
  std::printf("Hashing the bench's password (as --set-web-password does)...\n");
  std::fflush(stdout);
  sections +=
      QStringLiteral(
          "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Monitoring]\n"
          "Listen=127.0.0.1:0\n"
          "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Web Console]\n"
          "Listen=127.0.0.1:0\n"
          "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Web Console\\Users]\n"
          "admin=") +
      WebPassword::Hash(KPassword) + QLatin1Char('\n');
  QFile settings(folder.filePath(QStringLiteral("settings.ini")));
  settings.open(QIODevice::WriteOnly);
  settings.write(
      KitchenSettingsText(db->Target(), folder.filePath(QStringLiteral("tickets")), sections)
          .toUtf8());
  settings.close();

  TNoOperator noOperator;
  TPrintingServer::TOptions options;
  options.ProgramFolder = QCoreApplication::applicationDirPath();
  options.LogFolder = folder.filePath(QStringLiteral("logs"));
  options.StateFolder = folder.filePath(QStringLiteral("state"));
  options.SettingsFile = settings.fileName();
  options.Dialogs = &noOperator;
  TServiceHost host(options, nullptr);
  host.Launch();
  host.LoadSettings().waitForFinished();
  host.SetTickInterval(100);
  host.Start();
  quint16 metricsPort = 0;
  quint16 consolePort = 0;
  host.Call([&] {
    metricsPort = host.Server().Monitoring.ListenPort();
    const QList<TWebConsole::TListener> listeners = host.Server().WebConsole.Listeners();
    if (!listeners.isEmpty()) consolePort = listeners.first().Port;
  });
  if (metricsPort == 0 || consolePort == 0) {
    std::fprintf(stderr, "The monitoring endpoint or the web console does not listen\n");
    return 1;
  }

  // Signed in once, as a person would be.
  QByteArray cookie;
  {
    const int fd = ConnectTo(consolePort, true);
    const QByteArray form = "user=admin&password=" + KPassword.toUtf8();
    const QByteArray request =
        "POST /signin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        QByteArray::number(form.size()) + "\r\n\r\n" + form;
    ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    QByteArray answer;
    char chunk[4096];
    ssize_t count = 0;
    while ((count = ::recv(fd, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, count);
    ::close(fd);
    const qsizetype at = answer.indexOf("marjola_console=");
    if (at < 0) {
      std::fprintf(stderr, "Signing in failed:\n%s\n", answer.constData());
      return 1;
    }
    cookie = answer.mid(at, answer.indexOf(';', at) - at);
  }

  // Orders keep coming, five a second, each for the Grill and the Pastry (written on this
  // thread, whose connection the database is).
  qint64 nextOrder = 7001;
  QElapsedTimer orderClock;
  orderClock.start();
  // Orders queued and not yet seen printed (their queue row gone), with when they were queued;
  // the times from queue to paper of those seen printed since the phase began.
  std::map<qint64, qint64> pending;
  TTimes printedTimes;
  QElapsedTimer lookClock;
  lookClock.start();
  const auto keepOrdering = [&] {
    if (lookClock.elapsed() >= 100) {
      lookClock.restart();
      QSet<qint64> queued;
      for (const QVariantList& row :
           db->Rows(QStringLiteral("select RTP_ID from ReadyToPrint where Customer_ID = 1")))
        queued.insert(row.value(0).toLongLong());
      const qint64 now = NowUs();
      for (auto it = pending.begin(); it != pending.end();) {
        if (queued.contains(it->first)) {
          ++it;
          continue;
        }
        printedTimes.Ms.push_back(double(now - it->second) / 1000.0);
        it = pending.erase(it);
      }
    }
    while (orderClock.elapsed() >= (nextOrder - 7001) * 200) {
      const qint64 order = nextOrder++;
      pending[order] = NowUs();
      db->ExecAtomically(
          QStringLiteral(
              "insert into OrdersMaster (Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, "
              "Order_Seq, Order_Kind_Desc, Open_DateTime) values (1, 1, 1, %1, %1, 'Dine In', "
              "'2026-12-12 20:00:00');\n"
              "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, "
              "Master_ID, Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, "
              "Item_QTY, isPrinted) values (%1, 1, 1, 1, %1, 101, 'Mixed Grill', 'مشاوي مشكلة', "
              "'', 1, 1, 0);\n"
              "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, "
              "Master_ID, Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, "
              "Item_QTY, isPrinted) values (%2, 1, 1, 1, %1, 301, 'Kunafa', 'كنافة', '', 3, 1, "
              "0);\n"
              "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, "
              "Outlet_ID) values (%1, %1, 1, 1, 1);")
              .arg(order)
              .arg(order + 100000));
    }
  };

  TClient metrics(metricsPort, "/metrics");
  TClient kitchen(consolePort, "/api/kitchen", cookie);
  TClient page(consolePort, "/", cookie);
  const auto phase = [&](const char* title) {
    QByteArray before;
    metrics.Ask(nullptr, &before);
    printedTimes = {};
    TTimes metricsTimes;
    TTimes kitchenTimes;
    TTimes pageTimes;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < phaseSeconds * 1000) {
      for (auto [client, times] :
           {std::pair{&metrics, &metricsTimes}, std::pair{&kitchen, &kitchenTimes},
            std::pair{&page, &pageTimes}}) {
        int status = 0;
        const qint64 us = client->Ask(&status);
        if (us < 0 || status != 200) {
          ++times->Failed;
        } else {
          times->Ms.push_back(double(us) / 1000.0);
        }
      }
      keepOrdering();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    QByteArray after;
    metrics.Ask(nullptr, &after);
    const auto [countBefore, sumBefore] = Cycles(before);
    const auto [countAfter, sumAfter] = Cycles(after);
    const double cycles = countAfter - countBefore;
    std::printf("\n%s\n", title);
    std::printf("  /metrics      %s\n", qPrintable(metricsTimes.Text()));
    std::printf("  /api/kitchen  %s\n", qPrintable(kitchenTimes.Text()));
    std::printf("  / (the page)  %s\n", qPrintable(pageTimes.Text()));
    std::printf("  orders from queue to paper: %s\n", qPrintable(printedTimes.Text()));
    std::printf("  print cycles: %.0f, mean %.1f ms; orders printed: %.0f\n", cycles,
                cycles > 0 ? (sumAfter - sumBefore) / cycles * 1000.0 : 0.0,
                Sample(after, "marjola_orders_printed_total") -
                    Sample(before, "marjola_orders_printed_total"));
    std::fflush(stdout);
  };

  std::printf("Each phase %d s; orders arrive five a second; tick 100 ms.\n", phaseSeconds);
  // The orders between the phases too.
  orderClock.restart();
  phase("(a) idle: nobody else asks");
  {
    TPollers pollers(consolePort, "/api/kitchen", cookie, KPollers, 1000);
    phase("(b) while 200 clients poll the kitchen page's data, each once a second");
    std::printf("  the 200 clients: %lld answers, %lld connections made again, %lld refused\n",
                static_cast<long long>(pollers.Answered()),
                static_cast<long long>(pollers.Reconnects()),
                static_cast<long long>(pollers.Failures()));
  }
  // The Bar's printer takes no byte of the next ticket: the service thread waits for it.
  printers[QStringLiteral("Bar")]->StopReadingAfter(0);
  db->ExecAtomically(QStringLiteral(
      "insert into OrdersMaster (Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, Order_Seq, "
      "Order_Kind_Desc, Open_DateTime) values (1, 1, 1, 6999, 6999, 'Dine In', '2026-12-12 "
      "20:00:00');\n"
      "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, "
      "Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, Item_QTY, isPrinted) "
      "values (6999, 1, 1, 1, 6999, 201, 'Lemon Mint', 'ليمون بالنعناع', '', 2, 1, 0);\n"
      "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, Outlet_ID) values "
      "(6999, 6999, 1, 1, 1);"));
  QByteArray health;
  QElapsedTimer stall;
  stall.start();
  TClient healthClient(metricsPort, "/health");
  while (!health.contains("\"busy\": \"") && stall.elapsed() < 30000) {
    healthClient.Ask(nullptr, &health);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const QString busy = QJsonDocument::fromJson(health).object()[QStringLiteral("busy")].toString();
  phase(qPrintable(QStringLiteral("(c) while the Bar's printer stalls (/health: %1)")
                       .arg(busy.isEmpty() ? QStringLiteral("not busy") : busy)));
  {
    TPollers pollers(consolePort, "/api/kitchen", cookie, KPollers, 1000);
    phase("(d) while the Bar's printer stalls and 200 clients poll");
  }
  host.Exit();
  return 0;
}
