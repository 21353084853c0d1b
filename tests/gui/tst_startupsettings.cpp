// A settings file that exists but cannot be read stops the program before it starts anything:
// which file and why reaches standard error, the day's log and, at the desk, an error box. A
// missing or readable file lets it start.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "app/gui/DesktopProgram.h"
#include "app/gui/MessageDialogs.h"
#include "core/Clock.h"
#include "engine/ActivityLog.h"

namespace {

// Reads every Log_*.txt in the folder, splits on CRLF while dropping empty lines, and strips a
// leading "hh:mm:ss am - " time stamp so lines can be compared without the clock.
QStringList LogLines(const QString& folder) {
  QStringList lines;
  const QDir dir(folder);
  for (const QString& name : dir.entryList({QStringLiteral("Log_*.txt")}, QDir::Files)) {
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::ReadOnly)) continue;
    // Static, so the pattern is built once and shared by every call.
    static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d [ap]m - "));
    for (QString line :
         QString::fromLocal8Bit(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
      lines << line.remove(time);
  }
  return lines;
}

// The exact text expected for an unreadable settings path; the reason is the C library's text for
// EISDIR, the error from opening a directory as a file.
QString FolderMessage(const QString& path) {
  return QStringLiteral(
             "The settings file %1 cannot be read (%2); the printing server does not "
             "start on built-in settings. Make the file readable and start it again.")
      .arg(path, QString::fromLocal8Bit(strerror(EISDIR)));
}

}  // namespace

class TStartupSettingsTest : public QObject {
  Q_OBJECT

 private slots:
  // Reset before each test, because the desktop row counts the boxes shown.
  void init() {
    TMessageBox::SetAnswering(true);
    TMessageBox::ClearShown();
  }

  void unreadableFileStopsEitherMode_data() {
    QTest::addColumn<bool>("desktop");
    QTest::newRow("desktop") << true;
    QTest::newRow("headless") << false;
  }
  void unreadableFileStopsEitherMode() {
    QFETCH(bool, desktop);
    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("settings.ini"));
    // mkpath makes settings.ini a directory, so the path exists but cannot be read as a file.
    QVERIFY(QDir().mkpath(settings));
    // The log lives in the same temporary folder, and EnsureFolder creates it before the check
    // writes to it.
    TActivityLog log(dir.filePath(QStringLiteral("logs")), TSystemClock::Instance());
    log.EnsureFolder();

    // Both modes refuse and log the message once; only the desktop mode also shows a box.
    QVERIFY(!SettingsFileUsable(settings, log, desktop));
    QCOMPARE(LogLines(dir.filePath(QStringLiteral("logs"))), QStringList{FolderMessage(settings)});
    QCOMPARE(TMessageBox::Shown().size(), desktop ? 1 : 0);
    if (desktop) {
      QCOMPARE(TMessageBox::Shown().first().Text, FolderMessage(settings));
      QCOMPARE(TMessageBox::Shown().first().Icon, QMessageBox::Critical);
    }
  }

  void missingOrReadableFileLetsTheProgramStart_data() {
    QTest::addColumn<QByteArray>("contents");
    QTest::newRow("missing") << QByteArray();
    // Any readable file passes; this one holds one section and one key.
    QTest::newRow("readable") << QByteArray("[\\Software]\nx=1\n");
  }
  void missingOrReadableFileLetsTheProgramStart() {
    QFETCH(QByteArray, contents);
    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("settings.ini"));
    // Empty contents write no file, so the "missing" row really has none.
    if (!contents.isEmpty()) {
      QFile file(settings);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(contents);
    }
    TActivityLog log(dir.filePath(QStringLiteral("logs")), TSystemClock::Instance());
    log.EnsureFolder();
    // Neither case writes a log line or shows a box.
    QVERIFY(SettingsFileUsable(settings, log, true));
    QVERIFY(LogLines(dir.filePath(QStringLiteral("logs"))).isEmpty());
    QVERIFY(TMessageBox::Shown().isEmpty());
    // The check does not create a missing file.
    QCOMPARE(QFile::exists(settings), !contents.isEmpty());
  }

  // The real program without windows: it ends with status 78 (not configured), and the log holds
  // that one line, so it neither started the service nor searched for a server.
  void headlessProgramEndsWithoutStarting() {
    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("settings.ini"));
    // The same directory-as-file setup as the unreadable case, now for the real program.
    QVERIFY(QDir().mkpath(settings));
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MARJOLA_SETTINGS_FILE"), settings);
    environment.insert(QStringLiteral("MARJOLA_LOG_DIR"), dir.filePath(QStringLiteral("logs")));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(MARJOLA_PROGRAM),
                  {QStringLiteral("--headless"), QStringLiteral("--exit-when-idle")});
    // Waits up to 60 s for the program to end by itself.
    QVERIFY(program.waitForFinished(60000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 78);
    // The same message reaches standard error.
    QVERIFY(
        QString::fromLocal8Bit(program.readAllStandardError()).contains(FolderMessage(settings)));
    QCOMPARE(LogLines(dir.filePath(QStringLiteral("logs"))), QStringList{FolderMessage(settings)});
  }
};

QTEST_MAIN(TStartupSettingsTest)

#include "tst_startupsettings.moc"
