#pragma once

#include <memory>
#include <optional>

#include "data/SqlStatement.h"
#include "engine/OrderSchema.h"

class TAdoConnection;

// The outlet identity as the settings hold it: text, bound as text.
struct TOutletIdentity {
  QString Customer_ID;
  QString Restaurant_ID;
  QString Outlet_ID;
};

// What the service cannot do when the database cannot answer a statement.
namespace StatementNeed {
constexpr unsigned KOrders = 1;    // kitchen tickets
constexpr unsigned KVoids = 2;     // void tickets
constexpr unsigned KStatus = 4;    // the kitchen's status
constexpr unsigned KSettings = 8;  // the service's start
}  // namespace StatementNeed

// A column a statement uses, as the database names it: its table or view, the column, and the
// type the statement reads it as (none when it only filters, joins, groups or sorts on it). `As`
// names the result column it is read under when that is another name (an aggregate, an alias);
// a value the statement computes of no column (a count) has no table.
struct TColumnUse {
  QString Object;
  QString Column;
  std::optional<TColumnType> Type = std::nullopt;
  QString As = {};
};

// A statement as the point-of-sale's data contract writes it, with the one list of the columns it
// uses: the statement reads its result columns from it, and the database check (OrderSchema)
// probes the tables and views for it.
struct TStatementSpec {
  QString Name;
  QStringList Text;
  QList<TParamSpec> Params;
  QList<TColumnUse> Uses;
  // StatementNeed flags.
  unsigned Needed = 0;

  // The result columns the statement reads, in their order, with their types.
  QList<TColumnSpec> Columns() const;
};

// The statements the printing server issues on the order tables, bound to the shared connection
// and living as long as it does. Texts, parameters and the columns read are fixed: the
// point-of-sale shares these tables.
//
// Lines are told apart by the key the database has (see TLineKey): once it is known (UseLineKey),
// OrderLineKeysQ reads the keys of an order's unprinted lines and OrdersDetails_MarkLinePrinted
// marks one line, so that a line a terminal adds while the order prints is never marked printed
// without having been on a ticket. Without a key both are absent and OrdersDetails_UpdateIsPrinted
// marks the order's lines together. The queue is read in arrival order (RTP_ID).
class TOrderStatements {
 public:
  explicit TOrderStatements(TAdoConnection& connection);
  ~TOrderStatements();

  // Builds the line-key statements for the key the database has; nothing changes when it is the
  // one in use.
  void UseLineKey(const TLineKey& key);
  const TLineKey& LineKey() const { return FLineKey; }

  // Binds Customer_ID, Restaurant_ID and Outlet_ID as text.
  static void BindOutlet(TSqlStatement& statement, const TOutletIdentity& outlet);

  // Every fixed statement the service issues on the contract's tables: these, and the kitchen
  // status's KitchenStationsQ and KitchenQueueQ. The line-key statements are made from the key
  // the catalog names.
  static const QList<TStatementSpec>& Specs();
  // The one named so; raises EInvalidOperation for a name none has.
  static const TStatementSpec& Spec(const QString& name);
  // The statement named so, on `connection`.
  static TSqlStatement Make(TAdoConnection& connection, const QString& name);

  TSqlStatement StationsQ;
  TSqlStatement KitchenOrdersQ;
  TSqlStatement OrdersMasterQ;
  TSqlStatement ReadyToPrintQ;
  TSqlStatement DanglingStationsQ;
  TSqlStatement OrderItemsQ;
  TSqlStatement OrderLinesQ;
  TSqlStatement OrdersDetails_UpdateIsPrinted;
  std::unique_ptr<TSqlStatement> OrderLineKeysQ;
  std::unique_ptr<TSqlStatement> OrdersDetails_MarkLinePrinted;
  TSqlStatement ReadyToPrint_DeletePrinted;
  TSqlStatement VoidedQ;
  TSqlStatement ChangeProbeQ;
  TSqlStatement VoidOutletQ;
  TSqlStatement VoidedItemsStationsQ;
  TSqlStatement Voids_MarkNoted;
  TSqlStatement POSGeneralSettingsQ;

 private:
  TAdoConnection& FConnection;
  TLineKey FLineKey;
};
