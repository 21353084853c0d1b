/*
 * Serves a statement to a report as a named dataset, reading the statement afresh on each call.
 * While the statement is not active it reports zero rows and current row 0.
 */
#include "engine/StatementDataSet.h"

#include "data/SqlStatement.h"

TStatementDataSet::TStatementDataSet(QString name, const TSqlStatement& statement)
    : FName(std::move(name)), FStatement(statement) {}

int TStatementDataSet::RowCount() const {
  return FStatement.Active() ? FStatement.RecordCount() : 0;
}

int TStatementDataSet::CurrentRow() const {
  return FStatement.Active() ? FStatement.RecNo() : 0;
}

bool TStatementDataSet::HasField(const QString& field) const {
  return FStatement.ColumnIndex(field) >= 0;
}

QVariant TStatementDataSet::Value(int row, const QString& field) const {
  const int column = FStatement.ColumnIndex(field);
  // An unknown field or out-of-range row yields an invalid QVariant.
  if (column < 0 || row < 0 || row >= RowCount()) return {};
  return FStatement.Cell(row, column);
}
