// The main window over a real embedded database and the PDF printer: the update check holding the
// Start button, the Exit commands and the close box, the settings dialog applied to a running
// service, the print timer ticking under a modal dialog, and the test receipt's preview.
#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <memory>

#include "GuiFixture.h"
#include "app/gui/DatabaseConnectionSettingsUnit.h"
#include "app/gui/MainUnit.h"
#include "app/gui/OutletUnit.h"
#include "app/gui/PrintHistoryUnit.h"
#include "app/gui/ReportPreviewForm.h"
#include "app/gui/StationStrip.h"
#include "core/Errors.h"
#include "printers/TicketPrinter.h"
#include "report/ReportPreview.h"
#include "service/PrintingServer.h"
#include "service/ServiceHost.h"
#include "support/FakeEscPosPrinter.h"
#include "support/StallProbe.h"
#include "support/TestDatabase.h"

namespace {

const QStringList KStopLines = {QStringLiteral("Stopping Timer"), QStringLiteral("Timer Stopped"),
                                QStringLiteral("Disconnecting Database"),
                                QStringLiteral("Database Disconnected"),
                                QStringLiteral("Ready To Start Again")};

// Holds every ticket for a while, as a printer that takes long or does not answer; a stop gives
// the wait up at once, and a ticket given up never prints.
class TStallingPrinter final : public ITicketPrinter {
 public:
  std::unique_ptr<ITicketJob> Submit(const IReport&, const QString&) override {
    ++Submitted;
    return std::make_unique<TJob>(*this);
  }
  std::atomic<int> Submitted = 0;
  std::atomic<int> Printed = 0;
  std::atomic<int> Cancelled = 0;
  std::chrono::milliseconds Hold{5000};

 private:
  class TJob final : public ITicketJob {
   public:
    explicit TJob(TStallingPrinter& printer) : FPrinter(printer) {}
    void Wait(std::stop_token stop) override {
      const QDeadlineTimer deadline(FPrinter.Hold);
      while (!deadline.hasExpired()) {
        if (stop.stop_requested()) {
          ++FPrinter.Cancelled;
          throw EPrintCancelled(QStringLiteral("Printer given up"));
        }
        QThread::msleep(10);
      }
      ++FPrinter.Printed;
    }

   private:
    TStallingPrinter& FPrinter;
  };
};

// Prints every ticket at once, except those of one station, whose printer refuses them.
class TOneStationFails final : public ITicketPrinter {
 public:
  explicit TOneStationFails(QString station) : FStation(std::move(station)) {}
  std::unique_ptr<ITicketJob> Submit(const IReport&, const QString& printerName) override {
    return std::make_unique<TJob>(printerName == FStation);
  }

 private:
  class TJob final : public ITicketJob {
   public:
    explicit TJob(bool fails) : FFails(fails) {}
    void Wait(std::stop_token) override {
      if (FFails)
        throw EPrinterError(QStringLiteral("Bar: refused the connection at 10.0.0.9:9100"));
    }

   private:
    bool FFails;
  };
  QString FStation;
};

struct TMainFixture {
  explicit TMainFixture(const QString& source = QString(), ITicketPrinter* printer = nullptr,
                        const QString& settings = QString())
      : Db(TTestDatabase::Create(TTestDatabase::TKind::Sqlite)) {
    Folder.WriteSettings(
        !settings.isEmpty()
            ? settings
            : Folder.OutletSettings(QStringLiteral("SQLite"),
                                    source.isEmpty() ? Db->Target().Source : source));
    TMainFormOptions options;
    options.ProgramFolder = QCoreApplication::applicationDirPath();
    options.LogFolder = Folder.LogFolder();
    options.StateFolder = Folder.Path(QStringLiteral("state"));
    options.Printer = printer;
    options.SettingsFile = Folder.SettingsFile();
    // The check is held until the test finishes it.
    options.StartUpdateCheck = [this](TMainForm&) { ++UpdateChecks; };
    Form = std::make_unique<TMainForm>(options);
    Form->CreateDataModule();
  }
  ~TMainFixture() { SetModalHook({}); }

  TPrintingServer& Server() { return Form->Host().Server(); }
  // The service has done what it was sent, and the window has shown what it answered. Never
  // blocks the window's thread: the service may be waiting for an answer from it.
  void Settle() {
    for (int round = 0; round < 3; ++round) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      Form->Host().Post([done] {
        QMetaObject::invokeMethod(
            qApp, [done] { *done = true; }, Qt::QueuedConnection);
      });
      QTRY_VERIFY_WITH_TIMEOUT(*done, 30000);
    }
  }
  // The list as the window shows it, one entry per line.
  QStringList Lines() {
    Settle();
    const QString text = Form->Memo1->toPlainText();
    return text.isEmpty() ? QStringList() : WithoutTimes(text.split(QLatin1Char('\n')));
  }
  bool IsRunning() {
    Settle();
    bool running = false;
    Form->Host().Call([&] { running = Server().Controller.IsRunning(); });
    return running;
  }
  // Shown, with the update check over.
  void Ready() {
    Form->show();
    Form->UpdateCheckFinished();
    Settle();
  }
  // Started, as the window learns it: Stop becomes available. (Asking the service itself would
  // wait for a cycle it may be running.)
  void Start() {
    QTest::mouseClick(Form->btn_StartService, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(Form->btn_StopService->isEnabled(), 30000);
  }

  TGuiFolder Folder;
  std::unique_ptr<TTestDatabase> Db;
  int UpdateChecks = 0;
  std::unique_ptr<TMainForm> Form;
};

// The settings of a restaurant on `target` that names no outlet, printing into PDF files.
QString SettingsWithoutOutlet(const TGuiFolder& folder, const TDbTarget& target) {
  return QStringLiteral(
             "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Printing]\n"
             "Backend=PDF\nPdfFolder=") +
         folder.TicketFolder() + QStringLiteral("\n") + DatabaseSection() +
         QStringLiteral(
             "Driver=%1\nSource=%2\nCatalog=%3\nUserName=%4\nPassword=%5\n"
             "DiscoverySubnets=127.0.0.\n")
             .arg(target.Driver, target.Source, target.Catalog, target.UserName, target.Password) +
         TGuiFolder::LoopbackApiSettings();
}

// The row of the history that shows the original ticket of `order` on `station`.
int OriginalRow(const TPrintHistoryForm& history, const QString& order, const QString& station) {
  for (int i = 0; i < history.grid_Tickets->rowCount(); ++i) {
    if (history.grid_Tickets->item(i, 2)->text() == order &&
        history.grid_Tickets->item(i, 3)->text() == station &&
        history.grid_Tickets->item(i, 5)->text() == QLatin1String("Printed"))
      return i;
  }
  return -1;
}

// The text of a PDF file, as poppler reads it.
QString PdfText(const QString& file) {
  QProcess pdftotext;
  pdftotext.start(QStringLiteral("pdftotext"), {file, QStringLiteral("-")});
  if (!pdftotext.waitForFinished(30000)) return {};
  return QString::fromUtf8(pdftotext.readAllStandardOutput());
}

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
    QVERIFY(!f.IsRunning());

    // Minimised and restored (from the tray, or the task bar): no second check.
    f.Form->showMinimized();
    f.Form->hide();
    f.Form->showNormal();
    QCOMPARE(f.UpdateChecks, 1);

    f.Form->UpdateCheckFinished();
    f.Settle();
    QVERIFY(f.Form->btn_StartService->isEnabled());
    QCOMPARE(f.Lines().last(), QStringLiteral("Version check finished; ready to start printing"));

    f.Start();
    QVERIFY(!f.Form->btn_StartService->isEnabled());
    QVERIFY(f.Form->btn_StopService->isEnabled());
    QCOMPARE(f.Lines().last(),
             QStringLiteral("Timer Enabled. Checking for new orders every >5< seconds"));
    // The window's list mirrors the activity log, cleared at the start.
    QStringList logged;
    f.Form->Host().Call([&] { logged = f.Server().Log.ScreenLines(); });
    QCOMPARE(f.Form->Memo1->toPlainText().split(QLatin1Char('\n')), logged);
  }

  // While the service prints, Exit asks first, as the close box does, with No (keep printing) for
  // Enter and Escape; the answer Yes stops the service and closes. Closing for an installer asks
  // nothing.
  void exitCommandsStopTheService_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QMessageBox::StandardButton>("answer");  // NoButton: no question
    QTest::newRow("Exit button") << "btn_Exit" << QMessageBox::Yes;
    QTest::newRow("Exit button, keep printing") << "btn_Exit" << QMessageBox::No;
    QTest::newRow("File, Exit") << "Menu_Exit" << QMessageBox::Yes;
    QTest::newRow("File, Exit, keep printing") << "Menu_Exit" << QMessageBox::No;
    QTest::newRow("tray, Exit") << "popup_Exit" << QMessageBox::Yes;
    QTest::newRow("closing for an installer") << "ClosePos" << QMessageBox::NoButton;
  }
  void exitCommandsStopTheService() {
    QFETCH(QString, command);
    QFETCH(QMessageBox::StandardButton, answer);
    TMainFixture f;
    f.Ready();
    f.Start();
    const int before = int(f.Lines().size());
    QSignalSpy closed(f.Form.get(), &TMainForm::Closed);
    if (answer != QMessageBox::NoButton) TMessageBox::SetNextAnswer(answer);

    if (command == QLatin1String("btn_Exit")) QTest::mouseClick(f.Form->btn_Exit, Qt::LeftButton);
    if (command == QLatin1String("Menu_Exit")) f.Form->Menu_Exit->trigger();
    if (command == QLatin1String("popup_Exit")) f.Form->popup_Exit->trigger();
    if (command == QLatin1String("ClosePos")) f.Form->ClosePos();

    QCOMPARE(TMessageBox::Shown().size(), answer == QMessageBox::NoButton ? 0 : 1);
    if (answer != QMessageBox::NoButton) {
      const TMessageBox::TShown question = TMessageBox::Shown().first();
      QCOMPARE(question.Title, QStringLiteral("Exit the Printing Server"));
      QCOMPARE(question.ButtonCaptions, (QStringList{"&Stop and Exit", "&Keep Printing"}));
      QCOMPARE(question.Default, QMessageBox::No);
    }
    if (answer == QMessageBox::No) {
      f.Settle();
      QVERIFY(f.Form->isVisible());
      QCOMPARE(closed.size(), 0);
      QVERIFY(f.IsRunning());
      return;
    }
    QTRY_VERIFY(!f.Form->isVisible());
    QCOMPARE(closed.size(), 1);
    QCOMPARE(f.Lines().mid(before), KStopLines);
    if (command == QLatin1String("ClosePos")) {
      // The program is going away for the installer: Start does nothing any more.
      f.Form->btn_StartServiceClick();
      QCOMPARE(f.Lines().size(), before + KStopLines.size());
      QVERIFY(!f.IsRunning());
    }
  }

  // The close box while the service prints asks first: stop and exit, go on from the tray (here,
  // without a tray, minimised), or cancel. "Don't ask again" keeps the answer for the next time.
  // A stopped service closes without a question and without stop lines.
  void theCloseBoxAsksWhilePrinting_data() {
    QTest::addColumn<bool>("running");
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<bool>("remember");
    QTest::addColumn<bool>("closes");
    QTest::newRow("stop and exit") << true << QMessageBox::Yes << false << true;
    QTest::newRow("stop and exit, remembered") << true << QMessageBox::Yes << true << true;
    QTest::newRow("minimise") << true << QMessageBox::No << false << false;
    QTest::newRow("minimise, remembered") << true << QMessageBox::No << true << false;
    QTest::newRow("cancel") << true << QMessageBox::Cancel << true << false;
    QTest::newRow("stopped") << false << QMessageBox::NoButton << false << true;
  }
  void theCloseBoxAsksWhilePrinting() {
    QFETCH(bool, running);
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(bool, remember);
    QFETCH(bool, closes);
    TMainFixture f;
    f.Ready();
    if (running) f.Start();
    const int before = int(f.Lines().size());
    QSignalSpy closed(f.Form.get(), &TMainForm::Closed);
    if (running) {
      TMessageBox::SetNextAnswer(answer);
      TMessageBox::SetNextCheck(remember);
    }
    f.Form->close();
    QCOMPARE(TMessageBox::Shown().size(), running ? 1 : 0);
    if (running) {
      // One question: stopping from here does not ask again as Exit.
      const TMessageBox::TShown question = TMessageBox::Shown().first();
      QCOMPARE(question.Title, QStringLiteral("Close the Printing Server"));
      QCOMPARE(question.ButtonCaptions, (QStringList{"&Stop and Exit", "&Minimise", "Cancel"}));
      QCOMPARE(question.CheckBoxText, QStringLiteral("&Don't ask again"));
    }
    if (closes) {
      QTRY_COMPARE(closed.size(), 1);
      QCOMPARE(f.Lines().mid(before), running ? KStopLines : QStringList());
    } else {
      f.Settle();
      QCOMPARE(closed.size(), 0);
      QVERIFY(f.IsRunning());
      QCOMPARE(f.Form->isMinimized(), answer == QMessageBox::No);
    }
    const bool stored = remember && answer != QMessageBox::Cancel;
    QCOMPARE(f.Folder.ReadSettings().contains("CloseBox="), stored);
    if (!stored || closes) return;
    // Remembered: the next close box does the same without asking.
    TMessageBox::ClearShown();
    f.Form->showNormal();
    f.Form->close();
    QVERIFY(TMessageBox::Shown().isEmpty());
    QVERIFY(f.Form->isMinimized());
    QVERIFY(f.IsRunning());
  }

  // A first start that names no outlet: the outlet window opens by itself; cancelled, the window
  // says what to do and Start says why it cannot start. Chosen in the window from the outlets
  // the database holds, the outlet is stored and Start works at once, without a restart.
  void theOutletIsChosenInTheWindow_data() {
    QTest::addColumn<bool>("postgres");
    QTest::newRow("SQLite") << false;
    QTest::newRow("PostgreSQL") << true;
  }
  void theOutletIsChosenInTheWindow() {
    QFETCH(bool, postgres);
    if (postgres) MARJOLA_REQUIRE_POSTGRES();
    const TTestDatabase::TKind kind =
        postgres ? TTestDatabase::TKind::Postgres : TTestDatabase::TKind::Sqlite;
    TGuiFolder folder;
    const std::unique_ptr<TTestDatabase> db = TTestDatabase::Create(kind);
    QVERIFY(db);
    // Three outlets: the seed's two (one shows orders on screens only) and one more.
    db->Exec(
        QStringLiteral("insert into POSGeneralSettings (Customer_ID, Restaurant_ID, Outlet_ID, "
                       "Printing_Options, Use_Packaging_Printer, Packaging_Printer_Name) "
                       "values (1, 1, 2, 'Print', 0, '')"));
    TMainFixture f(QString(), nullptr, SettingsWithoutOutlet(folder, db->Target()));
    // The fixture's own folder holds the settings; the tickets go to this test's folder.
    QStringList opened;
    SetModalHook([&](QDialog& dialog) {
      opened << QString::fromLatin1(dialog.metaObject()->className());
      return int(QDialog::Rejected);
    });
    f.Ready();
    QTRY_COMPARE(opened, QStringList{QStringLiteral("TOutletSetupForm")});
    QVERIFY(f.Form->pnl_Guide->isVisible());
    QVERIFY2(AccessKeyProblems(*f.Form).isEmpty(),
             qPrintable(AccessKeyProblems(*f.Form).join('\n')));
    QVERIFY2(f.Form->lbl_NextStep->text().contains(QLatin1String("Settings > Outlet...")),
             qPrintable(f.Form->lbl_NextStep->text()));
    QVERIFY(f.Lines().contains(QStringLiteral("The printing server is not set up yet. ") +
                               f.Form->lbl_NextStep->text()));

    QTest::mouseClick(f.Form->btn_StartService, Qt::LeftButton);
    QTRY_VERIFY(f.Lines().contains(QStringLiteral(
        "Could Not Start Printing Server: no outlet is chosen (Settings > Outlet...)")));
    QVERIFY(!f.IsRunning());
    QVERIFY(f.Form->btn_StartService->isEnabled());

    // Since the database names no outlet, each shows what tells it apart: its stations, its
    // latest order and the orders waiting. The first is selected, so Enter takes it at once.
    QStringList shown;
    QStringList keyProblems;
    QMessageBox::StandardButton screenOnlyDefault = QMessageBox::NoButton;
    opened.clear();
    SetModalHook([&](QDialog& dialog) {
      opened << QString::fromLatin1(dialog.metaObject()->className());
      auto* outlets = qobject_cast<TOutletSetupForm*>(&dialog);
      if (!outlets) return int(QDialog::Rejected);
      QSignalSpy loaded(outlets, &TOutletSetupForm::Loaded);
      if (!loaded.wait(30000)) return int(QDialog::Rejected);
      for (int row = 0; row < outlets->grid_Outlets->rowCount(); ++row) {
        QStringList cells;
        for (int column = 0; column < outlets->grid_Outlets->columnCount(); ++column)
          cells << outlets->grid_Outlets->item(row, column)->text();
        shown << cells.join(QLatin1Char('/'));
      }
      keyProblems = AccessKeyProblems(*outlets);
      if (!outlets->btn_Use->isEnabled() || !outlets->btn_Use->isDefault())
        return int(QDialog::Rejected);
      // The outlet that prints on screens only is asked about, No for Enter: nothing stored.
      outlets->grid_Outlets->selectRow(2);
      outlets->btn_Use->click();
      screenOnlyDefault = TMessageBox::Shown().isEmpty() ? QMessageBox::NoButton
                                                         : TMessageBox::Shown().last().Default;
      outlets->grid_Outlets->selectRow(0);
      outlets->show();
      QTest::keyClick(outlets->grid_Outlets, Qt::Key_Return);
      return outlets->result();
    });
    f.Form->Menu_Outlet->trigger();
    QCOMPARE(opened, QStringList{QStringLiteral("TOutletSetupForm")});
    QCOMPARE(screenOnlyDefault, QMessageBox::No);
    QVERIFY2(keyProblems.isEmpty(), qPrintable(keyProblems.join('\n')));
    QCOMPARE(
        shown,
        (QStringList{"1/1/1/Grill, Bar, Pastry/2026-12-12 19:20/3/Prints (Print)",
                     "1/1/2/none/no orders/0/Prints (Print)",
                     "2/1/1/Grill/2026-12-12 19:08/1/ScreenOnly: screens only, nothing prints"}));
    const QByteArray settings = f.Folder.ReadSettings();
    QVERIFY2(settings.contains("Customer_ID=1\nRestaurant_ID=1\nOutlet_ID=1\n"),
             settings.constData());
    QVERIFY(f.Form->pnl_Guide->isHidden());
    QVERIFY(
        f.Lines().contains(QStringLiteral("Outlet chosen: Customer 1, Restaurant 1, Outlet 1")));

    f.Start();
    QVERIFY(f.IsRunning());
    QVERIFY(f.Lines().contains(QStringLiteral("Reading Settings Done Successfully")));
  }

  // Two kitchen printers on the network, whose tickets the test captures. After Stop, Reprint
  // prints; a second Reprint after the list refreshed (the new ticket on top) prints the same
  // ticket again, on the same printer; the Printer column names the printer, and the result
  // stays under the list.
  void reprintFollowsTheTicketAndWorksAfterStop() {
    TFakeEscPosPrinter grill;
    TFakeEscPosPrinter bar;
    QVERIFY(grill.Listen());
    QVERIFY(bar.Listen());
    TMainFixture f;
    f.Folder.WriteSettings(
        f.Folder.OutletSettings(QStringLiteral("SQLite"), f.Db->Target().Source) +
        QStringLiteral("[\\Software\\Kelvane Solutions\\Marjola RMS\\"
                       "Printing Server\\Printers]\nGrill=%1\nBar=%2\n")
            .arg(grill.Url(), bar.Url()));
    f.Ready();
    f.Form->Host().Call([&] { f.Server().Cycle.SetTickInterval(5); });
    f.Start();
    QTRY_COMPARE_WITH_TIMEOUT(grill.Tickets().size(), 2, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!bar.Tickets().isEmpty(), 30000);
    // Every order printed: the strip shows the queue empty.
    const TStationStrip* strip = f.Form->findChild<TStationStrip*>();
    QVERIFY(strip);
    QTRY_COMPARE_WITH_TIMEOUT(strip->lbl_Queued->text(), QStringLiteral("Queued orders: 0"), 30000);
    QTest::mouseClick(f.Form->btn_StopService, Qt::LeftButton);
    QTRY_VERIFY(f.Form->Memo1->toPlainText().endsWith(QLatin1String("Ready To Start Again")));
    QVERIFY(!f.IsRunning());
    const qsizetype barTickets = bar.Tickets().size();

    QStringList outcomes;
    QStringList results;
    QString printerCell;
    qint64 original = 0;
    SetModalHook([&](QDialog& dialog) {
      auto* history = qobject_cast<TPrintHistoryForm*>(&dialog);
      if (!history) return int(QDialog::Rejected);
      QSignalSpy loaded(history, &TPrintHistoryForm::Loaded);
      if (history->grid_Tickets->rowCount() == 0 && !loaded.wait(10000)) return 0;
      const int row = OriginalRow(*history, QStringLiteral("1001"), QStringLiteral("Grill"));
      if (row < 0) return 0;
      printerCell = history->grid_Tickets->item(row, 4)->text();
      history->grid_Tickets->selectRow(row);
      original = history->SelectedEntryId();
      // Waits in the dialog's loop until the spy has seen the signal (also when it came early).
      const auto waitFor = [](QSignalSpy& spy, int ms) {
        const QDeadlineTimer deadline(ms);
        while (spy.isEmpty() && !deadline.hasExpired()) spy.wait(50);
        return !spy.isEmpty();
      };
      for (int reprint = 0; reprint < 2; ++reprint) {
        loaded.clear();
        QSignalSpy finished(history, &TPrintHistoryForm::ReprintFinished);
        history->btn_Reprint->click();
        if (!waitFor(finished, 30000)) return 0;
        outcomes << finished.first().at(1).toString();
        // The list refreshes with the reprint on top; the selection stays on the original.
        if (!waitFor(loaded, 10000)) return 0;
        results << history->lbl_Result->text();
        if (history->SelectedEntryId() != original) return 0;
        if (history->grid_Tickets->item(0, 5)->text() != QLatin1String("Reprinted")) return 0;
      }
      return int(QDialog::Accepted);
    });
    f.Form->Menu_PrintHistory->trigger();
    QCOMPARE(outcomes, (QStringList{"printed", "printed"}));
    QVERIFY(original != 0);
    QCOMPARE(results,
             (QStringList{"Reprinted Order #1001 on Grill", "Reprinted Order #1001 on Grill"}));
    QVERIFY2(printerCell.contains(QStringLiteral("127.0.0.1:%1").arg(grill.Port())),
             qPrintable(printerCell));
    QTRY_COMPARE_WITH_TIMEOUT(grill.Tickets().size(), 4, 10000);
    QCOMPARE(bar.Tickets().size(), barTickets);
    QCOMPARE(
        f.Lines().count(QStringLiteral("Reprinting Order #1001 Using Printer: Grill (REPRINT)")),
        2);
  }

  void savedSettingsApplyToARunningService_data() {
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("source");  // typed into the host box; empty: close unsaved
    // "*": the line of the connection's error (its heading and the driver's message).
    QTest::addColumn<QStringList>("lines");
    const QString updated = QStringLiteral("Database settings updated. New target: ");
    QTest::newRow("stopped, saved") << false << "db" << QStringList{updated + "db"};
    QTest::newRow("running, saved") << true << "db"
                                    << QStringList{updated + "db", "Database Disconnected",
                                                   "Reconnected successfully to DB Server"};
    QTest::newRow("running, saved unreachable")
        << true << "missing"
        << QStringList{updated + "missing", "Database Disconnected", "*",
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
    QCOMPARE(f.IsRunning(), running);
  }

  void thePrintTimerTicksUnderTheSettingsDialog() {
    TMainFixture f;
    f.Ready();
    f.Form->Host().Call([&] { f.Server().Cycle.SetTickInterval(5); });
    f.Start();
    bool cycleWhileShown = false;
    SetModalHook([&](QDialog& dialog) {
      // Cycles run on the service thread; their end reaches the dialog's loop as a queued call.
      QObject::connect(&f.Server().Cycle, &TPrintCycle::CycleFinished, &dialog, [&] {
        if (cycleWhileShown) return;
        cycleWhileShown = dialog.isVisible() && QApplication::activeModalWidget() == &dialog;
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

  // The question names the database the settings name: a file is not a SQL Server, nor is a
  // PostgreSQL server.
  void aFailedStartOffersTheSettings_data() {
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("question");
    QTest::newRow("database file, Yes")
        << QMessageBox::Yes << "SQLite"
        << "Unable to open the embedded database file /nonexistent/restaurant.db.\r\n";
    QTest::newRow("database file, No")
        << QMessageBox::No << "SQLite"
        << "Unable to open the embedded database file /nonexistent/restaurant.db.\r\n";
    QTest::newRow("SQL Server") << QMessageBox::No << "FreeTDS"
                                << "Unable to connect to SQL Server database.\r\n";
    QTest::newRow("PostgreSQL") << QMessageBox::No << "PostgreSQL Unicode"
                                << "Unable to connect to PostgreSQL database.\r\n";
  }
  void aFailedStartOffersTheSettings() {
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(QString, driver);
    QFETCH(QString, question);
    const bool file = driver == QLatin1String("SQLite");
    // A server kind: nothing answers at its address, and the search finds nothing either.
    const QString serverSettings =
        QStringLiteral(
            "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server]\n"
            "Customer_ID=1\nRestaurant_ID=1\nOutlet_ID=1\n") +
        DatabaseSection() +
        QStringLiteral(
            "Driver=%1\nSource=127.0.0.251\nLoginTimeoutSeconds=2\n"
            "DiscoverySubnets=127.0.0.250/32\n")
            .arg(driver) +
        TGuiFolder::LoopbackApiSettings();
    TMainFixture f(file ? QStringLiteral("/nonexistent/restaurant.db") : QString(), nullptr,
                   file ? QString() : serverSettings);
    f.Ready();
    QStringList opened;
    SetModalHook([&](QDialog& dialog) {
      opened << QString::fromLatin1(dialog.metaObject()->className());
      return int(QDialog::Rejected);
    });
    TMessageBox::SetNextAnswer(answer);
    QTest::mouseClick(f.Form->btn_StartService, Qt::LeftButton);
    // The service asks on the window's thread and waits for the answer.
    QTRY_COMPARE_WITH_TIMEOUT(TMessageBox::Shown().size(), 1, 30000);
    f.Settle();
    const TMessageBox::TShown asked = TMessageBox::Shown().first();
    QVERIFY2(asked.Text.startsWith(question), qPrintable(asked.Text));
    QCOMPARE(asked.Icon, QMessageBox::Question);
    QCOMPARE(asked.ButtonCaptions,
             (QStringList{StandardCaption(QMessageBox::Yes), StandardCaption(QMessageBox::No)}));
    QCOMPARE(opened, answer == QMessageBox::Yes
                         ? QStringList{QStringLiteral("TDatabaseConnectionSettingsForm")}
                         : QStringList());
    QVERIFY(f.Form->btn_StartService->isEnabled());
  }

  void theWindowNeverWaitsForAPrinterAndStopAnswersAtOnce() {
    TStallingPrinter printer;
    TMainFixture f(QString(), &printer);
    f.Ready();
    f.Form->Host().Call([&] { f.Server().Cycle.SetTickInterval(5); });
    f.Start();
    QTRY_VERIFY_WITH_TIMEOUT(printer.Submitted > 0, 20000);
    // The cycle now waits for the printer; the window goes on handling its events meanwhile.
    TStallProbe probe;
    QElapsedTimer held;
    held.start();
    QTRY_VERIFY_WITH_TIMEOUT(held.elapsed() > 1500, 5000);
    QVERIFY2(probe.LongestMs() < TStallProbe::KLimitMs,
             qPrintable(QString::number(probe.LongestMs())));

    QElapsedTimer stopping;
    stopping.start();
    QTest::mouseClick(f.Form->btn_StopService, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(
        f.Form->Memo1->toPlainText().endsWith(QLatin1String("Ready To Start Again")), 5000);
    QVERIFY2(stopping.elapsed() < 1000, qPrintable(QString::number(stopping.elapsed())));
    QTRY_VERIFY2(printer.Cancelled > 0,
                 qPrintable(QStringLiteral("%1 submitted, %2 printed, %3 cancelled")
                                .arg(int(printer.Submitted))
                                .arg(int(printer.Printed))
                                .arg(int(printer.Cancelled))));
    QCOMPARE(int(printer.Printed), 0);
    QVERIFY(probe.LongestMs() < TStallProbe::KLimitMs);
    const QStringList lines = f.Lines();
    QCOMPARE(lines.mid(lines.size() - KStopLines.size()), KStopLines);
    QVERIFY(!f.IsRunning());
  }

  void theWindowNeverWaitsForALoginOrASearch() {
    // A server that accepts the connection and never answers, and a search of the network
    // (one loopback address) after the login gave up.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress(QStringLiteral("127.0.0.1"))));
    TMainFixture f(QString(), nullptr,
                   QStringLiteral("[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server]\n"
                                  "Customer_ID=1\nRestaurant_ID=1\nOutlet_ID=1\n") +
                       DatabaseSection() +
                       QStringLiteral("Driver=FreeTDS\nSource=127.0.0.1,%1\nLoginTimeoutSeconds=2\n"
                                      "DiscoverySubnets=127.0.0.250/32\n")
                           .arg(silent.serverPort()) +
                       TGuiFolder::LoopbackApiSettings());
    f.Ready();
    TMessageBox::SetNextAnswer(QMessageBox::No);
    TStallProbe probe;
    QTest::mouseClick(f.Form->btn_StartService, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(
        f.Form->Memo1->toPlainText().contains(QLatin1String("Could Not Connect to DB Server")),
        60000);
    QVERIFY2(probe.LongestMs() < TStallProbe::KLimitMs,
             qPrintable(QString::number(probe.LongestMs())));
    QTRY_COMPARE_WITH_TIMEOUT(TMessageBox::Shown().size(), 1, 10000);
    QTRY_VERIFY(f.Form->btn_StartService->isEnabled());
  }

  // The start searches the network and finds a server that takes the connection and says
  // nothing: Exit, the close box and the search's Cancel each end the wait at once. Exit and the
  // close box ask nothing; Cancel ends the search as not found, and the start offers the settings.
  void aSearchEndsAtOnceOnExitTheCloseBoxOrCancel_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Exit") << QStringLiteral("exit");
    QTest::newRow("close box") << QStringLiteral("close");
    QTest::newRow("Cancel") << QStringLiteral("cancel");
  }
  void aSearchEndsAtOnceOnExitTheCloseBoxOrCancel() {
    QFETCH(QString, how);
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress(QStringLiteral("127.0.0.64")), 1433));
    TMainFixture f(QString(), nullptr,
                   QStringLiteral("[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server]\n"
                                  "Customer_ID=1\nRestaurant_ID=1\nOutlet_ID=1\n") +
                       DatabaseSection() +
                       QStringLiteral("Driver=FreeTDS\nSource=127.0.0.99\n"
                                      "DiscoverySubnets=127.0.0.64/32\n") +
                       TGuiFolder::LoopbackApiSettings());
    f.Ready();
    // Only Cancel leads to the question; an answer set for the others would be left over.
    if (how == QLatin1String("cancel")) TMessageBox::SetNextAnswer(QMessageBox::No);
    QTest::mouseClick(f.Form->btn_StartService, Qt::LeftButton);
    // The probe of the port, then the login that waits.
    int connections = 0;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          while (QTcpSocket* socket = silent.nextPendingConnection()) {
            socket->setParent(&silent);
            ++connections;
          }
          return connections >= 2;
        }(),
        30000);
    QVERIFY(f.Form->SearchProgressBar->isVisible());
    QVERIFY(f.Form->SearchProgressBar->text().contains(QLatin1String("127.0.0.0/24")));

    QElapsedTimer timer;
    timer.start();
    if (how == QLatin1String("exit")) {
      QSignalSpy closed(f.Form.get(), &TMainForm::Closed);
      QTest::mouseClick(f.Form->btn_Exit, Qt::LeftButton);
      QTRY_VERIFY_WITH_TIMEOUT(!closed.isEmpty(), 5000);
      QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
      QVERIFY(TMessageBox::Shown().isEmpty());
      const QStringList lines = f.Lines();
      QCOMPARE(lines.mid(lines.size() - KStopLines.size()), KStopLines);
    } else if (how == QLatin1String("close")) {
      f.Form->close();
      // What the program does once its window has closed: the service ends with the window.
      f.Form.reset();
      QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
      QVERIFY(TMessageBox::Shown().isEmpty());
    } else {
      QTest::mouseClick(f.Form->btn_CancelSearch, Qt::LeftButton);
      QTRY_VERIFY_WITH_TIMEOUT(
          f.Form->Memo1->toPlainText().contains(QLatin1String("Could Not Connect to DB Server")),
          5000);
      QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
      QVERIFY(f.Form->Memo1->toPlainText().contains(
          QLatin1String("Auto-Discovery: cancelled by the operator")));
      QVERIFY(!f.Form->SearchProgressBar->isVisible());
      QTRY_COMPARE_WITH_TIMEOUT(TMessageBox::Shown().size(), 1, 5000);
      QTRY_VERIFY(f.Form->btn_StartService->isEnabled());
    }
  }

  void printHistoryReprintsATicketMarkedAsSuch() {
    TMainFixture f;
    f.Ready();
    f.Form->Host().Call([&] { f.Server().Cycle.SetTickInterval(5); });
    f.Start();
    const QDir grill(f.Folder.TicketFolder() + QStringLiteral("/Grill"));
    QTRY_COMPARE_WITH_TIMEOUT(grill.entryList({QStringLiteral("*.pdf")}).size(), 2, 20000);
    // In the history once the ledger settled it, which may come after its paper.
    const auto settled = [&] {
      bool known = false;
      f.Form->Host().Call([&] {
        known = !f.Server()
                     .Journal()
                     .TicketsOf(TTicketKind::Order, 1001, QStringLiteral("Grill"))
                     .isEmpty();
      });
      return known;
    };
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);

    bool printed = false;
    QString outcome;
    SetModalHook([&](QDialog& dialog) {
      auto* history = qobject_cast<TPrintHistoryForm*>(&dialog);
      if (!history) return int(QDialog::Rejected);
      QSignalSpy loaded(history, &TPrintHistoryForm::Loaded);
      if (history->grid_Tickets->rowCount() == 0 && !loaded.wait(10000)) return 0;
      int row = -1;
      for (int i = 0; i < history->grid_Tickets->rowCount(); ++i) {
        if (history->grid_Tickets->item(i, 2)->text() == QLatin1String("1001") &&
            history->grid_Tickets->item(i, 3)->text() == QLatin1String("Grill"))
          row = i;
      }
      if (row < 0) return 0;
      history->grid_Tickets->selectRow(row);
      QSignalSpy finished(history, &TPrintHistoryForm::ReprintFinished);
      history->btn_Reprint->click();
      if (!finished.wait(20000)) return 0;
      printed = finished.first().at(0).toBool();
      outcome = finished.first().at(1).toString();
      return int(QDialog::Accepted);
    });
    f.Form->Menu_PrintHistory->trigger();
    QVERIFY2(printed, qPrintable(outcome));
    const QStringList files = grill.entryList({QStringLiteral("*.pdf")}, QDir::Files, QDir::Name);
    QCOMPARE(files.size(), 3);
    QVERIFY(PdfText(grill.filePath(files.last())).contains(QLatin1String("REPRINT")));
    QVERIFY(f.Lines().contains(
        QStringLiteral("Reprinting Order #1001 Using Printer: Grill (REPRINT)")));
  }

  // The Bar's printer refuses every ticket: its failed attempts are listed with the reason, in
  // red, one entry for the attempts in a row, kept up to date while the list is open without a
  // press of Refresh; opened, the list has its newest row selected.
  void printHistoryListsFailedAttemptsAndRefreshesItself() {
    TOneStationFails printer(QStringLiteral("Bar"));
    TMainFixture f(QString(), &printer);
    f.Ready();
    f.Form->Host().Call([&] { f.Server().Cycle.SetTickInterval(5); });
    f.Start();
    const TStationStrip* strip = f.Form->findChild<TStationStrip*>();
    QTRY_VERIFY_WITH_TIMEOUT(
        strip->Tile(QStringLiteral("Bar")) &&
            strip->Tile(QStringLiteral("Bar"))->State() == TStationState::Failing,
        30000);

    QStringList results;
    int selectedRow = -1;
    QColor attemptColour;
    bool reprintOnAttempt = true;
    QStringList keyProblems;
    SetModalHook([&](QDialog& dialog) {
      auto* history = qobject_cast<TPrintHistoryForm*>(&dialog);
      if (!history) return int(QDialog::Rejected);
      // The first list (its answer comes later than this hook); later ones keep the selection
      // on its row's ticket while new rows come in on top.
      QObject::connect(history, &TPrintHistoryForm::Loaded, history, [&, history] {
        if (selectedRow != -1) return;
        const QList<QTableWidgetItem*> selected = history->grid_Tickets->selectedItems();
        selectedRow = selected.isEmpty() ? -2 : selected.first()->row();
      });
      if (!WaitUntil([&] { return history->grid_Tickets->rowCount() > 0; })) return 0;
      keyProblems = AccessKeyProblems(*history);
      const auto barAttempt = [&]() -> QTableWidgetItem* {
        for (int row = 0; row < history->grid_Tickets->rowCount(); ++row) {
          if (history->grid_Tickets->item(row, 1)->text() == QLatin1String("Attempt") &&
              history->grid_Tickets->item(row, 3)->text() == QLatin1String("Bar"))
            return history->grid_Tickets->item(row, 5);
        }
        return nullptr;
      };
      if (!WaitUntil([&] { return barAttempt() != nullptr; })) return 0;
      results << barAttempt()->text();
      attemptColour = barAttempt()->foreground().color();
      history->grid_Tickets->selectRow(barAttempt()->row());
      reprintOnAttempt = history->btn_Reprint->isEnabled();
      // The printer keeps refusing: the entry counts on by itself.
      if (!WaitUntil([&] { return barAttempt() && barAttempt()->text() != results.first(); }))
        return 0;
      results << barAttempt()->text();
      return int(QDialog::Accepted);
    });
    f.Form->Menu_PrintHistory->trigger();
    QVERIFY2(keyProblems.isEmpty(), qPrintable(keyProblems.join('\n')));
    QCOMPARE(selectedRow, 0);
    QCOMPARE(results.size(), 2);
    const QString reason = QStringLiteral("Bar: refused the connection at 10.0.0.9:9100");
    for (const QString& result : std::as_const(results)) {
      QVERIFY2(result.startsWith(QStringLiteral("Not printed")) && result.endsWith(reason),
               qPrintable(result));
    }
    QVERIFY2(results.last().contains(QLatin1String(" attempts since ")),
             qPrintable(results.last()));
    QCOMPARE(attemptColour, QColor(0xb7, 0x1c, 0x1c));
    // Nothing of it is in the ledger to print again.
    QVERIFY(!reprintOnAttempt);
  }

  // The update check that cannot reach its server is a quiet line at the end of the bar: what the
  // kitchen needs to see stays in front.
  void theUpdateNoticeIsAQuietLine() {
    TMainFixture f;
    f.Ready();
    f.Form->UpdateCheckFailed(
        QStringLiteral("Could not check application version.\r\nNo Internet Connection. Please "
                       "check your network."));
    QCOMPARE(
        f.Form->lbl_Notice->text(),
        QStringLiteral("Updates not checked: No Internet Connection. Please check your network"));
    QVERIFY(f.Form->lbl_Notice->alignment().testFlag(Qt::AlignRight));
    QVERIFY(!f.Form->lbl_Notice->font().bold());
    QVERIFY2(!f.Form->lbl_Notice->styleSheet().contains(QLatin1String("#8a4b00")),
             qPrintable(f.Form->lbl_Notice->styleSheet()));
    QVERIFY(
        f.Lines().contains(QStringLiteral("Could not check application version. No Internet "
                                          "Connection. Please check your network.")));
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
    QTest::newRow("Testing, Sample Receipt") << "Menu_TestReceipt"
                                             << "TReportPreviewForm";
    QTest::newRow("Settings, Outlet") << "Menu_Outlet"
                                      << "TOutletSetupForm";
    QTest::newRow("tray, Outlet") << "popup_Outlet"
                                  << "TOutletSetupForm";
    QTest::newRow("Settings, Printers") << "Menu_Printers"
                                        << "TPrintersForm";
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

  // Alt+letter reaches every menu and button of the window, each letter once: a button that
  // shared its letter with a menu would open the menu instead.
  void everyMenuAndButtonHasALetterOfItsOwn() {
    TMainFixture f;
    QStringList texts;
    for (const QAction* menu : f.Form->menuBar()->actions()) texts << menu->text();
    for (const QPushButton* button :
         {f.Form->btn_StartService, f.Form->btn_StopService, f.Form->btn_Exit, f.Form->btn_SetUp,
          f.Form->btn_CancelSearch})
      texts << button->text();
    QStringList letters;
    for (const QString& text : std::as_const(texts)) {
      const qsizetype amp = text.indexOf(QLatin1Char('&'));
      QVERIFY2(amp >= 0 && amp + 1 < text.size(), qPrintable(text));
      const QString letter = text.mid(amp + 1, 1).toLower();
      QVERIFY2(!letters.contains(letter), qPrintable(text));
      letters << letter;
    }
  }

  void theTestReceiptPrintsThroughThePrintDialog() {
    TMainFixture f;
    f.Ready();
    const QStringList linesBefore = f.Lines();
    const QString pdf = f.Folder.Path(QStringLiteral("test-receipt.pdf"));
    int pages = 0;
    QStringList previewKeys;
    bool dialogAsked = false;
    SetModalHook([&](QDialog& dialog) {
      auto* preview = qobject_cast<TReportPreviewForm*>(&dialog);
      if (!preview) return int(QDialog::Rejected);
      pages = preview->Preview().PageCount();
      previewKeys = AccessKeyProblems(*preview);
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
    QVERIFY2(previewKeys.isEmpty(), qPrintable(previewKeys.join('\n')));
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
