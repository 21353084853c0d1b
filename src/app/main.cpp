// The Marjola Printing Server: the desktop program, or with --headless the same service without
// windows for servers, scripts and tests.
#include <QApplication>
#include <QCommandLineParser>
#include <QGuiApplication>
#include <cstdio>

#include "app/HeadlessRunner.h"
#include "app/TestPrint.h"
#include "app/gui/DesktopProgram.h"
#include "core/Clock.h"
#include "core/ProgramPaths.h"
#include "data/SettingsStore.h"
#include "print/ActivityLog.h"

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

int RunHeadlessProgram(QGuiApplication& app) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Marjola Printing Server"));
  parser.addHelpOption();
  parser.addOption(
      {QStringLiteral("headless"), QStringLiteral("Run the printing service without windows.")});
  parser.addOption({QStringLiteral("tick-ms"),
                    QStringLiteral("Length of one print-timer tick (default 1000)."),
                    QStringLiteral("N"), QStringLiteral("1000")});
  parser.addOption({QStringLiteral("exit-when-idle"),
                    QStringLiteral("Stop after the first complete cycle that changed nothing.")});
  parser.addOption({QStringLiteral("reprint"),
                    QStringLiteral("Print an order's tickets again from the print history, marked "
                                   "REPRINT, and exit."),
                    QStringLiteral("ORDER")});
  parser.addOption({QStringLiteral("station"),
                    QStringLiteral("With --reprint: only the ticket of this station."),
                    QStringLiteral("NAME")});
  parser.process(app);
  THeadlessOptions options;
  bool ok = false;
  options.TickMs = parser.value(QStringLiteral("tick-ms")).toInt(&ok);
  if (!ok || options.TickMs < 1) {
    std::fprintf(stderr, "--tick-ms needs a positive number of milliseconds\n");
    return 2;
  }
  options.ExitWhenIdle = parser.isSet(QStringLiteral("exit-when-idle"));
  if (!CheckSettingsFile(false)) return 1;
  if (parser.isSet(QStringLiteral("reprint"))) {
    const qint64 order = parser.value(QStringLiteral("reprint")).toLongLong(&ok);
    if (!ok) {
      std::fprintf(stderr, "--reprint needs the order's number (Master_ID)\n");
      return 2;
    }
    return RunReprint(order, parser.value(QStringLiteral("station")));
  }
  return RunHeadless(options);
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before anything starts, so it works on a machine without settings or a display.
  if (HasArgument(argc, argv, "--version")) {
    std::printf("Marjola Printing Server %d.%d.%d.%d\n", MARJOLA_VERSION_MAJOR,
                MARJOLA_VERSION_MINOR, MARJOLA_VERSION_PATCH, MARJOLA_VERSION_BUILD);
    return 0;
  }
  if (HasArgument(argc, argv, "--test-print")) {
    // The sample ticket is laid out as the service lays tickets out: no windows needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("test-print"),
                      QStringLiteral("Print the sample kitchen ticket on the station's printer."),
                      QStringLiteral("STATION")});
    parser.process(app);
    return RunTestPrint(parser.value(QStringLiteral("test-print")));
  }
  if (HasArgument(argc, argv, "--headless")) {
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
