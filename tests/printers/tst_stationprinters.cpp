/*
 * Tests how each station's kitchen ticket reaches its printer. TPrinterRoute::Parse reads a route
 * text into a canonical form or refuses it with a reason. CreateTicketPrinter returns
 * TStationPrinters when stations have their own values and the plain backend printer otherwise.
 * TStationPrinters sends each station to its route, or to the Backend setting when the station has
 * no value. CheckStationPrinter and DescribeStationPrinter report on a single route, and the data
 * module reads the Printers key from the settings file. One ticket, prepared once in initTestCase,
 * is shared by every test.
 */
#include <sys/stat.h>

#include <QtTest>

#include "core/Errors.h"
#include "data/DataUnit1.h"
#include "data/SettingsStore.h"
#include "printers/PdfFolderPrinter.h"
#include "printers/StationPrinters.h"
#include "printers/TicketPrinterFactory.h"
#include "report/ReportTestSupport.h"
#include "support/CupsSandbox.h"
#include "support/FakeEscPosPrinter.h"

namespace {

// Returns an empty string on success and the EPrinterError message otherwise, so one QCOMPARE
// checks both the outcome and the exact wording.
QString TryPrint(ITicketPrinter& printer, const IReport& ticket, const QString& station) {
  try {
    printer.PrintTicket(ticket, station);
    return {};
  } catch (const EPrinterError& error) {
    return error.Message();
  }
}

int FileCount(const QString& folder) {
  // Counts only files directly in the folder, not in subfolders.
  return int(QDir(folder).entryList(QDir::Files).size());
}

}  // namespace

// Which printer each station's tickets reach: the station's own value under the Printers key, or
// the Backend setting when it has none; never another printer when the value is wrong.
class TestStationPrinters : public QObject {
  Q_OBJECT

 private:
  // FClock is declared before FTicket, so it is constructed first and FTicket's constructor
  // receives a clock that already exists.
  TFixedClock FClock{QDateTime(QDate(2024, 3, 5), QTime(19, 6))};
  TKitchenData FData;
  TReport FTicket{FClock};

 private slots:
  // Runs once before the other slots: both data sets are bound before the template loads in strict
  // mode, and the prepared ticket is printed unchanged by each test below.
  void initTestCase() {
    FData.AddHeader();
    FData.AddLine(QStringLiteral("Falafel wrap"), QString::fromUtf8("لفافة فلافل"));
    FTicket.BindDataSet(&FData.Master);
    FTicket.BindDataSet(&FData.Lines);
    FTicket.LoadFromFile(ShippedTemplate(QStringLiteral("en/rep_KitchenOrder.fr3")),
                         TLoadMode::Strict);
    FTicket.PrepareReport();
  }

  // The columns are the input text, whether it parses, its canonical written form, and a piece of
  // the expected error. The rows show the rules: blanks are trimmed, scheme, option names and
  // values are lowercased, a trailing '/' is dropped, options are written in a fixed order, and "
  // " gives the default route, which is written as "".
  void readsRoutes_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("detail");
    QTest::newRow("empty is the default") << "  " << true << ""
                                          << "";
    QTest::newRow("cups queue") << "cups:Grill_Epson" << true << "cups:Grill_Epson"
                                << "";
    QTest::newRow("cups description with blanks")
        << "CUPS: Cold Kitchen " << true << "cups:Cold Kitchen"
        << "";
    QTest::newRow("pdf") << " PDF " << true << "pdf"
                         << "";
    QTest::newRow("escpos defaults") << "escpos://10.0.0.5" << true << "escpos://10.0.0.5"
                                     << "";
    QTest::newRow("escpos port and dots")
        << "ESCPOS://printer.local:9101/?dots=384" << true << "escpos://printer.local:9101?dots=384"
        << "";
    QTest::newRow("escpos ipv6") << "escpos://[::1]:9100?dots=512" << true
                                 << "escpos://[::1]:9100?dots=512"
                                 << "";
    QTest::newRow("cups without queue") << "cups:" << false << ""
                                        << "queue";
    QTest::newRow("escpos without host") << "escpos://:9100" << false << ""
                                         << "address";
    QTest::newRow("port out of range") << "escpos://10.0.0.5:70000" << false << ""
                                       << "70000";
    QTest::newRow("dots not a multiple of 8") << "escpos://10.0.0.5?dots=500" << false << ""
                                              << "multiple of 8";
    QTest::newRow("misspelt option") << "escpos://10.0.0.5?dot=384" << false << ""
                                     << "dot=384";
    QTest::newRow("unknown scheme") << "lpt1" << false << ""
                                    << "cups:QUEUE";
    QTest::newRow("escpos text mode")
        << "escpos://10.0.0.5?Mode=Text&columns=42&codepage=CP864&red=remarks,voids&buzzer=2"
        << true
        << "escpos://10.0.0.5?mode=text&columns=42&codepage=cp864&red=voids,remarks&buzzer=2"
        << "";
    QTest::newRow("usb device") << "escpos:///dev/usb/lp0?mode=text" << true
                                << "escpos:///dev/usb/lp0?mode=text"
                                << "";
    QTest::newRow("serial device") << "escpos:///dev/ttyUSB0?baud=19200&dots=512&flow=none" << true
                                   << "escpos:///dev/ttyUSB0?dots=512&baud=19200&flow=none"
                                   << "";
    QTest::newRow("host ending in a line feed") << "escpos://printer\n:9100" << false << ""
                                                << "control character";
    QTest::newRow("line feed in an option")
        << "escpos://10.0.0.5?dots=576\n&mode=text" << false << ""
        << "control character";
    QTest::newRow("unknown code page") << "escpos://10.0.0.5?codepage=cp999" << false << ""
                                       << "cp864";
    QTest::newRow("baud on a network printer") << "escpos://10.0.0.5?baud=9600" << false << ""
                                               << "baud=9600";
    QTest::newRow("serial speed") << "escpos:///dev/ttyS0?baud=12345" << false << ""
                                  << "serial speed";
    QTest::newRow("device path leaving its folder") << "escpos:///dev/../etc/passwd" << false << ""
                                                    << "path of a device";
    // A zone's "%2" is part of the address, never a place for the port.
    QTest::newRow("ipv6 with a numeric zone")
        << "escpos://[fe80::1%2]:9100" << true << "escpos://[fe80::1%2]:9100"
        << "";
    QTest::newRow("ipv6 with a zone and a port")
        << "escpos://[fe80::1%1]:9101?dots=512" << true << "escpos://[fe80::1%1]:9101?dots=512"
        << "";
    // The text mode needs columns: a narrow head gives none unless columns= says how many.
    QTest::newRow("text mode on 8 dots")
        << "escpos://127.0.0.1:9100?dots=8&mode=text" << false << ""
        << "columns=N";
    // 184 dots give 15 columns and are refused, while 192 dots pass, so the text mode's minimum
    // column count lies between these two.
    QTest::newRow("text mode on 184 dots") << "escpos://10.0.0.5?mode=text&dots=184" << false << ""
                                           << "gives 15 columns";
    QTest::newRow("text mode on 192 dots")
        << "escpos://10.0.0.5?dots=192&mode=text" << true << "escpos://10.0.0.5?dots=192&mode=text"
        << "";
    QTest::newRow("text mode on 8 dots with columns")
        << "escpos://10.0.0.5?columns=32&dots=8&mode=text" << true
        << "escpos://10.0.0.5?dots=8&mode=text&columns=32"
        << "";
    QTest::newRow("raster on 8 dots")
        << "escpos://10.0.0.5?dots=8" << true << "escpos://10.0.0.5?dots=8"
        << "";
  }

  void readsRoutes() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QString, written);
    QFETCH(QString, detail);
    QString error;
    const std::optional<TPrinterRoute> route = TPrinterRoute::Parse(text, &error);
    QCOMPARE(route.has_value(), valid);
    if (valid) {
      QCOMPARE(route->ToText(), written);
      // Parsing the canonical text again yields an equal route, so ToText loses nothing and is
      // stable.
      QCOMPARE(TPrinterRoute::Parse(written), route);
    } else {
      QVERIFY2(error.contains(detail), qPrintable(error));
    }
  }

  // Four stations in one go: a network ESC/POS printer, a CUPS queue of a private cupsd, one
  // without a value (the PDF backend) and one whose value cannot be read.
  void routesEveryStation() {
    if (const QString missing = TCupsSandbox::MissingTools(); !missing.isEmpty()) {
      // Without the CUPS tools the sandbox cannot run, so the test is skipped rather than failed.
      QSKIP(qPrintable(missing));
    }
    TCupsSandbox sandbox;
    QVERIFY2(sandbox.Start(), qPrintable(sandbox.ErrorString()));
    // CUPS_SERVER points CUPS clients at the sandbox's socket, so "cups:BarQueue" names the
    // sandbox's raw queue that feeds barDevice.
    qputenv("CUPS_SERVER", QFile::encodeName(sandbox.ServerSocket()));
    TSocketPrinterDevice barDevice;
    QVERIFY(barDevice.Listen());
    QVERIFY2(sandbox.AddRawQueue(QStringLiteral("BarQueue"), barDevice.Port()),
             qPrintable(sandbox.ErrorString()));
    TFakeEscPosPrinter grill;
    QVERIFY(grill.Listen());
    QTemporaryDir pdf;

    TPrinterSettings settings;
    settings.Backend = QStringLiteral("PDF");
    settings.PdfFolder = pdf.path();
    settings.StationPrinters = {{QStringLiteral("Grill"), grill.Url()},
                                {QStringLiteral("Bar"), QStringLiteral("cups:BarQueue")},
                                {QStringLiteral("Fryer"), QStringLiteral("escpos//10.0.0.9")}};
    const std::unique_ptr<ITicketPrinter> printer = CreateTicketPrinter(settings);
    QVERIFY(dynamic_cast<TStationPrinters*>(printer.get()) != nullptr);
    // A second folder printer on the same folder, used only to work out each station's folder
    // path.
    TPdfFolderPrinter folders(pdf.path());

    QCOMPARE(TryPrint(*printer, FTicket, QStringLiteral("Grill")), QString());
    QCOMPARE(TryPrint(*printer, FTicket, QStringLiteral("Bar")), QString());
    QCOMPARE(TryPrint(*printer, FTicket, QStringLiteral("Cold")), QString());
    const QString fryer = TryPrint(*printer, FTicket, QStringLiteral("Fryer"));
    // A station whose value is unreadable fails with a message that quotes the value; it does not
    // fall back to the backend.
    QVERIFY2(fryer.startsWith(QLatin1String("Printer \"Fryer\" cannot print: its printer setting "
                                            "\"escpos//10.0.0.9\" cannot be read: ")),
             qPrintable(fryer));
    // Names match exactly: "grill" is not Grill, so it takes the default.
    QCOMPARE(TryPrint(*printer, FTicket, QStringLiteral("grill")), QString());

    QCOMPARE(grill.CutCount(), 1);
    // The CUPS queue delivers its job some time after the print call returns, so this waits for
    // it.
    QTRY_COMPARE(barDevice.DocumentCount(), 1);
    QCOMPARE(FileCount(folders.PrinterFolder(QStringLiteral("Cold"))), 1);
    QCOMPARE(FileCount(folders.PrinterFolder(QStringLiteral("grill"))), 1);
    // Each ticket reached exactly one place: the routed stations left no PDF folder, and the
    // failed Fryer ticket created none.
    QVERIFY(!QDir(folders.PrinterFolder(QStringLiteral("Fryer"))).exists());
    QVERIFY(!QDir(folders.PrinterFolder(QStringLiteral("Grill"))).exists());
    QVERIFY(!QDir(folders.PrinterFolder(QStringLiteral("Bar"))).exists());
  }

  void withoutStationValuesTheBackendPrints() {
    QTemporaryDir pdf;
    // An empty station value counts as no value, so with no routed station left the factory
    // returns the plain PDF printer.
    TPrinterSettings settings{QStringLiteral("PDF"), pdf.path(), 20, {}};
    settings.StationPrinters.insert(QStringLiteral("Grill"), QString());
    const std::unique_ptr<ITicketPrinter> printer = CreateTicketPrinter(settings);
    QVERIFY(dynamic_cast<TPdfFolderPrinter*>(printer.get()) != nullptr);
  }

  void pdfRouteWithoutFolderFails() {
    // The backend is CUPS, but Grill's own route asks for PDF while PdfFolder is empty, so the
    // route fails with its own message.
    TPrinterSettings settings{QStringLiteral("CUPS"), QString(), 20, {}};
    settings.StationPrinters.insert(QStringLiteral("Grill"), QStringLiteral("pdf"));
    TStationPrinters printer(settings);
    QCOMPARE(TryPrint(printer, FTicket, QStringLiteral("Grill")),
             QStringLiteral("Printer \"Grill\" cannot print: it prints to the PDF folder, and no "
                            "folder is set (PdfFolder)"));
  }

  // The PDF folder's check: ready while the station's folder is there or can be made, not while
  // a file stands in its place (every ticket would fail).
  void pdfRouteCheckSeesAFileInThePlaceOfTheFolder() {
    QTemporaryDir pdf;
    TPrinterSettings settings{QStringLiteral("PDF"), pdf.path(), 20, {}};
    const TPrinterRoute route = TPrinterRoute::Pdf();
    // The station's folder does not exist yet; the check passes because it could be made.
    QVERIFY(CheckStationPrinter(settings, QStringLiteral("Grill"), route, {}).Ready);
    QVERIFY(QDir(pdf.path()).mkpath(QStringLiteral("Grill")));
    QVERIFY(CheckStationPrinter(settings, QStringLiteral("Grill"), route, {}).Ready);
    QFile block(pdf.filePath(QStringLiteral("Bar")));
    QVERIFY(block.open(QIODevice::WriteOnly));
    block.close();
    const TPrinterCheck blocked = CheckStationPrinter(settings, QStringLiteral("Bar"), route, {});
    QVERIFY(!blocked.Ready);
    // The path in the message uses the platform's native separators.
    QCOMPARE(blocked.Text, QStringLiteral("PDF folder: %1 is a file, not a folder")
                               .arg(QDir::toNativeSeparators(block.fileName())));
  }

  // The address of a printer with an IPv6 zone, wherever it is shown.
  void zonedAddressIsShownAsWritten() {
    const std::optional<TPrinterRoute> route =
        TPrinterRoute::Parse(QStringLiteral("escpos://[fe80::1%2]:9100"));
    QVERIFY(route);
    // Host keeps the zone without brackets; Address puts the brackets back and adds the port.
    QCOMPARE(route->Host, QStringLiteral("fe80::1%2"));
    QCOMPARE(route->Address(), QStringLiteral("[fe80::1%2]:9100"));
    TPrinterSettings settings;
    // The station name holds "%1" and the address holds "%2", so placeholder-like text in either
    // must come through the description unchanged.
    settings.StationPrinters.insert(QStringLiteral("Grill %1"), route->ToText());
    QCOMPARE(DescribeStationPrinter(settings, QStringLiteral("Grill %1")),
             QStringLiteral("network printer [fe80::1%2]:9100"));
  }

  // A device route prints only on a character device or a FIFO: a regular file or a folder at
  // its path is neither written to nor asked for its status.
  void deviceRouteRefusesFilesAndFolders() {
    QTemporaryDir dir;
    const QString notes = dir.filePath(QStringLiteral("notes.txt"));
    QFile file(notes);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("shopping list\n");
    file.close();
    const QString folder = dir.filePath(QStringLiteral("folder"));
    QVERIFY(QDir().mkpath(folder));
    const QString fifo = dir.filePath(QStringLiteral("pipe"));
    // Three targets: a regular file with content, a folder, and a FIFO that nobody opens for
    // reading.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    TPrinterSettings settings;
    settings.StationPrinters = {{QStringLiteral("Notes"), QStringLiteral("escpos://") + notes},
                                {QStringLiteral("Folder"), QStringLiteral("escpos://") + folder},
                                {QStringLiteral("Pipe"), QStringLiteral("escpos://") + fifo}};
    TStationPrinters printer(settings);
    QCOMPARE(TryPrint(printer, FTicket, QStringLiteral("Notes")),
             QStringLiteral("Printer \"Notes\" cannot print: %1 is a regular file, not a "
                            "printer's device: a device route names a printer or a serial line "
                            "(such as /dev/usb/lp0 or /dev/ttyUSB0) or a FIFO")
                 .arg(notes));
    QVERIFY(TryPrint(printer, FTicket, QStringLiteral("Folder"))
                .contains(QLatin1String("is a folder")));
    // Nobody reads the FIFO: the printer itself says it is not connected.
    const QString pipe = TryPrint(printer, FTicket, QStringLiteral("Pipe"));
    QVERIFY2(!pipe.isEmpty() && !pipe.contains(QLatin1String("not a printer's device")),
             qPrintable(pipe));

    // The check refuses the regular file without writing to it or asking it for status.
    const TPrinterCheck check =
        CheckStationPrinter(settings, QStringLiteral("Notes"),
                            *TPrinterRoute::Parse(QStringLiteral("escpos://") + notes));
    QVERIFY(!check.Ready);
    QVERIFY2(check.Text.contains(QLatin1String("is a regular file")), qPrintable(check.Text));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file still holds its original bytes, so neither the print nor the check wrote to it.
    QCOMPARE(file.readAll(), QByteArray("shopping list\n"));
  }

  // The data module reads the Printers key with the station names as written, and a reload says
  // whether anything changed, so the service can rebuild its printers only then.
  void dataModuleReadsThePrintersKey() {
    QTemporaryDir dir;
    TSettingsStore store(dir.filePath(QStringLiteral("settings.ini")));
    const QString printersKey = QString::fromLatin1(KPrintersKey);
    // Writes the Printers key before the data module is created, so DataModuleCreate reads these
    // values on its first load.
    store.Update([&](TSettingsDocument& document) {
      document.SetValue(printersKey, QStringLiteral("Grill"), QStringLiteral("escpos://10.0.0.5"));
      document.SetValue(printersKey, QStringLiteral("Cold Kitchen"), QStringLiteral("pdf"));
    });
    TDataModule1 data(store);
    data.DataModuleCreate();
    const QMap<QString, QString> expected{
        {QStringLiteral("Grill"), QStringLiteral("escpos://10.0.0.5")},
        {QStringLiteral("Cold Kitchen"), QStringLiteral("pdf")}};
    QCOMPARE(data.Printing_Printers, expected);
    // ReloadPrinterSettings returns false when the values are unchanged, true after one changes,
    // and false again once the change has been read.
    QVERIFY(!data.ReloadPrinterSettings());

    store.Update([&](TSettingsDocument& document) {
      document.SetValue(printersKey, QStringLiteral("Grill"), QStringLiteral("cups:Grill"));
    });
    QVERIFY(data.ReloadPrinterSettings());
    QCOMPARE(data.Printing_Printers.value(QStringLiteral("Grill")), QStringLiteral("cups:Grill"));
    QVERIFY(!data.ReloadPrinterSettings());
  }
};

QTEST_MAIN(TestStationPrinters)
#include "tst_stationprinters.moc"
