// The small windows and helpers: MyMessageDlg's button captions, the version and last-updated
// lines, the stored style, and the splash and About windows.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include "GuiFixture.h"
#include "app/gui/AboutUnit.h"
#include "app/gui/AppStyle.h"
#include "app/gui/MessageDialogs.h"
#include "app/gui/ProgramInfo.h"
#include "app/gui/SplashUnit.h"
#include "data/DataUnit1.h"

class TDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  // Set once before any slot runs; each slot then picks the answer for a given box with
  // SetNextAnswer.
  void initTestCase() { TMessageBox::SetAnswering(true); }
  void init() {
    TMessageBox::ClearShown();
    // Emptying the style sheet before every slot matters because
    // theStoredStyleIsReadAndItsKeyCreated treats a non-empty sheet as proof that a style was
    // applied.
    qApp->setStyleSheet(QString());
  }

  // Captions are matched to buttons in the order Yes, No, Cancel. Here there are two captions for
  // three buttons, so Cancel keeps its standard caption.
  void myMessageDlgRenamesButtonsInOrderWhileCaptionsLast() {
    const auto box = CreateMessageDlg(
        nullptr, QStringLiteral("A newer version exists."), TMsgDlgType::Warning,
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
        {QStringLiteral("Upgrade"), QStringLiteral("Exit")}, QStringLiteral("Update Required"));
    QCOMPARE(box->button(QMessageBox::Yes)->text(), QStringLiteral("Upgrade"));
    QCOMPARE(box->button(QMessageBox::No)->text(), QStringLiteral("Exit"));
    // StandardCaption gives the caption a button has when no caption is supplied for it, so this
    // line checks that Cancel was left untouched.
    QCOMPARE(box->button(QMessageBox::Cancel)->text(), StandardCaption(QMessageBox::Cancel));
    QCOMPARE(box->windowTitle(), QStringLiteral("Update Required"));
    QCOMPARE(box->icon(), QMessageBox::Warning);

    // The answer is the standard button, whatever its caption.
    TMessageBox::SetNextAnswer(QMessageBox::No);
    // There are three captions for two buttons, so the spare caption is dropped, as the recorded
    // ButtonCaptions below show.
    QCOMPARE(MyMessageDlg(
                 nullptr, QStringLiteral("A newer version exists."), TMsgDlgType::Information,
                 QMessageBox::Yes | QMessageBox::No,
                 {QStringLiteral("Upgrade"), QStringLiteral("Not Now"), QStringLiteral("spare")},
                 QStringLiteral("New Version Available")),
             QMessageBox::No);
    // Shown().last() is the record of the box just answered, so it holds the captions actually put
    // on the buttons.
    QCOMPARE(TMessageBox::Shown().last().ButtonCaptions,
             (QStringList{QStringLiteral("Upgrade"), QStringLiteral("Not Now")}));
    QCOMPARE(TMessageBox::Shown().last().Icon, QMessageBox::Information);
  }

  void theVersionLineComesFromTheCompiledVersion() {
    QVERIFY(QRegularExpression(QStringLiteral("^Version \\d+\\.\\d+\\.\\d+ Build \\d+$"))
                .match(VersionLine())
                .hasMatch());
    // The exact text is checked only for version 4.0.0 build 1250. Any other compiled version
    // stops after the pattern check above.
    if (MARJOLA_VERSION_MAJOR != 4 || MARJOLA_VERSION_MINOR != 0 || MARJOLA_VERSION_PATCH != 0 ||
        MARJOLA_VERSION_BUILD != 1250)
      QSKIP("the project's version is no longer 4.0.0.1250");
    QCOMPARE(VersionLine(), QStringLiteral("Version 4.0.0 Build 1250"));
  }

  // Every row fixes the date at 28 November 2026 and varies the locale and the time. The expected
  // lines keep day, month, year order and 24-hour time; only the separators change.
  void theLastUpdatedLineUsesTheSystemsSeparators_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QTime>("time");
    QTest::addColumn<QString>("line");
    QTest::newRow("British") << "en_GB" << QTime(5, 27) << "Last updated on 28/11/2026 05:27";
    QTest::newRow("German, dots") << "de_DE" << QTime(5, 27) << "Last updated on 28.11.2026 05:27";
    // Even the American row expects day first and 17:05 rather than a 12-hour time, so only the
    // separator follows the locale.
    QTest::newRow("American, 24 hours")
        << "en_US" << QTime(17, 5) << "Last updated on 28/11/2026 17:05";
    QTest::newRow("Dutch, dashes") << "nl_NL" << QTime(5, 27) << "Last updated on 28-11-2026 05:27";
    // Here the time separator also comes from the locale, which gives 05.27.
    QTest::newRow("Finnish, dotted time")
        << "fi_FI" << QTime(5, 27) << "Last updated on 28.11.2026 05.27";
    // Arabic short dates carry a right-to-left mark before each "/": the mark is no separator.
    QTest::newRow("Egyptian Arabic")
        << "ar_EG" << QTime(5, 27) << "Last updated on 28/11/2026 05:27";
    QTest::newRow("Moroccan Arabic")
        << "ar_MA" << QTime(17, 5) << "Last updated on 28/11/2026 17:05";
  }
  void theLastUpdatedLineUsesTheSystemsSeparators() {
    QFETCH(QString, locale);
    QFETCH(QTime, time);
    QFETCH(QString, line);
    // The locale is passed in, so the result does not depend on the locale of the machine running
    // the test.
    QCOMPARE(LastUpdatedLine(QDateTime(QDate(2026, 11, 28), time), QLocale(locale)), line);
  }

  void theStoredStyleIsReadAndItsKeyCreated_data() {
    QTest::addColumn<QString>("settings");  // "blocked": the file cannot be made
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<bool>("styled");
    QTest::addColumn<QStringList>("messages");
    const QString key = QStringLiteral(
        "[\\Software\\Tevrin Solutions Programs\\Marjola Restaurant Management System\\Style]\n");
    // With an empty settings cell no file is written. The store starts empty, no style is chosen,
    // no message is shown, and the style key is still expected to exist afterwards.
    QTest::newRow("no key: created empty") << ""
                                           << "" << false << QStringList();
    QTest::newRow("our own style") << key + "Chosen Style=Marjola Modern"
                                   << "Marjola Modern" << true << QStringList();
    QTest::newRow("unknown style") << key + "Chosen Style=Carbon"
                                   << "Carbon" << false << QStringList();
    // For the blocked row, ApplyAppTheme is expected to show one message, return "Puerto Rico" and
    // leave the style sheet empty.
    QTest::newRow("unreadable settings")
        << "blocked"
        << "Puerto Rico" << false << QStringList{QStringLiteral("Could Not Read Registry Key!")};
  }
  void theStoredStyleIsReadAndItsKeyCreated() {
    QFETCH(QString, settings);
    QFETCH(QString, chosen);
    QFETCH(bool, styled);
    QFETCH(QStringList, messages);
    TGuiFolder folder;
    QString file = folder.SettingsFile();
    if (settings == QLatin1String("blocked")) {
      // A plain file named "blocked" takes the directory's name, so blocked/settings.ini cannot be
      // created under it.
      QFile blocker(folder.Path(QStringLiteral("blocked")));
      QVERIFY(blocker.open(QIODevice::WriteOnly));
      file = folder.Path(QStringLiteral("blocked/settings.ini"));
    } else if (!settings.isEmpty()) {
      folder.WriteSettings(settings);
    }
    TSettingsStore store(file);
    // The stored name is returned even when it is unknown; only a name the program knows leaves a
    // non-empty style sheet.
    QCOMPARE(ApplyAppTheme(store), chosen);
    QCOMPARE(TakeShownTexts(), messages);
    QCOMPARE(!qApp->styleSheet().isEmpty(), styled);
    // The store is expected to load and hold the style key only when no error message was shown.
    if (messages.isEmpty()) {
      const auto document = store.Load();
      QVERIFY(document && document->KeyExists(QString::fromLatin1(KStyleKey)));
    }
  }

  void ourStyleShipsInsideTheProgram() {
    QVERIFY(TrySetStyle(QStringLiteral("Marjola Modern"), true));
    QVERIFY(qApp->styleSheet().contains(QStringLiteral("QPushButton")));
    // An unknown name and an empty name both fail, whatever the second argument is, and none of
    // the three calls shows a message box.
    QVERIFY(!TrySetStyle(QStringLiteral("Puerto Rico"), false));
    QVERIFY(!TrySetStyle(QString(), true));
    QVERIFY(TMessageBox::Shown().isEmpty());
  }

  void theSplashAndAboutWindowsSayWhatRuns() {
    TGuiFolder folder;
    TSettingsStore store(folder.SettingsFile());
    TSplashForm splash(store);
    splash.show();
    // SetProgress is checked through ProgressBar1's value.
    splash.SetProgress(60);
    QCOMPARE(splash.ProgressBar1->value(), 60);
    QCOMPARE(splash.size(), QSize(450, 220));
    QCOMPARE(splash.Label1->text(), QStringLiteral("Enterprise Edition"));
    QCOMPARE(splash.lbl_Version->text(), VersionLine());
    QCOMPARE(splash.lbl_LastUpdated->text(), LastUpdatedLine(ProgramFileTime()));
    QCOMPARE(splash.Image1->pixmap().size(), QSize(80, 80));

    TAboutForm about;
    // Clearing the label before show proves that the About form fills lbl_Version when it is shown
    // or activated. QTRY_COMPARE gives the event loop time to do so.
    about.lbl_Version->clear();
    about.show();
    about.activateWindow();
    QTRY_COMPARE(about.lbl_Version->text(), VersionLine());
    QCOMPARE(about.Label1->text(), QStringLiteral("Enterprises Edition"));
    QCOMPARE(about.lbl_LastUpdated->text(), LastUpdatedLine(ProgramFileTime()));
    QVERIFY(!about.Memo1->toPlainText().isEmpty());
    QVERIFY2(AccessKeyProblems(about).isEmpty(), qPrintable(AccessKeyProblems(about).join('\n')));
    // btn_Close is the default button, and clicking it hides the form.
    QVERIFY(about.btn_Close->isDefault());
    about.btn_Close->click();
    QVERIFY(!about.isVisible());
  }
};

QTEST_MAIN(TDialogsTest)
#include "tst_dialogs.moc"
