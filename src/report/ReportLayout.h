#pragma once

#include <QDateTime>
#include <QHash>
#include <QLocale>
#include <QString>
#include <QVector>
#include <stop_token>

#include "report/PreparedReport.h"
#include "report/ReportModel.h"

class IReportDataSet;

// What a layout pass reads besides the template.
struct TLayoutInput {
  // Bound datasets by name.
  QHash<QString, const IReportDataSet*> DataSets;
  // The date and time of preparation, printed by [Date], [Time] and [Now].
  QDateTime Now;
  QLocale Locale;
  // Ends the layout between objects and between rows with EReportError.
  std::stop_token Stop;
};

// The longest ticket a layout gives: anything longer is a fault of the template or its data.
constexpr double KMaxTicketLengthMm = 2000.0;

// Lays a template out with its data: measures every object (text wraps and grows, rich text,
// lines, pictures), moves objects down below those that grew, grows bands, and stacks the bands
// on endless pages (page header, master-data rows, report summary, page footer right after the
// last band). A page is as long as its content; content beyond the template's maximum length
// continues on a further page with the page header and footer again.
//
// Raises EReportError naming the template for a master-data band or field whose dataset is not
// bound, for a field the bound dataset does not have, for a ticket longer than KMaxTicketLengthMm
// and when the stop is requested. A field of a dataset without a current
// row prints empty. An empty template gives no pages. Needs a QGuiApplication (fonts); used on
// the thread that owns it.
QVector<TPreparedPage> LayoutReport(const TReportTemplate& reportTemplate,
                                    const TLayoutInput& input);

// Layout units: text is laid out at 720 units per inch, ten units to the point.
constexpr double KLayoutUnitsPerMm = 720.0 / 25.4;
