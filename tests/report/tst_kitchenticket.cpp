// The shipped kitchen ticket laid out with data: where its bands and objects land, how rows grow,
// and how the report object behaves across tickets.

#include <QTemporaryDir>
#include <QtTest>

#include "ReportTestSupport.h"
#include "core/Errors.h"

class TestKitchenTicket : public QObject {
  Q_OBJECT

 private:
  // The footer's print date and time come from this clock, which is why the footer time is
  // expected as 19:30.
  TFixedClock FClock{QDateTime(QDate(2024, 3, 5), QTime(19, 30, 12))};

  // Datasets are bound before loading and preparing. The US English locale gives the 12-hour
  // "07:05 PM" open time checked below.
  std::unique_ptr<TReport> PreparedTicket(
      const TKitchenData& data,
      const QString& file = ShippedTemplate(QStringLiteral("en/rep_KitchenOrder.fr3"))) {
    auto report = std::make_unique<TReport>(FClock);
    report->SetLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    data.Bind(*report);
    report->LoadFromFile(file, TLoadMode::Lenient);
    report->PrepareReport();
    return report;
  }

  // qFatal rather than a test failure, because a reference must be returned and there is none to
  // give when the count is not exactly one.
  static const TPreparedBand& OnlyMasterBand(const TReport& report) {
    const auto bands = BandsOfKind(report.PreparedPages().first(), TBandKind::MasterData);
    if (bands.size() != 1) qFatal("expected one master band, got %d", int(bands.size()));
    return *bands.first();
  }

 private slots:
  void headerAndFooterFollowTheDefaultLayout() {
    TKitchenData data;
    data.AddHeader();
    data.AddLine(QStringLiteral("Burger"));
    const auto report = PreparedTicket(data);

    QCOMPARE(report->PreparedPageCount(), 1);
    const TPreparedPage& page = report->PreparedPages().first();
    const TPreparedBand& header = page.Bands.first();
    QCOMPARE(header.Kind, TBandKind::PageHeader);
    QVERIFY(Near(header.RectMm.top(), 30.0));
    QVERIFY(Near(header.RectMm.left(), 5.0));
    QVERIFY(Near(header.RectMm.width(), 66.0));

    const TPreparedObject* kind = FindPrepared(header, QStringLiteral("Mem_OrderKind"));
    QVERIFY(kind);
    QCOMPARE(kind->Text, QStringLiteral("Dine In"));
    // Mem_OrderKind sits 1 mm in from the band's left edge (6 against 5) and 1.3 mm below its top
    // (31.3 against 30), 64 mm wide.
    QCOMPARE(kind->RectMm, QRectF(6.0, 31.3, 64.0, 7.0));

    const TPreparedObject* lines = FindPrepared(header, QStringLiteral("Rich_OrderLines"));
    QCOMPARE(lines->Text, QStringLiteral("Hall A\nTable 7"));
    QVERIFY(Near(lines->RectMm.top(), 39.5));
    // Two lines of 12 pt do not fit the designed 6.4 mm: the object grows and the rows under it
    // move down by the same amount, keeping their spacing.
    const double growth = lines->RectMm.bottom() - (39.5 + 6.4);
    QVERIFY2(growth > 2.0, qPrintable(QString::number(growth)));
    // Designed offsets from the band top in mm. For example, Rich_OrderSeq must land at 30 + 16.4
    // + growth, so every row moves by exactly the growth.
    const QList<QPair<QString, double>> shifted = {{QStringLiteral("Rich_OrderSeq"), 16.4},
                                                   {QStringLiteral("Rich_OpenTime"), 22.0},
                                                   {QStringLiteral("Rich_Captain"), 27.5},
                                                   {QStringLiteral("Rich_Notes"), 33.3}};
    for (const auto& [name, top] : shifted) {
      const TPreparedObject* object = FindPrepared(header, name);
      QVERIFY2(object && Near(object->RectMm.top(), 30.0 + top + growth), qPrintable(name));
      QVERIFY(Near(object->RectMm.left(), 6.0) && Near(object->RectMm.width(), 64.0));
    }
    QCOMPARE(FindPrepared(header, QStringLiteral("Rich_OrderSeq"))->Text,
             QStringLiteral("Order Seq: 42"));
    QCOMPARE(FindPrepared(header, QStringLiteral("Rich_OpenTime"))->Text,
             QStringLiteral("Open Time: 07:05 PM"));
    QCOMPARE(FindPrepared(header, QStringLiteral("Rich_Captain"))->Text,
             QStringLiteral("Captain: Sam"));
    const TPreparedObject* notes = FindPrepared(header, QStringLiteral("Rich_Notes"));
    QCOMPARE(notes->Text, QStringLiteral("Notes:\nNo salt"));

    // The column titles sit under the notes, side by side, and close the header band.
    const TPreparedObject* itemTitle = FindPrepared(header, QStringLiteral("Mem_ItemNameTitle"));
    const TPreparedObject* qtyTitle = FindPrepared(header, QStringLiteral("Mem_QtyTitle"));
    QCOMPARE(itemTitle->Text, QStringLiteral("Item Name"));
    QCOMPARE(qtyTitle->Text, QStringLiteral("Qty"));
    QVERIFY(itemTitle->RectMm.top() >= notes->RectMm.bottom() - 0.01);
    QVERIFY(Near(itemTitle->RectMm.top(), qtyTitle->RectMm.top()));
    QVERIFY(Near(itemTitle->RectMm.left(), 5.0) && Near(qtyTitle->RectMm.left(), 58.0));
    // The band ends the designed 1.3 mm (45.6 − 44.3) below the column titles, however far they
    // were pushed down.
    QVERIFY(Near(header.RectMm.bottom(), itemTitle->RectMm.bottom() + (45.6 - 44.3)));

    const TPreparedBand& footer = page.Bands.last();
    QCOMPARE(footer.Kind, TBandKind::PageFooter);
    QVERIFY(Near(footer.RectMm.height(), 16.0));
    const TPreparedObject* date = FindPrepared(footer, QStringLiteral("Mem_PrintDate"));
    const TPreparedObject* time = FindPrepared(footer, QStringLiteral("Mem_PrintTime"));
    const TPreparedObject* brand = FindPrepared(footer, QStringLiteral("Mem_Brand"));
    QCOMPARE(date->Text, QStringLiteral("05/03/2024"));
    QCOMPARE(time->Text, QStringLiteral("19:30"));
    QCOMPARE(brand->Text, QStringLiteral("Marjola Management System"));
    // The date starts 6 mm from the page left and 5 mm below the footer top.
    QCOMPARE(date->RectMm.topLeft(), QPointF(6.0, footer.RectMm.top() + 5.0));
    QVERIFY(Near(time->RectMm.left(), 56.6) && Near(time->RectMm.width(), 12.4));
    QVERIFY(Near(brand->RectMm.left(), 14.0) &&
            Near(brand->RectMm.top(), footer.RectMm.top() + 11));

    // The endless page is as long as its content.
    QVERIFY(Near(page.SizeMm.width(), 72.0));
    // The page ends 7.5 mm below the footer, so its height follows the content rather than a fixed
    // paper length.
    QVERIFY(Near(page.SizeMm.height(), footer.RectMm.bottom() + 7.5));
    QCOMPARE(report->PreparedPageSizeMm(), page.SizeMm);
  }

  void tenRowsGiveTenBandsEachClosedByALineThenTheFooter() {
    TKitchenData data;
    data.AddHeader();
    // Quantity i makes each row's Mem_ItemQty distinct, so a row printed out of order would show
    // the wrong number.
    for (int i = 1; i <= 10; ++i) data.AddLine(QStringLiteral("Item %1").arg(i), {}, {}, i);
    const auto report = PreparedTicket(data);

    const TPreparedPage& page = report->PreparedPages().first();
    // Twelve bands are one header, ten rows and the footer; no other band is prepared for this
    // template.
    QCOMPARE(page.Bands.size(), 12);
    QCOMPARE(page.Bands.first().Kind, TBandKind::PageHeader);
    QCOMPARE(page.Bands.last().Kind, TBandKind::PageFooter);
    // y tracks where the previous band ended: each row must start exactly there, so rows leave no
    // gaps and do not overlap.
    double y = page.Bands.first().RectMm.bottom();
    for (int i = 0; i < 10; ++i) {
      const TPreparedBand& band = page.Bands.at(i + 1);
      QCOMPARE(band.Kind, TBandKind::MasterData);
      // Row is the zero-based index of the data row the band was filled from.
      QCOMPARE(band.Row, i);
      QVERIFY(Near(band.RectMm.top(), y));
      QVERIFY(Near(band.RectMm.height(), 12.0));
      QCOMPARE(FindPrepared(band, QStringLiteral("Mem_ItemNamePL"))->Text,
               QStringLiteral("Item %1").arg(i + 1));
      QCOMPARE(FindPrepared(band, QStringLiteral("Mem_ItemQty"))->Text, QString::number(i + 1));
      const TPreparedObject* line = FindPrepared(band, QStringLiteral("Line_RowEnd"));
      QVERIFY(line);
      QCOMPARE(line->Kind, TObjectKind::Line);
      // The closing line lies on the band's bottom edge and spans 70 mm of the page's 72.
      QVERIFY(Near(line->RectMm.top(), band.RectMm.bottom()));
      QVERIFY(Near(line->RectMm.width(), 70.0));
      // The line is the last thing of its row.
      QCOMPARE(band.Objects.last().Name, QStringLiteral("Line_RowEnd"));
      y = band.RectMm.bottom();
    }
    QVERIFY(Near(page.Bands.last().RectMm.top(), y));

    // PreparedTexts lists texts in reading order: the header's order kind first, the footer brand
    // last, rows in data order between.
    const QStringList texts = report->PreparedTexts();
    QCOMPARE(texts.first(), QStringLiteral("Dine In"));
    QCOMPARE(texts.last(), QStringLiteral("Marjola Management System"));
    QVERIFY(texts.indexOf(QStringLiteral("Item 1")) < texts.indexOf(QStringLiteral("Item 10")));
  }

  void rowsGrowWithTheirContent_data() {
    QTest::addColumn<QString>("namePL");
    QTest::addColumn<QString>("nameSL");
    QTest::addColumn<QString>("remarks");
    QTest::addColumn<bool>("plWraps");
    QTest::addColumn<bool>("slWraps");
    QTest::addColumn<int>("remarkLines");

    // A long right-to-left name, far too long for one 11 pt line in the item column, so it must
    // wrap.
    const QString longSL =
        QStringLiteral("شاورما دجاج مع البطاطا المقلية والثومية والمخللات والخبز العربي الطازج");
    // remarkLines is how many text lines the remarks should take; zero means the remarks object
    // collapses to no height.
    QTest::newRow("empty remarks take no height") << "Burger"
                                                  << "برجر"
                                                  << "" << false << false << 0;
    QTest::newRow("one line of remarks") << "Burger"
                                         << ""
                                         << "no onion" << false << false << 1;
    QTest::newRow("two lines of remarks") << "Burger"
                                          << ""
                                          << "no onion\r\nwell done" << false << false << 2;
    QTest::newRow("long second-language name wraps")
        << "Shawarma" << longSL << "" << false << true << 0;
    QTest::newRow("long first-language name wraps")
        << "Grilled chicken breast with lemon butter sauce and seasonal vegetables"
        << "سلطة"
        << "extra sauce" << true << false << 1;
  }

  void rowsGrowWithTheirContent() {
    QFETCH(QString, namePL);
    QFETCH(QString, nameSL);
    QFETCH(QString, remarks);
    QFETCH(bool, plWraps);
    QFETCH(bool, slWraps);
    QFETCH(int, remarkLines);

    TKitchenData data;
    data.AddHeader();
    data.AddLine(namePL, nameSL, remarks);
    const auto report = PreparedTicket(data);
    const TPreparedBand& band = OnlyMasterBand(*report);
    const double top = band.RectMm.top();
    const TPreparedObject* pl = FindPrepared(band, QStringLiteral("Mem_ItemNamePL"));
    const TPreparedObject* sl = FindPrepared(band, QStringLiteral("Mem_ItemNameSL"));
    const TPreparedObject* rem = FindPrepared(band, QStringLiteral("Mem_ItemRemarks"));
    const TPreparedObject* line = FindPrepared(band, QStringLiteral("Line_RowEnd"));
    QCOMPARE(rem->Text, QString(remarks).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));

    // A line of 11 pt is about 4.5 mm high: one fits the designed 5 mm, two do not.
    QCOMPARE(pl->RectMm.height() > 8.0, plWraps);
    QCOMPARE(sl->RectMm.height() > 8.0, slWraps);
    // About 4.5 mm per line with 0.6 mm slack; zero lines must give a height near 0.
    QVERIFY(Near(rem->RectMm.height(), remarkLines * 4.5, 0.6));

    // Each object starts where the one above it ended, the designed gaps kept.
    QVERIFY(Near(pl->RectMm.top(), top));
    // The second-language name keeps its designed place 5 mm below the row top, unless the
    // first-language name grew past that.
    QVERIFY(Near(sl->RectMm.top(), std::max(top + 5.0, pl->RectMm.bottom())));
    QVERIFY(Near(rem->RectMm.top(), sl->RectMm.bottom()));
    // The closing line keeps its designed distance below whatever grew above it.
    QVERIFY(Near(line->RectMm.top(),
                 std::max({top + 12.0, sl->RectMm.bottom() + 2.0, rem->RectMm.bottom() + 1.0})));
    QVERIFY(line->RectMm.top() >= rem->RectMm.bottom() &&
            line->RectMm.top() >= sl->RectMm.bottom());
    // The band ends at the closing line, so any growth above the line lengthens the band by the
    // same amount.
    QVERIFY(Near(band.RectMm.bottom(), line->RectMm.top()));
    if (!plWraps && !slWraps && remarkLines == 0)
      QVERIFY(Near(band.RectMm.height(), 12.0));
    else
      QVERIFY(band.RectMm.height() > 12.5);
    // The footer follows the row.
    QVERIFY(Near(report->PreparedPages().first().Bands.last().RectMm.top(), band.RectMm.bottom()));
  }

  // There is no master row, so every master field reads empty: labelled fields keep their label
  // and lose only the value.
  void missingHeaderPrintsEmptyFields() {
    TKitchenData data;
    data.AddLine(QStringLiteral("Burger"));
    data.AddLine(QStringLiteral("Fries"));
    const auto report = PreparedTicket(data);

    const TPreparedPage& page = report->PreparedPages().first();
    const TPreparedBand& header = page.Bands.first();
    QCOMPARE(FindPrepared(header, QStringLiteral("Mem_OrderKind"))->Text, QString());
    QCOMPARE(FindPrepared(header, QStringLiteral("Rich_OrderSeq"))->Text,
             QStringLiteral("Order Seq: "));
    QCOMPARE(FindPrepared(header, QStringLiteral("Rich_OpenTime"))->Text,
             QStringLiteral("Open Time: "));
    QCOMPARE(FindPrepared(header, QStringLiteral("Rich_Captain"))->Text,
             QStringLiteral("Captain: "));
    // The lines dataset is independent of the header, so both rows still print.
    QCOMPARE(BandsOfKind(page, TBandKind::MasterData).size(), 2);
    QVERIFY(report->PreparedTexts().contains(QStringLiteral("Fries")));
  }

  // Each LoadFromFile re-reads the file, so an edit made between tickets shows on the next
  // preparation of the same report object.
  void anEditedTemplateChangesTheNextTicket() {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("rep_KitchenOrder.fr3"));
    QFile shipped(ShippedTemplate(QStringLiteral("en/rep_KitchenOrder.fr3")));
    QVERIFY(shipped.open(QIODevice::ReadOnly));
    const QByteArray original = shipped.readAll();
    WriteFile(path, original);

    TKitchenData data;
    data.AddHeader();
    for (int i = 0; i < 10; ++i) data.AddLine(QStringLiteral("Item %1").arg(i));
    TReport report(FClock);
    data.Bind(report);
    report.LoadFromFile(path, TLoadMode::Lenient);
    report.PrepareReport();
    QVERIFY(report.PreparedTexts().contains(QStringLiteral("Marjola Management System")));
    QCOMPARE(BandsOfKind(report.PreparedPages().first(), TBandKind::MasterData).size(), 10);

    QByteArray edited = original;
    // The brand is literal text in the template file, so a byte replace on the raw file is enough
    // to change it.
    edited.replace("Marjola Management System", "Grill Station Copy");
    WriteFile(path, edited);
    // The bound dataset is emptied and refilled in place; the next preparation is expected to show
    // the single new row.
    data.Lines.Clear();
    data.AddLine(QStringLiteral("Soup"));
    report.LoadFromFile(path, TLoadMode::Lenient);
    report.PrepareReport();
    const QStringList texts = report.PreparedTexts();
    QVERIFY(texts.contains(QStringLiteral("Grill Station Copy")));
    QVERIFY(!texts.contains(QStringLiteral("Marjola Management System")));
    // Earlier pages are gone: only this ticket's row is left.
    QCOMPARE(BandsOfKind(report.PreparedPages().first(), TBandKind::MasterData).size(), 1);
    QVERIFY(!texts.contains(QStringLiteral("Item 0")));

    // The file removed: the lenient load leaves an empty report, which prints nothing.
    QVERIFY(QFile::remove(path));
    report.LoadFromFile(path, TLoadMode::Lenient);
    QVERIFY(report.IsEmpty());
    report.PrepareReport();
    QCOMPARE(report.PreparedPageCount(), 0);
    QVERIFY(report.PreparedTexts().isEmpty());
    // ExportPdf on an empty report must throw EReportError, and its message must name the path of
    // the last load.
    try {
      report.ExportPdf();
      QFAIL("an empty report was exported");
    } catch (const EReportError& error) {
      QVERIFY2(error.Message().contains(path), error.what());
    }
  }

  // error is a substring the thrown message must contain; an empty error means preparation must
  // succeed.
  void unboundDataOrUnknownFieldsAreTemplateErrors_data() {
    QTest::addColumn<bool>("bindLines");
    QTest::addColumn<QString>("fieldInTemplate");
    QTest::addColumn<bool>("withHeaderRow");
    QTest::addColumn<QString>("error");  // empty: prepares
    // Here the lines dataset is left unbound, and the master-data band reads it, so the error must
    // name repDS_KitchenOrders.
    QTest::newRow("unbound master dataset")
        << false << "Waiter_Name" << true << "repDS_KitchenOrders";
    QTest::newRow("unknown field") << true << "Waiter_Nmae" << true << "Waiter_Nmae";
    // With no header row the misspelt field is never read, so preparation succeeds: an empty
    // header text, then the row.
    QTest::newRow("unknown field without a header row prints empty")
        << true << "Waiter_Nmae" << false << "";
  }

  void unboundDataOrUnknownFieldsAreTemplateErrors() {
    QFETCH(bool, bindLines);
    QFETCH(QString, fieldInTemplate);
    QFETCH(bool, withHeaderRow);
    QFETCH(QString, error);

    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("ticket.fr3"));
    // A minimal template: %1 puts the tested field name into the header text, and the row band
    // prints the first-language name.
    WriteFile(path, QStringLiteral(R"(<report><page>
      <band kind="page-header" height="5"><text left="0" top="0" width="50" height="5">[repDS_OrdersMaster.%1]</text></band>
      <band kind="master-data" dataset="repDS_KitchenOrders" height="5">
        <text left="0" top="0" width="50" height="5">[repDS_KitchenOrders.Displayed_Name_PL]</text></band>
      </page></report>)")
                        .arg(fieldInTemplate)
                        .toUtf8());
    TKitchenData data;
    if (withHeaderRow) data.AddHeader();
    data.AddLine(QStringLiteral("Burger"));
    TReport report(FClock);
    report.BindDataSet(&data.Master);
    if (bindLines) report.BindDataSet(&data.Lines);
    // The strict load is outside the try, so it must not throw; faults in bindings or fields
    // surface only at PrepareReport.
    report.LoadFromFile(path, TLoadMode::Strict);
    try {
      report.PrepareReport();
      QVERIFY2(error.isEmpty(), "prepared despite the fault");
      QCOMPARE(report.PreparedTexts(), QStringList({QString(), QStringLiteral("Burger")}));
    } catch (const EReportError& e) {
      QVERIFY2(!error.isEmpty(), e.what());
      QVERIFY2(e.Message().contains(error) && e.Message().contains(path), e.what());
      // A failed preparation must leave no pages behind, so nothing half-laid-out can be exported.
      QCOMPARE(report.PreparedPageCount(), 0);
    }
  }

  void aTicketLongerThanTheLongestPageContinuesOnAnotherPage() {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("short.fr3"));
    WriteFile(path, R"(<report><page width="72" margin-top="2" margin-bottom="3" max-height="60">
      <band kind="page-header" height="8"><text left="0" top="0" width="60" height="8">Head</text></band>
      <band kind="master-data" dataset="repDS_KitchenOrders" height="10">
        <text left="0" top="0" width="60" height="10">[repDS_KitchenOrders.Displayed_Name_PL]</text></band>
      <band kind="report-summary" height="6"><text left="0" top="0" width="60" height="6">End</text></band>
      <band kind="page-footer" height="7"><text left="0" top="0" width="60" height="7">Foot</text></band>
      </page></report>)");
    TKitchenData data;
    for (int i = 0; i < 9; ++i) data.AddLine(QStringLiteral("Row %1").arg(i));
    const auto report = PreparedTicket(data, path);

    // 60 mm hold 2 + 8 + 4 rows of 10 + 7 + 3: the rows spread over three pages, each with its
    // header and footer, the summary after the last row.
    QCOMPARE(report->PreparedPageCount(), 3);
    // Each page stays within the 60 mm limit and ends 3 mm, the template's margin-bottom, below
    // its footer.
    QStringList rows;
    for (const TPreparedPage& page : report->PreparedPages()) {
      QVERIFY(page.SizeMm.height() <= 60.0 + 0.01);
      QCOMPARE(page.Bands.first().Kind, TBandKind::PageHeader);
      QCOMPARE(page.Bands.last().Kind, TBandKind::PageFooter);
      QVERIFY(Near(page.SizeMm.height(), page.Bands.last().RectMm.bottom() + 3.0));
      for (const TPreparedBand* band : BandsOfKind(page, TBandKind::MasterData)) {
        // The row's only object is its name text, so collecting them over all pages shows that no
        // row is lost or reordered across page breaks.
        rows.append(band->Objects.first().Text);
      }
    }
    QCOMPARE(rows.size(), 9);
    QCOMPARE(rows.first(), QStringLiteral("Row 0"));
    QCOMPARE(rows.last(), QStringLiteral("Row 8"));
    // The summary appears once, only on the last page; it fits there since 2 + 8 + 10 + 6 + 7 + 3
    // = 36 mm.
    QCOMPARE(BandsOfKind(report->PreparedPages().last(), TBandKind::ReportSummary).size(), 1);
    // With several pages, PreparedPageSizeMm is expected to report the first page's size.
    QCOMPARE(report->PreparedPageSizeMm(), report->PreparedPages().first().SizeMm);
  }
};

QTEST_MAIN(TestKitchenTicket)
#include "tst_kitchenticket.moc"
