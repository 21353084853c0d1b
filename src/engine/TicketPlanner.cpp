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

  explicit TLineColumns(const TTicketDataSet& lines)
      : NamePL(lines.ColumnIndex(QStringLiteral("Displayed_Name_PL"))),
        NameSL(lines.ColumnIndex(QStringLiteral("Displayed_Name_SL"))),
        Remarks(lines.ColumnIndex(QStringLiteral("Remarks"))),
        Quantity(lines.ColumnIndex(QStringLiteral("QTY"))) {}
  bool Complete() const { return NamePL >= 0 && NameSL >= 0 && Remarks >= 0 && Quantity >= 0; }
};

bool SameLine(const QVector<QVariant>& row, const TLineColumns& at, const QVector<QVariant>& other,
              const TLineColumns& otherAt) {
  return SameText(row[at.NamePL].toString(), other[otherAt.NamePL].toString()) &&
         SameText(row[at.NameSL].toString(), other[otherAt.NameSL].toString()) &&
         SameText(row[at.Remarks].toString(), other[otherAt.Remarks].toString());
}

}  // namespace

bool Stands(const TEarlierTicket& ticket, const TOrderNow& order) {
  if (!order.Keyed) return order.QueuedRows.contains(ticket.QueueKey);
  for (const qint64 key : ticket.LineKeys) {
    if (order.UnprintedKeys.contains(key)) return true;
  }
  return false;
}

TStationTicket PlanStation(const QList<TColumnSpec>& columns,
                           const QVector<QVector<QVariant>>& rows,
                           const QList<TEarlierTicket>& earlier, const TOrderNow& order) {
  TTicketDataSet now(QStringLiteral("repDS_KitchenOrders"));
  now.Assign(columns, rows);
  const TLineColumns at(now);
  TStationTicket ticket;
  ticket.Rows = rows;
  if (!at.Complete()) return ticket;

  QList<std::pair<qint64, TTicketDataSet>> unconfirmed;
  for (const TEarlierTicket& done : earlier) {
    if (!Stands(done, order)) continue;
    TTicketDataSet lines(now.Name());
    try {
      lines.FromJson(done.Lines);
    } catch (const EMarjolaError&) {
      continue;
    }
    const TLineColumns doneAt(lines);
    if (!doneAt.Complete()) continue;
    if (!done.Confirmed) {
      unconfirmed.append({done.Id, std::move(lines)});
      continue;
    }
    for (const QVector<QVariant>& printed : lines.Rows()) {
      for (QVector<QVariant>& row : ticket.Rows) {
        if (SameLine(row, at, printed, doneAt)) {
          row[at.Quantity] = row[at.Quantity].toInt() - printed[doneAt.Quantity].toInt();
          break;
        }
      }
    }
  }
  ticket.Rows.removeIf(
      [&at](const QVector<QVariant>& row) { return row[at.Quantity].toInt() <= 0; });

  for (const auto& [id, lines] : std::as_const(unconfirmed)) {
    const TLineColumns doneAt(lines);
    bool carried = false;
    for (const QVector<QVariant>& sent : lines.Rows()) {
      for (const QVector<QVariant>& row : std::as_const(ticket.Rows))
        carried = carried || SameLine(row, at, sent, doneAt);
    }
    if (carried) ticket.Resends << id;
  }
  return ticket;
}

}  // namespace TicketPlanner
