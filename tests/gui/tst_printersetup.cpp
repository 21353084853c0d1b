#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QtTest>

#include "GuiFixture.h"
#include "app/gui/DatabaseConnectionSettingsUnit.h"
#include "app/gui/PrintersUnit.h"
#include "core/WorkerPool.h"
#include "data/DataUnit1.h"
#include "support/FakeEscPosPrinter.h"
#include "support/TestDatabase.h"

namespace {

using TDbForm = TDatabaseConnectionSettingsForm;

QString PrintersSection() {
  return QStringLiteral(
      "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Printers]\n");
}

QStringList Column(const QTableWidget& table, int column) {
  QStringList texts;
  for (int row = 0; row < table.rowCount(); ++row) texts << table.item(row, column)->text();
  return texts;
}

void SelectKind(TDbForm& form, const QString& driver) {
  const int index = form.cmb_Kind->findData(driver);
  QVERIFY2(index >= 0, qPrintable(driver));
  form.cmb_Kind->setCurrentIndex(index);
}

}  // namespace

// The set-up windows: the printer window against a test database and a fake network printer on
// the loopback network, and the database kind in the database settings window.
class TPrinterSetupTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    TMessageBox::SetAnswering(true);
    // The machine's own print server is never asked: queues come from a server that is not there.
    qputenv("CUPS_SERVER", "/nonexistent/cups.sock");
  }
  void init() { TMessageBox::ClearShown(); }
  void cleanup() { SharedWorkerPool().waitForDone(); }

  // Stations from the database (and those only the settings know), a printer found on
  // 127.0.0.x and chosen, a test print reaching it, its status, and the Printers key saved.
  void printerWindow() {
    TGuiFolder folder;
    const auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    folder.WriteSettings(folder.OutletSettings(QStringLiteral("SQLite"), db->Target().Source) +
                         PrintersSection() + QStringLiteral("Pastry=cups:Old\nGone=pdf\n"));
    TFakeEscPosPrinter device;
    QVERIFY(device.Listen(QStringLiteral("127.0.0.93")));
    TPrintersFormOptions options;
    options.SearchPort = device.Port();
    options.EscPosTimeouts.AnswerMs = 1000;

    TPrintersForm form(nullptr, folder.SettingsFile(), QStringLiteral(MARJOLA_SOURCE_DIR), options);
    form.show();
    QTRY_VERIFY(form.StationsLoaded());
    QCOMPARE(Column(*form.tbl_Stations, 0),
             (QStringList{"Grill", "Bar", "Pastry", "Gone (not in the database)"}));
    QCOMPARE(Column(*form.tbl_Stations, 1),
             (QStringList{"Default: PDF folder", "Default: PDF folder", "CUPS queue Old",
                          "PDF folder"}));
    // Every station's status comes by itself, without a press of Printer Status.
    QTRY_VERIFY_WITH_TIMEOUT(form.StatusesKnown(), 30000);
    QCOMPARE(form.tbl_Stations->item(0, 2)->text(),
             QStringLiteral("PDF folder: ") +
                 QDir::toNativeSeparators(folder.TicketFolder() + QStringLiteral("/Grill")));
    QVERIFY2(form.tbl_Stations->item(2, 2)->text().contains(QLatin1String("Old")),
             qPrintable(form.tbl_Stations->item(2, 2)->text()));
    // The PDF folder has its field; the subnets searched are the setting's.
    QCOMPARE(form.edt_PdfFolder->text(), folder.TicketFolder());
    QVERIFY(form.edt_PdfFolder->isEnabled());
    QCOMPARE(form.edt_Subnets->text(), QStringLiteral("127.0.0."));
    form.tbl_Stations->selectRow(0);

    form.btn_FindPrinters->click();
    QVERIFY(form.IsSearching());
    QCOMPARE(
        form.lbl_Status->text(),
        QStringLiteral("Searching 127.0.0. for printers on TCP port %1...").arg(device.Port()));
    QTRY_VERIFY_WITH_TIMEOUT(!form.IsSearching(), 60000);
    const QString address = QStringLiteral("127.0.0.93:%1").arg(device.Port());
    QCOMPARE(form.lst_Found->count(), 1);
    QCOMPARE(form.lst_Found->item(0)->text(), address + QStringLiteral("  (online)"));
    form.btn_UseFound->click();
    QCOMPARE(form.cmb_Kind->currentIndex(), int(TPrintersForm::KindNetwork));
    QCOMPARE(form.PrinterOf(QStringLiteral("Grill")), QStringLiteral("escpos://") + address);

    // The test print goes through the unsaved choice.
    form.btn_TestPrint->click();
    QTRY_COMPARE(form.lbl_Status->text(), QStringLiteral("Test ticket for Grill printed."));
    QCOMPARE(device.CutCount(), 1);
    QVERIFY(!device.Tickets().first().isNull());
    form.btn_Status->click();
    QTRY_COMPARE(form.tbl_Stations->item(0, 2)->text(),
                 QStringLiteral("Network printer %1: online").arg(address));

    form.tbl_Stations->selectRow(1);
    form.cmb_Kind->setCurrentIndex(TPrintersForm::KindNetwork);
    form.edt_Address->setText(QStringLiteral("127.0.0.94:99999"));
    form.btn_Save->click();
    QVERIFY2(form.lbl_Status->text().startsWith(
                 QStringLiteral("Not saved: the printer of Bar cannot be read: ")),
             qPrintable(form.lbl_Status->text()));
    form.cmb_Kind->setCurrentIndex(TPrintersForm::KindPdf);
    form.btn_Save->click();
    QCOMPARE(form.StatusColor(), QColor(0x00, 0x80, 0x00));

    TSettingsStore store(folder.SettingsFile());
    TDataModule1 data(store);
    data.DataModuleCreate();
    const QMap<QString, QString> saved{
        {QStringLiteral("Grill"), QStringLiteral("escpos://") + address},
        {QStringLiteral("Bar"), QStringLiteral("pdf")},
        {QStringLiteral("Pastry"), QStringLiteral("cups:Old")},
        {QStringLiteral("Gone"), QStringLiteral("pdf")}};
    QCOMPARE(data.Printing_Printers, saved);
  }

  // Changes not saved are asked about when the window closes (Close, Escape, the close box):
  // Cancel keeps the window, Save stores them (the PDF folder and the subnets too), Discard
  // drops them.
  void unsavedChangesAreAskedAbout_data() {
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<bool>("saved");
    QTest::newRow("save") << QMessageBox::Yes << true << true;
    QTest::newRow("discard") << QMessageBox::No << true << false;
    QTest::newRow("cancel") << QMessageBox::Cancel << false << false;
  }
  void unsavedChangesAreAskedAbout() {
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(bool, closes);
    QFETCH(bool, saved);
    TGuiFolder folder;
    const auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    folder.WriteSettings(folder.OutletSettings(QStringLiteral("SQLite"), db->Target().Source));
    const QByteArray before = folder.ReadSettings();
    TPrintersForm form(nullptr, folder.SettingsFile(), QStringLiteral(MARJOLA_SOURCE_DIR));
    form.show();
    QTRY_VERIFY(form.StationsLoaded());
    // Nothing changed: Close asks nothing.
    QVERIFY(!form.HasUnsavedChanges());

    form.tbl_Stations->selectRow(1);
    form.cmb_Kind->setCurrentIndex(TPrintersForm::KindPdf);
    const QString tickets = folder.Path(QStringLiteral("bar-tickets"));
    form.edt_PdfFolder->setText(tickets);
    form.edt_Subnets->setText(QStringLiteral("127.0.1."));
    QVERIFY(form.HasUnsavedChanges());
    TMessageBox::SetNextAnswer(answer);
    QTest::keyClick(&form, Qt::Key_Escape);
    QCOMPARE(TMessageBox::Shown().size(), 1);
    QCOMPARE(TMessageBox::Shown().first().ButtonCaptions,
             (QStringList{"&Save", "&Discard", "Cancel"}));
    QCOMPARE(form.isVisible(), !closes);
    if (!saved) {
      QCOMPARE(folder.ReadSettings(), before);
      return;
    }
    TSettingsStore store(folder.SettingsFile());
    TDataModule1 data(store);
    data.DataModuleCreate();
    QCOMPARE(data.Printing_Printers.value(QStringLiteral("Bar")), QStringLiteral("pdf"));
    QCOMPARE(data.Printing_PdfFolder, tickets);
    QCOMPARE(data.DiscoverySubnets, QStringLiteral("127.0.1."));
  }

  // The ESC/POS options are edited as fields and written as the station's route; a station's
  // route fills them back.
  void escPosOptions() {
    TGuiFolder folder;
    const auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    folder.WriteSettings(folder.OutletSettings(QStringLiteral("SQLite"), db->Target().Source) +
                         PrintersSection() +
                         QStringLiteral("Bar=escpos://10.0.0.5?mode=text&columns=42&codepage="
                                        "windows-1256&red=remarks&buzzer=1\n"));
    TPrintersForm form(nullptr, folder.SettingsFile(), QStringLiteral(MARJOLA_SOURCE_DIR));
    form.show();
    QTRY_VERIFY(form.StationsLoaded());
    form.tbl_Stations->selectRow(1);
    QCOMPARE(form.cmb_Mode->currentIndex(), 1);
    QCOMPARE(form.spn_Columns->value(), 42);
    QCOMPARE(form.cmb_CodePage->currentText(), QStringLiteral("windows-1256"));
    QVERIFY(form.chk_RedRemarks->isChecked() && !form.chk_RedVoids->isChecked());
    QCOMPARE(form.spn_Buzzer->value(), 1);
    QVERIFY(!form.cmb_Baud->isEnabled());

    form.tbl_Stations->selectRow(0);
    form.cmb_Kind->setCurrentIndex(TPrintersForm::KindNetwork);
    form.edt_Address->setText(QStringLiteral("/dev/ttyUSB0"));
    form.cmb_Mode->setCurrentIndex(1);
    form.cmb_CodePage->setCurrentIndex(form.cmb_CodePage->findText(QStringLiteral("cp864")));
    form.chk_RedVoids->setChecked(true);
    form.spn_Buzzer->setValue(2);
    QVERIFY(form.cmb_Baud->isEnabled());
    form.cmb_Baud->setCurrentIndex(form.cmb_Baud->findData(19200));
    QCOMPARE(form.PrinterOf(QStringLiteral("Grill")),
             QStringLiteral("escpos:///dev/ttyUSB0?mode=text&codepage=cp864&red=voids&buzzer=2&"
                            "baud=19200"));
  }

  void databaseKindSwitches_data() {
    QTest::addColumn<bool>("andBack");
    QTest::newRow("to the embedded file") << false;
    QTest::newRow("to the embedded file and back") << true;
  }

  // The box holds a host for a server and a file for the embedded database; switching the kind
  // shows each its own text, and the save stores the kind shown with its source.
  void databaseKindSwitches() {
    QFETCH(bool, andBack);
    TGuiFolder folder;
    const auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite, false);
    folder.WriteSettings(DatabaseSection() +
                         QStringLiteral("Driver=FreeTDS\nSource=127.0.0.3\nCatalog=Marjola\n"
                                        "UserName=sa\nPassword=pw\n"));
    TSettingsStore settings(folder.SettingsFile());
    TDbForm form(nullptr, settings, nullptr);
    form.show();
    QCOMPARE(form.SelectedDriver(), QStringLiteral("FreeTDS"));
    QCOMPARE(form.lbl_Source->text(), QStringLiteral("SQL Server Host / IP:"));
    QCOMPARE(form.lbl_Catalog->text(), QStringLiteral("Database Catalog:"));
    QVERIFY(form.btn_AutoDiscover->isEnabled());

    SelectKind(form, QStringLiteral("SQLite"));
    QCOMPARE(form.edt_Source->text(), QString());
    QCOMPARE(form.lbl_Source->text(), QStringLiteral("Database File:"));
    QVERIFY(!form.btn_AutoDiscover->isEnabled());
    QVERIFY(form.btn_Browse->isVisible());
    QVERIFY(!form.edt_Catalog->isEnabled());
    form.edt_Source->setText(db->Target().Source);
    if (andBack) {
      SelectKind(form, QStringLiteral("FreeTDS"));
      QCOMPARE(form.edt_Source->text(), QStringLiteral("127.0.0.3"));
      QVERIFY(form.btn_AutoDiscover->isEnabled());
      QVERIFY(!form.btn_Browse->isVisible());
      // Nothing answers there: the operator saves all the same.
      TMessageBox::SetNextAnswer(QMessageBox::Yes);
    }
    form.btn_Apply->click();
    QCOMPARE(form.result(), int(QDialog::Accepted));

    const auto document = TSettingsStore(folder.SettingsFile()).Load();
    QVERIFY(document);
    const QString key = QString::fromLatin1(KDatabaseKey);
    QCOMPARE(document->Value(key, QStringLiteral("Driver")),
             andBack ? QStringLiteral("FreeTDS") : QStringLiteral("SQLite"));
    QCOMPARE(document->Value(key, QStringLiteral("Source")),
             andBack ? QStringLiteral("127.0.0.3") : db->Target().Source);
    QCOMPARE(document->Value(key, QStringLiteral("Catalog")), QStringLiteral("Marjola"));
    QCOMPARE(document->Value(key, QStringLiteral("Password")), QStringLiteral("pw"));
  }

  void testConnectionForEachKind_data() {
    QTest::addColumn<bool>("postgres");
    QTest::newRow("embedded file") << false;
    QTest::newRow("PostgreSQL through its ODBC driver") << true;
  }

  void testConnectionForEachKind() {
    QFETCH(bool, postgres);
    if (postgres) MARJOLA_REQUIRE_POSTGRES();
    const auto db = TTestDatabase::Create(
        postgres ? TTestDatabase::TKind::Postgres : TTestDatabase::TKind::Sqlite, false);
    const TDbTarget target = db->Target();
    TGuiFolder folder;
    TSettingsStore settings(folder.SettingsFile());
    TDbForm form(nullptr, settings, nullptr);
    form.show();
    QVERIFY(TDbForm::InstalledOdbcDrivers().contains(QStringLiteral("FreeTDS")));
    SelectKind(form, target.Driver);
    if (postgres) {
      QCOMPARE(form.lbl_Source->text(), QStringLiteral("Database Server Host / IP:"));
      QCOMPARE(form.lbl_Catalog->text(), QStringLiteral("Database Name:"));
    }
    form.edt_Source->setText(target.Source);
    form.edt_Catalog->setText(target.Catalog);
    form.edt_User->setText(target.UserName);
    form.edt_Password->setText(target.Password);
    form.btn_TestConnection->click();
    // Named by the kind chosen, and waited for off the window's thread.
    QCOMPARE(form.lbl_Status->text(),
             postgres ? QStringLiteral("Testing the connection to PostgreSQL...")
                      : QStringLiteral("Testing the connection to the embedded database..."));
    QTRY_VERIFY_WITH_TIMEOUT(!form.IsTesting(), 10000);
    QCOMPARE(form.lbl_Status->text(), QStringLiteral("Connection test succeeded!"));
    QCOMPARE(TakeShownTexts(), QStringList{QStringLiteral("Database connection test succeeded!")});
  }
};

QTEST_MAIN(TPrinterSetupTest)
#include "tst_printersetup.moc"
