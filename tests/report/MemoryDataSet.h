#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include "report/ReportInterfaces.h"

// A dataset held in memory: named columns and rows of values, for tests of the report engine.
class TMemoryDataSet final : public IReportDataSet {
 public:
  TMemoryDataSet(QString name, QStringList fields)
      : FName(std::move(name)), FFields(std::move(fields)) {}

  // Appends a row; values are given by field name, missing ones are NULL.
  void AddRow(const QHash<QString, QVariant>& values) { FRows.append(values); }
  void Clear() { FRows.clear(); }

  QString Name() const override { return FName; }
  int RowCount() const override { return int(FRows.size()); }
  int CurrentRow() const override { return FRows.isEmpty() ? -1 : 0; }
  bool HasField(const QString& field) const override { return FFields.contains(field); }
  QVariant Value(int row, const QString& field) const override {
    if (row < 0 || row >= FRows.size()) return {};
    return FRows.at(row).value(field);
  }

 private:
  QString FName;
  QStringList FFields;
  QVector<QHash<QString, QVariant>> FRows;
};
