#pragma once

#include <QString>
#include <QVector>

#include "report/PreparedReport.h"

// A ticket laid out by the report engine, put onto the character grid of a printer in text mode:
// the same template, its texts placed in columns by where the template puts them, each font as
// one of the printer's styles. Plain values; any thread.

// How a character prints. The template's fonts map by size: 14 pt and more print double height
// and double width, 12 pt and more double height, smaller ones normal; bold stays bold.
struct TTextStyle {
  bool Bold = false;
  bool DoubleHeight = false;
  bool DoubleWidth = false;
  // In the ribbon's second colour.
  bool Red = false;
  friend bool operator==(const TTextStyle&, const TTextStyle&) = default;
};

// Characters of one style, in the order the printer prints them (left to right).
struct TTextSpan {
  QString Text;
  TTextStyle Style;
};

using TTextLine = QVector<TTextSpan>;

struct TTextTicket {
  QVector<TTextLine> Lines;
  // The void template's headings are on it.
  bool IsVoid = false;
  // It carries the reprint banner: no new ticket for the kitchen's bell.
  bool IsReprint = false;
};

struct TTextLayoutOptions {
  // Characters of normal width across the paper.
  int Columns = 42;
  // Arabic into presentation forms (see VisualLine).
  bool ShapeArabic = false;
  // Void tickets wholly in red; the order lines' remarks (text read from a field named Remarks).
  bool RedVoids = false;
  bool RedRemarks = false;
};

// Lays the prepared pages onto the grid. Objects side by side (starting within a line's height
// of each other and not overlapping across) share printed lines; each object keeps to its columns
// and wraps its text at words within them, aligned as designed (right-to-left text too, as the
// raster ticket does).
// Horizontal lines and framed edges become dashes; pictures and vertical space are left out.
// Control characters in texts print as "?". Each line is in visual order and never wider than
// Columns.
TTextTicket LayoutTextTicket(const QVector<TPreparedPage>& pages,
                             const TTextLayoutOptions& options);

// True when the prepared ticket carries the reprint banner (the templates' Mem_Reprint object).
bool IsReprintTicket(const QVector<TPreparedPage>& pages);
// The columns a line takes: double-width characters take two.
int LineColumns(const TTextLine& line);
