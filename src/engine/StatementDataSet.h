#pragma once

#include "report/ReportInterfaces.h"

class TSqlStatement;

// Offers the snapshot of an open statement to a report as a named dataset (repDS_OrdersMaster,
// repDS_KitchenOrders). Reads the statement's current state at every call, so a report bound once
// sees each new opening of the statement.
class TStatementDataSet final : public IReportDataSet {
 public:
  TStatementDataSet(QString name, const TSqlStatement& statement);

  QString Name() const override { return FName; }
  int RowCount() const override;
  int CurrentRow() const override;
  bool HasField(const QString& field) const override;
  QVariant Value(int row, const QString& field) const override;

 private:
  QString FName;
  const TSqlStatement& FStatement;
};
