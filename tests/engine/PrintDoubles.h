#pragma once

// Doubles for the print engine's neighbours: a report that records what it was prepared from, a
// printer that records tickets (and fails on request), a log that keeps its lines, and a
// connection keeper that opens the real connection.
#include <QFile>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QStringList>
#include <functional>

#include "core/Errors.h"
#include "core/LogSink.h"
#include "data/AdoConnection.h"
#include "engine/PrintInterfaces.h"
#include "engine/PrintJournal.h"
#include "printers/TicketPrinter.h"
#include "report/ReportInterfaces.h"

class TRecordingLog final : public ILogSink {
 public:
  void WriteToLogFile(const QString& msg) override { Lines << msg; }
  void AddScreenLine(const QString& line) override { ScreenOnly << line; }
  QStringList Lines;
  QStringList ScreenOnly;
};

// Prepares "tickets" as lists of texts: the header's Order_Seq and one "name xQTY [remarks]"
// entry per row of the lines dataset; for void templates, the texts of its named objects.
class TRecordingReport final : public IReport {
 public:
  void LoadFromFile(const QString& fileName, TLoadMode mode) override {
    Objects.clear();
    Loads << fileName;
    if (mode == TLoadMode::Strict && !QFile::exists(fileName)) {
      throw EReportError(QStringLiteral("Cannot open template file \"%1\"").arg(fileName));
    }
    Objects = TemplateObjects;
  }
  void BindDataSet(const IReportDataSet* dataSet) override { DataSets[dataSet->Name()] = dataSet; }
  bool HasObject(const QString& name) const override { return Objects.contains(name); }
  bool IsTextObject(const QString& name) const override { return Objects.value(name).IsText; }
  void SetObjectText(const QString& name, const QString& text) override {
    Objects[name].Text = text;
  }
  void SetObjectVisible(const QString& name, bool visible) override {
    Objects[name].Visible = visible;
  }
  void PrepareReport() override {
    Prepared.clear();
    if (const IReportDataSet* header = DataSets.value(QStringLiteral("repDS_OrdersMaster"))) {
      Prepared
          << QStringLiteral("Seq:") +
                 (header->RowCount() > 0
                      ? header->Value(header->CurrentRow(), QStringLiteral("Order_Seq")).toString()
                      : QString());
    }
    if (const IReportDataSet* lines = DataSets.value(QStringLiteral("repDS_KitchenOrders"))) {
      for (int row = 0; row < lines->RowCount(); ++row) {
        QString text = lines->Value(row, QStringLiteral("Displayed_Name_PL")).toString() +
                       QStringLiteral(" x") + lines->Value(row, QStringLiteral("QTY")).toString();
        const QString remarks = lines->Value(row, QStringLiteral("Remarks")).toString();
        if (!remarks.isEmpty()) text += QStringLiteral(" [") + remarks + QLatin1Char(']');
        Prepared << text;
      }
    }
    for (auto it = Objects.cbegin(); it != Objects.cend(); ++it) {
      if (it->Visible && it->IsText) Prepared << it.key() + QLatin1Char('=') + it->Text;
      if (it->Visible && !it->IsText) Prepared << it.key();
    }
  }
  QSizeF PreparedPageSizeMm() const override { return {72, 100}; }
  QByteArray ExportPdf() const override { return {}; }
  QStringList PreparedTexts() const override { return Prepared; }

  struct TObject {
    bool IsText = true;
    QString Text;
    bool Visible = true;
  };
  // What a strict or lenient load finds in "the file".
  QMap<QString, TObject> TemplateObjects;
  QMap<QString, TObject> Objects;
  QMap<QString, const IReportDataSet*> DataSets;
  QStringList Loads;
  QStringList Prepared;
};

struct TTicket {
  QString Printer;
  QStringList Texts;
};

// Records the tickets that "printed". A ticket's texts are taken when it is submitted, its outcome
// decided when its job is waited for (possibly on a worker thread): OnPrint runs then, and a
// printer named in FailingPrinters fails the ticket.
class TRecordingPrinter final : public ITicketPrinter {
 public:
  std::unique_ptr<ITicketJob> Submit(const IReport& preparedReport,
                                     const QString& printerName) override {
    return std::make_unique<TJob>(*this, TTicket{printerName, preparedReport.PreparedTexts()});
  }
  QStringList Printers() const {
    QMutexLocker lock(&Mutex);
    QStringList names;
    for (const TTicket& ticket : Tickets) names << ticket.Printer;
    return names;
  }
  // What became of jobs an earlier run handed over, by reference: "printed", "failed" or
  // "unreachable" (the printer cannot be asked); a reference not listed is unknown.
  std::unique_ptr<ITicketJob> Resume(const QString& printerName,
                                     const QString& reference) override {
    const QString outcome = EarlierJobs.value(reference);
    if (outcome == QLatin1String("unreachable"))
      throw EPrinterError(QStringLiteral("Printer \"%1\" cannot be reached").arg(printerName));
    if (outcome == QLatin1String("printed")) return std::make_unique<TDoneTicketJob>();
    if (outcome == QLatin1String("failed")) return std::make_unique<TFailedJob>(printerName);
    return nullptr;
  }
  QHash<QString, QString> EarlierJobs;

  QList<TTicket> Tickets;
  QSet<QString> FailingPrinters;
  // Printers that put the ticket on paper but do not confirm it (their answer never comes): the
  // ticket is recorded, and its job fails as one that may have printed.
  QSet<QString> UnconfirmingPrinters;
  // What a printer's jobs note about their tickets (ITicketJob::Note), by printer.
  QHash<QString, QString> Notes;
  bool FailOnce = true;
  int Attempts = 0;
  std::function<void(const QString&)> OnPrint;
  mutable QMutex Mutex;

 private:
  class TFailedJob final : public ITicketJob {
   public:
    explicit TFailedJob(QString printer) : FPrinter(std::move(printer)) {}
    void Wait(std::stop_token) override {
      throw EPrinterError(QStringLiteral("Printer \"%1\" aborted the job").arg(FPrinter));
    }

   private:
    QString FPrinter;
  };

  class TJob final : public ITicketJob {
   public:
    TJob(TRecordingPrinter& printer, TTicket ticket)
        : FPrinter(printer), FTicket(std::move(ticket)) {}
    void Wait(std::stop_token) override {
      if (FPrinter.OnPrint) FPrinter.OnPrint(FTicket.Printer);
      QMutexLocker lock(&FPrinter.Mutex);
      ++FPrinter.Attempts;
      if (FPrinter.FailingPrinters.contains(FTicket.Printer)) {
        if (FPrinter.FailOnce) FPrinter.FailingPrinters.remove(FTicket.Printer);
        throw EPrinterError(QStringLiteral("Printer \"%1\" is out of paper").arg(FTicket.Printer));
      }
      FPrinter.Tickets << FTicket;
      if (FPrinter.UnconfirmingPrinters.contains(FTicket.Printer)) {
        FMayStillPrint = true;
        throw EPrinterError(QStringLiteral("%1: does not answer").arg(FTicket.Printer));
      }
    }
    bool MayStillPrint() const override { return FMayStillPrint; }
    QString Note() const override {
      QMutexLocker lock(&FPrinter.Mutex);
      return FPrinter.Notes.value(FTicket.Printer);
    }

   private:
    TRecordingPrinter& FPrinter;
    TTicket FTicket;
    bool FMayStillPrint = false;
  };
};

// Opens the real connection like the program does, and closes it when told the connection is
// lost; counts the hand-overs.
class TConnectionKeeper final : public IConnectionKeeper {
 public:
  TConnectionKeeper(TAdoConnection& connection, ILogSink& log)
      : FConnection(connection), FLog(log) {}
  bool isConnectDBServer() override {
    if (Refuse) {
      FLog.WriteToLogFile(QStringLiteral("General Database Connection Error \r\nrefused"));
      return false;
    }
    try {
      FConnection.Open();
      return true;
    } catch (const std::exception& error) {
      FLog.WriteToLogFile(QStringLiteral("General Database Connection Error \r\n") +
                          QString::fromUtf8(error.what()));
      return false;
    }
  }
  void HandleDatabaseDisconnection() override {
    ++Disconnections;
    FLog.WriteToLogFile(QStringLiteral("Database Disconnected"));
    try {
      FConnection.Close();
    } catch (const std::exception&) {
    }
  }
  bool ConnectionAlive() override { return FConnection.Ping(); }
  bool Refuse = false;
  int Disconnections = 0;

 private:
  TAdoConnection& FConnection;
  ILogSink& FLog;
};
