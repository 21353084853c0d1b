// The Marjola Printing Server: the desktop program, or with --headless the same service without
// windows for servers, scripts and tests.
#include <QCommandLineParser>
#include <QGuiApplication>
#include <cstdio>

#include "app/HeadlessRunner.h"
#include "app/TestPrint.h"
#include "app/gui/DesktopProgram.h"

namespace {

bool HasArgument(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (qstrcmp(argv[i], name) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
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
  return RunDesktopProgram(argc, argv);
}
