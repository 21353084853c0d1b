#include "app/HeadlessRunner.h"

#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>

#include "app/PrintingServer.h"
#include "app/ServiceHost.h"
#include "app/ServiceManagerNotify.h"
#include "core/Clock.h"
#include "core/Errors.h"
#include "core/ProgramPaths.h"

namespace {

// The write end of the pipe the signal handler wakes the event loop with.
int SignalPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char byte = 1;
  // Nothing else is safe in a signal handler; the event loop does the stopping.
  [[maybe_unused]] const ssize_t written = ::write(SignalPipe[1], &byte, 1);
}

class THeadlessDialogs final : public IOperatorDialogs {
 public:
  bool Confirm(const QString&) override { return false; }
  void Menu_DatabaseSettingsClick() override {}
};

// Under a service manager: every log line also goes to standard error, where the journal takes
// it, and the service's signs of life become watchdog pings. Both are connected directly, so
// they run on the thread that wrote the line or ran the tick: a service thread that hangs stops
// the pings. A log line counts as well as a tick, since one cycle may print many orders, each
// waiting for its printer, without a tick in between.
void ConnectServiceManager(TPrintingServer& server, const TServiceManagerNotify& notify) {
  QObject::connect(
      &server.Log, &TActivityLog::LineAdded, &server,
      [&notify](const QString& text) {
        QString line = text;
        line.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
        notify.WatchdogPing();
      },
      Qt::DirectConnection);
  QObject::connect(
      &server.Cycle, &TPrintCycle::ProgressChanged, &server, [&notify] { notify.WatchdogPing(); },
      Qt::DirectConnection);
}

// The program's own folders and settings, with nobody to answer questions.
TPrintingServer::TOptions ProgramOptions(IOperatorDialogs& dialogs) {
  TPrintingServer::TOptions options;
  options.ProgramFolder = ProgramPaths::DataFolder();
  options.LogFolder = ProgramPaths::LogFolder();
  options.StateFolder = ProgramPaths::StateFolder();
  options.Clock = &TSystemClock::Instance();
  options.Dialogs = &dialogs;
  return options;
}

}  // namespace

int RunHeadless(const THeadlessOptions& options) {
  // Non-blocking, so a burst of signals can never block the handler; close-on-exec, so no
  // child process inherits it.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, SignalPipe) != 0)
    return 1;
  // From the very start: a signal that comes while the settings load is kept in the pipe and
  // read once the event loop runs.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  const TServiceManagerNotify notify;
  THeadlessDialogs dialogs;
  const TPrintingServer::TOptions serverOptions = ProgramOptions(dialogs);
  // The same thread layout as the desktop program: the service on its own thread, this one
  // waiting for signals.
  TServiceHost host(serverOptions, nullptr);
  TPrintingServer& server = host.Server();
  ConnectServiceManager(server, notify);
  host.Call([&] {
    server.FormCreate();
    server.CreateDataModule();
    server.Cycle.SetTickInterval(options.TickMs);
  });

  QSocketNotifier stopNotifier(SignalPipe[0], QSocketNotifier::Read);
  bool stopping = false;
  // Every wait of the service ends at once; the stop lines follow on the service thread, and the
  // program ends when they are written. Whatever the service was doing, a stop asked for is a
  // normal end.
  const auto stop = [&] {
    if (stopping) return;
    stopping = true;
    notify.Stopping();
    server.CancelWork();
    host.Post([&server, &host] {
      server.StopCommand();
      QMetaObject::invokeMethod(
          &host, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
  };
  QObject::connect(&stopNotifier, &QSocketNotifier::activated, &host, [&] {
    char byte;
    while (::read(SignalPipe[0], &byte, 1) > 0) {
    }
    stop();
  });

  if (options.ExitWhenIdle) {
    QObject::connect(&server.Cycle, &TPrintCycle::CycleFinished, &host,
                     [&](bool complete, bool changedRows) {
                       if (!complete || changedRows) return;
                       stop();
                     });
  }

  // The start runs on the service thread while this one keeps answering signals, so a stop
  // asked during the start ends it.
  QObject::connect(&server.Controller, &TServiceController::StartFinished, &host,
                   [&](bool running) {
                     if (running) {
                       notify.Ready();
                     } else if (!stopping) {
                       QCoreApplication::exit(1);
                     }
                   });
  host.Post([&server] { server.StartCommand(); });
  const int status = QCoreApplication::exec();
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  return status;
}

int RunReprint(qint64 masterId, const QString& station) {
  THeadlessDialogs dialogs;
  const TPrintingServer::TOptions serverOptions = ProgramOptions(dialogs);
  TServiceHost host(serverOptions, nullptr);
  TPrintingServer& server = host.Server();
  int status = 0;
  host.Call([&] {
    server.Log.EnsureFolder();
    try {
      server.CreateDataModule();
      for (const TJournalEntry& reprint : server.Reprinter.ReprintOrder(masterId, station)) {
        if (reprint.Printed) {
          std::printf("Reprinted Order #%lld on %s\n", static_cast<long long>(masterId),
                      reprint.Station.toLocal8Bit().constData());
        } else {
          std::fprintf(stderr, "%s\n", reprint.Outcome.toLocal8Bit().constData());
          status = 1;
        }
      }
    } catch (const std::exception& error) {
      server.Log.WriteToLogFile(ExceptionMessage(error));
      std::fprintf(stderr, "%s\n", error.what());
      status = 1;
    }
  });
  return status;
}
