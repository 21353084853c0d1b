// The administrator's commands (--reprint, --test-print, --status) reach the running headless
// service through its control socket: the service prints, and the command's own process opens no
// journal of its own.
#include <unistd.h>
#include <QtTest>
#include <csignal>

#include "HeadlessProgram.h"
#include "support/TestDatabase.h"

namespace {

// Runs one command line of the program with the service's settings, logs and control socket but
// a state folder of its own, so a journal it opened itself would show there.
struct TCommand {
  int ExitCode = -1;
  QString Output;
  QString Errors;
};

TCommand RunCommand(const THeadlessProgram& program, const QString& ownState,
                    const QStringList& arguments) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("MARJOLA_SETTINGS_FILE"), program.SettingsFile());
  environment.insert(QStringLiteral("MARJOLA_LOG_DIR"), program.LogFolder());
  environment.insert(QStringLiteral("MARJOLA_STATE_DIR"), ownState);
  environment.insert(QStringLiteral("MARJOLA_CONTROL_SOCKET"), program.ControlSocket());
  process.setProcessEnvironment(environment);
  process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/marjola-printing-server"),
                arguments);
  TCommand command;
  if (!process.waitForFinished(120000)) return command;
  command.ExitCode = process.exitCode();
  command.Output = QString::fromUtf8(process.readAllStandardOutput());
  command.Errors = QString::fromUtf8(process.readAllStandardError());
  return command;
}

}  // namespace

class TControlChannelTest : public QObject {
  Q_OBJECT

 private slots:
  void commandsReachTheRunningService() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    THeadlessProgram program(db->Target());
    program.Start();
    QTRY_VERIFY_WITH_TIMEOUT(program.LogLines().contains(QStringLiteral("Found 1 voided items.")),
                             60000);
    QTRY_COMPARE_WITH_TIMEOUT(program.TicketsPerStation().value(QStringLiteral("Grill")), 2, 30000);
    QTemporaryDir ownState;

    // Every station's ticket of the order, then one station's.
    TCommand reprint =
        RunCommand(program, ownState.path(), {QStringLiteral("--reprint"), QStringLiteral("1001")});
    QVERIFY2(reprint.ExitCode == 0, qPrintable(reprint.Errors));
    QCOMPARE(reprint.Output.count(QLatin1String("Reprinted Order #1001 on ")), 3);
    QVERIFY(reprint.Output.contains(QLatin1String("Reprinted Order #1001 on Grill\n")));
    reprint = RunCommand(program, ownState.path(),
                         {QStringLiteral("--reprint"), QStringLiteral("1001"),
                          QStringLiteral("--station"), QStringLiteral("Grill")});
    QVERIFY2(reprint.ExitCode == 0, qPrintable(reprint.Errors));
    QCOMPARE(reprint.Output, QStringLiteral("Reprinted Order #1001 on Grill\n"));
    QCOMPARE(program.TicketsPerStation().value(QStringLiteral("Grill")), 4);
    QCOMPARE(program.LogLines().count(
                 QStringLiteral("Reprinting Order #1001 Using Printer: Grill (REPRINT)")),
             2);
    const TCommand unknown =
        RunCommand(program, ownState.path(), {QStringLiteral("--reprint"), QStringLiteral("4242")});
    QCOMPARE(unknown.ExitCode, 1);
    QVERIFY(!unknown.Errors.isEmpty());

    const int pastry = program.TicketsPerStation().value(QStringLiteral("Pastry"));
    const TCommand test = RunCommand(program, ownState.path(),
                                     {QStringLiteral("--test-print"), QStringLiteral("Pastry")});
    QVERIFY2(test.ExitCode == 0, qPrintable(test.Errors));
    QCOMPARE(program.TicketsPerStation().value(QStringLiteral("Pastry")), pastry + 1);
    QVERIFY(program.LogLines().contains(QStringLiteral("Test print for station Pastry")));

    const TCommand status = RunCommand(program, ownState.path(), {QStringLiteral("--status")});
    QVERIFY2(status.Output.startsWith(
                 QLatin1String("Service: running; database: connected; queued orders: 0\n")),
             qPrintable(status.Output));
    QVERIFY(status.Output.contains(QLatin1String("Station Grill (PDF folder): printing")));
    QCOMPARE(status.ExitCode, 0);

    // The commands' own processes opened no journal: the service wrote it.
    QCOMPARE(QDir(ownState.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());
    QVERIFY(QFile::exists(program.StateFolder() + QStringLiteral("/print-journal.sqlite")));

    // Once the service has ended, --status says so and the socket is gone.
    ::kill(static_cast<pid_t>(program.Process.processId()), SIGTERM);
    QVERIFY(program.Process.waitForFinished(30000));
    QVERIFY(!QFile::exists(program.ControlSocket()));
    const TCommand stopped = RunCommand(program, ownState.path(), {QStringLiteral("--status")});
    QCOMPARE(stopped.ExitCode, 3);
    QCOMPARE(stopped.Output, QStringLiteral("The printing service is not running.\n"));
  }
};

QTEST_MAIN(TControlChannelTest)

#include "tst_controlchannel.moc"
