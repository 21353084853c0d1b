#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QFont>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QSizeF>
#include <QStringList>
#include <QTemporaryDir>

#include "core/Errors.h"
#include "report/ReportInterfaces.h"
#include "support/PdfText.h"

// A prepared ticket as the printers see it: one page of the given size carrying one line of text,
// rendered with QPdfWriter. Printers may only read the PDF and the page size. `paddedTo` makes
// the PDF at least that long with comment lines after its end, as heavy as a ticket with large
// pictures.
class TTicketDouble final : public IReport {
 public:
  explicit TTicketDouble(const QString& text, QSizeF sizeMm = QSizeF(72.0, 120.0),
                         qsizetype paddedTo = 0)
      : FSizeMm(sizeMm) {
    QBuffer buffer(&FPdf);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageLayout(
        QPageLayout(QPageSize(sizeMm, QPageSize::Millimeter), QPageLayout::Portrait, QMarginsF()));
    QPainter painter(&writer);
    painter.setFont(QFont(QStringLiteral("Liberation Sans"), 10));
    painter.drawText(QPointF(100, 400), text);
    painter.end();
    const QByteArray comment = "%" + QByteArray(78, 'x') + "\n";
    while (FPdf.size() < paddedTo) FPdf.append(comment);
  }

  QSizeF PreparedPageSizeMm() const override { return FSizeMm; }
  QByteArray ExportPdf() const override { return FPdf; }

  void LoadFromFile(const QString&, TLoadMode) override { Misuse(); }
  void BindDataSet(const IReportDataSet*) override { Misuse(); }
  bool HasObject(const QString&) const override { Misuse(); }
  bool IsTextObject(const QString&) const override { Misuse(); }
  void SetObjectText(const QString&, const QString&) override { Misuse(); }
  void SetObjectVisible(const QString&, bool) override { Misuse(); }
  void PrepareReport() override { Misuse(); }
  QStringList PreparedTexts() const override { Misuse(); }

 private:
  [[noreturn]] static void Misuse() {
    throw EInvalidOperation(QStringLiteral("a printer must not change the prepared ticket"));
  }

  QSizeF FSizeMm;
  QByteArray FPdf;
};
