#pragma once

#include <QHash>
#include <QImage>
#include <QLocale>
#include <QVector>

#include "core/Clock.h"
#include "core/StopSwitch.h"
#include "report/PreparedReport.h"
#include "report/ReportInterfaces.h"
#include "report/ReportModel.h"

class QPagedPaintDevice;
class QPainter;

// A report object of the print engine (rep_Check, rep_Void, rep_Test): loads a template file,
// reads its bound datasets when prepared, and renders the prepared ticket to PDF, to an image or
// onto any paint device (a preview widget, a printer).
//
// One object is meant to be reused for every ticket of a run: each load discards the previous
// template, each preparation the previous pages, so memory stays flat. Preparation lays text out
// with Qt and so needs a QGuiApplication; use the object on the thread that owns it (the service
// thread for the printing server's tickets, the window's thread for its test receipt).
//
// Errors: EReportError for faults of the template (unreadable or malformed file, an unbound
// dataset, an unknown field) and for exporting a report that has nothing to print;
// EInvalidOperation for misuse (an unknown object name, output before preparation).
class TReport final : public IReport {
 public:
  explicit TReport(const IClock& clock = TSystemClock::Instance());

  void LoadFromFile(const QString& fileName, TLoadMode mode) override;
  void BindDataSet(const IReportDataSet* dataSet) override;

  // Names of objects and bands match without regard to case.
  bool HasObject(const QString& name) const override;
  bool IsTextObject(const QString& name) const override;
  // The text prints exactly as given: brackets in it are not fields.
  void SetObjectText(const QString& name, const QString& text) override;
  // Works for objects and bands.
  void SetObjectVisible(const QString& name, bool visible) override;

  // Raises EReportError when the layout is stopped (SetStopSwitch), the ticket would be too long,
  // or a template lays it out to nothing at all.
  void PrepareReport() override;
  // The service's stop, which ends a layout under way. None by default.
  void SetStopSwitch(const TStopSwitch* stop) { FStop = stop; }
  // The size of the first page, which is the longest when the ticket ran past the maximum length;
  // an empty size when the report has no page.
  QSizeF PreparedPageSizeMm() const override;
  // Raises EReportError when the prepared report has no pages (no template or an empty one).
  QByteArray ExportPdf() const override;
  QStringList PreparedTexts() const override;

  // The locale of display formats (separators, AM/PM designators, names of days and months);
  // the system's locale unless set.
  void SetLocale(const QLocale& locale) { FLocale = locale; }

  // The file of the last load (also when it was missing) and the loaded template.
  QString FileName() const { return FFileName; }
  const TReportTemplate& Template() const { return FTemplate; }
  // True when no template content is loaded.
  bool IsEmpty() const { return FTemplate.Empty(); }

  // The laid-out result of the last preparation.
  bool IsPrepared() const { return FPrepared; }
  const QVector<TPreparedPage>& PreparedPages() const { return FPages; }
  int PreparedPageCount() const { return int(FPages.size()); }
  QSizeF PreparedPageSizeMm(int page) const;

  // Paints one prepared page with its top left corner at the painter's origin.
  void PaintPage(QPainter& painter, int page, double pixelsPerMm) const;
  // One prepared page as a white image at the given resolution.
  QImage RenderPageImage(int page, double dotsPerInch) const;
  // Every prepared page on a paged device (PDF writer, printer), each page at its own size.
  void RenderToDevice(QPagedPaintDevice& device) const;

 private:
  TTemplateObject* FindObject(const QString& name);
  const TTemplateObject* FindObject(const QString& name) const;
  TTemplateBand* FindBand(const QString& name);
  void CheckPage(int page) const;

  const IClock& FClock;
  QLocale FLocale = QLocale::system();
  QHash<QString, const IReportDataSet*> FDataSets;
  QString FFileName;
  TReportTemplate FTemplate;
  const TStopSwitch* FStop = nullptr;
  QVector<TPreparedPage> FPages;
  bool FPrepared = false;
};
