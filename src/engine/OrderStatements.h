#pragma once

#include <memory>

#include "data/SqlStatement.h"
#include "engine/OrderSchema.h"

class TAdoConnection;

// The outlet identity as the settings hold it: text, bound as text.
struct TOutletIdentity {
  QString Customer_ID;
  QString Restaurant_ID;
  QString Outlet_ID;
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
