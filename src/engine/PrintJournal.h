#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

struct sqlite3;
struct sqlite3_stmt;

// What kind of ticket a journal entry is about.
enum class TTicketKind { Order, Void };

QString TicketKindName(TTicketKind kind);

// One ticket the service printed (or tried to print again on the operator's request).
struct TJournalEntry {
  qint64 Id = 0;
  QDateTime PrintedAt;  // local time
  TTicketKind Kind = TTicketKind::Order;
  // Master_ID of an order, AKV_ID of a void.
  qint64 DocumentKey = 0;
  QString Station;
  // The printer the station used, as the route names it.
  QString Printer;
  // Where the ticket stands (TicketState's name of it; empty in entries of older programs). The
  // flags below follow from it (TicketState::Put) and serve the ledger's queries; read the state
  // with TicketState::Of, describe it with TicketState::Describe.
  QString State;
  // True when the ticket printed (or counts as printed, see Resent); false for reprints that
  // failed and tickets whose printing was not confirmed.
  bool Printed = true;
  // "printed", or what went wrong.
  QString Outcome;
  bool Reprint = false;
  // The printer may have put all or part of the ticket on paper, but did not confirm it. Such a
  // ticket is sent again once, with the RESENT banner; the flag clears when that copy is settled.
  bool Unconfirmed = false;
  // The ticket carried the RESENT banner: it was sent again for an unconfirmed one.
  bool Resent = false;
  // The unconfirmed tickets (entry ids) this one was sent again for.
  QList<qint64> Resends;
  // A print server took this copy, sent again for an unconfirmed one, without confirming it
  // either: nothing of its document goes to that printer again until the printer confirms a
  // ticket or a test print (TPrintJournal::ReleaseHeld).
  bool Held = false;
  // The database the ticket's document came from (server, catalog and the database's identity):
  // a restored or replaced database, or another one, never finds its tickets printed already.
  QString Origin;
  // An order ticket's lines: the keys of the order's unprinted lines when the ticket was read
  // (empty when OrdersDetails has no line key), and the queue row (RTP_ID) it was printed for.
  QList<qint64> LineKeys;
  qint64 QueueKey = 0;
  // What the ticket was prepared from, for reprints: the datasets or the void's texts.
  QJsonObject Content;
  // Content already written as compact JSON; when set, Record stores it instead of Content.
  QByteArray ContentText;
};

// The entry of an original ticket printed on a station's printer (the printer bears the
// station's name); lines and content are the caller's to add.
TJournalEntry PrintedTicketEntry(TTicketKind kind, qint64 documentKey, const QString& station);

// A ticket on its way to a printer: noted before its first byte leaves, and settled once its
// outcome is known. A note left by a run that ended meanwhile is resolved by the next run.
struct TSubmittedTicket {
  qint64 Id = 0;
  // The printer's note to find the job again (ITicketJob::Reference); empty when the printer
  // keeps no jobs (or the run ended before the printer took it).
  QString Reference;
  // What to record once the ticket turns out printed.
  TJournalEntry Entry;
};

// The ledger of tickets: a small SQLite file in the program's state folder that survives
// restarts. Every ticket is noted before its first byte leaves (NoteSending) and settled once
// the printer answered (Settle): printed, failed before anything left (the note goes: safe to
// send again), or unconfirmed (the bytes may be on paper). The print cycle asks it which lines a
// station has printed already, so that no ticket prints twice by itself: not when another
// station of the order failed, not after a crash between printing and marking. It is also the
// source of the print history and of reprints.
//
// Every write is synchronous (the file is flushed before the call returns). Raises EMarjolaError
// naming the file when it cannot be opened, read or written. A journal object belongs to the
// thread that created it; other threads open their own object on the same file (readers never
// block the writer).
//
// The journal that keeps the file (the service's) does not take the file on trust. Opening it,
// it runs SQLite's integrity check and checks the tables; every CheckWritable makes sure the path
// still leads to the file it opened, that the file did not shrink and still begins like an SQLite
// database. What it finds is its Problem, and nothing new prints meanwhile:
// - the file deleted: the journal it has open is written there again at once, nothing is lost;
// - something else put in its place (another file, a folder): it waits until that is moved
//   aside, then writes the journal it has open there again;
// - the file itself damaged (cut short, overwritten, failing the integrity check): it waits until
//   the file is moved aside (or replaced by a sound one), then starts a new one;
// - the file or its folder read-only: it opens the file again once it can be written.
// A marker file beside the journal (MarkerFileOf) remembers when the journal there was started and
// which file it is: a journal that is new, or another file, while the marker says one was there
// means that what the journal knew is lost (MemoryLost). The documents pending then print with the
// RESENT banner: the journal cannot tell which of their tickets printed.
class TPrintJournal {
 public:
  // Where an order's tickets are in the marking of its lines: the order's lines were not marked
  // since they printed (Open), a commit of the marks was under way and its end is not known
  // (Committing), or the marks were committed (Marked): a ticket then stands for no line any more,
  // whatever keys or queue rows the database hands out again.
  enum class TMarking { Open = 0, Committing = 1, Marked = 2 };
  // A move of an order's tickets from one marking state to the next.
  struct TMarkingChange {
    qint64 MasterId = 0;
    TMarking From = TMarking::Open;
    TMarking To = TMarking::Open;
  };

  enum class TOpenFailure { Raise, Remember };
  // Keeper: the service's journal, which creates, checks, mends and writes the file. Reader: an
  // object beside it (the print history) that only reads what is there and never creates it.
  enum class TRole { Keeper, Reader };
  // Opens (and, as keeper, creates) the file. An empty path keeps the journal in memory only
  // (tests). When the file cannot be opened: raises, or with Remember keeps the reason (Problem)
  // and tries again at every CheckWritable.
  explicit TPrintJournal(const QString& fileName, TOpenFailure onFailure = TOpenFailure::Raise,
                         TRole role = TRole::Keeper);
  ~TPrintJournal();
  TPrintJournal(const TPrintJournal&) = delete;
  TPrintJournal& operator=(const TPrintJournal&) = delete;

  // The journal's file name in a state folder.
  static QString FileIn(const QString& stateFolder);
  // The marker beside a journal file: when the journal there was started, and which file it is.
  static QString MarkerFileOf(const QString& journalFile);

  QString FileName() const { return FFileName; }

  // No journal, no printing: the print cycle asks before it plans anything. Checks that the file
  // is still the one opened and sound (see above), opens it if it is not open, makes a small
  // synced write, then writes the tickets that printed while the file could not take them. False
  // with the reason in Problem when any of that fails.
  bool CheckWritable();
  // Why the journal cannot be used now, and what the administrator does; empty when it can.
  QString Problem() const { return FProblem; }
  // What happened to the file that the log should say once (it was written there again, a new
  // journal was started, what it knew was lost); taken by the caller.
  QStringList TakeNotices();

  // What the journal knew is lost: it is new (or another file) where the marker says a journal
  // was kept, or it replaced a damaged one. Kept in the file until SettleMemoryLoss finds the
  // documents pending at the loss done (or ClearMemoryLost is called).
  bool MemoryLost() const { return FLoss.Active; }
  // Why, in a sentence for the log.
  QString MemoryLostReason() const { return FLoss.Reason; }
  // The documents of a kind pending now (an order queued, a void not noted). The first call after
  // the loss takes them as the ones pending at the loss; later calls keep only those still
  // pending. Does nothing while no memory is lost.
  void TrackPendingAfterLoss(TTicketKind kind, const QSet<qint64>& pendingNow);
  // True for a document that was pending at the loss: its tickets print with the RESENT banner,
  // as some may have printed before.
  bool PendingAtLoss(TTicketKind kind, qint64 documentKey) const;
  // Ends the loss when every document pending at it is done, or when it is older than the time
  // entries are kept: for the print cycle, after a cycle that read the queue and the voids.
  void SettleMemoryLoss();
  void ClearMemoryLost();

  // Records a ticket; with `submittedId`, removes that note in the same write. When the file
  // cannot take a printed ticket, raises and keeps the entry for CheckWritable to write.
  void Record(TJournalEntry& entry, qint64 submittedId = 0);

  // Notes tickets about to be sent, in one write, before any of their bytes leave: a run that
  // ends before their outcome is known (a crash, a killed process) leaves the notes, and the next
  // run resolves them instead of printing the tickets again silently. Answers the notes' ids.
  QList<qint64> NoteSending(const QList<const TJournalEntry*>& entries);
  // The printer's references of noted tickets (ITicketJob::Reference), once it took them.
  void NoteReferences(const QList<QPair<qint64, QString>>& references);
  // A ticket noted and handed over with its reference in one go (tests, and old callers).
  qint64 NoteSubmitted(const TJournalEntry& entry, const QString& reference);
  void ForgetSubmitted(qint64 submittedId);

  // The outcome of a noted ticket.
  struct TSettlement {
    qint64 SubmittedId = 0;
    // The entry to record; none when the ticket left nothing (failed before its bytes, or not
    // sent at all).
    std::optional<TJournalEntry> Entry;
    // Unconfirmed tickets that are settled by this one (it was sent again for them).
    QList<qint64> Settles;
    // The printer confirmed the ticket: what it held back may go again (ReleaseHeld).
    bool Confirmed = false;
  };
  // Settles tickets in one write: records their entries, clears the Unconfirmed flag of the
  // tickets they settle and removes their notes. When the file cannot take it, raises and keeps
  // what must not be forgotten (tickets that printed or may have) for CheckWritable to write.
  // With `markings`, orders' tickets move on in the same write (the tickets of orders whose lines
  // are about to be marked: Open -> Committing).
  void Settle(QList<TSettlement>& settlements, const QList<TMarkingChange>& markings = {});
  // The notes left, oldest first.
  QList<TSubmittedTicket> Submitted() const;
  bool AnySubmitted() const { return !FSubmitted.isEmpty(); }
  // True while a note is left for the document's ticket on the station (answered from memory).
  bool HasSubmitted(TTicketKind kind, qint64 documentKey, const QString& station) const;

  // The printer confirmed a ticket or a test print: the tickets held for it may go again.
  void ReleaseHeld(const QString& printer);

  // Moves orders' original tickets from one marking state to the next, in one synced write:
  // Open -> Committing before their marks are committed, Committing -> Marked after, and back to
  // Open when the commit was rolled back. Raises when the file cannot take it.
  void NoteMarkings(const QList<TMarkingChange>& changes);
  // The same, written with the next write the ledger makes anyway (no synced write of its own):
  // for Committing -> Marked, where a run that ends first only leaves the tickets standing by
  // their content.
  void NoteMarkingLater(qint64 masterId, TMarking from, TMarking to);

  // What tells whether an original order ticket still stands for lines the database has not
  // marked printed: its line keys and its queue row.
  struct TTicketTrace {
    qint64 Id = 0;
    QList<qint64> LineKeys;
    qint64 QueueKey = 0;
    // False for a ticket whose printing was not confirmed and that waits to be sent again.
    bool Confirmed = true;
    TMarking Marking = TMarking::Open;
    bool Held = false;
  };
  // The original tickets of an order on a station that printed or may have (unconfirmed ones
  // waiting to be sent again), from the database of Origin, oldest first (read on every order,
  // so without their content; Find gives that).
  QList<TTicketTrace> OrderTicketTraces(qint64 masterId, const QString& station) const;
  // The tickets of a void on the station that printed or wait to be sent again, from the
  // database of Origin.
  QList<TJournalEntry> VoidTicketsOn(qint64 voidId, const QString& station) const;

  // The newest ticket of each station among the ledger's latest entries (reprints too): station
  // -> entry id. What the status displays say of a station's tickets comes from these entries'
  // states (TicketState).
  QHash<QString, qint64> NewestTicketPerStation() const;

  // The original tickets of a document on the station that printed or may have, from a database
  // other than Origin's (a database file replaced by a backup, a restore): entry ids, oldest
  // first. They never count for Origin's documents; a document that reappears with the same
  // identity prints again with the RESENT banner.
  QList<qint64> TicketsFromOtherDatabases(TTicketKind kind, qint64 documentKey,
                                          const QString& station) const;

  // A ticket as one server hands it to the next with the outlet (OutletHandover): the entry, and
  // where its order's marking stands.
  struct THandedTicket {
    TJournalEntry Entry;
    TMarking Marking = TMarking::Open;
  };
  // The original tickets of the given documents that printed or may have, from the database of
  // Origin, oldest first.
  QList<THandedTicket> TicketsToHandOver(const QSet<qint64>& orders,
                                         const QSet<qint64>& voids) const;
  // Takes the tickets another server printed, and handed over with the outlet, into this ledger
  // in one synced write, as if this server had printed them.
  void TakeOverTickets(QList<THandedTicket> tickets);

  // The database the documents come from now (see TJournalEntry::Origin); entries of another
  // database are never taken for this one's. Entries written before tickets knew their database
  // match any.
  void SetOrigin(const QString& origin) { FOrigin = origin.isNull() ? QStringLiteral("") : origin; }
  QString Origin() const { return FOrigin; }
  // The newest entries first.
  QList<TJournalEntry> Recent(int limit) const;
  std::optional<TJournalEntry> Find(qint64 id) const;
  // The printed, original tickets of a document, oldest first; on one station, or any when empty.
  QList<TJournalEntry> TicketsOf(TTicketKind kind, qint64 documentKey,
                                 const QString& station) const;
  // Removes entries (and notes) from before the given time, except those of documents still
  // pending in the database: an order still queued, a void not yet noted. Answers how many
  // tickets went.
  int RemoveOlderThan(const QDateTime& time, const QSet<qint64>& pendingOrders,
                      const QSet<qint64>& pendingVoids);

 private:
  // The statement, prepared on first use and reset for the next.
  sqlite3_stmt* Native(sqlite3_stmt*& statement, const char* sql) const;

  struct TSubmittedKey {
    TTicketKind Kind;
    qint64 DocumentKey;
    QString Station;
  };
  // Why the file is opened: the first time or again, in place of a damaged one, or as the copy
  // of the journal this object had open, written back in place.
  enum class TOpening { Usual, PutBack };
  void LoadSubmittedKeys();
  void Open(TOpening opening = TOpening::Usual);
  // The SQLite handle of the open connection; nullptr when none.
  sqlite3* Handle() const;
  // Finalizes the statements and closes the connection.
  void CloseFile();
  // The keeper's check at every CheckWritable: raises with the Problem when the path no longer
  // leads to the open file or the file is damaged; writes the open journal back where the file
  // was deleted.
  void WatchFile();
  // The size of the open file (not of what stands at the path now); 0 when unknown.
  static qint64 OpenFileSize(sqlite3* db);
  // Writes the open journal to the (free) path and opens it there.
  void PutBack();
  // Reads the marker and the file's own start time, records a loss when they disagree, and
  // writes the marker for the file now open.
  void CheckMarker(bool fresh, TOpening opening);
  void LoadLoss();
  void SaveLoss();
  [[noreturn]] void FailSqlite(sqlite3* db, const QString& what);
  // Closes the damaged file, sets its write-ahead log aside and raises the Problem.
  [[noreturn]] void MarkDamaged(const QString& how);

 public:
  // A file as it stands: changed when any of it differs.
  struct TFileStamp {
    bool Exists = false;
    quint64 Inode = 0;
    qint64 Size = 0;
    qint64 ModifiedNs = 0;
    bool operator==(const TFileStamp&) const = default;
  };

 private:
  void Write(TJournalEntry& entry);
  void WriteSettlements(QList<TSettlement>& settlements,
                        const QList<TMarkingChange>& markings = {});
  void ApplyMarking(const TMarkingChange& change);
  void ReleaseHeldIn(const QString& printer);
  // Runs `work` in one synced transaction; raises (after a rollback) when any of it fails.
  void InTransaction(const std::function<void()>& work);

  QString FFileName;
  // The connection, opened through SQLite's own interface; nullptr while the file is not open.
  sqlite3* FDb = nullptr;
  TRole FRole = TRole::Keeper;
  bool FOpen = false;
  QString FProblem;
  QStringList FNotices;
  // The open file: its inode and the largest size seen (a journal never shrinks).
  quint64 FInode = 0;
  qint64 FKnownSize = 0;
  // The file was found damaged (how, and the file as it was then): whatever is opened in its
  // place cannot know all it knew.
  bool FDamaged = false;
  QString FDamage;
  TFileStamp FDamagedStamp;
  // The open journal's copy, kept under this name when it could not be put back in place.
  QString FPutBackCopy;
  struct TLoss {
    bool Active = false;
    QString LostAt;
    QString Reason;
    // The documents pending at the loss, once a reading took them.
    std::optional<QSet<qint64>> Orders;
    std::optional<QSet<qint64>> Voids;
  };
  TLoss FLoss;
  QString FOrigin = QStringLiteral("");
  // Settlements the file could not take yet, oldest first.
  QList<TSettlement> FUnwritten;
  // The notes left, by id: what HasSubmitted answers from.
  QHash<qint64, TSubmittedKey> FSubmitted;
  // The statements the print cycle uses for every ticket, prepared once.
  mutable sqlite3_stmt* FInsert = nullptr;
  mutable sqlite3_stmt* FTraces = nullptr;
  mutable sqlite3_stmt* FOtherOrigins = nullptr;
  mutable sqlite3_stmt* FNewestPerStation = nullptr;
  mutable sqlite3_stmt* FClearUnconfirmed = nullptr;
  mutable sqlite3_stmt* FInsertNote = nullptr;
  mutable sqlite3_stmt* FDeleteNote = nullptr;
  mutable sqlite3_stmt* FMarking = nullptr;
  mutable sqlite3_stmt* FReleaseHeld = nullptr;
  // Marking changes that ride on the next write.
  QList<TMarkingChange> FLaterMarks;
};
