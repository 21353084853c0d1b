// The shipped void ticket and test receipt: the objects the program relies on, and the layout
// of the test receipt.

#include <QTemporaryDir>
#include <QtTest>

#include "ReportTestSupport.h"
#include "core/Errors.h"
#include "report/ReportPreview.h"
#include "report/TestReceipt.h"

class TestShippedTemplates : public QObject {
  Q_OBJECT

 private:
  // Every report in these tests gets this fixed clock. The "Printed 05/03/2024 21:07" stamp and
  // the test receipt's footer date and time are checked against it, so they never depend on the
  // real time.
  TFixedClock FClock{QDateTime(QDate(2024, 3, 5), QTime(21, 7))};

 private slots:
  void voidTicketHoldsTheObjectsTheVoidStepFills() {
    TReport report(FClock);
    report.LoadFromFile(ShippedTemplate(QStringLiteral("mix/rep_KitchenVoid.fr3")),
                        TLoadMode::Strict);
    // Each memo the void step fills must load as a text object, and QVERIFY2 names the first one
    // that is absent.
    for (const char* name :
         {"Mem_RestaurantHeader", "Mem_OrderSequence", "Mem_OrderReference", "Mem_AffectedCount",
          "Mem_Items", "Mem_Reason", "Mem_AuthorizedBy", "Mem_VoidDateTime"}) {
      QVERIFY2(report.IsTextObject(QString::fromLatin1(name)), name);
    }
    QVERIFY(report.HasObject(QStringLiteral("Title_Single")));
    QVERIFY(report.HasObject(QStringLiteral("Title_All")));

    // An empty header text must lay out with zero height, as the checks on the prepared page
    // confirm.
    report.SetObjectText(QStringLiteral("Mem_RestaurantHeader"), QString());
    report.SetObjectText(QStringLiteral("Mem_OrderSequence"), QStringLiteral("17"));
    report.SetObjectText(QStringLiteral("Mem_OrderReference"), QStringLiteral("305"));
    report.SetObjectText(QStringLiteral("Mem_AffectedCount"), QStringLiteral("1"));
    // The items are given with CRLF breaks, but the prepared text is expected with bare LF, so
    // preparation turns each "\r\n" into "\n".
    report.SetObjectText(QStringLiteral("Mem_Items"),
                         QStringLiteral("1 x Burger\r\nRemarks | ملاحظات:\r\nno onion"));
    report.SetObjectText(QStringLiteral("Mem_Reason"), QStringLiteral("Guest left"));
    report.SetObjectText(QStringLiteral("Mem_AuthorizedBy"), QStringLiteral("Manager"));
    report.SetObjectText(QStringLiteral("Mem_VoidDateTime"), QStringLiteral("2024-03-05 21:05:03"));
    // Only the single-item title is shown, so "*** VOID ITEM ***" must appear and "*** VOID ALL
    // ITEMS ***" must not.
    report.SetObjectVisible(QStringLiteral("Title_Single"), true);
    report.SetObjectVisible(QStringLiteral("Title_All"), false);
    report.PrepareReport();

    const QStringList texts = report.PreparedTexts();
    QVERIFY(texts.contains(QStringLiteral("*** VOID ITEM ***")));
    QVERIFY(!texts.contains(QStringLiteral("*** VOID ALL ITEMS ***")));
    for (const char* expected :
         {"17", "305", "1", "Guest left", "Manager", "2024-03-05 21:05:03"}) {
      QVERIFY2(texts.contains(QString::fromLatin1(expected)), expected);
    }
    QVERIFY(texts.contains(QStringLiteral("1 x Burger\nRemarks | ملاحظات:\nno onion")));
    // The stamp reads day/month/year from the fixed clock, 2024-03-05 21:07.
    QVERIFY(texts.contains(QStringLiteral("Printed 05/03/2024 21:07")));

    // The cleared header takes no room; the three item lines push the reason down.
    const TPreparedPage& page = report.PreparedPages().first();
    const TPreparedBand& header = page.Bands.first();
    QVERIFY(Near(FindPrepared(header, QStringLiteral("Mem_RestaurantHeader"))->RectMm.height(), 0));
    const TPreparedBand& body = *BandsOfKind(page, TBandKind::ReportSummary).first();
    const TPreparedObject* items = FindPrepared(body, QStringLiteral("Mem_Items"));
    // Three item lines at more than 4.5 mm each need over 13.5 mm, so the memo must have grown
    // with its text.
    QVERIFY(items->RectMm.height() > 3 * 4.5);
    // The reason rule and memo must start at or below the grown items, which proves that objects
    // below were pushed down.
    QVERIFY(FindPrepared(body, QStringLiteral("Line_Reason"))->RectMm.top() >=
            items->RectMm.bottom());
    QVERIFY(FindPrepared(body, QStringLiteral("Mem_Reason"))->RectMm.top() >
            FindPrepared(body, QStringLiteral("Line_Reason"))->RectMm.top());
  }

  void testReceiptFollowsTheDefaultLayout() {
    TReport rep_Test(FClock);
    // The locale is set before the receipt is prepared, and the expected price text "99,999.99"
    // uses its grouping.
    rep_Test.SetLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    const auto preview = OpenTestReceipt(rep_Test, QStringLiteral(MARJOLA_SOURCE_DIR));
    // With no printer named and the print dialog enabled, the user picks the printer when
    // printing.
    QCOMPARE(preview->PrinterName(), QString());
    QVERIFY(preview->PrintDialogEnabled());
    QCOMPARE(preview->PageCount(), 1);

    const TPreparedPage& page = rep_Test.PreparedPages().first();
    QCOMPARE(page.Bands.size(), 3);
    const TPreparedBand& header = page.Bands[0];
    const TPreparedBand& summary = page.Bands[1];
    const TPreparedBand& footer = page.Bands[2];
    QCOMPARE(summary.Kind, TBandKind::ReportSummary);
    // The bands are in mm and stack without gaps. The header covers 7.5 to 16.5, the summary 16.5
    // to 356.5, and the footer 356.5 to 377.1. The page adds another 7.5 mm, making 384.6.
    QCOMPARE(header.RectMm, QRectF(1, 7.5, 70, 9));
    QCOMPARE(summary.RectMm, QRectF(1, 16.5, 70, 340));
    QCOMPARE(footer.RectMm, QRectF(1, 356.5, 70, 20.6));
    QVERIFY(Near(page.SizeMm.height(), 356.5 + 20.6 + 7.5));

    const TPreparedObject& title = header.Objects.first();
    QCOMPARE(title.Text, QStringLiteral("Testing Receipt Printer"));
    QVERIFY(Near(title.RectMm.left(), 2) && Near(title.RectMm.top(), 8.5) &&
            Near(title.RectMm.width(), 68));

    // Designed places in the summary, relative to the band.
    auto at = [&](const QString& name) {
      const TPreparedObject* object = FindPrepared(summary, name);
      if (!object) qFatal("no %s", qPrintable(name));
      // Shifting by the summary band's origin (1, 16.5) turns page positions into the
      // band-relative places the template was designed with.
      return object->RectMm.translated(-1, -16.5);
    };
    QCOMPARE(at(QStringLiteral("Mem_Restaurant")).topLeft(), QPointF(4.5, 1));
    QCOMPARE(FindPrepared(summary, QStringLiteral("Mem_Restaurant"))->Text,
             QStringLiteral("Restaurant Name\nBranch Name"));
    QCOMPARE(at(QStringLiteral("Pic_Logo")), QRectF(4.5, 12, 60, 25));
    QCOMPARE(at(QStringLiteral("Mem_TestCheck")).topLeft(), QPointF(13.5, 38.5));
    QCOMPARE(FindPrepared(summary, QStringLiteral("Mem_Ruler"))->Text.size(), 35);
    QCOMPARE(at(QStringLiteral("Mem_OrderInfo")), QRectF(0, 51, 69, 25));
    QCOMPARE(FindPrepared(summary, QStringLiteral("Mem_OrderInfo"))->Text.split(u'\n').size(), 5);

    QVector<double> itemRows;
    int prices = 0;
    for (const TPreparedObject& object : summary.Objects) {
      // Rows are found by their text, not by object name, and each top is made relative to the
      // band.
      if (object.Text == u"Test Item") itemRows.append(object.RectMm.top() - 16.5);
      if (object.Text == u"99,999.99") ++prices;
    }
    QCOMPARE(itemRows.size(), 41);
    QCOMPARE(prices, 41);
    // The rows are 6 mm apart from 92 mm, so the 41st sits at 92 + 6 × 40 = 332 mm, still inside
    // the 340 mm band.
    for (int i = 0; i < itemRows.size(); ++i) QVERIFY(Near(itemRows[i], 92.0 + 6.0 * i));

    QCOMPARE(FindPrepared(footer, QStringLiteral("Mem_PrintDate"))->Text,
             QStringLiteral("05/03/2024"));
    QCOMPARE(FindPrepared(footer, QStringLiteral("Mem_PrintTime"))->Text, QStringLiteral("21:07"));
    QCOMPARE(FindPrepared(footer, QStringLiteral("Mem_Brand"))->Text,
             QStringLiteral("Velmaro POS System"));

    // The logo is painted where it was laid out.
    const double dpi = 100;
    const QImage image = preview->PageImage(0, dpi);
    const QRectF logo = FindPrepared(summary, QStringLiteral("Pic_Logo"))->RectMm;
    int dark = 0;
    // A length in mm becomes pixels as mm × dpi / 25.4. At 100 dpi the 60 × 25 mm logo covers
    // about 236 × 98 pixels, so over 500 dark pixels shows that something was painted there.
    for (int y = qRound(logo.top() * dpi / 25.4); y < qRound(logo.bottom() * dpi / 25.4); ++y) {
      for (int x = qRound(logo.left() * dpi / 25.4); x < qRound(logo.right() * dpi / 25.4); ++x) {
        // A pixel counts as dark when its grey level is below the midpoint 128.
        if (qGray(image.pixel(x, y)) < 128) ++dark;
      }
    }
    QVERIFY2(dark > 500, qPrintable(QString::number(dark)));
  }

  void testReceiptWithoutItsTemplateShowsAnEmptyReport() {
    // The empty temporary folder holds no Reports tree, so the template file cannot be found.
    QTemporaryDir programFolder;
    TReport rep_Test(FClock);
    const auto preview = OpenTestReceipt(rep_Test, programFolder.path());
    QCOMPARE(preview->PageCount(), 0);
    // Even with no template loaded, FileName keeps the path that was looked for under Reports/en,
    // while the preview has zero pages.
    QVERIFY(rep_Test.FileName().endsWith(QStringLiteral("/Reports/en/rep_TestReceipt_80.fr3")));
  }
};

// QTEST_MAIN creates the application and runs each private slot as one test.
QTEST_MAIN(TestShippedTemplates)
#include "tst_shippedtemplates.moc"
