// The main window over a real embedded database and the PDF printer: the update check holding the
// Start button, the Exit commands and the close box, the settings dialog applied to a running
// service, the print timer ticking under a modal dialog, and the test receipt's preview.
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include "GuiFixture.h"
#include "app/PrintingServer.h"
#include "app/gui/DatabaseConnectionSettingsUnit.h"
#include "app/gui/MainUnit.h"
#include "app/gui/ReportPreviewForm.h"
#include "report/ReportPreview.h"
#include "support/TestDatabase.h"

namespace {

const QStringList KStopLines = {QStringLiteral("Stopping Timer"), QStringLiteral("Timer Stopped"),
                                QStringLiteral("Disconnecting Database"),
                                QStringLiteral("Database Disconnected"),
                                QStringLiteral("Ready To Start Again")};

struct TMainFixture {
  explicit TMainFixture(const QString& source = QString())
      : Db(TTestDatabase::Create(TTestDatabase::TKind::Sqlite)) {
    Folder.WriteSettings(Folder.OutletSettings(QStringLiteral("SQLite"),
                                               source.isEmpty() ? Db->Target().Source : source));
    TMainFormOptions options;
    options.ProgramFolder = QCoreApplication::applicationDirPath();
    options.LogFolder = Folder.LogFolder();
    options.SettingsFile = Folder.SettingsFile();
    // The check is held until the test finishes it.
    options.StartUpdateCheck = [this](TMainForm&) { ++UpdateChecks; };
    Form = std::make_unique<TMainForm>(options);
    Form->CreateDataModule();
  }
  ~TMainFixture() { SetModalHook({}); }

  TPrintingServer& Server() { return Form->Server(); }
  QStringList Lines() { return WithoutTimes(Server().Log.ScreenLines()); }
  // Shown, with the update check over.
  void Ready() {
    Form->show();
    Form->UpdateCheckFinished();
  }
  void Start() {
    QTest::mouseClick(Form->btn_StartService, Qt::LeftButton);
    QVERIFY(Server().Controller.IsRunning());
  }

  TGuiFolder Folder;
  std::unique_ptr<TTestDatabase> Db;
  int UpdateChecks = 0;
  std::unique_ptr<TMainForm> Form;
};

// Lines where "*" stands for any one line.
bool LinesMatch(const QStringList& actual, const QStringList& expected) {
  if (actual.size() != expected.size()) return false;
  for (qsizetype i = 0; i < actual.size(); ++i) {
    if (expected[i] != QLatin1String("*") && expected[i] != actual[i]) return false;
  }
  return true;
}

}  // namespace

class TMainFormTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { TMessageBox::SetAnswering(true); }
  void init() { TMessageBox::ClearShown(); }

  void startWaitsForTheUpdateCheck() {
    TMainFixture f;
    f.Form->show();
    QCOMPARE(f.Lines(), (QStringList{QStringLiteral("Printing Server Launched"),
                                     QStringLiteral("Checking for new version")}));
    QVERIFY(!f.Form->btn_StartService->isEnabled());
    QVERIFY(f.Form->UpdateCheckPending());

    f.Form->btn_StartServiceClick();
    QCOMPARE(f.Lines().size(), 2);
    QVERIFY(!f.Server().Controller.IsRunning());

    // Minimised and restored (from the tray, or the task bar): no second check.
    f.Form->showMinimized();
    f.Form->hide();
    f.Form->showNormal();
    QCOMPARE(f.UpdateChecks, 1);

    f.Form->UpdateCheckFinished();
    QVERIFY(f.Form->btn_StartService->isEnabled());
    QCOMPARE(f.Lines().last(), QStringLiteral("Version check finished; ready to start printing"));

    f.Start();
    QVERIFY(!f.Form->btn_StartService->isEnabled());
    QVERIFY(f.Form->btn_StopService->isEnabled());
    QCOMPARE(f.Lines().last(),
             QStringLiteral("Timer Enabled. Checking for new orders every >5< seconds"));
    // The window's list mirrors the activity log, cleared at the start.
    QCOMPARE(f.Form->Memo1->toPlainText().split(QLatin1Char('\n')), f.Server().Log.ScreenLines());
  }

  void exitCommandsStopTheServiceButTheCloseBoxDoesNot_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("stopLines");
    QTest::newRow("Exit button") << "btn_Exit" << true;
    QTest::newRow("File, Exit") << "Menu_Exit" << true;
    QTest::newRow("tray, Exit") << "popup_Exit" << true;
    QTest::newRow("closing for an installer") << "ClosePos" << true;
    QTest::newRow("close box") << "close" << false;
  }
  void exitCommandsStopTheServiceButTheCloseBoxDoesNot() {
    QFETCH(QString, command);
    QFETCH(bool, stopLines);
    TMainFixture f;
    f.Ready();
    f.Start();
    const int before = int(f.Lines().size());
    QSignalSpy closed(f.Form.get(), &TMainForm::Closed);

    if (command == QLatin1String("btn_Exit")) QTest::mouseClick(f.Form->btn_Exit, Qt::LeftButton);
    if (command == QLatin1String("Menu_Exit")) f.Form->Menu_Exit->trigger();
    if (command == QLatin1String("popup_Exit")) f.Form->popup_Exit->trigger();
    if (command == QLatin1String("ClosePos")) f.Form->ClosePos();
    if (command == QLatin1String("close")) f.Form->close();

    QVERIFY(!f.Form->isVisible());
    QCOMPARE(closed.size(), 1);
    QCOMPARE(f.Lines().mid(before), stopLines ? KStopLines : QStringList());
    if (command == QLatin1String("ClosePos")) {
      // The program is going away for the installer: Start does nothing any more.
      f.Form->btn_StartServiceClick();
      QCOMPARE(f.Lines().size(), before + KStopLines.size());
      QVERIFY(!f.Server().Controller.IsRunning());
    }
  }

  void savedSettingsApplyToARunningService_data() {
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("source");  // typed into the host box; empty: close unsaved
    // "*": a line of the connection's error, which spans two lines.
    QTest::addColumn<QStringList>("lines");
    const QString updated = QStringLiteral("Database settings updated. New target: ");
    QTest::newRow("stopped, saved") << false << "db" << QStringList{updated + "db"};
    QTest::newRow("running, saved") << true << "db"
                                    << QStringList{updated + "db", "Database Disconnected",
                                                   "Reconnected successfully to DB Server"};
    QTest::newRow("running, saved unreachable")
        << true << "missing"
        << QStringList{updated + "missing", "Database Disconnected", "*", "*",
                       "Failed to reconnect to DB Server with updated settings"};
    QTest::newRow("running, closed unsaved") << true << "" << QStringList{};
  }
  void savedSettingsApplyToARunningService() {
    QFETCH(bool, running);
    QFETCH(QString, source);
    QFETCH(QStringList, lines);
    TMainFixture f;
    f.Ready();
    if (running) f.Start();
    const QString path =
        source == QLatin1String("db") ? f.Db->Target().Source : f.Folder.Path(source + ".db");
    for (QString& line : lines)
      line.replace(QRegularExpression(QStringLiteral("(db|missing)$")), path);
    const int before = int(f.Lines().size());

    bool shown = false;
    SetModalHook([&](QDialog& dialog) {
      auto* settings = qobject_cast<TDatabaseConnectionSettingsForm*>(&dialog);
      if (!settings) return int(QDialog::Rejected);
      shown = true;
      if (source.isEmpty()) return int(QDialog::Rejected);
      settings->edt_Source->setText(path);
      // An unreachable database asks whether to save anyway.
      TMessageBox::SetNextAnswer(QMessageBox::Yes);
      settings->btn_Apply->click();
      return settings->result();
    });
    f.Form->Menu_DatabaseSettingsClick();
    QVERIFY(shown);
    QVERIFY2(LinesMatch(f.Lines().mid(before), lines),
             qPrintable(f.Lines().mid(before).join(QLatin1Char('\n'))));
    QCOMPARE(f.Server().Controller.IsRunning(), running);
  }

  void thePrintTimerTicksUnderTheSettingsDialog() {
    TMainFixture f;
    f.Ready();
    f.Server().Cycle.SetTickInterval(5);
    f.Start();
    bool cycleWhileShown = false;
    SetModalHook([&](QDialog& dialog) {
      QTimer::singleShot(0, &dialog, [&] {
        QSignalSpy cycles(&f.Server().Cycle, &TPrintCycle::CycleFinished);
        cycles.wait(20000);
        cycleWhileShown =
            !cycles.isEmpty() && dialog.isVisible() && QApplication::activeModalWidget() == &dialog;
        dialog.reject();
      });
      return dialog.exec();
    });
    f.Form->Menu_DatabaseSettingsClick();
    QVERIFY(cycleWhileShown);
    QVERIFY(f.Lines().contains(QStringLiteral("Found 3 pending orders.")));
    QVERIFY(!QDir(f.Folder.TicketFolder() + QStringLiteral("/Grill"))
                 .entryList({QStringLiteral("*.pdf")})
                 .isEmpty());
  }

  void aFailedStartOffersTheSettings_data() {
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::newRow("Yes") << QMessageBox::Yes;
    QTest::newRow("No") << QMessageBox::No;
  }
  void aFailedStartOffersTheSettings() {
    QFETCH(QMessageBox::StandardButton, answer);
    TMainFixture f(QStringLiteral("/nonexistent/restaurant.db"));
    f.Ready();
    QStringList opened;
    SetModalHook([&](QDialog& dialog) {
      opened << QString::fromLatin1(dialog.metaObject()->className());
      return int(QDialog::Rejected);
    });
    TMessageBox::SetNextAnswer(answer);
    QTest::mouseClick(f.Form->btn_StartService, Qt::LeftButton);
    QCOMPARE(TMessageBox::Shown().size(), 1);
    const TMessageBox::TShown question = TMessageBox::Shown().first();
    QVERIFY(question.Text.startsWith(QStringLiteral("Unable to connect to SQL Server database.")));
    QCOMPARE(question.Icon, QMessageBox::Question);
    QCOMPARE(question.ButtonCaptions,
             (QStringList{StandardCaption(QMessageBox::Yes), StandardCaption(QMessageBox::No)}));
    QCOMPARE(opened, answer == QMessageBox::Yes
                         ? QStringList{QStringLiteral("TDatabaseConnectionSettingsForm")}
                         : QStringList());
    QVERIFY(f.Form->btn_StartService->isEnabled());
  }

  void theUpdateOfferNamesItsButtons_data() {
    QTest::addColumn<bool>("mandatory");
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("captions");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("mandatory, Upgrade")
        << true << QMessageBox::Yes << "Update Required" << QStringList{"Upgrade", "Exit"} << true;
    QTest::newRow("mandatory, Exit")
        << true << QMessageBox::No << "Update Required" << QStringList{"Upgrade", "Exit"} << false;
    QTest::newRow("optional, Not Now") << false << QMessageBox::No << "New Version Available"
                                       << QStringList{"Upgrade", "Not Now"} << false;
  }
  void theUpdateOfferNamesItsButtons() {
    QFETCH(bool, mandatory);
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(QString, title);
    QFETCH(QStringList, captions);
    QFETCH(bool, accepted);
    TMainFixture f;
    TMessageBox::SetNextAnswer(answer);
    QCOMPARE(f.Form->UpdatePrompt(QStringLiteral("Version 4.1 is out."), mandatory), accepted);
    const TMessageBox::TShown shown = TMessageBox::Shown().last();
    QCOMPARE(shown.Title, title);
    QCOMPARE(shown.ButtonCaptions, captions);
    QCOMPARE(shown.Icon, mandatory ? QMessageBox::Warning : QMessageBox::Information);
  }

  void menusOpenTheirWindows_data() {
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("window");
    QTest::newRow("Testing, Print Test Receipt") << "Menu_TestReceipt"
                                                 << "TReportPreviewForm";
    QTest::newRow("Settings, Database Connection Settings") << "Menu_DatabaseSettings"
                                                            << "TDatabaseConnectionSettingsForm";
    QTest::newRow("tray, Database Connection Settings") << "popup_DatabaseSettings"
                                                        << "TDatabaseConnectionSettingsForm";
    QTest::newRow("Help, About") << "Menu_About"
                                 << "TAboutForm";
#ifdef MARJOLA_HAVE_APISTATUS
    QTest::newRow("Testing, Check API Status") << "Menu_CheckApiStatus"
                                               << "TCheckApiStatusForm";
#endif
  }
  void menusOpenTheirWindows() {
    QFETCH(QString, item);
    QFETCH(QString, window);
    TMainFixture f;
    f.Ready();
    QStringList opened;
    SetModalHook([&](QDialog& dialog) {
      opened << QString::fromLatin1(dialog.metaObject()->className());
      return int(QDialog::Rejected);
    });
    QAction* action = f.Form->findChild<QAction*>(item);
    QVERIFY(action);
    action->trigger();
    QCOMPARE(opened, QStringList{window});
  }

  void theTestReceiptPrintsThroughThePrintDialog() {
    TMainFixture f;
    f.Ready();
    const QStringList linesBefore = f.Lines();
    const QString pdf = f.Folder.Path(QStringLiteral("test-receipt.pdf"));
    int pages = 0;
    bool dialogAsked = false;
    SetModalHook([&](QDialog& dialog) {
      auto* preview = qobject_cast<TReportPreviewForm*>(&dialog);
      if (!preview) return int(QDialog::Rejected);
      pages = preview->Preview().PageCount();
      TReportPreviewForm::SetPrintDialogHook([&](QPrinter& printer) {
        dialogAsked = true;
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        return true;
      });
      preview->btn_Print->click();
      TReportPreviewForm::SetPrintDialogHook({});
      return int(QDialog::Rejected);
    });
    f.Form->Menu_TestingClick();
    QVERIFY(dialogAsked);
    QCOMPARE(pages, 1);
    QFile printed(pdf);
    QVERIFY(printed.open(QIODevice::ReadOnly));
    QVERIFY(printed.read(5) == "%PDF-");
    QVERIFY(TMessageBox::Shown().isEmpty());
    // No database needed, and nothing logged.
    QCOMPARE(f.Lines(), linesBefore);
  }
};

QTEST_MAIN(TMainFormTest)
#include "tst_mainform.moc"
