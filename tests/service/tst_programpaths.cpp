// The folders of the program: beside it in a build tree, the standard places when installed,
// systemd's folders under the service manager, and the overrides over all of them.
#include <QtTest>

#include "core/ProgramPaths.h"

// Checks where the program puts its data, log, update and state folders for a given install layout
// and environment. Each row of folders_data gives a layout flag, KEY=VALUE pairs and the four
// expected paths with "<bin>" and "<root>" placeholders. folders lays out a temporary tree to
// match the flag and builds the environment from the pairs. It must call FindLayout before
// DecideFolders, which takes that layout, and then compares each folder with its placeholders
// filled in.
class TProgramPathsTest : public QObject {
  Q_OBJECT

 private slots:
  // The rows pin the precedence: MARJOLA_* overrides beat systemd's *_DIRECTORY values, which beat
  // absolute XDG variables, which beat the home defaults. Every expected folder ends in one "/",
  // added to "/tmp/run/logs" but not doubled on "/srv/cache/".
  void folders_data() {
    QTest::addColumn<bool>("reportsBesideProgram");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("logs");
    QTest::addColumn<QString>("updates");
    QTest::addColumn<QString>("state");

    // "<root>" is a temporary prefix with bin/ in it; "<bin>" the program's folder.
    const QStringList home{QStringLiteral("HOME=/home/cook")};
    QTest::newRow("build tree") << true << home << "<bin>/"
                                << "<bin>/Logs/"
                                << "<bin>/Updates/"
                                << "<bin>/";
    QTest::newRow("installed, XDG defaults")
        << false << home << "<root>/share/marjola-printing-server/"
        << "/home/cook/.local/state/marjola-rms/Logs/"
        << "/home/cook/.cache/marjola-rms/Updates/"
        << "/home/cook/.local/state/marjola-rms/";
    QTest::newRow("installed, XDG variables")
        << false
        << (home + QStringList{QStringLiteral("XDG_STATE_HOME=/srv/state"),
                               QStringLiteral("XDG_CACHE_HOME=/srv/cache/")})
        << "<root>/share/marjola-printing-server/"
        << "/srv/state/marjola-rms/Logs/"
        << "/srv/cache/marjola-rms/Updates/"
        << "/srv/state/marjola-rms/";
    // Relative XDG values are invalid and ignored.
    QTest::newRow("installed, relative XDG variables")
        << false
        << (home + QStringList{QStringLiteral("XDG_STATE_HOME=state"),
                               QStringLiteral("XDG_CACHE_HOME=cache")})
        << "<root>/share/marjola-printing-server/"
        << "/home/cook/.local/state/marjola-rms/Logs/"
        << "/home/cook/.cache/marjola-rms/Updates/"
        << "/home/cook/.local/state/marjola-rms/";
    // This row also sets XDG_STATE_HOME=/srv/state, yet state is expected in
    // /var/lib/marjola-printing-server/, so the systemd folder wins over XDG.
    const QStringList systemd{QStringLiteral("LOGS_DIRECTORY=/var/log/marjola-printing-server"),
                              QStringLiteral("CACHE_DIRECTORY=/var/cache/marjola-printing-server"),
                              QStringLiteral("STATE_DIRECTORY=/var/lib/marjola-printing-server")};
    QTest::newRow("installed, under systemd")
        << false << (home + systemd + QStringList{QStringLiteral("XDG_STATE_HOME=/srv/state")})
        << "<root>/share/marjola-printing-server/"
        << "/var/log/marjola-printing-server/"
        << "/var/cache/marjola-printing-server/"
        << "/var/lib/marjola-printing-server/";
    // A build tree keeps its data beside the program even under systemd; only logs, updates and
    // state move to the systemd folders.
    QTest::newRow("build tree, under systemd") << true << (home + systemd) << "<bin>/"
                                               << "/var/log/marjola-printing-server/"
                                               << "/var/cache/marjola-printing-server/"
                                               << "/var/lib/marjola-printing-server/";
    // A unit with several folders of one kind hands them over separated by ":".
    QTest::newRow("systemd, several folders")
        << false << QStringList{QStringLiteral("LOGS_DIRECTORY=/var/log/a:/var/log/b")}
        << "<root>/share/marjola-printing-server/"
        << "/var/log/a/" << QDir::homePath() + "/.cache/marjola-rms/Updates/"
        << QDir::homePath() + "/.local/state/marjola-rms/";
    const QStringList overrides{QStringLiteral("MARJOLA_LOG_DIR=/tmp/run/logs"),
                                QStringLiteral("MARJOLA_UPDATES_DIR=/tmp/run/updates/"),
                                QStringLiteral("MARJOLA_STATE_DIR=/tmp/run/state")};
    QTest::newRow("overrides over systemd")
        << false << (home + systemd + overrides) << "<root>/share/marjola-printing-server/"
        << "/tmp/run/logs/"
        << "/tmp/run/updates/"
        << "/tmp/run/state/";
    QTest::newRow("overrides in the build tree") << true << overrides << "<bin>/"
                                                 << "/tmp/run/logs/"
                                                 << "/tmp/run/updates/"
                                                 << "/tmp/run/state/";
    // Both log variables are present but empty, so logs fall back to the build-tree default
    // "<bin>/Logs/" instead of an empty path.
    QTest::newRow("empty values count as unset")
        << true
        << QStringList{QStringLiteral("MARJOLA_LOG_DIR="), QStringLiteral("LOGS_DIRECTORY=")}
        << "<bin>/"
        << "<bin>/Logs/"
        << "<bin>/Updates/"
        << "<bin>/";
  }

  void folders() {
    QFETCH(bool, reportsBesideProgram);
    QFETCH(QStringList, environment);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString bin = root.filePath(QStringLiteral("bin"));
    // A Reports/en folder inside bin is what makes FindLayout see a build tree and report
    // Installed false. Without it, root is taken as the install prefix and data goes to
    // "<root>/share/...".
    QVERIFY(QDir().mkpath(reportsBesideProgram ? bin + QStringLiteral("/Reports/en") : bin));

    // A default QProcessEnvironment is empty, so only the row's pairs reach DecideFolders and none
    // of the test runner's own variables do.
    QProcessEnvironment env;
    for (const QString& pair : environment) {
      // Splitting at the first "=" keeps the whole rest as the value.
      // "LOGS_DIRECTORY=/var/log/a:/var/log/b" keeps its colon list, and "MARJOLA_LOG_DIR="
      // inserts an empty value, not a missing key.
      env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    }
    const ProgramPaths::TLayout layout = ProgramPaths::FindLayout(bin);
    QCOMPARE(layout.Installed, !reportsBesideProgram);
    const ProgramPaths::TFolders folders = ProgramPaths::DecideFolders(layout, env);

    // The row's text is taken by value, so the replacements edit a copy. For example,
    // "<bin>/Logs/" becomes root.path() + "/bin/Logs/".
    auto expected = [&](QString text) {
      return text.replace(QStringLiteral("<bin>"), bin)
          .replace(QStringLiteral("<root>"), root.path());
    };
    QFETCH(QString, data);
    QFETCH(QString, logs);
    QFETCH(QString, updates);
    QFETCH(QString, state);
    QCOMPARE(folders.Data, expected(data));
    QCOMPARE(folders.Logs, expected(logs));
    QCOMPARE(folders.Updates, expected(updates));
    QCOMPARE(folders.State, expected(state));
  }
};

// The test needs no GUI, so a core application is enough to run it.
QTEST_GUILESS_MAIN(TProgramPathsTest)
#include "tst_programpaths.moc"
