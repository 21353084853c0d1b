// How a band's objects move down below the objects that grew above them, on bands of hundreds of
// objects laid out at random: every object must land where the rule puts it, computed here the
// plain way, by looking at every object above it.

#include <QRandomGenerator>
#include <QtTest>

#include "report/Expression.h"
#include "report/ReportLayout.h"

namespace {

constexpr double KTolerance = 0.01;

// A random band of `count` objects on a grid of 0.005 mm, fine enough that edges meet, overlap by
// the tolerance exactly or by less: texts that grow, texts that shrink, lines and hidden objects.
TReportTemplate RandomBand(quint32 seed, int count, bool bandGrows) {
  QRandomGenerator random(seed);
  const auto grid = [&random](int steps) { return random.bounded(steps) * 0.005; };
  const QStringList words = {QStringLiteral("Lamb"), QStringLiteral("no onions please"),
                             QStringLiteral("extra"), QStringLiteral("well done, cut in two")};
  TTemplateBand band;
  band.Kind = TBandKind::ReportSummary;
  band.HeightMm = 40 + grid(4000);
  band.CanGrow = bandGrows;
  for (int i = 0; i < count; ++i) {
    TTemplateObject object;
    object.Name = QStringLiteral("Obj%1").arg(i);
    object.LeftMm = grid(12000);
    object.WidthMm = random.bounded(8) == 0 ? grid(4) : 2 + grid(5000);
    object.TopMm = grid(40000);
    object.Visible = random.bounded(10) != 0;
    switch (random.bounded(4)) {
      case 0:
        object.Kind = TObjectKind::Line;
        object.HeightMm = random.bounded(2) == 0 ? 0.0 : grid(1000);
        break;
      case 1:
        object.Kind = TObjectKind::Text;
        object.HeightMm = 1 + grid(1000);
        object.CanShrink = true;
        break;
      default: {
        object.Kind = TObjectKind::Text;
        object.HeightMm = 0.5 + grid(1200);
        object.CanGrow = true;
        QString text;
        for (int word = random.bounded(4); word >= 0; --word) {
          text += words.at(random.bounded(int(words.size()))) + u' ';
        }
        object.Text = LiteralExpression(text);
        break;
      }
    }
    band.Objects.append(object);
  }
  TReportTemplate reportTemplate;
  reportTemplate.FileName = QStringLiteral("random.fr3");
  reportTemplate.Page.WidthMm = 80;
  reportTemplate.Bands.append(band);
  return reportTemplate;
}

struct TExpected {
  QHash<QString, double> Tops;
  double Bottom = 0;
};

// The rule in its plainest form: an object moves down by the most that an object before it (by
// designed top) whose designed bottom is at or above its top, and whose span across the band
// overlaps its own by more than the tolerance, ended up below its designed bottom. The band's
// bottom edge moves like an object under all others. Heights are the measured ones.
TExpected PlainLayout(const TTemplateBand& band, const QHash<QString, double>& heights) {
  QVector<const TTemplateObject*> objects;
  for (const TTemplateObject& object : band.Objects) {
    if (object.Visible) objects.append(&object);
  }
  std::stable_sort(
      objects.begin(), objects.end(),
      [](const TTemplateObject* a, const TTemplateObject* b) { return a->TopMm < b->TopMm; });
  const auto overlap = [](const TTemplateObject& a, const TTemplateObject& b) {
    const double left = std::max(a.LeftMm, b.LeftMm);
    const double right = std::min(a.LeftMm + a.WidthMm, b.LeftMm + b.WidthMm);
    return right - left > KTolerance;
  };
  TExpected expected;
  expected.Bottom = band.HeightMm;
  for (int i = 0; i < objects.size(); ++i) {
    const TTemplateObject& object = *objects.at(i);
    double shift = 0;
    for (int j = 0; j < i; ++j) {
      const TTemplateObject& above = *objects.at(j);
      const double designedBottom = above.TopMm + above.HeightMm;
      if (designedBottom > object.TopMm + KTolerance || !overlap(above, object)) continue;
      shift = std::max(
          shift, expected.Tops.value(above.Name) + heights.value(above.Name) - designedBottom);
    }
    const double top = object.TopMm + shift;
    expected.Tops.insert(object.Name, top);
    if (band.CanGrow) {
      const double designedBottom = object.TopMm + object.HeightMm;
      const double grown = top + heights.value(object.Name);
      if (designedBottom <= band.HeightMm + KTolerance) {
        expected.Bottom = std::max(expected.Bottom, band.HeightMm + grown - designedBottom);
      }
      expected.Bottom = std::max(expected.Bottom, grown);
    }
  }
  return expected;
}

}  // namespace

class TestReportLayout : public QObject {
  Q_OBJECT

 private slots:
  void objectsMoveBelowWhatGrewInTheirColumns_data() {
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("bandGrows");
    for (quint32 seed = 1; seed <= 12; ++seed) {
      QTest::addRow("seed %u", seed) << seed << int(20 + seed * seed * 2) << (seed % 3 != 0);
    }
  }

  void objectsMoveBelowWhatGrewInTheirColumns() {
    QFETCH(quint32, seed);
    QFETCH(int, count);
    QFETCH(bool, bandGrows);
    const TReportTemplate reportTemplate = RandomBand(seed, count, bandGrows);
    TLayoutInput input;
    input.Now = QDateTime(QDate(2024, 3, 5), QTime(19, 5));
    const QVector<TPreparedPage> pages = LayoutReport(reportTemplate, input);
    QCOMPARE(pages.size(), 1);
    QCOMPARE(pages.first().Bands.size(), 1);
    const TPreparedBand& band = pages.first().Bands.first();

    QHash<QString, double> heights;
    QHash<QString, double> tops;
    for (const TPreparedObject& object : band.Objects) {
      heights.insert(object.Name, object.RectMm.height());
      tops.insert(object.Name, object.RectMm.top());
    }
    const TExpected expected = PlainLayout(reportTemplate.Bands.first(), heights);
    QCOMPARE(tops.size(), expected.Tops.size());
    int moved = 0;
    for (auto it = expected.Tops.cbegin(); it != expected.Tops.cend(); ++it) {
      // The same sums in the same order: the positions are equal to the last bit.
      QVERIFY2(tops.value(it.key()) == it.value(),
               qPrintable(QStringLiteral("%1 at %2 mm, expected %3 mm")
                              .arg(it.key(), QString::number(tops.value(it.key()), 'g', 17),
                                   QString::number(it.value(), 'g', 17))));
      const int index = it.key().mid(3).toInt();
      if (it.value() > reportTemplate.Bands.first().Objects.at(index).TopMm) ++moved;
    }
    QVERIFY2(band.RectMm.height() == expected.Bottom,
             qPrintable(QStringLiteral("band %1 mm high, expected %2 mm")
                            .arg(band.RectMm.height(), 0, 'g', 17)
                            .arg(expected.Bottom, 0, 'g', 17)));
    // The bands are made so that growth reaches objects below; a band where nothing moved would
    // test nothing.
    if (count > 100) QVERIFY2(moved > count / 10, qPrintable(QString::number(moved)));
  }
};

QTEST_MAIN(TestReportLayout)
#include "tst_reportlayout.moc"
