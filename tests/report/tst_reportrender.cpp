// Rendering of prepared tickets: the PDF a printer receives (read back with poppler's tools) and
// the images a preview shows.

#include <QPdfWriter>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "ReportTestSupport.h"
#include "core/Errors.h"
#include "report/ReportPreview.h"
#include "support/PdfText.h"

namespace {

// The Arabic word for remarks, as the void ticket's remarks label writes it.
const QString KRemarksWord = QStringLiteral("ملاحظات");
const QString KArabicName = QStringLiteral("شاورما دجاج");

// Columns of an image region that hold dark pixels.
QRect InkBounds(const QImage& image, const QRect& region) {
  QRect bounds;
  for (int y = region.top(); y <= region.bottom(); ++y) {
    for (int x = region.left(); x <= region.right(); ++x) {
      if (qGray(image.pixel(x, y)) < 128) bounds |= QRect(x, y, 1, 1);
    }
  }
  return bounds;
}

QRect PixelRect(const QRectF& rectMm, double dpi) {
  const double scale = dpi / 25.4;
  return QRectF(rectMm.topLeft() * scale, rectMm.size() * scale).toAlignedRect();
}

}  // namespace

class TestReportRender : public QObject {
  Q_OBJECT

 private:
  TFixedClock FClock{QDateTime(QDate(2024, 3, 5), QTime(9, 15))};

 private slots:
  void arabicIsShapedAndRightToLeftInThePdf() {
    TKitchenData data;
    data.AddHeader();
    data.AddLine(QStringLiteral("Chicken Shawarma"), KArabicName, QStringLiteral("no garlic"));
    TReport kitchen(FClock);
    data.Bind(kitchen);
    kitchen.LoadFromFile(ShippedTemplate(QStringLiteral("en/rep_KitchenOrder.fr3")),
                         TLoadMode::Lenient);
    kitchen.PrepareReport();

    TReport voidTicket(FClock);
    voidTicket.LoadFromFile(ShippedTemplate(QStringLiteral("mix/rep_KitchenVoid.fr3")),
                            TLoadMode::Strict);
    voidTicket.SetObjectText(QStringLiteral("Mem_Items"),
                             QStringLiteral("1 x ") + KArabicName +
                                 QStringLiteral("\r\nRemarks | %1:\r\nno onion").arg(KRemarksWord));
    voidTicket.PrepareReport();

    for (const TReport* report : {&kitchen, &voidTicket}) {
      const QString text = PopplerOutput(QStringLiteral("pdftotext"), report->ExportPdf(),
                                         {QStringLiteral("-enc"), QStringLiteral("UTF-8")});
      // Shaped glyphs come back as the contextual forms of the letters; folded to the letters,
      // the words read in their logical order, which only holds if they were set right to left.
      // pdftotext marks right-to-left runs with embedding controls; they are not letters.
      QString letters = text.normalized(QString::NormalizationForm_KC);
      letters.remove(
          QRegularExpression(QStringLiteral("[\\x{202A}-\\x{202E}\\x{2066}-\\x{2069}]")));
      QVERIFY2(letters.contains(KArabicName), qPrintable(text));
      QVERIFY2(text.contains(QStringLiteral("Chicken Shawarma")) || report == &voidTicket,
               qPrintable(text));
      if (report == &voidTicket) {
        QVERIFY2(letters.contains(QStringLiteral("Remarks | ") + KRemarksWord + u':') ||
                     letters.contains(KRemarksWord + QStringLiteral(": | Remarks")) ||
                     letters.contains(QStringLiteral("Remarks | :") + KRemarksWord),
                 qPrintable(text));
        QVERIFY(letters.contains(KRemarksWord));
      }
    }
  }

  void arabicIsShapedAndRightToLeftInAnImage() {
    // Three objects, 24 pt, left-aligned: the word, the same letters kept apart by zero-width
    // non-joiners, and a one-letter word followed by a word of tall alefs.
    const QChar zwnj(0x200C);
    QString apart;
    for (const QChar letter : KRemarksWord) apart += QString(letter) + zwnj;
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("arabic.fr3"));
    WriteFile(path, QStringLiteral(R"(<report><page width="72" font="Arial" size="24">
      <band kind="report-summary" height="60">
        <text name="Joined" left="0" top="0" width="70" height="15">%1</text>
        <text name="Apart" left="0" top="20" width="70" height="15">%2</text>
        <text name="Order" left="0" top="40" width="70" height="15">ب اااااا</text>
      </band></page></report>)")
                        .arg(KRemarksWord, apart)
                        .toUtf8());
    TReport report(FClock);
    report.LoadFromFile(path, TLoadMode::Strict);
    report.PrepareReport();
    const double dpi = 200;
    const QImage image = report.RenderPageImage(0, dpi);
    QCOMPARE(image.width(), qRound(72 / 25.4 * dpi));
    const TPreparedBand& band = report.PreparedPages().first().Bands.first();
    const QRect joined =
        InkBounds(image, PixelRect(FindPrepared(band, QStringLiteral("Joined"))->RectMm, dpi));
    const QRect isolated =
        InkBounds(image, PixelRect(FindPrepared(band, QStringLiteral("Apart"))->RectMm, dpi));
    const QRect orderBox = PixelRect(FindPrepared(band, QStringLiteral("Order"))->RectMm, dpi);
    const QRect order = InkBounds(image, orderBox);
    QVERIFY(!joined.isEmpty() && !isolated.isEmpty() && !order.isEmpty());

    // Joined letters take their connecting forms, which are narrower than the isolated ones.
    QVERIFY2(joined.width() < isolated.width() * 0.95,
             qPrintable(QStringLiteral("%1 vs %2").arg(joined.width()).arg(isolated.width())));
    // Read right to left, the short beh comes first, so the right end of the line holds no tall
    // alef stroke: the top quarter of the ink is empty there.
    const int quarter = order.height() / 4;
    const QRect rightTop(order.right() - order.width() / 8, order.top(), order.width() / 8,
                         quarter);
    const QRect leftTop(order.left(), order.top(), order.width() / 8, quarter);
    QVERIFY(InkBounds(image, rightTop).isEmpty());
    QVERIFY(!InkBounds(image, leftTop).isEmpty());
  }

  void pdfPagesTakeThePreparedSizes() {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("pages.fr3"));
    WriteFile(path, R"(<report><page width="72" max-height="40">
      <band kind="master-data" dataset="repDS_KitchenOrders" height="15">
        <text left="0" top="0" width="60" height="15">[repDS_KitchenOrders.Displayed_Name_PL]</text></band>
      </page></report>)");
    TKitchenData data;
    for (int i = 0; i < 5; ++i) data.AddLine(QStringLiteral("Row %1").arg(i));
    TReport report(FClock);
    data.Bind(report);
    report.LoadFromFile(path, TLoadMode::Strict);
    report.PrepareReport();
    QCOMPARE(report.PreparedPageCount(), 3);

    const QString info = PopplerOutput(
        QStringLiteral("pdfinfo"), report.ExportPdf(),
        {QStringLiteral("-f"), QStringLiteral("1"), QStringLiteral("-l"), QStringLiteral("3")});
    static const QRegularExpression sizeLine(
        QStringLiteral("Page\\s+(\\d+) size:\\s+([\\d.]+) x ([\\d.]+) pts"));
    int pages = 0;
    for (auto it = sizeLine.globalMatch(info); it.hasNext();) {
      const QRegularExpressionMatch match = it.next();
      const QSizeF expected = report.PreparedPageSizeMm(match.captured(1).toInt() - 1);
      // Qt writes page boxes in whole points.
      const double point = 25.4 / 72;
      QVERIFY2(Near(match.captured(2).toDouble() * point, expected.width(), point),
               qPrintable(info));
      QVERIFY2(Near(match.captured(3).toDouble() * point, expected.height(), point),
               qPrintable(info));
      ++pages;
    }
    QCOMPARE(pages, 3);
    QVERIFY(Near(report.PreparedPageSizeMm(0).height(), 30.0));
    QVERIFY(Near(report.PreparedPageSizeMm(2).height(), 15.0));

    const QString text = PopplerOutput(QStringLiteral("pdftotext"), report.ExportPdf());
    QVERIFY(text.indexOf(QStringLiteral("Row 0")) < text.indexOf(QStringLiteral("Row 4")));
  }

  void imagesAndPreviewPaintTheLaidOutTicket() {
    TKitchenData data;
    data.AddHeader();
    for (int i = 0; i < 3; ++i) data.AddLine(QStringLiteral("Item %1").arg(i));
    TReport report(FClock);
    data.Bind(report);
    report.LoadFromFile(ShippedTemplate(QStringLiteral("en/rep_KitchenOrder.fr3")),
                        TLoadMode::Lenient);

    // The preview prepares the report again, then paints what was laid out: every row's closing
    // line is a dark band of pixels across the row at the laid-out height.
    TReportPreview preview(report);
    preview.Refresh();
    QCOMPARE(preview.PageCount(), 1);
    const double dpi = 203;
    const QImage image = preview.PageImage(0, dpi);
    QCOMPARE(image.height(), qCeil(preview.PageSizeMm(0).height() / 25.4 * dpi));
    for (const TPreparedBand* band :
         BandsOfKind(report.PreparedPages().first(), TBandKind::MasterData)) {
      const TPreparedObject* line = FindPrepared(*band, QStringLiteral("Line_RowEnd"));
      const int y = qRound(line->RectMm.top() / 25.4 * dpi);
      const QRect row = InkBounds(image, QRect(0, y - 1, image.width(), 3));
      QVERIFY(row.width() > image.width() * 0.85);
      const TPreparedObject* name = FindPrepared(*band, QStringLiteral("Mem_ItemNamePL"));
      QVERIFY(!InkBounds(image, PixelRect(name->RectMm, dpi)).isEmpty());
    }
    // Between the header's last text and the first row nothing is painted but the title rule.
    const TPreparedBand& header = report.PreparedPages().first().Bands.first();
    QVERIFY(InkBounds(image, PixelRect(QRectF(0, 0, 72, 29.5), dpi)).isEmpty());
    QVERIFY(
        !InkBounds(image,
                   PixelRect(FindPrepared(header, QStringLiteral("Mem_OrderKind"))->RectMm, dpi))
             .isEmpty());

    // Printing from the preview puts the same pages on a paged device.
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    {
      QPdfWriter writer(&buffer);
      preview.Print(writer);
    }
    QVERIFY(PopplerOutput(QStringLiteral("pdftotext"), pdf).contains(QStringLiteral("Item 2")));
  }
};

QTEST_MAIN(TestReportRender)
#include "tst_reportrender.moc"
