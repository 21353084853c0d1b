#pragma once

#include <QImage>
#include <QSizeF>
#include <QString>

class QPagedPaintDevice;
class QPainter;
class TReport;

// What a preview window shows and prints, without the window: the pages of a prepared report, the
// painting of any page on any paint device (a widget, an image), and printing every page on a
// printer the window has chosen. The window (in the application layer) draws the pages and, when
// the print dialog is on, asks the operator for the printer before it calls Print.
//
// Holds a reference to the report, which must outlive the preview. Used on the thread that owns
// the report (the user-interface thread).
class TReportPreview {
 public:
  explicit TReportPreview(TReport& report) : FReport(report) {}

  // Prepares the report again, as the preview does when it opens, discarding earlier pages.
  // Raises what TReport::PrepareReport raises.
  void Refresh();

  int PageCount() const;
  QSizeF PageSizeMm(int page) const;
  // Paints a page with its top left corner at the painter's origin.
  void PaintPage(QPainter& painter, int page, double pixelsPerMm) const;
  QImage PageImage(int page, double dotsPerInch) const;

  // The printer to print on; empty when the operator chooses it in the print dialog.
  QString PrinterName() const { return FPrinterName; }
  void SetPrinterName(const QString& name) { FPrinterName = name; }
  bool PrintDialogEnabled() const { return FPrintDialogEnabled; }
  void SetPrintDialogEnabled(bool enabled) { FPrintDialogEnabled = enabled; }

  // Prints every page on the device (a QPrinter set up by the window), each page at its own size.
  // Nothing is printed for an empty report.
  void Print(QPagedPaintDevice& device) const;

  const TReport& Report() const { return FReport; }

 private:
  TReport& FReport;
  QString FPrinterName;
  bool FPrintDialogEnabled = true;
};
