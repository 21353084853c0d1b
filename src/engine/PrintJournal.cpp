#include "engine/PrintJournal.h"

#include <sqlite3.h>

#include <algorithm>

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

QAtomicInteger<quint64> NextJournalNumber;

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

// Columns that journals of earlier versions lack, added when such a journal is opened.
struct TAddedColumn {
  const char* Table;
  const char* Column;
  const char* Definition;
};
const TAddedColumn KAddedColumns[] = {
    {"Tickets", "QueueKey", "integer not null default 0"},
    {"SubmittedTickets", "QueueKey", "integer not null default 0"},
    {"Tickets", "Unconfirmed", "integer not null default 0"},
    {"Tickets", "Resent", "integer not null default 0"},
    {"Tickets", "Resends", "text not null default '[]'"},
    {"Tickets", "Origin", "text not null default ''"},
    {"SubmittedTickets", "Reprint", "integer not null default 0"},
    {"SubmittedTickets", "Resent", "integer not null default 0"},
    {"SubmittedTickets", "Resends", "text not null default '[]'"},
    {"SubmittedTickets", "Origin", "text not null default ''"},
    {"Tickets", "Done", "integer not null default 0"},
    {"Tickets", "Held", "integer not null default 0"},
    {"Tickets", "State", "text not null default ''"},
};

const char* const KInsertTicket =
    "insert into Tickets (PrintedAt, Kind, DocumentKey, Station, Printer, Printed, Outcome, "
    "Reprint, Lines, Content, QueueKey, Unconfirmed, Resent, Resends, Origin, Held, State) values "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";

const char* const KInsertNote =
    "insert into SubmittedTickets (SubmittedAt, Kind, DocumentKey, Station, Printer, Reference, "
    "Lines, Content, QueueKey, Reprint, Resent, Resends, Origin) values (?1, ?2, ?3, ?4, ?5, '', "
    "?6, ?7, ?8, ?9, ?10, ?11, ?12)";

const char* const KColumns =
    "Id, PrintedAt, Kind, DocumentKey, Station, Printer, Printed, Outcome, Reprint, Lines, "
    "Content, QueueKey, Unconfirmed, Resent, Resends, Origin, Held, State";

// Stored as UTC text with milliseconds, so entries sort by time and survive a change of zone.
QString TimeText(const QDateTime& time) {
  return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

// ["key",...], written directly: it is made for every ticket, and numbers need no escaping. Keys
// go as text, as JSON numbers would lose digits beyond 2^53.
QString LinesText(const QList<qint64>& keys) {
  QString text = QStringLiteral("[");
  for (const qint64 key : keys) {
    if (text.size() > 1) text += QLatin1Char(',');
    text += QLatin1Char('"') + QString::number(key) + QLatin1Char('"');
  }
  return text + QLatin1Char(']');
}

// Older journals wrote [["key",quantity],...]: read as their keys.
QList<qint64> LinesOf(const QString& text) {
  QList<qint64> keys;
  for (const QJsonValue& line : QJsonDocument::fromJson(text.toUtf8()).array()) {
    keys.append((line.isArray() ? line.toArray().at(0) : line).toString().toLongLong());
  }
  return keys;
}

TTicketKind KindOf(const QString& name) {
  return name == QLatin1String("void") ? TTicketKind::Void : TTicketKind::Order;
}

// The content as stored: the text made already, or the object written out.
QByteArray ContentOf(const TJournalEntry& entry) {
  return !entry.ContentText.isEmpty() ? entry.ContentText
                                      : QJsonDocument(entry.Content).toJson(QJsonDocument::Compact);
}

// A row in the order of KColumns.
TJournalEntry EntryOf(const QSqlQuery& query) {
  TJournalEntry entry;
  entry.Id = query.value(0).toLongLong();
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
  entry.Content = QJsonDocument::fromJson(query.value(10).toString().toUtf8()).object();
  entry.QueueKey = query.value(11).toLongLong();
  entry.Unconfirmed = query.value(12).toInt() != 0;
  entry.Resent = query.value(13).toInt() != 0;
  entry.Resends = LinesOf(query.value(14).toString());
  entry.Origin = query.value(15).toString();
  entry.Held = query.value(16).toInt() != 0;
  entry.State = query.value(17).toString();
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
  entry.Printer = station;
  entry.Outcome = QStringLiteral("printed");
  return entry;
}

QString TPrintJournal::FileIn(const QString& stateFolder) {
  return QDir(stateFolder).filePath(QStringLiteral("print-journal.sqlite"));
}

TPrintJournal::TPrintJournal(const QString& fileName, TOpenFailure onFailure)
    : FFileName(fileName),
      FConnectionName(QStringLiteral("marjola-journal-%1").arg(++NextJournalNumber)) {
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
  for (const TAddedColumn& added : KAddedColumns) {
    const QString table = QLatin1String(added.Table);
    const QString column = QLatin1String(added.Column);
    if (query.exec(QStringLiteral("select %1 from %2 limit 0").arg(column, table))) continue;
    if (!query.exec(QStringLiteral("alter table %1 add column %2 %3")
                        .arg(table, column, QLatin1String(added.Definition)))) {
      fail(query.lastError().text());
    }
  }
  query.finish();
  try {
    LoadSubmittedKeys();
  } catch (const EMarjolaError& error) {
    fail(QString::fromUtf8(error.what()));
  }
  FOpen = true;
}

bool TPrintJournal::CheckWritable() {
  try {
    if (!FOpen) Open();
    // A write the size of nothing, synced like an entry: it fails when the disk is full or the
    // file became read-only, before any ticket depends on it.
    sqlite3* db = sqlite3_db_handle(Native(FInsert, KInsertTicket));
    char* error = nullptr;
    if (sqlite3_exec(db,
                     "begin immediate; create table if not exists Writable (Id integer primary "
                     "key, At text); insert or replace into Writable (Id, At) values (1, "
                     "datetime('now')); commit;",
                     nullptr, nullptr, &error) != SQLITE_OK) {
      const QString reason = QString::fromUtf8(error ? error : sqlite3_errmsg(db));
      sqlite3_free(error);
      sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
      throw EMarjolaError(
          QStringLiteral("The print journal %1 cannot be written: %2").arg(FFileName, reason));
    }
    // Tickets that printed (or may have) while the journal could not take them are written
    // first: they count before anything is planned again.
    if (!FUnwritten.isEmpty()) {
      WriteSettlements(FUnwritten);
      FUnwritten.clear();
    }
    FProblem.clear();
    return true;
  } catch (const EMarjolaError& error) {
    FProblem = error.Message();
    return false;
  }
}

TPrintJournal::~TPrintJournal() {
  for (sqlite3_stmt* statement :
       {FInsert, FTraces, FClearUnconfirmed, FInsertNote, FDeleteNote, FMarking, FReleaseHeld})
    sqlite3_finalize(statement);
  {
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
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return statement;
}

namespace {

// The tickets are read and written on every order: through SQLite's own interface, which costs
// a fraction of a QSqlQuery on the same connection.
void BindText(sqlite3_stmt* statement, int index, const QString& text) {
  // A null text is an empty one: every text column is "not null".
  const QByteArray utf8 = text.toUtf8();
  sqlite3_bind_text(statement, index, utf8.isNull() ? "" : utf8.constData(), int(utf8.size()),
                    SQLITE_TRANSIENT);
}

[[noreturn]] void FailNative(const QString& fileName, sqlite3_stmt* statement) {
  throw EMarjolaError(
      QStringLiteral("The print journal %1 cannot be used: %2")
          .arg(fileName, QString::fromUtf8(sqlite3_errmsg(sqlite3_db_handle(statement)))));
}

}  // namespace

void TPrintJournal::Record(TJournalEntry& entry, qint64 submittedId) {
  QList<TSettlement> settlements{{submittedId, entry, {}, false}};
  Settle(settlements);
  entry.Id = settlements.first().Entry->Id;
}

void TPrintJournal::InTransaction(const std::function<void()>& work) {
  sqlite3* db = sqlite3_db_handle(Native(FInsert, KInsertTicket));
  if (sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr) != SQLITE_OK)
    FailNative(FFileName, FInsert);
  const qsizetype later = FLaterMarks.size();
  try {
    for (const TMarkingChange& change : std::as_const(FLaterMarks)) ApplyMarking(change);
    work();
  } catch (...) {
    sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
    throw;
  }
  if (sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) != SQLITE_OK) {
    const QString reason = QString::fromUtf8(sqlite3_errmsg(db));
    sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
    throw EMarjolaError(
        QStringLiteral("The print journal %1 cannot be written: %2").arg(FFileName, reason));
  }
  FLaterMarks.remove(0, later);
}

void TPrintJournal::Settle(QList<TSettlement>& settlements,
                           const std::optional<TMarkingChange>& marking) {
  if (settlements.isEmpty() && !marking) return;
  try {
    if (!FOpen) Open();
    WriteSettlements(settlements, marking);
  } catch (const EMarjolaError& error) {
    // A ticket that printed, or may have, is held here until the file takes it (CheckWritable),
    // so this run never sends it again silently, and nothing new prints meanwhile.
    for (const TSettlement& settlement : std::as_const(settlements)) {
      if (settlement.Entry && !settlement.Entry->Reprint &&
          (settlement.Entry->Printed || settlement.Entry->Unconfirmed)) {
        FUnwritten.append(settlement);
      }
    }
    FProblem = error.Message();
    throw;
  }
}

void TPrintJournal::WriteSettlements(QList<TSettlement>& settlements,
                                     const std::optional<TMarkingChange>& marking) {
  QList<qint64> forgotten;
  InTransaction([&] {
    for (TSettlement& settlement : settlements) {
      if (settlement.Entry) Write(*settlement.Entry);
      for (const qint64 settled : std::as_const(settlement.Settles)) {
        sqlite3_stmt* clear =
            Native(FClearUnconfirmed,
                   "update Tickets set Unconfirmed = 0, Held = 0, State = 'resent' where Id = ?1");
        sqlite3_bind_int64(clear, 1, settled);
        if (sqlite3_step(clear) != SQLITE_DONE) FailNative(FFileName, clear);
        sqlite3_reset(clear);
      }
      if (settlement.SubmittedId != 0) {
        sqlite3_stmt* remove = Native(FDeleteNote, "delete from SubmittedTickets where Id = ?1");
        sqlite3_bind_int64(remove, 1, settlement.SubmittedId);
        if (sqlite3_step(remove) != SQLITE_DONE) FailNative(FFileName, remove);
        sqlite3_reset(remove);
        forgotten << settlement.SubmittedId;
      }
      if (settlement.Confirmed) ReleaseHeldIn(settlement.Entry->Printer);
    }
    // After the entries: the order's new tickets move on with its earlier ones.
    if (marking) ApplyMarking(*marking);
  });
  for (const qint64 id : std::as_const(forgotten)) FSubmitted.remove(id);
}

void TPrintJournal::Write(TJournalEntry& entry) {
  sqlite3_stmt* insert = Native(FInsert, KInsertTicket);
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
  const QByteArray content = ContentOf(entry);
  sqlite3_bind_text(insert, 10, content.constData(), int(content.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(insert, 11, entry.QueueKey);
  sqlite3_bind_int(insert, 12, entry.Unconfirmed ? 1 : 0);
  sqlite3_bind_int(insert, 13, entry.Resent ? 1 : 0);
  BindText(insert, 14, LinesText(entry.Resends));
  BindText(insert, 15, entry.Origin);
  sqlite3_bind_int(insert, 16, entry.Held ? 1 : 0);
  BindText(insert, 17, entry.State);
  if (sqlite3_step(insert) != SQLITE_DONE) FailNative(FFileName, insert);
  entry.Id = sqlite3_last_insert_rowid(sqlite3_db_handle(insert));
  sqlite3_reset(insert);
}

void TPrintJournal::LoadSubmittedKeys() {
  FSubmitted.clear();
  for (const TSubmittedTicket& ticket : Submitted()) {
    FSubmitted.insert(ticket.Id,
                      {ticket.Entry.Kind, ticket.Entry.DocumentKey, ticket.Entry.Station});
  }
}

QList<qint64> TPrintJournal::NoteSending(const QList<const TJournalEntry*>& entries) {
  QList<qint64> ids;
  if (entries.isEmpty()) return ids;
  if (!FOpen) Open();
  const QString now = TimeText(QDateTime::currentDateTime());
  InTransaction([&] {
    for (const TJournalEntry* entry : entries) {
      sqlite3_stmt* insert = Native(FInsertNote, KInsertNote);
      BindText(insert, 1, now);
      BindText(insert, 2, TicketKindName(entry->Kind));
      sqlite3_bind_int64(insert, 3, entry->DocumentKey);
      BindText(insert, 4, entry->Station);
      BindText(insert, 5, entry->Printer);
      BindText(insert, 6, LinesText(entry->LineKeys));
      const QByteArray content = ContentOf(*entry);
      sqlite3_bind_text(insert, 7, content.constData(), int(content.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 8, entry->QueueKey);
      sqlite3_bind_int(insert, 9, entry->Reprint ? 1 : 0);
      sqlite3_bind_int(insert, 10, entry->Resent ? 1 : 0);
      BindText(insert, 11, LinesText(entry->Resends));
      BindText(insert, 12, entry->Origin);
      if (sqlite3_step(insert) != SQLITE_DONE) FailNative(FFileName, insert);
      ids << sqlite3_last_insert_rowid(sqlite3_db_handle(insert));
      sqlite3_reset(insert);
    }
  });
  for (qsizetype i = 0; i < entries.size(); ++i)
    FSubmitted.insert(ids[i], {entries[i]->Kind, entries[i]->DocumentKey, entries[i]->Station});
  return ids;
}

void TPrintJournal::NoteReferences(const QList<QPair<qint64, QString>>& references) {
  if (references.isEmpty()) return;
  InTransaction([&] {
    QSqlQuery query(QSqlDatabase::database(FConnectionName, false));
    query.prepare(QStringLiteral("update SubmittedTickets set Reference = ? where Id = ?"));
    for (const auto& [id, reference] : references) {
      query.addBindValue(reference);
      query.addBindValue(id);
      if (!query.exec()) FailQuery(FFileName, query);
    }
  });
}

qint64 TPrintJournal::NoteSubmitted(const TJournalEntry& entry, const QString& reference) {
  const qint64 id = NoteSending({&entry}).first();
  NoteReferences({{id, reference}});
  return id;
}

void TPrintJournal::ForgetSubmitted(qint64 submittedId) {
  QSqlQuery query(QSqlDatabase::database(FConnectionName, false));
  query.prepare(QStringLiteral("delete from SubmittedTickets where Id = ?"));
  query.addBindValue(submittedId);
  if (!query.exec()) FailQuery(FFileName, query);
  FSubmitted.remove(submittedId);
}

QList<TSubmittedTicket> TPrintJournal::Submitted() const {
  // The columns of a printed ticket's row, so that one reader makes the entry.
  QSqlQuery query(QSqlDatabase::database(FConnectionName, false));
  if (!query.exec(QStringLiteral(
          "select Id, SubmittedAt, Kind, DocumentKey, Station, Printer, 1, 'printed', Reprint, "
          "Lines, Content, QueueKey, 0, Resent, Resends, Origin, Reference from SubmittedTickets "
          "order by Id"))) {
    FailQuery(FFileName, query);
  }
  QList<TSubmittedTicket> tickets;
  while (query.next()) {
    TSubmittedTicket& ticket = tickets.emplace_back();
    ticket.Entry = EntryOf(query);
    ticket.Id = ticket.Entry.Id;
    ticket.Entry.Id = 0;
    ticket.Reference = query.value(16).toString();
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
  sqlite3_stmt* query = Native(
      FTraces,
      "select Id, Lines, QueueKey, Printed, Done, Held from Tickets where Kind = 'order' and "
      "DocumentKey = ?1 and Station = ?2 and (Printed = 1 or Unconfirmed = 1) and "
      "Reprint = 0 and (Origin = ?3 or Origin = '') order by Id");
  sqlite3_bind_int64(query, 1, masterId);
  BindText(query, 2, station);
  BindText(query, 3, FOrigin);
  QList<TTicketTrace> traces;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(query)) == SQLITE_ROW) {
    TTicketTrace& trace = traces.emplace_back();
    trace.Id = sqlite3_column_int64(query, 0);
    trace.LineKeys =
        LinesOf(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(query, 1)),
                                  sqlite3_column_bytes(query, 1)));
    trace.QueueKey = sqlite3_column_int64(query, 2);
    trace.Confirmed = sqlite3_column_int(query, 3) != 0;
    trace.Marking = static_cast<TMarking>(std::clamp(sqlite3_column_int(query, 4), 0, 2));
    trace.Held = sqlite3_column_int(query, 5) != 0;
  }
  if (step != SQLITE_DONE) FailNative(FFileName, query);
  sqlite3_reset(query);
  return traces;
}

void TPrintJournal::ReleaseHeldIn(const QString& printer) {
  sqlite3_stmt* release =
      Native(FReleaseHeld, "update Tickets set Held = 0 where Held = 1 and Printer = ?1");
  BindText(release, 1, printer);
  const int step = sqlite3_step(release);
  sqlite3_reset(release);
  if (step != SQLITE_DONE) FailNative(FFileName, release);
}

void TPrintJournal::ReleaseHeld(const QString& printer) {
  InTransaction([&] { ReleaseHeldIn(printer); });
}

void TPrintJournal::ApplyMarking(const TMarkingChange& change) {
  sqlite3_stmt* update = Native(
      FMarking,
      "update Tickets set Done = ?1 where Kind = 'order' and DocumentKey = ?2 and Done = ?3 and "
      "Reprint = 0 and (Origin = ?4 or Origin = '')");
  sqlite3_bind_int(update, 1, int(change.To));
  sqlite3_bind_int64(update, 2, change.MasterId);
  sqlite3_bind_int(update, 3, int(change.From));
  BindText(update, 4, FOrigin);
  const int step = sqlite3_step(update);
  sqlite3_reset(update);
  if (step != SQLITE_DONE) FailNative(FFileName, update);
}

void TPrintJournal::NoteMarking(qint64 masterId, TMarking from, TMarking to) {
  InTransaction([&] { ApplyMarking({masterId, from, to}); });
}

void TPrintJournal::NoteMarkingLater(qint64 masterId, TMarking from, TMarking to) {
  FLaterMarks.append({masterId, from, to});
}

QList<TJournalEntry> TPrintJournal::VoidTicketsOn(qint64 voidId, const QString& station) const {
  QSqlQuery query(QSqlDatabase::database(FConnectionName, false));
  query.prepare(QStringLiteral("select %1 from Tickets where Kind = 'void' and DocumentKey = ? and "
                               "Station = ? and (Printed = 1 or Unconfirmed = 1) and Reprint = 0 "
                               "and (Origin = ? or Origin = '') order by Id")
                    .arg(QLatin1String(KColumns)));
  query.addBindValue(voidId);
  query.addBindValue(station);
  query.addBindValue(FOrigin);
  if (!query.exec()) FailQuery(FFileName, query);
  QList<TJournalEntry> entries;
  while (query.next()) entries << EntryOf(query);
  return entries;
}

QList<TJournalEntry> TPrintJournal::Recent(int limit) const {
  QSqlQuery query(QSqlDatabase::database(FConnectionName, false));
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
  if (!query.next()) return std::nullopt;
  return EntryOf(query);
}

QList<TJournalEntry> TPrintJournal::TicketsOf(TTicketKind kind, qint64 documentKey,
                                              const QString& station) const {
  QSqlQuery query(QSqlDatabase::database(FConnectionName, false));
  query.prepare(QStringLiteral("select %1 from Tickets where Kind = ? and DocumentKey = ? and "
                               "Printed = 1 and Reprint = 0 and (? = '' or Station = ?) "
                               "order by Id")
                    .arg(QLatin1String(KColumns)));
  // A null QString binds as SQL NULL, for which "? = ''" is never true: "all stations" must
  // reach the statement as an empty text.
  const QString wanted = station.isNull() ? QStringLiteral("") : station;
  query.addBindValue(TicketKindName(kind));
  query.addBindValue(documentKey);
  query.addBindValue(wanted);
  query.addBindValue(wanted);
  if (!query.exec()) FailQuery(FFileName, query);
  QList<TJournalEntry> entries;
  while (query.next()) entries << EntryOf(query);
  return entries;
}

int TPrintJournal::RemoveOlderThan(const QDateTime& time, const QSet<qint64>& pendingOrders,
                                   const QSet<qint64>& pendingVoids) {
  const auto pending = [&](const QString& kind, qint64 key) {
    return KindOf(kind) == TTicketKind::Void ? pendingVoids.contains(key)
                                             : pendingOrders.contains(key);
  };
  int removed = 0;
  bool notesRemoved = false;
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
    query.finish();
    query.prepare(QStringLiteral("delete from %1 where Id = ?").arg(QLatin1String(table)));
    for (const qint64 id : std::as_const(old)) {
      query.addBindValue(id);
      if (!query.exec()) FailQuery(FFileName, query);
    }
    if (tickets)
      removed = static_cast<int>(old.size());
    else
      notesRemoved = !old.isEmpty();
  }
  if (notesRemoved) LoadSubmittedKeys();
  return removed;
}
