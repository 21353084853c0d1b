#pragma once

#include <QRectF>
#include <QSizeF>
#include <QString>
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

struct TPreparedObject {
  QString Name;
  TObjectKind Kind = TObjectKind::Text;
  QRectF RectMm;
  // The printed text of a text or rich text object (lines separated by "\n"); empty otherwise.
  QString Text;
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
