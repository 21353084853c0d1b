/*
 * Writes a hand-over note as one JSON file and reads it back a single time. The note holds the
 * claim name, writer, ledger, origin, write time, completeness flag and journal tickets. Write
 * replaces the file in one step through QSaveFile, with owner-only permissions. Take checks the
 * file's type, owner and mode, then parses it. It deletes a garbled note, leaves alone a note for
 * another claim or written by the caller, and deletes an accepted note once read. TicketText and
 * TicketOf are the matching per-ticket pair, and KeysText and KeysOf carry 64-bit keys as strings.
 */
#include "engine/OutletHandover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include "core/Errors.h"

namespace {

// Keys go as text: JSON numbers lose digits beyond 2^53.
QJsonArray KeysText(const QList<qint64>& keys) {
  QJsonArray array;
  // For example, key 9007199254740993 goes out as the text "9007199254740993" and comes back
  // exact, which a JSON double could not do.
  for (const qint64 key : keys) array.append(QString::number(key));
  return array;
}

QList<qint64> KeysOf(const QJsonValue& value) {
  QList<qint64> keys;
  // An element that is not a string reads as an empty text, so it becomes key 0 rather than being
  // dropped.
  for (const QJsonValue& key : value.toArray()) keys.append(key.toString().toLongLong());
  return keys;
}

QJsonObject TicketText(const TPrintJournal::THandedTicket& ticket) {
  const TJournalEntry& entry = ticket.Entry;
  // Times are written in UTC with milliseconds; TicketOf turns them back into local time.
  return {{QStringLiteral("printedAt"), entry.PrintedAt.toUTC().toString(Qt::ISODateWithMs)},
          {QStringLiteral("kind"), TicketKindName(entry.Kind)},
          {QStringLiteral("document"), QString::number(entry.DocumentKey)},
          {QStringLiteral("station"), entry.Station},
          {QStringLiteral("printer"), entry.Printer},
          {QStringLiteral("state"), entry.State},
          {QStringLiteral("printed"), entry.Printed},
          {QStringLiteral("outcome"), entry.Outcome},
          {QStringLiteral("unconfirmed"), entry.Unconfirmed},
          {QStringLiteral("resent"), entry.Resent},
          {QStringLiteral("resends"), KeysText(entry.Resends)},
          {QStringLiteral("held"), entry.Held},
          {QStringLiteral("origin"), entry.Origin},
          {QStringLiteral("lines"), KeysText(entry.LineKeys)},
          {QStringLiteral("queueRow"), QString::number(entry.QueueKey)},
          {QStringLiteral("content"), entry.Content},
          {QStringLiteral("marking"), int(ticket.Marking)}};
}

TPrintJournal::THandedTicket TicketOf(const QJsonObject& text) {
  TPrintJournal::THandedTicket ticket;
  TJournalEntry& entry = ticket.Entry;
  entry.PrintedAt =
      QDateTime::fromString(text.value(QStringLiteral("printedAt")).toString(), Qt::ISODateWithMs)
          .toLocalTime();
  // Any kind text other than "void", a missing one included, reads as an order ticket.
  entry.Kind = text.value(QStringLiteral("kind")).toString() == QLatin1String("void")
                   ? TTicketKind::Void
                   : TTicketKind::Order;
  entry.DocumentKey = text.value(QStringLiteral("document")).toString().toLongLong();
  entry.Station = text.value(QStringLiteral("station")).toString();
  entry.Printer = text.value(QStringLiteral("printer")).toString();
  entry.State = text.value(QStringLiteral("state")).toString();
  entry.Printed = text.value(QStringLiteral("printed")).toBool();
  entry.Outcome = text.value(QStringLiteral("outcome")).toString();
  entry.Unconfirmed = text.value(QStringLiteral("unconfirmed")).toBool();
  entry.Resent = text.value(QStringLiteral("resent")).toBool();
  entry.Resends = KeysOf(text.value(QStringLiteral("resends")));
  entry.Held = text.value(QStringLiteral("held")).toBool();
  entry.Origin = text.value(QStringLiteral("origin")).toString();
  entry.LineKeys = KeysOf(text.value(QStringLiteral("lines")));
  // A missing or non-numeric queueRow reads as 0.
  entry.QueueKey = text.value(QStringLiteral("queueRow")).toString().toLongLong();
  entry.Content = text.value(QStringLiteral("content")).toObject();
  // The marking is clamped to 0..2: a stored 7 reads as 2, a stored -1 as 0, and a missing one as
  // 0.
  ticket.Marking = static_cast<TPrintJournal::TMarking>(
      std::clamp(text.value(QStringLiteral("marking")).toInt(), 0, 2));
  return ticket;
}

}  // namespace

QString TOutletHandover::FileIn(const QString& folder, const QString& claim) {
  // The claim's name without what a file name cannot hold: "marjola-printing-server:1/1/1".
  QString name = claim;
  // For example, "marjola-printing-server:1/1/1" gives the file
  // "marjola-printing-server-1-1-1.handover" in the folder.
  name.replace(QLatin1Char(':'), QLatin1Char('-')).replace(QLatin1Char('/'), QLatin1Char('-'));
  return QDir(folder).filePath(name + QStringLiteral(".handover"));
}

void TOutletHandover::Write(const QString& file, const TNote& note) {
  QJsonArray tickets;
  for (const TPrintJournal::THandedTicket& ticket : note.Tickets)
    tickets.append(TicketText(ticket));
  const QJsonObject text{
      {QStringLiteral("claim"), note.Claim},
      {QStringLiteral("writer"), note.Writer},
      {QStringLiteral("ledger"), note.Ledger},
      {QStringLiteral("origin"), note.Origin},
      {QStringLiteral("writtenAt"), note.WrittenAt.toUTC().toString(Qt::ISODateWithMs)},
      {QStringLiteral("complete"), note.Complete},
      {QStringLiteral("tickets"), tickets}};
  // QSaveFile writes aside and renames only on commit, so a reader never sees half a note. Any
  // failed step throws and leaves the earlier file as it was.
  QSaveFile out(file);
  if (!out.open(QIODevice::WriteOnly) ||
      !out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
      out.write(QJsonDocument(text).toJson(QJsonDocument::Compact)) < 0 || !out.commit()) {
    throw EMarjolaError(QStringLiteral("The outlet's hand-over %1 cannot be written: %2")
                            .arg(file, out.errorString()));
  }
}

std::optional<TOutletHandover::TNote> TOutletHandover::Take(const QString& file,
                                                            const QString& claim, const QString& me,
                                                            QString& problem) {
  problem.clear();
  struct stat info {};
  // No file, or one that cannot be stat'ed, means there is no note: nullopt with an empty problem.
  if (::lstat(QFile::encodeName(file).constData(), &info) != 0) return std::nullopt;
  // lstat does not follow links, so a symbolic link fails the regular-file test. The file must
  // also belong to the effective user or root, and must not be writable by group or others.
  const bool trusted = S_ISREG(info.st_mode) && (info.st_uid == ::geteuid() || info.st_uid == 0) &&
                       (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (!trusted) {
    problem = QStringLiteral(
                  "The outlet's hand-over %1 is not taken: it must be a file of this program's "
                  "user that nobody else may write")
                  .arg(file);
    return std::nullopt;
  }
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly)) {
    problem =
        QStringLiteral("The outlet's hand-over %1 cannot be read: %2").arg(file, in.errorString());
    return std::nullopt;
  }
  QJsonParseError error{};
  // When parsing fails, object() is empty, so Writer reads empty and the check below catches both
  // cases.
  const QJsonDocument document = QJsonDocument::fromJson(in.readAll(), &error);
  in.close();
  const QJsonObject text = document.object();
  TNote note;
  note.Claim = text.value(QStringLiteral("claim")).toString();
  note.Writer = text.value(QStringLiteral("writer")).toString();
  if (error.error != QJsonParseError::NoError || note.Writer.isEmpty()) {
    // Cut short or garbled: of no use to anybody, and in the way of the next one.
    QFile::remove(file);
    problem = QStringLiteral("The outlet's hand-over %1 cannot be read; it is left out").arg(file);
    return std::nullopt;
  }
  // A note for another claim, or one this program wrote itself, stays on disk; the caller gets
  // nullopt with no problem.
  if (note.Claim != claim || note.Writer == me) return std::nullopt;
  // Taken once: what it says is in this server's ledger from now on.
  QFile::remove(file);
  note.Ledger = text.value(QStringLiteral("ledger")).toString();
  note.Origin = text.value(QStringLiteral("origin")).toString();
  note.WrittenAt =
      QDateTime::fromString(text.value(QStringLiteral("writtenAt")).toString(), Qt::ISODateWithMs);
  note.Complete = text.value(QStringLiteral("complete")).toBool();
  // Tickets keep the order they have in the file.
  for (const QJsonValue& ticket : text.value(QStringLiteral("tickets")).toArray())
    note.Tickets.append(TicketOf(ticket.toObject()));
  return note;
}
