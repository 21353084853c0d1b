// The main window's status strip says when the print journal cannot be used (here: replaced by a
// folder while the service runs), and stops saying it once the journal is back.
#include <QDir>
#include <QLabel>
#include <QtTest>
#include <atomic>
#include <memory>

#include "GuiFixture.h"
#include "app/gui/MainUnit.h"
#include "app/gui/StationStrip.h"
#include "engine/PrintJournal.h"
#include "service/PrintingServer.h"
#include "service/ServiceHost.h"
#include "support/TestDatabase.h"

class TLedgerStripTest : public QObject {
  Q_OBJECT

 private slots:
  // Set once for the run; message boxes raised by the window are then answered by TMessageBox.
  void initTestCase() { TMessageBox::SetAnswering(true); }

  void aJournalReplacedByAFolderIsShownUntilMoved() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    TGuiFolder folder;
    folder.WriteSettings(folder.OutletSettings(QStringLiteral("SQLite"), db->Target().Source));
    TMainFormOptions options;
    options.ProgramFolder = QCoreApplication::applicationDirPath();
    options.LogFolder = folder.LogFolder();
    options.StateFolder = folder.Path(QStringLiteral("state"));
    options.SettingsFile = folder.SettingsFile();
    TMainForm form(options);
    form.CreateDataModule();
    TStationStrip* strip = form.findChild<TStationStrip*>();
    QVERIFY(strip);
    form.show();
    form.UpdateCheckFinished();
    TPrintingServer& server = form.Host().Server();
    // No cycle runs by the timer; runCycle runs one and waits until the window has its outcome.
    form.Host().Call([&server] { server.Cycle.SetTickInterval(3600 * 1000); });
    const auto runCycle = [&] {
      // The flag is shared, so it stays alive for the posted lambda even if the wait below times
      // out first.
      auto done = std::make_shared<std::atomic<bool>>(false);
      form.Host().Post([&server, done] {
        server.Cycle.CheckAndPrint();
        // The flag is queued onto qApp, so it is set only after the window's loop has handled what
        // the cycle posted before it.
        QMetaObject::invokeMethod(
            qApp, [done] { *done = true; }, Qt::QueuedConnection);
      });
      QTRY_VERIFY_WITH_TIMEOUT(*done, 30000);
    };
    form.Host().Post([&server] { server.StartCommand(); });
    // Three tiles on the strip show that the service has started and listed its stations.
    QTRY_VERIFY_WITH_TIMEOUT(strip->Tiles().size() == 3, 20000);
    runCycle();
    const QString journal = TPrintJournal::FileIn(options.StateFolder);
    // This is the baseline: with the journal in place, the strip says nothing about it.
    QVERIFY(!strip->lbl_Connection->text().contains(QLatin1String("print journal")));

    // The journal file is swapped for a directory of the same name, which the service cannot use
    // as a journal.
    QVERIFY(QFile::remove(journal));
    QVERIFY(QDir().mkdir(journal));
    runCycle();
    QTRY_VERIFY_WITH_TIMEOUT(
        strip->lbl_Connection->text().contains(
            QLatin1String("was replaced by a folder while the service ran. Move the folder aside")),
        10000);

    // Once the directory is gone, the next cycle clears the warning and a journal file is there
    // again.
    QVERIFY(QDir().rmdir(journal));
    runCycle();
    QTRY_VERIFY_WITH_TIMEOUT(
        !strip->lbl_Connection->text().contains(QLatin1String("print journal")), 10000);
    QVERIFY(QFileInfo(journal).isFile());
  }
};

QTEST_MAIN(TLedgerStripTest)
#include "tst_ledgerstrip.moc"
