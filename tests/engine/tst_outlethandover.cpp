// The outlet handed over from one printing server to the next: the tickets of what is pending
// travel from one ledger to the other with their states and their order's marking, and a note
// that is not to be trusted (someone else may write it, another outlet's, the reader's own, not
// a file, garbled) is never taken.
#include <sys/stat.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "core/Errors.h"
#include "engine/OutletHandover.h"
#include "engine/PrintJournal.h"
#include "engine/TicketState.h"

namespace {

using TState = TicketState::TState;
using TMarking = TPrintJournal::TMarking;

const QString KClaim = QStringLiteral("marjola-printing-server:1/1/1");
const QString KOrigin = QStringLiteral("server/catalog/42");

TJournalEntry Ticket(TTicketKind kind, qint64 document, const QString& station, TState state) {
  TJournalEntry entry = PrintedTicketEntry(kind, document, station);
  entry.Origin = KOrigin;
  entry.LineKeys = {document * 10 + 1, document * 10 + 2};
  entry.QueueKey = document + 100;
  TicketState::Put(entry, state);
  return entry;
}

TOutletHandover::TNote Note(const QList<TPrintJournal::THandedTicket>& tickets) {
  return {.Claim = KClaim,
          .Writer = QStringLiteral("till, 4242"),
          .Ledger = QStringLiteral("till:/var/lib/ledger.sqlite"),
          .Origin = KOrigin,
          .WrittenAt = QDateTime::currentDateTime(),
          .Complete = true,
          .Tickets = tickets};
}

}  // namespace

class TstOutletHandover : public QObject {
  Q_OBJECT

 private slots:
  // What the first ledger printed or may have printed of the pending documents arrives in the
  // second with its state and marking; what is done already stays behind.
  void ticketsTravelWithTheirStates() {
    QTemporaryDir folder;
    TPrintJournal first(folder.filePath(QStringLiteral("first.sqlite")));
    first.SetOrigin(KOrigin);
    for (TJournalEntry entry :
         {Ticket(TTicketKind::Order, 7, QStringLiteral("Grill"), TState::Printed),
          Ticket(TTicketKind::Order, 7, QStringLiteral("Bar"), TState::Unconfirmed),
          Ticket(TTicketKind::Void, 3, QStringLiteral("Pastry"), TState::Printed),
          Ticket(TTicketKind::Order, 8, QStringLiteral("Grill"), TState::Printed)})
      first.Record(entry);
    first.NoteMarkings({{7, TMarking::Open, TMarking::Committing}});

    const QString file = TOutletHandover::FileIn(folder.path(), KClaim);
    TOutletHandover::Write(file, Note(first.TicketsToHandOver({7}, {3})));
    QCOMPARE(QFileInfo(file).permissions() & (QFile::ReadOther | QFile::WriteGroup), 0);

    QString problem;
    const std::optional<TOutletHandover::TNote> note =
        TOutletHandover::Take(file, KClaim, QStringLiteral("kitchen, 77"), problem);
    QVERIFY2(note, qPrintable(problem));
    QVERIFY(!QFile::exists(file));
    QCOMPARE(note->Writer, QStringLiteral("till, 4242"));
    QVERIFY(note->Complete);
    QCOMPARE(note->Tickets.size(), 3);

    TPrintJournal second(folder.filePath(QStringLiteral("second.sqlite")));
    second.SetOrigin(KOrigin);
    second.TakeOverTickets(note->Tickets);
    const QList<TPrintJournal::TTicketTrace> grill =
        second.OrderTicketTraces(7, QStringLiteral("Grill"));
    QCOMPARE(grill.size(), 1);
    QCOMPARE(grill[0].LineKeys, (QList<qint64>{71, 72}));
    QCOMPARE(grill[0].QueueKey, 107);
    QVERIFY(grill[0].Confirmed);
    QCOMPARE(grill[0].Marking, TMarking::Committing);
    const QList<TPrintJournal::TTicketTrace> bar =
        second.OrderTicketTraces(7, QStringLiteral("Bar"));
    QCOMPARE(bar.size(), 1);
    QVERIFY(!bar[0].Confirmed);
    QCOMPARE(TicketState::Of(*second.Find(bar[0].Id)), TState::Unconfirmed);
    QCOMPARE(second.VoidTicketsOn(3, QStringLiteral("Pastry")).size(), 1);
    QVERIFY(second.OrderTicketTraces(8, QStringLiteral("Grill")).isEmpty());
  }

  // A note that is not to be trusted is left alone (or, garbled, removed), and the log is told
  // why when it should know.
  void untrustedNotesAreNotTaken_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("said");
    QTest::addColumn<bool>("kept");
    QTest::newRow("others may write it") << "group-writable" << true << true;
    QTest::newRow("not a file") << "folder" << true << true;
    QTest::newRow("another outlet's") << "other claim" << false << true;
    QTest::newRow("the reader's own") << "own" << false << true;
    QTest::newRow("garbled") << "garbled" << true << false;
  }
  void untrustedNotesAreNotTaken() {
    QFETCH(QString, how);
    QFETCH(bool, said);
    QFETCH(bool, kept);
    QTemporaryDir folder;
    const QString file = TOutletHandover::FileIn(folder.path(), KClaim);
    TOutletHandover::TNote note = Note({});
    if (how == QLatin1String("other claim"))
      note.Claim = QStringLiteral("marjola-printing-server:1/1/2");
    if (how == QLatin1String("folder")) {
      QVERIFY(QDir().mkpath(file));
    } else {
      TOutletHandover::Write(file, note);
    }
    if (how == QLatin1String("group-writable")) QCOMPARE(::chmod(qPrintable(file), 0660), 0);
    if (how == QLatin1String("garbled")) {
      QFile garble(file);
      QVERIFY(garble.open(QIODevice::WriteOnly | QIODevice::Truncate));
      garble.write("{\"claim\": \"" + KClaim.toUtf8() + "\", \"tick");
    }
    QString problem;
    const QString me = how == QLatin1String("own") ? note.Writer : QStringLiteral("kitchen, 77");
    QVERIFY(!TOutletHandover::Take(file, KClaim, me, problem));
    QCOMPARE(!problem.isEmpty(), said);
    QCOMPARE(QFileInfo::exists(file), kept);
  }
};

QTEST_MAIN(TstOutletHandover)
#include "tst_outlethandover.moc"
