// The real program killed (SIGKILL, as a power cut would) at each step of a ticket's way from the
// plan to the commit, for each kind of printer and what the printer does; then started again and
// run to its end. Whatever the step, every station has every ticket of its orders and voids on
// paper, and a second copy only with the RESENT banner; nothing is left unmarked.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <map>
#include <memory>

#include "HeadlessProgram.h"
#include "support/FakeEscPosPrinter.h"
#include "support/PdfText.h"
#include "support/TestDatabase.h"

namespace {

const QStringList KStations = {QStringLiteral("Grill"), QStringLiteral("Bar"),
                               QStringLiteral("Pastry")};

struct TKitchen {
  explicit TKitchen(bool escpos)
      : Db(TTestDatabase::Create(TTestDatabase::TKind::Sqlite)), Program(Db->Target()) {
    if (!escpos) return;
    QString lines = QStringLiteral(
        "\n[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Printers]\n");
    for (const QString& station : KStations) {
      auto& printer = Printers[station] = std::make_unique<TFakeEscPosPrinter>();
      printer->Listen();
      lines +=
          QStringLiteral("%1=escpos://127.0.0.1:%2?mode=text\n").arg(station).arg(printer->Port());
    }
    QFile settings(Program.SettingsFile());
    if (settings.open(QIODevice::Append)) settings.write(lines.toUtf8());
  }

  // Runs the program until it has nothing left to print, or until it dies at `crashAt`.
  QProcess::ExitStatus Run(const QString& crashAt) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MARJOLA_SETTINGS_FILE"), Program.SettingsFile());
    environment.insert(QStringLiteral("MARJOLA_LOG_DIR"), Program.LogFolder());
    environment.insert(QStringLiteral("MARJOLA_STATE_DIR"), Program.StateFolder());
    environment.insert(QStringLiteral("MARJOLA_CONTROL_SOCKET"), Program.ControlSocket());
    if (!crashAt.isEmpty()) environment.insert(QStringLiteral("MARJOLA_CRASH_AT"), crashAt);
    process.setProcessEnvironment(environment);
    // The log is in the program's folder; its echo on the terminal would drown the table.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(
        QCoreApplication::applicationDirPath() + QStringLiteral("/marjola-printing-server"),
        {QStringLiteral("--headless"), QStringLiteral("--tick-ms"), QStringLiteral("20"),
         QStringLiteral("--exit-when-idle")});
    if (!process.waitForFinished(60000)) {
      process.kill();
      process.waitForFinished();
    }
    return process.exitStatus();
  }

  QMap<QString, QList<TPaperCopy>> Paper() const {
    QMap<QString, QList<TPaperCopy>> paper;
    for (const QString& station : KStations) {
      if (const auto printer = Printers.find(station); printer != Printers.end()) {
        for (const TFakeEscPosPrinter::TTextTicket& ticket : printer->second->TextTickets()) {
          QStringList text;
          for (const auto& line : ticket.Lines) text << line.Text;
          // The banner may wrap on the printer's columns.
          const QString joined = text.join(QLatin1Char(' ')).simplified();
          paper[station].append({DocumentOfTicket(joined), joined.contains(KResentBanner)});
        }
        continue;
      }
      const QDir folder(QDir(Program.TicketFolder()).filePath(station));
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

  // What is left undone in the database: queue rows, unprinted lines, unnoted voids.
  QString Undone() const {
    return QStringLiteral("%1 queued, %2 lines unprinted, %3 voids unnoted")
        .arg(Db->Scalar(QStringLiteral("select count(*) from ReadyToPrint where Outlet_ID = 1"))
                 .toInt())
        .arg(Db->Scalar(QStringLiteral("select count(*) from OrdersDetails where isPrinted = 0 and "
                                       "Outlet_ID = 1"))
                 .toInt())
        .arg(Db->Scalar(QStringLiteral("select count(*) from AfterKitchenVoids where isNoted = 0 "
                                       "and Outlet_ID = 1"))
                 .toInt());
  }

  std::unique_ptr<TTestDatabase> Db;
  THeadlessProgram Program;
  std::map<QString, std::unique_ptr<TFakeEscPosPrinter>> Printers;
};

// Per station, per document: how many copies, and how many with the banner.
QString Tally(const QMap<QString, QList<TPaperCopy>>& paper) {
  QStringList parts;
  for (auto station = paper.cbegin(); station != paper.cend(); ++station) {
    QMap<QString, QPair<int, int>> copies;
    for (const TPaperCopy& ticket : station.value()) {
      ++copies[ticket.Document].first;
      if (ticket.Resent) ++copies[ticket.Document].second;
    }
    for (auto document = copies.cbegin(); document != copies.cend(); ++document) {
      parts << QStringLiteral("%1/%2:%3%4")
                   .arg(station.key(), document.key())
                   .arg(document.value().first)
                   .arg(document.value().second > 0 ? QStringLiteral("R") : QString());
    }
  }
  return parts.join(QLatin1Char(' '));
}

}  // namespace

class TstCrashes : public QObject {
  Q_OBJECT

 private:
  // What a run without faults puts on paper, per kind of printer.
  QMap<bool, QMap<QString, QMap<QString, int>>> FExpected;
  QString FExpectedUndone;

  static QMap<QString, QMap<QString, int>> Documents(
      const QMap<QString, QList<TPaperCopy>>& paper) {
    QMap<QString, QMap<QString, int>> documents;
    for (auto station = paper.cbegin(); station != paper.cend(); ++station) {
      for (const TPaperCopy& ticket : station.value()) ++documents[station.key()][ticket.Document];
    }
    return documents;
  }

 private slots:
  void initTestCase() {
    for (const bool escpos : {false, true}) {
      TKitchen kitchen(escpos);
      QCOMPARE(kitchen.Run({}), QProcess::NormalExit);
      FExpected[escpos] = Documents(kitchen.Paper());
      QVERIFY(!FExpected[escpos].isEmpty());
      FExpectedUndone = kitchen.Undone();
    }
    QCOMPARE(FExpected[false], FExpected[true]);
  }

  void everyTicketOnceOrFlagged_data() {
    QTest::addColumn<bool>("escpos");
    QTest::addColumn<QString>("behaviour");
    QTest::addColumn<QString>("crashAt");
    const QStringList steps = {QStringLiteral("planned"),   QStringLiteral("noted"),
                               QStringLiteral("submitted"), QStringLiteral("answered"),
                               QStringLiteral("settled"),   QStringLiteral("marked"),
                               QStringLiteral("committed")};
    for (const QString& step : steps)
      QTest::addRow("pdf, killed %s", qPrintable(step)) << false << "prints" << step;
    for (const QString& step : steps + QStringList{QStringLiteral("bytes-partly-sent")})
      QTest::addRow("escpos, killed %s", qPrintable(step)) << true << "prints" << step;
    // What the printer does in the first run; the second run finds it well again.
    for (const QString& behaviour : {QStringLiteral("refuses"), QStringLiteral("does not answer"),
                                     QStringLiteral("takes it and dies")}) {
      QTest::addRow("escpos %s", qPrintable(behaviour)) << true << behaviour << QString();
      QTest::addRow("escpos %s, killed answered", qPrintable(behaviour))
          << true << behaviour << QStringLiteral("answered");
    }
  }
  void everyTicketOnceOrFlagged() {
    QFETCH(bool, escpos);
    QFETCH(QString, behaviour);
    QFETCH(QString, crashAt);
    TKitchen kitchen(escpos);
    TFakeEscPosPrinter* grill = escpos ? kitchen.Printers[QStringLiteral("Grill")].get() : nullptr;
    if (behaviour == QLatin1String("refuses"))
      grill->SetStatus(TFakeEscPosPrinter::TStatus::PaperEnd);
    if (behaviour == QLatin1String("does not answer"))
      grill->SetStatus(TFakeEscPosPrinter::TStatus::NoAnswer);
    if (behaviour == QLatin1String("takes it and dies"))
      grill->SetStatusAfterTicket(TFakeEscPosPrinter::TStatus::NoAnswer);

    const QProcess::ExitStatus first = kitchen.Run(crashAt);
    if (grill) {
      grill->SetStatusAfterTicket(std::nullopt);
      grill->SetStatus(TFakeEscPosPrinter::TStatus::Online);
    }
    // Until it has nothing left: a run that found a printer failing ends idle with the order
    // still queued, and the next one prints it.
    for (int run = 0; run < 3 && kitchen.Undone() != FExpectedUndone; ++run)
      QCOMPARE(kitchen.Run({}), QProcess::NormalExit);

    const QMap<QString, QList<TPaperCopy>> paper = kitchen.Paper();
    qInfo().noquote() << QStringLiteral("%1 | %2 | killed at %3: %4 | paper: %5")
                             .arg(escpos ? QStringLiteral("escpos") : QStringLiteral("pdf"),
                                  behaviour, crashAt.isEmpty() ? QStringLiteral("-") : crashAt,
                                  first == QProcess::CrashExit ? QStringLiteral("died")
                                                               : QStringLiteral("not reached"),
                                  Tally(paper));
    QCOMPARE(kitchen.Undone(), FExpectedUndone);
    for (auto station = FExpected[escpos].cbegin(); station != FExpected[escpos].cend();
         ++station) {
      for (auto document = station.value().cbegin(); document != station.value().cend();
           ++document) {
        QList<TPaperCopy> copies;
        for (const TPaperCopy& ticket : paper.value(station.key()))
          if (ticket.Document == document.key()) copies << ticket;
        const QString what = station.key() + QLatin1Char('/') + document.key();
        // On paper, at most once more than it should, and a second copy carries the banner.
        QVERIFY2(copies.size() >= document.value(), qPrintable(what + QStringLiteral(" missing")));
        QVERIFY2(copies.size() <= document.value() + 1,
                 qPrintable(what + QStringLiteral(" too often")));
        if (copies.size() > document.value())
          QVERIFY2(copies.last().Resent,
                   qPrintable(what + QStringLiteral(" twice without the banner")));
      }
    }
  }

  // Two programs for one outlet (an old and a new PC during a move): only one prints; killed
  // with SIGKILL, the other takes over within a few cycles. No ticket twice, none lost.
  void twoProgramsForOneOutlet_data() {
    QTest::addColumn<bool>("postgres");
    QTest::newRow("embedded SQLite") << false;
    QTest::newRow("PostgreSQL") << true;
  }
  void twoProgramsForOneOutlet() {
    QFETCH(bool, postgres);
    if (postgres) MARJOLA_REQUIRE_POSTGRES();
    std::unique_ptr<TTestDatabase> db = TTestDatabase::Create(
        postgres ? TTestDatabase::TKind::Postgres : TTestDatabase::TKind::Sqlite);
    THeadlessProgram first(db->Target());
    THeadlessProgram second(db->Target());
    const auto queued = [&] {
      return db
          ->Scalar(QStringLiteral("select count(*) from ReadyToPrint where Outlet_ID = 1 and "
                                  "Customer_ID = 1"))
          .toInt();
    };
    const auto tickets = [&] {
      QMap<QString, int> all = first.TicketsPerStation();
      const QMap<QString, int> more = second.TicketsPerStation();
      for (auto it = more.cbegin(); it != more.cend(); ++it) all[it.key()] += it.value();
      return all;
    };
    first.Start();
    QTRY_COMPARE_WITH_TIMEOUT(queued(), 0, 30000);
    second.Start();
    QTRY_VERIFY_WITH_TIMEOUT(second.LogLines().join('\n').contains(QStringLiteral("standing by")),
                             30000);
    const QMap<QString, int> before = tickets();
    QCOMPARE(before, (QMap<QString, int>{{QStringLiteral("Bar"), 3},
                                         {QStringLiteral("Grill"), 2},
                                         {QStringLiteral("Pastry"), 2}}));
    QVERIFY(second.TicketsPerStation().isEmpty());

    first.Process.kill();
    first.Process.waitForFinished();
    db->Exec(QStringLiteral(
        "update OrdersDetails set isPrinted = 0 where Master_ID = 1003;\n"
        "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, Outlet_ID) "
        "values (7, 1003, 1, 1, 1);"));
    QTRY_COMPARE_WITH_TIMEOUT(queued(), 0, 30000);
    second.Process.terminate();
    QVERIFY(second.Process.waitForFinished(10000));
    QCOMPARE(second.TicketsPerStation(), (QMap<QString, int>{{QStringLiteral("Pastry"), 1}}));
    QCOMPARE(tickets().value(QStringLiteral("Pastry")), 3);
  }

  // SIGTERM while a slow network printer is in the middle of a ticket: the program ends at once;
  // the ticket cut off goes again with the banner, never a second copy without it.
  void stoppedInTheMiddleOfATicket() {
    TKitchen kitchen(true);
    TFakeEscPosPrinter& grill = *kitchen.Printers[QStringLiteral("Grill")];
    grill.SetBytesPerSecond(300);
    kitchen.Program.Start();
    QTRY_VERIFY_WITH_TIMEOUT(grill.BytesReceived() > 100, 30000);
    kitchen.Program.Process.terminate();
    QVERIFY(kitchen.Program.Process.waitForFinished(10000));
    QCOMPARE(kitchen.Program.Process.exitStatus(), QProcess::NormalExit);
    grill.SetBytesPerSecond(0);
    for (int run = 0; run < 3 && kitchen.Undone() != FExpectedUndone; ++run)
      QCOMPARE(kitchen.Run({}), QProcess::NormalExit);
    QCOMPARE(kitchen.Undone(), FExpectedUndone);
    const QList<TPaperCopy> paper = kitchen.Paper().value(QStringLiteral("Grill"));
    qInfo().noquote() << QStringLiteral("escpos | slow, SIGTERM mid-ticket | paper: ")
                      << Tally(kitchen.Paper());
    const QMap<QString, int> expected = FExpected[true].value(QStringLiteral("Grill"));
    for (auto document = expected.cbegin(); document != expected.cend(); ++document) {
      int plain = 0;
      int flagged = 0;
      for (const TPaperCopy& ticket : paper) {
        if (ticket.Document == document.key()) ++(ticket.Resent ? flagged : plain);
      }
      QVERIFY2(plain + flagged >= 1, qPrintable(document.key() + QStringLiteral(" missing")));
      QVERIFY2(plain <= 1 && flagged <= 1, qPrintable(document.key() + QStringLiteral(" twice")));
    }
  }
};

QTEST_GUILESS_MAIN(TstCrashes)
#include "tst_crashes.moc"
