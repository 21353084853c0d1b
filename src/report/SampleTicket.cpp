/*
 * Builds two in-memory datasets for a test kitchen ticket and hands them, with the shipped
 * template, to a TReport. TRowsDataSet serves fixed rows from a vector of name-to-value hashes.
 * The constructor fills one master row and three item rows. Prepare passes raw pointers to both
 * datasets, then loads the template strictly and prepares the report, so this object must stay
 * alive while the report uses them.
 */
#include "report/SampleTicket.h"

#include <QDir>
#include <QHash>
#include <QVariant>
#include <QVector>

#include "report/Report.h"
#include "report/ReportInterfaces.h"

namespace {

using TRow = QHash<QString, QVariant>;

// A read-only dataset over fixed rows; nothing moves its current row.
class TRowsDataSet final : public IReportDataSet {
 public:
  TRowsDataSet(QString name, QVector<TRow> rows) : FName(std::move(name)), FRows(std::move(rows)) {}
  QString Name() const override { return FName; }
  int RowCount() const override { return int(FRows.size()); }
  // The current row is the first one, or -1 when there are no rows.
  int CurrentRow() const override { return FRows.isEmpty() ? -1 : 0; }
  // Fields are judged by the first row alone, so an empty dataset has no fields; the rows built by
  // Line all carry the same keys.
  bool HasField(const QString& field) const override {
    return !FRows.isEmpty() && FRows.first().contains(field);
  }
  QVariant Value(int row, const QString& field) const override {
    // An out-of-range row gives an invalid QVariant, as QHash::value does for a field the row
    // lacks.
    if (row < 0 || row >= FRows.size()) return {};
    return FRows.at(row).value(field);
  }

 private:
  QString FName;
  QVector<TRow> FRows;
};

// Every item row has the same category values and ID; only the names, remarks and quantity differ.
TRow Line(const QString& name, const QString& arabicName, const QString& remarks, int quantity) {
  return {{QStringLiteral("Category_Name_PL"), QStringLiteral("Test")},
          {QStringLiteral("Category_Name_SL"), QString::fromUtf8("تجربة")},
          {QStringLiteral("Displayed_Name_PL"), name},
          {QStringLiteral("Displayed_Name_SL"), arabicName},
          {QStringLiteral("Remarks"), remarks},
          {QStringLiteral("Category_ID"), qint64(0)},
          {QStringLiteral("QTY"), quantity}};
}

}  // namespace

TSampleKitchenTicket::TSampleKitchenTicket(const QString& stationName, const QDateTime& now) {
  // One master row; the lower line and the remarks carry the station name, so the printout shows
  // which station it was meant for.
  FMaster = std::make_unique<TRowsDataSet>(
      QStringLiteral("repDS_OrdersMaster"),
      QVector<TRow>{{{QStringLiteral("Master_ID"), qint64(0)},
                     {QStringLiteral("Order_Seq"), 0},
                     {QStringLiteral("Order_Kind_Desc"), QStringLiteral("TEST PRINT")},
                     {QStringLiteral("Open_DateTime"), now},
                     {QStringLiteral("Waiter_Name"), QStringLiteral("Printing Server")},
                     {QStringLiteral("Order_Upper_Line"), QStringLiteral("Station")},
                     {QStringLiteral("Order_Downer_Line"), stationName},
                     {QStringLiteral("Master_Remarks"),
                      QStringLiteral("Test ticket for %1. Not an order.").arg(stationName)}}});
  FLines = std::make_unique<TRowsDataSet>(
      QStringLiteral("repDS_KitchenOrders"),
      QVector<TRow>{
          Line(QStringLiteral("Chicken Shawarma plate"), QString::fromUtf8("صحن شاورما دجاج"),
               QStringLiteral("no garlic"), 2),
          Line(QStringLiteral("Falafel wrap"), QString::fromUtf8("لفافة فلافل"), QString(), 1),
          Line(QStringLiteral("Lentil soup"), QString::fromUtf8("شوربة عدس"),
               QStringLiteral("extra lemon"), 3)});
}

// Defined out of line because the header only forward-declares IReportDataSet, and destroying a
// unique_ptr needs the complete type.
TSampleKitchenTicket::~TSampleKitchenTicket() = default;

QString TSampleKitchenTicket::TemplatePath(const QString& programFolder) {
  return QDir(programFolder).filePath(QStringLiteral("Reports/en/rep_KitchenOrder.fr3"));
}

void TSampleKitchenTicket::Prepare(TReport& report, const QString& programFolder) const {
  report.BindDataSet(FMaster.get());
  report.BindDataSet(FLines.get());
  // Strict loading makes a missing template raise EReportError instead of printing something else.
  report.LoadFromFile(TemplatePath(programFolder), TLoadMode::Strict);
  report.PrepareReport();
}
