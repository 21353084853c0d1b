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

// True when an earlier ticket still stands for lines the database has not marked printed: one
// of the lines it was read with is still unprinted, or without line keys its queue row is still
// queued. A ticket that no longer stands says nothing about today's lines.
bool Stands(const TEarlierTicket& ticket, const TOrderNow& order);

struct TStationTicket {
  // The rows to print; empty when the station has nothing left to print.
  QVector<QVector<QVariant>> Rows;
  // Unconfirmed earlier tickets whose lines this ticket carries again: it goes out with the
  // RESENT banner and settles them.
  QList<qint64> Resends;
};

// The station's ticket: its rows now less what its confirmed earlier tickets that stand carried
// (matched by names and remarks, case-insensitively like the server groups them, quantity by
// quantity). Unconfirmed tickets are not subtracted: their lines go again, flagged as resent.
TStationTicket PlanStation(const QList<TColumnSpec>& columns,
                           const QVector<QVector<QVariant>>& rows,
                           const QList<TEarlierTicket>& earlier, const TOrderNow& order);

}  // namespace TicketPlanner
