// The self-update as the operator sees it: the progress window that cannot be closed, the owner
// locked with its tray menu still usable, the failure box; and the main window's update wiring
// for real, against the fake cloud API of tests/update over https with a certificate made here.

#include <QDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QtTest>

#include "../update/UpdateTestServer.h"
#include "GuiFixture.h"
#include "app/gui/MainUnit.h"
#include "app/gui/PosUpdateWindow.h"
#include "service/ApiConfiguration.h"
#include "support/TestCertificate.h"
#include "support/TestDatabase.h"

namespace {

QString Json(const QJsonObject& object) {
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

}  // namespace

class TPosUpdateWindowTest : public QObject {
  Q_OBJECT

  QTemporaryDir FDir;
  TUpdateTestServer FServer;
  QString FCertFile;

 private slots:
  void initTestCase() {
    TMessageBox::SetAnswering(true);
    QVERIFY(FDir.isValid());
    const TTestCertificate certificate = MakeTestCertificate(FDir.path());
    QVERIFY2(certificate.Error.isEmpty(), qPrintable(certificate.Error));
    FCertFile = certificate.CertFile;
    QVERIFY2(FServer.Start(FCertFile, certificate.KeyFile), qPrintable(FServer.Error()));
  }

  void init() {
    TMessageBox::ClearShown();
    QVERIFY(FServer.Reset());
  }

  void progressWindowCannotBeClosed() {
    QWidget owner;
    TPosUpdateWindow view(&owner, {});
    view.ShowProgress(QStringLiteral("Downloading Printing Server update..."),
                      QStringLiteral("Setup.exe"));
    QDialog* window = view.ProgressWindow();
    QVERIFY(window != nullptr);
    QCOMPARE(window->parent(), &owner);
    QVERIFY(window->isVisible());
    QCOMPARE(window->windowTitle(), QStringLiteral("Downloading Update"));
    QCOMPARE(window->size(), QSize(500, 150));
    QVERIFY(!window->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    QStringList labels;
    for (const QLabel* label : window->findChildren<QLabel*>()) labels << label->text();
    QCOMPARE(labels, (QStringList{QStringLiteral("Downloading Printing Server update..."),
                                  QStringLiteral("Setup.exe")}));

    view.UpdateProgress(2, QStringLiteral("5 bytes of 200 bytes"));
    QCOMPARE(window->findChild<QProgressBar*>()->value(), 2);
    QCOMPARE(window->findChild<QLabel*>(QStringLiteral("FDetail"))->text(),
             QStringLiteral("5 bytes of 200 bytes"));
    QVERIFY(!window->close());
    QTest::keyClick(window, Qt::Key_Escape);
    QVERIFY(window->isVisible());

    view.HideProgress();
    QVERIFY(view.ProgressWindow() == nullptr);
    QVERIFY(owner.findChild<QDialog*>() == nullptr);
  }

  // The main window's tray menu is its child; locking the window must leave it usable, and
  // unlocking gives the window back as it was.
  void lockedOwnerKeepsItsTrayMenu_data() {
    QTest::addColumn<bool>("enabledBefore");
    QTest::newRow("enabled") << true;
    QTest::newRow("already disabled") << false;
  }
  void lockedOwnerKeepsItsTrayMenu() {
    QFETCH(bool, enabledBefore);
    QWidget owner;
    auto* tray = new QSystemTrayIcon(&owner);
    auto* menu = new QMenu(&owner);
    tray->setContextMenu(menu);
    auto* button = new QWidget(&owner);
    owner.setEnabled(enabledBefore);
    TPosUpdateWindow view(&owner, {});

    view.LockOwner();
    QVERIFY(!owner.isEnabled());
    QVERIFY(!button->isEnabled());
    QVERIFY(menu->isEnabled());

    view.UnlockOwner();
    QCOMPARE(owner.isEnabled(), enabledBefore);
    QCOMPARE(button->isEnabled(), enabledBefore);
    QVERIFY(menu->isEnabled());
  }

  void failureIsAPlainBoxWithOk() {
    QWidget owner;
    TPosUpdateWindow view(&owner, {});
    view.ShowFailure(QStringLiteral("Could not open the update download page. Error code: 31"));
    QCOMPARE(TMessageBox::Shown().size(), 1);
    const TMessageBox::TShown shown = TMessageBox::Shown().first();
    QCOMPARE(shown.Text, QStringLiteral("Could not open the update download page. Error code: 31"));
    QCOMPARE(shown.Icon, QMessageBox::NoIcon);
    QCOMPARE(shown.ButtonCaptions, QStringList{StandardCaption(QMessageBox::Ok)});
  }

  // The main window's view: a check that cannot reach the server is a line, not a box that holds
  // Start; once an update was offered, its failures are boxes again.
  void aFailedCheckIsALineUntilAnUpdateIsOffered() {
    QWidget owner;
    QStringList lines;
    TPosUpdateWindow view(&owner, {{}, {}, [&lines](const QString& text) { lines << text; }});
    view.ShowFailure(
        QStringLiteral("Could not check application version: No Internet Connection."));
    QCOMPARE(lines, QStringList{"Could not check application version: No Internet Connection."});
    QVERIFY(TMessageBox::Shown().isEmpty());
    TMessageBox::SetNextAnswer(QMessageBox::No);
    view.PromptUpdate(QStringLiteral("Version 4.1 is out."), false);
    view.ShowFailure(QStringLiteral("Could not start the Printing Server update."));
    QCOMPARE(lines.size(), 1);
    QCOMPARE(TMessageBox::Shown().size(), 2);
    QCOMPARE(TMessageBox::Shown().last().Text,
             QStringLiteral("Could not start the Printing Server update."));
  }

  // The window as the program creates it: shown, it starts the real update check against the
  // cloud API named in its settings. Up to date, Start becomes available; a required update
  // refused with "Exit" closes the window and stops the service.
  void mainWindowRunsTheRealUpdateCheck_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("closes");
    QTest::newRow("up to date") << QStringLiteral("OK") << false;
    QTest::newRow("required, operator exits") << QStringLiteral("Need to Upgrade") << true;
  }
  void mainWindowRunsTheRealUpdateCheck() {
    QFETCH(QString, code);
    QFETCH(bool, closes);
    QVERIFY(FServer.Set({{QStringLiteral("check"), Json({{QStringLiteral("Code"), code},
                                                         {QStringLiteral("Description"),
                                                          QStringLiteral("Version 4.1 is out.")}})},
                         {QStringLiteral("url"), Json({{QStringLiteral("URL"), QString()}})}}));

    TGuiFolder folder;
    const auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    QString settings = folder.OutletSettings(QStringLiteral("SQLite"), db->Target().Source);
    settings.replace(
        QStringLiteral("Api_Base_Url=http://127.0.0.1:9/api/v1/"),
        QStringLiteral("Api_Base_Url=") + FServer.Url(QStringLiteral("api/v1/"), true));
    settings += QStringLiteral("[") + QString::fromLatin1(KTlsKey) + QStringLiteral("]\n") +
                QString::fromLatin1(KCaBundleFileValue) + QLatin1Char('=') + FCertFile +
                QLatin1Char('\n');
    folder.WriteSettings(settings);
    // The workflow reads the download page from the program's settings file.
    qputenv("MARJOLA_SETTINGS_FILE", folder.SettingsFile().toLocal8Bit());
    qputenv("MARJOLA_UPDATES_DIR", folder.Path(QStringLiteral("Updates")).toLocal8Bit());

    TMainFormOptions options;
    options.ProgramFolder = QCoreApplication::applicationDirPath();
    options.LogFolder = folder.LogFolder();
    options.StateFolder = folder.Path(QStringLiteral("state"));
    options.SettingsFile = folder.SettingsFile();
    options.StartUpdateCheck = &TMainForm::StartPosUpdateWorkflow;
    TMainForm form(options);
    form.CreateDataModule();
    QSignalSpy closed(&form, &TMainForm::Closed);
    TMessageBox::SetNextAnswer(QMessageBox::No);
    form.show();

    if (closes) {
      QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 30000);
      QCOMPARE(TMessageBox::Shown().size(), 1);
      const TMessageBox::TShown prompt = TMessageBox::Shown().first();
      QCOMPARE(prompt.Title, QStringLiteral("Update Required"));
      QCOMPARE(prompt.Text, QStringLiteral("Version 4.1 is out."));
      QCOMPARE(prompt.ButtonCaptions, (QStringList{"Upgrade", "Exit"}));
      QTRY_VERIFY(form.Memo1->toPlainText().endsWith(QStringLiteral("Ready To Start Again")));
    } else {
      QTRY_VERIFY_WITH_TIMEOUT(form.btn_StartService->isEnabled(), 30000);
      QVERIFY(form.Memo1->toPlainText().endsWith(
          QStringLiteral("Version check finished; ready to start printing")));
      QVERIFY(TMessageBox::Shown().isEmpty());
      QCOMPARE(closed.size(), 0);
    }
    QCOMPARE(FServer.LogOf(QStringLiteral("/api/v1/Licencing/CheckApplicationVersion")).size(), 1);
  }
};

QTEST_MAIN(TPosUpdateWindowTest)
#include "tst_posupdatewindow.moc"
