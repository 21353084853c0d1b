#include "print/PrintJournal.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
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
    " Content text not null)",
    "create index if not exists IX_Tickets_Document on Tickets (Kind, DocumentKey, Station)",
    "create index if not exists IX_Tickets_PrintedAt on Tickets (PrintedAt)",
};

const char* const KColumns =
    "Id, PrintedAt, Kind, DocumentKey, Station, Printer, Printed, Outcome, Reprint, Lines, Content";

// Stored as UTC text with milliseconds, so entries sort by time and survive a change of zone.
QString TimeText(const QDateTime& time) {
  return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

QString LinesText(const QList<QPair<qint64, int>>& lines) {
  QJsonArray array;
  for (const auto& [key, quantity] : lines)
    array.append(QJsonArray{QString::number(key), quantity});
  return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QList<QPair<qint64, int>> LinesOf(const QString& text) {
  QList<QPair<qint64, int>> lines;
  for (const QJsonValue& line : QJsonDocument::fromJson(text.toUtf8()).array()) {
    const QJsonArray pair = line.toArray();
    lines.append({pair.at(0).toString().toLongLong(), pair.at(1).toInt()});
  }
  return lines;
}

TJournalEntry EntryOf(const QSqlQuery& query) {
  TJournalEntry entry;
  entry.Id = query.value(0).toLongLong();
  entry.PrintedAt =
      QDateTime::fromString(query.value(1).toString(), Qt::ISODateWithMs).toLocalTime();
  entry.Kind =
      query.value(2).toString() == QLatin1String("void") ? TTicketKind::Void : TTicketKind::Order;
  entry.DocumentKey = query.value(3).toLongLong();
  entry.Station = query.value(4).toString();
  entry.Printer = query.value(5).toString();
  entry.Printed = query.value(6).toInt() != 0;
  entry.Outcome = query.value(7).toString();
  entry.Reprint = query.value(8).toInt() != 0;
  entry.Lines = LinesOf(query.value(9).toString());
  entry.Content = QJsonDocument::fromJson(query.value(10).toString().toUtf8()).object();
  return entry;
}

}  // namespace

QString TicketKindName(TTicketKind kind) {
  return kind == TTicketKind::Void ? QStringLiteral("void") : QStringLiteral("order");
}

QString TPrintJournal::FileIn(const QString& stateFolder) {
  return QDir(stateFolder).filePath(QStringLiteral("print-journal.sqlite"));
}

TPrintJournal::TPrintJournal(const QString& fileName)
    : FFileName(fileName),
      FConnectionName(QStringLiteral("marjola-journal-%1").arg(++NextJournalNumber)) {
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), FConnectionName);
  const auto fail = [&](const QString& reason) {
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(FConnectionName);
    throw EMarjolaError(
        QStringLiteral("The print journal %1 cannot be opened: %2")
            .arg(fileName.isEmpty() ? QStringLiteral("(memory)") : fileName, reason));
  };
  if (!fileName.isEmpty()) {
    const QString folder = QFileInfo(fileName).absolutePath();
    if (!QDir().mkpath(folder)) fail(QStringLiteral("the folder %1 cannot be created").arg(folder));
  }
  db.setDatabaseName(fileName.isEmpty() ? QStringLiteral(":memory:") : fileName);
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
}

TPrintJournal::~TPrintJournal() {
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

void TPrintJournal::Record(TJournalEntry& entry) {
  QSqlQuery query(QSqlDatabase::database(FConnectionName, false));
  query.prepare(QStringLiteral(
      "insert into Tickets (PrintedAt, Kind, DocumentKey, Station, Printer, Printed, Outcome, "
      "Reprint, Lines, Content) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  if (!entry.PrintedAt.isValid()) entry.PrintedAt = QDateTime::currentDateTime();
  query.addBindValue(TimeText(entry.PrintedAt));
  query.addBindValue(TicketKindName(entry.Kind));
  query.addBindValue(entry.DocumentKey);
  query.addBindValue(entry.Station);
  query.addBindValue(entry.Printer);
  query.addBindValue(entry.Printed ? 1 : 0);
  query.addBindValue(entry.Outcome);
  query.addBindValue(entry.Reprint ? 1 : 0);
  query.addBindValue(LinesText(entry.Lines));
  query.addBindValue(
      QString::fromUtf8(QJsonDocument(entry.Content).toJson(QJsonDocument::Compact)));
  if (!query.exec()) FailQuery(FFileName, query);
  entry.Id = query.lastInsertId().toLongLong();
}

QSet<qint64> TPrintJournal::PrintedLines(qint64 masterId, const QString& station) const {
  QSqlQuery query(QSqlDatabase::database(FConnectionName, false));
  query.prepare(
      QStringLiteral("select Lines from Tickets where Kind = 'order' and DocumentKey = ? "
                     "and Station = ? and Printed = 1"));
  query.addBindValue(masterId);
  query.addBindValue(station);
  if (!query.exec()) FailQuery(FFileName, query);
  QSet<qint64> keys;
  while (query.next()) {
    for (const auto& line : LinesOf(query.value(0).toString())) keys.insert(line.first);
  }
  return keys;
}

bool TPrintJournal::VoidPrinted(qint64 voidId, const QString& station) const {
  QSqlQuery query(QSqlDatabase::database(FConnectionName, false));
  query.prepare(
      QStringLiteral("select 1 from Tickets where Kind = 'void' and DocumentKey = ? "
                     "and Station = ? and Printed = 1 limit 1"));
  query.addBindValue(voidId);
  query.addBindValue(station);
  if (!query.exec()) FailQuery(FFileName, query);
  return query.next();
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
  query.addBindValue(TicketKindName(kind));
  query.addBindValue(documentKey);
  query.addBindValue(station);
  query.addBindValue(station);
  if (!query.exec()) FailQuery(FFileName, query);
  QList<TJournalEntry> entries;
  while (query.next()) entries << EntryOf(query);
  return entries;
}

int TPrintJournal::RemoveOlderThan(const QDateTime& time) {
  QSqlQuery query(QSqlDatabase::database(FConnectionName, false));
  query.prepare(QStringLiteral("delete from Tickets where PrintedAt < ?"));
  query.addBindValue(TimeText(time));
  if (!query.exec()) FailQuery(FFileName, query);
  return query.numRowsAffected();
}
