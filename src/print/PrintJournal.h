#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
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
  // True when the ticket printed; false only for reprints that failed.
  bool Printed = true;
  // "printed", or the reason a reprint failed.
  QString Outcome;
  bool Reprint = false;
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

// A ticket a printer took whose outcome was not known yet when the journal noted it.
struct TSubmittedTicket {
  qint64 Id = 0;
  // The printer's note to find the job again (ITicketJob::Reference).
  QString Reference;
  // What to record once the ticket turns out printed.
  TJournalEntry Entry;
};

// The journal of printed tickets: a small SQLite file in the program's state folder that
// survives restarts. The print cycle writes an entry right after a printer confirmed a ticket
// and before the order's database transaction commits, and asks it which lines a station has
// printed already, so that no ticket prints twice by itself: not when another station of the
// order failed, not after a crash between printing and committing. It is also the source of
// the print history and of reprints.
//
// Every write is synchronous (the file is flushed before Record returns). Raises EMarjolaError
// naming the file when it cannot be opened, read or written. A journal object belongs to the
// thread that created it; other threads open their own object on the same file (readers never
// block the writer).
class TPrintJournal {
 public:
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

  // Records a printed ticket; with `submittedId`, removes that note in the same write. When the
  // file cannot take it, raises and keeps the entry for CheckWritable to write.
  void Record(TJournalEntry& entry, qint64 submittedId = 0);

  // Notes a ticket that a printer took and has not confirmed yet, before waiting for it: a run
  // that ends before the outcome is known (a crash, a killed process) leaves the note, and the
  // next run asks the printer what became of the job instead of printing the ticket again.
  // Answers the note's id.
  qint64 NoteSubmitted(const TJournalEntry& entry, const QString& reference);
  void ForgetSubmitted(qint64 submittedId);
  // The notes left, oldest first.
  QList<TSubmittedTicket> Submitted() const;
  bool AnySubmitted() const { return !FSubmitted.isEmpty(); }
  // True while a note is left for the document's ticket on the station (answered from memory).
  bool HasSubmitted(TTicketKind kind, qint64 documentKey, const QString& station) const;

  // What tells whether an original order ticket still stands for lines the database has not
  // marked printed: its line keys and its queue row.
  struct TTicketTrace {
    qint64 Id = 0;
    QList<qint64> LineKeys;
    qint64 QueueKey = 0;
  };
  // The printed, original tickets of an order on a station, oldest first (read on every order, so
  // without their content; Find gives that).
  QList<TTicketTrace> OrderTicketTraces(qint64 masterId, const QString& station) const;
  // True when a void's ticket printed on the station.
  bool VoidPrinted(qint64 voidId, const QString& station) const;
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
  void Write(TJournalEntry& entry, qint64 submittedId);

  QString FFileName;
  QString FConnectionName;
  bool FOpen = false;
  QString FProblem;
  // Printed tickets the file could not take yet, oldest first.
  QList<TJournalEntry> FUnwritten;
  // The notes left, by id: what HasSubmitted answers from.
  QHash<qint64, TSubmittedKey> FSubmitted;
  // The statements the print cycle uses for every ticket, prepared once.
  mutable sqlite3_stmt* FInsert = nullptr;
  mutable sqlite3_stmt* FTraces = nullptr;
  mutable sqlite3_stmt* FVoidPrinted = nullptr;
};
