/*
 * Builds the test receipt's template path under the program folder, loads it leniently into the
 * caller's report, prepares it and hands it to a preview with no printer named and the print
 * dialog on.
 */
#include "report/TestReceipt.h"

#include <QDir>

#include "report/Report.h"
#include "report/ReportPreview.h"

QString TestReceiptTemplatePath(const QString& programFolder) {
  return QDir(programFolder).filePath(QStringLiteral("Reports/en/rep_TestReceipt_80.fr3"));
}

std::unique_ptr<TReportPreview> OpenTestReceipt(TReport& rep_Test, const QString& programFolder) {
  rep_Test.LoadFromFile(TestReceiptTemplatePath(programFolder), TLoadMode::Lenient);
  rep_Test.PrepareReport();
  auto preview = std::make_unique<TReportPreview>(rep_Test);
  preview->SetPrinterName(QString());
  preview->SetPrintDialogEnabled(true);
  preview->Refresh();
  return preview;
}
