// Loading template files (lenient and strict, faults with their lines) and the named objects a
// program fills in.

#include <QTemporaryDir>
#include <QtTest>

#include "ReportTestSupport.h"
#include "core/Errors.h"
#include "report/Expression.h"
#include "report/TemplateLoader.h"

namespace {

// A small template with an object of every kind; its picture is a 2x1 PNG.
const QByteArray KAllKinds = R"(<?xml version="1.0" encoding="UTF-8"?>
<report version="1">
  <page width="80" margin-left="2" margin-top="3" margin-bottom="4" font="Arial" size="9">
    <band kind="page-header" name="Header" height="10" size="12" bold="true">
      <text name="Mem_Title" left="1" top="1" width="60" height="5" align="center" frame="bottom left"
            frame-width="0.5">Menu<br/>[[special]</text>
      <richtext name="Rich_Seq" left="1" top="6" width="60" height="4" italic="true">
        <span size="11" bold="false">Order Seq: </span><span underline="true">[repDS_OrdersMaster.Order_Seq]</span>
      </richtext>
    </band>
    <band kind="report-summary" name="Summary" height="20">
      <line name="Line_Top" left="0" top="0" width="70" thickness="0.4"/>
      <picture name="Pic_Logo" left="5" top="2" width="20" height="10">
        iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAAAAADRSSBWAAAAC0lEQVR42mNg+A8AAQIBANEay48AAAAASUVORK5CYII=
      </picture>
      <text name="Mem_Hidden" left="0" top="12" width="60" height="5" visible="false">hidden</text>
    </band>
  </page>
</report>
)";

}  // namespace

// Covers parsing every object kind with font inheritance, the file, line and fault reported for
// malformed templates, size and file-access limits, and finding, filling and hiding named objects.
class TestReportTemplate : public QObject {
  Q_OBJECT

 private:
  // One temporary folder lives as long as the test object and is shared by every slot. Writing the
  // same name again replaces the earlier file.
  QTemporaryDir FFolder;
  // A fixed clock, so any date or time the reports print does not depend on when the test runs.
  TFixedClock FClock{QDateTime(QDate(2024, 3, 5), QTime(9, 0))};

  // Writes the bytes into the shared folder and returns the full path, which the loaders and the
  // expected error messages then use.
  QString Write(const QString& name, const QByteArray& content) {
    const QString path = FFolder.filePath(name);
    WriteFile(path, content);
    return path;
  }

 private slots:
  void readsEveryKindOfObjectWithInheritedFonts() {
    // Parses the template from memory, so no file is read. The name "all.fr3" is used only to
    // label the template.
    const TReportTemplate model =
        ParseTemplate(KAllKinds, QStringLiteral("all.fr3"), FFolder.path());
    QCOMPARE(model.Page.WidthMm, 80.0);
    QCOMPARE(model.Page.LeftMarginMm, 2.0);
    // Attributes that are left out take defaults: margin-right becomes 0 and max-height becomes
    // 3276.
    QCOMPARE(model.Page.RightMarginMm, 0.0);
    QCOMPARE(model.Page.MaxHeightMm, 3276.0);
    QCOMPARE(model.Bands.size(), 2);

    const TTemplateObject& title = model.Bands[0].Objects[0];
    QCOMPARE(title.Kind, TObjectKind::Text);
    // Size 12 comes from the band and overrides the page's 9; bold comes from the band as well.
    QCOMPARE(title.Font.SizePt, 12.0);  // from the band
    QVERIFY(title.Font.Bold);
    QCOMPARE(title.HAlign, THorizontalAlign::Center);
    // The frame attribute turns on only the sides it lists; frame-width gives their thickness.
    QVERIFY(title.Frame.Bottom && title.Frame.Left && !title.Frame.Top);
    QCOMPARE(title.Frame.WidthMm, 0.5);
    // "<br/>" becomes a line break and "[[" becomes "[", so the whole title is one literal and
    // holds no field.
    QCOMPARE(title.Text, LiteralExpression(QStringLiteral("Menu\n[special]")));

    const TTemplateObject& rich = model.Bands[0].Objects[1];
    QCOMPARE(rich.Runs.size(), 2);
    // The first span sets size 11 and bold false itself; italic comes from the enclosing richtext
    // element.
    QCOMPARE(rich.Runs[0].Font.SizePt, 11.0);
    QVERIFY(!rich.Runs[0].Font.Bold && rich.Runs[0].Font.Italic);
    // The second span inherits bold and size 12 from the band and adds underline.
    QVERIFY(rich.Runs[1].Font.Bold && rich.Runs[1].Font.Underline);
    QCOMPARE(rich.Runs[1].Font.SizePt, 12.0);
    // A field inside a span is parsed too. The span text begins with "[", so the first segment is
    // the field.
    QCOMPARE(rich.Runs[1].Text.first().Field, QStringLiteral("Order_Seq"));

    const TTemplateObject& line = model.Bands[1].Objects[0];
    QCOMPARE(line.Kind, TObjectKind::Line);
    QCOMPARE(line.ThicknessMm, 0.4);
    // The inline base64 PNG is decoded when the template is parsed; its size is 2x1 pixels.
    QCOMPARE(model.Bands[1].Objects[1].Picture.size(), QSize(2, 1));
    QVERIFY(!model.Bands[1].Objects[2].Visible);
  }

  void malformedFilesNameFileLineAndFault_data() {
    QTest::addColumn<QByteArray>("content");
    // Expected line numbers are one-based. An empty fault string matches any message, so those
    // rows check only the file and the line.
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("fault");
    const QByteArray head = "<report>\n<page>\n<band kind=\"page-header\" height=\"10\">\n";
    const QByteArray tail = "</band>\n</page>\n</report>\n";
    auto in = [&](const QByteArray& objects) { return head + objects + tail; };

    QTest::newRow("not XML") << QByteArray("<report>\n<page>\n<band") << 3 << "";
    QTest::newRow("unclosed element") << QByteArray("<report>\n<page>\n</report>") << 3 << "";
    QTest::newRow("empty file") << QByteArray() << 1 << "";
    QTest::newRow("other root") << QByteArray("<?xml version=\"1.0\"?>\n<TfrxReport/>") << 2
                                << "root element must be <report>";
    QTest::newRow("newer version")
        << QByteArray("<report version=\"2\"><page/></report>") << 1 << "unknown template version";
    QTest::newRow("no page") << QByteArray("<report>\n</report>") << 2 << "has no <page>";
    QTest::newRow("misspelt attribute")
        << in("<text left=\"0\" top=\"0\" width=\"9\" height=\"5\" colour=\"red\">x</text>\n") << 4
        << "no attribute \"colour\"";
    QTest::newRow("missing measure") << in("<text left=\"0\" top=\"0\" height=\"5\">x</text>\n")
                                     << 4 << "needs the attribute \"width\"";
    QTest::newRow("bad number")
        << in("<text left=\"0\" top=\"0\" width=\"wide\" height=\"5\">x</text>\n") << 4
        << "must be a positive number";
    QTest::newRow("negative height")
        << in("<text left=\"0\" top=\"0\" width=\"1\" height=\"-5\">x</text>\n") << 4
        << "must be a positive number";
    // "inf" is refused, and the message names the upper bound of 10000.
    QTest::newRow("endless width")
        << in("<text left=\"0\" top=\"0\" width=\"inf\" height=\"5\">x</text>\n") << 4
        << "must be a positive number up to 10000";
    QTest::newRow("giant font")
        << in("<text left=\"0\" top=\"0\" width=\"1\" height=\"5\" size=\"9000\"/>\n") << 4
        << "\"size\" of <text> must be above 0 and up to 500";
    QTest::newRow("bad flag")
        << in("<text left=\"0\" top=\"0\" width=\"1\" height=\"5\" grow=\"maybe\"/>\n") << 4
        << "must be true or false";
    QTest::newRow("bad alignment")
        << in("<text left=\"0\" top=\"0\" width=\"1\" height=\"5\" align=\"middle\"/>\n") << 4
        << "\"align\" is left, center, right or justify";
    QTest::newRow("unknown element")
        << in("\n<circle left=\"0\"/>\n") << 5 << "<circle> cannot stand inside <band>";
    QTest::newRow("stray text") << in("hello\n") << 4 << "unexpected text \"hello\"";
    // No-break spaces around stray text are blanks as well; the line is where the text begins.
    QTest::newRow("stray text among no-break spaces")
        << in("\xC2\xA0\n\xC2\xA0hello\xC2\xA0\n") << 5 << "unexpected text \"hello\"";
    QTest::newRow("unclosed field") << in("<text left=\"0\" top=\"0\" width=\"1\" "
                                          "height=\"5\">[repDS_OrdersMaster.Waiter_Name</text>\n")
                                    << 4 << "is not closed";
    QTest::newRow("unknown field word")
        << in("<text left=\"0\" top=\"0\" width=\"1\" height=\"5\">[Page#]</text>\n") << 4
        << "unknown field \"[Page#]\"";
    QTest::newRow("name used twice")
        << in("<text name=\"Mem_A\" left=\"0\" top=\"0\" width=\"1\" height=\"5\"/>\n"
              "<line name=\"mem_a\" left=\"0\" top=\"0\" width=\"1\"/>\n")
        << 5 << "the name \"mem_a\" is used twice";
    QTest::newRow("unknown band kind")
        << QByteArray("<report><page>\n<band kind=\"title\" height=\"1\"/></page></report>") << 2
        << "a band's kind is";
    QTest::newRow("master band without dataset")
        << QByteArray("<report><page>\n<band kind=\"master-data\" height=\"1\"/></page></report>")
        << 2 << "needs the attribute \"dataset\"";
    QTest::newRow("second page header")
        << QByteArray(head + "</band>\n<band kind=\"page-header\" height=\"1\">" + tail) << 5
        << "only one band of each kind";
    QTest::newRow("missing picture file")
        << in("<picture left=\"0\" top=\"0\" width=\"1\" height=\"1\" file=\"nowhere.png\"/>\n")
        << 4 << "the picture \"nowhere.png\" cannot be read";
    QTest::newRow("broken picture data")
        << in("<picture left=\"0\" top=\"0\" width=\"1\" height=\"1\">not*base64</picture>\n") << 4
        << "no base64 image";
    // The margins 16 + 15 = 31 mm are wider than the 30 mm page.
    QTest::newRow("margins wider than the page")
        << QByteArray(
               "<report>\n<page width=\"30\" margin-left=\"16\" margin-right=\"15\"/></report>")
        << 2 << "margins leave no room";
    // A page narrower than any roll would be scaled up to metres of paper, or to a blank dot row.
    for (const char* width : {"1e-9", "0.0005", "0.05", "19.9"}) {
      // Every width below 20 mm is refused, from a tiny positive value up to 19.9.
      QTest::addRow("page %s mm wide", width)
          << QByteArray("<report>\n<page width=\"") + width + "\"/></report>" << 2
          << "a ticket's page is at least 20 mm wide";
    }
    QByteArray objects;
    for (int i = 0; i <= KMaxTemplateObjects; ++i)
      objects += "<line left=\"0\" top=\"0\" width=\"1\"/>\n";
    QTest::newRow("too many objects")
        << in(objects) << 4 + KMaxTemplateObjects << "more than 20000 objects";
  }

  // A template too large to be a ticket's is refused by its size alone.
  void anOversizedTemplateIsRefused() {
    // KMaxTemplateBytes spaces added to a valid template push the file over the limit. Trailing
    // blanks do not change the XML, so the file is refused for its size alone.
    const QString huge = Write(QStringLiteral("huge.fr3"),
                               QByteArray(KAllKinds).append(QByteArray(KMaxTemplateBytes, ' ')));
    TReport report(FClock);
    // The same report object is used for both modes: even a lenient load refuses an oversized
    // file.
    for (const TLoadMode mode : {TLoadMode::Lenient, TLoadMode::Strict}) {
      try {
        report.LoadFromFile(huge, mode);
        QFAIL("an oversized template loaded");
      } catch (const EReportError& error) {
        QCOMPARE(error.Message(),
                 QStringLiteral("Report template \"%1\" is 2.0 MB; a template is at most 2 MB.")
                     .arg(huge));
      }
      // A load refused for its size still leaves the report empty.
      QVERIFY(report.IsEmpty());
    }
  }

  void malformedFilesNameFileLineAndFault() {
    QFETCH(QByteArray, content);
    QFETCH(int, line);
    QFETCH(QString, fault);
    // A good template is loaded first, so the test can see that a failed load clears it.
    const QString good = Write(QStringLiteral("good.fr3"), KAllKinds);
    const QString bad = Write(QStringLiteral("bad.fr3"), content);

    for (const TLoadMode mode : {TLoadMode::Lenient, TLoadMode::Strict}) {
      TReport report(FClock);
      report.LoadFromFile(good, TLoadMode::Strict);
      QVERIFY(report.HasObject(QStringLiteral("Mem_Title")));
      try {
        report.LoadFromFile(bad, mode);
        QFAIL("a malformed template loaded");
      } catch (const EReportError& error) {
        const QString message = error.Message();
        // The message must contain the file path, ", line N: " with the expected line, and the
        // fault fragment.
        QVERIFY2(message.contains(bad), qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral(", line %1: ").arg(line)), qPrintable(message));
        QVERIFY2(message.contains(fault), qPrintable(message));
      }
      // The earlier template is gone even though the new one failed.
      QVERIFY(report.IsEmpty());
      QVERIFY(!report.HasObject(QStringLiteral("Mem_Title")));
    }
  }

  // A template saved by a word processor: no-break and other Unicode spaces between elements.
  void unicodeBlanksBetweenElementsLoad() {
    // The UTF-8 bytes of a no-break space; emSpace below holds the UTF-8 bytes of an em space.
    const QByteArray nbsp = "\xC2\xA0";
    const QByteArray emSpace = "\xE2\x80\x83";
    const QByteArray content =
        "<report>" + nbsp + "\n<page>\n<band kind=\"page-header\" height=\"10\">" + nbsp + nbsp +
        "\n<text name=\"Mem_Title\" left=\"0\" top=\"0\" width=\"60\" height=\"5\">x</text>" +
        emSpace + nbsp + "\n" + nbsp + "</band>\n</page>" + nbsp + "\n</report>\n";
    const QString path = Write(QStringLiteral("word.fr3"), content);
    // Both modes treat these Unicode blanks between elements as whitespace.
    for (const TLoadMode mode : {TLoadMode::Lenient, TLoadMode::Strict}) {
      TReport report(FClock);
      report.LoadFromFile(path, mode);
      QVERIFY(report.HasObject(QStringLiteral("Mem_Title")));
    }
  }

  void missingAndUnreadableFiles() {
    const QString missing = FFolder.filePath(QStringLiteral("missing.fr3"));
    const QString good = Write(QStringLiteral("good.fr3"), KAllKinds);
    TKitchenData data;
    TReport report(FClock);
    data.Bind(report);

    // The report is loaded and prepared first, so the next check shows that a lenient load of a
    // missing file also throws away the prepared pages.
    report.LoadFromFile(good, TLoadMode::Strict);
    report.PrepareReport();
    QVERIFY(report.PreparedPageCount() == 1);
    // A missing file in lenient mode raises no error, but it clears the template, the preparation
    // and the named objects.
    report.LoadFromFile(missing, TLoadMode::Lenient);
    QVERIFY(report.IsEmpty());
    QVERIFY(!report.IsPrepared());
    QVERIFY(!report.HasObject(QStringLiteral("Mem_Title")));

    report.LoadFromFile(good, TLoadMode::Strict);
    // In strict mode a missing file throws EReportError, and the report is still left empty.
    QVERIFY_THROWS_EXCEPTION(EReportError, report.LoadFromFile(missing, TLoadMode::Strict));
    QVERIFY(report.IsEmpty());
    // Loading again to catch the error and compare its exact wording.
    try {
      report.LoadFromFile(missing, TLoadMode::Strict);
    } catch (const EReportError& error) {
      QCOMPARE(error.Message(),
               QStringLiteral("Report template \"%1\" was not found.").arg(missing));
    }
    // A folder in place of the file exists but cannot be read: an error in either mode.
    QVERIFY(QDir(FFolder.path()).mkpath(QStringLiteral("folder.fr3")));
    for (const TLoadMode mode : {TLoadMode::Lenient, TLoadMode::Strict}) {
      try {
        report.LoadFromFile(FFolder.filePath(QStringLiteral("folder.fr3")), mode);
        QFAIL("a folder loaded as a template");
      } catch (const EReportError& error) {
        QVERIFY2(error.Message().contains(QStringLiteral("folder.fr3\" cannot be read")),
                 error.what());
      }
    }
  }

  void namedObjectsAreFoundFilledAndHidden() {
    TKitchenData data;
    data.AddHeader();
    TReport report(FClock);
    data.Bind(report);
    report.LoadFromFile(Write(QStringLiteral("all.fr3"), KAllKinds), TLoadMode::Strict);

    QVERIFY(report.HasObject(QStringLiteral("Mem_Title")));
    // Object lookup ignores case, and band names are found as well.
    QVERIFY(report.HasObject(QStringLiteral("mem_title")));  // names ignore case
    QVERIFY(report.HasObject(QStringLiteral("Summary")));    // bands have names too
    QVERIFY(!report.HasObject(QStringLiteral("Mem_Nothing")));
    // An empty name never matches an object.
    QVERIFY(!report.HasObject(QString()));
    QVERIFY(report.IsTextObject(QStringLiteral("Mem_Title")));
    // Only plain text objects count as text objects. Rich text, lines, pictures, bands and unknown
    // names do not.
    for (const char* other : {"Rich_Seq", "Line_Top", "Pic_Logo", "Summary", "Mem_Nothing"}) {
      QVERIFY2(!report.IsTextObject(QString::fromLatin1(other)), other);
    }

    // A text set by the program prints as given: brackets are no fields, line breaks stay.
    report.SetObjectText(QStringLiteral("Mem_Title"), QStringLiteral("[repDS_X.Y] no\r\nonion"));
    // Showing the hidden object adds its text to the output. The rich text's field is filled from
    // the bound header row, giving "Order Seq: 42".
    report.SetObjectVisible(QStringLiteral("Mem_Hidden"), true);
    report.PrepareReport();
    QCOMPARE(report.PreparedTexts(),
             QStringList({QStringLiteral("[repDS_X.Y] no\nonion"), QStringLiteral("Order Seq: 42"),
                          QStringLiteral("hidden")}));

    // Hiding the rich text object and the whole summary band leaves only the title's text.
    report.SetObjectVisible(QStringLiteral("Rich_Seq"), false);
    report.SetObjectVisible(QStringLiteral("Summary"), false);
    report.PrepareReport();
    QCOMPARE(report.PreparedTexts(), QStringList({QStringLiteral("[repDS_X.Y] no\nonion")}));
    const TPreparedPage& page = report.PreparedPages().first();
    QCOMPARE(page.Bands.size(), 1);
    // A hidden object takes no room and a hidden band is not printed: the page ends after the
    // header band and the bottom margin.
    QVERIFY(Near(page.SizeMm.height(), 3 + 10 + 4));

    // Setting text on rich text, or on a name that does not exist, throws EInvalidOperation.
    // Showing a name that does not exist also throws.
    QVERIFY_THROWS_EXCEPTION(EInvalidOperation,
                             report.SetObjectText(QStringLiteral("Rich_Seq"), QStringLiteral("x")));
    QVERIFY_THROWS_EXCEPTION(EInvalidOperation, report.SetObjectText(QStringLiteral("Mem_Nothing"),
                                                                     QStringLiteral("x")));
    QVERIFY_THROWS_EXCEPTION(EInvalidOperation,
                             report.SetObjectVisible(QStringLiteral("Mem_Nothing"), true));

    // Loading again discards what the program set.
    report.LoadFromFile(Write(QStringLiteral("all.fr3"), KAllKinds), TLoadMode::Strict);
    report.PrepareReport();
    QCOMPARE(report.PreparedTexts().first(), QStringLiteral("Menu\n[special]"));
  }

  void outputBeforePreparationIsMisuse() {
    TReport report(FClock);
    report.LoadFromFile(Write(QStringLiteral("all.fr3"), KAllKinds), TLoadMode::Strict);
    // Export, page size and rendering before PrepareReport each throw EInvalidOperation, and so
    // does binding a null dataset.
    QVERIFY_THROWS_EXCEPTION(EInvalidOperation, report.ExportPdf());
    QVERIFY_THROWS_EXCEPTION(EInvalidOperation, report.PreparedPageSizeMm());
    QVERIFY_THROWS_EXCEPTION(EInvalidOperation, report.RenderPageImage(0, 96));
    QVERIFY_THROWS_EXCEPTION(EInvalidOperation, report.BindDataSet(nullptr));
  }
};

// QTEST_MAIN creates a full application object, unlike the GUI-less expression tests.
QTEST_MAIN(TestReportTemplate)
#include "tst_reporttemplate.moc"
