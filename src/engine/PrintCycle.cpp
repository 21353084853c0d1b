#include "engine/PrintCycle.h"

#include "core/Errors.h"
#include "core/LogSink.h"
#include "data/AdoConnection.h"
#include "engine/PrintInterfaces.h"
#include "engine/PrintJournal.h"

namespace {

// Journal entries of documents no longer pending are kept this long, and looked through hourly.
constexpr int KKeepDays = 3;
constexpr qint64 KForgetEveryMs = 60 * 60 * 1000;

// The change probe's answer for an outlet with no queue row and no unnoted void.
const QString KNothingPending = QStringLiteral("0 - 0 -");

}  // namespace

TPrintCycle::TPrintCycle(TCollaborators collaborators, const QString& programFolder,
                         QObject* parent)
    : QObject(parent),
      FParts(std::move(collaborators)),
      FDispatcher({FParts.Journal, FParts.Log}),
      Scheduler({[this] { CheckAndPrint(); }, [this] { return ProbeQueue(); },
                 [this] { return FParts.Connection.Connected(); }}),
      Gate({FParts.Connection, FParts.Statements, FParts.Log, FParts.Journal, FParts.Outlet,
            FParts.LineKeyColumn, FParts.HandoverFolder}),
      Orders({FParts.Connection, FParts.Statements, FParts.Log, FParts.Keeper, FParts.Report,
              FParts.Printer, FParts.Journal, FParts.Outlet},
             programFolder) {
  connect(&Scheduler, &TCycleScheduler::ProgressChanged, this, &TPrintCycle::ProgressChanged);
  connect(&Gate, &TPrintGate::SchemaChecked, this, &TPrintCycle::SchemaChecked);
  connect(&Gate, &TPrintGate::LedgerChecked, this, &TPrintCycle::JournalChecked);
  connect(&Gate, &TPrintGate::StandbyChanged, this, &TPrintCycle::StandbyChanged);
  connect(&Orders, &TOrderStep::OrderPrinted, this, &TPrintCycle::OrderPrinted);
}

void TPrintCycle::StartTimer() {
  FStop.Renew();
  Scheduler.Start();
}

void TPrintCycle::StopTimer() {
  Scheduler.Stop();
  QSet<qint64> orders;
  QSet<qint64> voids;
  PendingDocuments(orders, voids);
  Gate.ReleaseClaim(orders, voids);
}

QString TPrintCycle::ProbeQueue() {
  TSqlStatement& probe = FParts.Statements.ChangeProbeQ;
  probe.Close();
  TOrderStatements::BindOutlet(probe, FParts.Outlet());
  probe.Open();
  QStringList values;
  for (const char* column : {"Queued", "Last_Queued", "Voids", "Last_Void"}) {
    const QString name = QLatin1String(column);
    values << (probe.IsNull(name) ? QStringLiteral("-") : QString::number(probe.AsLargeInt(name)));
  }
  return values.join(QLatin1Char(' '));
}

void TPrintCycle::CheckAndPrint() {
  Scheduler.CycleBegins();
  emit CycleStarting();
  FContext = TCycleContext();
  FContext.Dispatcher = &FDispatcher;
  FContext.Stop = FStop.Token();
  FContext.Outcome = [this](const QString& station, bool printed, const QString& reason) {
    emit TicketOutcome(station, printed, reason);
  };
  FContext.ProveClaim = [this] { return Gate.ProveClaim(); };
  int changedRows = 0;
  bool complete = false;
  if (FParts.Connection.Connected() || FParts.Keeper.isConnectDBServer()) {
    try {
      const bool mayPrint = Gate.MayPrint();
      const TOrderSchemaReport& schema = Gate.Schema();
      if (mayPrint && FParts.Journal.AnySubmitted())
        FDispatcher.ResolveLeftTickets(FParts.Printer, FContext);
      FContext.TookOver = mayPrint && Gate.TakeOver();
      // What the queue looks like as this cycle begins: whatever changes after it is seen by
      // the next tick's probe.
      Scheduler.SetProbed({});
      QString probed;
      if (mayPrint && schema.OrdersUsable && schema.VoidsUsable) probed = ProbeQueue();
      Scheduler.SetProbed(probed);
      // Nothing queued and no void unnoted: there is nothing to read, let alone print (a line
      // edited matters only to an order that is queued). An idle outlet costs the probe alone.
      FLastCycleQuiet = probed == KNothingPending && !FParts.Journal.MemoryLost() &&
                        !FParts.Journal.AnySubmitted();
      if (FLastCycleQuiet) Orders.ForgetQueue();
      if (mayPrint && schema.OrdersUsable && !FLastCycleQuiet) {
        Orders.ProcessPendingOrders(FContext);
        changedRows += Orders.OrdersChangedInLastRun();
      }
      if (FContext.ClaimLost) {
        // Another server may hold the outlet now: nothing more is sent; the next cycle asks
        // for the claim again.
        FParts.Log.WriteToLogFile(TTicketDispatcher::ClaimLostReason());
      } else if (!FStop.StopRequested()) {
        if (mayPrint && schema.VoidsUsable && !FLastCycleQuiet) {
          FParts.VoidStep.ProcessVoidedItems(FContext);
          changedRows += FParts.VoidStep.VoidsNotedInLastRun();
        }
        complete = true;
        if (mayPrint && schema.OrdersUsable) FParts.Journal.SettleMemoryLoss();
        if (mayPrint && schema.OrdersUsable && schema.VoidsUsable) ForgetOldTickets();
      }
    } catch (const std::exception& error) {
      FParts.Log.WriteToLogFile(QStringLiteral("Error during print cycle: ") +
                                ExceptionMessage(error));
      FParts.Keeper.HandleDatabaseDisconnection();
    }
  } else {
    FParts.Keeper.HandleDatabaseDisconnection();
  }
  Scheduler.CycleEnded();
  emit CycleFinished(complete, changedRows > 0);
}

void TPrintCycle::ForgetOldTickets() {
  if (FForgotAt.isValid() && !FForgotAt.hasExpired(KForgetEveryMs)) return;
  FForgotAt.start();
  // What is still pending in the database is kept whatever its age.
  QSet<qint64> orders;
  QSet<qint64> voids;
  PendingDocuments(orders, voids);
  try {
    FParts.Journal.RemoveOlderThan(QDateTime::currentDateTime().addDays(-KKeepDays), orders, voids);
  } catch (const EMarjolaError& error) {
    FParts.Log.WriteToLogFile(error.Message());
  }
}

void TPrintCycle::PendingDocuments(QSet<qint64>& orders, QSet<qint64>& voids) const {
  const QHash<qint64, QSet<qint64>>& queued = Orders.QueuedRows();
  for (auto row = queued.cbegin(); row != queued.cend(); ++row) orders.insert(row.key());
  const TSqlStatement& unnoted = FParts.Statements.VoidedQ;
  if (!unnoted.Active() || FLastCycleQuiet) return;
  for (int row = 0; row < unnoted.RecordCount(); ++row) {
    const QVariant key = unnoted.Cell(row, unnoted.ColumnIndex(QStringLiteral("AKV_ID")));
    if (!key.isNull()) voids.insert(key.toLongLong());
  }
}
