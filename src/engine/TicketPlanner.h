#pragma once

#include <QList>
#include <QSet>
#include <QVariant>
#include <QVector>

#include "engine/TicketData.h"

// Decides what a station's kitchen ticket of an order carries, from what the database holds now
// and what the print journal holds of the order's earlier tickets on that station. It reads no
// database and drives no printer: the print cycle gathers its inputs and acts on its answer.
namespace TicketPlanner {

// A ticket printed, or sent without confirmation, earlier for the same order and station.
struct TEarlierTicket {
  qint64 Id = 0;
  // False while its printing was not confirmed (part or all of it may be on paper).
  bool Confirmed = true;
  // The order's unprinted lines when it was read (empty without a line key), and its queue row.
  QList<qint64> LineKeys;
  qint64 QueueKey = 0;
  // The order's lines were marked printed after it printed: it stands for nothing any more.
  bool Marked = false;
  // A commit of the order's marks was under way when the program ended: whether the lines it
  // carried were marked is not known.
  bool MarkingUnknown = false;
  // Not confirmed twice by a print server: its lines wait until the printer confirms a ticket.
  bool Held = false;
  // Its lines as the journal keeps them (TTicketDataSet::ToJson).
  QJsonObject Lines;
};

// What the database says now about an order's unprinted lines.
struct TOrderNow {
  // The keys of its unprinted lines; used when `Keyed`.
  QSet<qint64> UnprintedKeys;
  bool Keyed = false;
  // Its queue rows still queued; used without a line key.
  QSet<qint64> QueuedRows;
};

// How an earlier ticket relates to the order's unprinted lines now.
enum class TStanding {
  // It stands for none of them: its lines were marked printed.
  No,
  // It stands for lines the database has not marked: one of the lines it was read with is still
  // unprinted, or without a line key its queue row is still queued.
  ByIdentity,
  // Only its content can match today's lines (they were saved again under new keys, the order
  // was queued again under a new row, or whether its lines were marked is not known): lines it
  // carried print again, with the RESENT banner, rather than being skipped.
  ByContent,
};
TStanding Stands(const TEarlierTicket& ticket, const TOrderNow& order);

struct TStationTicket {
  // The rows to print; empty when the station has nothing left to print.
  QVector<QVector<QVariant>> Rows;
  // Unconfirmed earlier tickets whose lines this ticket carries again: it goes out with the
  // RESENT banner and settles them.
  QList<qint64> Resends;
  // The ticket carries lines that a ticket of uncertain standing carried (TStanding::ByContent):
  // it goes out with the RESENT banner.
  bool Banner = false;
  // One of the Resends is held (TEarlierTicket::Held): the ticket waits.
  bool Held = false;
};

// The station's ticket: its rows now less what its confirmed earlier tickets that stand by
// identity carried (matched by names and remarks, case-insensitively like the server groups them,
// quantity by quantity). A row is left out only when such tickets carried all of it; a row whose
// quantity the database gives as 0 (or NULL) prints as it is. Unconfirmed tickets and tickets that
// stand only by content are not subtracted: their lines go again, flagged as resent.
TStationTicket PlanStation(const QList<TColumnSpec>& columns,
                           const QVector<QVector<QVariant>>& rows,
                           const QList<TEarlierTicket>& earlier, const TOrderNow& order);

}  // namespace TicketPlanner
