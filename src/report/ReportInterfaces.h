#pragma once

#include <QByteArray>
#include <QSizeF>
#include <QString>
#include <QVariant>

// A table of rows that a report reads by name when it is prepared: the order header
// (repDS_OrdersMaster) and the station's lines (repDS_KitchenOrders) of a kitchen ticket.
class IReportDataSet {
 public:
  virtual ~IReportDataSet() = default;
  virtual QString Name() const = 0;
  virtual int RowCount() const = 0;
  // The row that objects outside a master band read (the dataset's current row).
  virtual int CurrentRow() const = 0;
  virtual bool HasField(const QString& field) const = 0;
  // The value of a field in a row; an invalid QVariant for NULL.
  virtual QVariant Value(int row, const QString& field) const = 0;
};

// How a template file is loaded. Lenient: a missing file is no error and leaves an empty report.
// Strict: a missing or unreadable file raises EReportError naming the file. Both discard the
// previous content first, and both raise EReportError naming file, line and fault for a file that
// is malformed.
enum class TLoadMode { Lenient, Strict };

// A report object as the print engine uses it: rep_Check, rep_Void, rep_Test. Raises
// EReportError for faults of the template and EInvalidOperation for misuse. Used on one thread.
class IReport {
 public:
  virtual ~IReport() = default;

  virtual void LoadFromFile(const QString& fileName, TLoadMode mode) = 0;
  // Datasets are bound by their Name(); a dataset stays bound across loads. The report reads
  // their rows only when it is prepared. The dataset must outlive the binding.
  virtual void BindDataSet(const IReportDataSet* dataSet) = 0;

  // Named objects of the loaded template.
  virtual bool HasObject(const QString& name) const = 0;
  virtual bool IsTextObject(const QString& name) const = 0;
  virtual void SetObjectText(const QString& name, const QString& text) = 0;
  virtual void SetObjectVisible(const QString& name, bool visible) = 0;

  // Lays the report out from the template and the datasets' current rows, discarding pages
  // prepared earlier.
  virtual void PrepareReport() = 0;
  // The prepared ticket: one endless page as long as its content.
  virtual QSizeF PreparedPageSizeMm() const = 0;
  virtual QByteArray ExportPdf() const = 0;
  // All texts of the prepared ticket in reading order, one entry per laid-out text object.
  virtual QStringList PreparedTexts() const = 0;
};
