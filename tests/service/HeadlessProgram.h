#pragma once

// Runs the real program with --headless in a folder of its own: a settings file, a log folder and
// a PDF printer folder there, the database wherever the test puts it.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include "data/AdoConnection.h"

// The banner of a copy sent again, as it reads on paper (it may wrap on a printer's columns).
inline const QString KResentBanner = QStringLiteral("RESENT - an earlier copy may be incomplete");

// A ticket as the kitchen finds it: what it is for and whether it carries the banner.
struct TPaperCopy {
  QString Document;
  bool Resent = false;
};

// "order 17" for a kitchen ticket's text, "void" for a void ticket's.
inline QString DocumentOfTicket(const QString& text) {
  static const QRegularExpression seq(QStringLiteral("Order Seq:\\s*(\\d+)"));
  const QRegularExpressionMatch match = seq.match(text);
  return match.hasMatch() ? QStringLiteral("order ") + match.captured(1) : QStringLiteral("void");
}

class THeadlessProgram {
 public:
  explicit THeadlessProgram(const TDbTarget& target, const QString& extraDatabaseLines = {}) {
    QDir(Folder.path()).mkpath(QStringLiteral("tickets"));
    QDir(Folder.path()).mkpath(QStringLiteral("logs"));
    WriteSettings(target, extraDatabaseLines);
  }

  void WriteSettings(const TDbTarget& target, const QString& extraDatabaseLines = {}) {
    // A database that stops answering makes the program search the network for it: never the
    // machine's own subnets, only a loopback address nobody listens on, unless the test names
    // where to search.
    const QString databaseLines =
        extraDatabaseLines.contains(QLatin1String("DiscoverySubnets"))
            ? extraDatabaseLines
            : extraDatabaseLines + QStringLiteral("\nDiscoverySubnets=127.0.0.250/32");
    QFile file(SettingsFile());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QString text =
        QStringLiteral(
            "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing "
            "Server]\nCustomer_ID=1\nRestaurant_ID=1\n"
            "Outlet_ID=1\n\n[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing "
            "Server\\Database]\n"
            "Driver=%1\nSource=%2\nCatalog=%3\nUserName=%4\nPassword=%5\n%6\n"
            "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Printing]\nBackend=PDF\n"
            "PdfFolder=%7\n")
            .arg(target.Driver, target.Source, target.Catalog, target.UserName, target.Password,
                 databaseLines, TicketFolder());
    file.write(text.toUtf8());
  }

  QString SettingsFile() const { return Folder.filePath(QStringLiteral("settings.ini")); }
  QString TicketFolder() const { return Folder.filePath(QStringLiteral("tickets")); }
  QString LogFolder() const { return Folder.filePath(QStringLiteral("logs")); }
  // The print journal's folder: a test's databases reuse order numbers, so every run starts with
  // a journal of its own.
  QString StateFolder() const { return Folder.filePath(QStringLiteral("state")); }
  // Where the running program takes commands; its own, so runs never reach each other.
  QString ControlSocket() const { return Folder.filePath(QStringLiteral("control")); }

  void Start(const QStringList& extraArguments = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MARJOLA_SETTINGS_FILE"), SettingsFile());
    environment.insert(QStringLiteral("MARJOLA_LOG_DIR"), LogFolder());
    environment.insert(QStringLiteral("MARJOLA_STATE_DIR"), StateFolder());
    environment.insert(QStringLiteral("MARJOLA_CONTROL_SOCKET"), ControlSocket());
    Process.setProcessEnvironment(environment);
    Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList command =
        Launcher +
        QStringList{
            QCoreApplication::applicationDirPath() + QStringLiteral("/marjola-printing-server"),
            QStringLiteral("--headless"), QStringLiteral("--tick-ms"), QStringLiteral("20")} +
        extraArguments;
    const QString program = command.takeFirst();
    Process.start(program, command);
    QVERIFY(Process.waitForStarted());
  }

  // Runs the program once to its end with the given arguments (after --headless), with the same
  // folders; answers its exit status and standard output.
  struct TRun {
    int ExitCode = -1;
    QString Output;
  };
  TRun Run(const QStringList& arguments) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MARJOLA_SETTINGS_FILE"), SettingsFile());
    environment.insert(QStringLiteral("MARJOLA_LOG_DIR"), LogFolder());
    environment.insert(QStringLiteral("MARJOLA_STATE_DIR"), StateFolder());
    environment.insert(QStringLiteral("MARJOLA_CONTROL_SOCKET"), ControlSocket());
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(
        QCoreApplication::applicationDirPath() + QStringLiteral("/marjola-printing-server"),
        QStringList{QStringLiteral("--headless")} + arguments);
    TRun run;
    if (!process.waitForFinished(60000)) return run;
    run.ExitCode = process.exitCode();
    run.Output = QString::fromUtf8(process.readAllStandardOutput());
    return run;
  }

  // The log of the run, all days together, without the times.
  QStringList LogLines() const {
    QStringList lines;
    const QDir folder(LogFolder());
    for (const QString& name :
         folder.entryList({QStringLiteral("Log_*.txt")}, QDir::Files, QDir::Name)) {
      QFile file(folder.filePath(name));
      if (!file.open(QIODevice::ReadOnly)) continue;
      for (QString line :
           QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
        static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d [ap]m - "));
        lines << line.remove(time);
      }
    }
    return lines;
  }

  // Tickets printed per station folder.
  QMap<QString, int> TicketsPerStation() const {
    QMap<QString, int> counts;
    const QDir folder(TicketFolder());
    for (const QString& station : folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      counts[station] =
          QDir(folder.filePath(station)).entryList({QStringLiteral("*.pdf")}, QDir::Files).size();
    }
    return counts;
  }

  QTemporaryDir Folder;
  QProcess Process;
  // A program that Start runs the server through (with its arguments), which must exec it.
  QStringList Launcher;
};
