#include "service/HeadlessRunner.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>

#include "core/Clock.h"
#include "core/ProgramPaths.h"
#include "data/SettingsStore.h"
#include "engine/ActivityLog.h"
#include "service/ControlChannel.h"
#include "service/ServiceConfiguration.h"
#include "service/ServiceHost.h"
#include "service/ServiceManagerNotify.h"

namespace {

// The write end of the pipe the signal handler wakes the event loop with.
int SignalPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char byte = 1;
  // Nothing else is safe in a signal handler; the event loop does the stopping.
  [[maybe_unused]] const ssize_t written = ::write(SignalPipe[1], &byte, 1);
}

// Qt's own messages (warnings of a driver, a plugin, the settings file's reports) on the journal:
// with their priority, on one line.
void JournalMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
  int priority = TActivityLog::KInfo;
  switch (type) {
    case QtDebugMsg:
      priority = 7;
      break;
    case QtInfoMsg:
      break;
    case QtWarningMsg:
      priority = TActivityLog::KWarning;
      break;
    case QtCriticalMsg:
    case QtFatalMsg:
      priority = TActivityLog::KError;
      break;
  }
  const QByteArray text = '<' + QByteArray::number(priority) + '>' +
                          TActivityLog::OneLine(message).toLocal8Bit() + '\n';
  [[maybe_unused]] const ssize_t written =
      ::write(STDERR_FILENO, text.constData(), size_t(text.size()));
}

// Under a service manager: every line of the day's file also goes to standard error, where the
// journal takes it, and the service's signs of life become watchdog pings. Both are connected
// directly, so they run on the thread that wrote the line or ran the tick: a service thread that
// hangs stops the pings. A log line counts as well as a tick, since one cycle may print many
// orders, each waiting for its printer, without a tick in between; so does every address a
// search for the database probes, while the service thread waits for the search. The search's
// progress reaches standard error as one line per subnet, not one per address.
void ConnectServiceManager(TServiceHost& service, const TServiceManagerNotify& notify,
                           const TServiceStderr& output) {
  QObject::connect(
      &service, &IPrintingService::Logged, &service,
      [&notify, &output](int priority, const QString& message, const QString& line) {
        output.Write(priority, message, line);
        notify.WatchdogPing();
      },
      Qt::DirectConnection);
  QObject::connect(
      &service, &IPrintingService::CycleProgress, &service, [&notify] { notify.WatchdogPing(); },
      Qt::DirectConnection);
  service.SetSearchObserver({[&notify] { notify.WatchdogPing(); },
                             [&output](const QString& line) {
                               output.Write(
                                   TActivityLog::KInfo, line,
                                   TActivityLog::FormatLine(QDateTime::currentDateTime(), line));
                             }});
}

}  // namespace

void UseServiceRuntimeFolder() {
  if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) return;
  // systemd hands the unit's runtime folders over separated by colons.
  const QByteArray runtime = qgetenv("RUNTIME_DIRECTORY").split(':').value(0);
  if (runtime.isEmpty()) return;
  const QByteArray folder = runtime + "/private";
  if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST) return;
  struct stat info {};
  if (::lstat(folder.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != ::geteuid())
    return;
  if ((info.st_mode & 07777) != 0700 && ::chmod(folder.constData(), 0700) != 0) return;
  qputenv("XDG_RUNTIME_DIR", folder);
}

int CheckServiceConfigured() {
  const TServiceStderr output;
  if (output.ToJournal()) qInstallMessageHandler(JournalMessageHandler);
  const TSettingsStore settings(TSettingsStore::DefaultFilePath());
  QString message;
  const QString problem = settings.ReadProblem();
  if (!problem.isEmpty()) {
    message = QStringLiteral(
                  "The settings file %1 cannot be read (%2); the printing server does not start "
                  "on built-in settings. Make the file readable and start it again.")
                  .arg(settings.FilePath(), problem);
  } else if (const std::optional<TSettingsDocument> document = settings.Load()) {
    message = MissingServiceSettings(*document, settings.FilePath());
  }
  if (message.isEmpty()) return 0;
  TActivityLog log(ProgramPaths::LogFolder(), TSystemClock::Instance());
  log.EnsureFolder();
  QObject::connect(&log, &TActivityLog::Logged,
                   [&output](int, const QString& text, const QString& line) {
                     output.Write(TActivityLog::KError, text, line);
                   });
  log.WriteToLogFile(message);
  return KExitNotConfigured;
}

int RunHeadless(const THeadlessOptions& options) {
  const TServiceStderr output;
  if (output.ToJournal()) qInstallMessageHandler(JournalMessageHandler);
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
  // The same thread layout as the desktop program: the service on its own thread, this one
  // waiting for signals.
  const std::unique_ptr<TServiceHost> host = CreateHeadlessService();
  TServiceHost& service = *host;
  ConnectServiceManager(service, notify, output);
  service.Launch();
  service.SetTickInterval(options.TickMs);
  // Settings that cannot be used are said by the start that follows.
  service.LoadSettings().waitForFinished();

  QSocketNotifier stopNotifier(SignalPipe[0], QSocketNotifier::Read);
  bool stopping = false;
  // Every wait of the service ends at once; the stop lines follow on the service thread, and the
  // program ends when they are written (the service then asks to close). Whatever the service
  // was doing, a stop asked for is a normal end; a reprint a command asked for ends too.
  const auto stop = [&] {
    if (stopping) return;
    stopping = true;
    notify.Stopping();
    service.Exit();
  };
  QObject::connect(&service, &IPrintingService::CloseRequested, &service,
                   [] { QCoreApplication::exit(0); });
  QObject::connect(&stopNotifier, &QSocketNotifier::activated, &service, [&] {
    char byte;
    while (::read(SignalPipe[0], &byte, 1) > 0) {
    }
    stop();
  });

  if (options.ExitWhenIdle) {
    QObject::connect(&service, &IPrintingService::CycleFinished, &service,
                     [&](bool complete, bool changedRows) {
                       if (!complete || changedRows) return;
                       stop();
                     });
  }

  // Administrators' commands reach this process, so one process writes the journal; from before
  // the start, which may take a while (a search for the database), so a command typed meanwhile
  // waits for it rather than running beside it.
  TControlChannel control(service);
  QString controlProblem;
  const QString controlPath = ControlSocketPath();
  // Said after the start's own lines.
  const QString controlLine =
      control.Listen(controlPath, &controlProblem)
          ? QStringLiteral("Taking commands on %1").arg(controlPath)
          : QStringLiteral(
                "Commands cannot reach this service (%1); --reprint and --test-print find "
                "its claim on the outlet and do nothing")
                .arg(controlProblem);
  // The start runs on the service thread while this one keeps answering signals and commands, so
  // a stop asked during the start ends it.
  QObject::connect(&service, &IPrintingService::StartFinished, &service, [&](bool running) {
    if (running) {
      service.WriteToLog(controlLine);
      notify.Ready();
    } else if (!stopping) {
      QCoreApplication::exit(1);
    }
  });
  service.Start();
  const int status = QCoreApplication::exec();
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  return status;
}
