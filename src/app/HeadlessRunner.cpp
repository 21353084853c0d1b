#include "app/HeadlessRunner.h"

#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>

#include "app/PrintingServer.h"
#include "app/ServiceManagerNotify.h"
#include "core/Clock.h"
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

}  // namespace

int RunHeadless(const THeadlessOptions& options) {
  const TServiceManagerNotify notify;
  THeadlessDialogs dialogs;
  TPrintingServer::TOptions serverOptions;
  serverOptions.ProgramFolder = ProgramPaths::DataFolder();
  serverOptions.LogFolder = ProgramPaths::LogFolder();
  serverOptions.Clock = &TSystemClock::Instance();
  serverOptions.Dialogs = &dialogs;
  TPrintingServer server(serverOptions);
  ConnectServiceManager(server, notify);
  server.FormCreate();
  server.CreateDataModule();
  server.Cycle.SetTickInterval(options.TickMs);

  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, SignalPipe) != 0) return 1;
  QSocketNotifier stopNotifier(SignalPipe[0], QSocketNotifier::Read);
  int exitStatus = 0;
  QObject::connect(&stopNotifier, &QSocketNotifier::activated, &server, [&] {
    char byte;
    [[maybe_unused]] const ssize_t got = ::read(SignalPipe[0], &byte, 1);
    notify.Stopping();
    server.Controller.btn_StopServiceClick();
    QCoreApplication::exit(exitStatus);
  });
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  if (options.ExitWhenIdle) {
    QObject::connect(&server.Cycle, &TPrintCycle::CycleFinished, &server,
                     [&](bool complete, bool changedRows) {
                       if (!complete || changedRows) return;
                       notify.Stopping();
                       server.Controller.btn_StopServiceClick();
                       QCoreApplication::exit(0);
                     });
  }

  bool started = false;
  QObject::connect(&server.Controller, &TServiceController::StartFinished, &server,
                   [&](bool running) { started = running; });
  server.Controller.btn_StartServiceClick();
  if (!started) return 1;
  notify.Ready();
  const int status = QCoreApplication::exec();
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  return status;
}
