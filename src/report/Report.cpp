/*
 * Holds a report template, lays it out against bound datasets and draws the laid-out pages.
 * LoadFromFile replaces the template and drops any earlier layout; BindDataSet, SetObjectText and
 * SetObjectVisible change what the next PrepareReport sees, and PrepareReport builds the pages and
 * marks the report prepared. The page accessors, the painters and ExportPdf raise
 * EInvalidOperation before a successful PrepareReport, and all drawing goes through PaintPage,
 * shared by page images and paged devices.
 */
#include "report/Report.h"

#include <QBuffer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include "core/Errors.h"
#include "report/Expression.h"
#include "report/ReportLayout.h"
#include "report/TemplateLoader.h"

namespace {

QPageSize PageSizeOf(const QSizeF& sizeMm) {
  return QPageSize(sizeMm, QPageSize::Millimeter, QString(), QPageSize::ExactMatch);
}

}  // namespace

TReport::TReport(const IClock& clock) : FClock(clock) {}

void TReport::LoadFromFile(const QString& fileName, TLoadMode mode) {
  // Everything is reset before loading, so a load that raises leaves an empty, unprepared report
  // rather than the previous ticket.
  FTemplate = TReportTemplate();
  FPages.clear();
  FPrepared = false;
  FFileName = fileName;
  // Only a file that is not there counts as missing; one that exists and cannot be read is an
  // error in both modes, so a permissions fault does not turn into blank tickets.
  if (mode == TLoadMode::Lenient && !QFileInfo::exists(fileName)) return;
  FTemplate = LoadTemplateFile(fileName);
}

void TReport::BindDataSet(const IReportDataSet* dataSet) {
  if (!dataSet) throw EInvalidOperation(QStringLiteral("A report cannot bind a missing dataset."));
  // The dataset is kept by pointer under its name and read at the next PrepareReport, so it must
  // outlive that call.
  FDataSets.insert(dataSet->Name(), dataSet);
}

TTemplateObject* TReport::FindObject(const QString& name) {
  for (TTemplateBand& band : FTemplate.Bands) {
    for (TTemplateObject& object : band.Objects) {
      // Names match without regard to case; the first match in band and object order wins.
      if (object.Name.compare(name, Qt::CaseInsensitive) == 0) return &object;
    }
  }
  return nullptr;
}

const TTemplateObject* TReport::FindObject(const QString& name) const {
  return const_cast<TReport*>(this)->FindObject(name);
}

TTemplateBand* TReport::FindBand(const QString& name) {
  for (TTemplateBand& band : FTemplate.Bands) {
    // Unnamed bands never match.
    if (!band.Name.isEmpty() && band.Name.compare(name, Qt::CaseInsensitive) == 0) return &band;
  }
  return nullptr;
}

bool TReport::HasObject(const QString& name) const {
  if (name.isEmpty()) return false;
  return FindObject(name) || const_cast<TReport*>(this)->FindBand(name);
}

bool TReport::IsTextObject(const QString& name) const {
  const TTemplateObject* object = name.isEmpty() ? nullptr : FindObject(name);
  return object && object->Kind == TObjectKind::Text;
}

void TReport::SetObjectText(const QString& name, const QString& text) {
  TTemplateObject* object = name.isEmpty() ? nullptr : FindObject(name);
  if (!object || object->Kind != TObjectKind::Text) {
    throw EInvalidOperation(QStringLiteral("The report has no text object named %1.").arg(name));
  }
  // The text is kept literal, so brackets in it print as written instead of being read as fields;
  // the change shows at the next PrepareReport.
  object->Text = LiteralExpression(text);
}

void TReport::SetObjectVisible(const QString& name, bool visible) {
  // Objects are searched before bands, so an object and a band sharing a name resolve to the
  // object.
  if (TTemplateObject* object = name.isEmpty() ? nullptr : FindObject(name)) {
    object->Visible = visible;
  } else if (TTemplateBand* band = name.isEmpty() ? nullptr : FindBand(name)) {
    band->Visible = visible;
  } else {
    throw EInvalidOperation(QStringLiteral("The report has no object named %1.").arg(name));
  }
}

void TReport::PrepareReport() {
  FPages.clear();
  FPrepared = false;
  // Qt aborts the process when fonts are used without a GUI application; a program or test set up
  // without one gets this error instead.
  if (!FTemplate.Empty() && !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    throw EInvalidOperation(QStringLiteral(
        "The report engine needs a QGuiApplication (the offscreen platform will do)."));
  }
  TLayoutInput input;
  input.DataSets = FDataSets;
  input.Now = FClock.Now();
  input.Locale = FLocale;
  if (FStop != nullptr) input.Stop = FStop->Token();
  FPages = LayoutReport(FTemplate, input);
  // A ticket with nothing on it would go out as blank paper and count as printed.
  bool anything = false;
  for (const TPreparedPage& page : std::as_const(FPages)) {
    for (const TPreparedBand& band : page.Bands) anything = anything || !band.Objects.isEmpty();
  }
  // An empty template is exempt and counts as prepared even with nothing laid out.
  if (!FTemplate.Empty() && !anything) {
    FPages.clear();
    throw EReportError(
        QStringLiteral("Report template \"%1\" lays the ticket out to nothing; it is not printed.")
            .arg(FFileName));
  }
  FPrepared = true;
}

void TReport::CheckPage(int page) const {
  if (!FPrepared) throw EInvalidOperation(QStringLiteral("The report has not been prepared."));
  if (page < 0 || page >= FPages.size()) {
    // The index is zero-based and the message one-based: index 2 of a two-page report reports no
    // page 3.
    throw EInvalidOperation(QStringLiteral("The prepared report has no page %1.").arg(page + 1));
  }
}

QSizeF TReport::PreparedPageSizeMm(int page) const {
  CheckPage(page);
  return FPages.at(page).SizeMm;
}

QSizeF TReport::PreparedPageSizeMm() const {
  if (!FPrepared) throw EInvalidOperation(QStringLiteral("The report has not been prepared."));
  // An invalid size when the layout gave no pages.
  return FPages.isEmpty() ? QSizeF() : FPages.first().SizeMm;
}

QStringList TReport::PreparedTexts() const {
  // Needs no prepared check: an unprepared report holds no pages, so the list is then empty.
  QStringList texts;
  for (const TPreparedPage& page : FPages) {
    for (const TPreparedBand& band : page.Bands) {
      for (const TPreparedObject& object : band.Objects) {
        if (object.Kind == TObjectKind::Text || object.Kind == TObjectKind::RichText) {
          texts.append(object.Text);
        }
      }
    }
  }
  return texts;
}

void TReport::PaintPage(QPainter& painter, int page, double pixelsPerMm) const {
  CheckPage(page);
  // The caller's painter state is saved and restored, so the millimetre scale does not leak out.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.scale(pixelsPerMm, pixelsPerMm);
  for (const TPreparedBand& band : FPages.at(page).Bands) {
    for (const TPreparedObject& object : band.Objects) {
      if (object.Drawing) object.Drawing->Paint(painter, object.RectMm);
    }
  }
  painter.restore();
}

QImage TReport::RenderPageImage(int page, double dotsPerInch) const {
  CheckPage(page);
  // For 80 mm at 203 dpi the scale is about 7.99 pixels per millimetre and the width rounds up to
  // 640 pixels; a page of zero size still gets one pixel.
  const double pixelsPerMm = dotsPerInch / 25.4;
  const QSizeF sizeMm = FPages.at(page).SizeMm;
  QImage image(qMax(1, qCeil(sizeMm.width() * pixelsPerMm)),
               qMax(1, qCeil(sizeMm.height() * pixelsPerMm)), QImage::Format_RGB32);
  image.setDotsPerMeterX(qRound(pixelsPerMm * 1000));
  image.setDotsPerMeterY(qRound(pixelsPerMm * 1000));
  // RGB32 pixels start undefined, so the page is filled white before painting.
  image.fill(Qt::white);
  QPainter painter(&image);
  PaintPage(painter, page, pixelsPerMm);
  return image;
}

void TReport::RenderToDevice(QPagedPaintDevice& device) const {
  if (!FPrepared) throw EInvalidOperation(QStringLiteral("The report has not been prepared."));
  if (FPages.isEmpty()) return;
  // Zero margins keep the painter's origin at the page's top left corner.
  device.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
  device.setPageSize(PageSizeOf(FPages.first().SizeMm));
  QPainter painter;
  if (!painter.begin(&device)) {
    throw EReportError(QStringLiteral("The report cannot be drawn on its output device."));
  }
  for (int page = 0; page < FPages.size(); ++page) {
    if (page > 0) {
      // Each later page takes its own size before it starts, so pages of differing length keep
      // their sizes.
      device.setPageSize(PageSizeOf(FPages.at(page).SizeMm));
      device.newPage();
    }
    // The scale comes from the device's logical resolution, so the same millimetre layout fills
    // the page on any device.
    PaintPage(painter, page, device.logicalDpiX() / 25.4);
  }
  painter.end();
}

QByteArray TReport::ExportPdf() const {
  if (!FPrepared) throw EInvalidOperation(QStringLiteral("The report has not been prepared."));
  if (FPages.isEmpty()) {
    throw EReportError(
        QStringLiteral("Nothing to print: the report template \"%1\" is missing or empty.")
            .arg(FFileName));
  }
  QByteArray pdf;
  QBuffer buffer(&pdf);
  buffer.open(QIODevice::WriteOnly);
  {
    QPdfWriter writer(&buffer);
    writer.setCreator(QStringLiteral("Marjola Printing Server"));
    writer.setTitle(QFileInfo(FFileName).completeBaseName());
    RenderToDevice(writer);
  }
  buffer.close();
  return pdf;
}
