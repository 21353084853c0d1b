// The headless program under a service manager: the test plays systemd's side of the notify
// protocol (a unix datagram socket named by NOTIFY_SOCKET) and reads standard error as the
// journal would.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <QtTest>
#include <algorithm>
#include <csignal>
#include <functional>

#include "HeadlessProgram.h"
#include "support/TestDatabase.h"

namespace {

// The service manager's end: an abstract datagram socket private to this test process.
class TNotifySocket {
 public:
  TNotifySocket() {
    FSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    Name = QStringLiteral("@marjola-notify-test-%1").arg(::getpid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = Name.toLatin1();
    std::memcpy(address.sun_path + 1, name.constData() + 1, size_t(name.size() - 1));
    Bound = ::bind(FSocket, reinterpret_cast<const sockaddr*>(&address),
                   socklen_t(offsetof(sockaddr_un, sun_path) + size_t(name.size()))) == 0;
  }
  ~TNotifySocket() { ::close(FSocket); }

  // Takes what has arrived; each datagram is one message.
  QStringList Read() {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(FSocket, buffer, sizeof buffer, 0);
      if (got < 0) break;
      Messages << QString::fromUtf8(buffer, got);
    }
    return Messages;
  }

  QString Name;
  bool Bound = false;
  QStringList Messages;

 private:
  int FSocket = -1;
};

// Starts the program with --headless as systemd would start the unit's command, with the notify
// socket and a watchdog, and keeps its standard error apart.
void StartUnderServiceManager(THeadlessProgram& program, const TNotifySocket& socket,
                              const QStringList& extraArguments = {},
                              const std::function<void(QProcessEnvironment&)>& adjust = {}) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("MARJOLA_SETTINGS_FILE"), program.SettingsFile());
  environment.insert(QStringLiteral("MARJOLA_LOG_DIR"), program.LogFolder());
  environment.insert(QStringLiteral("MARJOLA_STATE_DIR"), program.StateFolder());
  environment.insert(QStringLiteral("MARJOLA_CONTROL_SOCKET"), program.ControlSocket());
  environment.insert(QStringLiteral("NOTIFY_SOCKET"), socket.Name);
  environment.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("60000000"));
  if (adjust) adjust(environment);
  program.Process.setProcessEnvironment(environment);
  program.Process.setProcessChannelMode(QProcess::SeparateChannels);
  program.Process.start(
      QCoreApplication::applicationDirPath() + QStringLiteral("/marjola-printing-server"),
      QStringList{QStringLiteral("--headless"), QStringLiteral("--tick-ms"), QStringLiteral("20")} +
          extraArguments);
  QVERIFY(program.Process.waitForStarted());
}

const QStringList StartLines{
    QStringLiteral("Trying to Start Printing Server"),
    QStringLiteral("Connection to DB Server is Successful"),
    QStringLiteral("Reading Settings Done Successfully"),
    QStringLiteral("Timer Enabled. Checking for new orders every >5< seconds")};

}  // namespace

class TServiceNotifyTest : public QObject {
  Q_OBJECT

 private slots:
  void readyWatchdogAndStoppingReachTheServiceManager() {
    TNotifySocket socket;
    QVERIFY(socket.Bound);
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    THeadlessProgram program(db->Target());
    StartUnderServiceManager(program, socket);

    // READY=1 comes once the start lines are in the log, not before.
    QTRY_VERIFY_WITH_TIMEOUT(socket.Read().contains(QStringLiteral("READY=1")), 30000);
    const QStringList logAtReady = program.LogLines();
    for (const QString& line : StartLines) QVERIFY2(logAtReady.contains(line), qPrintable(line));
    QCOMPARE(socket.Messages.count(QStringLiteral("READY=1")), 1);

    // The cycles print the demo restaurant; the pings go on while they run.
    QTRY_VERIFY_WITH_TIMEOUT(program.LogLines().contains(QStringLiteral("Found 1 voided items.")),
                             30000);
    const qsizetype pingsSoFar = socket.Read().count(QStringLiteral("WATCHDOG=1"));
    QVERIFY(pingsSoFar > 0);
    QTRY_VERIFY_WITH_TIMEOUT(socket.Read().count(QStringLiteral("WATCHDOG=1")) > pingsSoFar, 10000);
    QVERIFY(!socket.Messages.contains(QStringLiteral("STOPPING=1")));

    ::kill(static_cast<pid_t>(program.Process.processId()), SIGTERM);
    QVERIFY(program.Process.waitForFinished(30000));
    QCOMPARE(program.Process.exitCode(), 0);
    QVERIFY(socket.Read().contains(QStringLiteral("STOPPING=1")));
    QCOMPARE(program.LogLines().last(), QStringLiteral("Ready To Start Again"));

    // Standard error carries the same lines as the file, for the journal.
    const QString journal = QString::fromLocal8Bit(program.Process.readAllStandardError());
    for (const QString& line : StartLines + QStringList{QStringLiteral("Ready To Start Again")}) {
      QVERIFY2(journal.contains(QStringLiteral(" - ") + line + QLatin1Char('\n')),
               qPrintable(line));
    }
  }

  // The unit's runtime folder lets others through to the control socket (0711); a runtime
  // folder of the program's own must be its alone. Nothing warns about either at start.
  void theUnitsRuntimeFolderWarnsNothing() {
    TNotifySocket socket;
    QVERIFY(socket.Bound);
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    THeadlessProgram program(db->Target());
    QTemporaryDir runtime;
    QVERIFY(::chmod(QFile::encodeName(runtime.path()).constData(), 0711) == 0);
    StartUnderServiceManager(program, socket, {}, [&](QProcessEnvironment& environment) {
      environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
      environment.remove(QStringLiteral("MARJOLA_CONTROL_SOCKET"));
      environment.insert(QStringLiteral("RUNTIME_DIRECTORY"), runtime.path());
    });
    QTRY_VERIFY_WITH_TIMEOUT(socket.Read().contains(QStringLiteral("READY=1")), 30000);
    const QString control = runtime.filePath(QStringLiteral("control"));
    QTRY_VERIFY(program.LogLines().contains(QStringLiteral("Taking commands on ") + control));
    struct stat info {};
    QCOMPARE(
        ::stat(QFile::encodeName(runtime.filePath(QStringLiteral("private"))).constData(), &info),
        0);
    QCOMPARE(int(info.st_mode & 07777), 0700);
    ::kill(static_cast<pid_t>(program.Process.processId()), SIGTERM);
    QVERIFY(program.Process.waitForFinished(30000));
    QCOMPARE(program.Process.exitCode(), 0);
    const QString errors = QString::fromLocal8Bit(program.Process.readAllStandardError());
    QVERIFY2(!errors.contains(QLatin1String("QStandardPaths")), qPrintable(errors));
    QVERIFY(!QFile::exists(control));
  }

  // The desktop program writes every line of its log to standard error too, as the headless
  // one does.
  void theDesktopProgramsLinesReachStandardError() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    THeadlessProgram program(db->Target());
    QFile settings(program.SettingsFile());
    QVERIFY(settings.open(QIODevice::Append));
    // No cloud API: the version check ends at once, without the network.
    settings.write(
        "\n[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Api]\n"
        "Api_Base_Url=\n");
    settings.close();
    QTemporaryDir runtime;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MARJOLA_SETTINGS_FILE"), program.SettingsFile());
    environment.insert(QStringLiteral("MARJOLA_LOG_DIR"), program.LogFolder());
    environment.insert(QStringLiteral("MARJOLA_STATE_DIR"), program.StateFolder());
    environment.insert(QStringLiteral("MARJOLA_CONTROL_SOCKET"), program.ControlSocket());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess desktop;
    desktop.setProcessEnvironment(environment);
    desktop.start(QCoreApplication::applicationDirPath() +
                  QStringLiteral("/marjola-printing-server"));
    QVERIFY(desktop.waitForStarted());
    QByteArray errors;
    QTRY_VERIFY_WITH_TIMEOUT(
        (errors += desktop.readAllStandardError()).contains(" - Printing Server Launched\n"),
        60000);
    desktop.kill();
    desktop.waitForFinished(30000);
    QVERIFY(program.LogLines().contains(QStringLiteral("Printing Server Launched")));
  }

  void aServiceThatCannotStartIsNeverReported() {
    TNotifySocket socket;
    QVERIFY(socket.Bound);
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    db->Exec(QStringLiteral("delete from POSGeneralSettings;"));
    THeadlessProgram program(db->Target());
    StartUnderServiceManager(program, socket);
    QVERIFY(program.Process.waitForFinished(30000));
    QCOMPARE(program.Process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.Process.exitCode(), 1);
    QVERIFY(program.LogLines().contains(QStringLiteral("Could Not Start Printing Server")));
    QVERIFY(!socket.Read().contains(QStringLiteral("READY=1")));
  }

  // Started by systemd with standard error on the journal: every line carries its priority and no
  // time of its own; a station's name from the database cannot break a line, neither there nor in
  // the day's file.
  void journalLinesCarryPrioritiesAndOutsideTextStaysOnOneLine() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    db->Exec(
        QStringLiteral("update KitchenStations set Station_Name = 'Gr' || char(10) || "
                       "'09:00:00 am - forged' || char(0) || 'x' where Station_Name = "
                       "'Grill';"));
    THeadlessProgram program(db->Target());
    // Bar's printer fails: its folder's name is taken by a file.
    QFile blocker(program.TicketFolder() + QStringLiteral("/Bar"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString journal = program.Folder.filePath(QStringLiteral("journal.txt"));
    QFile stream(journal);
    QVERIFY(stream.open(QIODevice::WriteOnly));
    stream.close();
    struct stat info {};
    QVERIFY(::stat(QFile::encodeName(journal).constData(), &info) == 0);
    program.Process.setStandardErrorFile(journal);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MARJOLA_SETTINGS_FILE"), program.SettingsFile());
    environment.insert(QStringLiteral("MARJOLA_LOG_DIR"), program.LogFolder());
    environment.insert(QStringLiteral("MARJOLA_STATE_DIR"), program.StateFolder());
    environment.insert(QStringLiteral("MARJOLA_CONTROL_SOCKET"), program.ControlSocket());
    environment.insert(QStringLiteral("JOURNAL_STREAM"),
                       QStringLiteral("%1:%2").arg(quint64(info.st_dev)).arg(quint64(info.st_ino)));
    program.Process.setProcessEnvironment(environment);
    program.Process.start(
        QCoreApplication::applicationDirPath() + QStringLiteral("/marjola-printing-server"),
        {QStringLiteral("--headless"), QStringLiteral("--tick-ms"), QStringLiteral("20"),
         QStringLiteral("--exit-when-idle")});
    QVERIFY(program.Process.waitForFinished(60000));
    QCOMPARE(program.Process.exitCode(), 0);

    QFile written(journal);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QStringList lines =
        QString::fromUtf8(written.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    static const QRegularExpression priority(QStringLiteral("^<[346]>"));
    for (const QString& line : lines) QVERIFY2(priority.match(line).hasMatch(), qPrintable(line));
    const QString escaped = QStringLiteral("Gr\\n09:00:00 am - forged\\x00x");
    QVERIFY(lines.contains(QStringLiteral("<6>Printing Order #1001 Using Printer: ") + escaped));
    QVERIFY(lines.contains(QStringLiteral("<6>Trying to Start Printing Server")));
    QVERIFY2(std::any_of(lines.cbegin(), lines.cend(),
                         [](const QString& line) {
                           return line.startsWith(QLatin1String("<3>")) &&
                                  line.contains(QLatin1String("Bar"));
                         }),
             qPrintable(lines.join(QLatin1Char('\n'))));
    // The day's file keeps its times, and the name on the line it belongs to.
    const QStringList log = program.LogLines();
    QVERIFY(log.contains(QStringLiteral("Printing Order #1001 Using Printer: ") + escaped));
    QVERIFY(!log.contains(QStringLiteral("forged")));
    QCOMPARE(log.filter(QStringLiteral("forged")).size(),
             log.filter(QStringLiteral("Gr\\n09:00:00 am - forged\\x00x")).size());
  }

  // The package's settings file as installed (every value commented out), an empty one, one that
  // is no text, one without the database: the service says what is missing and ends at once with
  // EX_CONFIG, without a connection to anything (the unit does not restart it then).
  void anUnconfiguredServiceEndsWithoutTouchingTheNetwork_data() {
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QString>("missing");
    QFile example(QStringLiteral(MARJOLA_SOURCE_DIR "/packaging/settings.ini.example"));
    QVERIFY(example.open(QIODevice::ReadOnly));
    QTest::newRow("the package's example")
        << example.readAll()
        << QStringLiteral(
               "sets no Customer_ID, Restaurant_ID, Outlet_ID under [\\Software\\"
               "Kelvane Solutions\\Marjola RMS\\Printing Server] and no Source under "
               "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Database]");
    QTest::newRow("empty") << QByteArray() << QStringLiteral("sets no Customer_ID");
    QTest::newRow("not text") << QByteArray("\xff\xfe\x00\x01[\x80]\n\x00\x00=\xc3\n", 13)
                              << QStringLiteral("sets no Customer_ID");
    QTest::newRow("no database source")
        << QByteArray(
               "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server]\nCustomer_ID=1\n"
               "Restaurant_ID=1\nOutlet_ID=1\n")
        << QStringLiteral(
               "sets no Source under [\\Software\\Kelvane Solutions\\Marjola RMS\\"
               "Printing Server\\Database]. It neither connects");
    QTest::newRow("larger than 1 MB")
        << QByteArray("[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server]\n") +
               QByteArray(2 * 1024 * 1024, '#')
        << QStringLiteral("it is larger than 1 MB");
  }
  void anUnconfiguredServiceEndsWithoutTouchingTheNetwork() {
    QFETCH(QByteArray, settings);
    QFETCH(QString, missing);
    QTemporaryDir dir;
    const QString settingsFile = dir.filePath(QStringLiteral("settings.ini"));
    QFile file(settingsFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(settings);
    file.close();
    TNotifySocket socket;
    QVERIFY(socket.Bound);

    // As the unit starts it, with the notify socket; strace sees every connection it tries.
    const QString trace = dir.filePath(QStringLiteral("connect.trace"));
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    QStringList command{
        QCoreApplication::applicationDirPath() + QStringLiteral("/marjola-printing-server"),
        QStringLiteral("--headless")};
    if (!strace.isEmpty()) {
      command = QStringList{strace,
                            QStringLiteral("-f"),
                            QStringLiteral("-qq"),
                            QStringLiteral("-e"),
                            QStringLiteral("trace=connect,sendto"),
                            QStringLiteral("-o"),
                            trace} +
                command;
    }
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MARJOLA_SETTINGS_FILE"), settingsFile);
    environment.insert(QStringLiteral("MARJOLA_LOG_DIR"), dir.filePath(QStringLiteral("logs")));
    environment.insert(QStringLiteral("MARJOLA_STATE_DIR"), dir.filePath(QStringLiteral("state")));
    environment.insert(QStringLiteral("MARJOLA_MONITORING_LISTEN"), QStringLiteral("127.0.0.1:0"));
    environment.insert(QStringLiteral("NOTIFY_SOCKET"), socket.Name);
    process.setProcessEnvironment(environment);
    QElapsedTimer elapsed;
    elapsed.start();
    process.start(command.takeFirst(), command);
    QVERIFY(process.waitForFinished(30000));
    const qint64 took = elapsed.elapsed();
    QCOMPARE(process.exitCode(), 78);
    const QString error = QString::fromLocal8Bit(process.readAllStandardError());
    QVERIFY2(error.contains(missing), qPrintable(error));
    QVERIFY2(!error.contains(QStringLiteral("Trying to Connect")), qPrintable(error));
    QVERIFY(socket.Read().isEmpty());
    if (strace.isEmpty()) {
      qWarning("strace is not installed: the absence of connections was not traced");
    } else {
      QFile traced(trace);
      QVERIFY(traced.open(QIODevice::ReadOnly));
      const QString calls = QString::fromUtf8(traced.readAll());
      QVERIFY2(!calls.contains(QStringLiteral("AF_INET")), qPrintable(calls));
    }
    // It ends at once, without waiting for anything. The one-second figure is checked on the
    // package's optimised program (tools/check-package.sh); this build starts under sanitizers
    // and a tracer on a machine that may be busy, so it is given more.
    QVERIFY2(took < 5000, qPrintable(QStringLiteral("%1 ms").arg(took)));
  }

  void versionIsPrintedWithoutStarting() {
    QProcess process;
    process.start(
        QCoreApplication::applicationDirPath() + QStringLiteral("/marjola-printing-server"),
        {QStringLiteral("--version")});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()),
             QStringLiteral("Marjola Printing Server %1.%2.%3.%4\n")
                 .arg(MARJOLA_VERSION_MAJOR)
                 .arg(MARJOLA_VERSION_MINOR)
                 .arg(MARJOLA_VERSION_PATCH)
                 .arg(MARJOLA_VERSION_BUILD));
  }
};

QTEST_GUILESS_MAIN(TServiceNotifyTest)
#include "tst_servicenotify.moc"
