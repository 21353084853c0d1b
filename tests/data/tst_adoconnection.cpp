// What the shared connection lets through of a driver's message when a login fails: a server that
// quotes the password back, through the real ODBC driver, must not get it into the message, and
// the rest of the message must stay as the server wrote it.
#include <QtTest>

#include <QDir>
#include <QTemporaryDir>

#include "core/Errors.h"
#include "data/AdoConnection.h"
#include "support/ScriptServer.h"

namespace {

const QString KDriver = QStringLiteral("PostgreSQL Unicode");

bool DriverInstalled() {
  QFile registrations(QStringLiteral("/etc/odbcinst.ini"));
  return registrations.open(QIODevice::ReadOnly) &&
         registrations.readAll().contains(("[" + KDriver + "]").toUtf8());
}

}  // namespace

class TAdoConnectionTest : public QObject {
  Q_OBJECT

 private:
  TScriptServer FServer;
  QString FSource;

  // The message of a login to the echoing server with this password.
  QString RefusalFor(const QString& password) {
    TDbTarget target;
    target.Driver = KDriver;
    target.Source = FSource;
    target.Catalog = QStringLiteral("MarjolaLocal");
    target.UserName = QStringLiteral("sa");
    target.Password = password;
    target.LoginTimeoutSeconds = 10;
    TAdoConnection connection;
    connection.SetTarget(target);
    try {
      connection.Open();
    } catch (const EDatabaseError& error) {
      return QString::fromUtf8(error.what());
    }
    return QStringLiteral("<the login did not fail>");
  }

 private slots:
  void initTestCase() {
    if (!DriverInstalled()) QSKIP("psqlODBC is not registered with unixODBC");
    const QString failure =
        FServer.Start(QStringLiteral(MARJOLA_ECHO_PASSWORD_SERVER), {}, QStringLiteral("PORT"));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    FSource = QStringLiteral("127.0.0.1,") + FServer.Words().value(1);
  }

  void passwordIsMaskedOnlyWhereItStandsWhole_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("shown");
    const QString mark = QStringLiteral("********");
    QTest::newRow("long") << "Adm1n-Test-Pass" << mark;
    QTest::newRow("one digit") << "1" << mark;
    QTest::newRow("part of the port") << "433" << mark;
    QTest::newRow("part of a word") << "ass" << mark;
    QTest::newRow("pattern characters") << "p.s$(x)*" << mark;
    // The password is the user name: both are quoted whole, so both go.
    QTest::newRow("same as the user") << "sa" << mark;
  }
  void passwordIsMaskedOnlyWhereItStandsWhole() {
    QFETCH(QString, password);
    QFETCH(QString, shown);
    const QString user = password == QLatin1String("sa") ? shown : QStringLiteral("sa");
    const QString message = RefusalFor(password);
    const QString expected =
        QStringLiteral("password \"%1\" refused for user \"%2\" on port 1433").arg(shown, user);
    QVERIFY2(message.contains(expected), qPrintable(message));
    QVERIFY2(!message.contains(QLatin1Char('"') + password + QLatin1Char('"')),
             qPrintable(message));
  }
};

QTEST_GUILESS_MAIN(TAdoConnectionTest)
#include "tst_adoconnection.moc"
