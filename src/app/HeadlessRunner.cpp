#include "app/HeadlessRunner.h"

#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>

#include "app/PrintingServer.h"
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

}  // namespace

int RunHeadless(const THeadlessOptions& options) {
  THeadlessDialogs dialogs;
  TPrintingServer::TOptions serverOptions;
  serverOptions.ProgramFolder = ProgramPaths::DataFolder();
  serverOptions.LogFolder = ProgramPaths::LogFolder();
  serverOptions.Clock = &TSystemClock::Instance();
  serverOptions.Dialogs = &dialogs;
  TPrintingServer server(serverOptions);
  server.FormCreate();
  server.CreateDataModule();
  server.Cycle.SetTickInterval(options.TickMs);

  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, SignalPipe) != 0) return 1;
  QSocketNotifier stopNotifier(SignalPipe[0], QSocketNotifier::Read);
  int exitStatus = 0;
  QObject::connect(&stopNotifier, &QSocketNotifier::activated, &server, [&] {
    char byte;
    [[maybe_unused]] const ssize_t got = ::read(SignalPipe[0], &byte, 1);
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
                       server.Controller.btn_StopServiceClick();
                       QCoreApplication::exit(0);
                     });
  }

  bool started = false;
  QObject::connect(&server.Controller, &TServiceController::StartFinished, &server,
                   [&](bool running) { started = running; });
  server.Controller.btn_StartServiceClick();
  if (!started) return 1;
  const int status = QCoreApplication::exec();
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  return status;
}
