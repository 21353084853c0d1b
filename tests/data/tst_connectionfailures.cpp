// The shared connection against servers that do not answer: a login that hangs gives up after the
// configured time-out with the connection's error line, a statement whose server process stopped
// gives up after the command time-out, and closing after a failed open completes instead of
// raising the open's old error (so Stop always reaches its last line).
#include <QElapsedTimer>
#include <QTcpServer>
#include <QtTest>
#include <csignal>

#include "core/Errors.h"
#include "core/LogSink.h"
#include "data/AdoConnection.h"
#include "data/DbConnectionControl.h"
#include "data/SqlStatement.h"
#include "support/TestDatabase.h"

namespace {

class TLines final : public ILogSink {
 public:
  void WriteToLogFile(const QString& msg) override { Lines << msg; }
  void AddScreenLine(const QString&) override {}
  QStringList Lines;
};

}  // namespace

class TConnectionFailuresTest : public QObject {
  Q_OBJECT

 private slots:
  void aLoginThatHangsGivesUpAfterItsTimeOut() {
    // Accepts the connection (the kernel does) and never says a word.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress(QStringLiteral("127.0.0.1"))));
    TAdoConnection connection;
    TDbTarget target;
    target.Driver = QStringLiteral("FreeTDS");
    target.Source = QStringLiteral("127.0.0.1,%1").arg(silent.serverPort());
    target.Catalog = QStringLiteral("MarjolaLocal");
    target.UserName = QStringLiteral("sa");
    target.LoginTimeoutSeconds = 2;
    connection.SetTarget(target);
    TLines log;
    TDbConnectionControl control(connection, log);

    QElapsedTimer timer;
    timer.start();
    QVERIFY(!control.isConnectDBServer());
    // The time-out, not the driver's own minutes.
    QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(log.Lines.size(), 1);
    QVERIFY2(log.Lines.first().startsWith(QStringLiteral("General Database Connection Error \r\n")),
             qPrintable(log.Lines.first()));

    // Closing after the failed open writes its line and raises nothing.
    control.DisconnectDatabaseServer();
    QCOMPARE(log.Lines.last(), QStringLiteral("Database Disconnected"));
    QVERIFY(!connection.Connected());
  }

  void aStatementOnAStoppedServerProcessGivesUpAfterTheCommandTimeOut() {
    MARJOLA_REQUIRE_POSTGRES();
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Postgres, false);
    TDbTarget target = db->Target();
    target.CommandTimeoutSeconds = 1;
    TAdoConnection connection;
    connection.SetTarget(target);
    connection.Open();
    TSqlStatement backend(connection, QStringLiteral("BackendQ"),
                          {QStringLiteral("Select pg_backend_pid() As Backend")}, {},
                          {{QStringLiteral("Backend"), TColumnType::Int}});
    backend.Open();
    const pid_t serverProcess = backend.AsInteger(QStringLiteral("Backend"));

    // Stopped, the server's process neither answers nor ends the statement by its own time-out,
    // while its host's kernel keeps the connection up.
    if (::kill(serverProcess, SIGSTOP) != 0)
      QSKIP("This user may not signal the server's processes");
    const auto resume = qScopeGuard([serverProcess] { ::kill(serverProcess, SIGCONT); });
    TSqlStatement read(connection, QStringLiteral("ReadQ"), {QStringLiteral("Select 1 As One")}, {},
                       {{QStringLiteral("One"), TColumnType::Int}});
    QElapsedTimer timer;
    timer.start();
    QString message;
    try {
      read.Open();
    } catch (const EDatabaseError& error) {
      message = QString::fromUtf8(error.what());
    }
    QCOMPARE(message, QStringLiteral("The database server did not answer within 3 seconds; the "
                                     "connection was closed"));
    // The watchdog's limit, not the driver's endless wait.
    QVERIFY2(timer.elapsed() < 30000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!connection.Ping());

    // The cut connection closes without a word and a new one reaches the server's other
    // processes.
    connection.Close();
    connection.Open();
    QVERIFY(connection.Ping());
    read.Open();
    QCOMPARE(read.AsInteger(QStringLiteral("One")), 1);
  }
};

QTEST_GUILESS_MAIN(TConnectionFailuresTest)
#include "tst_connectionfailures.moc"
