// The activity log: daily files at local midnight, the line format and encoding, the capped
// on-screen list, failures that cost only the line, and the clean-up of old files.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "core/Clock.h"
#include "engine/ActivityLog.h"

namespace {

// A clock that reports only the Time the test last assigned, so the day a line is filed under and
// the stamp it carries are fixed by the test, not by the system clock.
class TManualClock final : public IClock {
 public:
  QDateTime Now() const override { return Time; }
  QDateTime Time;
};

// Returns an empty array when the file cannot be opened, so a daily file that was never written
// compares unequal to any expected content instead of stopping the test.
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class TActivityLogTest : public QObject {
  Q_OBJECT

 private slots:
  // The file is chosen by the date at the moment of each write: 23:59:59 on the 13th goes to
  // Log_20240213.txt and 00:00:00 a second later to Log_20240214.txt. The stamp is a zero-padded
  // 12-hour clock with lower-case am/pm, so 21:05:03 becomes "09:05:03 pm" and midnight "12:00:00
  // am".
  void linesGoToTheDayOfTheirWrite() {
    QTemporaryDir dir;
    TManualClock clock;
    TActivityLog log(dir.path() + QStringLiteral("/Logs"), clock);
    // The log folder is a subfolder that QTemporaryDir does not create, so it must exist before
    // the first write.
    log.EnsureFolder();
    clock.Time = QDateTime(QDate(2024, 2, 13), QTime(23, 59, 59));
    log.WriteToLogFile(QStringLiteral("Timer Enabled"));
    clock.Time = QDateTime(QDate(2024, 2, 14), QTime(0, 0, 0));
    log.WriteToLogFile(QStringLiteral("Found 1 pending orders."));
    clock.Time = QDateTime(QDate(2024, 2, 14), QTime(21, 5, 3));
    log.WriteToLogFile(
        QStringLiteral("General Database Connection Error \r\nlogin failed for user \"sa\""));

    // Lines in the file end in CR LF, while the on-screen list holds the same text without a
    // terminator.
    QCOMPARE(ReadAll(dir.filePath(QStringLiteral("Logs/Log_20240213.txt"))),
             QByteArray("11:59:59 pm - Timer Enabled\r\n"));
    QCOMPARE(ReadAll(dir.filePath(QStringLiteral("Logs/Log_20240214.txt"))),
             QByteArray("12:00:00 am - Found 1 pending orders.\r\n"
                        "09:05:03 pm - General Database Connection Error \\r\\nlogin failed for "
                        "user \"sa\"\r\n"));
    QCOMPARE(log.ScreenLines(),
             (QStringList{QStringLiteral("11:59:59 pm - Timer Enabled"),
                          QStringLiteral("12:00:00 am - Found 1 pending orders."),
                          QStringLiteral("09:05:03 pm - General Database Connection Error "
                                         "\\r\\nlogin failed for user \"sa\"")}));
  }

  // Text from outside (a station's name, a driver's message) can never add a line of its own:
  // control characters become escapes, on the message's one line, in the file and the list.
  void controlCharactersAreEscapedOnOneLine_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("written");
    QTest::newRow("LF") << QStringLiteral("Printing Order #1 Using Printer: Gr\nill")
                        << QStringLiteral("Printing Order #1 Using Printer: Gr\\nill");
    QTest::newRow("forged line") << QStringLiteral("Grill\r\n09:00:00 am - Order #9 printed")
                                 << QStringLiteral("Grill\\r\\n09:00:00 am - Order #9 printed");
    // NUL, ESC and DEL become two-digit \x escapes and tab becomes \t, while the printable "[2J"
    // after ESC passes through unchanged.
    QTest::newRow("NUL, tab, escape, DEL")
        << (QStringLiteral("a") + QChar(0) + QStringLiteral("b\tc\x1b[2Jd\x7f"))
        << QStringLiteral("a\\x00b\\tc\\x1b[2Jd\\x7f");
    QTest::newRow("Unicode line separators and NEL")
        << QStringLiteral("a\u2028b\u2029c\u0085d") << QStringLiteral("a\\u2028b\\u2029c\\x85d");
    // Non-Latin letters, backslashes and double quotes are left as they are, so only control and
    // line-separating characters change.
    QTest::newRow("Arabic, backslashes and quotes stay")
        << QStringLiteral("مشاوي .\\SQLEXPRESS \"x\"")
        << QStringLiteral("مشاوي .\\SQLEXPRESS \"x\"");
  }
  void controlCharactersAreEscapedOnOneLine() {
    QFETCH(QString, message);
    QFETCH(QString, written);
    QTemporaryDir dir;
    TManualClock clock;
    clock.Time = QDateTime(QDate(2024, 2, 13), QTime(9, 0));
    TActivityLog log(dir.path(), clock);
    QSignalSpy logged(&log, &TActivityLog::Logged);
    log.WriteToLogFile(message);
    QCOMPARE(QString::fromUtf8(ReadAll(log.CurrentFileName())),
             QStringLiteral("09:00:00 am - ") + written + QStringLiteral("\r\n"));
    QCOMPARE(log.ScreenLines(), QStringList{QStringLiteral("09:00:00 am - ") + written});
    QCOMPARE(logged.size(), 1);
    // The second argument of Logged carries the escaped message alone, without the time stamp that
    // the file and the list put before it.
    QCOMPARE(logged.first().at(1).toString(), written);
  }

  // As these rows show, reports of a failed print or a lost database connection are KError, the
  // subnet search is KWarning, and the timer start and a print are KInfo.
  void prioritiesFollowTheWords_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("priority");
    QTest::newRow("start") << "Timer Enabled. Checking for new orders every >5< seconds"
                           << int(TActivityLog::KInfo);
    QTest::newRow("printed") << "Printing Order #305 Using Printer: Grill"
                             << int(TActivityLog::KInfo);
    QTest::newRow("print failure")
        << "Failed to print Order 305: Grill: paper end" << int(TActivityLog::KError);
    QTest::newRow("no database") << "Could Not Connect to DB Server" << int(TActivityLog::KError);
    QTest::newRow("search")
        << "Auto-Discovery: Scanning local subnet(s) on TCP Port 1433 for SQL Server..."
        << int(TActivityLog::KWarning);
  }
  void prioritiesFollowTheWords() {
    QFETCH(QString, message);
    QFETCH(int, priority);
    QCOMPARE(int(TActivityLog::PriorityOf(message)), priority);
  }

  // The list may reach 501 lines. The 502nd write first clears it, emitting Cleared once, and then
  // adds its own line, so the list holds only that line.
  void theListIsClearedOnceItHoldsMoreThan500Lines() {
    QTemporaryDir dir;
    TManualClock clock;
    clock.Time = QDateTime(QDate(2024, 2, 13), QTime(10, 0));
    TActivityLog log(dir.path(), clock);
    QSignalSpy cleared(&log, &TActivityLog::Cleared);
    for (int i = 1; i <= 501; ++i) log.WriteToLogFile(QStringLiteral("line %1").arg(i));
    QCOMPARE(log.ScreenLines().size(), 501);
    QCOMPARE(cleared.size(), 0);
    log.WriteToLogFile(QStringLiteral("line 502"));
    QCOMPARE(log.ScreenLines(), QStringList{QStringLiteral("10:00:00 am - line 502")});
    QCOMPARE(cleared.size(), 1);
    // Clearing touches only the on-screen list: the daily file still holds all 502 lines.
    QCOMPARE(ReadAll(log.CurrentFileName()).count("\r\n"), 502);
  }

  // The daily file cannot be opened, so the message is lost, and the list shows a single "Log
  // Error: " line in its place.
  void aFailedWriteCostsOnlyTheLine() {
    QTemporaryDir dir;
    TManualClock clock;
    clock.Time = QDateTime(QDate(2024, 2, 13), QTime(10, 0));
    // The log folder's name is taken by a file, so no daily file can be created in it.
    const QString folder = dir.filePath(QStringLiteral("Logs"));
    QFile blocker(folder);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    TActivityLog log(folder, clock);
    log.WriteToLogFile(QStringLiteral("lost"));
    QCOMPARE(log.ScreenLines().size(), 1);
    QVERIFY(log.ScreenLines().first().startsWith(QStringLiteral("Log Error: ")));

    // Once the folder exists, the next write succeeds, and the earlier message is not written
    // again, so the file holds only "kept".
    QVERIFY(QFile::remove(folder));
    log.EnsureFolder();
    log.WriteToLogFile(QStringLiteral("kept"));
    QCOMPARE(ReadAll(log.CurrentFileName()), QByteArray("10:00:00 am - kept\r\n"));
  }

  // DeleteOldLogs(3) removes only files named like Log_*.txt, whatever follows the prefix. A file
  // 3 days 23 hours old is kept while one exactly 4 days old is removed, so the cut-off for 3
  // falls between them. notes.txt survives at 30 days because its name does not match.
  void oldLogsAreDeletedByThePatternAndTheirAge() {
    QTemporaryDir dir;
    TManualClock clock;
    // The real time is used because the modification times are set on real files and compared with
    // the file system's clock.
    clock.Time = QDateTime::currentDateTime();
    TActivityLog log(dir.path(), clock);
    const QList<QPair<QString, qint64>> files = {
        {QStringLiteral("Log_20240210.txt"), 3 * 86400 + 23 * 3600},
        {QStringLiteral("Log_20240209.txt"), 4 * 86400},
        {QStringLiteral("Log_old.txt"), 4 * 86400 + 60},
        {QStringLiteral("notes.txt"), 30 * 86400},
    };
    for (const auto& [name, age] : files) {
      QFile file(dir.filePath(name));
      QVERIFY(file.open(QIODevice::WriteOnly));
      QVERIFY(file.setFileTime(clock.Time.addSecs(-age), QFileDevice::FileModificationTime));
    }
    log.DeleteOldLogs(3);
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("Log_20240210.txt"))));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("Log_20240209.txt"))));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("Log_old.txt"))));
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("notes.txt"))));
    QStringList shown = log.ScreenLines();
    // Deletion follows the directory listing, whose order is not fixed, so the lines are sorted
    // before comparing.
    shown.sort();
    QCOMPARE(shown, (QStringList{QStringLiteral("Deleted old log: Log_20240209.txt"),
                                 QStringLiteral("Deleted old log: Log_old.txt")}));
  }
};

QTEST_GUILESS_MAIN(TActivityLogTest)
#include "tst_activitylog.moc"
