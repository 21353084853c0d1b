#include "print/PrintCycle.h"

#include "core/Errors.h"
#include "core/LogSink.h"
#include "data/AdoConnection.h"
#include "print/PrintInterfaces.h"
#include "printing/TicketPrinter.h"
#include "report/ReportInterfaces.h"

namespace {

const QString KMasterID = QStringLiteral("Master_ID");
const QString KStationID = QStringLiteral("Station_ID");
const QString KRtpID = QStringLiteral("RTP_ID");

}  // namespace

TPrintCycle::TPrintCycle(TCollaborators collaborators, const QString& programFolder,
                         QObject* parent)
    : QObject(parent),
      F(std::move(collaborators)),
      FMasterDataSet(QStringLiteral("repDS_OrdersMaster"), F.Statements.OrdersMasterQ),
      FLinesDataSet(QStringLiteral("repDS_KitchenOrders"), F.Statements.KitchenOrdersQ) {
  Timer_Printing.setInterval(1000);
  connect(&Timer_Printing, &QTimer::timeout, this, &TPrintCycle::Timer_PrintingTimer);
  QString folder = programFolder;
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  Report_Path = folder + QStringLiteral("Reports/en/");
  F.Report.BindDataSet(&FMasterDataSet);
  F.Report.BindDataSet(&FLinesDataSet);
}

void TPrintCycle::SetProgress(int position) {
  emit ProgressChanged(position);
}

void TPrintCycle::StartTimer() {
  ElapsedSeconds = 0;
  Timer_Printing.start();
}

void TPrintCycle::StopTimer() {
  Timer_Printing.stop();
  SetProgress(0);
  ElapsedSeconds = 0;
}

void TPrintCycle::Timer_PrintingTimer() {
  ++ElapsedSeconds;
  SetProgress(ElapsedSeconds);
  if (ElapsedSeconds == SecondsToFirePrintingTimer) CheckAndPrint();
}

void TPrintCycle::CheckAndPrint() {
  Timer_Printing.stop();
  FChangedRows = 0;
  bool complete = false;
  if (F.Connection.Connected() || F.Keeper.isConnectDBServer()) {
    try {
      ProcessPendingOrders();
      F.VoidStep.ProcessVoidedItems();
      FChangedRows += F.VoidStep.VoidsNotedInLastRun();
      complete = true;
    } catch (const std::exception& error) {
      F.Log.WriteToLogFile(QStringLiteral("Error during print cycle: ") + ExceptionMessage(error));
      F.Keeper.HandleDatabaseDisconnection();
    }
  } else {
    F.Keeper.HandleDatabaseDisconnection();
  }
  ElapsedSeconds = 0;
  SetProgress(0);
  Timer_Printing.start();
  emit CycleFinished(complete, FChangedRows > 0);
}

void TPrintCycle::ProcessPendingOrders() {
  TSqlStatement& queue = F.Statements.ReadyToPrintQ;
  queue.Close();
  TOrderStatements::BindOutlet(queue, F.Outlet());
  queue.Open();
  if (queue.IsEmpty()) return;
  F.Log.WriteToLogFile(QStringLiteral("Found %1 pending orders.").arg(queue.RecordCount()));
  for (queue.First(); !queue.Eof(); queue.Next()) {
    qint64 masterId = 0;
    try {
      // A queue row without its keys would address no order or the wrong one: it is reported
      // and left alone.
      masterId = queue.AsKey(KMasterID);
      const qint64 rtpId = queue.AsKey(KRtpID);
      ProcessOneOrder(masterId, rtpId);
    } catch (const std::exception& error) {
      F.Log.WriteToLogFile(QStringLiteral("Failed to print Order %1: %2")
                               .arg(masterId)
                               .arg(ExceptionMessage(error)));
    }
  }
}

void TPrintCycle::ProcessOneOrder(qint64 MasterID, qint64 RTPID) {
  F.Connection.BeginTrans();
  try {
    const TOutletIdentity outlet = F.Outlet();
    TSqlStatement& header = F.Statements.OrdersMasterQ;
    header.Close();
    TOrderStatements::BindOutlet(header, outlet);
    header.SetBigInt(KMasterID, MasterID);
    header.Open();

    Report_PathAndName = Report_Path + QStringLiteral("rep_KitchenOrder.fr3");
    PrintThis(MasterID);

    TSqlStatement& markPrinted = F.Statements.OrdersDetails_UpdateIsPrinted;
    TOrderStatements::BindOutlet(markPrinted, outlet);
    markPrinted.SetBigInt(KMasterID, MasterID);
    const int marked = markPrinted.ExecSQL();

    TSqlStatement& dequeue = F.Statements.ReadyToPrint_DeletePrinted;
    TOrderStatements::BindOutlet(dequeue, outlet);
    dequeue.SetBigInt(KRtpID, RTPID);
    const int deleted = dequeue.ExecSQL();

    F.Connection.CommitTrans();
    if (marked > 0 || deleted > 0) ++FChangedRows;
  } catch (const std::exception&) {
    // A failing rollback replaces the original error: it is the one the operator must see.
    F.Connection.RollbackTrans();
    throw;
  }
}

void TPrintCycle::PrintThis(qint64 Master_ID) {
  TSqlStatement& stations = F.Statements.StationsQ;
  TSqlStatement& lines = F.Statements.KitchenOrdersQ;
  stations.Close();
  stations.Open();
  for (stations.First(); !stations.Eof(); stations.Next()) {
    const QString stationName = stations.AsString(QStringLiteral("Station_Name"));
    lines.Close();
    lines.SetBigInt(KMasterID, Master_ID);
    lines.SetBigInt(KStationID, stations.AsKey(KStationID));
    lines.Open();
    if (lines.IsEmpty()) continue;
    F.Report.LoadFromFile(Report_PathAndName, TLoadMode::Lenient);
    F.Report.PrepareReport();
    F.Printer.PrintTicket(F.Report, stationName);
    F.Log.WriteToLogFile(
        QStringLiteral("Printing Order #%1 Using Printer: %2").arg(Master_ID).arg(stationName));
  }
}
