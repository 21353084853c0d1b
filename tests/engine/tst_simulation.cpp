// A seeded simulation of the print engine in one process: the real cycle, planner, dispatcher,
// ledger, void step and statements on an SQLite restaurant, with scripted printers, terminals that
// add, edit, delete and re-queue lines while tickets print, kills at any step of a ticket's way
// followed by a restart from the ledger, and planned stops that hand the outlet over. After every
// schedule it checks what a kitchen needs:
//
//   - every line the database holds is on paper, whole, at least once;
//   - every copy beyond the first carries the RESENT banner;
//   - no line is marked printed that no whole ticket on paper carries;
//   - nothing stays queued or unnoted once every printer works;
//   - another outlet's voids never print here.
//
// Each schedule is drawn from its seed, so a failing seed replays alone and prints its steps:
//   MARJOLA_SIM_SEED=1234 tst_simulation          one seed, with its steps
//   MARJOLA_SIM_SEEDS=20000 tst_simulation        more seeds than the test command runs
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>
#include <array>
#include <random>

#include "PrintDoubles.h"
#include "core/CrashPoint.h"
#include "engine/OrderStatements.h"
#include "engine/PrintCycle.h"
#include "engine/PrintJournal.h"
#include "engine/VoidTickets.h"
#include "support/TestDatabase.h"

namespace {

// The end of the simulated program: raised at a crash point or inside a printer, and caught by no
// step of the engine (it is no std::exception), as a kill leaves no step the chance to react.
struct TSimKill {};

// The menu: item, name and the stations that prepare it (none for the bread).
struct TMenuItem {
  qint64 Id;
  const char* Name;
  QList<qint64> Stations;
};
const QList<TMenuItem> KMenu = {
    {1, "Mixed Grill", {1}}, {2, "Shawarma", {1}}, {3, "Lemonade", {2}},
    {4, "Mezze", {1, 3}},    {5, "Kunafa", {3}},   {6, "Bread", {}},
};
const QStringList KStations = {QString(), QStringLiteral("Grill"), QStringLiteral("Bar"),
                               QStringLiteral("Pastry")};
const QStringList KRemarks = {QString(), QStringLiteral("no onion"), QStringLiteral("EXTRA SPICY")};

const TMenuItem& MenuItem(qint64 id) {
  return KMenu[int(id - 1)];
}

// A group of lines as a ticket shows them: name and remarks.
QString GroupOf(const QString& name, const QString& remarks) {
  return remarks.isEmpty() ? name : name + QStringLiteral(" [") + remarks + QLatin1Char(']');
}

// What a printer put on paper.
struct TPaper {
  QString Station;
  bool Void = false;
  qint64 Document = 0;  // Master_ID (printed as the sequence) or AKV_ID
  // Group -> quantity; a void ticket carries none.
  QHash<QString, qint64> Rows;
  bool Whole = true;
  bool Banner = false;
};

// What a printer does with the next ticket.
enum class TFate {
  Print,          // takes it, prints it, confirms it
  Refuse,         // refuses the connection: nothing leaves
  FailBefore,     // fails before the first byte
  TakeAllSilent,  // takes every byte, prints it, never confirms
  TakePartJam,    // takes part of it and stops reading: a cut-off ticket
  LostInSpool,    // a print server takes it and never tells (nothing reaches paper)
  SpoolSilent,    // a print server takes it, prints it, and never tells
};

QString FateName(TFate fate) {
  switch (fate) {
    case TFate::Print:
      return QStringLiteral("print");
    case TFate::Refuse:
      return QStringLiteral("refuse");
    case TFate::FailBefore:
      return QStringLiteral("fail before");
    case TFate::TakeAllSilent:
      return QStringLiteral("take all, no answer");
    case TFate::TakePartJam:
      return QStringLiteral("take part, jam");
    case TFate::LostInSpool:
      return QStringLiteral("lost in the spool");
    case TFate::SpoolSilent:
      return QStringLiteral("spooled, printed, no answer");
  }
  return {};
}

class TWorld;
TWorld* GWorld = nullptr;

class TSimJob final : public ITicketJob {
 public:
  TSimJob(QString printer, TFate fate) : FPrinter(std::move(printer)), FFate(fate) {}
  void Wait(std::stop_token) override {
    switch (FFate) {
      case TFate::Print:
        return;
      case TFate::FailBefore:
        throw EPrinterError(QStringLiteral("%1: out of paper").arg(FPrinter));
      case TFate::TakePartJam:
        throw EPrinterError(QStringLiteral("%1: stopped reading mid-ticket").arg(FPrinter));
      default:
        throw EPrinterError(QStringLiteral("%1: no answer").arg(FPrinter));
    }
  }
  bool MayStillPrint() const override {
    return FFate == TFate::TakeAllSilent || FFate == TFate::LostInSpool ||
           FFate == TFate::SpoolSilent;
  }
  bool MayBeUnsent() const override {
    return FFate == TFate::LostInSpool || FFate == TFate::SpoolSilent;
  }
  bool TookPart() const override { return FFate == TFate::TakePartJam; }

 private:
  QString FPrinter;
  TFate FFate;
};

class TSimPrinter final : public ITicketPrinter {
 public:
  explicit TSimPrinter(TWorld& world) : FWorld(world) {}
  std::unique_ptr<ITicketJob> Submit(const IReport& report, const QString& printer) override;

 private:
  TWorld& FWorld;
};

// The parts of one run of the program: all of it goes at a kill; the database, the ledger's file
// and the printers stay.
struct TProgram {
  TProgram(const TDbTarget& target, const QString& stateFolder, ITicketPrinter& printer)
      : Statements(Connection),
        Keeper(Connection, Log),
        Journal(TPrintJournal::FileIn(stateFolder)),
        Voids({Connection, Statements, Log, VoidReport, printer, Journal, Outlet},
              QStringLiteral(MARJOLA_SOURCE_DIR)),
        Cycle({Connection, Statements, Log, Keeper, Voids, OrderReport, printer, Journal, Outlet},
              QStringLiteral(MARJOLA_SOURCE_DIR)) {
    Connection.SetTarget(target);
    OrderReport.TemplateObjects.insert(QStringLiteral("Mem_Reprint"), {true, QString(), false});
    for (const char* name : {"Mem_RestaurantHeader", "Mem_OrderSequence", "Mem_OrderReference",
                             "Mem_AffectedCount", "Mem_Items", "Mem_Reason", "Mem_AuthorizedBy",
                             "Mem_VoidDateTime", "Title_Single", "Title_All"}) {
      VoidReport.TemplateObjects.insert(QString::fromLatin1(name), {true, QString(), true});
    }
    VoidReport.TemplateObjects.insert(QStringLiteral("Mem_Reprint"), {true, QString(), false});
  }
  static TOutletIdentity Outlet() {
    return {QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("1")};
  }

  TAdoConnection Connection;
  TOrderStatements Statements;
  TRecordingLog Log;
  TConnectionKeeper Keeper;
  TRecordingReport OrderReport;
  TRecordingReport VoidReport;
  TPrintJournal Journal;
  TVoidTickets Voids;
  TPrintCycle Cycle;
};

// Per order, station and group: how much the kitchen has on paper, and how much the terminals
// ever asked for.
struct TTally {
  qint64 WholeQty = 0;
  int WholeRows = 0;
  qint64 UnbanneredQty = 0;
  int UnbanneredRows = 0;
  qint64 AskedQty = 0;
  int AskedRows = 0;
};

class TWorld {
 public:
  struct TOptions {
    bool Keyed = true;
    // Lines of quantity NULL or 0 now and then.
    bool OddQuantities = true;
    // Voids of another outlet now and then.
    bool OtherOutlets = true;
    int Cycles = 14;
    int MaxKills = 4;
    // Printing servers for the outlet, each with a ledger of its own: the second stands by and
    // takes the outlet over when the first one dies.
    int Servers = 1;
    // Now and then the operator stops the server that just ran a cycle (it hands the outlet
    // over); it starts again at its next turn. Drawn from a generator of their own, so that the
    // schedules of earlier seeds stay as they were without them.
    bool PlannedStops = false;
    // The most orders a batch takes; 0: the program's own limit.
    int BatchLimit = 0;
  };

  TWorld(quint64 seed, TOptions options)
      : FRng(seed), FStops(seed ^ 0x5eed5eedULL), FOptions(options), FPrinter(*this) {
    FDb =
        TTestDatabase::Create(TTestDatabase::TKind::Sqlite, false, TTestDatabase::TSchema::Minimal);
    FTerminalName = QStringLiteral("sim-terminal-%1").arg(seed);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), FTerminalName);
    db.setDatabaseName(FDb->Target().Source);
    db.open();
    if (!FOptions.Keyed) {
      // A table without a usable integer key, like a server's that declares none.
      Exec(QStringLiteral("drop view OrdersDetailsStationsView"));
      Exec(QStringLiteral("drop table OrdersDetails"));
      Exec(QStringLiteral(
          "create table OrdersDetails (Line_Code text not null primary key, Customer_ID bigint "
          "not null, Restaurant_ID bigint not null, Outlet_ID bigint not null, Master_ID bigint "
          "not null, Item_ID bigint not null, Displayed_Name_PL nvarchar, Displayed_Name_SL "
          "nvarchar, Remarks nvarchar, Category_ID bigint, Item_QTY int, isPrinted bit not null "
          "default 0) without rowid"));
      Exec(QStringLiteral(
          "create view OrdersDetailsStationsView as select Master_ID, Item_ID, Displayed_Name_PL, "
          "Displayed_Name_SL, Remarks, Category_ID, Item_QTY, isPrinted from OrdersDetails"));
    }
    for (int s = 1; s < KStations.size(); ++s) {
      Exec(
          QStringLiteral("insert into KitchenStations values (%1, '%2')").arg(s).arg(KStations[s]));
      // Each printer is a network printer or a print server's queue for the whole schedule.
      FSpooled.append(Chance(30));
    }
    FSpooled.prepend(false);
    Exec(QStringLiteral("insert into MenusCategories values (1, 'Kitchen', 'Kitchen', 1)"));
    for (const TMenuItem& item : KMenu) {
      for (const qint64 station : item.Stations)
        Exec(QStringLiteral("insert into MenusItemsInStations values (%1, %2)")
                 .arg(item.Id)
                 .arg(station));
    }
  }
  ~TWorld() {
    for (auto& program : FPrograms) program.reset();
    QSqlDatabase::database(FTerminalName, false).close();
    QSqlDatabase::removeDatabase(FTerminalName);
  }

  // Runs the schedule, then lets every printer work until nothing is left; answers what went
  // wrong (empty when the kitchen got what it should).
  QStringList Run() {
    GWorld = this;
    SetCrashPointHook([](const char* step) { GWorld->AtCrashPoint(step); });
    for (int i = 0; i < 2; ++i) NewOrder();
    for (int cycle = 0; cycle < FOptions.Cycles && FViolations.isEmpty(); ++cycle) {
      Say(QStringLiteral("-- cycle %1").arg(cycle));
      ShufflePrinters();
      const int actions = Pick(3);
      for (int i = 0; i < actions; ++i) TerminalAction();
      RunCycle();
    }
    Say(QStringLiteral("-- every printer works; no terminal, no kill"));
    FCalm = true;
    // The operator test-prints every printer: what a print server held back may go again.
    for (int server = 0; server < FOptions.Servers; ++server) {
      Start(server);
      for (int s = 1; s < KStations.size(); ++s)
        FPrograms[size_t(server)]->Journal.ReleaseHeld(KStations[s]);
    }
    // A server that takes the outlet over waits some cycles before it prints.
    const int calmCycles = FOptions.Servers > 1 ? 16 : 6;
    for (int cycle = 0; cycle < calmCycles && FViolations.isEmpty() && Outstanding() > 0; ++cycle)
      RunCycle();
    if (FViolations.isEmpty()) CheckFinal();
    SetCrashPointHook(nullptr);
    GWorld = nullptr;
    return FViolations;
  }
  const QStringList& Steps() const { return FSteps; }

  // ---- called by the engine's seams ----

  void AtCrashPoint(const char* step) {
    if (FCalm || FInKill) return;
    const QString name = QString::fromLatin1(step);
    // A terminal's write while the tickets are with the printers (no transaction is open then).
    if ((name == QLatin1String("submitted") || name == QLatin1String("answered")) && Chance(25))
      TerminalAction();
    if (FKills < FOptions.MaxKills && Chance(6)) Kill(QStringLiteral("at ") + name);
  }

  std::unique_ptr<ITicketJob> Submit(const IReport& report, const QString& printer) {
    const int station = int(KStations.indexOf(printer));
    TFate fate = FCalm ? TFate::Print : FFates.value(station, TFate::Print);
    if (!FCalm && Chance(15)) fate = RandomFate(station);
    TPaper paper = PaperOf(report, printer);
    Say(QStringLiteral("%1 gets %2 #%3%4: %5")
            .arg(printer, paper.Void ? QStringLiteral("void") : QStringLiteral("order"))
            .arg(paper.Document)
            .arg(paper.Banner ? QStringLiteral(" (RESENT)") : QString(), FateName(fate)));
    if (!FCalm && Chance(10)) TerminalAction();
    if (fate == TFate::Refuse)
      throw EPrinterError(QStringLiteral("%1: connection refused").arg(printer));
    if (!FCalm && FKills < FOptions.MaxKills && Chance(5)) {
      // The program dies while the printer reads: nothing, part or all of the ticket is out.
      const int out = Pick(3);
      if (out > 0) {
        paper.Whole = out == 2;
        FPapers << paper;
      }
      Kill(QStringLiteral("while %1 read (%2)")
               .arg(printer, QStringList{QStringLiteral("nothing out"), QStringLiteral("part out"),
                                         QStringLiteral("all out")}[out]));
    }
    if (fate == TFate::Print || fate == TFate::TakeAllSilent || fate == TFate::SpoolSilent) {
      FPapers << paper;
    } else if (fate == TFate::TakePartJam) {
      paper.Whole = false;
      FPapers << paper;
    }
    CheckCopies();
    return std::make_unique<TSimJob>(printer, fate);
  }

 private:
  // ---- randomness and the record of the schedule ----
  int Pick(int n) { return int(FRng() % quint64(n)); }
  bool Chance(int percent) { return Pick(100) < percent; }
  void Say(const QString& step) { FSteps << step; }

  TFate RandomFate(int station) {
    static const QList<TFate> network = {TFate::Print, TFate::Refuse, TFate::FailBefore,
                                         TFate::TakeAllSilent, TFate::TakePartJam};
    static const QList<TFate> spooled = {TFate::Print, TFate::Refuse, TFate::LostInSpool,
                                         TFate::SpoolSilent};
    const QList<TFate>& fates = FSpooled.value(station) ? spooled : network;
    return fates[Pick(int(fates.size()))];
  }
  void ShufflePrinters() {
    for (int s = 1; s < KStations.size(); ++s) {
      const TFate fate = Chance(65) ? TFate::Print : RandomFate(s);
      if (fate != FFates.value(s, TFate::Print))
        Say(QStringLiteral("%1 now: %2").arg(KStations[s], FateName(fate)));
      FFates[s] = fate;
    }
  }

  // ---- the program ----
  void Start(int server) {
    std::unique_ptr<TProgram>& program = FPrograms[size_t(server)];
    if (program) return;
    program = std::make_unique<TProgram>(
        FDb->Target(), FState.filePath(QStringLiteral("server%1").arg(server)), FPrinter);
    if (FOptions.BatchLimit > 0) program->Cycle.Orders.SetBatchLimit(FOptions.BatchLimit);
    program->Cycle.StartTimer();
  }
  void Kill(const QString& where) {
    ++FKills;
    Say(FOptions.Servers > 1 ? QStringLiteral("KILL server %1 ").arg(FRunning + 1) + where
                             : QStringLiteral("KILL ") + where);
    throw TSimKill{};
  }
  void RunCycle() {
    for (int server = 0; server < FOptions.Servers; ++server) {
      Start(server);
      FRunning = server;
      try {
        FPrograms[size_t(server)]->Cycle.CheckAndPrint();
        if (FOptions.PlannedStops && !FCalm && FStops() % 5 == 0) {
          Say(FOptions.Servers > 1 ? QStringLiteral("STOP server %1").arg(server + 1)
                                   : QStringLiteral("STOP"));
          FPrograms[size_t(server)]->Cycle.StopTimer();
          FPrograms[size_t(server)].reset();
        }
      } catch (const TSimKill&) {
        // What a killed process leaves: its open transaction and its claim on the outlet go
        // with its connection.
        FInKill = true;
        FPrograms[size_t(server)].reset();
        FInKill = false;
      }
      CheckMarked();
      CheckCopies();
    }
  }

  // ---- the terminals ----
  void Exec(const QString& sql) {
    QSqlQuery query(QSqlDatabase::database(FTerminalName));
    if (!query.exec(sql))
      FViolations << QStringLiteral("terminal: %1 in %2").arg(query.lastError().text(), sql);
  }
  QList<QVariantList> Rows(const QString& sql) {
    QSqlQuery query(QSqlDatabase::database(FTerminalName));
    QList<QVariantList> rows;
    if (!query.exec(sql)) {
      FViolations << QStringLiteral("terminal: %1 in %2").arg(query.lastError().text(), sql);
      return rows;
    }
    while (query.next()) {
      QVariantList row;
      for (int i = 0; i < query.record().count(); ++i) row << query.value(i);
      rows << row;
    }
    return rows;
  }
  QString LineKeyColumn() const {
    return FOptions.Keyed ? QStringLiteral("rowid") : QStringLiteral("Line_Code");
  }
  QString Quantity() {
    const int roll = Pick(20);
    if (roll == 0 && FOptions.OddQuantities) return QStringLiteral("null");
    if (roll == 1 && FOptions.OddQuantities) return QStringLiteral("0");
    return QString::number(1 + Pick(3));
  }
  void Asked(qint64 master, qint64 item, const QString& remarks, const QString& quantity) {
    for (const qint64 station : MenuItem(item).Stations) {
      TTally& tally =
          FTallies[{master, station, GroupOf(QString::fromLatin1(MenuItem(item).Name), remarks)}];
      tally.AskedQty += quantity.toLongLong();
      ++tally.AskedRows;
    }
  }
  void InsertLine(qint64 master, qint64 item, const QString& remarks, const QString& quantity,
                  bool counted = true) {
    const QString name = QString::fromLatin1(MenuItem(item).Name);
    const QString code = FOptions.Keyed ? QString() : QStringLiteral("'L%1', ").arg(++FLastCode);
    Exec(QStringLiteral("insert into OrdersDetails (%1Customer_ID, Restaurant_ID, Outlet_ID, "
                        "Master_ID, Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, "
                        "Category_ID, Item_QTY, isPrinted) values (%2%3, %3, %3, %4, %5, '%6', "
                        "'%6-sl', '%7', 1, %8, 0)")
             .arg(FOptions.Keyed ? QString() : QStringLiteral("Line_Code, "), code)
             .arg(1)
             .arg(master)
             .arg(item)
             .arg(name, remarks, quantity));
    if (counted) Asked(master, item, remarks, quantity);
  }
  void Queue(qint64 master, bool reuse) {
    qint64 rtp = ++FLastRtp;
    if (reuse && FLastQueueRow.contains(master)) rtp = FLastQueueRow.value(master);
    if (Rows(QStringLiteral("select 1 from ReadyToPrint where RTP_ID = %1").arg(rtp)).isEmpty()) {
      Exec(
          QStringLiteral("insert into ReadyToPrint values (%1, %2, 1, 1, 1)").arg(rtp).arg(master));
    }
    FLastQueueRow[master] = rtp;
    Say(QStringLiteral("terminal queues order %1 as row %2").arg(master).arg(rtp));
  }
  void NewOrder() {
    const qint64 master = ++FLastMaster;
    Exec(QStringLiteral("insert into OrdersMaster (Customer_ID, Restaurant_ID, Outlet_ID, "
                        "Master_ID, Order_Seq, Order_Kind_Desc, Open_DateTime, Waiter_Name) values "
                        "(1, 1, 1, %1, %1, 'Dine In', '2026-12-13 12:%2:00', 'Sami')")
             .arg(master)
             .arg(master % 60, 2, 10, QLatin1Char('0')));
    const int lines = 1 + Pick(3);
    for (int i = 0; i < lines; ++i) {
      const qint64 item = 1 + Pick(int(KMenu.size()));
      InsertLine(master, item, KRemarks[Pick(3)], Quantity());
    }
    Say(QStringLiteral("terminal opens order %1 with %2 lines").arg(master).arg(lines));
    Queue(master, false);
  }
  // An unprinted line of an order: its key (rowid or code), item, remarks and quantity text.
  QList<QVariantList> UnprintedLines(qint64 master) {
    return Rows(QStringLiteral("select %1, Item_ID, Remarks, Item_QTY from OrdersDetails where "
                               "Master_ID = %2 and isPrinted = 0")
                    .arg(LineKeyColumn())
                    .arg(master));
  }
  QString Key(const QVariant& key) const {
    return FOptions.Keyed ? key.toString() : QStringLiteral("'%1'").arg(key.toString());
  }
  void TerminalAction() {
    if (FLastMaster == 0) return NewOrder();
    const qint64 master = 1001 + Pick(int(FLastMaster - 1000));
    switch (Pick(9)) {
      case 0:
        return NewOrder();
      case 1:
      case 2: {
        const qint64 item = 1 + Pick(int(KMenu.size()));
        InsertLine(master, item, KRemarks[Pick(3)], Quantity());
        Say(QStringLiteral("terminal adds %1 to order %2").arg(MenuItem(item).Name).arg(master));
        return Queue(master, Chance(50));
      }
      case 3: {
        const QList<QVariantList> lines = UnprintedLines(master);
        if (lines.isEmpty()) return;
        const QVariantList& line = lines[Pick(int(lines.size()))];
        const QString quantity = Quantity();
        const QString remarks = KRemarks[Pick(3)];
        Exec(QStringLiteral("update OrdersDetails set Item_QTY = %1, Remarks = '%2' where %3 = %4")
                 .arg(quantity, remarks, LineKeyColumn(), Key(line[0])));
        Asked(master, line[1].toLongLong(), remarks, quantity);
        Say(QStringLiteral("terminal edits a line of order %1: %2 x%3 [%4]")
                .arg(master)
                .arg(MenuItem(line[1].toLongLong()).Name, quantity, remarks));
        return;
      }
      case 4: {
        const QList<QVariantList> lines = UnprintedLines(master);
        if (lines.isEmpty()) return;
        const QVariantList& line = lines[Pick(int(lines.size()))];
        Exec(QStringLiteral("delete from OrdersDetails where %1 = %2")
                 .arg(LineKeyColumn(), Key(line[0])));
        Say(QStringLiteral("terminal deletes a line of order %1").arg(master));
        return;
      }
      case 5: {
        // Saved again: the same unprinted lines under new keys.
        const QList<QVariantList> lines = UnprintedLines(master);
        if (lines.isEmpty()) return;
        Exec(QStringLiteral("delete from OrdersDetails where Master_ID = %1 and isPrinted = 0")
                 .arg(master));
        for (const QVariantList& line : lines) {
          InsertLine(master, line[1].toLongLong(), line[2].toString(),
                     line[3].isNull() ? QStringLiteral("null") : line[3].toString(), false);
        }
        Say(QStringLiteral("terminal saves order %1's unprinted lines again").arg(master));
        return Queue(master, false);
      }
      case 6:
        return Queue(master, Chance(50));
      case 7:
      case 8: {
        // A dish voided after it reached the kitchen, in this outlet or (now and then) another.
        const QList<QVariantList> lines = Rows(
            QStringLiteral("select Item_ID from OrdersDetails where Master_ID = %1").arg(master));
        if (lines.isEmpty()) return;
        const qint64 item = lines[Pick(int(lines.size()))][0].toLongLong();
        const qint64 voidId = ++FLastVoid;
        const int outlet = Chance(20) && FOptions.OtherOutlets ? 2 : 1;
        Exec(QStringLiteral("insert into AfterKitchenVoids (AKV_ID, Customer_ID, Restaurant_ID, "
                            "Outlet_ID, Void_WorkingDate, Void_DateTime, Void_By, Void_Reason, "
                            "Master_ID, Master_Seq, Item_ID, Item_Name, Remarks, isNoted) values "
                            "(%1, 1, 1, %2, '2026-12-13', '2026-12-13 13:%3:00', 'Manager', "
                            "'Guest left', %4, %4, %5, 'Void%1', '', 0)")
                 .arg(voidId)
                 .arg(outlet)
                 .arg(voidId % 60, 2, 10, QLatin1Char('0'))
                 .arg(master)
                 .arg(item));
        FVoidOutlet[voidId] = outlet;
        FVoidItem[voidId] = item;
        Say(QStringLiteral("terminal voids %1 of order %2 (void %3, outlet %4)")
                .arg(MenuItem(item).Name)
                .arg(master)
                .arg(voidId)
                .arg(outlet));
        return;
      }
    }
  }

  // ---- paper ----
  TPaper PaperOf(const IReport& report, const QString& printer) const {
    TPaper paper;
    paper.Station = printer;
    for (const QString& text : report.PreparedTexts()) {
      if (text.startsWith(QLatin1String("Mem_Reprint="))) {
        paper.Banner = true;
      } else if (text.startsWith(QLatin1String("Seq:"))) {
        paper.Document = text.mid(4).toLongLong();
      } else if (text.startsWith(QLatin1String("Mem_Items=1 x Void"))) {
        paper.Void = true;
        paper.Document = text.mid(18).toLongLong();
      } else if (!text.contains(QLatin1Char('='))) {
        // "name xQTY [remarks]"
        const qsizetype x = text.indexOf(QLatin1String(" x"));
        const qsizetype bracket = text.indexOf(QLatin1String(" ["), x);
        const QString name = text.left(x);
        const QString quantity = text.mid(x + 2, bracket < 0 ? -1 : bracket - x - 2);
        const QString remarks = bracket < 0 ? QString() : text.mid(bracket + 2).chopped(1);
        paper.Rows[GroupOf(name, remarks)] += quantity.toLongLong();
      }
    }
    return paper;
  }

  // ---- the checks ----
  using TKey = std::tuple<qint64, qint64, QString>;
  QMap<TKey, TTally> Tallies() const {
    QMap<TKey, TTally> tallies = FTallies;
    for (const TPaper& paper : FPapers) {
      if (paper.Void) continue;
      const qint64 station = KStations.indexOf(paper.Station);
      for (auto it = paper.Rows.cbegin(); it != paper.Rows.cend(); ++it) {
        TTally& tally = tallies[{paper.Document, station, it.key()}];
        if (paper.Whole) {
          tally.WholeQty += it.value();
          ++tally.WholeRows;
        }
        if (!paper.Banner) {
          tally.UnbanneredQty += it.value();
          ++tally.UnbanneredRows;
        }
      }
    }
    return tallies;
  }
  // The database's lines of the outlet by order, station and group: quantity and rows.
  QMap<TKey, std::pair<qint64, int>> LinesInDatabase(bool printedOnly) {
    QMap<TKey, std::pair<qint64, int>> lines;
    for (const QVariantList& row :
         Rows(QStringLiteral("select Master_ID, Item_ID, Remarks, Item_QTY from OrdersDetails "
                             "where Outlet_ID = 1%1")
                  .arg(printedOnly ? QStringLiteral(" and isPrinted = 1") : QString()))) {
      const TMenuItem& item = MenuItem(row[1].toLongLong());
      for (const qint64 station : item.Stations) {
        auto& [quantity, count] =
            lines[{row[0].toLongLong(), station,
                   GroupOf(QString::fromLatin1(item.Name), row[2].toString())}];
        quantity += row[3].toLongLong();
        ++count;
      }
    }
    return lines;
  }
  void CheckCovered(bool printedOnly, const QString& what) {
    const QMap<TKey, TTally> tallies = Tallies();
    const auto lines = LinesInDatabase(printedOnly);
    for (auto it = lines.cbegin(); it != lines.cend(); ++it) {
      const auto& [master, station, group] = it.key();
      const TTally tally = tallies.value(it.key());
      if (tally.WholeRows == 0 || tally.WholeQty < it.value().first) {
        FViolations << QStringLiteral(
                           "%1: order %2, %3, \"%4\": %5 in the database, %6 on whole "
                           "tickets")
                           .arg(what)
                           .arg(master)
                           .arg(KStations[int(station)], group)
                           .arg(it.value().first)
                           .arg(tally.WholeRows == 0 ? QStringLiteral("none")
                                                     : QString::number(tally.WholeQty));
      }
    }
  }
  void CheckMarked() {
    CheckCovered(true, QStringLiteral("marked printed, not on paper"));
    for (const QVariantList& row :
         Rows(QStringLiteral("select AKV_ID, Item_ID from AfterKitchenVoids where isNoted = 1 and "
                             "Outlet_ID = 1"))) {
      for (const qint64 station : MenuItem(row[1].toLongLong()).Stations) {
        bool whole = false;
        for (const TPaper& paper : FPapers)
          whole = whole || (paper.Void && paper.Document == row[0].toLongLong() && paper.Whole &&
                            paper.Station == KStations[int(station)]);
        if (!whole) {
          FViolations << QStringLiteral("void %1 noted, not on paper at %2")
                             .arg(row[0].toLongLong())
                             .arg(KStations[int(station)]);
        }
      }
    }
  }
  void CheckCopies() {
    const QMap<TKey, TTally> tallies = Tallies();
    for (auto it = tallies.cbegin(); it != tallies.cend(); ++it) {
      const TTally& tally = it.value();
      if (tally.UnbanneredRows > tally.AskedRows || tally.UnbanneredQty > tally.AskedQty) {
        const auto& [master, station, group] = it.key();
        const QString violation =
            QStringLiteral(
                "a copy without the banner: order %1, %2, \"%3\": asked %4 in %5 "
                "lines, on tickets without the banner %6 in %7")
                .arg(master)
                .arg(KStations[int(station)], group)
                .arg(tally.AskedQty)
                .arg(tally.AskedRows)
                .arg(tally.UnbanneredQty)
                .arg(tally.UnbanneredRows);
        if (!FViolations.contains(violation)) FViolations << violation;
      }
    }
    QHash<QPair<qint64, QString>, int> voidCopies;
    for (const TPaper& paper : FPapers) {
      if (!paper.Void) continue;
      if (FVoidOutlet.value(paper.Document) != 1) {
        const QString violation = QStringLiteral("void %1 of another outlet printed at %2")
                                      .arg(paper.Document)
                                      .arg(paper.Station);
        if (!FViolations.contains(violation)) FViolations << violation;
      }
      if (!paper.Banner && ++voidCopies[{paper.Document, paper.Station}] == 2) {
        FViolations << QStringLiteral("void %1 printed twice without the banner at %2")
                           .arg(paper.Document)
                           .arg(paper.Station);
      }
    }
  }
  // Queue rows, unprinted lines and unnoted voids of the outlet.
  int Outstanding() {
    return Rows(QStringLiteral(
                    "select (select count(*) from ReadyToPrint where Outlet_ID = 1) + (select "
                    "count(*) from OrdersDetails where Outlet_ID = 1 and isPrinted = 0) + (select "
                    "count(*) from AfterKitchenVoids where Outlet_ID = 1 and isNoted = 0)"))
        .value(0)
        .value(0)
        .toInt();
  }
  void CheckFinal() {
    const int queued =
        int(Rows(QStringLiteral("select 1 from ReadyToPrint where Outlet_ID = 1")).size());
    if (queued > 0)
      FViolations << QStringLiteral("%1 queue rows left with every printer working").arg(queued);
    const int unprinted = int(
        Rows(QStringLiteral("select 1 from OrdersDetails where Outlet_ID = 1 and isPrinted = 0"))
            .size());
    if (unprinted > 0)
      FViolations << QStringLiteral("%1 lines unprinted with every printer working").arg(unprinted);
    const int unnoted = int(
        Rows(QStringLiteral("select 1 from AfterKitchenVoids where Outlet_ID = 1 and isNoted = 0"))
            .size());
    if (unnoted > 0)
      FViolations << QStringLiteral("%1 voids unnoted with every printer working").arg(unnoted);
    CheckCovered(false, QStringLiteral("not on paper"));
  }

  std::mt19937_64 FRng;
  std::mt19937_64 FStops;
  TOptions FOptions;
  std::shared_ptr<TTestDatabase> FDb;
  QString FTerminalName;
  QTemporaryDir FState;
  TSimPrinter FPrinter;
  std::array<std::unique_ptr<TProgram>, 2> FPrograms;
  int FRunning = 0;
  QStringList FSteps;
  QStringList FViolations;
  QList<TPaper> FPapers;
  QMap<TKey, TTally> FTallies;
  QHash<int, TFate> FFates;
  QList<bool> FSpooled;
  QHash<qint64, int> FVoidOutlet;
  QHash<qint64, qint64> FVoidItem;
  QHash<qint64, qint64> FLastQueueRow;
  qint64 FLastMaster = 1000;
  qint64 FLastRtp = 0;
  qint64 FLastVoid = 0;
  qint64 FLastCode = 0;
  int FKills = 0;
  bool FCalm = false;
  bool FInKill = false;
};

std::unique_ptr<ITicketJob> TSimPrinter::Submit(const IReport& report, const QString& printer) {
  return FWorld.Submit(report, printer);
}

// MARJOLA_SIM_PLAIN=1: schedules without the odd quantities and other outlets' voids, whose
// faults would hide the rarer ones while exploring.
bool Plain() {
  return qEnvironmentVariableIntValue("MARJOLA_SIM_PLAIN") != 0;
}

// Seeds per kind of database in the test command, and per row of the test's table.
constexpr quint64 KSeedsPerKind = 200;
constexpr quint64 KSeedsPerRow = 100;

quint64 EnvNumber(const char* name, quint64 fallback) {
  bool ok = false;
  const quint64 value = qEnvironmentVariable(name).toULongLong(&ok);
  return ok ? value : fallback;
}

}  // namespace

class TSimulationTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // Thousands of small databases and ledgers, each synced at every write: in memory where the
    // machine has a memory file system, so that the schedules run at the engine's pace.
    if (QFileInfo(QStringLiteral("/dev/shm")).isWritable()) qputenv("TMPDIR", "/dev/shm");
  }

  // Schedules that found faults this engine once had, each the first seed that showed one. They
  // are tied to the simulation's draws: a change in what it draws, or in which order, needs them
  // found again (run the earlier engine with MARJOLA_SIM_SEEDS, MARJOLA_SIM_PLAIN=1 where marked).
  // Those found while the engine printed the queue order by order replay that way: one order
  // per batch (batches 1); the others take the program's batches (0).
  void schedulesThatOnceFailed_data() {
    QTest::addColumn<bool>("keyed");
    QTest::addColumn<bool>("plain");
    QTest::addColumn<quint64>("seed");
    QTest::addColumn<int>("servers");
    QTest::addColumn<int>("batches");
    QTest::newRow("killed twice before the printer took a byte: counted printed")
        << true << true << quint64(116) << 1 << 1;
    QTest::newRow("a line edited while its ticket printed: marked with what no ticket carried")
        << true << true << quint64(12) << 1 << 1;
    QTest::newRow("no line key, an order queued again under its old number: the new dish lost")
        << false << true << quint64(122) << 1 << 1;
    QTest::newRow("lines saved again under new keys after a partial print: a plain second copy")
        << true << true << quint64(11) << 1 << 1;
    QTest::newRow("a ticket cut off by a printer that stopped reading: a plain second copy")
        << true << true << quint64(1) << 1 << 1;
    QTest::newRow("a line of quantity 0: marked, never printed")
        << true << false << quint64(7) << 1 << 1;
    QTest::newRow("a void of another outlet: printed in this kitchen")
        << true << false << quint64(1) << 1 << 1;
    QTest::newRow("a server taking over printed plainly a line the other had begun")
        << true << false << quint64(5008) << 2 << 1;
    QTest::newRow(
        "an order read with nothing to print, a line added while its batch printed: a "
        "ticket laid out without its columns")
        << true << false << quint64(63) << 1 << 0;
  }
  void schedulesThatOnceFailed() {
    QFETCH(bool, keyed);
    QFETCH(bool, plain);
    QFETCH(quint64, seed);
    QFETCH(int, servers);
    QFETCH(int, batches);
    TWorld::TOptions options;
    options.Keyed = keyed;
    options.Servers = servers;
    options.OddQuantities = options.OtherOutlets = !plain;
    options.BatchLimit = batches;
    TWorld world(seed, options);
    const QStringList violations = world.Run();
    QVERIFY2(violations.isEmpty(),
             qPrintable(violations.join(QLatin1Char('\n')) + QStringLiteral("\nsteps:\n") +
                        world.Steps().join(QLatin1Char('\n'))));
  }

  // Schedules drawn from consecutive seeds, with and without a line key. The first failing seed
  // of each kind is reported with its steps; replay it alone with MARJOLA_SIM_SEED.
  void schedulesKeepEveryDishOnceOrFlagged_data() {
    QTest::addColumn<bool>("keyed");
    QTest::addColumn<int>("servers");
    QTest::addColumn<quint64>("first");
    QTest::addColumn<quint64>("count");
    const quint64 only = EnvNumber("MARJOLA_SIM_SEED", 0);
    const quint64 first = only != 0 ? only : EnvNumber("MARJOLA_SIM_FIRST", 1);
    const quint64 count = only != 0 ? 1 : EnvNumber("MARJOLA_SIM_SEEDS", KSeedsPerKind);
    // In rows of a few hundred seeds, so that no row comes near the test function's time limit.
    for (const int kind : {0, 1, 2}) {
      const char* name = kind == 0 ? "line key" : kind == 1 ? "no line key" : "two servers";
      for (quint64 from = first; from < first + count; from += KSeedsPerRow) {
        const quint64 rowCount = std::min(KSeedsPerRow, first + count - from);
        QTest::addRow("%s, seeds %llu-%llu", name, from, from + rowCount - 1)
            << (kind != 1) << (kind == 2 ? 2 : 1) << from << rowCount;
      }
    }
  }
  // Schedules drawn from consecutive seeds, with and without a line key. The first failing seed
  // of a row is reported with its steps; replay it alone with MARJOLA_SIM_SEED.
  void schedulesKeepEveryDishOnceOrFlagged() {
    QFETCH(bool, keyed);
    QFETCH(int, servers);
    QFETCH(quint64, first);
    QFETCH(quint64, count);
    const bool alone = count == 1;
    int failed = 0;
    QString report;
    for (quint64 seed = first; seed < first + count; ++seed) {
      TWorld::TOptions options;
      options.Keyed = keyed;
      options.Servers = servers;
      options.OddQuantities = options.OtherOutlets = !Plain();
      options.PlannedStops = true;
      TWorld world(seed, options);
      const QStringList violations = world.Run();
      if (alone) qInfo("%s", qPrintable(world.Steps().join(QLatin1Char('\n'))));
      if (violations.isEmpty()) continue;
      if (++failed == 1) {
        report = QStringLiteral("seed %1 (%2):\n  %3\nsteps:\n  %4")
                     .arg(seed)
                     .arg(keyed ? QStringLiteral("line key") : QStringLiteral("no line key"),
                          violations.join(QStringLiteral("\n  ")),
                          world.Steps().join(QStringLiteral("\n  ")));
      }
      qInfo("seed %llu fails: %s", seed, qPrintable(violations.first()));
    }
    if (failed > 0)
      QFAIL(qPrintable(QStringLiteral("%1 of %2 schedules failed; first: %3")
                           .arg(failed)
                           .arg(count)
                           .arg(report)));
  }
};

QTEST_MAIN(TSimulationTest)
#include "tst_simulation.moc"
