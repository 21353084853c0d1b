// The planner on its own: what a station's ticket carries given today's rows and the journal's
// earlier tickets of the order on that station.
#include <QtTest>

#include "engine/TicketPlanner.h"

namespace {

using TRows = QVector<QVector<QVariant>>;
using TicketPlanner::TEarlierTicket;
using TicketPlanner::TOrderNow;

// The four columns of a station line, in the order Row fills them and Texts reads them back: index
// 0 is the name, 2 the remarks and 3 the quantity.
QList<TColumnSpec> Columns() {
  return {{QStringLiteral("Displayed_Name_PL"), TColumnType::Text},
          {QStringLiteral("Displayed_Name_SL"), TColumnType::Text},
          {QStringLiteral("Remarks"), TColumnType::Text},
          {QStringLiteral("QTY"), TColumnType::Int}};
}

// The second name is the first with " (ar)" appended, and the remarks are empty unless given.
QVector<QVariant> Row(const QString& name, int quantity, const QString& remarks = {}) {
  return {name, name + QStringLiteral(" (ar)"), remarks, quantity};
}

// Builds the JSON form an earlier ticket keeps in Lines by loading the rows into a data set named
// repDS_KitchenOrders over Columns().
QJsonObject LinesOf(const TRows& rows) {
  TTicketDataSet lines(QStringLiteral("repDS_KitchenOrders"));
  lines.Assign(Columns(), rows);
  return lines.ToJson();
}

// Rows as "name xQTY [remarks]" for comparing.
QStringList Texts(const TRows& rows) {
  QStringList texts;
  for (const QVector<QVariant>& row : rows) {
    QString text = row[0].toString() + QStringLiteral(" x") + row[3].toString();
    // Remarks are appended only when non-empty, so a line without them reads "Fries x1" with no
    // brackets.
    if (!row[2].toString().isEmpty()) text += QStringLiteral(" [") + row[2].toString() + ']';
    texts << text;
  }
  return texts;
}

}  // namespace

// These declarations let the QTest data columns and QFETCH carry the row table and the list of
// earlier tickets.
Q_DECLARE_METATYPE(TRows)
Q_DECLARE_METATYPE(QList<TEarlierTicket>)

class TstTicketPlanner : public QObject {
  Q_OBJECT

 private slots:
  // Each row gives today's lines, the journal's earlier tickets, whether the order is keyed, the
  // texts expected to print, the ids of tickets to resend, and whether a banner is shown and the
  // ticket is held.
  void plansWhatIsLeftAndWhatGoesAgain_data() {
    QTest::addColumn<TRows>("now");
    QTest::addColumn<QList<TEarlierTicket>>("earlier");
    QTest::addColumn<bool>("keyed");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QList<qint64>>("resends");
    QTest::addColumn<bool>("banner");
    QTest::addColumn<bool>("held");

    // The two Burger lines differ only by their remarks, so a match has to weigh the remarks as
    // well as the name.
    const TRows order = {Row("Burger", 2), Row("Burger", 1, "no onion"), Row("Fries", 1)};
    // Keys 1 to 3 are the order's unprinted lines; queue row 10 is queued.
    const auto printed = [](qint64 id, const TRows& rows, QList<qint64> keys = {1, 2, 3},
                            qint64 queue = 10) {
      // Confirmed, Marked and Held keep their defaults here, so this is a confirmed ticket; cases
      // pass other keys or another queue row to put its standing in doubt.
      return TEarlierTicket{
          .Id = id, .LineKeys = std::move(keys), .QueueKey = queue, .Lines = LinesOf(rows)};
    };
    const auto marked = [](qint64 id, const TRows& rows) {
      return TEarlierTicket{
          .Id = id, .LineKeys = {1, 2, 3}, .QueueKey = 10, .Marked = true, .Lines = LinesOf(rows)};
    };
    const auto markingUnknown = [](qint64 id, const TRows& rows) {
      return TEarlierTicket{.Id = id,
                            .LineKeys = {1, 2, 3},
                            .QueueKey = 10,
                            .MarkingUnknown = true,
                            .Lines = LinesOf(rows)};
    };
    // Confirmed is false; the optional held flag sets Held for the case where the ticket waits for
    // its printer.
    const auto unconfirmed = [](qint64 id, const TRows& rows, QList<qint64> keys = {1, 2, 3},
                                bool held = false) {
      return TEarlierTicket{.Id = id,
                            .Confirmed = false,
                            .LineKeys = std::move(keys),
                            .QueueKey = 10,
                            .Held = held,
                            .Lines = LinesOf(rows)};
    };
    // The full order, expected whenever no earlier ticket accounts for any of it.
    const QStringList all = {"Burger x2", "Burger x1 [no onion]", "Fries x1"};
    QTest::newRow("nothing earlier")
        << order << QList<TEarlierTicket>{} << true << all << QList<qint64>{} << false << false;
    QTest::newRow("printed in full") << order << QList<TEarlierTicket>{printed(1, order)} << true
                                     << QStringList{} << QList<qint64>{} << false << false;
    // Fries is now 2 and the earlier ticket printed 1, so only "Fries x1" is left. "BURGER" and
    // "burger"/"No Onion" still account for both Burger lines.
    QTest::newRow("a line added since, matched by name whatever its case")
        << TRows{Row("Burger", 2), Row("Burger", 1, "no onion"), Row("Fries", 2)}
        << QList<TEarlierTicket>{printed(
               1, {Row("BURGER", 2), Row("burger", 1, "No Onion"), Row("fries", 1)})}
        << true << QStringList{"Fries x1"} << QList<qint64>{} << false << false;
    QTest::newRow("a ticket whose order was marked since stands for nothing")
        << order << QList<TEarlierTicket>{marked(1, order)} << true << all << QList<qint64>{}
        << false << false;
    // Keys 7 and 8 are not among the order's unprinted keys 1 to 3, so the earlier ticket cannot
    // vouch for these lines: all of them print, under the banner.
    QTest::newRow("lines saved again under new keys print again, flagged")
        << order << QList<TEarlierTicket>{printed(1, order, {7, 8})} << true << all
        << QList<qint64>{} << true << false;
    QTest::newRow("a ticket whose marking was cut short matches by content only")
        << order << QList<TEarlierTicket>{markingUnknown(1, order)} << true << all
        << QList<qint64>{} << true << false;
    // The banner is false here because Salad matches nothing on the doubtful ticket; only content
    // that matches one brings the flag.
    QTest::newRow("new lines unlike a ticket of uncertain standing print plainly")
        << TRows{Row("Salad", 1)} << QList<TEarlierTicket>{printed(1, order, {7, 8})} << true
        << QStringList{"Salad x1"} << QList<qint64>{} << false << false;
    // Not keyed and without line keys, the ticket rests on queue row 10, which is in QueuedRows,
    // so nothing prints.
    QTest::newRow("without a line key a ticket stands while its queue row is queued")
        << order << QList<TEarlierTicket>{printed(1, order, {}, 10)} << false << QStringList{}
        << QList<qint64>{} << false << false;
    // Queue row 9 is not in QueuedRows {10}, so the order counts as queued again: everything
    // prints, flagged.
    QTest::newRow("without a line key an order queued again under a new row prints flagged")
        << order << QList<TEarlierTicket>{printed(1, order, {}, 9)} << false << all
        << QList<qint64>{} << true << false;
    QTest::newRow("an unconfirmed ticket goes again, flagged")
        << order << QList<TEarlierTicket>{unconfirmed(4, order)} << true << all << QList<qint64>{4}
        << false << false;
    QTest::newRow("an unconfirmed ticket whose lines were saved again goes again, flagged")
        << order << QList<TEarlierTicket>{unconfirmed(4, order, {7})} << true << all
        << QList<qint64>{4} << false << false;
    // Ticket 5 is a confirmed copy of ticket 4's content, so 4 needs no resend and nothing prints.
    QTest::newRow("an unconfirmed ticket settled by a confirmed copy goes no more")
        << order << QList<TEarlierTicket>{unconfirmed(4, order), printed(5, order)} << true
        << QStringList{} << QList<qint64>{} << false << false;
    // Ticket 1 covers both Burger lines and unconfirmed ticket 4 holds only Fries, so Fries x1
    // goes again as a resend of 4.
    QTest::newRow("only the unconfirmed part goes again")
        << order
        << QList<TEarlierTicket>{printed(1, {Row("Burger", 2), Row("Burger", 1, "no onion")}),
                                 unconfirmed(4, {Row("Fries", 1)})}
        << true << QStringList{"Fries x1"} << QList<qint64>{4} << false << false;
    // Ticket 4's Burger x2 is already covered by confirmed ticket 1, so 4 is not resent. Fries x1
    // prints as a new line.
    QTest::newRow("an unconfirmed ticket of other lines flags nothing")
        << order
        << QList<TEarlierTicket>{printed(1, {Row("Burger", 2), Row("Burger", 1, "no onion")}),
                                 unconfirmed(4, {Row("Burger", 2)})}
        << true << QStringList{"Fries x1"} << QList<qint64>{} << false << false;
    // The database sums a NULL quantity to 0 and returns the row: it prints as it is.
    QTest::newRow("a line of quantity 0 prints")
        << TRows{Row("Water", 0), Row("Fries", 1)} << QList<TEarlierTicket>{} << true
        << QStringList{"Water x0", "Fries x1"} << QList<qint64>{} << false << false;
    // Water x0 matches the earlier Water x0 and is left out; only Fries x1 remains.
    QTest::newRow("a line of quantity 0 printed already does not print again")
        << TRows{Row("Water", 0), Row("Fries", 1)}
        << QList<TEarlierTicket>{printed(1, {Row("Water", 0)})} << true << QStringList{"Fries x1"}
        << QList<qint64>{} << false << false;
    QTest::newRow("a ticket a print server did not confirm twice waits for the printer")
        << order << QList<TEarlierTicket>{unconfirmed(4, order, {1, 2, 3}, true)} << true << all
        << QList<qint64>{4} << false << true;
  }
  // The order is fixed as unprinted keys 1 to 3 and queued row 10, the same defaults the ticket
  // helpers use; only Keyed comes from the row.
  void plansWhatIsLeftAndWhatGoesAgain() {
    QFETCH(TRows, now);
    QFETCH(QList<TEarlierTicket>, earlier);
    QFETCH(bool, keyed);
    QFETCH(QStringList, expected);
    QFETCH(QList<qint64>, resends);
    QFETCH(bool, banner);
    QFETCH(bool, held);
    TOrderNow order;
    order.Keyed = keyed;
    order.UnprintedKeys = {1, 2, 3};
    order.QueuedRows = {10};
    const TicketPlanner::TStationTicket ticket =
        TicketPlanner::PlanStation(Columns(), now, earlier, order);
    QCOMPARE(Texts(ticket.Rows), expected);
    QCOMPARE(ticket.Resends, resends);
    QCOMPARE(ticket.Banner, banner);
    QCOMPARE(ticket.Held, held);
  }
};

QTEST_APPLESS_MAIN(TstTicketPlanner)
#include "tst_ticketplanner.moc"
