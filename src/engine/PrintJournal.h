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
  // Opens (and creates) the file. An empty path keeps the journal in memory only (tests). When
  // the file cannot be opened: raises, or with Remember keeps the reason (Problem) and tries
  // again at every CheckWritable.
  explicit TPrintJournal(const QString& fileName, TOpenFailure onFailure = TOpenFailure::Raise);
  ~TPrintJournal();
  TPrintJournal(const TPrintJournal&) = delete;
  TPrintJournal& operator=(const TPrintJournal&) = delete;

  // The journal's file name in a state folder.
  static QString FileIn(const QString& stateFolder);

  QString FileName() const { return FFileName; }

  // No journal, no printing: the print cycle asks before it plans anything. Opens the file if it
  // is not open, makes a small synced write, then writes the tickets that printed while the file
  // could not take them. False with the reason in Problem when any of that fails.
  bool CheckWritable();
  // Why the journal cannot be used now; empty when it can.
  QString Problem() const { return FProblem; }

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
  // With `marking`, the order's tickets move on in the same write (the tickets of an order whose
  // lines are about to be marked: Open -> Committing).
  void Settle(QList<TSettlement>& settlements, const std::optional<TMarkingChange>& marking = {});
  // The notes left, oldest first.
  QList<TSubmittedTicket> Submitted() const;
  bool AnySubmitted() const { return !FSubmitted.isEmpty(); }
  // True while a note is left for the document's ticket on the station (answered from memory).
  bool HasSubmitted(TTicketKind kind, qint64 documentKey, const QString& station) const;

  // The printer confirmed a ticket or a test print: the tickets held for it may go again.
  void ReleaseHeld(const QString& printer);

  // Moves the order's original tickets from one marking state to the next, in one synced write:
  // Open -> Committing before its marks are committed, Committing -> Marked after, and back to
  // Open when the commit was rolled back. Raises when the file cannot take it.
  void NoteMarking(qint64 masterId, TMarking from, TMarking to);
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
  void LoadSubmittedKeys();
  void Open();
  void Write(TJournalEntry& entry);
  void WriteSettlements(QList<TSettlement>& settlements,
                        const std::optional<TMarkingChange>& marking = {});
  void ApplyMarking(const TMarkingChange& change);
  void ReleaseHeldIn(const QString& printer);
  // Runs `work` in one synced transaction; raises (after a rollback) when any of it fails.
  void InTransaction(const std::function<void()>& work);

  QString FFileName;
  QString FConnectionName;
  bool FOpen = false;
  QString FProblem;
  QString FOrigin = QStringLiteral("");
  // Settlements the file could not take yet, oldest first.
  QList<TSettlement> FUnwritten;
  // The notes left, by id: what HasSubmitted answers from.
  QHash<qint64, TSubmittedKey> FSubmitted;
  // The statements the print cycle uses for every ticket, prepared once.
  mutable sqlite3_stmt* FInsert = nullptr;
  mutable sqlite3_stmt* FTraces = nullptr;
  mutable sqlite3_stmt* FClearUnconfirmed = nullptr;
  mutable sqlite3_stmt* FInsertNote = nullptr;
  mutable sqlite3_stmt* FDeleteNote = nullptr;
  mutable sqlite3_stmt* FMarking = nullptr;
  mutable sqlite3_stmt* FReleaseHeld = nullptr;
  // Marking changes that ride on the next write.
  QList<TMarkingChange> FLaterMarks;
};
