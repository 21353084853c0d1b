/*
 * Shared pieces for the report tests: a clock set by hand so printed times are fixed, the two
 * kitchen datasets with sample rows, the path to shipped templates, and lookups into the prepared
 * layout. A test fills a TKitchenData, binds both datasets to a TReport, then loads and prepares
 * the report. It checks the result with FindPrepared and BandsOfKind, comparing millimetre
 * positions through Near.
 */
#pragma once

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QString>

#include "MemoryDataSet.h"
#include "core/Clock.h"
#include "report/PreparedReport.h"
#include "report/Report.h"

// Shared pieces of the report engine's tests: a fixed clock, the kitchen datasets and lookups in
// the laid-out result.

class TFixedClock final : public IClock {
 public:
  explicit TFixedClock(QDateTime now) : FNow(std::move(now)) {}
  QDateTime Now() const override { return FNow; }
  // Set lets a test move the clock between two preparations of the same report.
  void Set(const QDateTime& now) { FNow = now; }

 private:
  QDateTime FNow;
};

inline QString ShippedTemplate(const QString& relativePath) {
  // QStringLiteral needs a literal, so MARJOLA_SOURCE_DIR must expand to a string literal; the
  // adjacent literals are joined before conversion.
  return QStringLiteral(MARJOLA_SOURCE_DIR "/Reports/") + relativePath;
}

// The two datasets of a kitchen ticket, with the columns the order statements deliver.
struct TKitchenData {
  TMemoryDataSet Master{QStringLiteral("repDS_OrdersMaster"),
                        {QStringLiteral("Master_ID"), QStringLiteral("Order_Seq"),
                         QStringLiteral("Order_Kind_Desc"), QStringLiteral("Open_DateTime"),
                         QStringLiteral("Waiter_Name"), QStringLiteral("Order_Upper_Line"),
                         QStringLiteral("Order_Downer_Line"), QStringLiteral("Master_Remarks")}};
  TMemoryDataSet Lines{
      QStringLiteral("repDS_KitchenOrders"),
      {QStringLiteral("Category_Name_PL"), QStringLiteral("Category_Name_SL"),
       QStringLiteral("Displayed_Name_PL"), QStringLiteral("Displayed_Name_SL"),
       QStringLiteral("Remarks"), QStringLiteral("Category_ID"), QStringLiteral("QTY")}};

  // Fixed values that the layout tests compare against, such as Order_Seq 42, waiter Sam and the
  // two order lines; each call appends one more master row.
  void AddHeader(const QString& kind = QStringLiteral("Dine In")) {
    Master.AddRow(
        {{QStringLiteral("Master_ID"), qint64(305)},
         {QStringLiteral("Order_Seq"), 42},
         {QStringLiteral("Order_Kind_Desc"), kind},
         {QStringLiteral("Open_DateTime"), QDateTime(QDate(2024, 3, 5), QTime(19, 5, 33))},
         {QStringLiteral("Waiter_Name"), QStringLiteral("Sam")},
         {QStringLiteral("Order_Upper_Line"), QStringLiteral("Hall A")},
         {QStringLiteral("Order_Downer_Line"), QStringLiteral("Table 7")},
         {QStringLiteral("Master_Remarks"), QStringLiteral("No salt")}});
  }

  void AddLine(const QString& namePL, const QString& nameSL = QString(),
               const QString& remarks = QString(), int qty = 1) {
    // The Category_Name columns are not given, so they read as NULL, and every line gets
    // Category_ID 3.
    Lines.AddRow({{QStringLiteral("Displayed_Name_PL"), namePL},
                  {QStringLiteral("Displayed_Name_SL"), nameSL},
                  {QStringLiteral("Remarks"), remarks},
                  {QStringLiteral("Category_ID"), qint64(3)},
                  {QStringLiteral("QTY"), qty}});
  }

  // Binds the master dataset first, then the lines; the datasets are passed by address.
  void Bind(TReport& report) const {
    report.BindDataSet(&Master);
    report.BindDataSet(&Lines);
  }
};

// Linear search returning the first object with that name, or null; the pointer stays valid only
// while the band is unchanged.
inline const TPreparedObject* FindPrepared(const TPreparedBand& band, const QString& name) {
  for (const TPreparedObject& object : band.Objects) {
    if (object.Name == name) return &object;
  }
  return nullptr;
}

inline QVector<const TPreparedBand*> BandsOfKind(const TPreparedPage& page, TBandKind kind) {
  QVector<const TPreparedBand*> bands;
  for (const TPreparedBand& band : page.Bands) {
    if (band.Kind == kind) bands.append(&band);
  }
  return bands;
}

// Absolute difference in millimetres, inclusive; the default 0.01 absorbs rounding in computed
// layouts.
inline bool Near(double a, double b, double tolerance = 0.01) {
  return std::abs(a - b) <= tolerance;
}

inline void WriteFile(const QString& path, const QByteArray& content) {
  QFile file(path);
  // qFatal aborts the whole run, since a test that could not write its template would otherwise
  // fail confusingly later.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    qFatal("cannot write %s", qPrintable(path));
  file.write(content);
}
