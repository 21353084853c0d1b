#include "print/VoidTickets.h"

#include "core/Errors.h"
#include "core/LogSink.h"
#include "data/AdoConnection.h"
#include "printing/TicketPrinter.h"
#include "report/ReportInterfaces.h"

TVoidTickets::TVoidTickets(TCollaborators collaborators, const QString& programFolder)
    : F(std::move(collaborators)) {
  QString folder = programFolder;
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  FTemplatePath = folder + QStringLiteral("Reports/mix/rep_KitchenVoid.fr3");
}

void TVoidTickets::ProcessVoidedItems() {
  FNoted = 0;
  TSqlStatement& voids = F.Statements.VoidedQ;
  voids.Close();
  voids.Open();
  if (voids.IsEmpty()) return;
  F.Log.WriteToLogFile(QStringLiteral("Found %1 voided items.").arg(voids.RecordCount()));
  for (voids.First(); !voids.Eof(); voids.Next()) {
    try {
      ProcessOneVoidItem();
    } catch (const std::exception& error) {
      F.Log.WriteToLogFile(QStringLiteral("Error on Void Item: ") + ExceptionMessage(error));
    }
  }
}

void TVoidTickets::ProcessOneVoidItem() {
  const TSqlStatement& row = F.Statements.VoidedQ;
  const qint64 itemId = row.AsKey(QStringLiteral("Item_ID"));
  const qint64 voidId = row.AsKey(QStringLiteral("AKV_ID"));
  F.Connection.BeginTrans();
  try {
    FContext = TVoidContext();
    FContext.Master_ID = row.AsLargeInt(QStringLiteral("Master_ID"));
    FContext.Master_Seq = row.AsInteger(QStringLiteral("Master_Seq"));
    FContext.VoidDateTime = row.AsDateTime(QStringLiteral("Void_DateTime"));
    FContext.AuthorizedBy = row.AsString(QStringLiteral("Void_By"));
    FContext.Reason = row.AsString(QStringLiteral("Void_Reason"));

    FItem = TVoidItem();
    FItem.Item_ID = itemId;
    FItem.FullDisplayedName = row.AsString(QStringLiteral("Item_Name"));
    FItem.Remarks = row.AsString(QStringLiteral("Remarks"));

    F.Report.LoadFromFile(FTemplatePath, TLoadMode::Strict);
    VoidHelper::FillVoidTemplate(F.Report, FContext, {FItem}, false);
    // Prepared once: every station gets the same pages.
    F.Report.PrepareReport();

    TSqlStatement& stations = F.Statements.VoidedItemsStationsQ;
    stations.Close();
    stations.SetBigInt(QStringLiteral("Item_ID"), itemId);
    stations.Open();
    for (stations.First(); !stations.Eof(); stations.Next()) {
      F.Printer.PrintTicket(F.Report, stations.AsString(QStringLiteral("Station_Name")));
    }

    TSqlStatement& markNoted = F.Statements.Voids_MarkNoted;
    TOrderStatements::BindOutlet(markNoted, F.Outlet());
    markNoted.SetBigInt(QStringLiteral("AKV_ID"), voidId);
    const int noted = markNoted.ExecSQL();
    F.Connection.CommitTrans();
    if (noted > 0) ++FNoted;
  } catch (const std::exception&) {
    F.Connection.RollbackTrans();
    throw;
  }
}
