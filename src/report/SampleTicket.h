#pragma once

#include <QDateTime>
#include <QString>
#include <memory>

class TReport;
class IReportDataSet;

// A sample kitchen ticket for checking a station's printer without the database: the shipped
// kitchen template (Reports/en/rep_KitchenOrder.fr3 in the program's folder) filled with a made-up
// order for that station, with Arabic item names as real menus have them. The datasets live in
// this object, which must outlive the report's use of them. Used on the thread that owns the
// report.
class TSampleKitchenTicket {
 public:
  TSampleKitchenTicket(const QString& stationName, const QDateTime& now);
  ~TSampleKitchenTicket();

  // Loads the template strictly (a missing template raises EReportError naming the file), binds
  // the sample datasets and prepares the report.
  void Prepare(TReport& report, const QString& programFolder) const;

  static QString TemplatePath(const QString& programFolder);

 private:
  std::unique_ptr<IReportDataSet> FMaster;
  std::unique_ptr<IReportDataSet> FLines;
};
