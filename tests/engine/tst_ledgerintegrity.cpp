// The print journal's file checked, not taken on trust: at open (SQLite's integrity check, the
// journal's tables, the marker that tells a first start from a lost journal) and at every
// CheckWritable (the path still leads to the file opened, the file did not shrink and still
// begins like an SQLite database). Real files in a temporary folder.
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include "engine/PrintJournal.h"

namespace {

// A printed ticket of an order on a station.
void RecordTicket(TPrintJournal& journal, qint64 masterId, const QString& station) {
  TJournalEntry entry = PrintedTicketEntry(TTicketKind::Order, masterId, station);
  entry.LineKeys = {masterId * 10};
  journal.Record(entry);
}

bool Knows(const TPrintJournal& journal, qint64 masterId, const QString& station) {
  return !journal.TicketsOf(TTicketKind::Order, masterId, station).isEmpty();
}

// Makes a file and the folder it lies in unwritable, for root as well (the immutable attribute);
// false where the file system has no such attribute.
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

// Overwrites the first bytes of a file in place.
void Overwrite(const QString& path) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::ReadWrite));
  file.write(QByteArray(512, 'x'));
}

void Truncate(const QString& path) {
  QFile file(path);
  QVERIFY(file.resize(file.size() / 2));
}

}  // namespace

class TLedgerIntegrityTest : public QObject {
  Q_OBJECT

  QString FileIn(const QTemporaryDir& folder) const {
    return TPrintJournal::FileIn(folder.filePath(QStringLiteral("state")));
  }

 private slots:
  // The marker beside the journal tells a first start from a journal that went while the
  // service was stopped; only a lost one flags the documents pending then.
  void aLostJournalIsToldFromAFirstStart_data() {
    QTest::addColumn<QString>("betweenRuns");
    QTest::addColumn<bool>("lost");
    QTest::addColumn<QString>("notice");
    QTest::newRow("nothing") << "nothing" << false << "";
    QTest::newRow("journal deleted") << "deleted" << true << "is new, but one was kept there since";
    QTest::newRow("journal replaced by a copy")
        << "copied" << true << "is not the one kept there since";
    QTest::newRow("marker deleted") << "marker deleted" << false << "";
  }
  void aLostJournalIsToldFromAFirstStart() {
    QFETCH(QString, betweenRuns);
    QFETCH(bool, lost);
    QFETCH(QString, notice);
    QTemporaryDir folder;
    const QString file = FileIn(folder);
    {
      TPrintJournal first(file);
      QVERIFY(!first.MemoryLost());
      QVERIFY(first.TakeNotices().isEmpty());
      QVERIFY(QFile::exists(TPrintJournal::MarkerFileOf(file)));
      RecordTicket(first, 1001, QStringLiteral("Grill"));
    }
    if (betweenRuns == QLatin1String("deleted")) {
      for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(file + QLatin1String(suffix));
    } else if (betweenRuns == QLatin1String("copied")) {
      QVERIFY(QFile::copy(file, file + QStringLiteral(".copy")));
      QVERIFY(QFile::remove(file));
      QVERIFY(QFile::rename(file + QStringLiteral(".copy"), file));
    } else if (betweenRuns == QLatin1String("marker deleted")) {
      QVERIFY(QFile::remove(TPrintJournal::MarkerFileOf(file)));
    }
    {
      TPrintJournal second(file);
      QCOMPARE(second.MemoryLost(), lost);
      const QStringList notices = second.TakeNotices();
      QCOMPARE(notices.size(), lost ? 1 : 0);
      if (lost) {
        QVERIFY2(notices.first().contains(notice), qPrintable(notices.first()));
        QVERIFY(notices.first().contains(QLatin1String("print with the RESENT banner")));
      }
      QVERIFY(second.CheckWritable());
    }
    // The loss stays known across a restart until its documents are done; a start after that
    // finds nothing new.
    TPrintJournal third(file);
    QCOMPARE(third.MemoryLost(), lost);
    QVERIFY(third.TakeNotices().isEmpty());
  }

  // The documents pending at the loss print flagged until they are done; then the loss ends.
  void theDocumentsPendingAtALossAreFlaggedUntilDone() {
    QTemporaryDir folder;
    const QString file = FileIn(folder);
    { TPrintJournal first(file); }
    QVERIFY(QFile::remove(file));
    {
      TPrintJournal journal(file);
      QVERIFY(journal.MemoryLost());
      QVERIFY(!journal.PendingAtLoss(TTicketKind::Order, 1001));
      journal.TrackPendingAfterLoss(TTicketKind::Order, {1001, 1002});
      journal.TrackPendingAfterLoss(TTicketKind::Void, {7});
      // An order queued after the loss is new: it prints as usual.
      journal.TrackPendingAfterLoss(TTicketKind::Order, {1001, 1002, 1003});
      QVERIFY(journal.PendingAtLoss(TTicketKind::Order, 1001));
      QVERIFY(!journal.PendingAtLoss(TTicketKind::Order, 1003));
      QVERIFY(journal.PendingAtLoss(TTicketKind::Void, 7));
      QVERIFY(!journal.PendingAtLoss(TTicketKind::Order, 7));
      journal.TrackPendingAfterLoss(TTicketKind::Order, {1002, 1003});
      journal.SettleMemoryLoss();
      QVERIFY(journal.MemoryLost());
      QVERIFY(!journal.PendingAtLoss(TTicketKind::Order, 1001));
    }
    TPrintJournal journal(file);
    QVERIFY(journal.PendingAtLoss(TTicketKind::Order, 1002));
    journal.TrackPendingAfterLoss(TTicketKind::Order, {1003});
    journal.TrackPendingAfterLoss(TTicketKind::Void, {});
    journal.SettleMemoryLoss();
    QVERIFY(!journal.MemoryLost());
    QVERIFY(!journal.PendingAtLoss(TTicketKind::Order, 1002));
  }

  // What befalls the file while the service runs is said at the next check, and nothing new is
  // written until it is mended; what the journal knew survives wherever the open file is sound.
  void aFileChangedWhileRunningIsNoticed_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<bool>("lost");
    // Deleted: written back at once from the journal open.
    QTest::newRow("deleted") << "deleted"
                             << "" << false;
    QTest::newRow("replaced by a folder") << "folder"
                                          << "was replaced by a folder" << false;
    QTest::newRow("replaced by another file") << "another file"
                                              << "was replaced by another file" << false;
    QTest::newRow("truncated") << "truncated"
                               << "is damaged: it was cut short" << true;
    QTest::newRow("overwritten")
        << "overwritten"
        << "is damaged: it was overwritten: it no longer begins like an SQLite "
           "database"
        << true;
  }
  void aFileChangedWhileRunningIsNoticed() {
    QFETCH(QString, fault);
    QFETCH(QString, problem);
    QFETCH(bool, lost);
    QTemporaryDir folder;
    const QString file = FileIn(folder);
    TPrintJournal journal(file, TPrintJournal::TOpenFailure::Remember);
    QVERIFY(journal.CheckWritable());
    RecordTicket(journal, 1001, QStringLiteral("Grill"));
    // A ticket held in the write-ahead log only, and one copied into the file itself.
    {
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("c"));
      db.setDatabaseName(file);
      QVERIFY(db.open());
      QSqlQuery(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"), db);
      db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("c"));
    RecordTicket(journal, 1002, QStringLiteral("Bar"));
    const QString aside = file + QStringLiteral(".aside");

    if (fault == QLatin1String("deleted")) {
      QVERIFY(QFile::remove(file));
    } else if (fault == QLatin1String("folder")) {
      QVERIFY(QFile::remove(file));
      QVERIFY(QDir().mkdir(file));
    } else if (fault == QLatin1String("another file")) {
      QFile other(file + QStringLiteral(".other"));
      QVERIFY(other.open(QIODevice::WriteOnly));
      other.write("not the journal");
      other.close();
      QVERIFY(QFile::remove(file));
      QVERIFY(QFile::rename(other.fileName(), file));
    } else if (fault == QLatin1String("truncated")) {
      Truncate(file);
    } else if (fault == QLatin1String("overwritten")) {
      Overwrite(file);
    }

    if (problem.isEmpty()) {
      QVERIFY2(journal.CheckWritable(), qPrintable(journal.Problem()));
      QVERIFY(journal.TakeNotices().join(QLatin1Char('\n')).contains(QLatin1String("deleted")));
    } else {
      // Said, and said again at every check until the administrator acts.
      for (int check = 0; check < 2; ++check) {
        QVERIFY(!journal.CheckWritable());
        QVERIFY2(journal.Problem().contains(problem), qPrintable(journal.Problem()));
        QVERIFY(journal.Problem().contains(QLatin1String("aside")));
      }
      // What the administrator does: moves it aside.
      QVERIFY(QFileInfo(file).isDir() ? QDir().rename(file, aside) : QFile::rename(file, aside));
      QVERIFY2(journal.CheckWritable(), qPrintable(journal.Problem()));
      QVERIFY(journal.Problem().isEmpty());
    }
    QVERIFY(QFileInfo(file).isFile());
    QCOMPARE(journal.MemoryLost(), lost);
    QCOMPARE(Knows(journal, 1001, QStringLiteral("Grill")), !lost);
    QCOMPARE(Knows(journal, 1002, QStringLiteral("Bar")), !lost);
    RecordTicket(journal, 1003, QStringLiteral("Grill"));
    // A restart finds the file as the service left it: the journal it wrote, with what it knew.
    TPrintJournal again(file);
    QCOMPARE(again.MemoryLost(), lost);
    QVERIFY(Knows(again, 1003, QStringLiteral("Grill")));
    QCOMPARE(Knows(again, 1002, QStringLiteral("Bar")), !lost);
  }

  // A damaged or foreign file at start is not taken: the reason is the Problem, and the journal
  // starts once it is moved aside.
  void aFileThatIsNoSoundJournalIsRefusedAtOpen_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<bool>("lost");
    QTest::newRow("overwritten") << "overwritten"
                                 << "is damaged" << true;
    QTest::newRow("truncated") << "truncated"
                               << "is damaged" << true;
    QTest::newRow("another program's database")
        << "foreign"
        << "another program's database, not a print journal" << true;
    QTest::newRow("a journal's table of another shape")
        << "other shape"
        << "its tables are not a print journal's" << true;
  }
  void aFileThatIsNoSoundJournalIsRefusedAtOpen() {
    QFETCH(QString, kind);
    QFETCH(QString, problem);
    QFETCH(bool, lost);
    QTemporaryDir folder;
    const QString file = FileIn(folder);
    {
      TPrintJournal first(file);
      for (int order = 1; order <= 200; ++order)
        RecordTicket(first, order, QStringLiteral("Grill"));
    }
    if (kind == QLatin1String("overwritten")) {
      Overwrite(file);
    } else if (kind == QLatin1String("truncated")) {
      Truncate(file);
    } else {
      for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(file + QLatin1String(suffix));
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("o"));
      db.setDatabaseName(file);
      QVERIFY(db.open());
      QSqlQuery(kind == QLatin1String("foreign")
                    ? QStringLiteral("create table Invoices (Id integer primary key)")
                    : QStringLiteral("create table Tickets (Id integer primary key, Total real)"),
                db);
      db.close();
      db = QSqlDatabase();
      QSqlDatabase::removeDatabase(QStringLiteral("o"));
    }
    const QByteArray before = [&] {
      QFile f(file);
      return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    TPrintJournal journal(file, TPrintJournal::TOpenFailure::Remember);
    QVERIFY2(journal.Problem().contains(problem), qPrintable(journal.Problem()));
    QVERIFY(!journal.CheckWritable());
    QVERIFY(journal.Problem().contains(problem));
    // Left as it was found, for whoever looks into it.
    QFile found(file);
    QVERIFY(found.open(QIODevice::ReadOnly));
    QCOMPARE(found.readAll(), before);
    found.close();
    QVERIFY(QFile::rename(file, file + QStringLiteral(".aside")));
    QVERIFY2(journal.CheckWritable(), qPrintable(journal.Problem()));
    QCOMPARE(journal.MemoryLost(), lost);
    QVERIFY(!Knows(journal, 1, QStringLiteral("Grill")));
  }

  // A journal that cannot be written (its file and folder made read-only, at start or while it
  // runs) is used again as soon as it can be written, without a new object.
  void aReadOnlyJournalIsUsedAgainOnceWritable_data() {
    QTest::addColumn<bool>("atStart");
    QTest::newRow("while running") << false;
    QTest::newRow("at start") << true;
  }
  void aReadOnlyJournalIsUsedAgainOnceWritable() {
    QFETCH(bool, atStart);
    QTemporaryDir folder;
    const QString file = FileIn(folder);
    // Not the shared-memory index: SQLite writes it through a mapping, where a write refused is a
    // bus error rather than an error code.
    const QStringList paths = {file, file + QStringLiteral("-wal"), QFileInfo(file).absolutePath()};
    const auto writable = qScopeGuard([&] { SetImmutable(paths, false); });
    std::unique_ptr<TPrintJournal> journal = std::make_unique<TPrintJournal>(file);
    RecordTicket(*journal, 1001, QStringLiteral("Grill"));
    if (atStart) journal.reset();
    if (!SetImmutable(paths, true))
      QSKIP("The file system here cannot make files read-only for root");
    if (atStart) {
      journal = std::make_unique<TPrintJournal>(file, TPrintJournal::TOpenFailure::Remember);
    }
    QVERIFY(!journal->CheckWritable());
    QVERIFY2(journal->Problem().contains(QLatin1String("cannot be")),
             qPrintable(journal->Problem()));
    QVERIFY(SetImmutable(paths, false));
    QVERIFY2(journal->CheckWritable(), qPrintable(journal->Problem()));
    QVERIFY(!journal->MemoryLost());
    QVERIFY(Knows(*journal, 1001, QStringLiteral("Grill")));
    RecordTicket(*journal, 1002, QStringLiteral("Grill"));
  }
};

QTEST_GUILESS_MAIN(TLedgerIntegrityTest)
#include "tst_ledgerintegrity.moc"
