/*
 * Holds the fixed SQL texts the printing service issues on the point-of-sale's order tables, and
 * one table (AllSpecs) that pairs each text with its name, its parameters, the columns it uses and
 * the StatementNeed flags of the work that depends on it. TStatementSpec::Columns derives a
 * statement's typed result columns from those uses. Make looks a spec up by name and builds a
 * TSqlStatement from it, and the TOrderStatements constructor makes each fixed member that way on
 * the shared connection. UseLineKey adds the two per-line statements only once a line key is
 * known, and rebuilds them when the key changes. BindOutlet fills the three outlet parameters that
 * many of the statements filter on.
 */
#include "engine/OrderStatements.h"

#include "core/Errors.h"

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
// The inner query gathers one order's unprinted lines that the given station prepares and merges
// those with equal display names and remarks: Item_QTY is summed, with isNull giving 0 for an
// empty sum, and Max picks a single Category_ID per group. For example, two "Soup" lines with the
// same remarks and quantities 1 and 2 become one row with QTY 3. The outer left join keeps a row
// whose category has no MenusCategories row, with its category names left null.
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
// Select * returns every column of the view, but the spec below lists only the columns the
// statement reads; Master_ID alone picks the order, and the three outlet filters keep out another
// outlet's order with the same id.
const QStringList KOrdersMasterQText = {
    QStringLiteral("Select *"),
    QStringLiteral("From OrdersMasterView"),
    QStringLiteral("Where Customer_ID = :Customer_ID"),
    QStringLiteral("And Restaurant_ID = :Restaurant_ID"),
    QStringLiteral("And Outlet_ID = :Outlet_ID"),
    QStringLiteral("And Master_ID = :Master_ID"),
};
// The whole outlet queue is read in one pass, sorted by RTP_ID, so entries come back in the order
// they were queued.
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
// Grouping by Item_ID returns each unprinted item of the order once, and Max picks one name when
// lines of the same item carry different names.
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
// Marks every line of the order at once, including any line added after its tickets were read; the
// per-line statements built by UseLineKey mark line by line instead when the table has a key.
const QStringList KOrdersDetails_UpdateIsPrintedText = {
    QStringLiteral("Update OrdersDetails"),
    QStringLiteral("Set isPrinted = 1"),
    QStringLiteral("Where Customer_ID = :Customer_ID"),
    QStringLiteral("And Restaurant_ID = :Restaurant_ID"),
    QStringLiteral("And Outlet_ID = :Outlet_ID"),
    QStringLiteral("And Master_ID = :Master_ID"),
};
// Removes a single queue entry by RTP_ID, still within the outlet, so an id that belongs to
// another outlet deletes nothing.
const QStringList KReadyToPrint_DeletePrintedText = {
    QStringLiteral("Delete From ReadyToPrint"),
    QStringLiteral("Where Customer_ID = :Customer_ID"),
    QStringLiteral("And Restaurant_ID = :Restaurant_ID"),
    QStringLiteral("And Outlet_ID = :Outlet_ID"),
    QStringLiteral("And RTP_ID = :RTP_ID"),
};
// The left join keeps a void whose order the masters view does not return; Order_Kind_Desc,
// Close_DateTime and Order_PayOption are then null. Only voids not yet noted are read.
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
// The stations that prepare one voided item; because the match is made through an In subquery,
// each station is listed at most once, even when the item is mapped to it more than once.
const QStringList KVoidedItemsStationsQText = {
    QStringLiteral("Select Station_ID, Station_Name"),
    QStringLiteral("From KitchenStations"),
    QStringLiteral("Where Station_ID in (Select Station_ID From MenusItemsInStations Where Item_ID = :Item_ID)"),
};
// Sets isNoted for one void of this outlet, after which VoidedQ and ChangeProbeQ no longer count
// it.
const QStringList KVoids_MarkNotedText = {
    QStringLiteral("Update AfterKitchenVoids"),
    QStringLiteral("set isNoted = 1"),
    QStringLiteral("Where Customer_ID = :Customer_ID"),
    QStringLiteral("And Restaurant_ID = :Restaurant_ID"),
    QStringLiteral("And Outlet_ID = :Outlet_ID"),
    QStringLiteral("And AKV_ID = :AKV_ID"),
};
// The kitchen's status (TKitchenStatusQueries): the stations, and the outlet's queued orders with
// the stations that prepare their unprinted lines.
const QStringList KKitchenStationsQText = {
    QStringLiteral("Select Station_ID, Station_Name"),
    QStringLiteral("From KitchenStations"),
    QStringLiteral("Order By Station_ID"),
};
// The left joins keep a queued order that has no unprinted lines or whose items map to no station;
// such a row carries a null Station_ID. Distinct collapses the join to one row per queue entry and
// station. For example, an order with three unprinted lines, two on station 1 and one on station
// 2, yields two rows.
const QStringList KKitchenQueueQText = {
    QStringLiteral("Select Distinct RTP.RTP_ID, RTP.Master_ID, MIS.Station_ID"),
    QStringLiteral("From ReadyToPrint RTP"),
    QStringLiteral("Left Outer Join OrdersDetailsStationsView V On V.Master_ID = RTP.Master_ID"),
    QStringLiteral("And V.isPrinted = 0"),
    QStringLiteral("Left Outer Join MenusItemsInStations MIS On MIS.Item_ID = V.Item_ID"),
    QStringLiteral("Where RTP.Customer_ID = :Customer_ID"),
    QStringLiteral("And RTP.Restaurant_ID = :Restaurant_ID"),
    QStringLiteral("And RTP.Outlet_ID = :Outlet_ID"),
};
// Select * reads the outlet's whole settings row; its spec names just the three settings columns
// the service reads.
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

// Builds a parameter list with the three outlet parameters first, in the order Customer_ID,
// Restaurant_ID, Outlet_ID, followed by the one given.
QList<TParamSpec> OutletAnd(const TParamSpec& last) {
  return KOutlet + QList<TParamSpec>{last};
}

// The outlet's columns of a table, which statements filter on.
QList<TColumnUse> OutletOf(const QString& object) {
  // These uses carry no type: the statements only filter on them, so they take part in the schema
  // probe but never become result columns.
  return {{object, QStringLiteral("Customer_ID")},
          {object, QStringLiteral("Restaurant_ID")},
          {object, QStringLiteral("Outlet_ID")}};
}

// The object names the column uses refer to. The schema check probes these names, not the texts,
// so each one has to match the name the texts use for it.
const QString KStationsTable = QStringLiteral("KitchenStations");
const QString KItemsInStationsTable = QStringLiteral("MenusItemsInStations");
const QString KCategoriesTable = QStringLiteral("MenusCategories");
const QString KQueueTable = QStringLiteral("ReadyToPrint");
const QString KDetailsTable = QStringLiteral("OrdersDetails");
const QString KStationLinesView = QStringLiteral("OrdersDetailsStationsView");
const QString KMastersView = QStringLiteral("OrdersMasterView");
const QString KVoidsTable = QStringLiteral("AfterKitchenVoids");
const QString KSettingsTable = QStringLiteral("POSGeneralSettings");

// clang-format off
const QList<TStatementSpec>& AllSpecs() {
  // Built once, on the first call, as a function-local static. Each entry gives a name, a text,
  // parameters, column uses and StatementNeed flags. ChangeProbeQ's flags are 0, so a database
  // that cannot answer it costs no kind of work. KitchenStationsQ and KitchenQueueQ are listed
  // here but are not members of TOrderStatements. In each list of uses, the typed entries become
  // the result columns in list order, and the untyped ones serve only the schema check.
  static const QList<TStatementSpec> specs = {
      {QStringLiteral("StationsQ"), KStationsQText, {},
       {{KStationsTable, QStringLiteral("Station_ID"), C::BigInt},
        {KStationsTable, QStringLiteral("Station_Name"), C::Text}},
       StatementNeed::KOrders},
      {QStringLiteral("KitchenOrdersQ"), KKitchenOrdersQText,
       {{QStringLiteral("Master_ID"), P::BigInt}, {QStringLiteral("Station_ID"), P::BigInt}},
       {{KCategoriesTable, QStringLiteral("Category_Name_PL"), C::Text},
        {KCategoriesTable, QStringLiteral("Category_Name_SL"), C::Text},
        {KStationLinesView, QStringLiteral("Displayed_Name_PL"), C::Text},
        {KStationLinesView, QStringLiteral("Displayed_Name_SL"), C::Text},
        {KStationLinesView, QStringLiteral("Remarks"), C::Text},
        {KStationLinesView, QStringLiteral("Category_ID"), C::BigInt},
        {KStationLinesView, QStringLiteral("Item_QTY"), C::Int, QStringLiteral("QTY")},
        {KStationLinesView, QStringLiteral("Master_ID")},
        {KStationLinesView, QStringLiteral("Item_ID")},
        {KStationLinesView, QStringLiteral("isPrinted")},
        {KItemsInStationsTable, QStringLiteral("Item_ID")},
        {KItemsInStationsTable, QStringLiteral("Station_ID")},
        {KCategoriesTable, QStringLiteral("Category_ID")},
        {KCategoriesTable, QStringLiteral("Display_Order")}},
       StatementNeed::KOrders},
      {QStringLiteral("OrdersMasterQ"), KOrdersMasterQText,
       OutletAnd({QStringLiteral("Master_ID"), P::BigInt}),
       QList<TColumnUse>{{KMastersView, QStringLiteral("Master_ID"), C::BigInt},
                         {KMastersView, QStringLiteral("Order_Seq"), C::Int},
                         {KMastersView, QStringLiteral("Order_Kind_Desc"), C::Text},
                         {KMastersView, QStringLiteral("Open_DateTime"), C::DateTime},
                         {KMastersView, QStringLiteral("Waiter_Name"), C::Text},
                         {KMastersView, QStringLiteral("Order_Upper_Line"), C::Text},
                         {KMastersView, QStringLiteral("Order_Downer_Line"), C::Text},
                         {KMastersView, QStringLiteral("Master_Remarks"), C::Text}} +
           OutletOf(KMastersView),
       StatementNeed::KOrders},
      {QStringLiteral("ReadyToPrintQ"), KReadyToPrintQText, KOutlet,
       QList<TColumnUse>{{KQueueTable, QStringLiteral("RTP_ID"), C::BigInt},
                         {KQueueTable, QStringLiteral("Master_ID"), C::BigInt}} +
           OutletOf(KQueueTable),
       StatementNeed::KOrders},
      {QStringLiteral("DanglingStationsQ"), KDanglingStationsQText, {},
       {{KItemsInStationsTable, QStringLiteral("Item_ID"), C::Integer},
        {KItemsInStationsTable, QStringLiteral("Station_ID"), C::Integer},
        {KStationsTable, QStringLiteral("Station_ID")}},
       StatementNeed::KOrders},
      {QStringLiteral("OrderItemsQ"), KOrderItemsQText, {{QStringLiteral("Master_ID"), P::BigInt}},
       {{KStationLinesView, QStringLiteral("Item_ID"), C::Integer},
        {KStationLinesView, QStringLiteral("Displayed_Name_PL"), C::Text},
        {KStationLinesView, QStringLiteral("Master_ID")},
        {KStationLinesView, QStringLiteral("isPrinted")}},
       StatementNeed::KOrders},
      {QStringLiteral("OrderLinesQ"), KOrderLinesQText, {{QStringLiteral("Master_ID"), P::BigInt}},
       {{KStationLinesView, QStringLiteral("Item_ID"), C::Integer},
        {KStationLinesView, QStringLiteral("Displayed_Name_PL"), C::Text},
        {KStationLinesView, QStringLiteral("Displayed_Name_SL"), C::Text},
        {KStationLinesView, QStringLiteral("Remarks"), C::Text},
        {KStationLinesView, QStringLiteral("Item_QTY"), C::Int},
        {KStationLinesView, QStringLiteral("Master_ID")},
        {KStationLinesView, QStringLiteral("isPrinted")}},
       StatementNeed::KOrders},
      {QStringLiteral("OrdersDetails_UpdateIsPrinted"), KOrdersDetails_UpdateIsPrintedText,
       OutletAnd({QStringLiteral("Master_ID"), P::BigInt}),
       QList<TColumnUse>{{KDetailsTable, QStringLiteral("isPrinted")},
                         {KDetailsTable, QStringLiteral("Master_ID")}} +
           OutletOf(KDetailsTable),
       StatementNeed::KOrders},
      {QStringLiteral("ReadyToPrint_DeletePrinted"), KReadyToPrint_DeletePrintedText,
       OutletAnd({QStringLiteral("RTP_ID"), P::BigInt}),
       QList<TColumnUse>{{KQueueTable, QStringLiteral("RTP_ID")}} + OutletOf(KQueueTable),
       StatementNeed::KOrders},
      {QStringLiteral("VoidedQ"), KVoidedQText, {},
       {{KVoidsTable, QStringLiteral("AKV_ID"), C::BigInt},
        {KVoidsTable, QStringLiteral("Void_WorkingDate"), C::DateTime},
        {KVoidsTable, QStringLiteral("Void_DateTime"), C::DateTime},
        {KVoidsTable, QStringLiteral("Void_By"), C::Text},
        {KVoidsTable, QStringLiteral("Void_Reason"), C::Text},
        {KVoidsTable, QStringLiteral("Master_ID"), C::BigInt},
        {KVoidsTable, QStringLiteral("Item_ID"), C::BigInt},
        {KVoidsTable, QStringLiteral("Item_Name"), C::Text},
        {KVoidsTable, QStringLiteral("Remarks"), C::Text},
        {KMastersView, QStringLiteral("Order_Kind_Desc"), C::Text},
        {KVoidsTable, QStringLiteral("Master_Seq"), C::Int},
        {KMastersView, QStringLiteral("Close_DateTime"), C::DateTime},
        {KMastersView, QStringLiteral("Order_PayOption"), C::Text},
        {KVoidsTable, QStringLiteral("isNoted")},
        {KMastersView, QStringLiteral("Master_ID")}},
       StatementNeed::KVoids},
      // An accelerator: without it the six-tick cycle still prints everything.
      {QStringLiteral("ChangeProbeQ"), KChangeProbeQText, KOutlet,
       QList<TColumnUse>{{QString(), QStringLiteral("Queued"), C::Integer},
                         {KQueueTable, QStringLiteral("RTP_ID"), C::BigInt, QStringLiteral("Last_Queued")},
                         {QString(), QStringLiteral("Voids"), C::Integer},
                         {KVoidsTable, QStringLiteral("AKV_ID"), C::BigInt, QStringLiteral("Last_Void")},
                         {KVoidsTable, QStringLiteral("isNoted")}} +
           OutletOf(KQueueTable),
       0},
      {QStringLiteral("VoidOutletQ"), KVoidOutletQText,
       OutletAnd({QStringLiteral("AKV_ID"), P::BigInt}),
       QList<TColumnUse>{{QString(), QStringLiteral("In_Outlet"), C::Integer},
                         {KVoidsTable, QStringLiteral("AKV_ID")}} +
           OutletOf(KVoidsTable),
       StatementNeed::KVoids},
      {QStringLiteral("VoidedItemsStationsQ"), KVoidedItemsStationsQText,
       {{QStringLiteral("Item_ID"), P::BigInt}},
       {{KStationsTable, QStringLiteral("Station_ID"), C::BigInt},
        {KStationsTable, QStringLiteral("Station_Name"), C::Text},
        {KItemsInStationsTable, QStringLiteral("Station_ID")},
        {KItemsInStationsTable, QStringLiteral("Item_ID")}},
       StatementNeed::KVoids},
      {QStringLiteral("Voids_MarkNoted"), KVoids_MarkNotedText,
       OutletAnd({QStringLiteral("AKV_ID"), P::BigInt}),
       QList<TColumnUse>{{KVoidsTable, QStringLiteral("isNoted")}, {KVoidsTable, QStringLiteral("AKV_ID")}} +
           OutletOf(KVoidsTable),
       StatementNeed::KVoids},
      {QStringLiteral("POSGeneralSettingsQ"), KPOSGeneralSettingsQText, KOutlet,
       QList<TColumnUse>{{KSettingsTable, QStringLiteral("Printing_Options"), C::Text},
                         {KSettingsTable, QStringLiteral("Use_Packaging_Printer"), C::Bit},
                         {KSettingsTable, QStringLiteral("Packaging_Printer_Name"), C::Text}} +
           OutletOf(KSettingsTable),
       StatementNeed::KSettings},
      {QStringLiteral("KitchenStationsQ"), KKitchenStationsQText, {},
       {{KStationsTable, QStringLiteral("Station_ID"), C::BigInt},
        {KStationsTable, QStringLiteral("Station_Name"), C::Text}},
       StatementNeed::KStatus},
      {QStringLiteral("KitchenQueueQ"), KKitchenQueueQText, KOutlet,
       QList<TColumnUse>{{KQueueTable, QStringLiteral("RTP_ID"), C::BigInt},
                         {KQueueTable, QStringLiteral("Master_ID"), C::BigInt},
                         {KItemsInStationsTable, QStringLiteral("Station_ID"), C::Integer},
                         {KStationLinesView, QStringLiteral("Master_ID")},
                         {KStationLinesView, QStringLiteral("isPrinted")},
                         {KStationLinesView, QStringLiteral("Item_ID")},
                         {KItemsInStationsTable, QStringLiteral("Item_ID")}} +
           OutletOf(KQueueTable),
       StatementNeed::KStatus},
  };
  // A reference to the static list, valid until the program exits.
  return specs;
}
// clang-format on

}  // namespace

// Only uses that have a type are kept, named by their alias when one is set. For example,
// KitchenOrdersQ's Item_QTY use, aliased QTY, yields a QTY column of type Int, while its untyped
// Master_ID use is skipped. ChangeProbeQ's Queued, which names no table, still yields a Queued
// column, because only Column and As are consulted.
QList<TColumnSpec> TStatementSpec::Columns() const {
  QList<TColumnSpec> columns;
  for (const TColumnUse& use : Uses) {
    if (use.Type) columns.append({use.As.isEmpty() ? use.Column : use.As, *use.Type});
  }
  return columns;
}

// The same list AllSpecs builds, exposed so the schema check can probe each statement's uses.
const QList<TStatementSpec>& TOrderStatements::Specs() {
  return AllSpecs();
}

// A linear search by exact, case-sensitive name; the first spec that matches is returned, and the
// reference stays valid as long as the static list.
const TStatementSpec& TOrderStatements::Spec(const QString& name) {
  for (const TStatementSpec& spec : AllSpecs()) {
    if (spec.Name == name) return spec;
  }
  throw EInvalidOperation(QStringLiteral("No statement is named %1").arg(name));
}

// An unknown name throws from Spec before anything is built on the connection.
TSqlStatement TOrderStatements::Make(TAdoConnection& connection, const QString& name) {
  const TStatementSpec& spec = Spec(name);
  return TSqlStatement(connection, spec.Name, spec.Text, spec.Params, spec.Columns());
}

// Each fixed member is made from its spec by name, so an unknown name throws out of the
// constructor. Members are initialized in their declaration order. OrderLineKeysQ and
// OrdersDetails_MarkLinePrinted stay null, and FLineKey stays empty (Found() false), until
// UseLineKey is called.
TOrderStatements::TOrderStatements(TAdoConnection& connection)
    : StationsQ(Make(connection, QStringLiteral("StationsQ"))),
      KitchenOrdersQ(Make(connection, QStringLiteral("KitchenOrdersQ"))),
      OrdersMasterQ(Make(connection, QStringLiteral("OrdersMasterQ"))),
      ReadyToPrintQ(Make(connection, QStringLiteral("ReadyToPrintQ"))),
      DanglingStationsQ(Make(connection, QStringLiteral("DanglingStationsQ"))),
      OrderItemsQ(Make(connection, QStringLiteral("OrderItemsQ"))),
      OrderLinesQ(Make(connection, QStringLiteral("OrderLinesQ"))),
      OrdersDetails_UpdateIsPrinted(
          Make(connection, QStringLiteral("OrdersDetails_UpdateIsPrinted"))),
      ReadyToPrint_DeletePrinted(Make(connection, QStringLiteral("ReadyToPrint_DeletePrinted"))),
      VoidedQ(Make(connection, QStringLiteral("VoidedQ"))),
      ChangeProbeQ(Make(connection, QStringLiteral("ChangeProbeQ"))),
      VoidOutletQ(Make(connection, QStringLiteral("VoidOutletQ"))),
      VoidedItemsStationsQ(Make(connection, QStringLiteral("VoidedItemsStationsQ"))),
      Voids_MarkNoted(Make(connection, QStringLiteral("Voids_MarkNoted"))),
      POSGeneralSettingsQ(Make(connection, QStringLiteral("POSGeneralSettingsQ"))),
      FConnection(connection) {}

TOrderStatements::~TOrderStatements() = default;

// Returns early only when the key is unchanged and there is nothing to build: either its
// statements exist, or it names no column. An equal key that was found but whose statements are
// missing is rebuilt.
void TOrderStatements::UseLineKey(const TLineKey& key) {
  if (key == FLineKey && (OrderLineKeysQ || !key.Found())) return;
  // The key is stored first and both statements dropped before anything is built, so statements
  // made for a previous key never outlive a change of key.
  FLineKey = key;
  OrderLineKeysQ.reset();
  OrdersDetails_MarkLinePrinted.reset();
  // Without a key both pointers stay null, and an order's lines can only be marked together
  // through OrdersDetails_UpdateIsPrinted.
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
  // Keeps the outlet and Master_ID filters next to the key, so a key value taken from another
  // order or outlet matches no row. Its parameters are KOutlet followed by Master_ID and then
  // Line_Key, and the key column goes into the text in its quoted form, taken from key.Sql.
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

// Binds by name and as text, whatever the columns' own types. The statement has to declare all
// three outlet parameters, as the KOutlet and OutletAnd lists do.
void TOrderStatements::BindOutlet(TSqlStatement& statement, const TOutletIdentity& outlet) {
  statement.SetText(QStringLiteral("Customer_ID"), outlet.Customer_ID);
  statement.SetText(QStringLiteral("Restaurant_ID"), outlet.Restaurant_ID);
  statement.SetText(QStringLiteral("Outlet_ID"), outlet.Outlet_ID);
}
