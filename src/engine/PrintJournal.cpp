/*
 * Keeps an SQLite ledger of tickets that printed, may have printed, or were handed to a printer,
 * so the service can tell what already came out and mark a resend. Open checks and shapes the
 * file: integrity, application id, table shapes and added columns. For the keeper, Open then
 * compares a marker file beside the journal to notice a journal that was lost or replaced, and
 * records that as a memory loss. Every write goes through InTransaction, which first applies the
 * markings queued by NoteMarkingLater. Settle keeps the settlements it could not write in
 * FUnwritten until CheckWritable succeeds. CheckWritable also watches the open file for
 * truncation, overwriting or deletion, and writes a deleted journal back from the open connection.
 */
#include "engine/PrintJournal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>

#include "core/Errors.h"

namespace {

// The ledger talks to its file through SQLite's own interface only: the file checks need the
// connection's handle, and the tickets are read and written on every order.

void BindText(sqlite3_stmt* statement, int index, const QString& text) {
  // A null text is an empty one: every text column is "not null".
  const QByteArray utf8 = text.toUtf8();
  // A null QString turns into a null QByteArray, which is bound as "" of length 0.
  // SQLITE_TRANSIENT makes SQLite copy the bytes, because utf8 is destroyed when this returns.
  sqlite3_bind_text(statement, index, utf8.isNull() ? "" : utf8.constData(), int(utf8.size()),
                    SQLITE_TRANSIENT);
}

// An SQL NULL answers a null QString, which stays distinct from an empty one; KeysOf relies on
// this to tell "never read" from "[]". The length comes from sqlite3_column_bytes, read after
// sqlite3_column_text as SQLite's conversion order asks.
QString ColumnText(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return {};
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return QString::fromUtf8(text, sqlite3_column_bytes(statement, column));
}

// The message belongs to the connection that owns the statement and tells of its latest call, so
// this must run right after the failing step, before anything else touches that connection.
[[noreturn]] void FailNative(const QString& fileName, sqlite3_stmt* statement) {
  throw EMarjolaError(
      QStringLiteral("The print journal %1 cannot be used: %2")
          .arg(fileName, QString::fromUtf8(sqlite3_errmsg(sqlite3_db_handle(statement)))));
}

// One statement prepared for a single use: bound by position, stepped through its rows, and
// finalized when it goes. What went wrong is kept as SQLite said it at the time.
class TQuery {
 public:
  // A null connection leaves FStatement null and records SQLITE_MISUSE, so every later call does
  // nothing and Failed() answers true; callers find out through Next, Run or Failed.
  TQuery(sqlite3* db, const QString& sql) : FDb(db) {
    if (FDb == nullptr) {
      FError = QStringLiteral("not open");
      FCode = SQLITE_MISUSE;
      return;
    }
    // When preparation fails, FStatement stays null and Next answers false at once; the message is
    // the one SQLite gave for the prepare.
    if (sqlite3_prepare_v2(FDb, sql.toUtf8().constData(), -1, &FStatement, nullptr) != SQLITE_OK)
      Failed(SQLITE_ERROR);
  }
  // Finalizing a null statement is a no-op in SQLite, so a query that never prepared needs no
  // special case.
  ~TQuery() { sqlite3_finalize(FStatement); }
  // Copies are forbidden because two of them would finalize the same statement.
  TQuery(const TQuery&) = delete;
  TQuery& operator=(const TQuery&) = delete;

  // The Bind methods skip the call when preparation failed but still return *this, so a chain like
  // Bind(1,…).Bind(2,…).Run() stays valid and reports the failure through Run.
  TQuery& Bind(int index, qint64 value) {
    if (FStatement) sqlite3_bind_int64(FStatement, index, value);
    return *this;
  }
  TQuery& Bind(int index, const QString& text) {
    if (FStatement) BindText(FStatement, index, text);
    return *this;
  }
  TQuery& BindNull(int index) {
    if (FStatement) sqlite3_bind_null(FStatement, index);
    return *this;
  }
  // The next row; false at the end and when the statement failed (Failed() tells).
  bool Next() {
    // FDone stops stepping once the statement reached its end or failed, until Reset clears it.
    if (FStatement == nullptr || FDone) return false;
    const int step = sqlite3_step(FStatement);
    if (step == SQLITE_ROW) return true;
    FDone = true;
    // Only a result other than SQLITE_ROW or SQLITE_DONE counts as a failure; the step's own code
    // is kept in case the connection's extended code reads OK.
    if (step != SQLITE_DONE) Failed(step);
    return false;
  }
  // Runs a statement to its end; false when it failed.
  bool Run() {
    // Used for insert, update and delete, whose rows (if any) are dropped; the answer is whether
    // any step failed.
    while (Next()) {
    }
    return !Failed();
  }
  // Ready for the next values (the bindings are cleared).
  void Reset() {
    // Reset also clears every binding, so callers bind all parameters again after it. A recorded
    // failure stays: FCode is not cleared here, so Failed() keeps answering true.
    if (FStatement == nullptr) return;
    sqlite3_reset(FStatement);
    sqlite3_clear_bindings(FStatement);
    FDone = false;
  }
  bool Failed() const { return FCode != SQLITE_OK; }
  QString Error() const { return FError; }
  int ErrorCode() const { return FCode; }

  // With no statement this answers 0, so RunSql's column loop adds nothing.
  int Columns() const { return FStatement ? sqlite3_column_count(FStatement) : 0; }
  // Int and Text read the current row and are meaningful only after Next returned true.
  qint64 Int(int column) const { return sqlite3_column_int64(FStatement, column); }
  QString Text(int column) const { return ColumnText(FStatement, column); }

 private:
  // The message and the extended code come from the connection. When the connection reports
  // SQLITE_OK, the given step code stands instead; for example, a failed prepare passes
  // SQLITE_ERROR.
  void Failed(int step) {
    FError = QString::fromUtf8(sqlite3_errmsg(FDb));
    FCode = sqlite3_extended_errcode(FDb);
    if (FCode == SQLITE_OK) FCode = step;
  }

  // The connection is not owned: TQuery never closes it.
  sqlite3* FDb = nullptr;
  sqlite3_stmt* FStatement = nullptr;
  // True once the statement returned SQLITE_DONE or an error; Reset sets it back to false.
  bool FDone = false;
  QString FError;
  // SQLITE_OK means no failure so far; any other value makes Failed() true.
  int FCode = SQLITE_OK;
};

// Runs a statement and answers its rows, every value as text (NULL as a null text); the statement
// is finalized before this returns. What went wrong, if anything, goes to `error` and `code`.
QList<QStringList> RunSql(sqlite3* db, const QString& sql, QString& error, int& code) {
  // Rows read before a failing step are still returned; callers decide by `code`, which is always
  // overwritten.
  QList<QStringList> rows;
  TQuery query(db, sql);
  while (query.Next()) {
    QStringList& row = rows.emplace_back();
    for (int column = 0; column < query.Columns(); ++column) row << query.Text(column);
  }
  // On success FError was never set, so `error` becomes a null text and `code` SQLITE_OK.
  error = query.Error();
  code = query.ErrorCode();
  return rows;
}

// The base schema. Autoincrement keeps SQLite from reusing the Id of a row that RemoveOlderThan
// deleted, so a larger Id always means a later entry. NewestTicketPerStation and the ordering by
// Id rely on that.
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
  // The table name, the column name, and the text that follows "add column", which gives the type
  // and default.
  const char* Table;
  const char* Column;
  const char* Definition;
};
// Open probes each pair with a "limit 0" select and adds only those that fail. A not-null column
// added to a table with rows needs a non-null default, so every definition carries one. Pairs
// already in KSchema, like QueueKey, are found and skipped.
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

// The 17 parameters in the order Write binds them. Done is absent, so a new row takes its default
// of 0.
const char* const KInsertTicket =
    "insert into Tickets (PrintedAt, Kind, DocumentKey, Station, Printer, Printed, Outcome, "
    "Reprint, Lines, Content, QueueKey, Unconfirmed, Resent, Resends, Origin, Held, State) values "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";

// Reference is written as the literal '' and filled later by NoteReferences, so the 13 columns
// take only 12 parameters.
const char* const KInsertNote =
    "insert into SubmittedTickets (SubmittedAt, Kind, DocumentKey, Station, Printer, Reference, "
    "Lines, Content, QueueKey, Reprint, Resent, Resends, Origin) values (?1, ?2, ?3, ?4, ?5, '', "
    "?6, ?7, ?8, ?9, ?10, ?11, ?12)";

// The column order EntryOf reads by index: Held is column 16 and State column 17. Done is not
// among them; OrderTicketTraces and TicketsToHandOver read it themselves.
const char* const KColumns =
    "Id, PrintedAt, Kind, DocumentKey, Station, Printer, Printed, Outcome, Reprint, Lines, "
    "Content, QueueKey, Unconfirmed, Resent, Resends, Origin, Held, State";

// Stored as UTC text with milliseconds, so entries sort by time and survive a change of zone.
QString TimeText(const QDateTime& time) {
  // For example, 14:05:07.250 local time at UTC+2 is stored as "…T12:05:07.250Z". The fixed width
  // makes text order equal time order, which RemoveOlderThan's "<" comparison relies on.
  return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

// ["key",...], written directly: it is made for every ticket, and numbers need no escaping. Keys
// go as text, as JSON numbers would lose digits beyond 2^53.
QString LinesText(const QList<qint64>& keys) {
  // For example, the keys 12 and 7 give ["12","7"] and no keys give []. text.size() > 1 tells
  // whether a key already follows the "[".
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
  // Text that does not parse gives an empty array and so no keys. ["12","7"] gives 12 and 7; the
  // older [["12",3]] takes the first element of each pair, giving 12.
  for (const QJsonValue& line : QJsonDocument::fromJson(text.toUtf8()).array()) {
    keys.append((line.isArray() ? line.toArray().at(0) : line).toString().toLongLong());
  }
  return keys;
}

TTicketKind KindOf(const QString& name) {
  // Any text other than "void" counts as an order.
  return name == QLatin1String("void") ? TTicketKind::Void : TTicketKind::Order;
}

// The content as stored: the text made already, or the object written out.
QByteArray ContentOf(const TJournalEntry& entry) {
  // A text already made is stored byte for byte; only without one is the JSON object written out
  // compactly.
  return !entry.ContentText.isEmpty() ? entry.ContentText
                                      : QJsonDocument(entry.Content).toJson(QJsonDocument::Compact);
}

// A row in the order of KColumns.
TJournalEntry EntryOf(const TQuery& query) {
  // Reads columns by position, so the select must list them in KColumns' order; callers that put
  // other values in a slot, like Submitted, correct the fields afterwards.
  TJournalEntry entry;
  entry.Id = query.Int(0);
  // The stored UTC text is turned back into local time; text that does not parse gives an invalid
  // QDateTime.
  entry.PrintedAt = QDateTime::fromString(query.Text(1), Qt::ISODateWithMs).toLocalTime();
  entry.Kind = KindOf(query.Text(2));
  entry.DocumentKey = query.Int(3);
  entry.Station = query.Text(4);
  entry.Printer = query.Text(5);
  entry.Printed = query.Int(6) != 0;
  entry.Outcome = query.Text(7);
  entry.Reprint = query.Int(8) != 0;
  entry.LineKeys = LinesOf(query.Text(9));
  // Content that does not parse gives an empty object.
  entry.Content = QJsonDocument::fromJson(query.Text(10).toUtf8()).object();
  entry.QueueKey = query.Int(11);
  entry.Unconfirmed = query.Int(12) != 0;
  entry.Resent = query.Int(13) != 0;
  entry.Resends = LinesOf(query.Text(14));
  entry.Origin = query.Text(15);
  entry.Held = query.Int(16) != 0;
  entry.State = query.Text(17);
  return entry;
}

}  // namespace

// The two texts stored in the Kind column, which the statements below also match as 'order' and
// 'void'.
QString TicketKindName(TTicketKind kind) {
  return kind == TTicketKind::Void ? QStringLiteral("void") : QStringLiteral("order");
}

// The printer is taken to be the station itself, and the outcome is "printed"; the other fields
// keep their defaults.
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

// For example, ".../print-journal.sqlite" gives ".../print-journal.marker"; a name without that
// suffix, like "x.db", gives "x.db.marker".
QString TPrintJournal::MarkerFileOf(const QString& journalFile) {
  QString marker = journalFile;
  if (marker.endsWith(QLatin1String(".sqlite"))) marker.chop(7);
  return marker + QStringLiteral(".marker");
}

// Unless the caller asks for Raise, a journal that cannot be opened still constructs. The message
// is kept in FProblem and FOpen stays false, so the next CheckWritable, Settle or NoteSending
// tries Open again.
TPrintJournal::TPrintJournal(const QString& fileName, TOpenFailure onFailure, TRole role)
    : FFileName(fileName), FRole(role) {
  try {
    Open();
  } catch (const EMarjolaError& error) {
    if (onFailure == TOpenFailure::Raise) throw;
    FProblem = error.Message();
  }
}

namespace {

// Uses the message TQuery recorded when the statement failed, not the connection's latest one.
[[noreturn]] void FailQuery(const QString& fileName, const TQuery& query) {
  throw EMarjolaError(
      QStringLiteral("The print journal %1 cannot be used: %2").arg(fileName, query.Error()));
}

// The journal's own number in SQLite's header ("MJRL"): a file that carries another one belongs
// to another program.
constexpr int KApplicationId = 0x4D4A524C;

// Entries are kept this long after their document is done; a loss older than that is over.
constexpr int KLossKeepDays = 3;

// The first bytes of every SQLite database file.
constexpr char KSqliteHeader[] = "SQLite format 3";

// The same form as TimeText, so a loss time parses like entry times and the marker's Created text
// compares as stored.
QString NowText() {
  return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

// The time as the log says it, from its stored form.
QString ShownTime(const QString& stored) {
  // Text that does not parse is shown as it stands; an empty Created shows as empty.
  const QDateTime time = QDateTime::fromString(stored, Qt::ISODateWithMs);
  return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                        : stored;
}

// For example, {9,3,15} gives "[3,9,15]". Sorting makes the same set always give the same text.
QString KeysText(const std::optional<QSet<qint64>>& keys) {
  if (!keys) return {};
  QList<qint64> sorted(keys->cbegin(), keys->cend());
  std::sort(sorted.begin(), sorted.end());
  QStringList parts;
  for (const qint64 key : sorted) parts << QString::number(key);
  return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
}

// A null text (SQL NULL through ColumnText) means the kind was never read since the loss and gives
// nullopt, while "[]" gives an empty set. For example, "[3,9,15]" gives {3,9,15}, and a part that
// is not a number becomes 0.
std::optional<QSet<qint64>> KeysOf(const QString& value) {
  if (value.isNull()) return std::nullopt;
  QSet<qint64> keys;
  QString text = value;
  text.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
  for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
    keys.insert(part.trimmed().toLongLong());
  return keys;
}

// What the marker beside a journal says: when the journal there was started and which file it
// is. Written when a journal is started, and again when the file changes by the service's own
// doing (written back in place).
struct TMarker {
  // True whenever the marker file could be opened, even when it holds no names.
  bool Exists = false;
  // The journal's start as JournalInfo stored it, compared as text with the journal's own Created
  // value.
  QString Created;
  // 0 when the marker names no inode. The Device line the marker also holds is not read back.
  quint64 Inode = 0;
};

TMarker ReadMarker(const QString& fileName) {
  TMarker marker;
  QFile file(fileName);
  // A marker that cannot be opened counts as absent, like one never written.
  if (!file.open(QIODevice::ReadOnly)) return marker;
  marker.Exists = true;
  // Lines without '=', such as the "#" lines WriteMarker writes, are skipped.
  for (const QByteArray& line : file.readAll().split('\n')) {
    const qsizetype equals = line.indexOf('=');
    if (equals < 0) continue;
    const QByteArray name = line.left(equals).trimmed();
    const QByteArray value = line.mid(equals + 1).trimmed();
    if (name == "Created") marker.Created = QString::fromUtf8(value);
    if (name == "Inode") marker.Inode = value.toULongLong();
  }
  return marker;
}

// Written whole under another name, synced and renamed in place: a marker is never half there.
bool WriteMarker(const QString& fileName, const QString& created, quint64 device, quint64 inode) {
  // The content goes to the ".new" file first and is synced before the rename, so a crash leaves
  // either the old marker or the new one whole.
  const QString temporary = fileName + QStringLiteral(".new");
  QFile file(temporary);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  const QByteArray text =
      QStringLiteral(
          "# The print journal kept beside this file: when it was started, and which file it "
          "is.\n# A journal found new or another file while this says one was kept here means "
          "what it knew is lost.\nCreated=%1\nDevice=%2\nInode=%3\n")
          .arg(created)
          .arg(device)
          .arg(inode)
          .toUtf8();
  const bool written =
      file.write(text) == text.size() && file.flush() && ::fsync(file.handle()) == 0;
  file.close();
  // When a step fails, the temporary file is removed and the answer is false; CheckMarker turns
  // that into a notice, not an error.
  if (!written || ::rename(QFile::encodeName(temporary).constData(),
                           QFile::encodeName(fileName).constData()) != 0) {
    QFile::remove(temporary);
    return false;
  }
  return true;
}

// What stands at a path, in the administrator's words; empty when nothing does.
QString WhatStandsAt(const QString& path) {
  // ::stat follows a symbolic link, so a link to a regular file counts as "another file". Callers
  // compare these exact texts, so changing a wording breaks Open and ReplacedText.
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) != 0) return {};
  if (S_ISDIR(info.st_mode)) return QStringLiteral("a folder");
  if (S_ISREG(info.st_mode)) return QStringLiteral("another file");
  return QStringLiteral("something that is not a file");
}

// An extended code keeps its primary code in the low byte: for example, SQLITE_CORRUPT_VTAB (267)
// & 0xff gives 11, SQLITE_CORRUPT.
bool IsDamage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Errors after which the connection is opened anew before the next try: the file or its folder
// was read-only, or the disk refused a write. A busy file (another writer) keeps its connection.
bool NeedsReopen(int code) {
  // Masked the same way: for example, SQLITE_IOERR_FSYNC (1034) & 0xff gives 10, SQLITE_IOERR.
  // SQLITE_BUSY is not among these, so a busy file does not lead to a reopen.
  const int primary = code & 0xff;
  return primary == SQLITE_READONLY || primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN ||
         primary == SQLITE_PERM;
}

// What stands where the journal was, and what the administrator does about it.
QString ReplacedText(const QString& fileName, const QString& standing) {
  // Matches the texts WhatStandsAt answers; any other text is called "it".
  const QString it = standing == QLatin1String("a folder")       ? QStringLiteral("the folder")
                     : standing == QLatin1String("another file") ? QStringLiteral("that file")
                                                                 : QStringLiteral("it");
  return QStringLiteral(
             "The print journal %1 was replaced by %2 while the service ran. Move %3 aside: the "
             "service then writes the journal it has open there again")
      .arg(fileName, standing, it);
}

// Used both when the damage is found and when CheckWritable refuses to reopen the same unchanged
// file, so the administrator sees the same advice each time.
QString DamagedText(const QString& fileName, const QString& how) {
  return QStringLiteral(
             "The print journal %1 is damaged: %2. Move it aside (keep it for the vendor): the "
             "service then starts a new one, and prints the orders pending then with the RESENT "
             "banner")
      .arg(fileName, how);
}

}  // namespace

// Null while the journal is closed; a TQuery made on it records "not open".
sqlite3* TPrintJournal::Handle() const {
  return FDb;
}

// Always throws; with no connection, the reason is "not open".
void TPrintJournal::FailSqlite(sqlite3* db, const QString& what) {
  const QString reason = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("not open");
  throw EMarjolaError(QStringLiteral("The print journal %1 %2: %3").arg(FFileName, what, reason));
}

namespace {

// What tells a file apart from its changed self: a damaged journal is looked at again only once
// something about it changed.
TPrintJournal::TFileStamp StampOf(const QString& path) {
  // A path that stat cannot reach gives the default stamp, which differs from one taken while the
  // file stood there. The modification time is in nanoseconds: for example, 5 s and 20 ns give
  // 5000000020.
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) != 0) return {};
  return {true, quint64(info.st_ino), qint64(info.st_size),
          qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

}  // namespace

// Always throws. The no-checkpoint setting must come before CloseFile, or closing would copy the
// write-ahead log into the damaged file. The stamp is taken after the close, so CheckWritable
// compares against the file exactly as it was left.
void TPrintJournal::MarkDamaged(const QString& how) {
  // Closed without copying its write-ahead log into it: the file stays as it was found, and the
  // log goes aside with it, never to be laid over a journal that takes its place.
  if (sqlite3* db = Handle()) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  CloseFile();
  const QString log = FFileName + QStringLiteral("-wal");
  if (QFile::exists(log)) {
    // An earlier ".damaged" log is removed first, because QFile::rename does not overwrite.
    QFile::remove(log + QStringLiteral(".damaged"));
    QFile::rename(log, log + QStringLiteral(".damaged"));
  }
  QFile::remove(FFileName + QStringLiteral("-shm"));
  FDamaged = true;
  FDamage = how;
  FDamagedStamp = StampOf(FFileName);
  throw EMarjolaError(DamagedText(FFileName, how));
}

// Safe to call when already closed. The cached statements are finalized first: sqlite3_close_v2
// would otherwise keep the connection alive as a zombie until they were.
void TPrintJournal::CloseFile() {
  for (sqlite3_stmt** statement :
       {&FInsert, &FTraces, &FOtherOrigins, &FNewestPerStation, &FClearUnconfirmed, &FInsertNote,
        &FDeleteNote, &FMarking, &FReleaseHeld}) {
    sqlite3_finalize(*statement);
    *statement = nullptr;
  }
  // Every other statement is finalized when it goes: the file is closed here.
  sqlite3_close_v2(FDb);
  FDb = nullptr;
  FOpen = false;
}

void TPrintJournal::Open(TOpening opening) {
  // While a put-back copy waits, a usual open would start a new journal at the path, and that copy
  // could never take its place. Only PutBack and CheckWritable open with TOpening::PutBack.
  if (opening == TOpening::Usual && !FPutBackCopy.isEmpty()) {
    throw EMarjolaError(QStringLiteral("The print journal %1 waits to be put back from %2")
                            .arg(FFileName, FPutBackCopy));
  }
  // An empty file name means an in-memory journal: no folder, marker or damage checks, and
  // everything is gone on close.
  const bool inMemory = FFileName.isEmpty();
  const bool keeper = FRole == TRole::Keeper && !inMemory;
  const QString shown = inMemory ? QStringLiteral("(memory)") : FFileName;
  // Closes whatever was opened so far before throwing, so a failed Open never leaves FDb set.
  const auto fail = [&](const QString& reason) {
    CloseFile();
    throw EMarjolaError(
        QStringLiteral("The print journal %1 cannot be opened: %2").arg(shown, reason));
  };
  // MarkDamaged always throws, so nothing after a call to `damaged` runs.
  const auto damaged = [&](const QString& how) { MarkDamaged(how); };
  // Only a keeper on a real file looks at the path before SQLite creates anything there.
  if (keeper) {
    const QString standing = WhatStandsAt(FFileName);
    if (standing == QLatin1String("a folder")) {
      fail(
          QStringLiteral("a folder stands in its place (move it aside: the service then starts "
                         "the journal there)"));
    }
    if (standing == QLatin1String("something that is not a file"))
      fail(QStringLiteral("something that is not a file stands in its place (move it aside)"));
    const QString folder = QFileInfo(FFileName).absolutePath();
    // sqlite3_open_v2 creates the file but not its folder.
    if (!QDir().mkpath(folder)) fail(QStringLiteral("the folder %1 cannot be created").arg(folder));
    // An empty answer means nothing stands at the path, so the journal is about to be created
    // there.
    if (standing.isEmpty()) {
      // A write-ahead log left without its journal belongs to a journal that is gone; SQLite
      // would lay its pages over the new one.
      for (const char* suffix : {"-wal", "-shm", "-journal"})
        QFile::remove(FFileName + QLatin1String(suffix));
    }
  } else if (!inMemory && !QFileInfo(FFileName).isFile()) {
    fail(QStringLiteral("there is no journal yet"));
  }

  // ":memory:" is SQLite's name for a database held in memory.
  const QByteArray path = inMemory ? QByteArrayLiteral(":memory:") : QFile::encodeName(FFileName);
  const int flags =
      FRole == TRole::Reader ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // SQLite may hand back a connection even when opening fails; fail's CloseFile closes it.
  const int opened = sqlite3_open_v2(path.constData(), &FDb, flags, nullptr);
  if (opened != SQLITE_OK) {
    fail(FDb ? QString::fromUtf8(sqlite3_errmsg(FDb)) : QString::fromUtf8(sqlite3_errstr(opened)));
  }
  sqlite3* handle = FDb;
  // Readers and the keeper's checkpoints wait for each other a little rather than fail.
  sqlite3_busy_timeout(handle, 5000);
  if (FRole == TRole::Reader) {
    FOpen = true;
    LoadSubmittedKeys();
    return;
  }
  // SQLite opens a file it may not write read-only without a word: the journal must be written.
  if (keeper && sqlite3_db_readonly(handle, "main") == 1) {
    CloseFile();
    throw EMarjolaError(QStringLiteral("The print journal %1 cannot be written: the file or its "
                                       "folder is read-only (the service opens it again once it "
                                       "can be written)")
                            .arg(FFileName));
  }

  QString error;
  int code = SQLITE_OK;
  // Runs a statement whose failure means the file cannot be used; answers its rows.
  const auto run = [&](const QString& sql) {
    const QList<QStringList> rows = RunSql(handle, sql, error, code);
    if (code != SQLITE_OK) {
      if (IsDamage(code)) damaged(QStringLiteral("SQLite reports \"%1\"").arg(error));
      fail(error);
    }
    return rows;
  };
  // Stays true for every opener that is not the keeper; only the keeper's marker check reads it.
  bool fresh = true;
  if (keeper) {
    // Before anything is written to it: a damaged file is left as it was found.
    QStringList findings;
    // quick_check answers a single row "ok", or rows naming problems; only the first three are
    // shown.
    for (const QStringList& row : run(QStringLiteral("PRAGMA quick_check")))
      findings << row.value(0);
    if (findings != QStringList{QStringLiteral("ok")}) {
      damaged(QStringLiteral("SQLite's integrity check finds %1")
                  .arg(findings.mid(0, 3).join(QStringLiteral("; "))));
    }
    // A missing row gives an empty text, read as 0.
    const int application = run(QStringLiteral("PRAGMA application_id")).value(0).value(0).toInt();
    const QStringList tableCounts =
        run(QStringLiteral("select count(*), count(case when name = 'Tickets' then 1 end) from "
                           "sqlite_master where type = 'table'"))
            .value(0);
    // For example, a file just created has 0 tables and is fresh and accepted; a file with 3
    // tables but no Tickets table is someone else's.
    const int tables = tableCounts.value(0).toInt();
    fresh = tableCounts.value(1).toInt() == 0;
    if ((application != 0 && application != KApplicationId) || (tables > 0 && fresh)) {
      fail(
          QStringLiteral("the file is another program's database, not a print journal (move it "
                         "aside: the service then starts the journal there)"));
    }
    // The columns every journal has had; later ones are added below.
    for (const auto& [table, columns] :
         {std::pair{"Tickets",
                    "Id, PrintedAt, Kind, DocumentKey, Station, Printer, Printed, "
                    "Outcome, Reprint, Lines, Content"},
          std::pair{"SubmittedTickets",
                    "Id, SubmittedAt, Kind, DocumentKey, Station, Printer, "
                    "Reference, Lines, Content"}}) {
      // A fresh file has no tables to check; KSchema creates them below.
      if (fresh) break;
      RunSql(handle,
             QStringLiteral("select %1 from %2 limit 0")
                 .arg(QLatin1String(columns), QLatin1String(table)),
             error, code);
      // The oldest journals lack SubmittedTickets entirely, which KSchema then creates; any other
      // error, like a missing column, rejects the file.
      if (code != SQLITE_OK && !(qstrcmp(table, "SubmittedTickets") == 0 &&
                                 error.contains(QLatin1String("no such table")))) {
        fail(QStringLiteral("its tables are not a print journal's (%1; move it aside: the service "
                            "then starts the journal there)")
                 .arg(error));
      }
    }
    // The journal's number is written only after the shape checks passed, so a foreign file is
    // never stamped.
    if (application == 0) run(QStringLiteral("PRAGMA application_id = %1").arg(KApplicationId));
  }
  // Write-ahead logging lets the history window read while the service writes; a full sync makes
  // an entry durable before the order's commit, which is what the journal is for.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"})
    run(QString::fromLatin1(pragma));
  for (const char* statement : KSchema) run(QString::fromLatin1(statement));
  for (const TAddedColumn& added : KAddedColumns) {
    const QString table = QLatin1String(added.Table);
    const QString column = QLatin1String(added.Column);
    // The probe's failure only decides that the column is added; a failing alter still goes
    // through `run`.
    RunSql(handle, QStringLiteral("select %1 from %2 limit 0").arg(column, table), error, code);
    if (code == SQLITE_OK) continue;
    run(QStringLiteral("alter table %1 add column %2 %3")
            .arg(table, column, QLatin1String(added.Definition)));
  }
  // The journal's own tables, as the service reads them: a file whose tables have another shape
  // is not taken for a journal.
  for (const char* statement :
       {"select Id, PrintedAt, Kind, DocumentKey, Station, Printer, Printed, Outcome, Reprint, "
        "Lines, Content, QueueKey, Unconfirmed, Resent, Resends, Origin, Done, Held, State from "
        "Tickets limit 0",
        "select Id, SubmittedAt, Kind, DocumentKey, Station, Printer, Reference, Lines, Content, "
        "QueueKey, Reprint, Resent, Resends, Origin from SubmittedTickets limit 0",
        // The tickets held for a printer are looked for whenever it confirms a ticket: never
        // through the whole file.
        "create index if not exists IX_Tickets_Held on Tickets (Printer) where Held = 1",
        "create table if not exists JournalInfo (Name text primary key, Value text not null)",
        "create table if not exists MemoryLoss (Id integer primary key check (Id = 1), LostAt "
        "text not null, Reason text not null, Orders text, Voids text)"}) {
    // A failure here is never taken as damage; it always rejects the file as not a journal.
    RunSql(handle, QString::fromLatin1(statement), error, code);
    if (code != SQLITE_OK)
      fail(QStringLiteral("its tables are not a print journal's (%1)").arg(error));
  }
  // Runs only after JournalInfo and MemoryLoss exist, because it reads and writes both.
  if (keeper) CheckMarker(fresh, opening);
  // A failed load goes through fail, so the connection is closed again.
  try {
    LoadSubmittedKeys();
    LoadLoss();
  } catch (const EMarjolaError& error) {
    fail(QString::fromUtf8(error.what()));
  }
  // Set only at the very end: any throw above leaves the journal closed.
  FOpen = true;
}

// Created in JournalInfo names this journal and the inode names the file; the marker holds both as
// they were last known. A journal that is new, or differs in either value while a marker exists,
// is recorded as a memory loss. A put-back is exempt: it gets a new inode but keeps every entry.
void TPrintJournal::CheckMarker(bool fresh, TOpening opening) {
  sqlite3* db = Handle();
  QString created;
  {
    TQuery query(db, QStringLiteral("select Value from JournalInfo where Name = 'Created'"));
    if (query.Next()) created = query.Text(0);
  }
  // Also taken by journals written before JournalInfo existed, which from now on carry a start
  // time.
  if (created.isEmpty()) {
    // A journal started now, or one from before journals knew their start: from now on it does.
    created = NowText();
    TQuery insert(
        db,
        QStringLiteral("insert or replace into JournalInfo (Name, Value) values ('Created', ?1)"));
    // Without a stored Created value, later starts could not be compared with the marker.
    if (!insert.Bind(1, created).Run()) FailSqlite(db, QStringLiteral("cannot be written"));
  }
  struct stat info {};
  if (::stat(QFile::encodeName(FFileName).constData(), &info) != 0)
    FailSqlite(db, QStringLiteral("cannot be read"));
  const quint64 inode = info.st_ino;

  const QString markerFile = MarkerFileOf(FFileName);
  const TMarker marker = ReadMarker(markerFile);
  QString loss;
  // FDamaged was set by MarkDamaged, so a journal that replaces a damaged one is a loss even when
  // no marker exists.
  if (FDamaged) {
    loss = QStringLiteral("The print journal %1 takes the place of a damaged one").arg(FFileName);
  } else if (marker.Exists && opening != TOpening::PutBack) {
    const QString since = ShownTime(marker.Created);
    if (fresh) {
      loss = QStringLiteral(
                 "The print journal %1 is new, but one was kept there since %2: what it knew is "
                 "lost")
                 .arg(FFileName, since);
    } else if (marker.Created != created || marker.Inode != inode) {
      // For example, a journal copied back from a backup keeps its Created value but has another
      // inode, and so is reported here.
      loss = QStringLiteral(
                 "The print journal %1 is not the one kept there since %2 (it was replaced or "
                 "copied): it may not know every ticket that printed")
                 .arg(FFileName, since);
    }
  }
  if (!loss.isEmpty()) {
    // The pending sets start as nullopt; TrackPendingAfterLoss fills them at the first reading of
    // each kind.
    FLoss = TLoss();
    FLoss.Active = true;
    FLoss.LostAt = NowText();
    FLoss.Reason = loss;
    SaveLoss();
    FNotices << loss + QStringLiteral(
                           "; the orders and voids pending now print with the RESENT banner");
  }
  FDamaged = false;
  // The file is known as it is now; the journal it replaced is forgotten.
  if (!marker.Exists || marker.Created != created || marker.Inode != inode) {
    // A failure only adds a notice; the journal stays open.
    if (!WriteMarker(markerFile, created, info.st_dev, inode)) {
      FNotices << QStringLiteral(
                      "The marker %1 of the print journal cannot be written; a journal lost "
                      "later may not be noticed")
                      .arg(markerFile);
    }
  }
  // Starting points for WatchFile: a later size below FKnownSize counts as the file being cut
  // short.
  FInode = inode;
  FKnownSize = info.st_size;
}

// MemoryLoss holds at most one row (its Id must be 1). No row means no loss; a failing read
// throws.
void TPrintJournal::LoadLoss() {
  FLoss = TLoss();
  TQuery query(Handle(), QStringLiteral("select LostAt, Reason, Orders, Voids from MemoryLoss"));
  if (!query.Next()) {
    if (query.Failed()) FailQuery(FFileName, query);
    return;
  }
  FLoss.Active = true;
  FLoss.LostAt = query.Text(0);
  FLoss.Reason = query.Text(1);
  FLoss.Orders = KeysOf(query.Text(2));
  FLoss.Voids = KeysOf(query.Text(3));
}

// An inactive loss deletes the row; an active one replaces row 1. A kind never read is stored as
// NULL, so that LoadLoss gives nullopt again.
void TPrintJournal::SaveLoss() {
  if (!FLoss.Active) {
    TQuery remove(Handle(), QStringLiteral("delete from MemoryLoss"));
    if (!remove.Run()) FailQuery(FFileName, remove);
    return;
  }
  TQuery save(Handle(), QStringLiteral("insert or replace into MemoryLoss (Id, LostAt, Reason, "
                                       "Orders, Voids) values (1, ?1, ?2, ?3, ?4)"));
  save.Bind(1, FLoss.LostAt).Bind(2, FLoss.Reason);
  if (FLoss.Orders)
    save.Bind(3, KeysText(FLoss.Orders));
  else
    save.BindNull(3);
  if (FLoss.Voids)
    save.Bind(4, KeysText(FLoss.Voids));
  else
    save.BindNull(4);
  if (!save.Run()) FailQuery(FFileName, save);
}

// The first reading after a loss stores the pending set; each later reading keeps only what is
// still pending. For example, {4,5,6} then {5,6,7} leaves {5,6}: 7 came after the loss. The row is
// saved only when the set changed.
void TPrintJournal::TrackPendingAfterLoss(TTicketKind kind, const QSet<qint64>& pendingNow) {
  if (!FLoss.Active) return;
  std::optional<QSet<qint64>>& pending = kind == TTicketKind::Void ? FLoss.Voids : FLoss.Orders;
  const std::optional<QSet<qint64>> before = pending;
  if (!pending)
    pending = pendingNow;
  else
    pending->intersect(pendingNow);
  if (pending != before) SaveLoss();
}

// A kind not yet read since the loss answers false for every document.
bool TPrintJournal::PendingAtLoss(TTicketKind kind, qint64 documentKey) const {
  if (!FLoss.Active) return false;
  const std::optional<QSet<qint64>>& pending =
      kind == TTicketKind::Void ? FLoss.Voids : FLoss.Orders;
  return pending && pending->contains(documentKey);
}

// For example, a loss stored on the 1st is old once the 4th passed; a LostAt that does not parse
// is never old, and only the "done" case clears it.
void TPrintJournal::SettleMemoryLoss() {
  if (!FLoss.Active) return;
  const QDateTime lostAt = QDateTime::fromString(FLoss.LostAt, Qt::ISODateWithMs);
  const bool old =
      lostAt.isValid() && lostAt.addDays(KLossKeepDays) < QDateTime::currentDateTimeUtc();
  // A kind that no reading took (no void step) has nothing pending; the orders must have been
  // read once.
  const bool done =
      FLoss.Orders && FLoss.Orders->isEmpty() && (!FLoss.Voids || FLoss.Voids->isEmpty());
  if (old || done) ClearMemoryLost();
}

// Clearing goes through SaveLoss, which deletes the stored row.
void TPrintJournal::ClearMemoryLost() {
  if (!FLoss.Active) return;
  FLoss = TLoss();
  SaveLoss();
}

// The swap hands over the notices and leaves the list empty, so each notice is given out once.
QStringList TPrintJournal::TakeNotices() {
  QStringList notices;
  notices.swap(FNotices);
  return notices;
}

// The size comes from SQLite's own handle on the open file, not from the path, so it holds after a
// rename or delete; it answers 0 when it cannot be found.
qint64 TPrintJournal::OpenFileSize(sqlite3* db) {
  sqlite3_file* file = nullptr;
  sqlite3_int64 size = 0;
  if (db == nullptr ||
      sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr ||
      file->pMethods->xFileSize(file, &size) != SQLITE_OK) {
    return 0;
  }
  return size;
}

// Checks the file SQLite holds open, not the path. A size below FKnownSize, or a first 16 bytes
// that are not SQLite's header with its closing zero, mark the journal damaged. The path's file is
// then checked separately: when it is gone the journal is put back, and when something else stands
// there the call throws.
void TPrintJournal::WatchFile() {
  sqlite3* db = Handle();
  if (db == nullptr) return;
  sqlite3_file* file = nullptr;
  int moved = 0;
  // SQLITE_FCNTL_HAS_MOVED answers nonzero when the path no longer leads to the file held open.
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr ||
      sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
    return;
  }
  // The open file itself, through SQLite's own descriptor: still there when the path is not.
  sqlite3_int64 size = 0;
  // When the size cannot be read, the known size stands, so no truncation is reported.
  if (file->pMethods->xFileSize(file, &size) != SQLITE_OK) size = FKnownSize;
  QString damage;
  // For example, a known size of 8192 bytes and now 4096 gives "cut short, from 8192 to 4096
  // bytes".
  if (size < FKnownSize) {
    damage = QStringLiteral("it was cut short, from %1 to %2 bytes").arg(FKnownSize).arg(size);
  } else if (size > 0) {
    char header[sizeof KSqliteHeader] = {};
    const int read = file->pMethods->xRead(file, header, int(sizeof header), 0);
    if (read != SQLITE_OK || std::memcmp(header, KSqliteHeader, sizeof header) != 0)
      damage = QStringLiteral("it was overwritten: it no longer begins like an SQLite database");
  }
  // MarkDamaged throws, so FKnownSize and the moved check are reached only with an intact file.
  if (!damage.isEmpty()) MarkDamaged(damage);
  FKnownSize = size;
  if (!moved) return;
  const QString standing = WhatStandsAt(FFileName);
  if (standing.isEmpty()) {
    // Deleted now, or what stood in its place was moved aside since the last check.
    const bool wasReplaced = !FProblem.isEmpty();
    PutBack();
    FNotices << (wasReplaced ? QStringLiteral("The print journal the service had open is written "
                                              "to %1 again; nothing of it is lost")
                             : QStringLiteral("The print journal %1 was deleted while the service "
                                              "ran; the journal the service had open was written "
                                              "there again, and nothing of it is lost"))
                    .arg(FFileName);
    return;
  }
  // The connection stays open, so the next check looks again and puts the journal back once the
  // path is free.
  throw EMarjolaError(ReplacedText(FFileName, standing));
}

// Copies the open journal with SQLite's online backup into a ".putback" file, syncs it, closes the
// old connection and moves the copy to the path. If the path was taken meanwhile, the copy stays,
// FPutBackCopy names it and the journal stays closed; CheckWritable then finishes the move.
void TPrintJournal::PutBack() {
  sqlite3* source = Handle();
  const QString copy = FFileName + QStringLiteral(".putback");
  QDir().mkpath(QFileInfo(FFileName).absolutePath());
  QFile::remove(copy);
  sqlite3* target = nullptr;
  int result = sqlite3_open_v2(QFile::encodeName(copy).constData(), &target,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (result == SQLITE_OK) {
    sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
    // A step of -1 copies every page at once; SQLITE_DONE means the copy is complete.
    result = backup ? sqlite3_backup_step(backup, -1) : sqlite3_errcode(target);
    if (backup) sqlite3_backup_finish(backup);
    if (result == SQLITE_DONE) result = SQLITE_OK;
  }
  // The message is read before the target connection is closed.
  const QString reason = target ? QString::fromUtf8(sqlite3_errmsg(target)) : QString();
  sqlite3_close(target);
  if (result == SQLITE_OK) {
    QFile written(copy);
    // The copy is synced through a new descriptor before it takes the journal's place.
    if (!written.open(QIODevice::ReadWrite) || ::fsync(written.handle()) != 0)
      result = SQLITE_IOERR;
  }
  if (result != SQLITE_OK) {
    QFile::remove(copy);
    throw EMarjolaError(
        QStringLiteral("The print journal %1 was deleted while the service ran, and the journal "
                       "the service has open cannot be written there again: %2")
            .arg(FFileName, reason));
  }
  // The journal open until now goes first: its write-ahead log bears the path's name.
  CloseFile();
  // Set before the rename, so a failed rename leaves the copy remembered and Open refusing a usual
  // opening.
  FPutBackCopy = copy;
  // RENAME_NOREPLACE fails when something came to stand at the path meanwhile, instead of
  // replacing it.
  if (::renameat2(AT_FDCWD, QFile::encodeName(copy).constData(), AT_FDCWD,
                  QFile::encodeName(FFileName).constData(), RENAME_NOREPLACE) != 0) {
    throw EMarjolaError(
        QStringLiteral("The print journal %1 was deleted while the service ran; its copy is kept "
                       "as %2 until nothing stands in its place")
            .arg(FFileName, copy));
  }
  FPutBackCopy.clear();
  // PutBack opening skips the loss check: the copy has a new inode but every entry.
  Open(TOpening::PutBack);
}

// Runs in order: watch the open file, finish a waiting put-back, refuse an unchanged damaged file,
// open and probe a write, then write what earlier failures held back. Any error ends up in
// FProblem and gives false; success clears FProblem.
bool TPrintJournal::CheckWritable() {
  try {
    // Only the keeper of a real file watches it.
    if (FOpen && FRole == TRole::Keeper && !FFileName.isEmpty()) WatchFile();
    if (!FOpen && !FPutBackCopy.isEmpty()) {
      // The copy of the journal that was open waits for its place to be free.
      const QString standing = WhatStandsAt(FFileName);
      if (!standing.isEmpty()) {
        throw EMarjolaError(ReplacedText(FFileName, standing) +
                            QStringLiteral(" (kept as %1 meanwhile)").arg(FPutBackCopy));
      }
      if (::rename(QFile::encodeName(FPutBackCopy).constData(),
                   QFile::encodeName(FFileName).constData()) != 0) {
        throw EMarjolaError(
            QStringLiteral("The print journal %1 cannot be put back from %2: %3")
                .arg(FFileName, FPutBackCopy, QString::fromLocal8Bit(std::strerror(errno))));
      }
      FPutBackCopy.clear();
      Open(TOpening::PutBack);
      FNotices << QStringLiteral("The print journal %1 is back in its place; nothing of it is lost")
                      .arg(FFileName);
    }
    // A damaged journal is not opened again until it was moved aside, replaced or changed.
    if (!FOpen && FDamaged && StampOf(FFileName) == FDamagedStamp)
      throw EMarjolaError(DamagedText(FFileName, FDamage));
    // The first failure that needs a reopen goes round once more; a second one throws, and the
    // next CheckWritable starts again.
    for (int attempt = 1;; ++attempt) {
      if (!FOpen) Open();
      // A write the size of nothing, synced like an entry: it fails when the disk is full or the
      // file became read-only, before any ticket depends on it.
      sqlite3* db = sqlite3_db_handle(Native(FInsert, KInsertTicket));
      char* error = nullptr;
      // One row in the Writable table is rewritten in a transaction of its own; "begin immediate"
      // takes the write lock, and the commit syncs like an entry's.
      if (sqlite3_exec(db,
                       "begin immediate; create table if not exists Writable (Id integer primary "
                       "key, At text); insert or replace into Writable (Id, At) values (1, "
                       "datetime('now')); commit;",
                       nullptr, nullptr, &error) == SQLITE_OK) {
        break;
      }
      const int code = sqlite3_extended_errcode(db);
      const QString reason = QString::fromUtf8(error ? error : sqlite3_errmsg(db));
      sqlite3_free(error);
      // The rollback's result is ignored: the failure may already have ended the transaction.
      sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
      // MarkDamaged throws, so a damaged file is never reopened in this loop.
      if (IsDamage(code) && FRole == TRole::Keeper && !FFileName.isEmpty())
        MarkDamaged(QStringLiteral("SQLite reports \"%1\"").arg(reason));
      // SQLite keeps a connection read-only that began so, and says no more than "disk I/O
      // error" of a file that became read-only: it is opened again, which tells, and is retried
      // at every check.
      if (NeedsReopen(code)) {
        // The connection is closed whenever a reopen is needed, also after the second attempt, so
        // the next call starts with a new one.
        CloseFile();
        if (attempt == 1) continue;
      }
      throw EMarjolaError(
          QStringLiteral("The print journal %1 cannot be written: %2").arg(FFileName, reason));
    }
    // Tickets that printed (or may have) while the journal could not take them are written
    // first: they count before anything is planned again.
    if (!FUnwritten.isEmpty()) {
      // When this throws, FUnwritten is not cleared, and the same tickets are tried at the next
      // check.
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
  CloseFile();
}

// Prepares the statement into the caller's slot the first time, then resets it and clears its
// bindings on every call, so callers bind every parameter anew. Throws when the journal is closed.
// Local slots, as in TicketsToHandOver, are finalized by their caller.
sqlite3_stmt* TPrintJournal::Native(sqlite3_stmt*& statement, const char* sql) const {
  if (statement == nullptr) {
    if (FDb == nullptr) {
      throw EMarjolaError(QStringLiteral("The print journal %1 is not open").arg(FFileName));
    }
    if (sqlite3_prepare_v2(FDb, sql, -1, &statement, nullptr) != SQLITE_OK) {
      throw EMarjolaError(QStringLiteral("The print journal %1 cannot be used: %2")
                              .arg(FFileName, QString::fromUtf8(sqlite3_errmsg(FDb))));
    }
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return statement;
}

void TPrintJournal::Record(TJournalEntry& entry, qint64 submittedId) {
  // One settlement with no settled tickets and no confirmation; the entry is written from a copy.
  QList<TSettlement> settlements{{submittedId, entry, {}, false}};
  Settle(settlements);
  // The Id written into the copy is brought back to the caller's entry; when Settle throws, the
  // entry's Id stays unchanged.
  entry.Id = settlements.first().Entry->Id;
}

// Markings queued by NoteMarkingLater are applied first, in the same transaction as `work`. Only
// that many are dropped after the commit, so markings queued during `work` wait for the next
// transaction. On any throw or failed commit everything rolls back and the queue stays whole.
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
  // A failed commit is rolled back and reported as a write failure; the queued markings stay.
  if (sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) != SQLITE_OK) {
    const QString reason = QString::fromUtf8(sqlite3_errmsg(db));
    sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
    throw EMarjolaError(
        QStringLiteral("The print journal %1 cannot be written: %2").arg(FFileName, reason));
  }
  // Drops from the front exactly the markings counted before `work` ran.
  FLaterMarks.remove(0, later);
  // A commit may have copied the write-ahead log into the file: the size it may not fall below.
  FKnownSize = std::max(FKnownSize, OpenFileSize(db));
}

void TPrintJournal::Settle(QList<TSettlement>& settlements, const QList<TMarkingChange>& markings) {
  // With nothing to write, the journal is not even opened.
  if (settlements.isEmpty() && markings.isEmpty()) return;
  try {
    if (!FOpen) Open();
    WriteSettlements(settlements, markings);
  } catch (const EMarjolaError& error) {
    // A ticket that printed, or may have, is held here until the file takes it (CheckWritable),
    // so this run never sends it again silently, and nothing new prints meanwhile. So is the end
    // of a note whose ticket left nothing: its note would otherwise stand for a ticket that may
    // have printed, and the next one would carry the RESENT banner for nothing.
    for (const TSettlement& settlement : std::as_const(settlements)) {
      // For example, an entry with Printed set and Reprint clear is kept here, while a reprint is
      // dropped; the markings are never kept.
      const bool mayHavePrinted = settlement.Entry && !settlement.Entry->Reprint &&
                                  (settlement.Entry->Printed || settlement.Entry->Unconfirmed);
      const bool leftNothing = !settlement.Entry && settlement.SubmittedId != 0;
      if (mayHavePrinted || leftNothing) FUnwritten.append(settlement);
    }
    FProblem = error.Message();
    throw;
  }
}

// For each settlement, in order: the entry is written, each ticket it settles loses its
// Unconfirmed and Held flags and takes the state 'resent', and its submission note is deleted.
// When the settlement is Confirmed, the held tickets of its printer are released, which reads
// Entry->Printer, so a confirmed settlement carries an entry. Everything happens in one
// transaction.
void TPrintJournal::WriteSettlements(QList<TSettlement>& settlements,
                                     const QList<TMarkingChange>& markings) {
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
        // Reset after each step so the cached statement can take the next Id.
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
    // After the entries: the orders' new tickets move on with their earlier ones.
    for (const TMarkingChange& marking : markings) ApplyMarking(marking);
  });
  // The cached notes change only after the commit succeeded, so they never differ from the file.
  for (const qint64 id : std::as_const(forgotten)) FSubmitted.remove(id);
}

void TPrintJournal::Write(TJournalEntry& entry) {
  sqlite3_stmt* insert = Native(FInsert, KInsertTicket);
  // An entry without a time takes the current one, and keeps it after this returns.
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
  // On failure FailNative throws before the reset; Native resets the statement the next time it is
  // used.
  if (sqlite3_step(insert) != SQLITE_DONE) FailNative(FFileName, insert);
  // The new row's Id is written back into the entry, which callers read.
  entry.Id = sqlite3_last_insert_rowid(sqlite3_db_handle(insert));
  sqlite3_reset(insert);
}

// Rebuilds the cache from the table; a failing read throws and leaves the cache empty.
void TPrintJournal::LoadSubmittedKeys() {
  FSubmitted.clear();
  for (const TSubmittedTicket& ticket : Submitted()) {
    FSubmitted.insert(ticket.Id,
                      {ticket.Entry.Kind, ticket.Entry.DocumentKey, ticket.Entry.Station});
  }
}

QList<qint64> TPrintJournal::NoteSending(const QList<const TJournalEntry*>& entries) {
  QList<qint64> ids;
  // With nothing to note, the journal is not even opened.
  if (entries.isEmpty()) return ids;
  if (!FOpen) Open();
  // Every note of one call shares one time.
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
      // The Ids come in the order of `entries`, which the loop below relies on.
      ids << sqlite3_last_insert_rowid(sqlite3_db_handle(insert));
      sqlite3_reset(insert);
    }
  });
  // The cache is updated only after the commit succeeded.
  for (qsizetype i = 0; i < entries.size(); ++i)
    FSubmitted.insert(ids[i], {entries[i]->Kind, entries[i]->DocumentKey, entries[i]->Station});
  return ids;
}

// Needs an open journal: it does not open one itself. The statement is prepared once and reset for
// each pair, which also clears its bindings.
void TPrintJournal::NoteReferences(const QList<QPair<qint64, QString>>& references) {
  if (references.isEmpty()) return;
  InTransaction([&] {
    TQuery update(Handle(),
                  QStringLiteral("update SubmittedTickets set Reference = ?1 where Id = ?2"));
    for (const auto& [id, reference] : references) {
      update.Reset();
      if (!update.Bind(1, reference).Bind(2, id).Run()) FailQuery(FFileName, update);
    }
  });
}

qint64 TPrintJournal::NoteSubmitted(const TJournalEntry& entry, const QString& reference) {
  // The note and its reference are written in two transactions; when the second fails, the note
  // stays with an empty reference.
  const qint64 id = NoteSending({&entry}).first();
  NoteReferences({{id, reference}});
  return id;
}

// Runs outside any transaction; the cache forgets the note only after the delete succeeded.
void TPrintJournal::ForgetSubmitted(qint64 submittedId) {
  TQuery remove(Handle(), QStringLiteral("delete from SubmittedTickets where Id = ?1"));
  if (!remove.Bind(1, submittedId).Run()) FailQuery(FFileName, remove);
  FSubmitted.remove(submittedId);
}

// The constant columns 1, 'printed' and 0 make a note read like a printed, confirmed ticket
// through EntryOf. The ticket's Id is the note's, and the entry's Id is zeroed because no Tickets
// row stands for it.
QList<TSubmittedTicket> TPrintJournal::Submitted() const {
  // The columns of a printed ticket's row, so that one reader makes the entry.
  // Column 16 stands where a ticket's Held flag does: the reference takes its place.
  TQuery query(Handle(),
               QStringLiteral("select Id, SubmittedAt, Kind, DocumentKey, Station, Printer, 1, "
                              "'printed', Reprint, Lines, Content, QueueKey, 0, Resent, Resends, "
                              "Origin, Reference, '' from SubmittedTickets order by Id"));
  QList<TSubmittedTicket> tickets;
  while (query.Next()) {
    TSubmittedTicket& ticket = tickets.emplace_back();
    ticket.Entry = EntryOf(query);
    ticket.Entry.Held = false;
    ticket.Id = ticket.Entry.Id;
    ticket.Entry.Id = 0;
    ticket.Reference = query.Text(16);
  }
  if (query.Failed()) FailQuery(FFileName, query);
  return tickets;
}

// Reads only the cache that LoadSubmittedKeys, NoteSending and the deletions keep.
bool TPrintJournal::HasSubmitted(TTicketKind kind, qint64 documentKey,
                                 const QString& station) const {
  // Notes are rare and few: a look through them costs less than keeping an index.
  for (const TSubmittedKey& note : FSubmitted) {
    if (note.Kind == kind && note.DocumentKey == documentKey && note.Station == station)
      return true;
  }
  return false;
}

// Order tickets of one document at one station that printed or may have, not reprints, from this
// origin or from none recorded. Done is clamped to the marking range, so 5 reads as 2 and -1 as 0.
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
    // Only Printed counts as confirmed; a ticket that is merely unconfirmed gives false.
    trace.Confirmed = sqlite3_column_int(query, 3) != 0;
    trace.Marking = static_cast<TMarking>(std::clamp(sqlite3_column_int(query, 4), 0, 2));
    trace.Held = sqlite3_column_int(query, 5) != 0;
  }
  if (step != SQLITE_DONE) FailNative(FFileName, query);
  sqlite3_reset(query);
  return traces;
}

// Runs in whatever transaction the caller holds. The reset comes before the check, so the cached
// statement can be reused even after this throws.
void TPrintJournal::ReleaseHeldIn(const QString& printer) {
  sqlite3_stmt* release =
      Native(FReleaseHeld, "update Tickets set Held = 0 where Held = 1 and Printer = ?1");
  BindText(release, 1, printer);
  const int step = sqlite3_step(release);
  sqlite3_reset(release);
  if (step != SQLITE_DONE) FailNative(FFileName, release);
}

// In its own transaction, which also applies any queued markings.
void TPrintJournal::ReleaseHeld(const QString& printer) {
  InTransaction([&] { ReleaseHeldIn(printer); });
}

// Changes Done only on rows still at `From`. When From and To differ, the same change applied
// again finds no such row and changes nothing.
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

// The changes are applied in one transaction of their own, together with any queued ones.
void TPrintJournal::NoteMarkings(const QList<TMarkingChange>& changes) {
  if (changes.isEmpty()) return;
  InTransaction([&] {
    for (const TMarkingChange& change : changes) ApplyMarking(change);
  });
}

// Kept in memory only, until the next InTransaction writes it.
void TPrintJournal::NoteMarkingLater(qint64 masterId, TMarking from, TMarking to) {
  FLaterMarks.append({masterId, from, to});
}

// Looks only at the newest 2000 Ids: for example, with a largest Id of 5000, only Ids above 3000
// count. A station with no ticket among them is absent from the answer, and a closed journal gives
// an empty one.
QHash<QString, qint64> TPrintJournal::NewestTicketPerStation() const {
  QHash<QString, qint64> newest;
  if (!FOpen) return newest;
  // Among the latest entries only: a station that printed nothing for thousands of tickets is
  // not worth a look through the whole file at every cycle.
  sqlite3_stmt* query = Native(FNewestPerStation,
                               "select Station, max(Id) from Tickets where Id > (select "
                               "coalesce(max(Id), 0) - 2000 from Tickets) group by Station");
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(query)) == SQLITE_ROW) {
    newest.insert(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)),
                                    sqlite3_column_bytes(query, 0)),
                  sqlite3_column_int64(query, 1));
  }
  if (step != SQLITE_DONE) FailNative(FFileName, query);
  sqlite3_reset(query);
  return newest;
}

// The opposite origin filter to the other readers: only tickets marked with another origin that is
// not empty.
QList<qint64> TPrintJournal::TicketsFromOtherDatabases(TTicketKind kind, qint64 documentKey,
                                                       const QString& station) const {
  QList<qint64> ids;
  if (!FOpen) return ids;
  sqlite3_stmt* query =
      Native(FOtherOrigins,
             "select Id from Tickets where Kind = ?1 and DocumentKey = ?2 and Station = ?3 and "
             "(Printed = 1 or Unconfirmed = 1) and Reprint = 0 and Origin <> ?4 and Origin <> '' "
             "order by Id");
  BindText(query, 1, TicketKindName(kind));
  sqlite3_bind_int64(query, 2, documentKey);
  BindText(query, 3, station);
  BindText(query, 4, FOrigin);
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(query)) == SQLITE_ROW) ids.append(sqlite3_column_int64(query, 0));
  if (step != SQLITE_DONE) FailNative(FFileName, query);
  sqlite3_reset(query);
  return ids;
}

// Collects the Ids first and reads each full entry through Find afterwards. Orders come before
// voids, but the keys within each follow the sets' order, which is unspecified. An Id whose row
// cannot be found is skipped.
QList<TPrintJournal::THandedTicket> TPrintJournal::TicketsToHandOver(
    const QSet<qint64>& orders, const QSet<qint64>& voids) const {
  QList<THandedTicket> tickets;
  if (!FOpen) return tickets;
  sqlite3_stmt* query = nullptr;
  // The scope guard finalizes the local statement on every way out, including a throw.
  const auto finalize = qScopeGuard([&] { sqlite3_finalize(query); });
  const char* const sql =
      "select Id, Done from Tickets where Kind = ?1 and DocumentKey = ?2 and (Printed = 1 or "
      "Unconfirmed = 1) and Reprint = 0 and (Origin = ?3 or Origin = '') order by Id";
  QList<std::pair<qint64, TMarking>> found;
  for (const auto& [kind, keys] :
       {std::pair{TTicketKind::Order, &orders}, std::pair{TTicketKind::Void, &voids}}) {
    for (const qint64 key : *keys) {
      // Native prepares only on the first key and resets the statement for each later one.
      Native(query, sql);
      BindText(query, 1, TicketKindName(kind));
      sqlite3_bind_int64(query, 2, key);
      BindText(query, 3, FOrigin);
      int step = SQLITE_ROW;
      while ((step = sqlite3_step(query)) == SQLITE_ROW) {
        found.append({sqlite3_column_int64(query, 0),
                      static_cast<TMarking>(std::clamp(sqlite3_column_int(query, 1), 0, 2))});
      }
      if (step != SQLITE_DONE) FailNative(FFileName, query);
      sqlite3_reset(query);
    }
  }
  for (const auto& [id, marking] : found) {
    if (std::optional<TJournalEntry> entry = Find(id)) tickets.append({std::move(*entry), marking});
  }
  return tickets;
}

// Each ticket is written as a new row with a new Id in this journal, keeping its origin. Only a
// marking other than Open is written after the insert; an Open one keeps the column's default.
void TPrintJournal::TakeOverTickets(QList<THandedTicket> tickets) {
  if (tickets.isEmpty()) return;
  if (!FOpen) Open();
  InTransaction([&] {
    sqlite3_stmt* marking = nullptr;
    const auto finalize = qScopeGuard([&] { sqlite3_finalize(marking); });
    for (THandedTicket& ticket : tickets) {
      ticket.Entry.Id = 0;
      Write(ticket.Entry);
      if (ticket.Marking == TMarking::Open) continue;
      Native(marking, "update Tickets set Done = ?1 where Id = ?2");
      sqlite3_bind_int(marking, 1, int(ticket.Marking));
      sqlite3_bind_int64(marking, 2, ticket.Entry.Id);
      const int step = sqlite3_step(marking);
      sqlite3_reset(marking);
      if (step != SQLITE_DONE) FailNative(FFileName, marking);
    }
  });
}

// The void's tickets at one station that printed or may have, not reprints, from this origin or
// from none recorded, oldest first.
QList<TJournalEntry> TPrintJournal::VoidTicketsOn(qint64 voidId, const QString& station) const {
  TQuery query(Handle(), QStringLiteral("select %1 from Tickets where Kind = 'void' and "
                                        "DocumentKey = ?1 and Station = ?2 and (Printed = 1 or "
                                        "Unconfirmed = 1) and Reprint = 0 and (Origin = ?3 or "
                                        "Origin = '') order by Id")
                             .arg(QLatin1String(KColumns)));
  query.Bind(1, voidId).Bind(2, station).Bind(3, FOrigin);
  QList<TJournalEntry> entries;
  while (query.Next()) entries << EntryOf(query);
  if (query.Failed()) FailQuery(FFileName, query);
  return entries;
}

// The newest entries first, at most `limit` of them.
QList<TJournalEntry> TPrintJournal::Recent(int limit) const {
  TQuery query(Handle(), QStringLiteral("select %1 from Tickets order by Id desc limit ?1")
                             .arg(QLatin1String(KColumns)));
  query.Bind(1, qint64(limit));
  QList<TJournalEntry> entries;
  while (query.Next()) entries << EntryOf(query);
  if (query.Failed()) FailQuery(FFileName, query);
  return entries;
}

// nullopt when no row has that Id; a failing read throws.
std::optional<TJournalEntry> TPrintJournal::Find(qint64 id) const {
  TQuery query(Handle(),
               QStringLiteral("select %1 from Tickets where Id = ?1").arg(QLatin1String(KColumns)));
  query.Bind(1, id);
  if (query.Next()) return EntryOf(query);
  if (query.Failed()) FailQuery(FFileName, query);
  return std::nullopt;
}

// Only tickets that printed for sure (not merely unconfirmed), not reprints, from any origin.
QList<TJournalEntry> TPrintJournal::TicketsOf(TTicketKind kind, qint64 documentKey,
                                              const QString& station) const {
  TQuery query(Handle(), QStringLiteral("select %1 from Tickets where Kind = ?1 and DocumentKey = "
                                        "?2 and Printed = 1 and Reprint = 0 and (?3 = '' or "
                                        "Station = ?3) order by Id")
                             .arg(QLatin1String(KColumns)));
  // "All stations" reaches the statement as an empty text (BindText never binds NULL).
  query.Bind(1, TicketKindName(kind)).Bind(2, documentKey).Bind(3, station);
  QList<TJournalEntry> entries;
  while (query.Next()) entries << EntryOf(query);
  if (query.Failed()) FailQuery(FFileName, query);
  return entries;
}

// Removes rows older than `time` from both tables, keeping every row whose document is still
// pending, whatever its age. Candidates are chosen outside a transaction, and each table's
// deletions run in one. The answer counts only the deleted Tickets rows.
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
    QList<qint64> old;
    {
      TQuery query(Handle(),
                   QStringLiteral("select Id, Kind, DocumentKey from %1 where %2 < ?1")
                       .arg(QLatin1String(table),
                            tickets ? QStringLiteral("PrintedAt") : QStringLiteral("SubmittedAt")));
      // Compared as text: for example, "2000-01-02T00:00:00.000Z" is older than "2000-01-03T…",
      // which TimeText's fixed width makes hold.
      query.Bind(1, TimeText(time));
      while (query.Next()) {
        if (!pending(query.Text(1), query.Int(2))) old << query.Int(0);
      }
      if (query.Failed()) FailQuery(FFileName, query);
    }
    if (!old.isEmpty()) {
      InTransaction([&] {
        TQuery remove(Handle(),
                      QStringLiteral("delete from %1 where Id = ?1").arg(QLatin1String(table)));
        for (const qint64 id : std::as_const(old)) {
          remove.Reset();
          if (!remove.Bind(1, id).Run()) FailQuery(FFileName, remove);
        }
      });
    }
    if (tickets)
      removed = static_cast<int>(old.size());
    else
      notesRemoved = !old.isEmpty();
  }
  // The cached notes are rebuilt from the table when any note was deleted.
  if (notesRemoved) LoadSubmittedKeys();
  return removed;
}
