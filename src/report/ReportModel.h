#pragma once

#include <QColor>
#include <QImage>
#include <QString>
#include <QVector>
#include <memory>

// The template model: what a template file describes once it is loaded, before any data is read.
// Plain values, copied and discarded freely; used on one thread.

// The bands of a report, in the order they are laid out on a page.
enum class TBandKind { PageHeader, MasterData, ReportSummary, PageFooter };

enum class TObjectKind { Text, RichText, Line, Picture };

enum class THorizontalAlign { Left, Center, Right, Justify };
enum class TVerticalAlign { Top, Center, Bottom };

// A font as a template states it; attributes not stated are inherited from the band and page.
struct TFontSpec {
  QString Family = QStringLiteral("Arial");
  double SizePt = 10.0;
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
};

// One piece of a text with fields inside: a literal, a dataset field or the time of preparation.
struct TTextSegment {
  enum class TKind { Literal, Field, Date, Time, Now };
  TKind Kind = TKind::Literal;
  QString Literal;  // Literal
  QString DataSet;  // Field
  QString Field;    // Field
  QString Format;   // display format of Field, Date, Time, Now; empty for the default
  bool operator==(const TTextSegment&) const = default;
};
using TTextExpression = QVector<TTextSegment>;

// A run of rich text: one font and an expression. A paragraph break is a run with Break set.
struct TRichRun {
  TFontSpec Font;
  TTextExpression Text;
  bool Break = false;
};

// Which edges of a text object get a line.
struct TFrameSpec {
  bool Top = false;
  bool Bottom = false;
  bool Left = false;
  bool Right = false;
  double WidthMm = 0.3;
  bool Any() const { return Top || Bottom || Left || Right; }
};

struct TTemplateObject {
  TObjectKind Kind = TObjectKind::Text;
  QString Name;
  int Line = 0;  // where the object stands in its file, for messages
  // Designed position within the band, millimetres.
  double LeftMm = 0, TopMm = 0, WidthMm = 0, HeightMm = 0;
  bool Visible = true;
  // Text and rich text: grow to the height of their content; shrink to it.
  bool CanGrow = false;
  bool CanShrink = false;
  bool WordWrap = true;
  THorizontalAlign HAlign = THorizontalAlign::Left;
  TVerticalAlign VAlign = TVerticalAlign::Top;
  TFontSpec Font;
  TFrameSpec Frame;
  // Text: the expression; after SetObjectText a single literal that is printed as given.
  TTextExpression Text;
  // Rich text.
  QVector<TRichRun> Runs;
  // Line: from (Left, Top) to (Left + Width, Top + Height).
  double ThicknessMm = 0.3;
  // Picture.
  QImage Picture;
  bool KeepAspect = true;
};

struct TTemplateBand {
  TBandKind Kind = TBandKind::PageHeader;
  QString Name;
  int Line = 0;
  double HeightMm = 0;
  bool CanGrow = false;
  bool Visible = true;
  QString DataSet;  // master data bands: the dataset whose rows repeat the band
  QVector<TTemplateObject> Objects;
};

struct TPageSpec {
  double WidthMm = 72.0;
  double LeftMarginMm = 0, RightMarginMm = 0, TopMarginMm = 0, BottomMarginMm = 0;
  // The page is endless: as long as its content, up to this length.
  double MaxHeightMm = 3276.0;
};

struct TReportTemplate {
  QString FileName;
  TPageSpec Page;
  QVector<TTemplateBand> Bands;  // in file order
  bool Empty() const { return Bands.isEmpty(); }
};
