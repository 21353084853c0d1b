#pragma once

#include <QString>
#include <memory>

class TReport;
class TReportPreview;

// The test receipt: a fixed sample receipt that checks a receipt printer without the database.
// Used on the user-interface thread.

// The template of the test receipt in the program's folder: Reports/en/rep_TestReceipt_80.fr3.
QString TestReceiptTemplatePath(const QString& programFolder);

// Loads the test receipt's template into rep_Test (lenient: a missing file gives an empty
// report), prepares it and hands it to a preview that prepares it again when it opens, with no
// printer named and the print dialog on. Raises EReportError for a malformed template. The
// returned preview refers to rep_Test, which must outlive it.
std::unique_ptr<TReportPreview> OpenTestReceipt(TReport& rep_Test, const QString& programFolder);
