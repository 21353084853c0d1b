#pragma once

#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVector>
#include <memory>

#include "report/ReportModel.h"

class QPainter;

// The laid-out result of a report: pages, the bands placed on them and the objects of each band
// with their positions and texts. Positions are millimetres from the page's top left corner.
// Holds Qt text layouts, so it is used on the thread that prepared it.

// How one laid-out object paints itself.
class TObjectDrawing {
 public:
  virtual ~TObjectDrawing() = default;
  // Paints the object into its rectangle; the painter's unit is the millimetre.
  virtual void Paint(QPainter& painter, const QRectF& rectMm) const = 0;
};

// A stretch of a laid-out text in one font; "\n" in it starts a new line.
struct TPreparedRun {
  QString Text;
  TFontSpec Font;
};

struct TPreparedObject {
  QString Name;
  TObjectKind Kind = TObjectKind::Text;
  QRectF RectMm;
  // The printed text of a text or rich text object (lines separated by "\n"); empty otherwise.
  QString Text;
  // The same text in its fonts (one run for a text object), and how it is aligned: what a
  // character printer needs to print the object without its drawing.
  QVector<TPreparedRun> Runs;
  THorizontalAlign HAlign = THorizontalAlign::Left;
  TFrameSpec Frame;
  // The dataset fields the text reads, by name, in template order.
  QStringList Fields;
  std::shared_ptr<const TObjectDrawing> Drawing;
};

struct TPreparedBand {
  TBandKind Kind = TBandKind::PageHeader;
  QString Name;
  // Master-data bands: the dataset row the band shows; -1 for other bands.
  int Row = -1;
  // The band across the printable width of the page.
  QRectF RectMm;
  // Visible objects in reading order: top to bottom, then left to right.
  QVector<TPreparedObject> Objects;
};

struct TPreparedPage {
  QSizeF SizeMm;
  QVector<TPreparedBand> Bands;
};
