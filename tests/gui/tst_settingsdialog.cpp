// The database settings dialog: the boxes filled from the settings file or the data module, the
// login test, the search on a worker (progress, refusal to close, its end) and the save.
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest>

#include "GuiFixture.h"
#include "app/gui/DatabaseConnectionSettingsUnit.h"
#include "core/WorkerPool.h"
#include "data/DataUnit1.h"
#include "support/TestDatabase.h"

namespace {

using TForm = TDatabaseConnectionSettingsForm;

// A search that reports one progress step and then waits until the test lets it finish.
struct THeldSearch {
  // Written on the worker thread inside the search, before the progress call, so it is already set
  // once the test has seen the progress text on the label.
  QStringList Arguments;  // catalog, user, password, host
  // Starts with no permits, so the acquire inside the search blocks until the test or the
  // destructor releases one.
  QSemaphore Release;
  // Left default-constructed unless the test fills it; the "not found" row expects a default
  // result to read as a search that found nothing.
  TAutoDiscoveryResult Result;

  // A failing test must not leave the worker waiting, nor let it outlive this object.
  ~THeldSearch() {
    // An extra permit does no harm if the test already released one, because the search acquires
    // only once.
    Release.release(1);
    // The pooled worker runs the lambda, which captures this, so the wait must end before the
    // members are destroyed.
    SharedWorkerPool().waitForDone();
  }

  // Returns a callable for the form's search; it captures this, so the THeldSearch must outlive
  // any form it is given to.
  TSqlServerSearch Search() {
    return [this](const QString& c, const QString& u, const QString& p, const QString& h,
                  const TDiscoveryProgressProc& progress) {
      Arguments = {c, u, p, h};
      progress(37, 254, QStringLiteral("192.168.1.37"));
      // Holds the worker here, so the test can look at the form while the search is still running.
      Release.acquire();
      return Result;
    };
  }
};

// Source, catalog, user and password in a fixed order, so each data row can compare all four boxes
// as one list.
QStringList Boxes(const TForm& form) {
  return {form.edt_Source->text(), form.edt_Catalog->text(), form.edt_User->text(),
          form.edt_Password->text()};
}

}  // namespace

class TSettingsDialogTest : public QObject {
  Q_OBJECT

 private slots:
  // Message boxes answer themselves for the whole run, so no test blocks on a modal box.
  void initTestCase() { TMessageBox::SetAnswering(true); }
  // Each test starts with an empty record of shown boxes, so counts such as one box shown refer
  // only to that test.
  void init() { TMessageBox::ClearShown(); }

  void theBoxesShowTheStoredLogin_data() {
    QTest::addColumn<QString>("database");  // the Database key's lines; "none": no key
    QTest::addColumn<bool>("dataModule");
    QTest::addColumn<QStringList>("boxes");
    // The password keeps its leading space, so the stored value is shown exactly, untrimmed.
    QTest::newRow("all four stored")
        << "Source=srv01\\SQLEXPRESS\nCatalog=Shop\nUserName=pos\nPassword= s3cret" << false
        << QStringList{"srv01\\SQLEXPRESS", "Shop", "pos", " s3cret"};
    // With a Database key present, its missing entries take defaults ("sa" for the user, an empty
    // password) and the data module's login is ignored, although a module is passed.
    QTest::newRow("empty source, no password")
        << "Source=\nCatalog=Shop" << true << QStringList{"", "Shop", "sa", ""};
    // With no key, the boxes copy the data module's four SQL_ fields set in the test.
    QTest::newRow("no key: the data module's login")
        << "none" << true << QStringList{"10.0.0.5", "Shop", "pos", "pw"};
    // With neither a key nor a module, the built-in defaults appear.
    QTest::newRow("no key, no data module")
        << "none" << false << QStringList{"127.0.0.1", "MarjolaLocal", "sa", ""};
  }
  void theBoxesShowTheStoredLogin() {
    QFETCH(QString, database);
    QFETCH(bool, dataModule);
    QFETCH(QStringList, boxes);
    TGuiFolder folder;
    TSettingsStore settings(folder.SettingsFile());
    // The module is built on the same store, then given a login that differs from every stored
    // row, so the test can tell which source filled the boxes.
    TDataModule1 data(settings);
    data.SQL_Source = QStringLiteral("10.0.0.5");
    data.SQL_Catalog = QStringLiteral("Shop");
    data.SQL_UserName = QStringLiteral("pos");
    data.SQL_Password = QStringLiteral("pw");
    if (database != QLatin1String("none")) folder.WriteSettings(DatabaseSection() + database);
    // A null data module leaves the form only the settings file to read.
    TForm form(nullptr, settings, dataModule ? &data : nullptr);
    QCOMPARE(Boxes(form), boxes);
    // A newly opened dialog shows no status text, in navy.
    QCOMPARE(form.lbl_Status->text(), QString());
    QCOMPARE(form.StatusColor(), TForm::KNavy);
  }

  void testConnectionReportsTheOutcome_data() {
    QTest::addColumn<bool>("reachable");
    QTest::newRow("reachable") << true;
    QTest::newRow("missing database file") << false;
  }
  void testConnectionReportsTheOutcome() {
    QFETCH(bool, reachable);
    TGuiFolder folder;
    const auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite, false);
    // The unreachable row points at a file that does not exist, and the test checks that the
    // failed login does not create it.
    const QString source = reachable ? db->Target().Source : folder.Path(QStringLiteral("no.db"));
    folder.WriteSettings(DatabaseSection() + QStringLiteral("Driver=SQLite\nSource=") + source);
    TSettingsStore settings(folder.SettingsFile());
    TForm form(nullptr, settings, nullptr);
    form.show();
    QSignalSpy finished(&form, &TForm::TestFinished);
    form.btn_TestConnection->click();
    // The login runs on a worker: the dialog stays responsive, with a busy bar and Cancel Test.
    QVERIFY(form.IsTesting());
    QVERIFY(form.prg_Busy->isVisible());
    // The test button stays enabled during a test because a second click cancels it.
    QVERIFY(form.btn_TestConnection->isEnabled());
    QVERIFY(!form.btn_Apply->isEnabled());
    QCOMPARE(form.lbl_Status->text(),
             QStringLiteral("Testing the connection to the embedded database..."));
    // Waits up to 10 s for TestFinished, whose first argument is the outcome.
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().first().toBool(), reachable);
    QVERIFY(!form.prg_Busy->isVisible());
    QVERIFY(form.btn_Apply->isEnabled());
    QCOMPARE(TMessageBox::Shown().size(), 1);
    QCOMPARE(TMessageBox::Shown().first().Icon,
             reachable ? QMessageBox::Information : QMessageBox::Warning);
    // Taking the texts also empties the record, which the cancel part relies on when it expects no
    // box.
    const QStringList shown = TakeShownTexts();
    QCOMPARE(shown.size(), 1);
    if (reachable) {
      QCOMPARE(form.lbl_Status->text(), QStringLiteral("Connection test succeeded!"));
      QCOMPARE(form.StatusColor(), TForm::KGreen);
      QCOMPARE(shown.first(), QStringLiteral("Database connection test succeeded!"));
    } else {
      QVERIFY(form.lbl_Status->text().startsWith(QStringLiteral("Connection test failed: ")));
      // The status carries a reason after the 24-character prefix.
      QVERIFY(form.lbl_Status->text().size() > 24);
      QCOMPARE(form.StatusColor(), TForm::KRed);
      QVERIFY(shown.first().startsWith(QStringLiteral("Database connection test failed:\r\n")));
    }
    QVERIFY(!QFile::exists(folder.Path(QStringLiteral("no.db"))));
    // No override cursor is left behind once the test has finished.
    QVERIFY(!QGuiApplication::overrideCursor());

    // Cancel Test: the late answer is dropped and the buttons come back at once.
    finished.clear();
    form.btn_TestConnection->click();
    QVERIFY(form.IsTesting());
    // A click while a test runs cancels it rather than starting another.
    form.btn_TestConnection->click();
    QVERIFY(!form.IsTesting());
    QVERIFY(form.btn_Apply->isEnabled());
    QCOMPARE(form.lbl_Status->text(), QStringLiteral("Connection test cancelled."));
    // A cancelled test shows no box, even if its worker answers later.
    QVERIFY(TMessageBox::Shown().isEmpty());
  }

  void aSearchRunsOnAWorkerAndOnlyFillsTheHostBox_data() {
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("refusedBy");
    QTest::newRow("found") << true << "";
    QTest::newRow("not found") << false << "";
    QTest::newRow("a server refused the login") << false << "192.168.1.40";
  }
  void aSearchRunsOnAWorkerAndOnlyFillsTheHostBox() {
    QFETCH(bool, found);
    QFETCH(QString, refusedBy);
    TGuiFolder folder;
    // Only the password has a value, so the search receives the default catalog and user for the
    // empty boxes, and an empty host.
    folder.WriteSettings(DatabaseSection() +
                         QStringLiteral("Source=\nCatalog=\nUserName=\nPassword=pw"));
    // Saved bytes, compared at the end to show that a search never writes the settings file.
    const QByteArray stored = folder.ReadSettings();
    TSettingsStore settings(folder.SettingsFile());
    THeldSearch search;
    if (found) {
      search.Result = {true,
                       QStringLiteral("192.168.1.40"),
                       QStringLiteral("Successfully discovered and verified SQL Server at "
                                      "192.168.1.40!"),
                       {},
                       {}};
    }
    // Only the third row sets LoginRefusedBy, on a result that still reports nothing found.
    if (!refusedBy.isEmpty()) search.Result.LoginRefusedBy = QStringList{refusedBy};
    // The extra argument replaces the network search with the held one.
    TForm form(nullptr, settings, nullptr, search.Search());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    form.btn_AutoDiscover->click();
    QVERIFY(form.IsScanning());
    for (QPushButton* b : {form.btn_AutoDiscover, form.btn_TestConnection, form.btn_Apply})
      QVERIFY(!b->isEnabled());
    // QTRY is needed because the progress comes from the worker and reaches the label through the
    // event loop.
    QTRY_COMPARE(form.lbl_Status->text(), QStringLiteral("Scanning subnet (37/254): 192.168.1.37"));
    QCOMPARE(form.StatusColor(), TForm::KNavy);
    // The empty catalog and user boxes become "MarjolaLocal" and "sa" for the search, while the
    // empty source box passes an empty host.
    QCOMPARE(search.Arguments, (QStringList{"MarjolaLocal", "sa", "pw", ""}));

    // A second click while searching does nothing; closing is refused.
    form.btn_AutoDiscover->click();
    // Both ways of closing are tried, and each is refused with its own box, hence two equal texts.
    form.close();
    form.btn_Close->click();
    QVERIFY(form.isVisible());
    QCOMPARE(
        TakeShownTexts(),
        QStringList(2, QStringLiteral(
                           "A network scan is currently running. Please wait for it to finish.")));

    // Lets the held search return its Result.
    search.Release.release();
    QTRY_VERIFY(!form.IsScanning());
    for (QPushButton* b : {form.btn_AutoDiscover, form.btn_TestConnection, form.btn_Apply})
      QVERIFY(b->isEnabled());
    // Only the host box takes the found address; the catalog and user stay empty, not the defaults
    // the search was given.
    QCOMPARE(Boxes(form), (QStringList{found ? "192.168.1.40" : "", "", "", "pw"}));
    if (found) {
      QCOMPARE(form.lbl_Status->text(), QStringLiteral("Discovered and verified: 192.168.1.40"));
      QCOMPARE(form.StatusColor(), TForm::KGreen);
      // On success the box shows the result's own message.
      QCOMPARE(TakeShownTexts(), QStringList{search.Result.Message});
    } else if (!refusedBy.isEmpty()) {
      // The server answered: the login is wrong, not the network.
      QCOMPARE(form.lbl_Status->text(),
               QStringLiteral("Auto-Discovery: the login was refused by 192.168.1.40."));
      QCOMPARE(form.StatusColor(), TForm::KRed);
      QCOMPARE(TakeShownTexts(),
               QStringList{QStringLiteral("Auto-Discovery reached SQL Server at 192.168.1.40, but "
                                          "the login was refused.\r\nPlease check the user name "
                                          "and password.")});
    } else {
      QCOMPARE(form.lbl_Status->text(),
               QStringLiteral("Auto-Discovery complete: SQL Server not found on local subnets."));
      QCOMPARE(form.StatusColor(), TForm::KRed);
      QCOMPARE(TakeShownTexts(),
               QStringList{QStringLiteral(
                   "Auto-Discovery failed: Could not locate SQL Server on local subnets.\r\n"
                   "Please verify that SQL Server Browser/Port 1433 is open and reachable, and "
                   "that the login is right.")});
    }
    // No outcome saves anything: the file matches the bytes read before the form opened.
    QCOMPARE(folder.ReadSettings(), stored);
    // Once the scan has ended, closing is allowed again.
    form.close();
    QVERIFY(!form.isVisible());
  }

  void theRealSearchFindsTheServerOnTheLoopbackNetwork() {
    MARJOLA_REQUIRE_POSTGRES();
    const auto db = TTestDatabase::Create(TTestDatabase::TKind::Postgres, false);
    const TDbTarget target = db->AdminTarget();
    TGuiFolder folder;
    // DiscoverySubnets limits the form's own search, with no stub, to loopback addresses.
    folder.WriteSettings(DatabaseSection() +
                         QStringLiteral("Driver=%1\nDiscoverySubnets=127.0.0.\n"
                                        "Source=\nCatalog=%2\nUserName=%3\n"
                                        "Password=%4")
                             .arg(target.Driver, target.Catalog, target.UserName, target.Password));
    TSettingsStore settings(folder.SettingsFile());
    TForm form(nullptr, settings, nullptr);
    form.show();
    form.btn_AutoDiscover->click();
    // The real scan gets up to 60 s.
    QTRY_VERIFY_WITH_TIMEOUT(!form.IsScanning(), 60000);
    QCOMPARE(form.StatusColor(), TForm::KGreen);
    QVERIFY2(form.edt_Source->text().startsWith(QStringLiteral("127.0.0.")),
             qPrintable(form.edt_Source->text()));
  }

  void saveAndApply_data() {
    QTest::addColumn<bool>("wrongPassword");
    // NoButton queues no answer, since a working login raises no question.
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<bool>("saved");
    QTest::newRow("login works") << false << QMessageBox::NoButton << true;
    QTest::newRow("wrong password, No") << true << QMessageBox::No << false;
    QTest::newRow("wrong password, Yes") << true << QMessageBox::Yes << true;
  }
  void saveAndApply() {
    QFETCH(bool, wrongPassword);
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(bool, saved);
    // A login that works needs only the embedded database; a wrong password needs a server.
    if (wrongPassword) MARJOLA_REQUIRE_POSTGRES();
    const auto db = TTestDatabase::Create(
        wrongPassword ? TTestDatabase::TKind::Postgres : TTestDatabase::TKind::Sqlite, false);
    const TDbTarget target = wrongPassword ? db->AdminTarget() : db->Target();
    TGuiFolder folder;
    // Only the driver is stored; source, catalog, user and password come from the boxes.
    folder.WriteSettings(DatabaseSection() + QStringLiteral("Driver=") + target.Driver);
    const QByteArray stored = folder.ReadSettings();
    TSettingsStore settings(folder.SettingsFile());
    TDataModule1 data(settings);
    data.DataModuleCreate();
    TForm form(nullptr, settings, &data);
    form.show();

    // The leading spaces show that the password is saved untrimmed, unlike the other boxes.
    const QString password = wrongPassword ? QStringLiteral("  Wr0ng") : QStringLiteral("  pw");
    form.edt_Source->setText(target.Source + QStringLiteral("  "));
    form.edt_Catalog->setText(QStringLiteral(" ") + target.Catalog);
    form.edt_User->setText(target.UserName);
    form.edt_Password->setText(password);
    // Queues the answer to the "save anyway" question that a failing login raises.
    if (answer != QMessageBox::NoButton) TMessageBox::SetNextAnswer(answer);
    // Enter in a box presses Save & Apply.
    QTest::keyClick(form.edt_Password, Qt::Key_Return);

    const QList<TMessageBox::TShown> shown = TMessageBox::Shown();
    if (wrongPassword) {
      QVERIFY(!shown.isEmpty());
      QCOMPARE(shown.first().Icon, QMessageBox::Warning);
      // Saving a login that fails risks the kitchen: Enter answers No.
      QCOMPARE(shown.first().Default, QMessageBox::No);
      QVERIFY(shown.first().Text.startsWith(QStringLiteral("Connection test failed:\r\n")));
      QVERIFY(shown.first().Text.endsWith(
          QStringLiteral("\r\n\r\nDo you still want to save these settings?")));
    }
    // The dialog closes exactly when it saved.
    QCOMPARE(form.isVisible(), !saved);
    if (!saved) {
      // A declined save leaves the file byte for byte as before.
      QCOMPARE(folder.ReadSettings(), stored);
      QCOMPARE(shown.size(), 1);
      // What the dialog says is this test's outcome, not an earlier one.
      QVERIFY(form.lbl_Status->text().startsWith(QStringLiteral("Connection test failed: ")));
      return;
    }
    QCOMPARE(form.result(), int(QDialog::Accepted));
    // The success box comes last, after any warning question.
    QCOMPARE(shown.last().Text, QStringLiteral("Database connection settings saved successfully."));
    QCOMPARE(form.lbl_Status->text(), QStringLiteral("Settings saved successfully."));
    // Host, catalog and user trimmed; the password exactly as typed; the data module follows.
    TSettingsStore reread(folder.SettingsFile());
    const auto document = reread.Load();
    QVERIFY(document);
    const QString key = QString::fromLatin1(KDatabaseKey);
    QCOMPARE(document->Value(key, QStringLiteral("Source")), target.Source);
    // The data module takes the trimmed source too.
    QCOMPARE(data.SQL_Source, target.Source);
    if (!wrongPassword) {
      // A database file has no catalog and no login: none is saved for it.
      for (const QString value : {"Catalog", "UserName", "Password"})
        QVERIFY2(!document->Value(key, value), qPrintable(value));
      return;
    }
    QCOMPARE(document->Value(key, QStringLiteral("Catalog")), target.Catalog);
    // Saved with its two leading spaces.
    QCOMPARE(document->Value(key, QStringLiteral("Password")), password);
    QCOMPARE(data.SQL_Password, password);
  }

  // By keyboard: every button has its Alt+letter, Alt+S saves from the password box (and types
  // nothing into it), an edit clears an earlier test's outcome, and the subnets the database
  // search takes are set here.
  void theDialogWorksByKeyboard() {
    const auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite, false);
    TGuiFolder folder;
    folder.WriteSettings(
        DatabaseSection() +
        QStringLiteral("Driver=SQLite\nSource=%1\nDiscoverySubnets=127.0.0.250/32\n")
            .arg(db->Target().Source));
    TSettingsStore settings(folder.SettingsFile());
    TForm form(nullptr, settings, nullptr);
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    // AccessKeyProblems is called a second time only to build the failure message.
    QVERIFY2(AccessKeyProblems(form).isEmpty(), qPrintable(AccessKeyProblems(form).join('\n')));
    // Apply is the default button, which is why Enter in a box saves.
    QVERIFY(form.btn_Apply->isDefault());
    QCOMPARE(form.edt_DiscoverySubnets->text(), QStringLiteral("127.0.0.250/32"));

    QSignalSpy finished(&form, &TForm::TestFinished);
    form.btn_TestConnection->click();
    QVERIFY(finished.wait(10000));
    QCOMPARE(form.lbl_Status->text(), QStringLiteral("Connection test succeeded!"));
    // Typing a character into the source clears the earlier success status.
    QTest::keyClick(form.edt_Source, Qt::Key_End);
    QTest::keyClick(form.edt_Source, Qt::Key_X);
    QCOMPARE(form.lbl_Status->text(), QString());
    // Backspace restores the source, so later steps still point at the real database file.
    QTest::keyClick(form.edt_Source, Qt::Key_Backspace);

    // A test under way is dropped by an edit: its answer would be about other values.
    finished.clear();
    form.btn_TestConnection->click();
    QVERIFY(form.IsTesting());
    QTest::keyClick(form.edt_Source, Qt::Key_X);
    QVERIFY(!form.IsTesting());
    // Its answer, once the worker has posted it, is dropped.
    QVERIFY(SharedWorkerPool().waitForDone(30000));
    QCoreApplication::processEvents();
    QVERIFY(finished.isEmpty());
    QTest::keyClick(form.edt_Source, Qt::Key_Backspace);

    // A new subnet value, which must reach the saved file.
    form.edt_DiscoverySubnets->setText(QStringLiteral("127.0.0.251/32"));
    form.edt_Password->setFocus();
    QTest::keyClick(form.edt_Password, Qt::Key_S, Qt::AltModifier);
    // A button's Alt+letter clicks it a moment later, as it shows the press.
    QTRY_COMPARE(form.result(), int(QDialog::Accepted));
    // Alt+S typed nothing, and the box stays empty.
    QCOMPARE(form.edt_Password->text(), QString());
    const auto document = TSettingsStore(folder.SettingsFile()).Load();
    QVERIFY(document);
    const QString key = QString::fromLatin1(KDatabaseKey);
    QCOMPARE(document->Value(key, QStringLiteral("DiscoverySubnets")),
             QStringLiteral("127.0.0.251/32"));
    // Nothing is saved for the password of a database file.
    QVERIFY(!document->Value(key, QStringLiteral("Password")));
  }

  void aSaveThatCannotBeWrittenIsNotReportedAsDone() {
    TGuiFolder folder;
    const auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite, false);
    // The settings file's folder is a file: nothing can be written there.
    QFile blocker(folder.Path(QStringLiteral("blocked")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The store's path runs through the blocking file, so the write must fail.
    TSettingsStore settings(folder.Path(QStringLiteral("blocked/settings.ini")));
    TDataModule1 data(settings);
    // The driver comes from the data module, because no settings file exists to supply one.
    data.SQL_Driver = QStringLiteral("SQLite");
    TForm form(nullptr, settings, &data);
    form.show();
    form.edt_Source->setText(db->Target().Source);
    form.btn_Apply->click();
    // A failed save keeps the dialog open with a red status and exactly one Critical box, and no
    // success box.
    QVERIFY(form.isVisible());
    QCOMPARE(form.StatusColor(), TForm::KRed);
    QVERIFY(form.lbl_Status->text().startsWith(QStringLiteral("Settings could not be saved: ")));
    QCOMPARE(TMessageBox::Shown().size(), 1);
    QCOMPARE(TMessageBox::Shown().first().Icon, QMessageBox::Critical);
  }
};

QTEST_MAIN(TSettingsDialogTest)
#include "tst_settingsdialog.moc"
