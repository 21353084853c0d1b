// One desktop program per user: a second start is turned away with the message while the first
// runs on, and the lock of a killed instance does not block the next start.
#include <QDirIterator>
#include <QProcess>
#include <QtTest>
#include <csignal>

#include "GuiFixture.h"
#include "app/gui/SingleInstance.h"

namespace {

// Every line of the log folder's files.
QString AllLogText(const QString& folder) {
  QString text;
  QDirIterator files(folder, {QStringLiteral("Log_*.txt")}, QDir::Files);
  while (files.hasNext()) {
    QFile file(files.next());
    if (file.open(QIODevice::ReadOnly)) text += QString::fromUtf8(file.readAll());
  }
  return text;
}

}  // namespace

class TSingleInstanceTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { TMessageBox::SetAnswering(true); }

  void aSecondStartIsTurnedAwayAndAKilledInstanceLeavesNoBlock() {
    TGuiFolder folder;
    folder.WriteSettings(TGuiFolder::LoopbackApiSettings());
    QTemporaryDir runtime;
    const QString lockPath =
        runtime.filePath(QStringLiteral("Marjola Enterprise Printing Server.lock"));

    QProcess first;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("MARJOLA_SETTINGS_FILE"), folder.SettingsFile());
    env.insert(QStringLiteral("MARJOLA_LOG_DIR"), folder.LogFolder());
    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(QStringLiteral(MARJOLA_PROGRAM), {});
    QVERIFY(first.waitForStarted());
    // The window has been shown once its first showing has logged the version check.
    QTRY_VERIFY_WITH_TIMEOUT(
        AllLogText(folder.LogFolder()).contains(QStringLiteral("Checking for new version")), 60000);
    QVERIFY(QFile::exists(lockPath));

    TSingleInstanceLock second(lockPath);
    QVERIFY(!AcquireSingleInstance(second));
    QCOMPARE(TMessageBox::Shown().size(), 1);
    const TMessageBox::TShown shown = TMessageBox::Shown().first();
    QCOMPARE(shown.Title, QStringLiteral("Application already running"));
    QCOMPARE(shown.Text, QStringLiteral("Marjola Printing Server is already running."));
    QCOMPARE(shown.Icon, QMessageBox::Critical);
    QCOMPARE(first.state(), QProcess::Running);
    QCOMPARE(AllLogText(folder.LogFolder()).count(QStringLiteral("Printing Server Launched")), 1);

    // Killed, the first instance leaves its lock file behind; the next start takes it over.
    first.kill();
    QVERIFY(first.waitForFinished());
    QVERIFY(QFile::exists(lockPath));
    TSingleInstanceLock next(lockPath);
    QCOMPARE(next.TryAcquire(), TSingleInstanceLock::TResult::Acquired);
  }
};

QTEST_MAIN(TSingleInstanceTest)
#include "tst_singleinstance.moc"
