#pragma once

#include <QDialog>
#include <functional>
#include <memory>

class QPrinter;
class QPushButton;
class QScrollArea;
class QLabel;
class TReportPreview;

// The report engine's preview window: the prepared pages one below the other on a grey desk, a
// zoom, and Print. With the preview's print dialog on, Print asks for the printer in the print
// dialog first; with a printer named and the dialog off it prints there directly. Created for one
// modal showing; the report behind the preview must outlive the window. User-interface thread
// only.
class TReportPreviewForm : public QDialog {
  Q_OBJECT

 public:
  TReportPreviewForm(std::unique_ptr<TReportPreview> preview, QWidget* owner = nullptr);
  ~TReportPreviewForm() override;

  // Test seam: stands in for the print dialog. It gets the printer the dialog would show and
  // answers whether to print (the real dialog: the operator pressed Print).
  static void SetPrintDialogHook(std::function<bool(QPrinter&)> hook);

  // Print: the print dialog (when on), then every page on the chosen printer. Errors of the
  // engine or the printer are shown in a message box.
  void PrintReport();

  const TReportPreview& Preview() const { return *FPreview; }

  QPushButton* btn_Print;
  QPushButton* btn_ZoomIn;
  QPushButton* btn_ZoomOut;
  QPushButton* btn_Close;
  QLabel* lbl_Pages;
  QScrollArea* Pages;

 private:
  void Zoom(double factor);

  std::unique_ptr<TReportPreview> FPreview;
  QWidget* FPagesWidget;
  double FPixelsPerMm = 4.0;
};
