/*
 * Builds a throwaway PostgreSQL cluster in a temporary folder by running the server's own
 * command-line tools, then lets a test start, stop and query it. The constructor writes the
 * password file, picks a port and runs initdb, and Ready reports whether that worked. Start and
 * Stop drive pg_ctl on the same data folder, and every tool call goes through Run, which as root
 * switches to the postgres user. Exec opens a short-lived ODBC connection per call, and
 * CreateRestaurant uses it to load the schema and seed fixtures.
 */
#include "support/PrivateCluster.h"

#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>

#include "support/TestDatabase.h"

namespace {

// True only when the program exits normally with code 0 within 60 s; a program that cannot start
// also gives false. As root with asPostgres, runuser runs it as the postgres user instead.
bool Run(const QString& program, const QStringList& arguments, bool asPostgres = false) {
  QProcess process;
  if (asPostgres && ::geteuid() == 0) {
    process.start(QStringLiteral("runuser"),
                  QStringList{QStringLiteral("-u"), QStringLiteral("postgres"),
                              QStringLiteral("--"), program} +
                      arguments);
  } else {
    process.start(program, arguments);
  }
  return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
         process.exitCode() == 0;
}

}  // namespace

TPrivateCluster::TPrivateCluster(QString address, quint16 port, QString user, QString password)
    : FAddress(std::move(address)),
      FPort(port),
      FUser(std::move(user)),
      FPassword(std::move(password)),
      FBin(QFileInfo(qEnvironmentVariable("MARJOLA_TEST_PG_CTL")).absolutePath()) {
  // The server's user must enter the folder to reach its data and the password file.
  QFile::setPermissions(FDir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                         QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                         QFileDevice::ExeOther);
  // initdb reads the superuser's password from the first line of this file, hence the newline
  // after it.
  QFile passwordFile(FDir.filePath(QStringLiteral("pw")));
  passwordFile.open(QIODevice::WriteOnly);
  passwordFile.write(FPassword.toUtf8() + '\n');
  passwordFile.close();
  passwordFile.setPermissions(QFileDevice::ReadOwner | QFileDevice::ReadOther);
  if (::geteuid() == 0) Run(QStringLiteral("chown"), {QStringLiteral("postgres"), FDir.path()});
  // For port 0 a QTcpServer binds a free port of the address and releases it when the probe goes
  // out of scope; that number is then handed to the server.
  if (FPort == 0) {
    QTcpServer probe;
    if (probe.listen(QHostAddress(FAddress))) FPort = probe.serverPort();
  }
  FReady = FPort != 0 && Run(FBin + QStringLiteral("/initdb"),
                             {QStringLiteral("-D"), DataDir(), QStringLiteral("-U"), FUser,
                              QStringLiteral("--pwfile=") + passwordFile.fileName(),
                              QStringLiteral("--auth=scram-sha-256"), QStringLiteral("-E"),
                              QStringLiteral("UTF8"), QStringLiteral("--locale=C.UTF-8")},
                             true);
}

TPrivateCluster::~TPrivateCluster() {
  Stop();
}

QString TPrivateCluster::DataDir() const {
  return FDir.filePath(QStringLiteral("data"));
}

bool TPrivateCluster::Start() {
  // -w makes pg_ctl wait until the server accepts connections, -k puts its socket in the temporary
  // folder, and fsync=off spares the disk.
  return Run(
      FBin + QStringLiteral("/pg_ctl"),
      {QStringLiteral("-D"), DataDir(), QStringLiteral("-l"),
       FDir.filePath(QStringLiteral("server.log")), QStringLiteral("-w"), QStringLiteral("-o"),
       QStringLiteral("-c listen_addresses=%1 -p %2 -k %3 -c fsync=off")
           .arg(FAddress)
           .arg(FPort)
           .arg(FDir.path()),
       QStringLiteral("start")},
      true);
}

bool TPrivateCluster::Stop() {
  return Run(FBin + QStringLiteral("/pg_ctl"),
             {QStringLiteral("-D"), DataDir(), QStringLiteral("-m"), QStringLiteral("immediate"),
              QStringLiteral("stop")},
             true);
}

TDbTarget TPrivateCluster::Target(const QString& catalog) const {
  TDbTarget target;
  target.Driver = qEnvironmentVariable("MARJOLA_TEST_PG_DRIVER");
  // The default port needs no mention; the LAN search looks for servers there.
  target.Source = FPort == 1433 ? FAddress : QStringLiteral("%1,%2").arg(FAddress).arg(FPort);
  target.Catalog = catalog;
  target.UserName = FUser;
  target.Password = FPassword;
  return target;
}

bool TPrivateCluster::CreateRestaurant() {
  QStringList script;
  for (const QString& name : {QStringLiteral("schema_postgres.sql"), QStringLiteral("seed.sql")}) {
    QFile file(FixturePath(name));
    file.open(QIODevice::ReadOnly);
    script += SplitSqlScript(QString::fromUtf8(file.readAll()));
  }
  // The database is first created from the maintenance catalog "postgres", then the statements of
  // both fixture files run in it in order.
  return Exec(QStringLiteral("postgres"), {QStringLiteral("create database restaurant")}) &&
         Exec(QStringLiteral("restaurant"), script);
}

bool TPrivateCluster::Exec(const QString& catalog, const QStringList& statements) const {
  const QString name = QStringLiteral("private-cluster");
  bool done = true;
  {
    // The handle lives only in this block so no copy of it remains when removeDatabase runs; once
    // done is false, the remaining statements are skipped.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), name);
    db.setDatabaseName(BuildOdbcConnectionString(Target(catalog)));
    done = db.open();
    if (!done) qWarning("%s", qPrintable(db.lastError().text()));
    for (const QString& statement : statements) {
      QSqlQuery query(db);
      if (done && !query.exec(statement)) {
        qWarning("%s", qPrintable(query.lastError().text()));
        done = false;
      }
    }
  }
  QSqlDatabase::removeDatabase(name);
  return done;
}
