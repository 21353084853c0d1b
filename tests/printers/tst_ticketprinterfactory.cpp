/*
 * Checks how CreateTicketPrinter turns printer settings into a backend. The first table shows the
 * backend name is matched ignoring case and surrounding blanks, and an empty name gives CUPS. It
 * also shows a zero or negative time-out on CUPS becomes 20 seconds, and a PDF printer keeps the
 * given folder. The second table checks settings that name no usable printer. They still produce a
 * printer object, but its PrintTicket throws EPrinterError naming the printer and the bad setting,
 * and nothing is written.
 */
#include <QtTest>

#include "core/Errors.h"
#include "printers/CupsPrinter.h"
#include "printers/PdfFolderPrinter.h"
#include "printers/TicketDouble.h"
#include "printers/TicketPrinterFactory.h"

class TestTicketPrinterFactory : public QObject {
  Q_OBJECT

 private slots:
  // The kind column names the concrete class expected, and timeout is only compared for CUPS rows.
  // PDF rows carry 0 there unused, because their folder is compared instead.
  void selectsTheBackend_data() {
    QTest::addColumn<QString>("backend");
    QTest::addColumn<int>("timeoutSetting");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("timeout");
    QTest::newRow("CUPS") << "CUPS" << 20 << "CUPS" << 20;
    QTest::newRow("lower case, own time-out") << "cups" << 3 << "CUPS" << 3;
    // An empty backend with a zero time-out expects CUPS with 20 seconds, so zero is treated like
    // an unset time-out rather than a real one.
    QTest::newRow("empty means CUPS") << "" << 0 << "CUPS" << 20;
    QTest::newRow("negative time-out") << "CUPS" << -5 << "CUPS" << 20;
    QTest::newRow("PDF") << "PDF" << 20 << "PDF" << 0;
    QTest::newRow("PDF with blanks") << " pdf " << 20 << "PDF" << 0;
  }

  void selectsTheBackend() {
    QFETCH(QString, backend);
    QFETCH(int, timeoutSetting);
    QFETCH(QString, kind);
    QFETCH(int, timeout);
    QTemporaryDir dir;
    // The settings are braced in the order backend, folder, time-out; the temporary directory
    // gives the PDF backend a folder that exists.
    const auto printer = CreateTicketPrinter({backend, dir.path(), timeoutSetting});
    if (kind == QLatin1String("CUPS")) {
      // dynamic_cast gives null when the factory built another class, so the QVERIFY stops the row
      // before the pointer is dereferenced.
      const auto* cups = dynamic_cast<const TCupsPrinter*>(printer.get());
      QVERIFY(cups != nullptr);
      QCOMPARE(cups->JobTimeoutSeconds(), timeout);
    } else {
      const auto* pdf = dynamic_cast<const TPdfFolderPrinter*>(printer.get());
      QVERIFY(pdf != nullptr);
      QCOMPARE(pdf->BaseFolder(), dir.path());
    }
  }

  // Settings that select no usable printer fail every ticket, loudly, and write nothing.
  void unusableSettingsFailAtPrintTime_data() {
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("pdfFolder");
    QTest::addColumn<QString>("mentions");
    QTest::newRow("unknown backend") << "Windows"
                                     << "tickets"
                                     << "\"Windows\"";
    QTest::newRow("PDF without folder") << "PDF"
                                        << ""
                                        << "PdfFolder";
  }

  void unusableSettingsFailAtPrintTime() {
    QFETCH(QString, backend);
    QFETCH(QString, pdfFolder);
    QFETCH(QString, mentions);
    QTemporaryDir dir;
    // An empty pdfFolder column passes a null QString, so the PDF row really has no folder; the
    // other row gets a path inside the temporary directory that is never created.
    const QString folder = pdfFolder.isEmpty() ? QString() : dir.filePath(pdfFolder);
    // The factory must not throw for these settings; the test expects the failure only when a
    // ticket is printed.
    const auto printer = CreateTicketPrinter({backend, folder, 20});
    try {
      printer->PrintTicket(TTicketDouble(QStringLiteral("ticket")), QStringLiteral("Grill"));
      // Reached only if PrintTicket returned normally, which counts as a ticket silently going
      // somewhere.
      QFAIL("the ticket went somewhere");
    } catch (const EPrinterError& error) {
      QVERIFY2(error.Message().startsWith(QLatin1String("Printer \"Grill\" ")),
               qPrintable(error.Message()));
      QVERIFY2(error.Message().contains(mentions), qPrintable(error.Message()));
    }
    // The temporary directory still being empty shows no file or subfolder was created, including
    // the named folder of the first row.
    QVERIFY(QDir(dir.path()).isEmpty());
  }
};

QTEST_MAIN(TestTicketPrinterFactory)
#include "tst_ticketprinterfactory.moc"
