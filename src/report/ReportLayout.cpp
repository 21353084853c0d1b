#include "report/ReportLayout.h"

#include <QAbstractTextDocumentLayout>
#include <QFont>
#include <QPainter>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>
#include <numeric>
#include <queue>

#include "core/Errors.h"
#include "report/Expression.h"
#include "report/ReportInterfaces.h"

namespace {

constexpr double KMmPerUnit = 1.0 / KLayoutUnitsPerMm;
constexpr double KEpsilonMm = 0.01;

QFont MakeFont(const TFontSpec& spec) {
  QFont font;
  // A family the machine lacks ("Arial") is substituted by fontconfig (Liberation Sans), and
  // characters the font lacks (Arabic) come from fontconfig's fallback for their script. Naming a
  // second family here would make Qt skip the substitution of the first.
  font.setFamily(spec.Family);
  // Pixel sizes in layout units keep the layout independent of any screen's resolution.
  font.setPixelSize(std::max(1, int(std::lround(spec.SizePt * 10.0))));
  font.setBold(spec.Bold);
  font.setItalic(spec.Italic);
  font.setUnderline(spec.Underline);
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}

Qt::Alignment HorizontalFlag(THorizontalAlign align) {
  switch (align) {
    case THorizontalAlign::Center:
      return Qt::AlignHCenter;
    case THorizontalAlign::Right:
      return Qt::AlignRight;
    case THorizontalAlign::Justify:
      return Qt::AlignJustify;
    case THorizontalAlign::Left:
      break;
  }
  return Qt::AlignLeft;
}

QTextOption MakeTextOption(const TTemplateObject& object) {
  QTextOption option(HorizontalFlag(object.HAlign));
  option.setWrapMode(object.WordWrap ? QTextOption::WrapAtWordBoundaryOrAnywhere
                                     : QTextOption::NoWrap);
  option.setUseDesignMetrics(true);
  option.setTextDirection(Qt::LayoutDirectionAuto);
  return option;
}

QString NormaliseLineBreaks(QString text) {
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(u'\r', u'\n');
  return text;
}

double VerticalOffset(TVerticalAlign align, double boxHeight, double contentHeight) {
  const double room = boxHeight - contentHeight;
  if (room <= 0) return 0;
  if (align == TVerticalAlign::Center) return room / 2;
  if (align == TVerticalAlign::Bottom) return room;
  return 0;
}

void PaintFrame(QPainter& painter, const QRectF& r, const TFrameSpec& frame) {
  if (!frame.Any()) return;
  QPen pen(Qt::black, frame.WidthMm);
  pen.setCapStyle(Qt::SquareCap);
  painter.setPen(pen);
  if (frame.Top) painter.drawLine(r.topLeft(), r.topRight());
  if (frame.Bottom) painter.drawLine(r.bottomLeft(), r.bottomRight());
  if (frame.Left) painter.drawLine(r.topLeft(), r.bottomLeft());
  if (frame.Right) painter.drawLine(r.topRight(), r.bottomRight());
}

class TTextDrawing final : public TObjectDrawing {
 public:
  TTextDrawing(const TTemplateObject& object, const QString& text)
      : FFrame(object.Frame), FVAlign(object.VAlign) {
    const QFont font = MakeFont(object.Font);
    const QTextOption option = MakeTextOption(object);
    const double width = object.WidthMm * KLayoutUnitsPerMm;
    double y = 0;
    if (!text.isEmpty()) {
      for (const QString& paragraph : text.split(u'\n')) {
        auto layout = std::make_unique<QTextLayout>(paragraph, font);
        layout->setTextOption(option);
        layout->setCacheEnabled(true);
        layout->beginLayout();
        for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
          line.setLineWidth(width);
          line.setPosition(QPointF(0, y));
          y += line.height();
        }
        layout->endLayout();
        FLayouts.push_back(std::move(layout));
      }
    }
    FContentHeightMm = y * KMmPerUnit;
  }

  double ContentHeightMm() const { return FContentHeightMm; }

  void Paint(QPainter& painter, const QRectF& rectMm) const override {
    painter.save();
    painter.setPen(Qt::black);
    painter.translate(rectMm.left(),
                      rectMm.top() + VerticalOffset(FVAlign, rectMm.height(), FContentHeightMm));
    painter.scale(KMmPerUnit, KMmPerUnit);
    for (const auto& layout : FLayouts) layout->draw(&painter, QPointF(0, 0));
    painter.restore();
    PaintFrame(painter, rectMm, FFrame);
  }

 private:
  std::vector<std::unique_ptr<QTextLayout>> FLayouts;
  double FContentHeightMm = 0;
  TFrameSpec FFrame;
  TVerticalAlign FVAlign;
};

class TRichTextDrawing final : public TObjectDrawing {
 public:
  TRichTextDrawing(const TTemplateObject& object, const QVector<QString>& runTexts)
      : FFrame(object.Frame), FVAlign(object.VAlign) {
    FDocument.setUndoRedoEnabled(false);
    FDocument.setDocumentMargin(0);
    FDocument.setUseDesignMetrics(true);
    FDocument.setDefaultFont(MakeFont(object.Font));
    FDocument.setDefaultTextOption(MakeTextOption(object));
    QTextCursor cursor(&FDocument);
    QTextBlockFormat block;
    block.setAlignment(HorizontalFlag(object.HAlign));
    cursor.setBlockFormat(block);
    for (int i = 0; i < object.Runs.size(); ++i) {
      const TRichRun& run = object.Runs.at(i);
      QTextCharFormat format;
      format.setFont(MakeFont(run.Font), QTextCharFormat::FontPropertiesAll);
      if (run.Break) {
        cursor.insertBlock(block, format);
      } else {
        cursor.insertText(runTexts.at(i), format);
      }
    }
    FDocument.setTextWidth(object.WidthMm * KLayoutUnitsPerMm);
    FContentHeightMm = FDocument.documentLayout()->documentSize().height() * KMmPerUnit;
  }

  double ContentHeightMm() const { return FContentHeightMm; }

  void Paint(QPainter& painter, const QRectF& rectMm) const override {
    painter.save();
    painter.translate(rectMm.left(),
                      rectMm.top() + VerticalOffset(FVAlign, rectMm.height(), FContentHeightMm));
    painter.scale(KMmPerUnit, KMmPerUnit);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette.setColor(QPalette::Text, Qt::black);
    FDocument.documentLayout()->draw(&painter, context);
    painter.restore();
    PaintFrame(painter, rectMm, FFrame);
  }

 private:
  QTextDocument FDocument;
  double FContentHeightMm = 0;
  TFrameSpec FFrame;
  TVerticalAlign FVAlign;
};

class TLineDrawing final : public TObjectDrawing {
 public:
  explicit TLineDrawing(double thicknessMm) : FThicknessMm(thicknessMm) {}
  void Paint(QPainter& painter, const QRectF& rectMm) const override {
    QPen pen(Qt::black, FThicknessMm);
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    painter.drawLine(rectMm.topLeft(), rectMm.bottomRight());
  }

 private:
  double FThicknessMm;
};

class TPictureDrawing final : public TObjectDrawing {
 public:
  TPictureDrawing(QImage picture, bool keepAspect)
      : FPicture(std::move(picture)), FKeepAspect(keepAspect) {}
  void Paint(QPainter& painter, const QRectF& rectMm) const override {
    if (FPicture.isNull()) return;
    QRectF target = rectMm;
    if (FKeepAspect) {
      QSizeF size = FPicture.size();
      size.scale(rectMm.size(), Qt::KeepAspectRatio);
      target = QRectF(QPointF(), size);
      target.moveCenter(rectMm.center());
    }
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, FPicture);
    painter.restore();
  }

 private:
  QImage FPicture;
  bool FKeepAspect;
};

// One object of a band instance while the band is laid out.
struct TPlacedObject {
  const TTemplateObject* Source = nullptr;
  double Top = 0;
  double Height = 0;
  TPreparedObject Prepared;
};

// How far the objects already laid out push an object down: the most that one of them sharing
// its columns grew or moved. Objects share columns when their spans across the band overlap by
// more than KEpsilonMm. A band may hold thousands of objects, so this is no look at every object
// above each one: the objects sit in a Fenwick tree by left edge, each of its nodes a Fenwick tree
// by right edge, and an object's question visits O(log² n) nodes.
class TGrowthIndex {
 public:
  // Every object the band will add, in any order; indexes refer to this list.
  explicit TGrowthIndex(const QVector<TPlacedObject>& objects) {
    const int count = int(objects.size());
    std::vector<int> byLeft(count);
    std::iota(byLeft.begin(), byLeft.end(), 0);
    std::sort(byLeft.begin(), byLeft.end(), [&objects](int a, int b) {
      return objects.at(a).Source->LeftMm < objects.at(b).Source->LeftMm;
    });
    FLefts.resize(count);
    FRights.resize(count);
    FPosition.resize(count);
    for (int position = 0; position < count; ++position) {
      const TTemplateObject& source = *objects.at(byLeft[position]).Source;
      FLefts[position] = source.LeftMm;
      FPosition[byLeft[position]] = position;
    }
    for (int i = 0; i < count; ++i) {
      FRights[i] = objects.at(i).Source->LeftMm + objects.at(i).Source->WidthMm;
    }
    // Node k (from 1) holds the objects at positions k - lowbit(k) to k - 1, by right edge,
    // rightmost first.
    FNodes.resize(count + 1);
    for (int k = 1; k <= count; ++k) {
      TNode& node = FNodes[k];
      for (int position = k - (k & -k); position < k; ++position) {
        node.Rights.push_back(FRights[byLeft[position]]);
      }
      std::sort(node.Rights.begin(), node.Rights.end(), std::greater<>());
      node.Most.assign(node.Rights.size() + 1, 0.0);
    }
  }

  // Object `index` is above the objects still to come and grew (or moved) by `growth`.
  void Add(int index, double growth) {
    const double right = FRights[index];
    // An object narrower than the tolerance shares columns with none.
    if (!(growth > 0) || !(right - FLefts[FPosition[index]] > KEpsilonMm)) return;
    for (int k = FPosition[index] + 1; k < int(FNodes.size()); k += k & -k) {
      TNode& node = FNodes[k];
      const int slot =
          int(std::lower_bound(node.Rights.begin(), node.Rights.end(), right, std::greater<>()) -
              node.Rights.begin());
      for (int m = slot + 1; m < int(node.Most.size()); m += m & -m) {
        node.Most[m] = std::max(node.Most[m], growth);
      }
    }
  }

  // The most growth of an added object sharing columns with `object`; 0 for none.
  double MostBeside(const TTemplateObject& object) const {
    const double left = object.LeftMm;
    const double right = object.LeftMm + object.WidthMm;
    if (!(right - left > KEpsilonMm)) return 0;
    // Two spans overlap by more than the tolerance exactly when each one's right edge lies that
    // far right of the other's left edge: the objects whose left edge is far enough left of this
    // right edge are a prefix by left edge, and in each node those whose right edge is far enough
    // right of this left edge are a prefix too.
    const int leftOf = int(
        std::partition_point(FLefts.begin(), FLefts.end(),
                             [right](double otherLeft) { return right - otherLeft > KEpsilonMm; }) -
        FLefts.begin());
    double most = 0;
    for (int k = leftOf; k > 0; k -= k & -k) {
      const TNode& node = FNodes[k];
      const int rightOf = int(std::partition_point(node.Rights.begin(), node.Rights.end(),
                                                   [left](double otherRight) {
                                                     return otherRight - left > KEpsilonMm;
                                                   }) -
                              node.Rights.begin());
      for (int m = rightOf; m > 0; m -= m & -m) most = std::max(most, node.Most[m]);
    }
    return most;
  }

 private:
  struct TNode {
    std::vector<double> Rights;
    std::vector<double> Most;  // a Fenwick tree of the most growth, over Rights
  };
  std::vector<double> FLefts;   // left edges, ascending
  std::vector<double> FRights;  // right edges, by object
  std::vector<int> FPosition;   // an object's place in FLefts
  std::vector<TNode> FNodes;
};

class TLayoutPass {
 public:
  TLayoutPass(const TReportTemplate& reportTemplate, const TLayoutInput& input)
      : FTemplate(reportTemplate), FInput(input) {}

  QVector<TPreparedPage> Run() {
    QVector<TPreparedPage> pages;
    if (FTemplate.Empty()) return pages;
    const TPageSpec& page = FTemplate.Page;

    const TTemplateBand* header = FindBand(TBandKind::PageHeader);
    const TTemplateBand* footer = FindBand(TBandKind::PageFooter);
    const TTemplateBand* summary = FindBand(TBandKind::ReportSummary);
    // The header and footer read only current rows, so one layout serves every page.
    const std::optional<TPreparedBand> headerBand =
        header ? LayoutBand(*header, {}, -1) : std::nullopt;
    const std::optional<TPreparedBand> footerBand =
        footer ? LayoutBand(*footer, {}, -1) : std::nullopt;
    const double footerHeight = footerBand ? footerBand->RectMm.height() : 0.0;

    TPreparedPage current;
    double y = 0;
    // The length of the pages finished so far.
    double finishedLength = 0;
    bool hasBody = false;
    auto place = [&](TPreparedBand band) {
      const double dy = y - band.RectMm.top();
      band.RectMm.translate(0, dy);
      for (TPreparedObject& object : band.Objects) object.RectMm.translate(0, dy);
      y += band.RectMm.height();
      current.Bands.append(std::move(band));
    };
    auto startPage = [&] {
      current = TPreparedPage();
      y = page.TopMarginMm;
      hasBody = false;
      if (headerBand) place(*headerBand);
    };
    auto finishPage = [&] {
      if (footerBand) place(*footerBand);
      current.SizeMm = QSizeF(page.WidthMm, y + page.BottomMarginMm);
      finishedLength += current.SizeMm.height();
      pages.append(std::move(current));
    };
    auto placeBody = [&](TPreparedBand band) {
      CheckStop();
      const double length = finishedLength + y + band.RectMm.height() + footerHeight;
      if (length > KMaxTicketLengthMm) {
        throw EReportError(
            QStringLiteral("Report template \"%1\": the ticket would be longer than "
                           "%2 m; it is not printed.")
                .arg(FTemplate.FileName, QString::number(KMaxTicketLengthMm / 1000.0)));
      }
      if (hasBody &&
          y + band.RectMm.height() + footerHeight + page.BottomMarginMm > page.MaxHeightMm) {
        finishPage();
        startPage();
      }
      place(std::move(band));
      hasBody = true;
    };

    startPage();
    for (const TTemplateBand& band : FTemplate.Bands) {
      if (band.Kind != TBandKind::MasterData || !band.Visible) continue;
      const IReportDataSet* dataSet = BoundDataSet(band.DataSet, band.Line);
      const int rows = dataSet->RowCount();
      for (int row = 0; row < rows; ++row) {
        placeBody(*LayoutBand(band, band.DataSet, row));
      }
    }
    if (summary) placeBody(*LayoutBand(*summary, {}, -1));
    finishPage();
    return pages;
  }

 private:
  const TReportTemplate& FTemplate;
  const TLayoutInput& FInput;

  void CheckStop() const {
    if (FInput.Stop.stop_requested()) {
      throw EReportError(
          QStringLiteral("Report template \"%1\": the layout was stopped, the service is stopping.")
              .arg(FTemplate.FileName));
    }
  }

  // The dataset a template line names; raises when no dataset of that name is bound.
  const IReportDataSet* BoundDataSet(const QString& name, int line) const {
    const IReportDataSet* dataSet = FInput.DataSets.value(name);
    if (!dataSet) {
      throw EReportError(QStringLiteral("Report template \"%1\", line %2: the dataset \"%3\" is "
                                        "not bound to the report.")
                             .arg(FTemplate.FileName, QString::number(line), name));
    }
    return dataSet;
  }

  const TTemplateBand* FindBand(TBandKind kind) const {
    for (const TTemplateBand& band : FTemplate.Bands) {
      if (band.Kind == kind && band.Visible) return &band;
    }
    return nullptr;
  }

  QString FieldValue(const TTextSegment& segment, const TTemplateObject& object,
                     const QString& rowDataSet, int row) const {
    const IReportDataSet* dataSet = BoundDataSet(segment.DataSet, object.Line);
    const int useRow = segment.DataSet == rowDataSet ? row : dataSet->CurrentRow();
    if (useRow < 0 || useRow >= dataSet->RowCount()) return {};
    if (!dataSet->HasField(segment.Field)) {
      throw EReportError(
          QStringLiteral("Report template \"%1\", line %2: the dataset \"%3\" has no "
                         "field \"%4\".")
              .arg(FTemplate.FileName, QString::number(object.Line), segment.DataSet,
                   segment.Field));
    }
    return FormatValue(dataSet->Value(useRow, segment.Field), segment.Format, FInput.Locale);
  }

  QString Evaluate(const TTextExpression& expression, const TTemplateObject& object,
                   const QString& rowDataSet, int row) const {
    QString out;
    for (const TTextSegment& segment : expression) {
      switch (segment.Kind) {
        case TTextSegment::TKind::Literal:
          out += segment.Literal;
          break;
        case TTextSegment::TKind::Field:
          out += FieldValue(segment, object, rowDataSet, row);
          break;
        case TTextSegment::TKind::Date:
          out += segment.Format.isEmpty()
                     ? FInput.Locale.toString(FInput.Now.date(), QLocale::ShortFormat)
                     : FormatDateTimeText(segment.Format, FInput.Now, FInput.Locale);
          break;
        case TTextSegment::TKind::Time:
          out += segment.Format.isEmpty()
                     ? FInput.Locale.toString(FInput.Now.time(), QLocale::ShortFormat)
                     : FormatDateTimeText(segment.Format, FInput.Now, FInput.Locale);
          break;
        case TTextSegment::TKind::Now:
          out += segment.Format.isEmpty()
                     ? FInput.Locale.toString(FInput.Now, QLocale::ShortFormat)
                     : FormatDateTimeText(segment.Format, FInput.Now, FInput.Locale);
          break;
      }
    }
    return NormaliseLineBreaks(out);
  }

  static QStringList FieldNames(const TTextExpression& expression) {
    QStringList names;
    for (const TTextSegment& segment : expression) {
      if (segment.Kind == TTextSegment::TKind::Field) names.append(segment.Field);
    }
    return names;
  }

  static double FittedHeight(const TTemplateObject& object, double contentHeight) {
    double height = object.HeightMm;
    if (object.CanGrow && contentHeight > height) height = contentHeight;
    if (object.CanShrink && contentHeight < height) height = contentHeight;
    return height;
  }

  TPlacedObject Measure(const TTemplateObject& object, const QString& rowDataSet, int row) const {
    TPlacedObject placed;
    placed.Source = &object;
    placed.Prepared.Name = object.Name;
    placed.Prepared.Kind = object.Kind;
    placed.Prepared.HAlign = object.HAlign;
    placed.Prepared.Frame = object.Frame;
    placed.Height = object.HeightMm;
    switch (object.Kind) {
      case TObjectKind::Text: {
        const QString text = Evaluate(object.Text, object, rowDataSet, row);
        auto drawing = std::make_shared<TTextDrawing>(object, text);
        placed.Height = FittedHeight(object, drawing->ContentHeightMm());
        placed.Prepared.Text = text;
        placed.Prepared.Runs = {{text, object.Font}};
        placed.Prepared.Fields = FieldNames(object.Text);
        placed.Prepared.Drawing = std::move(drawing);
        break;
      }
      case TObjectKind::RichText: {
        QVector<QString> runTexts;
        QString plain;
        for (const TRichRun& run : object.Runs) {
          const QString text = run.Break ? QString() : Evaluate(run.Text, object, rowDataSet, row);
          runTexts.append(text);
          plain += run.Break ? QStringLiteral("\n") : text;
          placed.Prepared.Runs.append({run.Break ? QStringLiteral("\n") : text, run.Font});
          placed.Prepared.Fields += FieldNames(run.Text);
        }
        auto drawing = std::make_shared<TRichTextDrawing>(object, runTexts);
        placed.Height = FittedHeight(object, drawing->ContentHeightMm());
        placed.Prepared.Text = plain;
        placed.Prepared.Drawing = std::move(drawing);
        break;
      }
      case TObjectKind::Line:
        placed.Prepared.Drawing = std::make_shared<TLineDrawing>(object.ThicknessMm);
        break;
      case TObjectKind::Picture:
        placed.Prepared.Drawing =
            std::make_shared<TPictureDrawing>(object.Picture, object.KeepAspect);
        break;
    }
    return placed;
  }

  // The band's objects measured and moved, at band coordinates; the caller moves the band into
  // place. An object moves down by as much as the objects above it that share its columns grew;
  // objects that shrank pull nothing up, so a design's spacing never collapses.
  std::optional<TPreparedBand> LayoutBand(const TTemplateBand& band, const QString& rowDataSet,
                                          int row) const {
    QVector<TPlacedObject> placed;
    for (const TTemplateObject& object : band.Objects) {
      CheckStop();
      if (object.Visible) placed.append(Measure(object, rowDataSet, row));
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const TPlacedObject& a, const TPlacedObject& b) {
                       return a.Source->TopMm < b.Source->TopMm;
                     });
    // An object above is one laid out before this one whose designed bottom is at or above this
    // one's top (within the tolerance); such objects only ever join, since the tops only grow. They
    // wait in `pending`, lowest bottom first, until an object's top reaches them.
    TGrowthIndex grown(placed);
    using TPending = std::pair<double, int>;  // designed bottom, object
    std::priority_queue<TPending, std::vector<TPending>, std::greater<>> pending;
    // The band's bottom edge moves like an object under all others, so the space designed below
    // the last object stays when the band grows.
    double bottom = band.HeightMm;
    for (int i = 0; i < placed.size(); ++i) {
      if (i % 256 == 0) CheckStop();
      TPlacedObject& object = placed[i];
      while (!pending.empty() && !(pending.top().first > object.Source->TopMm + KEpsilonMm)) {
        const TPlacedObject& above = placed.at(pending.top().second);
        grown.Add(pending.top().second, above.Top + above.Height - pending.top().first);
        pending.pop();
      }
      object.Top = object.Source->TopMm + std::max(0.0, grown.MostBeside(*object.Source));
      const double designedBottom = object.Source->TopMm + object.Source->HeightMm;
      pending.emplace(designedBottom, i);
      if (band.CanGrow) {
        const double grownBottom = object.Top + object.Height;
        if (designedBottom <= band.HeightMm + KEpsilonMm) {
          bottom = std::max(bottom, band.HeightMm + grownBottom - designedBottom);
        }
        bottom = std::max(bottom, grownBottom);
      }
    }

    TPreparedBand result;
    result.Kind = band.Kind;
    result.Name = band.Name;
    result.Row = band.Kind == TBandKind::MasterData ? row : -1;
    const TPageSpec& page = FTemplate.Page;
    result.RectMm =
        QRectF(page.LeftMarginMm, 0, page.WidthMm - page.LeftMarginMm - page.RightMarginMm, bottom);
    std::stable_sort(placed.begin(), placed.end(),
                     [](const TPlacedObject& a, const TPlacedObject& b) {
                       if (std::abs(a.Top - b.Top) > KEpsilonMm) return a.Top < b.Top;
                       return a.Source->LeftMm < b.Source->LeftMm;
                     });
    for (TPlacedObject& object : placed) {
      object.Prepared.RectMm = QRectF(page.LeftMarginMm + object.Source->LeftMm, object.Top,
                                      object.Source->WidthMm, object.Height);
      result.Objects.append(std::move(object.Prepared));
    }
    return result;
  }
};

}  // namespace

QVector<TPreparedPage> LayoutReport(const TReportTemplate& reportTemplate,
                                    const TLayoutInput& input) {
  return TLayoutPass(reportTemplate, input).Run();
}
