// The files the running program depends on, changed under it as an administrator, a clean-up
// script or a failing disk would: the print journal deleted, cut short, overwritten, replaced by a
// folder or by another file, or made read-only; the embedded database replaced by a backup renamed
// over it. The real program (--headless) on an embedded database, printing into PDF folders, with
// its health endpoint on loopback; the kitchen's paper is read back from the PDFs.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QtTest>
#include <cstdio>

#include "HeadlessProgram.h"
#include "support/PdfText.h"
#include "support/TestDatabase.h"

namespace {

const QStringList KStations = {QStringLiteral("Grill"), QStringLiteral("Bar"),
                               QStringLiteral("Pastry")};

// Per station and document, as the kitchen finds them: "Grill/order 17:2R" is two copies, one or
// more with the RESENT banner.
QMap<QString, QString> Tally(const QMap<QString, QList<TPaperCopy>>& paper) {
  QMap<QString, QString> tally;
  for (auto station = paper.cbegin(); station != paper.cend(); ++station) {
    QMap<QString, QPair<int, int>> copies;
    for (const TPaperCopy& ticket : station.value()) {
      ++copies[ticket.Document].first;
      if (ticket.Resent) ++copies[ticket.Document].second;
    }
    for (auto document = copies.cbegin(); document != copies.cend(); ++document) {
      tally[station.key() + QLatin1Char('/') + document.key()] =
          QString::number(document.value().first) +
          (document.value().second > 0 ? QStringLiteral("R") : QString());
    }
  }
  return tally;
}

// A copy beyond the first without the banner: a dish the kitchen would make twice.
QStringList UnflaggedCopies(const QMap<QString, QList<TPaperCopy>>& paper) {
  QStringList twice;
  for (auto station = paper.cbegin(); station != paper.cend(); ++station) {
    QMap<QString, int> plain;
    for (const TPaperCopy& ticket : station.value()) {
      if (!ticket.Resent) ++plain[ticket.Document];
    }
    for (auto document = plain.cbegin(); document != plain.cend(); ++document) {
      if (document.value() > 1) twice << station.key() + QLatin1Char('/') + document.key();
    }
  }
  return twice;
}

// The program on the test restaurant, its Bar printer blocked until the test frees it.
struct TKitchen {
  TKitchen()
      : Db(TTestDatabase::Create(TTestDatabase::TKind::Sqlite)),
        Program(Db->Target(),
                QStringLiteral("DiscoverySubnets=none\n\n[\\Software\\Kelvane Solutions\\Marjola "
                               "RMS\\Printing Server\\Monitoring]\nListen=127.0.0.1:0\n")) {}

  QString Journal() const { return QDir(Program.StateFolder()).filePath("print-journal.sqlite"); }
  QString StationFolder(const QString& station) const {
    return QDir(Program.TicketFolder()).filePath(station);
  }
  // A file where the station's folder would be: its printer fails until it is gone.
  void BlockPrinter(const QString& station) const {
    QFile block(StationFolder(station));
    QVERIFY(block.open(QIODevice::WriteOnly));
  }
  void UnblockPrinter(const QString& station) const {
    QVERIFY(QFile::remove(StationFolder(station)));
  }

  QMap<QString, QList<TPaperCopy>> Paper() const {
    QMap<QString, QList<TPaperCopy>> paper;
    for (const QString& station : KStations) {
      const QDir folder(StationFolder(station));
      for (const QString& name :
           folder.entryList({QStringLiteral("*.pdf")}, QDir::Files, QDir::Name)) {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QString text = PdfText(file.readAll()).simplified();
        paper[station].append({DocumentOfTicket(text), text.contains(KResentBanner)});
      }
    }
    return paper;
  }
  int Tickets() const {
    int count = 0;
    for (const auto& station : Paper()) count += int(station.size());
    return count;
  }
  // The database file as a terminal finds it now: through a connection of its own each time,
  // so that a file renamed over the database is the one read and written.
  QVariant Scalar(const QString& sql) const {
    QVariant value;
    {
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("t"));
      db.setDatabaseName(Db->Target().Source);
      if (db.open()) {
        QSqlQuery query(db);
        if (query.exec(sql) && query.next()) value = query.value(0);
      }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("t"));
    return value;
  }
  void Exec(const QString& sql) const {
    {
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("t"));
      db.setDatabaseName(Db->Target().Source);
      QVERIFY(db.open());
      QSqlQuery query(db);
      for (const QString& statement : SplitSqlScript(sql))
        QVERIFY2(query.exec(statement), qPrintable(query.lastError().text()));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("t"));
  }
  int Queued() const {
    return Scalar(QStringLiteral("select count(*) from ReadyToPrint where Customer_ID = 1"))
        .toInt();
  }
  int UnnotedVoids() const {
    return Scalar(QStringLiteral("select count(*) from AfterKitchenVoids where isNoted = 0 and "
                                 "Customer_ID = 1"))
        .toInt();
  }

  // The health endpoint's answer: its status and its JSON.
  QPair<int, QJsonObject> Health() {
    if (FPort == 0) {
      static const QRegularExpression listening(
          QStringLiteral("Monitoring endpoint listening on http://127\\.0\\.0\\.1:(\\d+)"));
      for (const QString& line : Program.LogLines()) {
        const QRegularExpressionMatch match = listening.match(line);
        if (match.hasMatch()) FPort = match.captured(1).toUShort();
      }
      if (FPort == 0) return {0, {}};
    }
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), FPort);
    if (!socket.waitForConnected(10000)) return {0, {}};
    socket.write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray answer;
    qsizetype body = -1;
    qsizetype length = -1;
    while (body < 0 || answer.size() < body + length) {
      if (!socket.waitForReadyRead(10000)) return {0, {}};
      answer += socket.readAll();
      if (body >= 0) continue;
      body = answer.indexOf("\r\n\r\n");
      if (body < 0) continue;
      body += 4;
      static const QRegularExpression contentLength(
          QStringLiteral("(?i)content-length:\\s*(\\d+)"));
      length = contentLength.match(QString::fromLatin1(answer.left(body))).captured(1).toLongLong();
    }
    const QList<QByteArray> status = answer.left(answer.indexOf("\r\n")).split(' ');
    return {status.size() > 1 ? status.at(1).toInt() : 0,
            QJsonDocument::fromJson(answer.mid(body, length)).object()};
  }
  QString HealthProblems() {
    QStringList problems;
    for (const QJsonValue& problem : Health().second.value(QStringLiteral("problems")).toArray())
      problems << problem.toString();
    return problems.join(QLatin1Char('\n'));
  }
  // Waits until `count` more print cycles have ended; false when they do not come.
  bool CyclesPass(int count) {
    QString last = Health().second.value(QStringLiteral("lastCycleEnd")).toString();
    for (int seen = 0; seen < count;) {
      bool moved = false;
      for (int poll = 0; poll < 300 && !moved; ++poll) {
        QTest::qWait(50);
        const QString now = Health().second.value(QStringLiteral("lastCycleEnd")).toString();
        moved = now != last;
        last = now;
      }
      if (!moved) return false;
      ++seen;
    }
    return true;
  }

  std::unique_ptr<TTestDatabase> Db;
  THeadlessProgram Program;
  quint16 FPort = 0;
};

// Makes paths unwritable for root too (the immutable attribute); false where the file system
// has no such attribute.
bool SetImmutable(const QStringList& paths, bool on) {
  for (const QString& path : paths) {
    if (!QFileInfo::exists(path)) continue;
    if (QProcess::execute(QStringLiteral("chattr"),
                          {on ? QStringLiteral("+i") : QStringLiteral("-i"), path}) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

class TLedgerFilesTest : public QObject {
  Q_OBJECT

 private slots:
  // While orders wait (the Bar's printer is down, so orders 17 and 18 and the void stay pending
  // after Grill and Pastry printed theirs), the journal's file is changed under the running
  // program. The change is said in the log and /health before anything new prints; nothing
  // prints until the administrator mends it; then the rest prints, and no ticket is on paper
  // twice without the RESENT banner.
  void theJournalChangedWhileRunningStopsPrintingUntilMended_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("said");
    // Whether what the journal knew is lost with it: the tickets of the orders pending then
    // print again, flagged.
    QTest::addColumn<bool>("lost");
    QTest::newRow("deleted") << "deleted"
                             << "was deleted while the service ran" << false;
    QTest::newRow("cut short") << "truncated"
                               << "is damaged: it was cut short" << true;
    QTest::newRow("overwritten") << "overwritten"
                                 << "is damaged: it was overwritten" << true;
    QTest::newRow("replaced by a folder") << "folder"
                                          << "was replaced by a folder" << false;
    QTest::newRow("replaced by another file") << "another file"
                                              << "was replaced by another file" << false;
    QTest::newRow("made read-only") << "read-only"
                                    << "is read-only" << false;
  }
  void theJournalChangedWhileRunningStopsPrintingUntilMended() {
    QFETCH(QString, fault);
    QFETCH(QString, said);
    QFETCH(bool, lost);
    TKitchen kitchen;
    const QString journal = kitchen.Journal();
    const QStringList readOnly = {journal, journal + QStringLiteral("-wal"),
                                  QFileInfo(journal).absolutePath()};
    const auto writable = qScopeGuard([&] { SetImmutable(readOnly, false); });
    kitchen.BlockPrinter(QStringLiteral("Bar"));
    kitchen.Program.Start();
    // Grill and Pastry have printed what they have; 17 and 18 wait for the Bar, 19 is done.
    QTRY_COMPARE_WITH_TIMEOUT(kitchen.Queued(), 2, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(kitchen.Tickets(), 4, 60000);
    QVERIFY(kitchen.CyclesPass(2));
    const QMap<QString, QString> before = Tally(kitchen.Paper());
    QCOMPARE(before.value(QStringLiteral("Grill/order 17")), QStringLiteral("1"));

    const QString aside = journal + QStringLiteral(".aside");
    if (fault == QLatin1String("deleted")) {
      QVERIFY(QFile::remove(journal));
    } else if (fault == QLatin1String("truncated")) {
      QFile file(journal);
      QVERIFY(file.resize(file.size() / 2));
    } else if (fault == QLatin1String("overwritten")) {
      QFile file(journal);
      QVERIFY(file.open(QIODevice::ReadWrite));
      file.write(QByteArray(4096, '\x5a'));
    } else if (fault == QLatin1String("folder")) {
      QVERIFY(QFile::remove(journal));
      QVERIFY(QDir().mkdir(journal));
    } else if (fault == QLatin1String("another file")) {
      QFile other(journal + QStringLiteral(".other"));
      QVERIFY(other.open(QIODevice::WriteOnly));
      other.write("an older copy, restored by hand");
      other.close();
      QVERIFY(::rename(QFile::encodeName(other.fileName()).constData(),
                       QFile::encodeName(journal).constData()) == 0);
    } else if (fault == QLatin1String("read-only")) {
      if (!SetImmutable(readOnly, true))
        QSKIP("The file system here cannot make files read-only for root");
    }
    // Said at the next cycle, in the log and in /health.
    QTRY_VERIFY_WITH_TIMEOUT(!kitchen.Program.LogLines().filter(said).isEmpty(), 30000);
    const QStringList log = kitchen.Program.LogLines();
    if (fault != QLatin1String("deleted")) {
      QTRY_VERIFY_WITH_TIMEOUT(kitchen.HealthProblems().contains(said), 30000);
      QCOMPARE(kitchen.Health().first, 503);
      QCOMPARE(log.filter(said).size(), 1);
      QVERIFY(
          log.filter(said).first().endsWith(QLatin1String("; nothing new prints until it can")));
      // Nothing new prints, not even what the Bar's printer could print now.
      kitchen.UnblockPrinter(QStringLiteral("Bar"));
      QVERIFY(kitchen.CyclesPass(3));
      QCOMPARE(Tally(kitchen.Paper()), before);
      QCOMPARE(kitchen.Queued(), 2);
      // The administrator mends it: moves it aside, or makes it writable again.
      if (fault == QLatin1String("read-only")) {
        QVERIFY(SetImmutable(readOnly, false));
      } else if (fault == QLatin1String("folder")) {
        QVERIFY(QDir().rename(journal, aside));
      } else {
        QVERIFY(QFile::rename(journal, aside));
      }
    } else {
      // The journal open was written back at once: printing goes on.
      kitchen.UnblockPrinter(QStringLiteral("Bar"));
    }
    QTRY_COMPARE_WITH_TIMEOUT(kitchen.Queued(), 0, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(kitchen.UnnotedVoids(), 0, 60000);
    QVERIFY(kitchen.CyclesPass(2));
    QTRY_COMPARE_WITH_TIMEOUT(kitchen.Health().first, 200, 30000);

    const QMap<QString, QList<TPaperCopy>> paper = kitchen.Paper();
    const QMap<QString, QString> tally = Tally(paper);
    QVERIFY2(UnflaggedCopies(paper).isEmpty(),
             qPrintable(UnflaggedCopies(paper).join(QLatin1Char(' '))));
    // Every station has every ticket of its orders and the void.
    for (const char* ticket : {"Grill/order 17", "Grill/order 18", "Bar/order 17", "Bar/order 18",
                               "Bar/void", "Pastry/order 17", "Pastry/order 19"}) {
      QVERIFY2(tally.contains(QLatin1String(ticket)), ticket);
    }
    if (lost) {
      // What printed before the loss and was still pending prints again, flagged; what was done
      // (order 19) does not.
      QCOMPARE(tally.value(QStringLiteral("Grill/order 17")), QStringLiteral("2R"));
      QCOMPARE(tally.value(QStringLiteral("Pastry/order 17")), QStringLiteral("2R"));
      QCOMPARE(tally.value(QStringLiteral("Pastry/order 19")), QStringLiteral("1"));
      QVERIFY(!kitchen.Program.LogLines()
                   .filter(QStringLiteral("print with the RESENT banner"))
                   .isEmpty());
    } else {
      for (auto copies = tally.cbegin(); copies != tally.cend(); ++copies)
        QVERIFY2(copies.value() == QLatin1String("1"), qPrintable(copies.key() + copies.value()));
    }
    if (fault != QLatin1String("deleted")) {
      QVERIFY(kitchen.Program.LogLines().contains(
          QStringLiteral("The print journal can be written again; printing resumes")));
    }
  }

  // A backup of the embedded database renamed over it while the program runs: the program says
  // so, connects to the file there now, checks it again and prints its orders, also one that
  // reuses the number of an order printed from the file before. An order the backup holds as it
  // was when it printed from the file before (its number and opening time) prints again, with
  // the RESENT banner, never silently.
  void aDatabaseFileRenamedOverIsConnectedAnew() {
    TKitchen kitchen;
    kitchen.Program.Start();
    QTRY_COMPARE_WITH_TIMEOUT(kitchen.Queued(), 0, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(kitchen.UnnotedVoids(), 0, 60000);
    const QString database = kitchen.Db->Target().Source;
    const QString backup = database + QStringLiteral(".backup");
    {
      // A consistent copy, as a backup tool takes it.
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("b"));
      db.setDatabaseName(database);
      QVERIFY(db.open());
      QSqlQuery copy(db);
      QVERIFY2(copy.exec(QStringLiteral("vacuum into '%1'").arg(backup)),
               qPrintable(copy.lastError().text()));
      copy.finish();
      db.close();
    }

    const auto order = [](const QString& opened, const QString& dish, int master = 1004,
                          int seq = 20) {
      return QStringLiteral(
                 "insert into OrdersMaster (Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, "
                 "Order_Seq, Order_Kind_Desc, Open_DateTime, Waiter_Name, Order_Upper_Line, "
                 "Order_Downer_Line, Master_Remarks, Close_DateTime, Order_PayOption) values (1, "
                 "1, 1, %3, %4, 'Dine In', '%1', 'Sami Haddad', 'Main Hall', 'Table 2', '', "
                 "null, 'Cash');\n"
                 "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, "
                 "Master_ID, Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, "
                 "Item_QTY, isPrinted) values (%5, 1, 1, 1, %3, 101, '%2', '%2', '', 1, 1, 0);\n"
                 "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, "
                 "Outlet_ID) values (%6, %3, 1, 1, 1);")
          .arg(opened, dish)
          .arg(master)
          .arg(seq)
          .arg(master - 1004 + 11)
          .arg(master - 1004 + 5);
    };
    // Order 1005 is queued in the backup; it prints from the file in use, as 1004 does.
    const QString kept =
        order(QStringLiteral("2026-12-12 19:45:00"), QStringLiteral("Shish Tawook"), 1005, 21);
    {
      QSqlDatabase db = QSqlDatabase::database(QStringLiteral("b"), false);
      db.setDatabaseName(backup);
      QVERIFY(db.open());
      for (const QString& statement : kept.split(QLatin1Char('\n'))) {
        QSqlQuery insert(db);
        QVERIFY2(insert.exec(statement), qPrintable(insert.lastError().text()));
      }
      db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("b"));
    kitchen.Exec(kept);
    // Order 1004 prints from the file in use.
    kitchen.Exec(order(QStringLiteral("2026-12-12 20:00:00"), QStringLiteral("Mixed Grill")));
    QTRY_COMPARE_WITH_TIMEOUT(kitchen.Queued(), 0, 60000);
    const int grill = int(kitchen.Paper().value(QStringLiteral("Grill")).size());

    // The backup goes back in place; a terminal takes the next number, 1004 again.
    QVERIFY(::rename(QFile::encodeName(backup).constData(),
                     QFile::encodeName(database).constData()) == 0);
    kitchen.Exec(order(QStringLiteral("2026-12-12 21:30:00"), QStringLiteral("Lamb Chops")));
    QTRY_VERIFY_WITH_TIMEOUT(
        !kitchen.Program.LogLines()
             .filter(QStringLiteral("was replaced by another file while the service ran; the "
                                    "service connects to the file there now"))
             .isEmpty(),
        30000);
    QTRY_COMPARE_WITH_TIMEOUT(kitchen.Queued(), 0, 60000);
    QCOMPARE(kitchen.Paper().value(QStringLiteral("Grill")).size(), grill + 2);
    QCOMPARE(Tally(kitchen.Paper()).value(QStringLiteral("Grill/order 20")), QStringLiteral("2"));
    QCOMPARE(Tally(kitchen.Paper()).value(QStringLiteral("Grill/order 21")), QStringLiteral("2R"));
    QCOMPARE(kitchen.Health().first, 200);
    const QStringList log = kitchen.Program.LogLines();
    QVERIFY(log.contains(QStringLiteral("Printing Order #1004 Using Printer: Grill")));
    QCOMPARE(log.filter(QStringLiteral("Printing Order #1004 Using Printer: Grill")).size(), 2);
  }
};

QTEST_GUILESS_MAIN(TLedgerFilesTest)
#include "tst_ledgerfiles.moc"
