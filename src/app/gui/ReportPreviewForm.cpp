/*
 * Shows a prepared report's pages in a scrollable dialog and prints them. The constructor builds
 * the tool row and a scroll area holding a TPagesWidget, which keeps references to the form's
 * preview and to its FPixelsPerMm. Zoom changes that scale and makes the widget resize, so the
 * next paint draws at the new size. PrintReport sets up a high-resolution, full-page printer, runs
 * the print dialog (or the static hook in its place) when the preview asks for one, and then hands
 * the printer to the preview.
 */
#include "app/gui/ReportPreviewForm.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QtMath>

#include "app/gui/MessageDialogs.h"
#include "core/Errors.h"
#include "report/ReportPreview.h"

namespace {

// The hook is a function-local static, shared by every preview form; while it is empty,
// PrintReport shows the real QPrintDialog.
std::function<bool(QPrinter&)>& PrintDialogHook() {
  static std::function<bool(QPrinter&)> hook;
  return hook;
}

// Gap in pixels around and between the pages; it does not change with the zoom.
constexpr int KPageGap = 16;

// The pages, drawn by the engine onto white sheets with a shadow.
class TPagesWidget final : public QWidget {
 public:
  // Keeps references, not copies, so a zoom on the form is seen here without passing the scale
  // again; the form owns both and must outlive this widget.
  TPagesWidget(const TReportPreview& preview, const double& pixelsPerMm, QWidget* parent)
      : QWidget(parent), FPreview(preview), FPixelsPerMm(pixelsPerMm) {
    UpdateSize();
  }

  // The width is the widest page, and the height is one leading gap plus each page followed by a
  // gap. Two pages of 210×297 mm at 4 px/mm are 840×1188 px each, so the fixed size is 872×2424.
  // With no pages the height stays 16 and qMax raises it to 32, giving 32×32.
  void UpdateSize() {
    int width = 0;
    int height = KPageGap;
    for (int page = 0; page < FPreview.PageCount(); ++page) {
      const QSize size = PageSize(page);
      width = qMax(width, size.width());
      height += size.height() + KPageGap;
    }
    setFixedSize(width + 2 * KPageGap, qMax(height, 2 * KPageGap));
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0x6f, 0x7f, 0x85));
    int top = KPageGap;
    for (int page = 0; page < FPreview.PageCount(); ++page) {
      const QSize size = PageSize(page);
      // Each page is centred across the widget; the shadow is filled 3 px down and right before
      // the white sheet, so only its edge shows.
      const int left = (width() - size.width()) / 2;
      painter.fillRect(QRect(left + 3, top + 3, size.width(), size.height()), QColor(0, 0, 0, 60));
      painter.fillRect(QRect(left, top, size.width(), size.height()), Qt::white);
      painter.save();
      painter.translate(left, top);
      // The clip keeps the engine inside the sheet; restore undoes the translate and clip before
      // the next page.
      painter.setClipRect(QRect(QPoint(0, 0), size));
      FPreview.PaintPage(painter, page, FPixelsPerMm);
      painter.restore();
      top += size.height() + KPageGap;
    }
  }

 private:
  // Rounds up, so a fractional size keeps its last pixel row: 80.1 mm at 5 px/mm is 400.5, which
  // becomes 401.
  QSize PageSize(int page) const {
    const QSizeF mm = FPreview.PageSizeMm(page);
    return QSize(qCeil(mm.width() * FPixelsPerMm), qCeil(mm.height() * FPixelsPerMm));
  }

  const TReportPreview& FPreview;
  const double& FPixelsPerMm;
};

}  // namespace

TReportPreviewForm::TReportPreviewForm(std::unique_ptr<TReportPreview> preview, QWidget* owner)
    : QDialog(owner), FPreview(std::move(preview)) {
  setWindowTitle(QStringLiteral("Preview"));
  setWindowFlag(Qt::WindowMaximizeButtonHint);
  resize(520, 720);

  btn_Print = new QPushButton(QStringLiteral("&Print..."), this);
  btn_ZoomIn = new QPushButton(QStringLiteral("Zoom &In"), this);
  btn_ZoomOut = new QPushButton(QStringLiteral("Zoom &Out"), this);
  btn_Close = new QPushButton(QStringLiteral("&Close"), this);
  lbl_Pages = new QLabel(this);
  // With auto-default off on every button, only Print reacts to Enter.
  for (QPushButton* b : {btn_Print, btn_ZoomIn, btn_ZoomOut, btn_Close}) b->setAutoDefault(false);
  // Enter opens the print dialog, where the printer is still chosen.
  btn_Print->setDefault(true);
  const int pages = FPreview->PageCount();
  lbl_Pages->setText(pages == 1 ? QStringLiteral("1 page") : QStringLiteral("%1 pages").arg(pages));
  // With zero pages, Print stays disabled.
  btn_Print->setEnabled(pages > 0);

  auto* tools = new QHBoxLayout;
  tools->addWidget(btn_Print);
  tools->addWidget(btn_ZoomIn);
  tools->addWidget(btn_ZoomOut);
  tools->addWidget(lbl_Pages);
  tools->addStretch();
  tools->addWidget(btn_Close);

  Pages = new QScrollArea(this);
  FPagesWidget = new TPagesWidget(*FPreview, FPixelsPerMm, Pages);
  Pages->setWidget(FPagesWidget);
  Pages->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(tools);
  layout->addWidget(Pages, 1);

  connect(btn_Print, &QPushButton::clicked, this, &TReportPreviewForm::PrintReport);
  connect(btn_ZoomIn, &QPushButton::clicked, this, [this] { Zoom(1.25); });
  connect(btn_ZoomOut, &QPushButton::clicked, this, [this] { Zoom(0.8); });
  connect(btn_Close, &QPushButton::clicked, this, &QDialog::reject);
}

TReportPreviewForm::~TReportPreviewForm() = default;

void TReportPreviewForm::SetPrintDialogHook(std::function<bool(QPrinter&)> hook) {
  PrintDialogHook() = std::move(hook);
}

void TReportPreviewForm::Zoom(double factor) {
  // Keeps the scale between 1 and 16 px/mm: from 4, Zoom In gives 5 and Zoom Out gives 3.2, and
  // repeated Zoom In stops at 16.
  FPixelsPerMm = qBound(1.0, FPixelsPerMm * factor, 16.0);
  // The cast holds because FPagesWidget is always the TPagesWidget made in the constructor.
  static_cast<TPagesWidget*>(FPagesWidget)->UpdateSize();
}

void TReportPreviewForm::PrintReport() {
  try {
    QPrinter printer(QPrinter::HighResolution);
    printer.setFullPage(true);
    // An empty name leaves QPrinter's default printer.
    if (!FPreview->PrinterName().isEmpty()) printer.setPrinterName(FPreview->PrinterName());
    if (FPreview->PrintDialogEnabled()) {
      bool accepted = false;
      // The hook takes precedence over the dialog; a refusal from either returns without printing,
      // and with the dialog off the preview prints straight to the printer as set up above.
      if (PrintDialogHook()) {
        accepted = PrintDialogHook()(printer);
      } else {
        QPrintDialog dialog(&printer, this);
        accepted = dialog.exec() == QDialog::Accepted;
      }
      if (!accepted) return;
    }
    FPreview->Print(printer);
  } catch (const std::exception& error) {
    TMessageBox::ShowError(this, ExceptionMessage(error));
  }
}
