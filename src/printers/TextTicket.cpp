/*
 * Lays out prepared report pages as lines of styled character columns for a text-mode printer.
 * TGridLayout walks every band and groups objects into clusters: objects whose tops lie within
 * KSameLineMm of the cluster's first object and that do not overlap it sideways. It maps each
 * object's millimetre span onto the band's column grid, then wraps, reorders and aligns the
 * object's text into per-object lines, which are merged row by row into ticket lines. Frames add
 * dashed rules above or below a cluster, and red is chosen per object from the options and from
 * whether the ticket is a void. Double-width characters count as two columns everywhere.
 */
#include "printers/TextTicket.h"

#include <algorithm>

#include "printers/CodePage.h"

namespace {

// Objects whose tops lie closer than this print on the same lines: less than one line of the
// smallest text a ticket uses.
constexpr double KSameLineMm = 2.5;

// Size picks the magnification, with 1e-6 of slack: 10 pt prints plain, 12 pt double height, 14 pt
// double height and double width.
TTextStyle StyleOf(const TFontSpec& font, bool red) {
  TTextStyle style;
  style.Bold = font.Bold;
  style.DoubleHeight = font.SizePt >= 12.0 - 1e-6;
  style.DoubleWidth = font.SizePt >= 14.0 - 1e-6;
  style.Red = red;
  return style;
}

// Every column count here (Columns, Wrap, LineColumns) goes through this, so double-width
// characters take two columns.
int WidthOf(const TTextStyle& style) {
  return style.DoubleWidth ? 2 : 1;
}

// Characters with their styles, in logical order.
struct TStyledText {
  QString Text;
  QVector<TTextStyle> Styles;

  // Text and Styles grow together, one style per character, and Columns, Mid and Wrap rely on
  // their indexes matching.
  void Append(QChar c, const TTextStyle& style) {
    Text.append(c);
    Styles.append(style);
  }
  int Columns(qsizetype from, qsizetype to) const {
    int columns = 0;
    for (qsizetype i = from; i < to; ++i) columns += WidthOf(Styles.at(i));
    return columns;
  }
  TStyledText Mid(qsizetype from, qsizetype to) const {
    return {Text.mid(from, to - from), Styles.mid(from, to - from)};
  }
};

// Breaks a paragraph into lines of at most `width` columns, at blanks where it can; a word wider
// than a line is cut.
QVector<TStyledText> Wrap(const TStyledText& paragraph, int width) {
  QVector<TStyledText> lines;
  const qsizetype size = paragraph.Text.size();
  qsizetype start = 0;
  while (start < size) {
    qsizetype end = start;
    int used = 0;
    qsizetype lastBlank = -1;
    while (end < size) {
      const int w = WidthOf(paragraph.Styles.at(end));
      if (used + w > width) break;
      if (paragraph.Text.at(end) == u' ') lastBlank = end;
      used += w;
      ++end;
    }
    // Steps back to the last blank only when the line stopped inside a word. At width 10, "hello
    // big world" fills 10 columns to the blank before 'w', ends at that blank and gives "hello
    // big", then "world".
    if (end < size && paragraph.Text.at(end) != u' ' && lastBlank > start) end = lastBlank;
    // Guarantees progress: a double-width character in a one-column cell forms a line of its own
    // instead of looping forever.
    if (end == start) end = start + 1;  // a character wider than the column
    TStyledText line = paragraph.Mid(start, end);
    // Trailing blanks are dropped so that the alignment offset measures visible text only.
    while (!line.Text.isEmpty() && line.Text.back() == u' ') {
      line.Text.chop(1);
      line.Styles.removeLast();
    }
    lines.append(line);
    start = end;
    while (start < size && paragraph.Text.at(start) == u' ') ++start;
  }
  // An empty paragraph still yields one empty line, so blank lines inside a text are kept.
  if (lines.isEmpty()) lines.append(TStyledText{});
  return lines;
}

// A line of one object, ready to place: visual order, its offset within the object's columns.
struct TCellLine {
  TTextLine Spans;
  // Columns to skip inside the cell for right or centre alignment.
  int Offset = 0;
  int Columns = 0;
};

// Neighbouring characters with equal styles share one span; a change of style starts a new span.
TTextLine ToSpans(const QString& visual, const QVector<TTextStyle>& styles) {
  TTextLine spans;
  for (qsizetype i = 0; i < visual.size(); ++i) {
    if (spans.isEmpty() || !(spans.back().Style == styles.at(i))) {
      spans.append({QString(), styles.at(i)});
    }
    spans.back().Text.append(visual.at(i));
  }
  return spans;
}

TCellLine Dashes(int columns, const TTextStyle& style) {
  TCellLine line;
  TTextStyle plain = style;
  // Rules print at normal size and keep only the bold and red of the style.
  plain.DoubleHeight = plain.DoubleWidth = false;
  line.Spans.append({QString(columns, u'-'), plain});
  line.Columns = columns;
  return line;
}

// One object on the grid: its columns and printed lines.
struct TCell {
  int Start = 0;
  int Width = 1;
  QVector<TCellLine> Lines;
};

bool HasObject(const QVector<TPreparedPage>& pages, const QString& name) {
  for (const TPreparedPage& page : pages) {
    for (const TPreparedBand& band : page.Bands) {
      for (const TPreparedObject& object : band.Objects) {
        // Names match in any case, across every page, band and object.
        if (object.Name.compare(name, Qt::CaseInsensitive) == 0) return true;
      }
    }
  }
  return false;
}

class TGridLayout {
 public:
  explicit TGridLayout(const TTextLayoutOptions& options) : FOptions(options) {}

  TTextTicket Run(const QVector<TPreparedPage>& pages) {
    // The void template's headings, and the reprint banner, are laid out only when shown.
    FTicket.IsVoid = HasObject(pages, QStringLiteral("Title_Single")) ||
                     HasObject(pages, QStringLiteral("Title_All"));
    // IsVoid is set before any band is laid out because IsRed reads it for every object.
    FTicket.IsReprint = IsReprintTicket(pages);
    for (const TPreparedPage& page : pages) {
      for (const TPreparedBand& band : page.Bands) LayBand(band);
    }
    return FTicket;
  }

 private:
  void LayBand(const TPreparedBand& band) {
    // A band without width would divide by zero below.
    if (band.RectMm.width() <= 0) return;
    // With 48 columns over a 72 mm band, an object 36 mm from the band's left edge starts at
    // column 24; clamp keeps every result within 0..Columns.
    const double columnsPerMm = FOptions.Columns / band.RectMm.width();
    const auto column = [&](double xMm) {
      return std::clamp(int(std::lround((xMm - band.RectMm.left()) * columnsPerMm)), 0,
                        FOptions.Columns);
    };

    QVector<const TPreparedObject*> cluster;
    double clusterTop = 0;
    const auto flush = [&] {
      if (!cluster.isEmpty()) LayCluster(cluster, column);
      cluster.clear();
    };
    for (const TPreparedObject& object : band.Objects) {
      if (object.Kind == TObjectKind::Picture) continue;
      if (object.Kind == TObjectKind::Line && object.RectMm.height() > object.RectMm.width())
        continue;  // a vertical rule has no place between lines of text
      // An object overlapping any member by more than 0.01 mm sideways starts a new cluster, so
      // overlapping objects stack instead of sharing lines.
      bool joins = !cluster.isEmpty() && object.RectMm.top() < clusterTop + KSameLineMm;
      for (const TPreparedObject* member : cluster) {
        if (!joins) break;
        const double left = std::max(member->RectMm.left(), object.RectMm.left());
        const double right = std::min(member->RectMm.right(), object.RectMm.right());
        if (right - left > 0.01) joins = false;
      }
      if (!joins) {
        flush();
        clusterTop = object.RectMm.top();
      }
      cluster.append(&object);
    }
    flush();
  }

  template <typename TColumnOf>
  void LayCluster(QVector<const TPreparedObject*> objects, const TColumnOf& column) {
    // Sorted left to right so that the row merge below places cells in column order.
    std::sort(objects.begin(), objects.end(),
              [](const auto* a, const auto* b) { return a->RectMm.left() < b->RectMm.left(); });
    QVector<TCell> cells;
    bool above = false, below = false;
    for (const TPreparedObject* object : objects) {
      TCell cell;
      cell.Start = column(object->RectMm.left());
      cell.Width = std::max(1, column(object->RectMm.right()) - cell.Start);
      // A cell past the right edge is moved left to fit: with 48 columns, start 46 and width 4
      // become start 44.
      if (cell.Start + cell.Width > FOptions.Columns) cell.Start = FOptions.Columns - cell.Width;
      if (object->Kind == TObjectKind::Line) {
        cell.Lines.append(Dashes(cell.Width, BaseStyle(*object)));
      } else {
        cell.Lines = TextLines(*object, cell.Width);
        // Only text objects' frames add rules above or below the cluster.
        above = above || object->Frame.Top;
        below = below || object->Frame.Bottom;
      }
      cells.append(cell);
    }
    if (above) EmitRule(objects, cells, true);
    int rows = 0;
    for (const TCell& cell : cells) rows = std::max(rows, int(cell.Lines.size()));
    for (int row = 0; row < rows; ++row) {
      TTextLine line;
      int at = 0;
      for (const TCell& cell : cells) {
        if (row >= cell.Lines.size()) continue;
        const TCellLine& piece = cell.Lines.at(row);
        // A piece never starts before the previous one ends: if cell A ends at column 20 and cell
        // B starts at 18, B is pushed to 20.
        const int start = std::max(at, cell.Start + piece.Offset);
        // A piece that would pass the right edge after such a push is left out of this row.
        if (start + piece.Columns > FOptions.Columns) continue;
        if (start > at) line.append({QString(start - at, u' '), TTextStyle{}});
        line += piece.Spans;
        at = start + piece.Columns;
      }
      FTicket.Lines.append(line);
    }
    if (below) EmitRule(objects, cells, false);
  }

  void EmitRule(const QVector<const TPreparedObject*>& objects, const QVector<TCell>& cells,
                bool top) {
    TTextLine line;
    int at = 0;
    for (qsizetype i = 0; i < cells.size(); ++i) {
      const TFrameSpec& frame = objects.at(i)->Frame;
      // Cells without that frame side, and cells starting left of where the rule already reaches,
      // add no dashes.
      if (!(top ? frame.Top : frame.Bottom) || cells.at(i).Start < at) continue;
      if (cells.at(i).Start > at) line.append(TTextSpan{QString(cells.at(i).Start - at, u' '), {}});
      line += Dashes(cells.at(i).Width, BaseStyle(*objects.at(i))).Spans;
      at = cells.at(i).Start + cells.at(i).Width;
    }
    FTicket.Lines.append(line);
  }

  bool IsRemark(const TPreparedObject& object) const {
    for (const QString& field : object.Fields) {
      if (field.compare(QLatin1String("Remarks"), Qt::CaseInsensitive) == 0) return true;
    }
    return false;
  }

  bool IsRed(const TPreparedObject& object) const {
    // With RedVoids, every object of a void ticket is red; otherwise with RedRemarks, only objects
    // showing a Remarks field.
    return (FOptions.RedVoids && FTicket.IsVoid) || (FOptions.RedRemarks && IsRemark(object));
  }

  TTextStyle BaseStyle(const TPreparedObject& object) const {
    TTextStyle style;
    style.Red = IsRed(object);
    return style;
  }

  QVector<TCellLine> TextLines(const TPreparedObject& object, int width) const {
    QVector<TCellLine> lines;
    const bool red = IsRed(object);
    QVector<TStyledText> paragraphs(1);
    for (const TPreparedRun& run : object.Runs) {
      const TTextStyle style = StyleOf(run.Font, red);
      const QString text = run.Text;
      for (const QChar c : text) {
        // Both \r and \n start a paragraph, so "a\r\nb" gives "a", an empty paragraph and "b".
        if (c == u'\n' || c == u'\r') {
          paragraphs.append(TStyledText{});
        } else {
          paragraphs.back().Append(c, style);
        }
      }
    }
    // An object with no text at all takes no line; an empty paragraph within a text does.
    bool any = false;
    for (const TStyledText& paragraph : paragraphs) any = any || !paragraph.Text.isEmpty();
    if (!any) return lines;

    for (TStyledText& paragraph : paragraphs) {
      paragraph.Text = WithoutControlCharacters(paragraph.Text);
      // As on the raster ticket, a paragraph keeps the object's alignment whatever its direction.
      const THorizontalAlign align = object.HAlign;
      for (const TStyledText& logical : Wrap(paragraph, width)) {
        QVector<int> source;
        // `source` maps each visual position back to its logical index, so each style follows its
        // character through the reordering; value() gives a default style for an index out of
        // range.
        const QString visual = VisualLine(logical.Text, FOptions.ShapeArabic, &source);
        QVector<TTextStyle> styles;
        for (const int index : source) styles.append(logical.Styles.value(index));
        TCellLine line;
        line.Spans = ToSpans(visual, styles);
        line.Columns = LineColumns(line.Spans);
        // At width 20 a 7-column line has 13 to spare: right alignment offsets it 13, centre 6.
        const int room = std::max(0, width - line.Columns);
        line.Offset = align == THorizontalAlign::Right    ? room
                      : align == THorizontalAlign::Center ? room / 2
                                                          : 0;
        lines.append(line);
      }
    }
    return lines;
  }

  const TTextLayoutOptions& FOptions;
  TTextTicket FTicket;
};

}  // namespace

TTextTicket LayoutTextTicket(const QVector<TPreparedPage>& pages,
                             const TTextLayoutOptions& options) {
  // The layout holds a reference to `options`, which outlives it because the layout is a temporary
  // of this call.
  return TGridLayout(options).Run(pages);
}

bool IsReprintTicket(const QVector<TPreparedPage>& pages) {
  return HasObject(pages, QStringLiteral("Mem_Reprint"));
}

int LineColumns(const TTextLine& line) {
  int columns = 0;
  // Each span adds its characters times its width: "AB" in double width counts 4.
  for (const TTextSpan& span : line) columns += int(span.Text.size()) * WidthOf(span.Style);
  return columns;
}
