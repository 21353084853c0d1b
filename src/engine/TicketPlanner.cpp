/*
 * Plans one station's kitchen ticket for an order by comparing today's rows with the earlier
 * tickets the journal kept. Stands decides first whether each earlier ticket still speaks for
 * unprinted lines. PlanStation then subtracts what confirmed tickets that stand by identity
 * carried. Unconfirmed tickets and tickets that stand only by content subtract nothing; they mark
 * the result as a resend or as needing the banner when today's remaining rows still carry their
 * lines.
 */
#include "engine/TicketPlanner.h"

#include "core/Errors.h"

namespace TicketPlanner {

namespace {

bool SameText(const QString& a, const QString& b) {
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The columns a ticket's rows are matched by, in one dataset.
struct TLineColumns {
  int NamePL = -1;
  int NameSL = -1;
  int Remarks = -1;
  int Quantity = -1;

  // Each dataset looks up its own columns, so a journaled ticket whose columns are in another
  // order still lines up with today's rows.
  explicit TLineColumns(const TTicketDataSet& lines)
      : NamePL(lines.ColumnIndex(QStringLiteral("Displayed_Name_PL"))),
        NameSL(lines.ColumnIndex(QStringLiteral("Displayed_Name_SL"))),
        Remarks(lines.ColumnIndex(QStringLiteral("Remarks"))),
        Quantity(lines.ColumnIndex(QStringLiteral("QTY"))) {}
  bool Complete() const { return NamePL >= 0 && NameSL >= 0 && Remarks >= 0 && Quantity >= 0; }
};

// Quantity is not compared, so a line matches whatever its count; both column sets must be
// Complete before this is called.
bool SameLine(const QVector<QVariant>& row, const TLineColumns& at, const QVector<QVariant>& other,
              const TLineColumns& otherAt) {
  return SameText(row[at.NamePL].toString(), other[otherAt.NamePL].toString()) &&
         SameText(row[at.NameSL].toString(), other[otherAt.NameSL].toString()) &&
         SameText(row[at.Remarks].toString(), other[otherAt.Remarks].toString());
}

}  // namespace

TStanding Stands(const TEarlierTicket& ticket, const TOrderNow& order) {
  // Marked is checked before MarkingUnknown, so a ticket known to be marked never counts by
  // content.
  if (ticket.Marked) return TStanding::No;
  if (ticket.MarkingUnknown) return TStanding::ByContent;
  if (!order.Keyed) {
    return order.QueuedRows.contains(ticket.QueueKey) ? TStanding::ByIdentity
                                                      : TStanding::ByContent;
  }
  for (const qint64 key : ticket.LineKeys) {
    if (order.UnprintedKeys.contains(key)) return TStanding::ByIdentity;
  }
  return TStanding::ByContent;
}

TStationTicket PlanStation(const QList<TColumnSpec>& columns,
                           const QVector<QVector<QVariant>>& rows,
                           const QList<TEarlierTicket>& earlier, const TOrderNow& order) {
  TTicketDataSet now(QStringLiteral("repDS_KitchenOrders"));
  now.Assign(columns, rows);
  const TLineColumns at(now);
  TStationTicket ticket;
  ticket.Rows = rows;
  // Without all four columns nothing can be matched: every row prints unchanged, with no resends,
  // banner or hold.
  if (!at.Complete()) return ticket;

  // Rows that confirmed tickets standing by identity carried, in part or in full.
  QVector<bool> covered(ticket.Rows.size(), false);
  QList<std::pair<qint64, TTicketDataSet>> resend;
  QList<TTicketDataSet> doubtful;
  QSet<qint64> held;
  for (const TEarlierTicket& done : earlier) {
    const TStanding standing = Stands(done, order);
    if (standing == TStanding::No) continue;
    TTicketDataSet lines(now.Name());
    try {
      lines.FromJson(done.Lines);
    } catch (const EMarjolaError&) {
      // An earlier ticket whose journaled lines cannot be read back is ignored, not resent.
      continue;
    }
    const TLineColumns doneAt(lines);
    if (!doneAt.Complete()) continue;
    // This comes before the standing test, so an unconfirmed ticket is resent whether it stands by
    // identity or by content.
    if (!done.Confirmed) {
      resend.append({done.Id, std::move(lines)});
      if (done.Held) held.insert(done.Id);
      continue;
    }
    if (standing == TStanding::ByContent) {
      doubtful.append(std::move(lines));
      continue;
    }
    // Each printed row reduces only the first matching row: today's Soup 3 less a confirmed Soup 2
    // leaves Soup 1, while less Soup 3 leaves 0 and the row is dropped.
    for (const QVector<QVariant>& printed : lines.Rows()) {
      for (qsizetype i = 0; i < ticket.Rows.size(); ++i) {
        QVector<QVariant>& row = ticket.Rows[i];
        if (SameLine(row, at, printed, doneAt)) {
          row[at.Quantity] = row[at.Quantity].toInt() - printed[doneAt.Quantity].toInt();
          covered[i] = true;
          break;
        }
      }
    }
  }
  QVector<QVector<QVariant>> left;
  for (qsizetype i = 0; i < ticket.Rows.size(); ++i) {
    // A row no ticket covered stays even at quantity 0.
    if (!covered[i] || ticket.Rows[i][at.Quantity].toInt() > 0) left.append(ticket.Rows[i]);
  }
  ticket.Rows = std::move(left);

  const auto carries = [&](const TTicketDataSet& lines) {
    const TLineColumns doneAt(lines);
    for (const QVector<QVariant>& sent : lines.Rows()) {
      for (const QVector<QVariant>& row : std::as_const(ticket.Rows)) {
        if (SameLine(row, at, sent, doneAt)) return true;
      }
    }
    return false;
  };
  for (const auto& [id, lines] : std::as_const(resend)) {
    // Only earlier tickets whose lines are still among the rows to print are settled by this one.
    if (!carries(lines)) continue;
    ticket.Resends << id;
    ticket.Held = ticket.Held || held.contains(id);
  }
  for (const TTicketDataSet& lines : std::as_const(doubtful))
    ticket.Banner = ticket.Banner || carries(lines);
  return ticket;
}

}  // namespace TicketPlanner
