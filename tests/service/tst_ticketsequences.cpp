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
// always answer). Answers a summary for the test's output.
QString VerifyKitchen(const TKitchen& kitchen) {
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
  for (const QString& line : kitchen.Log()) {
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
