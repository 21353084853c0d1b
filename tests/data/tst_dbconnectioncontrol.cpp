// Opening and closing the shared connection with its log lines, against the embedded database and
// a real server reached through ODBC (PostgreSQL standing in for SQL Server), with the login
// coming from the settings file as in the running program.
#include <QtTest>

#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>

#include "core/LogSink.h"
#include "data/DataUnit1.h"
#include "data/DbConnectionControl.h"
#include "data/Registry.h"
#include "support/TestDatabase.h"

namespace {

// Keeps only the lines meant for the log file and drops screen lines, so tests compare exactly
// what reaches the log file.
class TRecordingLog : public ILogSink {
 public:
  QStringList Lines;
  void WriteToLogFile(const QString& msg) override { Lines << msg; }
  void AddScreenLine(const QString&) override {}
};

// Collects the first argument of each BusyChanged emission, in emission order.
QList<bool> BusyStates(const QSignalSpy& spy) {
  QList<bool> states;
  for (const QList<QVariant>& arguments : spy) states << arguments.at(0).toBool();
  return states;
}

// The message part of a connection error line, after checking its first line.
QString MessageAfter(const QString& line, const QString& prefix) {
  if (!line.startsWith(prefix))
    return QStringLiteral("<line does not start with the prefix: %1>").arg(line);
  return line.mid(prefix.size());
}

// The blank before the CR LF is part of the prefix and must match exactly.
const QString KGeneralError = QStringLiteral("General Database Connection Error \r\n");

}  // namespace

class TDbConnectionControlTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> FDir;
  std::unique_ptr<TSettingsStore> FStore;
  std::unique_ptr<TTestDatabase> FDb;
  // Remembered so that cleanup can drop the role even when the test fails partway.
  QString FRole;

  // Writes all five login values under the Database key, so DataModuleCreate reads the login the
  // way the running program does.
  void StoreLogin(const TDbTarget& target) {
    TRegistry registry(*FStore);
    QVERIFY(registry.OpenKey(QString::fromLatin1(KDatabaseKey), true));
    registry.WriteString(QStringLiteral("Driver"), target.Driver);
    registry.WriteString(QStringLiteral("Source"), target.Source);
    registry.WriteString(QStringLiteral("Catalog"), target.Catalog);
    registry.WriteString(QStringLiteral("UserName"), target.UserName);
    registry.WriteString(QStringLiteral("Password"), target.Password);
  }

  // A PostgreSQL login role of this test's own, with the given password.
  TDbTarget CreateLogin(const QString& password) {
    // The role name includes the process id so that concurrent runs do not collide. Dropping it
    // first clears any role left over from an interrupted run.
    FDb = TTestDatabase::Create(TTestDatabase::TKind::Postgres, false);
    FRole = QStringLiteral("marjola_login_%1").arg(QCoreApplication::applicationPid());
    FDb->Exec(QStringLiteral("drop role if exists %1").arg(FRole));
    // Single quotes in the password are doubled for the SQL literal. The role name needs no
    // quoting, since it is built only from letters, digits and '_'.
    FDb->Exec(QStringLiteral("create role %1 login password '%2'")
                  .arg(FRole, QString(password).replace(QLatin1Char('\''), QStringLiteral("''"))));
    TDbTarget target = FDb->Target();
    target.UserName = FRole;
    target.Password = password;
    return target;
  }

 private slots:
  void init() {
    FDir = std::make_unique<QTemporaryDir>();
    FStore = std::make_unique<TSettingsStore>(FDir->filePath(QStringLiteral("settings.ini")));
  }

  // Runs after every test function, including failed ones, so the role never outlives its test.
  void cleanup() {
    if (FDb && !FRole.isEmpty()) FDb->Exec(QStringLiteral("drop role if exists %1").arg(FRole));
    FRole.clear();
    FDb.reset();
  }

  // Two opens in a row each give a busy true/false pair, even though the second finds the
  // connection already open. Opening logs nothing, while each disconnect logs a line, even when
  // the connection is already closed.
  void openAndCloseWriteOnlyTheirLines() {
    FDb = TTestDatabase::Create(TTestDatabase::TKind::Sqlite, false);
    StoreLogin(FDb->Target());
    TDataModule1 module(*FStore);
    module.DataModuleCreate();
    TRecordingLog log;
    TDbConnectionControl control(module.ADOConnection1, log);
    QSignalSpy busy(&control, &TDbConnectionControl::BusyChanged);

    QVERIFY(control.isConnectDBServer());
    QVERIFY(control.isConnectDBServer());
    QVERIFY(module.ADOConnection1.Connected());
    QCOMPARE(log.Lines, QStringList());
    QCOMPARE(BusyStates(busy), QList<bool>({true, false, true, false}));

    control.DisconnectDatabaseServer();
    QVERIFY(!module.ADOConnection1.Connected());
    control.DisconnectDatabaseServer();
    QCOMPARE(log.Lines, QStringList({"Database Disconnected", "Database Disconnected"}));
  }

  void failedOpenLogsOneLineByErrorKind_data() {
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("prefix");
    // No driver configured: the connection components themselves cannot work.
    QTest::newRow("components") << ""
                                << "127.0.0.1"
                                << "ADO Database Connection Error\r\n";
    // The embedded database's file is missing: an ordinary failed connection.
    QTest::newRow("data access") << "SQLite"
                                 << "/nonexistent/marjola/restaurant.db"
                                 << "General Database Connection Error \r\n";
    // A file that is there but holds no database (written by the test).
    QTest::newRow("not a database") << "SQLite"
                                    << "notes.db"
                                    << "General Database Connection Error \r\n";
  }
  void failedOpenLogsOneLineByErrorKind() {
    QFETCH(QString, driver);
    QFETCH(QString, source);
    QFETCH(QString, prefix);
    // A relative source names a file the test fills with plain text in its temporary folder. The
    // row's source is then replaced by that file's full path.
    if (QFileInfo(source).isRelative()) {
      QFile text(FDir->filePath(source));
      QVERIFY(text.open(QIODevice::WriteOnly));
      text.write(QByteArray("These are the kitchen's notes, not its database.\n").repeated(100));
      source = text.fileName();
    }
    TDataModule1 module(*FStore);
    module.DataModuleCreate();
    // The driver is set on the module's field before the source update. Each row's expected error
    // kind depends on both values reaching the connection.
    module.SQL_Driver = driver;
    module.UpdateDatabaseSource(source);
    TRecordingLog log;
    TDbConnectionControl control(module.ADOConnection1, log);
    QSignalSpy busy(&control, &TDbConnectionControl::BusyChanged);

    QVERIFY(!control.isConnectDBServer());
    QVERIFY(!module.ADOConnection1.Connected());
    QCOMPARE(log.Lines.size(), 1);
    // The text after the prefix must be non-empty, and the second check rules out the mismatch
    // sentinel.
    QVERIFY(!MessageAfter(log.Lines.at(0), prefix).trimmed().isEmpty());
    QVERIFY(!MessageAfter(log.Lines.at(0), prefix).startsWith(QLatin1Char('<')));
    // A failed open still makes exactly one busy cycle.
    QCOMPARE(BusyStates(busy), QList<bool>({true, false}));
  }

  void wrongPasswordLogsTheServersMessage() {
    MARJOLA_REQUIRE_POSTGRES();
    TDbTarget login = CreateLogin(QStringLiteral("Right-Pass-42"));
    login.Password = QStringLiteral("Wrong-Pass-42");
    StoreLogin(login);
    TDataModule1 module(*FStore);
    module.DataModuleCreate();
    TRecordingLog log;
    TDbConnectionControl control(module.ADOConnection1, log);

    QVERIFY(!control.isConnectDBServer());
    QCOMPARE(log.Lines.size(), 1);
    const QString message = MessageAfter(log.Lines.at(0), KGeneralError);
    QVERIFY2(message.contains(QStringLiteral("password authentication failed")),
             qPrintable(message));
    // The log line must not contain the password, whether right or wrong.
    QVERIFY(!log.Lines.at(0).contains(login.Password));
  }

  void passwordWithSeparatorsConnectsOnlyWhenRight_data() {
    QTest::addColumn<QString>("password");
    // Each row tries a different escape: ';' followed by an attribute that would switch the
    // database, braces and both quote kinds, and edge blanks that trimming would drop.
    QTest::newRow("semicolon") << "Pa;ss;Database=postgres";
    QTest::newRow("braces and quotes") << "}{Pa'ss\";x}}";
    QTest::newRow("edge blanks") << " Pa ss ";
  }
  void passwordWithSeparatorsConnectsOnlyWhenRight() {
    MARJOLA_REQUIRE_POSTGRES();
    QFETCH(QString, password);
    TDbTarget login = CreateLogin(password);
    StoreLogin(login);
    TDataModule1 module(*FStore);
    module.DataModuleCreate();
    TRecordingLog log;
    TDbConnectionControl control(module.ADOConnection1, log);

    QVERIFY2(control.isConnectDBServer(), qPrintable(log.Lines.join(QLatin1Char('\n'))));
    // Logged in as the role, to the configured database: nothing in the password was taken as
    // another attribute.
    QSqlQuery who(QStringLiteral("select current_user, current_database()"),
                  module.ADOConnection1.Database());
    QVERIFY(who.next());
    QCOMPARE(who.value(0).toString(), FRole);
    QCOMPARE(who.value(1).toString(), FDb->Target().Catalog);
    // Releases the result set before the connection is closed.
    who.finish();
    control.DisconnectDatabaseServer();
    log.Lines.clear();

    // The same text with one character changed must be refused, not read as other attributes.
    TRegistry registry(*FStore);
    // Opened without create, since StoreLogin has already made the key.
    QVERIFY(registry.OpenKey(QString::fromLatin1(KDatabaseKey), false));
    // Every row's password contains 'P', so this always yields a different password of the same
    // shape.
    const QString wrong = QString(password).replace(QLatin1Char('P'), QLatin1Char('Q'));
    registry.WriteString(QStringLiteral("Password"), wrong);
    // The reload closes the open connection and takes the new password for the next open.
    module.ReloadDatabaseConfiguration();
    QVERIFY(!control.isConnectDBServer());
    QCOMPARE(log.Lines.size(), 1);
    const QString message = MessageAfter(log.Lines.at(0), KGeneralError);
    QVERIFY2(message.contains(QStringLiteral("password authentication failed")),
             qPrintable(message));
    QVERIFY(!log.Lines.at(0).contains(wrong));
  }

  void newSourceTakesEffectAtTheNextOpen() {
    MARJOLA_REQUIRE_POSTGRES();
    const TDbTarget login = CreateLogin(QStringLiteral("Heal-Me-7"));
    StoreLogin(login);
    TDataModule1 module(*FStore);
    module.DataModuleCreate();
    TRecordingLog log;
    TDbConnectionControl control(module.ADOConnection1, log);
    QVERIFY(control.isConnectDBServer());

    // Nothing listens on port 1 of the test server's address.
    const QString deadSource = qEnvironmentVariable("MARJOLA_TEST_PG_HOST") + QStringLiteral(",1");
    // The comma form sets port 1. The source update itself must close the connection that was
    // open.
    module.UpdateDatabaseSource(deadSource);
    QVERIFY(!module.ADOConnection1.Connected());
    QVERIFY(!control.isConnectDBServer());
    QCOMPARE(log.Lines.size(), 1);
    QVERIFY(log.Lines.at(0).startsWith(KGeneralError));

    // Restoring the stored source makes the next open succeed again; the catalog and user were
    // never touched by either source change.
    module.UpdateDatabaseSource(login.Source);
    QVERIFY(control.isConnectDBServer());
    QCOMPARE(module.ADOConnection1.Target().Catalog, login.Catalog);
    QCOMPARE(module.ADOConnection1.Target().UserName, login.UserName);

    TRegistry registry(*FStore);
    QVERIFY(registry.OpenKeyReadOnly(QString::fromLatin1(KDatabaseKey)));
    // The stored source is the restored one, not the unreachable one.
    QCOMPARE(registry.ReadString(QStringLiteral("Source")), login.Source);
    control.DisconnectDatabaseServer();
  }
};

QTEST_GUILESS_MAIN(TDbConnectionControlTest)
#include "tst_dbconnectioncontrol.moc"
