/*
 * Runs the station test print against a fake ESC/POS printer listening locally, with a settings
 * file in a temporary folder that names the stations' printers, and checks the outcome's message,
 * its Printed flag and the paper cuts the fake saw. One data-driven case covers a printer that is
 * online, one out of paper, a printer value that cannot be parsed and an empty station name. A
 * second case prints in text mode and reads back the style flags of the lines the fake decoded.
 */
#include <QtTest>

#include "data/DataUnit1.h"
#include "data/SettingsStore.h"
#include "service/TestPrint.h"
#include "support/FakeEscPosPrinter.h"

// The test print of --test-print and of the printer window: the sample kitchen ticket on the
// printer a station's tickets use, with the outcome in words.
class TestTestPrint : public QObject {
  Q_OBJECT

 private slots:
  // Each row's message is compared whole, so any change to the outcome's wording must be made in
  // these rows too.
  void printsTheSampleTicket_data() {
    QTest::addColumn<QString>("station");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("printed");
    QTest::addColumn<QString>("message");
    using S = TFakeEscPosPrinter::TStatus;
    // The fake's port is only known once it listens, so the expected message holds %1 and the test
    // fills it in after printing.
    QTest::newRow("printed") << "Grill" << int(S::Online) << true
                             << "Test ticket for Grill printed on network printer 127.0.0.1:%1";
    QTest::newRow("paper end") << "Grill" << int(S::PaperEnd) << false << "Grill: paper end";
    // The Fryer's value has one slash after the scheme, so it cannot be parsed. The fake stays
    // online here, so only the setting can make the print fail.
    QTest::newRow("unreadable value")
        << "Fryer" << int(S::Online) << false
        << "Printer \"Fryer\" cannot print: its printer setting \"escpos:/10.0.0.9\" cannot be "
           "read: a printer is written cups:QUEUE, escpos://HOST[:PORT][?OPTIONS], "
           "escpos:///dev/DEVICE[?OPTIONS] or pdf";
    // An empty station name gets its own message; no printer is reached, so nothing is cut.
    QTest::newRow("no station") << "" << int(S::Online) << false
                                << "No station named: give the station's name as in the database";
  }

  void printsTheSampleTicket() {
    QFETCH(QString, station);
    QFETCH(int, status);
    QFETCH(bool, printed);
    QFETCH(QString, message);
    TFakeEscPosPrinter device;
    QVERIFY(device.Listen());
    // The status is set before printing, so the fake reports it when the program asks.
    device.SetStatus(TFakeEscPosPrinter::TStatus(status));
    QTemporaryDir dir;
    const QString settingsFile = dir.filePath(QStringLiteral("settings.ini"));
    TSettingsStore store(settingsFile);
    // Both stations are written in every row, but only the row's own station is printed.
    store.Update([&](TSettingsDocument& document) {
      const QString key = QString::fromLatin1(KPrintersKey);
      document.SetValue(key, QStringLiteral("Grill"), device.Url());
      document.SetValue(key, QStringLiteral("Fryer"), QStringLiteral("escpos:/10.0.0.9"));
    });

    const TTestPrintOutcome outcome =
        TestPrintStation(station, settingsFile, QStringLiteral(MARJOLA_SOURCE_DIR));
    // Only the online row's message holds %1.
    if (message.contains(QLatin1String("%1"))) message = message.arg(device.Port());
    QCOMPARE(outcome.Message, message);
    QCOMPARE(outcome.Printed, printed);
    // A printed ticket ends with exactly one cut; the failing rows cut nothing.
    QCOMPARE(device.CutCount(), printed ? 1 : 0);
  }

  // On a text-mode printer the one sample ticket shows every style the printer has: normal,
  // double size, bold, red (the remarks, even where the route does not ask for red) and Arabic.
  void textModeShowsEveryStyle() {
    TFakeEscPosPrinter device;
    QVERIFY(device.Listen());
    QTemporaryDir dir;
    const QString settingsFile = dir.filePath(QStringLiteral("settings.ini"));
    TSettingsStore store(settingsFile);
    // The query string puts the printer in text mode with a code page, so the fake keeps decoded
    // lines with their style flags rather than an image.
    store.Update([&](TSettingsDocument& document) {
      document.SetValue(QString::fromLatin1(KPrintersKey), QStringLiteral("Grill"),
                        device.Url() + QStringLiteral("?mode=text&codepage=cp864"));
    });
    const TTestPrintOutcome outcome =
        TestPrintStation(QStringLiteral("Grill"), settingsFile, QStringLiteral(MARJOLA_SOURCE_DIR));
    QVERIFY2(outcome.Printed, qPrintable(outcome.Message));

    const QList<TFakeEscPosPrinter::TTextTicket> tickets = device.TextTickets();
    QCOMPARE(tickets.size(), 1);
    bool normal = false, doubled = false, bold = false, red = false, arabic = false;
    for (const auto& line : tickets.first().Lines) {
      // Blank lines are skipped so that spacing lines do not count as normal text.
      if (line.Text.trimmed().isEmpty()) continue;
      normal = normal || (!line.Bold && !line.DoubleHeight && !line.Red);
      // Double size needs double height and double width on the same line.
      doubled = doubled || (line.DoubleHeight && line.DoubleWidth);
      bold = bold || line.Bold;
      red = red || line.Red;
      // Code points from U+FE70 up are Arabic Presentation Forms-B, the shaped glyph forms, so one
      // such character shows that Arabic reached the paper.
      for (const QChar c : line.Text) arabic = arabic || c.unicode() >= 0xFE70;
    }
    QVERIFY(normal);
    QVERIFY(doubled);
    QVERIFY(bold);
    QVERIFY(red);
    QVERIFY(arabic);
  }
};

QTEST_MAIN(TestTestPrint)
#include "tst_testprint.moc"
