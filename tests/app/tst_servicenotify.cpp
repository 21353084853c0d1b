// The headless program under a service manager: the test plays systemd's side of the notify
// protocol (a unix datagram socket named by NOTIFY_SOCKET) and reads standard error as the
// journal would.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <QtTest>
#include <csignal>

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
                              const QStringList& extraArguments = {}) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("MARJOLA_SETTINGS_FILE"), program.SettingsFile());
  environment.insert(QStringLiteral("MARJOLA_LOG_DIR"), program.LogFolder());
  environment.insert(QStringLiteral("MARJOLA_STATE_DIR"), program.StateFolder());
  environment.insert(QStringLiteral("NOTIFY_SOCKET"), socket.Name);
  environment.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("60000000"));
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
