// The shared connection against servers that do not answer: a login that hangs gives up after the
// configured time-out with the connection's error line, and closing after a failed open completes
// instead of raising the open's old error (so Stop always reaches its last line).
#include <QElapsedTimer>
#include <QTcpServer>
#include <QtTest>

#include "core/LogSink.h"
#include "data/AdoConnection.h"
#include "data/DbConnectionControl.h"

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
};

QTEST_GUILESS_MAIN(TConnectionFailuresTest)
#include "tst_connectionfailures.moc"
