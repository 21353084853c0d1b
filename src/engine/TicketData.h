#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVector>

#include "data/SqlStatement.h"
#include "report/ReportInterfaces.h"

// A table of typed columns held in memory, offered to a report as a named dataset: the order
// header and the station's lines of a kitchen ticket. The print cycle copies a statement's
// snapshot into it, so that a ticket is prepared from exactly the rows it decided to print, and
// the print journal keeps it as JSON, so that a ticket can be printed again exactly as it was.
// Used on one thread at a time.
class TTicketDataSet final : public IReportDataSet {
 public:
  explicit TTicketDataSet(QString name) : FName(std::move(name)) {}

  // Takes the statement's whole snapshot and its current row.
  void Assign(const TSqlStatement& statement);
  void Assign(QList<TColumnSpec> columns, QVector<QVector<QVariant>> rows, int currentRow = 0);
  void Clear();

  const QList<TColumnSpec>& Columns() const { return FColumns; }
  const QVector<QVector<QVariant>>& Rows() const { return FRows; }
  int ColumnIndex(const QString& field) const;

  // {"columns": [[name, type], ...], "rows": [[value, ...], ...], "current": n}; date-times as
  // ISO text with milliseconds, NULL as null. FromJson raises EMarjolaError on a text it cannot
  // read back.
  QJsonObject ToJson() const;
  // ToJson as compact text, written directly (the print cycle journals every ticket).
  QByteArray ToJsonText() const;
  void FromJson(const QJsonObject& json);

  QString Name() const override { return FName; }
  int RowCount() const override { return static_cast<int>(FRows.size()); }
  int CurrentRow() const override { return FCurrent; }
  bool HasField(const QString& field) const override { return ColumnIndex(field) >= 0; }
  QVariant Value(int row, const QString& field) const override;

 private:
  QString FName;
  QList<TColumnSpec> FColumns;
  // The columns as JSON, made once per set of columns: every journaled ticket carries them.
  mutable QJsonArray FColumnsJson;
  mutable bool FColumnsJsonValid = false;
  mutable QByteArray FColumnsText;
  QVector<QVector<QVariant>> FRows;
  int FCurrent = 0;
};
