#pragma once

#include "data/SqlStatement.h"

class TAdoConnection;

// The two statements behind the kitchen's status: the stations, and the outlet's queued orders
// with their unprinted lines and the stations that prepare them. Both read only; they run after
// a print cycle, outside its transactions, on the shared connection.
//
// KitchenQueueQ returns one row per queue row and station that prepares an unprinted line of its
// order (outer joins, so a queued order without unprinted lines still counts as queued): RTP_ID,
// Master_ID and Station_ID, which may be NULL.
//
// Their texts and columns are the order statements' (TOrderStatements::Specs), so that the check
// of the database knows what the kitchen's status asks of it.
//
// Service thread, with the connection.
class TKitchenStatusQueries {
 public:
  explicit TKitchenStatusQueries(TAdoConnection& connection);

  TSqlStatement KitchenStationsQ;
  TSqlStatement KitchenQueueQ;
};
