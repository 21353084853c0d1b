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

  // Names from the database reach the administrator's terminal escaped, as they reach the log: a
  // station's name can neither set the terminal's title nor forge a line of --status. A "%1" in
  // a name stays as written. A station that does not exist prints nothing and is answered with
  // those that do, with and without the service.
  void outsideTextReachesNoTerminal() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    db->Exec(QStringLiteral(
        "update KitchenStations set Station_Name = 'Grill' || char(27) || ']0;owned' || char(7) "
        "|| char(13) || 'Station Fake (PDF folder): printing' || char(10) || 'Problem: none' "
        "where Station_ID = 1;\n"
        "update KitchenStations set Station_Name = 'Bar %1 %2' where Station_ID = 2"));
    const QString grill =
        QStringLiteral("Grill\x1b]0;owned\x07\rStation Fake (PDF folder): printing\nProblem: none");
    const QString grillShown = QStringLiteral(
        "Grill\\x1b]0;owned\\x07\\rStation Fake (PDF folder): printing\\nProblem: none");
    THeadlessProgram program(db->Target());
    program.Start();
    QTRY_VERIFY_WITH_TIMEOUT(program.LogLines().contains(QStringLiteral("Found 1 voided items.")),
                             60000);
    QTRY_VERIFY_WITH_TIMEOUT(program.TicketsPerStation().size() == 3, 30000);
    QTemporaryDir ownState;
    const auto verifyClean = [](const TCommand& command) {
      for (const QString& text : {command.Output, command.Errors}) {
        for (const QChar c : text) {
          QVERIFY2(c == QLatin1Char('\n') || c.unicode() >= 0x20,
                   qPrintable(QStringLiteral("a control character %1 in: %2")
                                  .arg(QString::number(c.unicode()), text)));
        }
      }
    };

    const TCommand status = RunCommand(program, ownState.path(), {QStringLiteral("--status")});
    verifyClean(status);
    QVERIFY2(status.Output.contains(QStringLiteral("Station %1 (PDF folder): printing, 0 orders "
                                                   "waiting\n")
                                        .arg(grillShown)),
             qPrintable(status.Output));
    QVERIFY(status.Output.contains(
        QLatin1String("Station Bar %1 %2 (PDF folder): printing, 0 orders waiting\n")));
    for (const QString& line : status.Output.split(QLatin1Char('\n'))) {
      QVERIFY2(!line.startsWith(QLatin1String("Station Fake")) &&
                   !line.startsWith(QLatin1String("Problem: none")),
               qPrintable(status.Output));
    }

    const TCommand test =
        RunCommand(program, ownState.path(), {QStringLiteral("--test-print"), grill});
    verifyClean(test);
    QVERIFY2(test.ExitCode == 0, qPrintable(test.Errors));
    QCOMPARE(test.Output,
             QStringLiteral("Test ticket for %1 printed on the PDF folder\n").arg(grillShown));
    const TCommand reprint = RunCommand(program, ownState.path(),
                                        {QStringLiteral("--reprint"), QStringLiteral("1001"),
                                         QStringLiteral("--station"), QStringLiteral("Bar %1 %2")});
    QVERIFY2(reprint.ExitCode == 0, qPrintable(reprint.Errors));
    QCOMPARE(reprint.Output, QStringLiteral("Reprinted Order #1001 on Bar %1 %2\n"));
    const TCommand all =
        RunCommand(program, ownState.path(), {QStringLiteral("--reprint"), QStringLiteral("1001")});
    verifyClean(all);
    QVERIFY(all.Output.contains(QStringLiteral("Reprinted Order #1001 on %1\n").arg(grillShown)));

    // Unknown stations: nothing prints, and the answer names the stations there are.
    const QMap<QString, int> before = program.TicketsPerStation();
    const QString expectedList =
        QStringLiteral("the stations are: \"") + grillShown +
        QStringLiteral("\", \"Bar %1 %2\", \"Pastry\". Nothing was printed.");
    const TCommand unknownTest = RunCommand(
        program, ownState.path(), {QStringLiteral("--test-print"), QStringLiteral("Gril\x1b[2J")});
    verifyClean(unknownTest);
    QCOMPARE(unknownTest.ExitCode, 1);
    QVERIFY2(unknownTest.Errors.endsWith(
                 QStringLiteral("There is no kitchen station \"Gril\\x1b[2J\"; ") + expectedList +
                 QLatin1Char('\n')),
             qPrintable(unknownTest.Errors));
    const TCommand unknownReprint =
        RunCommand(program, ownState.path(),
                   {QStringLiteral("--reprint"), QStringLiteral("1001"),
                    QStringLiteral("--station"), QStringLiteral("Grill")});
    QCOMPARE(unknownReprint.ExitCode, 1);
    QVERIFY2(
        unknownReprint.Errors.endsWith(QStringLiteral("There is no kitchen station \"Grill\"; ") +
                                       expectedList + QLatin1Char('\n')),
        qPrintable(unknownReprint.Errors));
    QCOMPARE(program.TicketsPerStation(), before);

    ::kill(static_cast<pid_t>(program.Process.processId()), SIGTERM);
    QVERIFY(program.Process.waitForFinished(30000));
    // Without the service the command reads the stations itself.
    const TCommand alone = RunCommand(program, ownState.path(),
                                      {QStringLiteral("--test-print"), QStringLiteral("Nowhere")});
    QCOMPARE(alone.ExitCode, 1);
    QVERIFY2(alone.Errors.endsWith(expectedList + QLatin1Char('\n')), qPrintable(alone.Errors));
    QCOMPARE(program.TicketsPerStation(), before);
    // The log escapes the same name.
    QVERIFY(program.LogLines().contains(
        QStringLiteral("Printing Order #1001 Using Printer: %1").arg(grillShown)));
  }

  // A file that stands where the control socket goes is somebody's: the service leaves it and
  // says why commands cannot reach it.
  void fileAtTheSocketPathIsLeftAlone() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    THeadlessProgram program(db->Target());
    QFile file(program.ControlSocket());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("notes\n");
    file.close();
    program.Start();
    const QString expected =
        QStringLiteral(
            "Commands cannot reach this service (%1 is a regular file, not a control "
            "socket; it is left as it is (remove it to let commands reach the "
            "service)); --reprint, --test-print and --status run on their own")
            .arg(program.ControlSocket());
    QTRY_VERIFY_WITH_TIMEOUT(program.LogLines().contains(expected), 60000);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("notes\n"));
    ::kill(static_cast<pid_t>(program.Process.processId()), SIGTERM);
    QVERIFY(program.Process.waitForFinished(30000));
    QVERIFY(QFileInfo(program.ControlSocket()).isFile());
  }
};

QTEST_MAIN(TControlChannelTest)

#include "tst_controlchannel.moc"
