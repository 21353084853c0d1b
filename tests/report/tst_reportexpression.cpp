// Fields inside template texts and the display formats of their values.

#include <QTemporaryDir>
#include <QtTest>

#include "core/Errors.h"
#include "report/Expression.h"
#include "report/Report.h"

namespace {

// A compact picture of a parsed expression: L(literal) F(dataset.field|format) D(|format) ...
QString Describe(const TTextExpression& expression) {
  // Describe turns each segment into a tagged piece and joins them with no separator, so a whole
  // parse can be checked against one string. An expression with no segments gives "", which is
  // what the "empty" row expects.
  QString out;
  for (const TTextSegment& segment : expression) {
    switch (segment.Kind) {
      case TTextSegment::TKind::Literal:
        out += QStringLiteral("L(%1)").arg(segment.Literal);
        break;
      case TTextSegment::TKind::Field:
        // The three-argument arg fills %1, %2 and %3 in one pass, so field text is never
        // substituted again. A field with no format prints as "F(repDS_KitchenOrders.QTY|)".
        out += QStringLiteral("F(%1.%2|%3)").arg(segment.DataSet, segment.Field, segment.Format);
        break;
      case TTextSegment::TKind::Date:
        // Date, time and now segments have no dataset or field, only a format, so they print a
        // bare "|" before it.
        out += QStringLiteral("D(|%1)").arg(segment.Format);
        break;
      case TTextSegment::TKind::Time:
        out += QStringLiteral("T(|%1)").arg(segment.Format);
        break;
      case TTextSegment::TKind::Now:
        out += QStringLiteral("N(|%1)").arg(segment.Format);
        break;
    }
  }
  return out;
}

// Every format and value check uses a fixed US English locale, so the results do not depend on the
// machine. For example, 19:05 with "hh:mm ampm" gives "07:05 PM", and "#,##0.00" groups with a
// comma.
const QLocale KUs(QLocale::English, QLocale::UnitedStates);

}  // namespace

// Covers three things: parsing bracketed fields in template text, formatting dates and values, and
// refusing to prepare a report without a GUI application.
class TestReportExpression : public QObject {
  Q_OBJECT

 private slots:
  void parse_data() {
    QTest::addColumn<QString>("text");
    // An expected value that starts with "error: " means parsing must fail, and the rest is a
    // fragment the error message must contain.
    QTest::addColumn<QString>("parsed");  // or "error: <fragment>"
    QTest::newRow("plain") << "Item Name"
                           << "L(Item Name)";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("field") << "[repDS_KitchenOrders.QTY]"
                           << "F(repDS_KitchenOrders.QTY|)";
    // Blanks around the "|" are dropped: " | hh:mm ampm]" gives the format "hh:mm ampm". The
    // literal before the field keeps its trailing space, and the "!" after the bracket is a
    // separate literal.
    QTest::newRow("label and field with format")
        << "Open Time: [repDS_OrdersMaster.Open_DateTime | hh:mm ampm]!"
        << "L(Open Time: )F(repDS_OrdersMaster.Open_DateTime|hh:mm ampm)L(!)";
    // The words Date, time and NOW are accepted in these mixed cases and become date, time and now
    // segments. A bare word with no "|" gets an empty format, and each single space between them
    // is its own literal.
    QTest::newRow("time of preparation") << "[Date|dd/MM/yyyy] [time] [NOW | HH:mm]"
                                         << "D(|dd/MM/yyyy)L( )T(|)L( )N(|HH:mm)";
    // A doubled "[[" gives one literal "[", while a "]" outside any field stays as text, so the
    // whole input is the single literal "[x] ]".
    QTest::newRow("escaped bracket") << "[[x] ]"
                                     << "L([x] ])";
    QTest::newRow("unclosed field") << "Qty [repDS_KitchenOrders.QTY"
                                    << "error: is not closed";
    // A bracketed word that is neither dataset.field nor a known date or time word is refused. The
    // message quotes it with its brackets.
    QTest::newRow("unknown word") << "[Price]"
                                  << "error: unknown field \"[Price]\"";
    // A space inside the dataset name, or nothing after the dot, counts as an invalid field rather
    // than an unknown one.
    QTest::newRow("bad identifier") << "[repDS Orders.QTY]"
                                    << "error: invalid field";
    QTest::newRow("no field name") << "[repDS_KitchenOrders.]"
                                   << "error: invalid field";
  }

  void parse() {
    QFETCH(QString, text);
    QFETCH(QString, parsed);
    QString error;
    const std::optional<TTextExpression> expression = ParseTextExpression(text, &error);
    // The "error: " prefix chooses the failure branch; mid(7) removes exactly those seven
    // characters to leave the fragment.
    if (parsed.startsWith(u"error: ")) {
      QVERIFY(!expression);
      QVERIFY2(error.contains(parsed.mid(7)), qPrintable(error));
    } else {
      // If parsing fails where it should succeed, the parser's error text is shown as the failure
      // message.
      QVERIFY2(expression, qPrintable(error));
      QCOMPARE(Describe(*expression), parsed);
    }
  }

  void dateTimeFormats_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<QDateTime>("value");
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("expected");
    // The evening value 19:05:03.007 makes each field distinct: hour 19 prints as "07" on the
    // 12-hour clock, minute 5, second 3, and millisecond 7 as "007" with zzz.
    const QDateTime evening(QDate(2024, 3, 5), QTime(19, 5, 3, 7));
    QTest::newRow("hh:mm ampm evening") << "hh:mm ampm" << evening << KUs << "07:05 PM";
    // 00:30 and 12:00 are the two hours where hour modulo 12 is zero; both must print 12, as AM
    // and PM respectively.
    QTest::newRow("hh:mm ampm after midnight")
        << "hh:mm ampm" << QDateTime(QDate(2024, 3, 5), QTime(0, 30)) << KUs << "12:30 AM";
    QTest::newRow("hh:mm ampm noon")
        << "hh:mm ampm" << QDateTime(QDate(2024, 3, 5), QTime(12, 0)) << KUs << "12:00 PM";
    QTest::newRow("HH:mm is the 24-hour clock") << "HH:mm" << evening << KUs << "19:05";
    QTest::newRow("dd/MM/yyyy") << "dd/MM/yyyy" << evening << KUs << "05/03/2024";
    // The rows show that "m" in date position is the month (3), while "n" is always minutes (5).
    // After an hour, "mm" gives minutes, as "hh:mm" and "h:mm" show.
    QTest::newRow("short numbers") << "d/m/yy h:n:s" << evening << KUs << "5/3/24 19:5:3";
    QTest::newRow("void time") << "yyyy-mm-dd hh:nn:ss" << evening << KUs << "2024-03-05 19:05:03";
    // "am/pm" prints the marker in the case it is written ("pm"), and "A/P" prints the single
    // capital letter "P".
    QTest::newRow("am/pm keeps its case") << "hh:nn:ss am/pm" << evening << KUs << "07:05:03 pm";
    QTest::newRow("a/p") << "h:mm A/P" << evening << KUs << "7:05 P";
    // dddd and ddd give the full and short weekday names, and mmmm and mmm the full and short
    // month names, all in the row's locale.
    QTest::newRow("names and milliseconds")
        << "dddd d mmmm, ddd mmm zzz" << evening << KUs << "Tuesday 5 March, Tue Mar 007";
    // Text in single or double quotes is copied unchanged, so "Day" and "at" are not read as d, a
    // or t tokens.
    QTest::newRow("quoted literals") << "'Day' d \"at\" HH" << evening << KUs << "Day 5 at 19";
    // The "/" and ":" in a pattern stand for the locale's own separators: German gives
    // "05.03.2024" and Finnish gives "19.05".
    QTest::newRow("locale date separator")
        << "dd/MM/yyyy" << evening << QLocale(QLocale::German, QLocale::Germany) << "05.03.2024";
    QTest::newRow("locale time separator")
        << "HH:mm" << evening << QLocale(QLocale::Finnish, QLocale::Finland) << "19.05";
    // Arabic short dates carry a right-to-left mark after each field; the separator is the "/".
    QTest::newRow("locale date separator after a direction mark")
        << "dd/MM/yyyy" << evening << QLocale(QLocale::Arabic, QLocale::Egypt) << "05/03/2024";
  }

  void dateTimeFormats() {
    QFETCH(QString, format);
    QFETCH(QDateTime, value);
    QFETCH(QLocale, locale);
    QFETCH(QString, expected);
    QCOMPARE(FormatDateTimeText(format, value, locale), expected);
  }

  void values_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("expected");
    // A null QVariant gives empty text whatever the format.
    QTest::newRow("NULL") << QVariant() << ""
                          << "";
    // An invalid QDateTime also gives empty text, even when a time format is given.
    QTest::newRow("invalid date with a format") << QVariant(QDateTime()) << "HH:mm"
                                                << "";
    QTest::newRow("int") << QVariant(42) << ""
                         << "42";
    // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly. The exact digits expected
    // here show that 64-bit integers are not printed through a double.
    QTest::newRow("big key") << QVariant(qint64(9007199254740993)) << ""
                             << "9007199254740993";
    // A boolean prints with a capital letter: "True".
    QTest::newRow("bit") << QVariant(true) << ""
                         << "True";
    // String values are not parsed as expressions, so brackets in the data print as they are.
    QTest::newRow("text keeps brackets") << QVariant(QStringLiteral("[no] onion")) << ""
                                         << "[no] onion";
    // 1234.5 with "#,##0.00" gives "1,234.50": the comma turns on thousands grouping and the two
    // zeros pad the decimals.
    QTest::newRow("amount") << QVariant(1234.5) << "#,##0.00"
                            << "1,234.50";
    // With no comma in the pattern there is no grouping, and the text after the digits (" SAR") is
    // copied.
    QTest::newRow("amount without grouping") << QVariant(1234.5) << "0.0 SAR"
                                             << "1234.5 SAR";
    QTest::newRow("date and time")
        << QVariant(QDateTime(QDate(2024, 3, 5), QTime(19, 5))) << "dd/MM/yyyy HH:mm"
        << "05/03/2024 19:05";
    // A plain QDate value accepts the same date patterns as a QDateTime.
    QTest::newRow("date only") << QVariant(QDate(2024, 3, 5)) << "yyyy-mm-dd"
                               << "2024-03-05";
  }

  void values() {
    QFETCH(QVariant, value);
    QFETCH(QString, format);
    QFETCH(QString, expected);
    QCOMPARE(FormatValue(value, format, KUs), expected);
  }

  // This executable runs without a GUI application, as a command-line tool might.
  void preparingWithoutAGuiApplicationIsRefused() {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("t.fr3"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // One page-header band with one text object, so preparing has something to lay out.
    file.write(R"(<report><page><band kind="page-header" height="5">
      <text left="0" top="0" width="9" height="5">x</text></band></page></report>)");
    file.close();
    TReport report;
    report.LoadFromFile(path, TLoadMode::Strict);
    // QTEST_GUILESS_MAIN starts no GUI application, and preparing a report that has content is
    // refused with EInvalidOperation.
    QVERIFY_THROWS_EXCEPTION(EInvalidOperation, report.PrepareReport());
    // An empty report needs no fonts.
    report.LoadFromFile(folder.filePath(QStringLiteral("missing.fr3")), TLoadMode::Lenient);
    report.PrepareReport();
    // With nothing to lay out, preparing succeeds without a GUI application and gives zero pages.
    QCOMPARE(report.PreparedPageCount(), 0);
  }
};

// Only a QCoreApplication is created, which is the condition the refusal test depends on.
QTEST_GUILESS_MAIN(TestReportExpression)
#include "tst_reportexpression.moc"
