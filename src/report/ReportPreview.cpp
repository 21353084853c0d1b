/*
 * Forwards each preview call to the referenced TReport, so page counts, sizes, painting and
 * printing all reflect the report's most recent preparation.
 */
#include "report/ReportPreview.h"

#include "report/Report.h"

// Earlier pages are replaced, so page indexes the window held before may no longer point at the
// same page.
void TReportPreview::Refresh() {
  FReport.PrepareReport();
}

int TReportPreview::PageCount() const {
  return FReport.PreparedPageCount();
}

QSizeF TReportPreview::PageSizeMm(int page) const {
  return FReport.PreparedPageSizeMm(page);
}

void TReportPreview::PaintPage(QPainter& painter, int page, double pixelsPerMm) const {
  FReport.PaintPage(painter, page, pixelsPerMm);
}

QImage TReportPreview::PageImage(int page, double dotsPerInch) const {
  return FReport.RenderPageImage(page, dotsPerInch);
}

void TReportPreview::Print(QPagedPaintDevice& device) const {
  FReport.RenderToDevice(device);
}
