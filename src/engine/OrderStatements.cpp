#include "engine/OrderStatements.h"

namespace {

using C = TColumnType;
using P = TParamType;

// The statements' texts, one literal per line as the point-of-sale's data contract writes them,
// so that each can be compared with it by eye. The lines go to the server joined by CR LF.
// clang-format off
const QStringList KStationsQText = {
    QStringLiteral("Select Station_ID, Station_Name"),
    QStringLiteral("From KitchenStations"),
};
const QStringList KKitchenOrdersQText = {
    QStringLiteral("Select MenusCategories.Category_Name_PL, MenusCategories.Category_Name_SL, t.Displayed_Name_PL, t.Displayed_Name_SL, t.Remarks, t.Category_ID, t.QTY"),
    QStringLiteral("From ("),
    QStringLiteral("Select Displayed_Name_PL, Displayed_Name_SL, Remarks, Max(Category_ID) Category_ID, isNull(Sum(Item_QTY), 0) as QTY"),
    QStringLiteral("From OrdersDetailsStationsView"),
    QStringLiteral("Where Master_ID = :Master_ID"),
    QStringLiteral("And Item_ID in (Select Item_ID From MenusItemsInStations Where Station_ID = :Station_ID)"),
    QStringLiteral("And isPrinted = 0"),
    QStringLiteral("Group By Displayed_Name_PL, Displayed_Name_SL, Remarks"),
    QStringLiteral(") t"),
    QStringLiteral("Left Outer Join MenusCategories On t.Category_ID = MenusCategories.Category_ID"),
    QStringLiteral("Order By MenusCategories.Display_Order, MenusCategories.Category_Name_PL, t.Displayed_Name_PL, t.Displayed_Name_SL, t.Remarks"),
};
const QStringList KOrdersMasterQText = {
    QStringLiteral("Select *"),
    QStringLiteral("From OrdersMasterView"),
    QStringLiteral("Where Customer_ID = :Customer_ID"),
    QStringLiteral("And Restaurant_ID = :Restaurant_ID"),
    QStringLiteral("And Outlet_ID = :Outlet_ID"),
    QStringLiteral("And Master_ID = :Master_ID"),
};
const QStringList KReadyToPrintQText = {
    QStringLiteral("Select *"),
    QStringLiteral("From ReadyToPrint"),
    QStringLiteral("Where Customer_ID = :Customer_ID"),
    QStringLiteral("And Restaurant_ID = :Restaurant_ID"),
    QStringLiteral("And Outlet_ID = :Outlet_ID"),
    QStringLiteral("Order By RTP_ID"),
};
// Menu items mapped to a station the kitchen does not have (read once per cycle), and the items
// of an order's unprinted lines (read only while there are such mappings).
const QStringList KDanglingStationsQText = {
    QStringLiteral("Select MIS.Item_ID, MIS.Station_ID"),
    QStringLiteral("From MenusItemsInStations MIS"),
    QStringLiteral("Where MIS.Station_ID Is Not Null"),
    QStringLiteral("And Not Exists (Select 1 From KitchenStations KS Where KS.Station_ID = MIS.Station_ID)"),
};
const QStringList KOrderItemsQText = {
    QStringLiteral("Select Item_ID, Max(Displayed_Name_PL) As Displayed_Name_PL"),
    QStringLiteral("From OrdersDetailsStationsView"),
    QStringLiteral("Where Master_ID = :Master_ID"),
    QStringLiteral("And isPrinted = 0"),
    QStringLiteral("Group By Item_ID"),
};
// An order's unprinted lines one by one, as a ticket carries them: read right before the lines are
// marked, so that a line added, edited, swapped or deleted while the tickets printed shows.
const QStringList KOrderLinesQText = {
    QStringLiteral("Select Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Item_QTY"),
    QStringLiteral("From OrdersDetailsStationsView"),
    QStringLiteral("Where Master_ID = :Master_ID"),
    QStringLiteral("And isPrinted = 0"),
};
const QStringList KOrdersDetails_UpdateIsPrintedText = {
    QStringLiteral("Update OrdersDetails"),
    QStringLiteral("Set isPrinted = 1"),
    QStringLiteral("Where Customer_ID = :Customer_ID"),
    QStringLiteral("And Restaurant_ID = :Restaurant_ID"),
    QStringLiteral("And Outlet_ID = :Outlet_ID"),
    QStringLiteral("And Master_ID = :Master_ID"),
};
const QStringList KReadyToPrint_DeletePrintedText = {
    QStringLiteral("Delete From ReadyToPrint"),
    QStringLiteral("Where Customer_ID = :Customer_ID"),
    QStringLiteral("And Restaurant_ID = :Restaurant_ID"),
    QStringLiteral("And Outlet_ID = :Outlet_ID"),
    QStringLiteral("And RTP_ID = :RTP_ID"),
};
const QStringList KVoidedQText = {
    QStringLiteral("Select AKV_ID, Void_WorkingDate, Void_DateTime, Void_By, Void_Reason, AKV.Master_ID, AKV.Master_Seq, Item_ID, Item_Name, AKV.Remarks,"),
    QStringLiteral("OM.Order_Kind_Desc, OM.Close_DateTime, OM.Order_PayOption"),
    QStringLiteral("From AfterKitchenVoids AKV"),
    QStringLiteral("Left Outer Join OrdersMasterView OM"),
    QStringLiteral("On AKV.Master_ID = OM.Master_ID"),
    QStringLiteral("Where isNoted = 0"),
};
// Asked every second between cycles: it changes whenever the outlet's queue or the unnoted voids
// change, and a cycle runs at once when it did.
const QStringList KChangeProbeQText = {
    QStringLiteral("Select Count(*) As Queued, Max(RTP_ID) As Last_Queued,"),
    QStringLiteral("(Select Count(*) From AfterKitchenVoids Where isNoted = 0) As Voids,"),
    QStringLiteral("(Select Max(AKV_ID) From AfterKitchenVoids Where isNoted = 0) As Last_Void"),
    QStringLiteral("From ReadyToPrint"),
    QStringLiteral("Where Customer_ID = :Customer_ID"),
    QStringLiteral("And Restaurant_ID = :Restaurant_ID"),
    QStringLiteral("And Outlet_ID = :Outlet_ID"),
};
// The void list names no outlet: whether a void is this outlet's is asked of each.
const QStringList KVoidOutletQText = {
    QStringLiteral("Select Count(*) As In_Outlet"),
    QStringLiteral("From AfterKitchenVoids"),
    QStringLiteral("Where Customer_ID = :Customer_ID"),
    QStringLiteral("And Restaurant_ID = :Restaurant_ID"),
    QStringLiteral("And Outlet_ID = :Outlet_ID"),
    QStringLiteral("And AKV_ID = :AKV_ID"),
};
const QStringList KVoidedItemsStationsQText = {
    QStringLiteral("Select Station_ID, Station_Name"),
    QStringLiteral("From KitchenStations"),
    QStringLiteral("Where Station_ID in (Select Station_ID From MenusItemsInStations Where Item_ID = :Item_ID)"),
};
const QStringList KVoids_MarkNotedText = {
    QStringLiteral("Update AfterKitchenVoids"),
    QStringLiteral("set isNoted = 1"),
    QStringLiteral("Where Customer_ID = :Customer_ID"),
    QStringLiteral("And Restaurant_ID = :Restaurant_ID"),
    QStringLiteral("And Outlet_ID = :Outlet_ID"),
    QStringLiteral("And AKV_ID = :AKV_ID"),
};
const QStringList KPOSGeneralSettingsQText = {
    QStringLiteral("SELECT *"),
    QStringLiteral("FROM POSGeneralSettings"),
    QStringLiteral("Where Customer_ID = :Customer_ID"),
    QStringLiteral("And Restaurant_ID = :Restaurant_ID"),
    QStringLiteral("And Outlet_ID = :Outlet_ID"),
};
// clang-format on

const QList<TParamSpec> KOutlet = {
    {QStringLiteral("Customer_ID"), P::Text},
    {QStringLiteral("Restaurant_ID"), P::Text},
    {QStringLiteral("Outlet_ID"), P::Text},
};

QList<TParamSpec> OutletAnd(const TParamSpec& last) {
  return KOutlet + QList<TParamSpec>{last};
}

const QList<TColumnSpec> KStationColumns = {
    {QStringLiteral("Station_ID"), C::BigInt},
    {QStringLiteral("Station_Name"), C::Text},
};

}  // namespace

TOrderStatements::TOrderStatements(TAdoConnection& connection)
    : StationsQ(connection, QStringLiteral("StationsQ"), KStationsQText, {}, KStationColumns),
      KitchenOrdersQ(
          connection, QStringLiteral("KitchenOrdersQ"), KKitchenOrdersQText,
          {{QStringLiteral("Master_ID"), P::BigInt}, {QStringLiteral("Station_ID"), P::BigInt}},
          {{QStringLiteral("Category_Name_PL"), C::Text},
           {QStringLiteral("Category_Name_SL"), C::Text},
           {QStringLiteral("Displayed_Name_PL"), C::Text},
           {QStringLiteral("Displayed_Name_SL"), C::Text},
           {QStringLiteral("Remarks"), C::Text},
           {QStringLiteral("Category_ID"), C::BigInt},
           {QStringLiteral("QTY"), C::Int}}),
      OrdersMasterQ(connection, QStringLiteral("OrdersMasterQ"), KOrdersMasterQText,
                    OutletAnd({QStringLiteral("Master_ID"), P::BigInt}),
                    {{QStringLiteral("Master_ID"), C::BigInt},
                     {QStringLiteral("Order_Seq"), C::Int},
                     {QStringLiteral("Order_Kind_Desc"), C::Text},
                     {QStringLiteral("Open_DateTime"), C::DateTime},
                     {QStringLiteral("Waiter_Name"), C::Text},
                     {QStringLiteral("Order_Upper_Line"), C::Text},
                     {QStringLiteral("Order_Downer_Line"), C::Text},
                     {QStringLiteral("Master_Remarks"), C::Text}}),
      ReadyToPrintQ(
          connection, QStringLiteral("ReadyToPrintQ"), KReadyToPrintQText, KOutlet,
          {{QStringLiteral("RTP_ID"), C::BigInt}, {QStringLiteral("Master_ID"), C::BigInt}}),
      DanglingStationsQ(
          connection, QStringLiteral("DanglingStationsQ"), KDanglingStationsQText, {},
          {{QStringLiteral("Item_ID"), C::Integer}, {QStringLiteral("Station_ID"), C::Integer}}),
      OrderItemsQ(connection, QStringLiteral("OrderItemsQ"), KOrderItemsQText,
                  {{QStringLiteral("Master_ID"), P::BigInt}},
                  {{QStringLiteral("Item_ID"), C::Integer},
                   {QStringLiteral("Displayed_Name_PL"), C::Text}}),
      OrderLinesQ(connection, QStringLiteral("OrderLinesQ"), KOrderLinesQText,
                  {{QStringLiteral("Master_ID"), P::BigInt}},
                  {{QStringLiteral("Item_ID"), C::Integer},
                   {QStringLiteral("Displayed_Name_PL"), C::Text},
                   {QStringLiteral("Displayed_Name_SL"), C::Text},
                   {QStringLiteral("Remarks"), C::Text},
                   {QStringLiteral("Item_QTY"), C::Int}}),
      OrdersDetails_UpdateIsPrinted(connection, QStringLiteral("OrdersDetails_UpdateIsPrinted"),
                                    KOrdersDetails_UpdateIsPrintedText,
                                    OutletAnd({QStringLiteral("Master_ID"), P::BigInt})),
      ReadyToPrint_DeletePrinted(connection, QStringLiteral("ReadyToPrint_DeletePrinted"),
                                 KReadyToPrint_DeletePrintedText,
                                 OutletAnd({QStringLiteral("RTP_ID"), P::BigInt})),
      VoidedQ(connection, QStringLiteral("VoidedQ"), KVoidedQText, {},
              {{QStringLiteral("AKV_ID"), C::BigInt},
               {QStringLiteral("Void_WorkingDate"), C::DateTime},
               {QStringLiteral("Void_DateTime"), C::DateTime},
               {QStringLiteral("Void_By"), C::Text},
               {QStringLiteral("Void_Reason"), C::Text},
               {QStringLiteral("Master_ID"), C::BigInt},
               {QStringLiteral("Item_ID"), C::BigInt},
               {QStringLiteral("Item_Name"), C::Text},
               {QStringLiteral("Remarks"), C::Text},
               {QStringLiteral("Order_Kind_Desc"), C::Text},
               {QStringLiteral("Master_Seq"), C::Int},
               {QStringLiteral("Close_DateTime"), C::DateTime},
               {QStringLiteral("Order_PayOption"), C::Text}}),
      ChangeProbeQ(connection, QStringLiteral("ChangeProbeQ"), KChangeProbeQText, KOutlet,
                   {{QStringLiteral("Queued"), C::Integer},
                    {QStringLiteral("Last_Queued"), C::BigInt},
                    {QStringLiteral("Voids"), C::Integer},
                    {QStringLiteral("Last_Void"), C::BigInt}}),
      VoidOutletQ(connection, QStringLiteral("VoidOutletQ"), KVoidOutletQText,
                  OutletAnd({QStringLiteral("AKV_ID"), P::BigInt}),
                  {{QStringLiteral("In_Outlet"), C::Integer}}),
      VoidedItemsStationsQ(connection, QStringLiteral("VoidedItemsStationsQ"),
                           KVoidedItemsStationsQText, {{QStringLiteral("Item_ID"), P::BigInt}},
                           KStationColumns),
      Voids_MarkNoted(connection, QStringLiteral("Voids_MarkNoted"), KVoids_MarkNotedText,
                      OutletAnd({QStringLiteral("AKV_ID"), P::BigInt})),
      POSGeneralSettingsQ(connection, QStringLiteral("POSGeneralSettingsQ"),
                          KPOSGeneralSettingsQText, KOutlet,
                          {{QStringLiteral("Printing_Options"), C::Text},
                           {QStringLiteral("Use_Packaging_Printer"), C::Bit},
                           {QStringLiteral("Packaging_Printer_Name"), C::Text}}),
      FConnection(connection) {}

TOrderStatements::~TOrderStatements() = default;

void TOrderStatements::UseLineKey(const TLineKey& key) {
  if (key == FLineKey && (OrderLineKeysQ || !key.Found())) return;
  FLineKey = key;
  OrderLineKeysQ.reset();
  OrdersDetails_MarkLinePrinted.reset();
  if (!key.Found()) return;
  // The key's name comes from the database's catalog (or the LineKeyColumn setting, checked
  // against it) and is quoted for the server.
  OrderLineKeysQ = std::make_unique<TSqlStatement>(
      FConnection, QStringLiteral("OrderLineKeysQ"),
      QStringList{
          QStringLiteral("Select %1 As Line_Key").arg(key.Sql),
          QStringLiteral("From OrdersDetails"), QStringLiteral("Where Customer_ID = :Customer_ID"),
          QStringLiteral("And Restaurant_ID = :Restaurant_ID"),
          QStringLiteral("And Outlet_ID = :Outlet_ID"),
          QStringLiteral("And Master_ID = :Master_ID"), QStringLiteral("And isPrinted = 0")},
      OutletAnd({QStringLiteral("Master_ID"), P::BigInt}),
      QList<TColumnSpec>{{QStringLiteral("Line_Key"), C::Integer}});
  OrdersDetails_MarkLinePrinted = std::make_unique<TSqlStatement>(
      FConnection, QStringLiteral("OrdersDetails_MarkLinePrinted"),
      QStringList{QStringLiteral("Update OrdersDetails"), QStringLiteral("Set isPrinted = 1"),
                  QStringLiteral("Where Customer_ID = :Customer_ID"),
                  QStringLiteral("And Restaurant_ID = :Restaurant_ID"),
                  QStringLiteral("And Outlet_ID = :Outlet_ID"),
                  QStringLiteral("And Master_ID = :Master_ID"),
                  QStringLiteral("And %1 = :Line_Key").arg(key.Sql)},
      KOutlet + QList<TParamSpec>{{QStringLiteral("Master_ID"), P::BigInt},
                                  {QStringLiteral("Line_Key"), P::BigInt}});
}

void TOrderStatements::BindOutlet(TSqlStatement& statement, const TOutletIdentity& outlet) {
  statement.SetText(QStringLiteral("Customer_ID"), outlet.Customer_ID);
  statement.SetText(QStringLiteral("Restaurant_ID"), outlet.Restaurant_ID);
  statement.SetText(QStringLiteral("Outlet_ID"), outlet.Outlet_ID);
}
