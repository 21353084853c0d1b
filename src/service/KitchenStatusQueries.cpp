#include "service/KitchenStatusQueries.h"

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
          {QStringLiteral("Select Distinct RTP.RTP_ID, RTP.Master_ID, MIS.Station_ID"),
           QStringLiteral("From ReadyToPrint RTP"),
           QStringLiteral(
               "Left Outer Join OrdersDetailsStationsView V On V.Master_ID = RTP.Master_ID"),
           QStringLiteral("And V.isPrinted = 0"),
           QStringLiteral("Left Outer Join MenusItemsInStations MIS On MIS.Item_ID = V.Item_ID"),
           QStringLiteral("Where RTP.Customer_ID = :Customer_ID"),
           QStringLiteral("And RTP.Restaurant_ID = :Restaurant_ID"),
           QStringLiteral("And RTP.Outlet_ID = :Outlet_ID")},
          {{QStringLiteral("Customer_ID"), TParamType::Text},
           {QStringLiteral("Restaurant_ID"), TParamType::Text},
           {QStringLiteral("Outlet_ID"), TParamType::Text}},
          {{QStringLiteral("RTP_ID"), TColumnType::BigInt},
           {QStringLiteral("Master_ID"), TColumnType::BigInt},
           {QStringLiteral("Station_ID"), TColumnType::Integer}}) {}
