/*
 * Tests a printer that writes each ticket as a PDF file into one subfolder per printer name under
 * a base folder. The tests check the file names, which are a timestamp plus a counter, and how
 * printer names are escaped so that every folder stays one level below the base. They also check
 * that later tickets never replace earlier ones, even from a second printer object on the same
 * folder, and that failures throw EPrinterError. The only state the tests share with the printer
 * is the folder on disk, read back through FilesBelow and ReadFile.
 */
#include <QDirIterator>
#include <QRegularExpression>
#include <QtTest>

#include "core/Clock.h"
#include "core/Errors.h"
#include "printers/PdfFolderPrinter.h"
#include "printers/TicketDouble.h"

namespace {

// A stopped clock: every call returns the same instant, so two tickets for one printer can differ
// only in the counter at the end of their file names.
class TFixedClock final : public IClock {
 public:
  QDateTime Now() const override { return QDateTime(QDate(2024, 3, 9), QTime(18, 5, 7, 42)); }
};

// Every file below a folder, hidden ones too, as paths relative to it.
QStringList FilesBelow(const QString& folder) {
  QStringList files;
  // Hidden and System are included so that leftover dot-named temporary files, and the dot-escaped
  // folders, are counted too; sorting makes comparisons independent of directory order.
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) files << QDir(folder).relativeFilePath(it.next());
  files.sort();
  return files;
}

QByteArray ReadFile(const QString& path) {
  QFile file(path);
  // A file that cannot be opened reads as empty, so it compares unequal to any non-empty PDF
  // export.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class TestPdfFolderPrinter : public QObject {
  Q_OBJECT

 private slots:
  void ticketsLandInOneFolderPerPrinter() {
    QTemporaryDir dir;
    // The base folder does not exist yet; the first PrintTicket must create it along with the
    // printer's subfolder.
    const QString base = dir.filePath(QStringLiteral("tickets"));  // created on first ticket
    TPdfFolderPrinter printer(base);
    const TTicketDouble grill(QStringLiteral("Order 305 grill"));
    const TTicketDouble bar(QStringLiteral("Order 305 bar"));
    printer.PrintTicket(grill, QStringLiteral("Grill"));
    printer.PrintTicket(bar, QStringLiteral("Bar"));
    printer.PrintTicket(grill, QStringLiteral("Grill"));

    const QStringList files = FilesBelow(base);
    QCOMPARE(files.size(), 3);  // no temporary file left behind
    // Each file is PrinterName/eight digits-six digits-three digits-counter.pdf, matching the
    // timestamp-and-counter names that neverOverwritesAnEarlierTicket spells out.
    const QRegularExpression name(QStringLiteral(R"(^(Bar|Grill)/\d{8}-\d{6}-\d{3}-\d+\.pdf$)"));
    for (const QString& file : files) {
      QVERIFY2(name.match(file).hasMatch(), qPrintable(file));
      const QByteArray expected =
          file.startsWith(QLatin1String("Bar/")) ? bar.ExportPdf() : grill.ExportPdf();
      QCOMPARE(ReadFile(QDir(base).filePath(file)), expected);
    }
    QCOMPARE(files.filter(QStringLiteral("Grill/")).size(), 2);
    // The list is sorted, so "Bar/..." comes before "Grill/..." and the first file is the bar
    // ticket.
    QVERIFY(PdfText(ReadFile(QDir(base).filePath(files.first()))).contains(QLatin1String("bar")));
  }

  // The rows show the escaping rule: a leading dot, '/', '\\', control characters and '%' become
  // %XX, while blanks, Arabic letters and later dots stay. In "../../etc" only the first dot is
  // escaped, because the slashes around the rest are escaped already.
  void printerNamesStayInsideTheFolder_data() {
    QTest::addColumn<QString>("printerName");
    QTest::addColumn<QString>("folderName");
    QTest::newRow("plain") << "Grill"
                           << "Grill";
    QTest::newRow("blank and Arabic") << "Cold Kitchen مطبخ"
                                      << "Cold Kitchen مطبخ";
    QTest::newRow("parent") << ".."
                            << "%2E.";
    QTest::newRow("self") << "."
                          << "%2E";
    QTest::newRow("climbing") << "../../etc"
                              << "%2E.%2F..%2Fetc";
    QTest::newRow("absolute") << "/tmp/x"
                              << "%2Ftmp%2Fx";
    QTest::newRow("nested") << "Grill/Fryer"
                            << "Grill%2FFryer";
    QTest::newRow("backslash") << R"(..\up)"
                               << "%2E.%5Cup";
    QTest::newRow("control") << "Bar\n\t\x7f"
                             << "Bar%0A%09%7F";
    QTest::newRow("percent") << "100%2F"
                             << "100%252F";
    QTest::newRow("hidden") << ".bar"
                            << "%2Ebar";
  }

  void printerNamesStayInsideTheFolder() {
    QFETCH(QString, printerName);
    QFETCH(QString, folderName);
    QTemporaryDir dir;
    // The base is nested two folders deep, and files are listed from the temporary root, so any
    // file written above or beside the base would show up with a different path.
    const QString base = dir.filePath(QStringLiteral("a/b/tickets"));
    TPdfFolderPrinter printer(base);
    printer.PrintTicket(TTicketDouble(QStringLiteral("ticket")), printerName);

    // Exactly one file, one folder down, named as the printer's escaped name.
    const QStringList files = FilesBelow(dir.path());
    QCOMPARE(files.size(), 1);
    QCOMPARE(QFileInfo(files.first()).path(), QStringLiteral("a/b/tickets/") + folderName);
    // PrinterFolder returns the same escaped path that PrintTicket writes into.
    QCOMPARE(printer.PrinterFolder(printerName), QDir(base).filePath(folderName));
  }

  void distinctNamesGetDistinctFolders() {
    QTemporaryDir dir;
    TPdfFolderPrinter printer(dir.path());
    // These pairs would collide under a weaker escape, for example "a/b" against "a%2Fb" and ".x"
    // against "%2Ex"; escaping '%' itself keeps them apart, and Hidden counts the dot-named
    // folders.
    const QStringList names{QStringLiteral("a/b"), QStringLiteral("a%2Fb"), QStringLiteral("a_b"),
                            QStringLiteral(".x"), QStringLiteral("%2Ex")};
    for (const QString& name : names) printer.PrintTicket(TTicketDouble(name), name);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden).size(),
             names.size());
  }

  // A second printer object stands for a restarted program or a second process; with the clock
  // stopped both pick the same names first.
  void neverOverwritesAnEarlierTicket() {
    QTemporaryDir dir;
    const TFixedClock clock;
    const TTicketDouble first(QStringLiteral("first"));
    const TTicketDouble second(QStringLiteral("second"));
    const TTicketDouble third(QStringLiteral("third"));
    TPdfFolderPrinter(dir.path(), clock).PrintTicket(first, QStringLiteral("Grill"));
    TPdfFolderPrinter again(dir.path(), clock);
    // The first object already took counter 1 at this instant, so this object moves past it and
    // writes 2 and then 3; the byte comparisons below show the first file was not replaced.
    again.PrintTicket(second, QStringLiteral("Grill"));
    again.PrintTicket(third, QStringLiteral("Grill"));

    const QStringList files = FilesBelow(dir.path());
    QCOMPARE(files, (QStringList{QStringLiteral("Grill/20240309-180507-042-1.pdf"),
                                 QStringLiteral("Grill/20240309-180507-042-2.pdf"),
                                 QStringLiteral("Grill/20240309-180507-042-3.pdf")}));
    QCOMPARE(ReadFile(dir.filePath(files[0])), first.ExportPdf());
    QCOMPARE(ReadFile(dir.filePath(files[1])), second.ExportPdf());
    QCOMPARE(ReadFile(dir.filePath(files[2])), third.ExportPdf());
  }

  void failuresNameThePrinter() {
    QTemporaryDir dir;
    const TTicketDouble ticket(QStringLiteral("ticket"));

    TPdfFolderPrinter printer(dir.path());
    // An empty printer name is refused with EPrinterError.
    QVERIFY_THROWS_EXCEPTION(EPrinterError, printer.PrintTicket(ticket, QString()));

    // The base folder's place is taken by a file: nothing can be written.
    const QString blocked = dir.filePath(QStringLiteral("blocked"));
    QVERIFY(QFile(blocked).open(QIODevice::WriteOnly));
    TPdfFolderPrinter blockedPrinter(blocked);
    try {
      blockedPrinter.PrintTicket(ticket, QStringLiteral("Grill"));
      QFAIL("a ticket was printed into a file");
    } catch (const EPrinterError& error) {
      QVERIFY2(error.Message().startsWith(QLatin1String("Printer \"Grill\" ")),
               qPrintable(error.Message()));
    }
    // After both failures nothing new exists below the temporary folder.
    QCOMPARE(FilesBelow(dir.path()), QStringList{QStringLiteral("blocked")});
  }
};

QTEST_MAIN(TestPdfFolderPrinter)
#include "tst_pdffolderprinter.moc"
