/*
 * Keeps a SQLite journal of printed kitchen tickets, and of tickets handed to a printer whose
 * outcome is not known yet, on a Qt SQL connection of its own. Open turns on write-ahead logging
 * and full sync, creates both tables, adds the QueueKey column to older files and loads the
 * remaining notes into memory. The paths run for every ticket (Write, OrderTicketTraces,
 * VoidPrinted) use statements prepared once on the connection's native sqlite3 handle. The rarer
 * reads and the note writes use QSqlQuery on the same connection. Record wraps Write and holds a
 * printed ticket the file refuses until CheckWritable succeeds.
 */
#include "print/PrintJournal.h"

#include <sqlite3.h>

#include <QAtomicInteger>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include "core/Errors.h"

namespace {

// Numbers each journal object's Qt connection name, so the first is marjola-journal-1 and the next
// marjola-journal-2. It is atomic because journals are created on more than one thread and Qt
// connection names are shared by the whole process.
QAtomicInteger<quint64> NextJournalNumber;

// Run in order at every open; the if-not-exists clauses make reopening an existing file change
// nothing. Tickets holds printed entries and failed reprints, SubmittedTickets the notes of jobs
// whose outcome is still open.
const char* const KSchema[] = {
    "create table if not exists Tickets ("
    " Id integer primary key autoincrement,"
    " PrintedAt text not null,"
    " Kind text not null,"
    " DocumentKey integer not null,"
    " Station text not null,"
    " Printer text not null,"
    " Printed integer not null,"
    " Outcome text not null,"
    " Reprint integer not null,"
    " Lines text not null,"
    " Content text not null,"
    " QueueKey integer not null default 0)",
    "create index if not exists IX_Tickets_Document on Tickets (Kind, DocumentKey, Station)",
    "create index if not exists IX_Tickets_PrintedAt on Tickets (PrintedAt)",
    "create table if not exists SubmittedTickets ("
    " Id integer primary key autoincrement,"
    " SubmittedAt text not null,"
    " Kind text not null,"
    " DocumentKey integer not null,"
    " Station text not null,"
    " Printer text not null,"
    " Reference text not null,"
    " Lines text not null,"
    " Content text not null,"
    " QueueKey integer not null default 0)",
};

// Journals written before tickets knew their queue row gain the column.
const char* const KAddQueueKey[] = {
    "alter table Tickets add column QueueKey integer not null default 0",
    "alter table SubmittedTickets add column QueueKey integer not null default 0",
};

// The numbered parameters match the bind indexes 1 to 11 used in Write.
const char* const KInsertTicket =
    "insert into Tickets (PrintedAt, Kind, DocumentKey, Station, Printer, Printed, Outcome, "
    "Reprint, Lines, Content, QueueKey) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// The column order that EntryOf reads by position.
const char* const KColumns =
    "Id, PrintedAt, Kind, DocumentKey, Station, Printer, Printed, Outcome, Reprint, Lines, "
    "Content, "
    "QueueKey";

// Stored as UTC text with milliseconds, so entries sort by time and survive a change of zone.
QString TimeText(const QDateTime& time) {
  // Fixed-width UTC text compares as strings in the same order as the times, which RemoveOlderThan
  // relies on when it applies < to PrintedAt and SubmittedAt.
  return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

// ["key",...], written directly: it is made for every ticket, and numbers need no escaping. Keys
// go as text, as JSON numbers would lose digits beyond 2^53.
QString LinesText(const QList<qint64>& keys) {
  QString text = QStringLiteral("[");
  for (const qint64 key : keys) {
    // Keys 12 and 7 give ["12","7"]. A size above one means a key already follows the bracket, so
    // a comma goes first.
    if (text.size() > 1) text += QLatin1Char(',');
    text += QLatin1Char('"') + QString::number(key) + QLatin1Char('"');
  }
  return text + QLatin1Char(']');
}

// Older journals wrote [["key",quantity],...]: read as their keys.
QList<qint64> LinesOf(const QString& text) {
  QList<qint64> keys;
  for (const QJsonValue& line : QJsonDocument::fromJson(text.toUtf8()).array()) {
    // Each element is either a key string or an array whose first element is the key; text that is
    // not a JSON array gives an empty list.
    keys.append((line.isArray() ? line.toArray().at(0) : line).toString().toLongLong());
  }
  return keys;
}

TTicketKind KindOf(const QString& name) {
  // Any name other than void reads as an order.
  return name == QLatin1String("void") ? TTicketKind::Void : TTicketKind::Order;
}

// A row in the order of KColumns.
TJournalEntry EntryOf(const QSqlQuery& query) {
  TJournalEntry entry;
  entry.Id = query.value(0).toLongLong();
  // The stored UTC text is parsed back and turned into local time, as TJournalEntry keeps it.
  entry.PrintedAt =
      QDateTime::fromString(query.value(1).toString(), Qt::ISODateWithMs).toLocalTime();
  entry.Kind = KindOf(query.value(2).toString());
  entry.DocumentKey = query.value(3).toLongLong();
  entry.Station = query.value(4).toString();
  entry.Printer = query.value(5).toString();
  entry.Printed = query.value(6).toInt() != 0;
  entry.Outcome = query.value(7).toString();
  entry.Reprint = query.value(8).toInt() != 0;
  entry.LineKeys = LinesOf(query.value(9).toString());
  // Content is parsed into an object; ContentText stays empty on read.
  entry.Content = QJsonDocument::fromJson(query.value(10).toString().toUtf8()).object();
  entry.QueueKey = query.value(11).toLongLong();
  return entry;
}

}  // namespace

QString TicketKindName(TTicketKind kind) {
  return kind == TTicketKind::Void ? QStringLiteral("void") : QStringLiteral("order");
}

TJournalEntry PrintedTicketEntry(TTicketKind kind, qint64 documentKey, const QString& station) {
  TJournalEntry entry;
  entry.Kind = kind;
  entry.DocumentKey = documentKey;
  entry.Station = station;
  // The printer takes the station's name; Printed and Reprint keep their defaults, true and false.
  entry.Printer = station;
  entry.Outcome = QStringLiteral("printed");
  return entry;
}

QString TPrintJournal::FileIn(const QString& stateFolder) {
  // For example, the folder C:/state gives C:/state/print-journal.sqlite.
  return QDir(stateFolder).filePath(QStringLiteral("print-journal.sqlite"));
}

TPrintJournal::TPrintJournal(const QString& fileName, TOpenFailure onFailure)
    : FFileName(fileName),
      FConnectionName(QStringLiteral("marjola-journal-%1").arg(++NextJournalNumber)) {
  // With Remember, a failed open leaves FOpen false and the reason in FProblem, and CheckWritable
  // tries Open again.
  try {
    Open();
  } catch (const EMarjolaError& error) {
    if (onFailure == TOpenFailure::Raise) throw;
    FProblem = error.Message();
  }
}

void TPrintJournal::Open() {
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), FConnectionName);
  const auto fail = [&](const QString& reason) {
    // The handle is dropped before removeDatabase, so the named connection is not in use when it
    // is removed and a later Open can add it again under the same name.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(FConnectionName);
    throw EMarjolaError(
        QStringLiteral("The print journal %1 cannot be opened: %2")
            .arg(FFileName.isEmpty() ? QStringLiteral("(memory)") : FFileName, reason));
  };
  if (!FFileName.isEmpty()) {
    const QString folder = QFileInfo(FFileName).absolutePath();
    if (!QDir().mkpath(folder)) fail(QStringLiteral("the folder %1 cannot be created").arg(folder));
  }
  db.setDatabaseName(FFileName.isEmpty() ? QStringLiteral(":memory:") : FFileName);
  // Waits up to five seconds on a lock that another journal object on the same file holds, instead
  // of failing at once.
  db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
  if (!db.open()) fail(db.lastError().text());
  QSqlQuery query(db);
  // Write-ahead logging lets the history window read while the service writes; a full sync makes
  // an entry durable before the order's commit, which is what the journal is for.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"}) {
    if (!query.exec(QString::fromLatin1(pragma))) fail(query.lastError().text());
  }
  for (const char* statement : KSchema) {
    if (!query.exec(QString::fromLatin1(statement))) fail(query.lastError().text());
  }
  // The probe with limit 0 reads no rows and fails only when the column is missing; only then is
  // the column added. Tables that KSchema just created already have it.
  for (const char* table : {"Tickets", "SubmittedTickets"}) {
    if (query.exec(QStringLiteral("select QueueKey from %1 limit 0").arg(QLatin1String(table))))
      continue;
    const char* addColumn = qstrcmp(table, "Tickets") == 0 ? KAddQueueKey[0] : KAddQueueKey[1];
    if (!query.exec(QString::fromLatin1(addColumn))) fail(query.lastError().text());
  }
  // The probe query is finished before LoadSubmittedKeys reads through a query of its own.
  query.finish();
  try {
    LoadSubmittedKeys();
  } catch (const EMarjolaError& error) {
    // A failure while reading the notes also closes the connection and reports the file as not
    // openable.
    fail(QString::fromUtf8(error.what()));
  }
  // Set only after every step has succeeded.
  FOpen = true;
}

bool TPrintJournal::CheckWritable() {
  try {
    // Retries an open that failed before; another failure lands in the catch below.
    if (!FOpen) Open();
    // A write the size of nothing, synced like an entry: it fails when the disk is full or the
    // file became read-only, before any ticket depends on it.
    sqlite3* db = sqlite3_db_handle(Native(FInsert, KInsertTicket));
    char* error = nullptr;
    // begin immediate takes the write lock at once, so a busy or read-only file fails here. insert
    // or replace keeps Writable at one row however often this runs. The handle is reached through
    // the insert statement, which gets prepared as a side effect.
    if (sqlite3_exec(db,
                     "begin immediate; create table if not exists Writable (Id integer primary "
                     "key, At text); insert or replace into Writable (Id, At) values (1, "
                     "datetime('now')); commit;",
                     nullptr, nullptr, &error) != SQLITE_OK) {
      const QString reason = QString::fromUtf8(error ? error : sqlite3_errmsg(db));
      sqlite3_free(error);
      // Ends any transaction the failed script left open, so that the next write can begin its
      // own.
      sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
      throw EMarjolaError(
          QStringLiteral("The print journal %1 cannot be written: %2").arg(FFileName, reason));
    }
    // Tickets that printed while the journal could not take them are written first: they count
    // as printed before anything is planned again.
    while (!FUnwritten.isEmpty()) {
      // Each entry leaves the list only after its write succeeded, so a failure keeps it and the
      // entries after it, in order, for the next call.
      Write(FUnwritten.first(), 0);
      FUnwritten.removeFirst();
    }
    FProblem.clear();
    return true;
  } catch (const EMarjolaError& error) {
    FProblem = error.Message();
    return false;
  }
}

TPrintJournal::~TPrintJournal() {
  // The prepared statements belong to the connection, so they are finalized before it closes;
  // finalizing a null statement does nothing.
  for (sqlite3_stmt* statement : {FInsert, FTraces, FVoidPrinted}) sqlite3_finalize(statement);
  {
    // The QSqlDatabase copy is scoped so that it is gone before removeDatabase.
    QSqlDatabase db = QSqlDatabase::database(FConnectionName, false);
    if (db.isOpen()) db.close();
  }
  QSqlDatabase::removeDatabase(FConnectionName);
}

namespace {

[[noreturn]] void FailQuery(const QString& fileName, const QSqlQuery& query) {
  throw EMarjolaError(QStringLiteral("The print journal %1 cannot be used: %2")
                          .arg(fileName, query.lastError().text()));
}

}  // namespace

sqlite3_stmt* TPrintJournal::Native(sqlite3_stmt*& statement, const char* sql) const {
  if (statement == nullptr) {
    // Qt's SQLite driver gives its native handle as a QVariant of type sqlite3*; any other type
    // leaves db null, and that raises.
    const QVariant handle = QSqlDatabase::database(FConnectionName, false).driver()->handle();
    sqlite3* db = qstrcmp(handle.typeName(), "sqlite3*") == 0
                      ? *static_cast<sqlite3* const*>(handle.constData())
                      : nullptr;
    if (db == nullptr || sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
      throw EMarjolaError(QStringLiteral("The print journal %1 cannot be used: %2")
                              .arg(FFileName, db ? QString::fromUtf8(sqlite3_errmsg(db))
                                                 : QStringLiteral("no database handle")));
    }
  }
  // Reset, with its bindings cleared, on every call, so a statement left by an error or an earlier
  // use starts fresh.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return statement;
}

namespace {

// The tickets are read and written on every order: through SQLite's own interface, which costs
// a fraction of a QSqlQuery on the same connection.
void BindText(sqlite3_stmt* statement, int index, const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  // SQLITE_TRANSIENT makes SQLite copy the bytes, because utf8 is freed when the function returns.
  sqlite3_bind_text(statement, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

[[noreturn]] void FailNative(const QString& fileName, sqlite3_stmt* statement) {
  throw EMarjolaError(
      QStringLiteral("The print journal %1 cannot be used: %2")
          .arg(fileName, QString::fromUtf8(sqlite3_errmsg(sqlite3_db_handle(statement)))));
}

}  // namespace

void TPrintJournal::Record(TJournalEntry& entry, qint64 submittedId) {
  try {
    // On failure only an original printed ticket is held; reprints and failed entries are just
    // reported.
    Write(entry, submittedId);
  } catch (const EMarjolaError& error) {
    // The ticket printed: it is held here until the file takes it (CheckWritable), so this run
    // never prints it again, and nothing new prints meanwhile.
    if (entry.Printed && !entry.Reprint) FUnwritten.append(entry);
    FProblem = error.Message();
    throw;
  }
}

void TPrintJournal::Write(TJournalEntry& entry, qint64 submittedId) {
  // With a note id the method calls itself: the plain write and ForgetSubmitted run inside one
  // immediate transaction.
  if (submittedId != 0) {
    // The ticket and the end of its note are one write: a crash leaves one or the other.
    sqlite3* db = sqlite3_db_handle(Native(FInsert, KInsertTicket));
    if (sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr) != SQLITE_OK)
      FailNative(FFileName, FInsert);
    try {
      Write(entry, 0);
      // ForgetSubmitted uses a QSqlQuery on the same SQLite handle, so its delete joins the
      // transaction begun here.
      ForgetSubmitted(submittedId);
    } catch (...) {
      sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
      throw;
    }
    if (sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
      // ForgetSubmitted already dropped the note from memory, and the rollback restored its row,
      // so the keys are read again to match the file.
      LoadSubmittedKeys();
      FailNative(FFileName, FInsert);
    }
    return;
  }
  sqlite3_stmt* insert = Native(FInsert, KInsertTicket);
  // An entry without a time is stamped with the current time, and the stamp stays in the caller's
  // entry.
  if (!entry.PrintedAt.isValid()) entry.PrintedAt = QDateTime::currentDateTime();
  BindText(insert, 1, TimeText(entry.PrintedAt));
  BindText(insert, 2, TicketKindName(entry.Kind));
  sqlite3_bind_int64(insert, 3, entry.DocumentKey);
  BindText(insert, 4, entry.Station);
  BindText(insert, 5, entry.Printer);
  sqlite3_bind_int(insert, 6, entry.Printed ? 1 : 0);
  BindText(insert, 7, entry.Outcome);
  sqlite3_bind_int(insert, 8, entry.Reprint ? 1 : 0);
  BindText(insert, 9, LinesText(entry.LineKeys));
  // ContentText, when set, is stored as given; otherwise Content is written as compact JSON.
  const QByteArray content = !entry.ContentText.isEmpty()
                                 ? entry.ContentText
                                 : QJsonDocument(entry.Content).toJson(QJsonDocument::Compact);
  sqlite3_bind_text(insert, 10, content.constData(), int(content.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(insert, 11, entry.QueueKey);
  if (sqlite3_step(insert) != SQLITE_DONE) FailNative(FFileName, insert);
  // The new row id goes back into the caller's entry.
  entry.Id = sqlite3_last_insert_rowid(sqlite3_db_handle(insert));
  // Reset after the step so the statement is ready for the next ticket.
  sqlite3_reset(insert);
}

void TPrintJournal::LoadSubmittedKeys() {
  // Rebuilt from the file, so memory matches the notes left in SubmittedTickets.
  FSubmitted.clear();
  for (const TSubmittedTicket& ticket : Submitted()) {
    FSubmitted.insert(ticket.Id,
                      {ticket.Entry.Kind, ticket.Entry.DocumentKey, ticket.Entry.Station});
  }
}

qint64 TPrintJournal::NoteSubmitted(const TJournalEntry& entry, const QString& reference) {
  QSqlQuery query(QSqlDatabase::database(FConnectionName, false));
  query.prepare(QStringLiteral(
      "insert into SubmittedTickets (SubmittedAt, Kind, DocumentKey, Station, Printer, "
      "Reference, Lines, Content, QueueKey) values (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  query.addBindValue(TimeText(QDateTime::currentDateTime()));
  query.addBindValue(TicketKindName(entry.Kind));
  query.addBindValue(entry.DocumentKey);
  query.addBindValue(entry.Station);
  query.addBindValue(entry.Printer);
  query.addBindValue(reference);
  query.addBindValue(LinesText(entry.LineKeys));
  query.addBindValue(QString::fromUtf8(
      !entry.ContentText.isEmpty() ? entry.ContentText
                                   : QJsonDocument(entry.Content).toJson(QJsonDocument::Compact)));
  query.addBindValue(entry.QueueKey);
  if (!query.exec()) FailQuery(FFileName, query);
  const qint64 id = query.lastInsertId().toLongLong();
  // Memory gains the note only after its row was written, so HasSubmitted never answers for a note
  // the file lacks.
  FSubmitted.insert(id, {entry.Kind, entry.DocumentKey, entry.Station});
  return id;
}

void TPrintJournal::ForgetSubmitted(qint64 submittedId) {
  QSqlQuery query(QSqlDatabase::database(FConnectionName, false));
  query.prepare(QStringLiteral("delete from SubmittedTickets where Id = ?"));
  query.addBindValue(submittedId);
  if (!query.exec()) FailQuery(FFileName, query);
  // Dropped from memory only after the delete succeeded.
  FSubmitted.remove(submittedId);
}

QList<TSubmittedTicket> TPrintJournal::Submitted() const {
  // The columns of a printed ticket's row, so that one reader makes the entry.
  QSqlQuery query(QSqlDatabase::database(FConnectionName, false));
  // The literals 1, 'printed' and 0 fill the Printed, Outcome and Reprint positions, so EntryOf
  // builds the entry of a confirmed original ticket; Reference follows as column 12.
  if (!query.exec(QStringLiteral(
          "select Id, SubmittedAt, Kind, DocumentKey, Station, Printer, 1, 'printed', 0, Lines, "
          "Content, QueueKey, Reference from SubmittedTickets order by Id"))) {
    FailQuery(FFileName, query);
  }
  QList<TSubmittedTicket> tickets;
  while (query.next()) {
    TSubmittedTicket& ticket = tickets.emplace_back();
    ticket.Entry = EntryOf(query);
    // The note's id moves to the ticket and the entry's id is cleared, so the entry has no row id
    // until Record writes it.
    ticket.Id = ticket.Entry.Id;
    ticket.Entry.Id = 0;
    ticket.Reference = query.value(12).toString();
  }
  return tickets;
}

bool TPrintJournal::HasSubmitted(TTicketKind kind, qint64 documentKey,
                                 const QString& station) const {
  // Notes are rare and few: a look through them costs less than keeping an index.
  for (const TSubmittedKey& note : FSubmitted) {
    if (note.Kind == kind && note.DocumentKey == documentKey && note.Station == station)
      return true;
  }
  return false;
}

QList<TPrintJournal::TTicketTrace> TPrintJournal::OrderTicketTraces(qint64 masterId,
                                                                    const QString& station) const {
  // Only printed originals count: failed entries and reprints never hold back a station's lines.
  sqlite3_stmt* query = Native(FTraces,
                               "select Id, Lines, QueueKey from Tickets where Kind = 'order' and "
                               "DocumentKey = ?1 and Station = ?2 and Printed = 1 and Reprint = 0 "
                               "order by Id");
  sqlite3_bind_int64(query, 1, masterId);
  BindText(query, 2, station);
  QList<TTicketTrace> traces;
  int step = SQLITE_ROW;
  // Each text pointer is copied before the next step; a loop that ends on anything other than
  // SQLITE_DONE raises.
  while ((step = sqlite3_step(query)) == SQLITE_ROW) {
    TTicketTrace& trace = traces.emplace_back();
    trace.Id = sqlite3_column_int64(query, 0);
    trace.LineKeys =
        LinesOf(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(query, 1)),
                                  sqlite3_column_bytes(query, 1)));
    trace.QueueKey = sqlite3_column_int64(query, 2);
  }
  if (step != SQLITE_DONE) FailNative(FFileName, query);
  sqlite3_reset(query);
  return traces;
}

bool TPrintJournal::VoidPrinted(qint64 voidId, const QString& station) const {
  // Reprints are not excluded here, unlike in OrderTicketTraces: a printed reprint of the void on
  // the station also answers true.
  sqlite3_stmt* query = Native(FVoidPrinted,
                               "select 1 from Tickets where Kind = 'void' and DocumentKey = ?1 "
                               "and Station = ?2 and Printed = 1 limit 1");
  sqlite3_bind_int64(query, 1, voidId);
  BindText(query, 2, station);
  // SQLITE_ROW means a matching ticket exists and SQLITE_DONE means none; any other code raises.
  const int step = sqlite3_step(query);
  if (step != SQLITE_ROW && step != SQLITE_DONE) FailNative(FFileName, query);
  sqlite3_reset(query);
  return step == SQLITE_ROW;
}

QList<TJournalEntry> TPrintJournal::Recent(int limit) const {
  QSqlQuery query(QSqlDatabase::database(FConnectionName, false));
  // Descending Id gives the newest entries first.
  query.prepare(QStringLiteral("select %1 from Tickets order by Id desc limit ?")
                    .arg(QLatin1String(KColumns)));
  query.addBindValue(limit);
  if (!query.exec()) FailQuery(FFileName, query);
  QList<TJournalEntry> entries;
  while (query.next()) entries << EntryOf(query);
  return entries;
}

std::optional<TJournalEntry> TPrintJournal::Find(qint64 id) const {
  QSqlQuery query(QSqlDatabase::database(FConnectionName, false));
  query.prepare(QStringLiteral("select %1 from Tickets where Id = ?").arg(QLatin1String(KColumns)));
  query.addBindValue(id);
  if (!query.exec()) FailQuery(FFileName, query);
  // nullopt when no ticket has that id.
  if (!query.next()) return std::nullopt;
  return EntryOf(query);
}

QList<TJournalEntry> TPrintJournal::TicketsOf(TTicketKind kind, qint64 documentKey,
                                              const QString& station) const {
  QSqlQuery query(QSqlDatabase::database(FConnectionName, false));
  // An empty station makes ? = '' true, which drops the station filter. The station is bound twice
  // because each positional ? takes a value of its own.
  query.prepare(QStringLiteral("select %1 from Tickets where Kind = ? and DocumentKey = ? and "
                               "Printed = 1 and Reprint = 0 and (? = '' or Station = ?) "
                               "order by Id")
                    .arg(QLatin1String(KColumns)));
  query.addBindValue(TicketKindName(kind));
  query.addBindValue(documentKey);
  query.addBindValue(station);
  query.addBindValue(station);
  if (!query.exec()) FailQuery(FFileName, query);
  QList<TJournalEntry> entries;
  while (query.next()) entries << EntryOf(query);
  return entries;
}

int TPrintJournal::RemoveOlderThan(const QDateTime& time, const QSet<qint64>& pendingOrders,
                                   const QSet<qint64>& pendingVoids) {
  // The kind text picks which pending set is asked. For example, an old order ticket whose
  // DocumentKey 42 is in pendingOrders is kept.
  const auto pending = [&](const QString& kind, qint64 key) {
    return KindOf(kind) == TTicketKind::Void ? pendingVoids.contains(key)
                                             : pendingOrders.contains(key);
  };
  int removed = 0;
  bool notesRemoved = false;
  // Tickets first, then notes; each pass collects the ids first and deletes them one at a time
  // afterwards.
  for (const char* table : {"Tickets", "SubmittedTickets"}) {
    const bool tickets = qstrcmp(table, "Tickets") == 0;
    QSqlQuery query(QSqlDatabase::database(FConnectionName, false));
    query.prepare(QStringLiteral("select Id, Kind, DocumentKey from %1 where %2 < ?")
                      .arg(QLatin1String(table),
                           tickets ? QStringLiteral("PrintedAt") : QStringLiteral("SubmittedAt")));
    query.addBindValue(TimeText(time));
    if (!query.exec()) FailQuery(FFileName, query);
    QList<qint64> old;
    while (query.next()) {
      if (!pending(query.value(1).toString(), query.value(2).toLongLong()))
        old << query.value(0).toLongLong();
    }
    // The select is finished before the same query object is prepared for the deletes.
    query.finish();
    query.prepare(QStringLiteral("delete from %1 where Id = ?").arg(QLatin1String(table)));
    for (const qint64 id : std::as_const(old)) {
      query.addBindValue(id);
      if (!query.exec()) FailQuery(FFileName, query);
    }
    // Only ticket rows count toward the answer; removed notes only flag the in-memory keys for
    // reloading.
    if (tickets)
      removed = static_cast<int>(old.size());
    else
      notesRemoved = !old.isEmpty();
  }
  // Reloaded once, after both passes, because deleted notes left FSubmitted out of date.
  if (notesRemoved) LoadSubmittedKeys();
  return removed;
}
