#pragma once

// A kitchen the built program prints for: a database, the program's folders and settings, and a
// network ESC/POS printer per station whose paper is read back line by line, dish by dish; and
// the check of what a kitchen needs once the program has run: every dish on paper with its final
// content, every extra copy marked RESENT, nothing left queued.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <tuple>

#include "HeadlessProgram.h"
#include "support/FakeEscPosPrinter.h"
#include "support/TestDatabase.h"

namespace {

using TKind = TTestDatabase::TKind;
using TSchema = TTestDatabase::TSchema;

const QStringList KStations = {QStringLiteral("Grill"), QStringLiteral("Bar"),
                               QStringLiteral("Pastry")};
const QString KBanner = QStringLiteral("RESENT - an earlier copy may be incomplete");
// How long the program may show no sign of life (no byte at a printer, no log line) before a
// wait gives up: generous, since the tests share a loaded machine with sanitizer builds.
constexpr qint64 KStallMs = 60000;
const QString KDone = QStringLiteral("0 queued, 0 lines unprinted, 0 voids unnoted");

// A dish as a kitchen ticket lists it: the station's lines of one item and remark, their
// quantities summed.
struct TDish {
  QString Name;
  QString Remarks;
  int Qty = 0;
  bool operator==(const TDish&) const = default;
  // What tells it from the order's other dishes.
  QString Content() const {
    return Remarks.isEmpty() ? Name : QStringLiteral("%1 (%2)").arg(Name, Remarks);
  }
  QString Text() const { return QStringLiteral("%1 x %2").arg(Qty).arg(Content()); }
};

// A ticket that reached its cut, as the kitchen reads it.
struct TPaperTicket {
  int OrderSeq = -1;  // -1: not an order's ticket
  bool Void = false;
  bool Resent = false;
  QList<TDish> Dishes;
  QString Text;
};

TPaperTicket ReadTicket(const TFakeEscPosPrinter::TTextTicket& printed) {
  static const QRegularExpression KSeq(QStringLiteral("Order Seq:\\s*(\\d+)"));
  static const QRegularExpression KRule(QStringLiteral("^\\s*-{10,}\\s*$"));
  static const QRegularExpression KFooter(QStringLiteral("^\\s*\\d\\d/\\d\\d/\\d{4}\\b"));
  static const QRegularExpression KNameAndQty(QStringLiteral("^(.*\\S)\\s+(\\d+)\\s*$"));
  // The Arabic names print as "?" in the printer's default code page.
  static const QRegularExpression KSecondLanguage(QStringLiteral("^[?\\s]*$"));
  TPaperTicket ticket;
  QStringList lines;
  for (const TFakeEscPosPrinter::TPrintedLine& line : printed.Lines) lines << line.Text;
  // The banner wraps on the printer's columns.
  ticket.Text = lines.join(QLatin1Char(' ')).simplified();
  ticket.Resent = ticket.Text.contains(KBanner);
  ticket.Void = ticket.Text.contains(QStringLiteral("VOID ITEM"));
  if (const QRegularExpressionMatch seq = KSeq.match(ticket.Text); seq.hasMatch())
    ticket.OrderSeq = seq.captured(1).toInt();
  if (ticket.OrderSeq < 0) return ticket;

  // The item rows lie between the column titles and the footer, each ended by a rule: the name
  // and quantity, the name in the second language, then the remarks.
  qsizetype at = 0;
  while (at < lines.size() && !lines[at].startsWith(QStringLiteral("Item Name"))) ++at;
  at += 2;
  QStringList block;
  for (; at < lines.size() && !KFooter.match(lines[at]).hasMatch(); ++at) {
    if (!KRule.match(lines[at]).hasMatch()) {
      block << lines[at];
      continue;
    }
    if (block.isEmpty()) continue;
    TDish dish;
    const QRegularExpressionMatch first = KNameAndQty.match(block.takeFirst());
    dish.Name = first.hasMatch() ? first.captured(1).trimmed() : QStringLiteral("<unreadable>");
    dish.Qty = first.hasMatch() ? first.captured(2).toInt() : -1;
    QStringList remarks;
    for (const QString& line : std::as_const(block)) {
      if (!KSecondLanguage.match(line).hasMatch()) remarks << line;
    }
    dish.Remarks = remarks.join(QLatin1Char(' ')).simplified();
    ticket.Dishes << dish;
    block.clear();
  }
  return ticket;
}

// A port on the loopback network that refuses connections (bound, never listening), kept so
// that the printer can come back on it.
class TDownPort {
 public:
  TDownPort() {
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(where);
    if (FSocket >= 0 && ::bind(FSocket, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0 &&
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&where), &length) == 0) {
      FPort = ntohs(where.sin_port);
    }
  }
  ~TDownPort() {
    if (FSocket >= 0) ::close(FSocket);
  }
  TDownPort(const TDownPort&) = delete;
  TDownPort& operator=(const TDownPort&) = delete;
  quint16 Port() const { return FPort; }

 private:
  int FSocket = -1;
  quint16 FPort = 0;
};

// One kitchen: a database, the program's folders and settings, and a network printer per
// station (or a port that refuses, for a printer that is down).
class TKitchen {
 public:
  // The printers of `down` refuse connections until they are brought back; those of `raster`
  // print images (the default mode, long tickets), the others text that the test reads.
  TKitchen(TKind kind, TSchema schema = TSchema::Rich, bool withSeed = true,
           const QStringList& down = {}, const QStringList& raster = {})
      : Db(TTestDatabase::Create(kind, withSeed, schema)),
        // Should the database stop answering, the search for it stays on the loopback network.
        Program(Db->Target(), QStringLiteral("DiscoverySubnets=127.0.0.250/32")),
        Raster(raster) {
    QString lines = QStringLiteral(
        "\n[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Printers]\n");
    for (const QString& station : KStations) {
      quint16 port = 0;
      if (down.contains(station)) {
        port = (FDown[station] = std::make_unique<TDownPort>())->Port();
      } else {
        auto& printer = Printers[station] = std::make_unique<TFakeEscPosPrinter>();
        printer->Listen();
        port = printer->Port();
      }
      lines += QStringLiteral("%1=escpos://127.0.0.1:%2%3\n")
                   .arg(station)
                   .arg(port)
                   .arg(raster.contains(station) ? QString() : QStringLiteral("?mode=text"));
    }
    QFile settings(Program.SettingsFile());
    if (settings.open(QIODevice::Append)) settings.write(lines.toUtf8());
  }

  ~TKitchen() {
    if (Running()) Kill();
  }
  TKitchen(const TKitchen&) = delete;
  TKitchen& operator=(const TKitchen&) = delete;

  TFakeEscPosPrinter& Printer(const QString& station) { return *Printers.at(station); }

  // The printer of a station that was down takes connections again, on the same port.
  bool BringBack(const QString& station) {
    const auto down = FDown.find(station);
    if (down == FDown.end()) return false;
    const quint16 port = down->second->Port();
    FDown.erase(down);
    auto& printer = Printers[station] = std::make_unique<TFakeEscPosPrinter>();
    return printer->Listen(QStringLiteral("127.0.0.1"), port);
  }

  // Starts the program; unless it is to keep running, it ends by itself after a cycle that
  // changed nothing.
  void Start(bool exitWhenIdle = true) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MARJOLA_SETTINGS_FILE"), Program.SettingsFile());
    environment.insert(QStringLiteral("MARJOLA_LOG_DIR"), Program.LogFolder());
    environment.insert(QStringLiteral("MARJOLA_STATE_DIR"), Program.StateFolder());
    environment.insert(QStringLiteral("MARJOLA_CONTROL_SOCKET"), Program.ControlSocket());
    Process.setProcessEnvironment(environment);
    // The log is in its folder; the echo on the terminal would drown the test's own lines.
    Process.setProcessChannelMode(QProcess::MergedChannels);
    Process.setStandardOutputFile(QProcess::nullDevice());
    Process.start(
        QCoreApplication::applicationDirPath() + QStringLiteral("/marjola-printing-server"),
        QStringList{QStringLiteral("--headless"), QStringLiteral("--tick-ms"),
                    QStringLiteral("20")} +
            (exitWhenIdle ? QStringList{QStringLiteral("--exit-when-idle")} : QStringList{}));
    Process.waitForStarted();
  }
  bool Running() const { return Process.state() != QProcess::NotRunning; }
  // SIGKILL, as a power cut.
  void Kill() {
    Process.kill();
    Process.waitForFinished();
  }

  // Something that moves while the program works: bytes at the printers, lines in the log.
  qint64 Progress() const {
    qint64 progress = 0;
    for (const auto& [station, printer] : Printers)
      progress += printer->BytesReceived() + printer->CutCount();
    const QDir logs(Program.LogFolder());
    for (const QFileInfo& file : logs.entryInfoList(QDir::Files)) progress += file.size();
    return progress;
  }

  // Waits until `done`, for as long as the program makes progress; false once it has shown no
  // sign of life for `stallMs`.
  bool WaitFor(const std::function<bool()>& done, qint64 stallMs = KStallMs) {
    QElapsedTimer quiet;
    quiet.start();
    qint64 last = Progress();
    while (!done()) {
      if (quiet.elapsed() > stallMs) return false;
      // Not too often: the database is asked, and the program is to get on with its work.
      QTest::qWait(50);
      if (const qint64 now = Progress(); now != last) {
        last = now;
        quiet.restart();
      }
    }
    return true;
  }

  // Waits for the running program to end by itself; true when it ended normally.
  bool WaitForEnd() {
    if (!WaitFor([this] { return !Running(); })) {
      Kill();
      return false;
    }
    return Process.exitStatus() == QProcess::NormalExit && Process.exitCode() == 0;
  }
  bool RunToEnd() {
    Start();
    return WaitForEnd();
  }
  // SIGTERM, as the operator's Stop; true when the program ended normally.
  bool Stop() {
    Process.terminate();
    return WaitForEnd();
  }
  bool WaitUntilDone() {
    return WaitFor([this] { return Undone() == KDone; });
  }

  int TicketsOnPaper() const {
    int tickets = 0;
    for (const auto& [station, printer] : Printers) tickets += printer->CutCount();
    return tickets;
  }

  // The text stations' tickets.
  QMap<QString, QList<TPaperTicket>> Paper() const {
    QMap<QString, QList<TPaperTicket>> paper;
    for (const auto& [station, printer] : Printers) {
      if (Raster.contains(station)) continue;
      for (const TFakeEscPosPrinter::TTextTicket& ticket : printer->TextTickets())
        paper[station] << ReadTicket(ticket);
    }
    return paper;
  }

  QStringList Log() const { return Program.LogLines(); }

  // What is left undone for this outlet: queue rows, unprinted lines, unnoted voids.
  QString Undone() const {
    const QString outlet =
        QStringLiteral("Customer_ID = 1 and Restaurant_ID = 1 and Outlet_ID = 1");
    return QStringLiteral("%1 queued, %2 lines unprinted, %3 voids unnoted")
        .arg(
            Db->Scalar(QStringLiteral("select count(*) from ReadyToPrint where ") + outlet).toInt())
        .arg(Db->Scalar(QStringLiteral("select count(*) from OrdersDetails where isPrinted = 0 "
                                       "and ") +
                        outlet)
                 .toInt())
        .arg(Db->Scalar(QStringLiteral("select count(*) from AfterKitchenVoids where isNoted = 0 "
                                       "and ") +
                        outlet)
                 .toInt());
  }

  std::unique_ptr<TTestDatabase> Db;
  THeadlessProgram Program;
  const QStringList Raster;
  std::map<QString, std::unique_ptr<TFakeEscPosPrinter>> Printers;
  QProcess Process;

 private:
  std::map<QString, std::unique_ptr<TDownPort>> FDown;
};

QString PaperOf(const QList<TPaperTicket>& tickets, int orderSeq) {
  QStringList text;
  for (const TPaperTicket& ticket : tickets) {
    if (ticket.OrderSeq != orderSeq) continue;
    QStringList dishes;
    for (const TDish& dish : ticket.Dishes) dishes << dish.Text();
    text << (ticket.Resent ? QStringLiteral("[RESENT: ") : QStringLiteral("[")) +
                dishes.join(QStringLiteral(", ")) + QLatin1Char(']');
  }
  return text.isEmpty() ? QStringLiteral("nothing") : text.join(QLatin1Char(' '));
}

// What a kitchen needs once the program has run to its end: nothing left queued or unmarked;
// every dish of every order on its station's paper with the content the database holds now; a
// dish on more than one ticket only with the RESENT banner; the log speaks only of tickets that
// are on paper, and never of one counted printed without its printer's word (these printers
// always answer). `moreLog`: the log of another program that printed for the kitchen too.
// Answers a summary for the test's output.
QString VerifyKitchen(const TKitchen& kitchen, const QStringList& moreLog = {}) {
  [&] { QCOMPARE(kitchen.Undone(), KDone); }();
  if (QTest::currentTestFailed()) return {};
  const QMap<QString, QList<TPaperTicket>> paper = kitchen.Paper();
  QHash<qint64, int> seqOf;
  for (const QVariantList& row :
       kitchen.Db->Rows(QStringLiteral("select Master_ID, Order_Seq from OrdersMaster")))
    seqOf.insert(row[0].toLongLong(), row[1].toInt());

  // Per station, order and dish (name and remarks): the portions and lines the database holds,
  // and the portions and tickets on paper, all and those without the banner. Lines of one
  // content print as one row with their quantities summed, and a line a waiter adds later prints
  // on a ticket of its own, so portions are compared rather than rows.
  struct TTally {
    int Portions = 0;
    int Count = 0;  // lines in the database, tickets on paper
    int Largest = 0;
  };
  // Station, order (its Order Seq), dish content.
  using TKey = std::tuple<QString, int, QString>;
  const auto describe = [](const TKey& key) {
    return QStringLiteral("%1 of order %2 on %3")
        .arg(std::get<2>(key))
        .arg(std::get<1>(key))
        .arg(std::get<0>(key));
  };
  std::map<TKey, TTally> database, onPaper, plain;
  const QList<QVariantList> dishes = kitchen.Db->Rows(QStringLiteral(
      "select d.Master_ID, s.Station_Name, d.Displayed_Name_PL, coalesce(d.Remarks, ''), "
      "sum(coalesce(d.Item_QTY, 0)), count(*)\n"
      "from OrdersDetails d\n"
      "join MenusItemsInStations i on i.Item_ID = d.Item_ID\n"
      "join KitchenStations s on s.Station_ID = i.Station_ID\n"
      "where d.Customer_ID = 1 and d.Restaurant_ID = 1 and d.Outlet_ID = 1\n"
      "group by d.Master_ID, s.Station_Name, d.Displayed_Name_PL, coalesce(d.Remarks, '')"));
  for (const QVariantList& row : dishes) {
    if (kitchen.Raster.contains(row[1].toString())) continue;
    TTally& tally = database[{row[1].toString(), seqOf.value(row[0].toLongLong()),
                              TDish{row[2].toString(), row[3].toString()}.Content()}];
    tally.Portions = row[4].toInt();
    tally.Count = row[5].toInt();
  }
  int tickets = 0;
  int resent = 0;
  for (auto station = paper.cbegin(); station != paper.cend(); ++station) {
    for (const TPaperTicket& ticket : station.value()) {
      ++tickets;
      resent += ticket.Resent;
      for (const TDish& dish : ticket.Dishes) {
        const TKey key{station.key(), ticket.OrderSeq, dish.Content()};
        for (TTally* tally : {&onPaper[key], ticket.Resent ? nullptr : &plain[key]}) {
          if (!tally) continue;
          tally->Portions += dish.Qty;
          ++tally->Count;
          tally->Largest = std::max(tally->Largest, dish.Qty);
        }
      }
    }
  }

  // Every dish is on paper, as many portions as the database holds.
  QStringList missing;
  for (const auto& [key, held] : database) {
    const TTally printed = onPaper.contains(key) ? onPaper.at(key) : TTally{};
    if (printed.Count > 0 && printed.Portions >= held.Portions) continue;
    missing << QStringLiteral("%1 x %2 (its paper: %3)")
                   .arg(held.Portions)
                   .arg(describe(key), PaperOf(paper.value(std::get<0>(key)), std::get<1>(key)));
  }
  [&] { QVERIFY2(missing.isEmpty(), qPrintable("Not on paper: " + missing.join("; "))); }();
  if (QTest::currentTestFailed()) return {};

  // Without the banner, no more tickets than lines and no more portions than the database
  // holds, except for one ticket of a content that has changed since.
  QStringList unflagged;
  for (const auto& [key, printed] : plain) {
    const TTally held = database.contains(key) ? database.at(key) : TTally{};
    if (printed.Count <= std::max(1, held.Count) &&
        printed.Portions <= std::max(held.Portions, printed.Largest))
      continue;
    unflagged << QStringLiteral("%1: %2 tickets, %3 portions; the database: %4 lines, %5 portions")
                     .arg(describe(key))
                     .arg(printed.Count)
                     .arg(printed.Portions)
                     .arg(held.Count)
                     .arg(held.Portions);
  }
  [&] {
    QVERIFY2(unflagged.isEmpty(),
             qPrintable("On paper again without the banner: " + unflagged.join("; ")));
  }();
  if (QTest::currentTestFailed()) return {};

  // The log speaks of a text station's ticket of an order only when one is on paper:
  // "Printing Order" once for each at most, "already printed" after one.
  static const QRegularExpression KPrinting(
      QStringLiteral("^Printing Order #(\\d+) Using Printer: (.*)$"));
  static const QRegularExpression KAlready(
      QStringLiteral("^Order #(\\d+) already printed on (.*)$"));
  const auto ticketsOf = [&](const QString& station, qint64 masterId) {
    const int seq = seqOf.value(masterId);
    return int(std::count_if(paper.value(station).cbegin(), paper.value(station).cend(),
                             [seq](const TPaperTicket& ticket) { return ticket.OrderSeq == seq; }));
  };
  std::map<std::pair<QString, qint64>, int> printing;
  QStringList wrong;
  for (const QString& line : kitchen.Log() + moreLog) {
    if (line.contains(QStringLiteral("not confirmed")) ||
        line.contains(QStringLiteral("counts as printed")))
      wrong << line;
    QRegularExpressionMatch match = KPrinting.match(line);
    if (match.hasMatch() && !kitchen.Raster.contains(match.captured(2)))
      ++printing[{match.captured(2), match.captured(1).toLongLong()}];
    match = KAlready.match(line);
    if (match.hasMatch() && !kitchen.Raster.contains(match.captured(2)) &&
        ticketsOf(match.captured(2), match.captured(1).toLongLong()) == 0)
      wrong << line + QStringLiteral(" (no such ticket on paper)");
  }
  for (const auto& [ticket, said] : printing) {
    const int onPaper = ticketsOf(ticket.first, ticket.second);
    if (said <= onPaper) continue;
    wrong << QStringLiteral("Printing Order #%1 Using Printer: %2 said %3 times, %4 on paper")
                 .arg(ticket.second)
                 .arg(ticket.first)
                 .arg(said)
                 .arg(onPaper);
  }
  [&] { QVERIFY2(wrong.isEmpty(), qPrintable("In the log: " + wrong.join("; "))); }();
  return QStringLiteral("%1 tickets on paper, %2 of them RESENT").arg(tickets).arg(resent);
}

// A lunch rush for three stations: `orders` orders, each with lines for every station; no two
// lines of an order on one station look alike, so each dish can be found on paper.
QString RushSql(int orders) {
  QString sql = QStringLiteral(
      "insert into KitchenStations (Station_ID, Station_Name) values (1, 'Grill');\n"
      "insert into KitchenStations (Station_ID, Station_Name) values (2, 'Bar');\n"
      "insert into KitchenStations (Station_ID, Station_Name) values (3, 'Pastry');\n"
      "insert into MenusCategories (Category_ID, Category_Name_PL, Category_Name_SL, "
      "Display_Order) values (1, 'Mains', 'Mains', 1);\n"
      "insert into MenusCategories (Category_ID, Category_Name_PL, Category_Name_SL, "
      "Display_Order) values (2, 'Drinks', 'Drinks', 2);\n"
      "insert into MenusCategories (Category_ID, Category_Name_PL, Category_Name_SL, "
      "Display_Order) values (3, 'Desserts', 'Desserts', 3);\n"
      "insert into MenusItemsInStations (Item_ID, Station_ID) values (101, 1);\n"
      "insert into MenusItemsInStations (Item_ID, Station_ID) values (102, 1);\n"
      "insert into MenusItemsInStations (Item_ID, Station_ID) values (150, 1);\n"
      "insert into MenusItemsInStations (Item_ID, Station_ID) values (150, 3);\n"
      "insert into MenusItemsInStations (Item_ID, Station_ID) values (201, 2);\n"
      "insert into MenusItemsInStations (Item_ID, Station_ID) values (202, 2);\n"
      "insert into MenusItemsInStations (Item_ID, Station_ID) values (301, 3);\n"
      "insert into POSGeneralSettings (Customer_ID, Restaurant_ID, Outlet_ID, Printing_Options, "
      "Use_Packaging_Printer, Packaging_Printer_Name) values (1, 1, 1, 'Print', 0, '');\n");
  struct TItem {
    int Id;
    int Category;
    const char* Name;
    const char* Arabic;
  };
  const TItem grill{101, 1, "Mixed Grill", "مشاوي مشكلة"};
  const TItem shawarma{102, 1, "Chicken Shawarma", "شاورما دجاج"};
  const TItem mezze{150, 1, "Mezze Platter", "صحن مازة"};
  const TItem lemon{201, 2, "Lemon Mint", "ليمون بالنعناع"};
  const TItem coffee{202, 2, "Turkish Coffee", "قهوة تركية"};
  const TItem kunafa{301, 3, "Kunafa", "كنافة"};
  int detail = 0;
  for (int i = 0; i < orders; ++i) {
    const qint64 master = 5001 + i;
    sql += QStringLiteral(
               "insert into OrdersMaster (Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, "
               "Order_Seq, Order_Kind_Desc, Open_DateTime, Waiter_Name, Order_Upper_Line, "
               "Order_Downer_Line, Master_Remarks, Close_DateTime, Order_PayOption) values (1, 1, "
               "1, %1, %2, 'Dine In', '2026-12-12 12:%3:00', 'Sami Haddad', 'Main Hall', 'Table "
               "%4', '', null, 'Cash');\n")
               .arg(master)
               .arg(101 + i)
               .arg(i % 60, 2, 10, QLatin1Char('0'))
               .arg(1 + i % 12);
    const auto line = [&](const TItem& item, int qty, const QString& remarks) {
      sql += QStringLiteral(
                 "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, "
                 "Master_ID, Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, "
                 "Item_QTY, isPrinted) values (%1, 1, 1, 1, %2, %3, '%4', '%5', '%6', %7, %8, "
                 "0);\n")
                 .arg(++detail)
                 .arg(master)
                 .arg(item.Id)
                 .arg(QLatin1String(item.Name), QString::fromUtf8(item.Arabic), remarks)
                 .arg(item.Category)
                 .arg(qty);
    };
    line(grill, 1 + i % 3, i % 2 ? QStringLiteral("no onion") : QString());
    line(shawarma, 1, i % 4 == 0 ? QStringLiteral("extra garlic") : QString());
    line(lemon, 1 + i % 2, QString());
    if (i % 3 == 0) line(coffee, 1, QStringLiteral("medium sugar"));
    line(kunafa, 1 + i % 4, QString());
    if (i % 5 == 0) line(mezze, 1, QStringLiteral("for table %1").arg(1 + i % 12));
    sql += QStringLiteral(
               "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, "
               "Outlet_ID) values (%1, %2, 1, 1, 1);\n")
               .arg(i + 1)
               .arg(master);
  }
  return sql;
}

}  // namespace
