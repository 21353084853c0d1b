#pragma once

#include "data/SqlStatement.h"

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
// Lines are told apart by their key OrdersDetails.Detail_ID: OrderLinesQ reads the keys of an
// order's unprinted lines with the stations that prepare them, and OrdersDetails_UpdateIsPrinted
// marks one line, so that a line a terminal adds while the order prints is never marked printed
// without having been on a ticket. The queue is read in arrival order (RTP_ID).
class TOrderStatements {
 public:
  explicit TOrderStatements(TAdoConnection& connection);

  // Binds Customer_ID, Restaurant_ID and Outlet_ID as text.
  static void BindOutlet(TSqlStatement& statement, const TOutletIdentity& outlet);

  TSqlStatement StationsQ;
  TSqlStatement KitchenOrdersQ;
  TSqlStatement OrdersMasterQ;
  TSqlStatement ReadyToPrintQ;
  TSqlStatement OrderLinesQ;
  TSqlStatement OrdersDetails_UpdateIsPrinted;
  TSqlStatement ReadyToPrint_DeletePrinted;
  TSqlStatement VoidedQ;
  TSqlStatement VoidedItemsStationsQ;
  TSqlStatement Voids_MarkNoted;
  TSqlStatement POSGeneralSettingsQ;
};
