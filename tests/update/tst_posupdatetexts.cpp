// The self-update's pure rules: which addresses name an installer and under which file name it is
// saved, the size texts of the progress window (run under a German locale, so the decimal comma
// shows that the user's separator is used), the progress throttle and the download page setting.

#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "data/Registry.h"
#include "data/SettingsStore.h"
#include "update/PosUpdateUnit.h"
#include "update/UpdateSettings.h"

class TestPosUpdateTexts : public QObject {
  Q_OBJECT

 private slots:
  // Each row gives a raw address, what StripQuery should leave of it, whether IsInstallerUrl
  // accepts it, and the name InstallerFileName picks when "Default.exe" is the fallback. The first
  // row shows that the query is cut at the first "?" even when it holds slashes and a ".zip" of
  // its own.
  void installerAddresses_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("stripped");
    QTest::addColumn<bool>("installer");
    QTest::addColumn<QString>("fileName");
    const QString fallback = QStringLiteral("Default.exe");
    QTest::newRow("exe with a query")
        << QStringLiteral("https://h/d/Setup.exe?x=1&y=a/b.zip")
        << QStringLiteral("https://h/d/Setup.exe") << true << QStringLiteral("Setup.exe");
    QTest::newRow("blanks and mixed case")
        << QStringLiteral("  https://h/d/SETUP.Exe  ") << QStringLiteral("https://h/d/SETUP.Exe")
        << true << QStringLiteral("SETUP.Exe");
    QTest::newRow("deb") << QStringLiteral("https://h/pool/marjola_4.1_amd64.DEB")
                         << QStringLiteral("https://h/pool/marjola_4.1_amd64.DEB") << true
                         << QStringLiteral("marjola_4.1_amd64.DEB");
    // Only the stripped path decides: an ".exe" that appears only in the query does not make the
    // address an installer, so the fallback name is used.
    QTest::newRow("exe only in the query")
        << QStringLiteral("https://h/d/Setup.zip?f=a.exe")
        << QStringLiteral("https://h/d/Setup.zip") << false << fallback;
    // The cut happens at the first "?" even though the path seems to go on after it, so
    // "/a?b/c.exe" is reduced to "/a" and is not an installer.
    QTest::newRow("question mark before the path ends")
        << QStringLiteral("https://h/a?b/c.exe") << QStringLiteral("https://h/a") << false
        << fallback;
    // A trailing slash leaves no file name, so the address is refused and the fallback is
    // expected.
    QTest::newRow("trailing slash")
        << QStringLiteral("https://h/d/Setup.exe/") << QStringLiteral("https://h/d/Setup.exe/")
        << false << fallback;
    // Backslashes count as path separators, so a share path yields "Setup.exe" just as a
    // forward-slash address would.
    QTest::newRow("backslashes") << QStringLiteral("\\\\server\\share\\Setup.exe")
                                 << QStringLiteral("\\\\server\\share\\Setup.exe") << true
                                 << QStringLiteral("Setup.exe");
    // A bare name is accepted as an installer, yet the fallback name is expected, so the name is
    // taken only from after a separator.
    QTest::newRow("no separator") << QStringLiteral("Setup.exe") << QStringLiteral("Setup.exe")
                                  << true << fallback;
    // Percent escapes are not decoded: the saved name keeps "%20" exactly as it appears in the
    // address.
    QTest::newRow("percent escapes kept")
        << QStringLiteral("https://h/My%20Setup.exe?t=1")
        << QStringLiteral("https://h/My%20Setup.exe") << true << QStringLiteral("My%20Setup.exe");
  }

  // All three functions get the untrimmed address, so IsInstallerUrl and InstallerFileName must
  // strip blanks and the query themselves, as the "blanks and mixed case" row requires.
  void installerAddresses() {
    QFETCH(QString, url);
    QFETCH(QString, stripped);
    QFETCH(bool, installer);
    QFETCH(QString, fileName);
    QCOMPARE(TPosUpdateWorkflow::StripQuery(url), stripped);
    QCOMPARE(TPosUpdateWorkflow::IsInstallerUrl(url), installer);
    QCOMPARE(TPosUpdateWorkflow::InstallerFileName(url, QStringLiteral("Default.exe")), fileName);
  }

  // The sizes step by 1024 and show one decimal with the locale's comma. 1048575 bytes is 1023.999
  // KB, which is expected as "1024,0 KB" rather than "1,0 MB", so the unit is chosen on the raw
  // count before rounding.
  void byteSizes_data() {
    QTest::addColumn<qint64>("count");
    QTest::addColumn<QString>("text");
    // A negative count is not rejected; it is printed as a plain byte count.
    QTest::newRow("negative") << qint64(-5) << QStringLiteral("-5 bytes");
    QTest::newRow("zero") << qint64(0) << QStringLiteral("0 bytes");
    QTest::newRow("just under 1 KB") << qint64(1023) << QStringLiteral("1023 bytes");
    QTest::newRow("1 KB") << qint64(1024) << QStringLiteral("1,0 KB");
    QTest::newRow("just under 1 MB") << qint64(1048575) << QStringLiteral("1024,0 KB");
    QTest::newRow("1 MB") << qint64(1048576) << QStringLiteral("1,0 MB");
    QTest::newRow("1536 KB") << qint64(1536) * 1024 << QStringLiteral("1,5 MB");
    QTest::newRow("3 MB") << qint64(3) * 1048576 << QStringLiteral("3,0 MB");
    QTest::newRow("1 GB") << qint64(1073741824) << QStringLiteral("1,0 GB");
    // 1536 GB shows no thousands separator, even though the locale has one.
    QTest::newRow("no grouping") << qint64(1536) * 1073741824 << QStringLiteral("1536,0 GB");
  }

  void byteSizes() {
    QFETCH(qint64, count);
    QFETCH(QString, text);
    QCOMPARE(TPosUpdateWorkflow::FormatByteSize(count), text);
  }

  // The clock gives one tick in milliseconds per ReceiveData call, and reads are cumulative byte
  // counts. In the first row, 10 is reported at 5000, 20 and 30 are dropped (50 and 99 ms later),
  // 40 is reported at exactly 100 ms, 50 is dropped, and 60 comes at 5250. A read that reaches the
  // announced length is always reported. With no length (-1), 100 bytes cannot be known to be
  // complete, so that read is throttled away.
  void progressReports_data() {
    QTest::addColumn<qint64>("length");
    QTest::addColumn<QList<quint64>>("ticks");
    QTest::addColumn<QList<qint64>>("reads");
    QTest::addColumn<QList<qint64>>("reported");
    QTest::newRow("first block, then one per 100 ms")
        << qint64(1000) << QList<quint64>{5000, 5050, 5099, 5100, 5150, 5250}
        << QList<qint64>{10, 20, 30, 40, 50, 60} << QList<qint64>{10, 40, 60};
    QTest::newRow("completing block always") << qint64(100) << QList<quint64>{5000, 5010}
                                             << QList<qint64>{50, 100} << QList<qint64>{50, 100};
    QTest::newRow("no announced length")
        << qint64(-1) << QList<quint64>{5000, 5010} << QList<qint64>{50, 100} << QList<qint64>{50};
  }

  void progressReports() {
    QFETCH(qint64, length);
    QFETCH(QList<quint64>, ticks);
    QFETCH(QList<qint64>, reads);
    QFETCH(QList<qint64>, reported);
    QList<qint64> seen;
    // The clock lambda captures next by reference, so each call returns the tick that belongs to
    // the loop's current row.
    qsizetype next = 0;
    TPosUpdateDownloadObserver observer(
        [&](qint64 read, qint64 total) {
          // The total is passed through exactly as given to ReceiveData, -1 included.
          QCOMPARE(total, length);
          seen << read;
        },
        [&] { return ticks.at(next); });
    for (next = 0; next < ticks.size(); ++next) {
      bool abort = false;
      observer.ReceiveData(nullptr, length, reads.at(next), abort);
      QVERIFY(!abort);
    }
    // Reports may arrive through the event loop (see the next test), so pending ones are delivered
    // before the list is compared.
    QCoreApplication::processEvents();
    QCOMPARE(seen, reported);
  }

  // ReceiveData runs on a worker thread, yet the callback must run on the thread that made the
  // observer. QTRY_VERIFY turns the event loop until the queued report lands.
  void progressReachesTheUiThread() {
    QThread* reportedOn = nullptr;
    TPosUpdateDownloadObserver observer(
        [&](qint64, qint64) { reportedOn = QThread::currentThread(); });
    std::unique_ptr<QThread> worker(QThread::create([&] {
      bool abort = false;
      observer.ReceiveData(nullptr, 10, 1, abort);
    }));
    worker->start();
    QVERIFY(worker->wait(10000));
    QTRY_VERIFY(reportedOn != nullptr);
    QCOMPARE(reportedOn, QThread::currentThread());
  }

  // A missing key or a value that is only blanks gives the built-in default. Any other value is
  // trimmed and used as it stands.
  void downloadPageSetting_data() {
    QTest::addColumn<bool>("keyExists");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("page");
    const QString fallback = QString::fromLatin1(KDefaultUpdateDownloadPage);
    QTest::newRow("no key") << false << QString() << fallback;
    QTest::newRow("blank value") << true << QStringLiteral("   ") << fallback;
    QTest::newRow("own mirror") << true << QStringLiteral(" https://mirror.invalid/Downloads.aspx ")
                                << QStringLiteral("https://mirror.invalid/Downloads.aspx");
  }

  void downloadPageSetting() {
    QFETCH(bool, keyExists);
    QFETCH(QString, value);
    QFETCH(QString, page);
    // Each row gets a new settings file, so a key written by one row is never seen by the next.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TSettingsStore store(dir.filePath(QStringLiteral("settings.ini")));
    if (keyExists) {
      TRegistry registry(store);
      QVERIFY(registry.OpenKey(QString::fromLatin1(KUpdateKey), true));
      registry.WriteString(QString::fromLatin1(KUpdateDownloadPageValue), value);
    }
    QCOMPARE(ReadUpdateDownloadPage(store), page);
    // The built-in page must end in "/Downloads.aspx", the same path the workflow tests serve from
    // the test server.
    QVERIFY(
        QString::fromLatin1(KDefaultUpdateDownloadPage).endsWith(QLatin1String("/Downloads.aspx")));
  }
};

QTEST_GUILESS_MAIN(TestPosUpdateTexts)
#include "tst_posupdatetexts.moc"
