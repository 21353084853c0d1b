/*
 * Builds the two statements the kitchen status reads on the given connection. One lists the
 * stations in Station_ID order. The other lists one outlet's orders waiting to print, with each
 * unprinted detail and the station of its item.
 */
#include "app/KitchenStatusQueries.h"

// Both joins are outer joins. An order in ReadyToPrint with no unprinted detail still gives one
// row, with a null Detail_ID and Station_ID. A detail whose item is in no station gives a null
// Station_ID. An item in two stations gives two rows.
TKitchenStatusQueries::TKitchenStatusQueries(TAdoConnection& connection)
    : KitchenStationsQ(
          connection, QStringLiteral("KitchenStationsQ"),
          {QStringLiteral("Select Station_ID, Station_Name"),
           QStringLiteral("From KitchenStations"), QStringLiteral("Order By Station_ID")},
          {},
          {{QStringLiteral("Station_ID"), TColumnType::BigInt},
           {QStringLiteral("Station_Name"), TColumnType::Text}}),
      KitchenQueueQ(
          connection, QStringLiteral("KitchenQueueQ"),
          {QStringLiteral("Select RTP.Master_ID, OD.Detail_ID, MIS.Station_ID"),
           QStringLiteral("From ReadyToPrint RTP"),
           QStringLiteral("Left Outer Join OrdersDetails OD On OD.Master_ID = RTP.Master_ID"),
           QStringLiteral("And OD.Customer_ID = RTP.Customer_ID"),
           QStringLiteral("And OD.Restaurant_ID = RTP.Restaurant_ID"),
           QStringLiteral("And OD.Outlet_ID = RTP.Outlet_ID"),
           QStringLiteral("And OD.isPrinted = 0"),
           QStringLiteral("Left Outer Join MenusItemsInStations MIS On MIS.Item_ID = OD.Item_ID"),
           QStringLiteral("Where RTP.Customer_ID = :Customer_ID"),
           QStringLiteral("And RTP.Restaurant_ID = :Restaurant_ID"),
           QStringLiteral("And RTP.Outlet_ID = :Outlet_ID")},
          {{QStringLiteral("Customer_ID"), TParamType::Text},
           {QStringLiteral("Restaurant_ID"), TParamType::Text},
           {QStringLiteral("Outlet_ID"), TParamType::Text}},
          {{QStringLiteral("Master_ID"), TColumnType::BigInt},
           {QStringLiteral("Detail_ID"), TColumnType::BigInt},
           {QStringLiteral("Station_ID"), TColumnType::BigInt}}) {}
