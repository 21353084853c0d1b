// Sequences a kitchen goes through, played against the built program with real databases and
// network ESC/POS printers in text mode whose paper the test reads line by line: kills during a
// rush, a terminal editing or swapping lines while their ticket prints, an order queued again,
// a printer that is down while the rest of the order prints, quantities of 0 and NULL, another
// outlet's void, a printer that jams or pauses part-way through a ticket. After each, the kitchen
// must have every dish on paper with its final content, every extra copy marked RESENT, and
// nothing left queued.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <tuple>

#include "PaperKitchen.h"

namespace {

// A line of order 1001 (the seed's first order, Order Seq 17), as a terminal inserts it into a
// table without a line key; its names as the seed's menu has them.
QString NewLineSql(int itemId, const QString& remarks, int qty) {
  static const QMap<int, std::pair<const char*, const char*>> KMenu = {
      {101, {"Mixed Grill", "مشاوي مشكلة"}}, {102, {"Chicken Shawarma", "شاورما دجاج"}}};
  const QString values = QStringLiteral("1, 1, 1, 1001, %1, '%2', '%3', '%4', 1, %5, 0")
                             .arg(itemId)
                             .arg(QLatin1String(KMenu.value(itemId).first),
                                  QString::fromUtf8(KMenu.value(itemId).second), remarks)
                             .arg(qty);
  return QStringLiteral(
             "insert into OrdersDetails (Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, "
             "Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, Item_QTY, "
             "isPrinted) values (%1);\n")
      .arg(values);
}

int CountLines(const QStringList& log, const QString& text) {
  return int(std::count(log.cbegin(), log.cend(), text));
}

}  // namespace

class TstTicketSequences : public QObject {
  Q_OBJECT

 private slots:
  // 40 orders for three stations, one printer slow; the program killed (SIGKILL) 15 to 30 times,
  // each time after it made progress: at once when a new ticket is on paper, or a few hundred
  // milliseconds after bytes reached a printer. Then it runs to its end. The seed of the kills
  // is printed; MARJOLA_SEQUENCE_SEED draws the same kills again (at moments the machine's load
  // still moves).
  void killsDuringARush_data() {
    QTest::addColumn<TKind>("kind");
    QTest::newRow("SQLite") << TKind::Sqlite;
    QTest::newRow("PostgreSQL") << TKind::Postgres;
  }
  void killsDuringARush() {
    QFETCH(TKind, kind);
    if (kind == TKind::Postgres) MARJOLA_REQUIRE_POSTGRES();
    TKitchen kitchen(kind, TSchema::Rich, false);
    kitchen.Db->Exec(RushSql(40));
    kitchen.Printer(QStringLiteral("Pastry")).SetBytesPerSecond(1500);

    bool seeded = false;
    quint32 seed = qEnvironmentVariable("MARJOLA_SEQUENCE_SEED").toUInt(&seeded);
    if (!seeded) seed = QRandomGenerator::system()->generate();
    QRandomGenerator random(seed);
    const int kills = 15 + int(random.bounded(16));
    int killed = 0;
    while (killed < kills) {
      kitchen.Start();
      const int tickets = kitchen.TicketsOnPaper();
      qint64 bytes = 0;
      for (const auto& [station, printer] : kitchen.Printers) bytes += printer->BytesReceived();
      const bool onTicket = random.bounded(2) == 0;
      const auto progressed = [&] {
        if (onTicket) return kitchen.TicketsOnPaper() > tickets;
        qint64 now = 0;
        for (const auto& [station, printer] : kitchen.Printers) now += printer->BytesReceived();
        return now > bytes;
      };
      QVERIFY2(kitchen.WaitFor([&] { return progressed() || !kitchen.Running(); }),
               qPrintable(QStringLiteral("seed %1: the program stalled").arg(seed)));
      if (!kitchen.Running()) break;
      // The moment of the kill, drawn from the seed.
      if (!onTicket) QTest::qWait(int(random.bounded(500)));
      kitchen.Kill();
      ++killed;
    }
    int runs = 0;
    while (runs < 3 && kitchen.Undone() != KDone) {
      ++runs;
      QVERIFY2(kitchen.RunToEnd(),
               qPrintable(QStringLiteral("seed %1: the last run did not end well").arg(seed)));
    }
    const QString summary = VerifyKitchen(kitchen);
    qInfo().noquote() << QStringLiteral("seed %1: %2 kills, %3 runs to the end; %4")
                             .arg(seed)
                             .arg(killed)
                             .arg(runs)
                             .arg(summary);
    if (QTest::currentTestFailed())
      qInfo().noquote() << QStringLiteral("replay with MARJOLA_SEQUENCE_SEED=%1").arg(seed);
  }

  // While the Grill's ticket of order 1001 prints on a slow printer, a terminal on its own
  // connection edits the order: with a line key it makes the Mezze Platter (Grill and Pastry) 5
  // and adds a remark; without one it swaps a line for another of the same quantity in one
  // transaction, so the count of lines and their total stay. The tickets did not carry the new
  // content: no line is marked for them, the new content prints on a ticket of its own that says
  // what changed, and then the lines are marked.
  void orderEditedWhileItsTicketPrints_data() {
    QTest::addColumn<TKind>("kind");
    QTest::addColumn<TSchema>("schema");
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("remarks");
    QTest::addColumn<int>("qty");
    QTest::newRow("quantity and remark, line key")
        << TKind::Sqlite << TSchema::Rich
        << QStringLiteral(
               "update OrdersDetails set Item_QTY = 5, Remarks = 'EXTRA SPICY' where Detail_ID = "
               "5;")
        << QStringLiteral("Mezze Platter") << QStringLiteral("EXTRA SPICY") << 5;
    QTest::newRow("line swapped, no line key")
        << TKind::Postgres << TSchema::Minimal
        << QStringLiteral(
               "delete from OrdersDetails where Master_ID = 1001 and Remarks = 'no onion';\n") +
               NewLineSql(102, QString(), 1)
        << QStringLiteral("Chicken Shawarma") << QString() << 1;
  }
  void orderEditedWhileItsTicketPrints() {
    QFETCH(TKind, kind);
    QFETCH(TSchema, schema);
    QFETCH(QString, edit);
    QFETCH(QString, name);
    QFETCH(QString, remarks);
    QFETCH(int, qty);
    if (kind == TKind::Postgres) MARJOLA_REQUIRE_POSTGRES();
    TKitchen kitchen(kind, schema);
    TFakeEscPosPrinter& grill = kitchen.Printer(QStringLiteral("Grill"));
    grill.SetBytesPerSecond(200);
    kitchen.Start();
    QVERIFY(kitchen.WaitFor([&] { return grill.BytesReceived() > 300 || !kitchen.Running(); }));
    QVERIFY2(grill.CutCount() == 0, "the Grill's first ticket ended before the terminal's edit");
    kitchen.Db->ExecAtomically(edit);
    QVERIFY(kitchen.WaitForEnd());

    const TDish dish{name, remarks, qty};
    const QString changed = QStringLiteral("CHANGED: %1 x %2%3")
                                .arg(qty)
                                .arg(name, remarks.isEmpty() ? QString() : ", " + remarks);
    const QMap<QString, QList<TPaperTicket>> paper = kitchen.Paper();
    QVERIFY(!paper.value(QStringLiteral("Grill")).isEmpty());
    QCOMPARE(paper.value(QStringLiteral("Grill")).first().OrderSeq, 17);
    int carrying = 0;
    for (const QList<TPaperTicket>& tickets : paper) {
      for (const TPaperTicket& ticket : tickets) {
        if (!ticket.Dishes.contains(dish)) continue;
        ++carrying;
        QVERIFY2(ticket.Text.contains(changed), qPrintable(ticket.Text));
      }
    }
    QVERIFY(carrying > 0);
    qInfo().noquote() << VerifyKitchen(kitchen);
  }

  // No line key: order 1001 printed in full and left the queue; a waiter adds a dish (one unlike
  // the others, or one like a dish already printed) and the terminal queues the order again
  // under the same queue number, while the program runs or before it starts again. The new dish
  // prints; the old ones do not.
  void orderQueuedAgainUnderTheSameNumber_data() {
    QTest::addColumn<QString>("remarks");
    QTest::addColumn<int>("item");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("qty");
    QTest::addColumn<bool>("restart");
    for (const bool restart : {false, true}) {
      const char* when = restart ? "before a restart" : "while it runs";
      QTest::addRow("a new dish, %s", when) << QStringLiteral("well done") << 102
                                            << QStringLiteral("Chicken Shawarma") << 2 << restart;
      QTest::addRow("a dish like one printed, %s", when)
          << QStringLiteral("no onion") << 101 << QStringLiteral("Mixed Grill") << 1 << restart;
    }
  }
  void orderQueuedAgainUnderTheSameNumber() {
    QFETCH(QString, remarks);
    QFETCH(int, item);
    QFETCH(QString, name);
    QFETCH(int, qty);
    QFETCH(bool, restart);
    MARJOLA_REQUIRE_POSTGRES();
    TKitchen kitchen(TKind::Postgres, TSchema::Minimal);
    kitchen.Start(restart);
    QVERIFY(restart ? kitchen.WaitForEnd() : kitchen.WaitUntilDone());
    QCOMPARE(kitchen.Undone(), KDone);
    const qsizetype before = kitchen.Log().size();
    kitchen.Db->ExecAtomically(
        NewLineSql(item, remarks, qty) +
        QStringLiteral("insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, "
                       "Outlet_ID) values (1, 1001, 1, 1, 1);"));
    if (restart) kitchen.Start();
    QVERIFY(kitchen.WaitUntilDone());
    QVERIFY(restart ? kitchen.WaitForEnd() : kitchen.Stop());

    const QStringList log = kitchen.Log().mid(before);
    QCOMPARE(CountLines(log, QStringLiteral("Printing Order #1001 Using Printer: Grill")), 1);
    QVERIFY2(!log.join(QLatin1Char('\n')).contains(QStringLiteral("already printed")),
             qPrintable(log.join(QLatin1Char('\n'))));
    const QList<TPaperTicket> grill = kitchen.Paper().value(QStringLiteral("Grill"));
    QVERIFY(!grill.isEmpty());
    QCOMPARE(grill.last().Dishes, (QList<TDish>{TDish{name, remarks, qty}}));
    qInfo().noquote() << VerifyKitchen(kitchen);
  }

  // The Bar's printer is down (refuses connections) while order 1001 prints on Grill and
  // Pastry. Then the terminal queues the order again under a new queue row, or saves its lines
  // again under new keys, while the program runs or before it starts again. Once the Bar's
  // printer is back, the Bar prints its ticket once; Grill and Pastry print nothing of the order
  // again, or only with the banner.
  void partlyPrintedOrderQueuedOrSavedAgain_data() {
    QTest::addColumn<TKind>("kind");
    QTest::addColumn<TSchema>("schema");
    QTest::addColumn<bool>("newKeys");
    QTest::addColumn<bool>("restart");
    for (const bool restart : {false, true}) {
      const char* when = restart ? "before a restart" : "while it runs";
      QTest::addRow("new queue row, %s", when)
          << TKind::Sqlite << TSchema::Rich << false << restart;
      QTest::addRow("new queue row, no line key, %s", when)
          << TKind::Postgres << TSchema::Minimal << false << restart;
      QTest::addRow("lines under new keys, %s", when)
          << TKind::Sqlite << TSchema::Rich << true << restart;
    }
  }
  void partlyPrintedOrderQueuedOrSavedAgain() {
    QFETCH(TKind, kind);
    QFETCH(TSchema, schema);
    QFETCH(bool, newKeys);
    QFETCH(bool, restart);
    if (kind == TKind::Postgres) MARJOLA_REQUIRE_POSTGRES();
    TKitchen kitchen(kind, schema, true, {QStringLiteral("Bar")});
    const auto barFailures = [&] {
      int failures = 0;
      for (const QString& line : kitchen.Log())
        failures += line.startsWith(QStringLiteral("Failed to print Order 1001:"));
      return failures;
    };
    const auto printed = [&](const QString& station) {
      for (const TPaperTicket& ticket : kitchen.Paper().value(station)) {
        if (ticket.OrderSeq == 17) return true;
      }
      return false;
    };
    kitchen.Start(restart);
    if (restart) {
      QVERIFY(kitchen.WaitForEnd());
    } else {
      QVERIFY(kitchen.WaitFor([&] {
        return barFailures() > 0 && printed(QStringLiteral("Grill")) &&
               printed(QStringLiteral("Pastry"));
      }));
    }
    QVERIFY(printed(QStringLiteral("Grill")) && printed(QStringLiteral("Pastry")));
    QCOMPARE(kitchen.Db
                 ->Scalar(QStringLiteral("select count(*) from ReadyToPrint where Master_ID = "
                                         "1001"))
                 .toInt(),
             1);

    if (newKeys) {
      kitchen.Db->ExecAtomically(QStringLiteral(
          "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, "
          "Master_ID, Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, "
          "Item_QTY, isPrinted) select Detail_ID + 100, Customer_ID, Restaurant_ID, Outlet_ID, "
          "Master_ID, Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, "
          "Item_QTY, isPrinted from OrdersDetails where Master_ID = 1001;\n"
          "delete from OrdersDetails where Master_ID = 1001 and Detail_ID < 100;"));
    } else {
      kitchen.Db->ExecAtomically(QStringLiteral(
          "delete from ReadyToPrint where Master_ID = 1001;\n"
          "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, Outlet_ID) "
          "values (11, 1001, 1, 1, 1);"));
    }
    if (!restart) {
      // The program takes the order as it is now while the Bar is still down.
      const int failures = barFailures();
      QVERIFY(kitchen.WaitFor([&] { return barFailures() > failures; }));
    }
    QVERIFY(kitchen.BringBack(QStringLiteral("Bar")));
    if (restart) {
      QVERIFY(kitchen.RunToEnd());
    } else {
      QVERIFY(kitchen.WaitUntilDone());
      QVERIFY(kitchen.Stop());
    }

    int barTickets = 0;
    for (const TPaperTicket& ticket : kitchen.Paper().value(QStringLiteral("Bar"))) {
      if (ticket.OrderSeq != 17) continue;
      ++barTickets;
      QVERIFY(!ticket.Resent);
    }
    QCOMPARE(barTickets, 1);
    qInfo().noquote() << VerifyKitchen(kitchen);
  }

  // Lines whose quantity is NULL or 0 are lines the kitchen's query returns: they print, as
  // quantity 0, and end marked. "Already printed" is said only of tickets that are on paper.
  void nullAndZeroQuantities_data() {
    QTest::addColumn<TKind>("kind");
    QTest::newRow("SQLite") << TKind::Sqlite;
    QTest::newRow("PostgreSQL") << TKind::Postgres;
  }
  void nullAndZeroQuantities() {
    QFETCH(TKind, kind);
    if (kind == TKind::Postgres) MARJOLA_REQUIRE_POSTGRES();
    TKitchen kitchen(kind);
    kitchen.Db->Exec(QStringLiteral(
        "insert into OrdersMaster (Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, Order_Seq, "
        "Order_Kind_Desc, Open_DateTime, Waiter_Name, Order_Upper_Line, Order_Downer_Line, "
        "Master_Remarks, Close_DateTime, Order_PayOption) values (1, 1, 1, 1004, 20, 'Dine In', "
        "'2026-12-12 19:40:00', 'Lina Aziz', 'Main Hall', 'Table 9', '', null, 'Cash');\n"
        "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, "
        "Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, Item_QTY, "
        "isPrinted) values (11, 1, 1, 1, 1004, 102, 'Chicken Shawarma', '', 'on the side', 1, "
        "null, 0);\n"
        "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, "
        "Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, Item_QTY, "
        "isPrinted) values (12, 1, 1, 1, 1004, 201, 'Lemon Mint', '', '', 2, 0, 0);\n"
        "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, Outlet_ID) "
        "values (5, 1004, 1, 1, 1);"));
    QVERIFY(kitchen.RunToEnd());
    const QStringList log = kitchen.Log();
    QCOMPARE(CountLines(log, QStringLiteral("Printing Order #1004 Using Printer: Grill")), 1);
    QCOMPARE(CountLines(log, QStringLiteral("Printing Order #1004 Using Printer: Bar")), 1);
    qInfo().noquote() << VerifyKitchen(kitchen);
  }

  // A void of another outlet in the shared database: not printed on this kitchen's printers,
  // said once in the log, left for its own outlet to note. This outlet's void prints as usual.
  void anotherOutletsVoid() {
    TKitchen kitchen(TKind::Sqlite);
    kitchen.Db->Exec(QStringLiteral(
        "insert into AfterKitchenVoids (AKV_ID, Customer_ID, Restaurant_ID, Outlet_ID, "
        "Void_WorkingDate, Void_DateTime, Void_By, Void_Reason, Master_ID, Master_Seq, Item_ID, "
        "Item_Name, Remarks, isNoted) values (2, 2, 1, 1, '2026-12-12 00:00:00', "
        "'2026-12-12 19:30:00', 'Other Manager', 'Wrong table', 2001, 5, 101, 'Mixed Grill', '', "
        "0);"));
    QVERIFY(kitchen.RunToEnd());
    QCOMPARE(
        CountLines(kitchen.Log(),
                   QStringLiteral("Void #2 belongs to another outlet; it is not printed here")),
        1);
    QStringList voids;
    const QMap<QString, QList<TPaperTicket>> paper = kitchen.Paper();
    for (auto station = paper.cbegin(); station != paper.cend(); ++station) {
      for (const TPaperTicket& ticket : station.value()) {
        if (!ticket.Void) continue;
        static const QRegularExpression KReference(QStringLiteral("Reference:\\s*(\\d+)"));
        voids << station.key() + QLatin1Char('/') + KReference.match(ticket.Text).captured(1);
      }
    }
    QCOMPARE(voids, QStringList{QStringLiteral("Bar/1001")});
    QCOMPARE(kitchen.Db
                 ->Scalar(QStringLiteral("select isNoted from AfterKitchenVoids where "
                                         "AKV_ID = 2"))
                 .toInt(),
             0);
    qInfo().noquote() << VerifyKitchen(kitchen);
  }

  // A raster printer (long tickets) that stops reading after 20 KB of every ticket (jammed), or
  // pauses there for 15 s and reads on. Jammed, the ticket is cut off: nothing of the order counts
  // as printed, the log does not say it printed, the order stays queued; once the printer reads
  // again, one whole copy comes, with the banner. Paused, one copy comes, without it. Only order
  // 1001 is queued; its Grill ticket is measured first on a printer without faults.
  void printerStopsPartWayThroughATicket_data() {
    QTest::addColumn<bool>("jammed");
    QTest::newRow("jammed after 20 KB") << true;
    QTest::newRow("pauses 15 s after 20 KB") << false;
  }
  void printerStopsPartWayThroughATicket() {
    QFETCH(bool, jammed);
    const QString grillName = QStringLiteral("Grill");
    const QString onlyOrder1001 = QStringLiteral(
        "delete from ReadyToPrint where Master_ID <> 1001;\n"
        "delete from OrdersDetails where Master_ID <> 1001;");
    const QString printing = QStringLiteral("Printing Order #1001 Using Printer: Grill");
    int plainHeight = 0;
    {
      TKitchen reference(TKind::Sqlite, TSchema::Rich, true, {}, {grillName});
      reference.Db->Exec(onlyOrder1001);
      QVERIFY(reference.RunToEnd());
      const QList<QImage> tickets = reference.Printer(grillName).Tickets();
      QCOMPARE(tickets.size(), 1);
      plainHeight = tickets.first().height();
      // Long enough that 20 KB is part of it, beyond what the line's buffers hold.
      QVERIFY(reference.Printer(grillName).BytesReceived() > 40 * 1024);
    }

    TKitchen kitchen(TKind::Sqlite, TSchema::Rich, true, {}, {grillName});
    kitchen.Db->Exec(onlyOrder1001);
    TFakeEscPosPrinter& grill = kitchen.Printer(grillName);
    if (jammed) {
      grill.StopReadingAfter(20 * 1024);
    } else {
      grill.StallOnce(20 * 1024, 15000);
    }
    kitchen.Start(false);
    if (jammed) {
      // The program waits a minute for a printer that takes nothing before it calls it jammed.
      QVERIFY(kitchen.WaitFor(
          [&] {
            return kitchen.Log()
                .join(QLatin1Char('\n'))
                .contains(QStringLiteral("Grill: stopped reading after"));
          },
          3 * KStallMs));
      QCOMPARE(grill.CutCount(), 0);
      QCOMPARE(CountLines(kitchen.Log(), printing), 0);
      QCOMPARE(kitchen.Db
                   ->Scalar(QStringLiteral("select count(*) from ReadyToPrint where Master_ID = "
                                           "1001"))
                   .toInt(),
               1);
      grill.StopReadingAfter(-1);
    }
    QVERIFY(kitchen.WaitUntilDone());
    QVERIFY(kitchen.Stop());

    const QList<QImage> tickets = grill.Tickets();
    QCOMPARE(tickets.size(), 1);
    // The banner at the top of the ticket makes it longer.
    if (jammed) {
      QVERIFY(tickets.first().height() > plainHeight);
    } else {
      QCOMPARE(tickets.first().height(), plainHeight);
    }
    QCOMPARE(CountLines(kitchen.Log(), printing), 1);
    qInfo().noquote() << QStringLiteral("Grill: one ticket %1 dots long, %2 without the banner; ")
                                 .arg(tickets.first().height())
                                 .arg(plainHeight) +
                             VerifyKitchen(kitchen);
  }
};

QTEST_GUILESS_MAIN(TstTicketSequences)
#include "tst_ticketsequences.moc"
