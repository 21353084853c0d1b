// The Marjola Printing Server: the desktop program, or with --headless the same service without
// windows for servers, scripts and tests.
#include <termios.h>
#include <unistd.h>
#include <QApplication>
#include <QCommandLineParser>
#include <QGuiApplication>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "app/gui/DesktopProgram.h"
#include "core/Clock.h"
#include "core/Errors.h"
#include "core/ProgramPaths.h"
#include "data/SettingsStore.h"
#include "engine/ActivityLog.h"
#include "service/ControlChannel.h"
#include "service/ControlClient.h"
#include "service/HeadlessRunner.h"
#include "service/PackagedService.h"
#include "service/ServiceConfiguration.h"
#include "service/WebConsole.h"

namespace {

bool HasArgument(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (qstrcmp(argv[i], name) == 0) return true;
  }
  return false;
}

// Before either mode starts anything: the day's log is where an operator of a server without
// windows looks, the message box where the one at the desk does.
bool CheckSettingsFile(bool desktop) {
  TActivityLog log(ProgramPaths::LogFolder(), TSystemClock::Instance());
  log.EnsureFolder();
  return SettingsFileUsable(TSettingsStore::DefaultFilePath(), log, desktop);
}

void AddAdminOptions(QCommandLineParser& parser);

int RunHeadlessProgram(QGuiApplication& app) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Marjola Printing Server: prints the kitchen tickets of the Marjola Restaurant Management "
      "System. Without options it is the desktop program."));
  parser.addHelpOption();
  parser.addOption({QStringLiteral("version"), QStringLiteral("Print the version and exit.")});
  parser.addOption(
      {QStringLiteral("headless"), QStringLiteral("Run the printing service without windows.")});
  parser.addOption({QStringLiteral("tick-ms"),
                    QStringLiteral("Length of one print-timer tick (default 1000)."),
                    QStringLiteral("N"), QStringLiteral("1000")});
  parser.addOption({QStringLiteral("exit-when-idle"),
                    QStringLiteral("Stop after the first complete cycle that changed nothing.")});
  AddAdminOptions(parser);
  parser.process(app);
  THeadlessOptions options;
  bool ok = false;
  options.TickMs = parser.value(QStringLiteral("tick-ms")).toInt(&ok);
  if (!ok || options.TickMs < 1) {
    std::fprintf(stderr, "--tick-ms needs a positive number of milliseconds\n");
    return 2;
  }
  options.ExitWhenIdle = parser.isSet(QStringLiteral("exit-when-idle"));
  return RunHeadless(options);
}

// The options of the commands for the running service; --help lists them with the others.
void AddAdminOptions(QCommandLineParser& parser) {
  parser.addOption({QStringLiteral("reprint"),
                    QStringLiteral("Print an order's tickets again from the print history, marked "
                                   "REPRINT, and exit."),
                    QStringLiteral("ORDER")});
  parser.addOption({QStringLiteral("station"),
                    QStringLiteral("With --reprint: only the ticket of this station."),
                    QStringLiteral("NAME")});
  parser.addOption({QStringLiteral("test-print"),
                    QStringLiteral("Print the sample kitchen ticket on the station's printer."),
                    QStringLiteral("STATION")});
  parser.addOption({QStringLiteral("status"),
                    QStringLiteral("Show how the running service and its stations are doing.")});
  parser.addOption(
      {QStringLiteral("set-web-password"),
       QStringLiteral("Set the web console password of a user (read from standard input; asked "
                      "twice on a terminal; an empty one removes the user) and exit.")});
  parser.addOption({QStringLiteral("web-user"),
                    QStringLiteral("With --set-web-password: the user (default admin)."),
                    QStringLiteral("NAME"),
                    QString::fromLatin1(TWebConsoleSettings::KDefaultUser)});
}

int PrintResult(const TAdminResult& result) {
  const TAdminResult shown = result.ForTerminal();
  std::fputs(shown.Output.toLocal8Bit().constData(), stdout);
  std::fputs(shown.Errors.toLocal8Bit().constData(), stderr);
  return shown.Status;
}

// A command line that found no service at its socket carries the command out itself only when
// no service can be running: a socket file nobody answers on, or a file that is no socket, may
// stand for a service that runs without its control socket, so the outlet's claim decides then.
std::optional<TAdminResult> ServiceWithoutSocket(const TAdminCommand& command,
                                                 const QStringList& unanswered,
                                                 const QString& settingsFile) {
  if (unanswered.isEmpty()) return std::nullopt;
  const QString places = unanswered.join(QStringLiteral(", "));
  const TClaimProbe claim = ProbeOutletClaim(settingsFile);
  const bool status = command.Kind == TAdminCommand::TKind::Status;
  switch (claim.State) {
    case TClaimProbe::TState::Free:
      return std::nullopt;
    case TClaimProbe::TState::Held: {
      const QString holder =
          claim.Holder.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(claim.Holder);
      return TAdminResult{
          KExitServiceNotAnswering,
          {},
          QStringLiteral("A printing server%1 prints for this outlet but takes no commands at "
                         "%2%3\n")
              .arg(holder, places,
                   status ? QStringLiteral(".") : QStringLiteral("; nothing was done."))};
    }
    case TClaimProbe::TState::Unknown:
      break;
  }
  if (status) {
    return TAdminResult{KExitServiceNotRunning,
                        QStringLiteral("The printing service is not running.\n"),
                        QStringLiteral("(%1 is left from an earlier run.)\n").arg(places)};
  }
  return TAdminResult{
      KExitServiceNotAnswering,
      {},
      QStringLiteral("No printing service answers at %1, and whether one prints for this outlet "
                     "cannot be told (%2); nothing was done. If none runs, remove %1.\n")
          .arg(places, claim.Problem)};
}

// --reprint, --test-print and --status go to the running service when one runs, so that one
// process prints and writes the journal; only when none can run does this process carry them out.
int RunAdminCommand(int argc, char** argv) {
  TAdminCommand command;
  TDelivery delivery;
  TStandIn standIn;
  {
    // Only the command line and the socket: the window system's plugins are loaded only when the
    // command is carried out here.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Printing Server"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Marjola Printing Server"));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("headless"), QStringLiteral("Accepted and ignored.")});
    AddAdminOptions(parser);
    parser.process(app);
    if (parser.isSet(QStringLiteral("reprint"))) {
      bool ok = false;
      command.Kind = TAdminCommand::TKind::Reprint;
      command.Order = parser.value(QStringLiteral("reprint")).toLongLong(&ok);
      command.Station = parser.value(QStringLiteral("station"));
      if (!ok) {
        std::fprintf(stderr, "--reprint needs the order's number (Master_ID)\n");
        return KExitUsage;
      }
    } else if (parser.isSet(QStringLiteral("test-print"))) {
      command.Kind = TAdminCommand::TKind::TestPrint;
      command.Station = parser.value(QStringLiteral("test-print"));
    }
    delivery = SendToRunningService(command);
    if (delivery.Result) return PrintResult(*delivery.Result);
    const TCommandSettings settings = ChooseCommandSettings();
    if (command.Kind == TAdminCommand::TKind::Status) {
      if (const std::optional<TAdminResult> refused =
              ServiceWithoutSocket(command, delivery.Unanswered, settings.SettingsFile))
        return PrintResult(*refused);
      return PrintResult(RunAdminCommandAlone(command));
    }
    if (!settings.Problem.isEmpty())
      return PrintResult({KExitFailed, {}, settings.Problem + QLatin1Char('\n')});
    // From here on the command may stand in for the packaged service, as its user.
    standIn = StandInForService(settings);
    if (!standIn.Problem.isEmpty())
      return PrintResult({KExitFailed, {}, standIn.Problem + QLatin1Char('\n')});
    if (!standIn.Notice.isEmpty())
      std::fprintf(stderr, "%s\n", TActivityLog::OneLine(standIn.Notice).toLocal8Bit().constData());
    if (const std::optional<TAdminResult> refused =
            ServiceWithoutSocket(command, delivery.Unanswered, settings.SettingsFile))
      return PrintResult(*refused);
    if (!CheckSettingsFile(false)) return KExitFailed;
  }
  // A ticket is laid out as the service lays tickets out: no windows needed.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Printing Server"));
  return PrintResult(RunAdminCommandAlone(command));
}

// The terminal's settings while a password is typed without echo, restored on Ctrl-C too.
termios SavedTerminal{};
bool TerminalQuiet = false;

void RestoreTerminal() {
  if (TerminalQuiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &SavedTerminal);
  TerminalQuiet = false;
}

void OnInterruptWhileQuiet(int) {
  RestoreTerminal();
  std::_Exit(130);
}

// One line of standard input: on a terminal without echo, after a prompt on standard error. No
// value at the end of the input.
std::optional<QString> ReadSecretLine(const char* prompt, bool terminal) {
  if (terminal) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    if (::tcgetattr(STDIN_FILENO, &SavedTerminal) == 0) {
      termios quiet = SavedTerminal;
      quiet.c_lflag &= ~tcflag_t(ECHO);
      std::signal(SIGINT, OnInterruptWhileQuiet);
      TerminalQuiet = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  std::string line;
  int c = 0;
  bool any = false;
  while ((c = std::getchar()) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line.size() < 4096) line.push_back(char(c));
  }
  if (terminal) {
    RestoreTerminal();
    std::signal(SIGINT, SIG_DFL);
    std::fputs("\n", stderr);
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return QString::fromLocal8Bit(line.data(), qsizetype(line.size()));
}

// --set-web-password [--web-user NAME]: the hash of a password read from standard input goes into
// the settings the service reads (the packaged service's for root); the password itself is never
// on the command line, where other users could read it, nor in any file.
int RunSetWebPassword(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Printing Server"));
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Marjola Printing Server"));
  parser.addHelpOption();
  parser.addOption({QStringLiteral("headless"), QStringLiteral("Accepted and ignored.")});
  AddAdminOptions(parser);
  parser.process(app);
  if (!parser.positionalArguments().isEmpty()) {
    std::fprintf(stderr,
                 "--set-web-password takes no password on the command line, where other users "
                 "could read it: type it when asked, or give it on standard input\n");
    return KExitUsage;
  }
  const QString user = parser.value(QStringLiteral("web-user")).trimmed();
  if (!TWebConsoleSettings::IsUserName(user)) {
    std::fprintf(stderr,
                 "\"%s\" cannot be a user's name: use letters, digits, \".\", \"_\" and \"-\", up "
                 "to 64 characters\n",
                 qPrintable(TActivityLog::OneLine(user)));
    return KExitUsage;
  }
  const TCommandSettings settings = ChooseCommandSettings();
  if (!settings.Problem.isEmpty()) {
    std::fprintf(stderr, "%s\n", qPrintable(settings.Problem));
    return KExitFailed;
  }
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  const QString prompt =
      QStringLiteral("Web console password for %1 (empty removes %1): ").arg(user);
  const std::optional<QString> password = ReadSecretLine(qPrintable(prompt), terminal);
  if (!password) {
    std::fprintf(stderr, "No password was given on standard input; nothing was changed.\n");
    return KExitUsage;
  }
  if (terminal && !password->isEmpty()) {
    const std::optional<QString> again = ReadSecretLine("The same password again: ", terminal);
    if (!again || *again != *password) {
      std::fprintf(stderr, "The two passwords differ; nothing was changed.\n");
      return KExitUsage;
    }
  }
  if (!password->isEmpty() && password->size() < 8) {
    std::fprintf(stderr, "A password needs at least 8 characters; nothing was changed.\n");
    return KExitUsage;
  }
  TSettingsStore store(settings.SettingsFile);
  try {
    SetWebPassword(store, user, *password);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s; nothing was changed.\n", qPrintable(ExceptionMessage(error)));
    return KExitFailed;
  }
  if (password->isEmpty()) {
    std::printf(
        "%s can no longer sign in to the web console (%s). Sessions of %s end at once; "
        "without any user the console stays off from the service's next start.\n",
        qPrintable(user), qPrintable(settings.SettingsFile), qPrintable(user));
  } else {
    std::printf(
        "The web console's password for %s is set, as a salted hash, in %s. A running console "
        "takes it at once; one that was off listens from the service's next start (sudo "
        "systemctl restart marjola-printing-server, or start the program again).\n",
        qPrintable(user), qPrintable(settings.SettingsFile));
  }
  return KExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  UseServiceRuntimeFolder();
  // Answered before anything starts, so it works on a machine without settings or a display.
  if (HasArgument(argc, argv, "--version")) {
    std::printf("Marjola Printing Server %d.%d.%d.%d\n", MARJOLA_VERSION_MAJOR,
                MARJOLA_VERSION_MINOR, MARJOLA_VERSION_PATCH, MARJOLA_VERSION_BUILD);
    return 0;
  }
  if (HasArgument(argc, argv, "--set-web-password")) return RunSetWebPassword(argc, argv);
  if (HasArgument(argc, argv, "--test-print") || HasArgument(argc, argv, "--reprint") ||
      HasArgument(argc, argv, "--status")) {
    return RunAdminCommand(argc, argv);
  }
  const bool help = HasArgument(argc, argv, "--help") || HasArgument(argc, argv, "-h");
  if (HasArgument(argc, argv, "--headless") && !help) {
    // Without the window system's plugins, so an unconfigured service ends at once.
    int status = 0;
    {
      QCoreApplication probe(argc, argv);
      status = CheckServiceConfigured();
    }
    if (status != 0) return status;
  }
  if (HasArgument(argc, argv, "--headless") || help) {
    // Tickets are laid out with Qt's text engine, which needs a GUI application; without windows
    // the offscreen platform serves, also where no display exists.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Printing Server"));
    return RunHeadlessProgram(app);
  }
  // The application comes first: the message boxes of the checks before the start need it.
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Printing Server"));
  if (!CheckSettingsFile(true)) return 1;
  return RunDesktopProgram();
}
