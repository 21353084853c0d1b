/*
 * Builds the kitchen status strip and its station tiles. Watch hooks the service's KitchenChanged
 * signal to Show and shows the current snapshot at once. Each Show writes the connection and queue
 * lines, sorts the stations so trouble comes first, and reuses tiles by station name. It then
 * moves the tiles into the new order and hands each one its station. One style sheet, set on the
 * strip, colours everything, chosen by the dynamic properties "state" and "connection" that the
 * tiles and the connection label carry.
 */
#include "app/gui/StationStrip.h"

#include <QDate>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "service/PrintingService.h"

namespace {

// Long enough for a printer's own message, short enough for the tile.
constexpr int KReasonChars = 56;

// The rules match only these exact property values, so they must equal what StationStateName and
// ConnectionStateName return; a value with no rule here, such as "stopped", keeps the plain look.
const char* const KStyle = R"(
TStationTile { border: 2px solid #9e9e9e; border-radius: 4px; background: #f5f5f5; }
TStationTile[state="printing"] { border-color: #2e7d32; background: #e8f5e9; }
TStationTile[state="failing"] { border: 3px solid #7f0000; background: #c62828; }
TStationTile[state="failing"] QLabel { color: white; }
TStationTile QLabel#lbl_Name, TStationTile QLabel#lbl_Waiting { font-weight: bold; }
TStationTile[state="failing"] QLabel#lbl_State { font-weight: bold; }
QLabel#lbl_Connection[connection="disconnected"] { color: #b71c1c; font-weight: bold; }
QLabel#lbl_Connection[connection="searching"] { color: #e65100; font-weight: bold; }
QLabel#lbl_Failing { color: #b71c1c; font-weight: bold; }
)";

// Plain text, so a station or printer name that looks like markup is shown as typed; the object
// name is what the #lbl_ selectors match.
QLabel* NamedLabel(const QString& name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// Re-reads the style sheet after a property it selects on has changed.
void Restyle(QWidget* widget) {
  // Qt does not reapply a style sheet when a dynamic property changes, so without this the old
  // colours would stay.
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
}

// Today's tickets show only the clock, as 14:05:09; a ticket from an earlier day gets its
// year-month-day in front.
QString TimeText(const QDateTime& time) {
  const QString clock = time.toString(QStringLiteral("HH:mm:ss"));
  return time.date() == QDate::currentDate()
             ? clock
             : time.date().toString(QStringLiteral("yyyy-MM-dd ")) + clock;
}

// simplified() folds newlines and runs of spaces into single spaces first. A 70-character reason
// becomes its first 53 characters plus "...", 56 in all; one of exactly 56 stays whole.
QString Elided(const QString& text) {
  const QString flat = text.simplified();
  return flat.size() <= KReasonChars ? flat : flat.left(KReasonChars - 3) + QStringLiteral("...");
}

}  // namespace

TStationTile::TStationTile(QWidget* parent) : QFrame(parent) {
  // The fixed width is also what makes width() in Show a known 210 for eliding the printer name.
  setFixedWidth(210);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 4, 8, 4);
  layout->setSpacing(0);
  lbl_Name = NamedLabel(QStringLiteral("lbl_Name"), this);
  lbl_Waiting = NamedLabel(QStringLiteral("lbl_Waiting"), this);
  lbl_Printer = NamedLabel(QStringLiteral("lbl_Printer"), this);
  lbl_State = NamedLabel(QStringLiteral("lbl_State"), this);
  lbl_State->setWordWrap(true);
  lbl_State->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Two lines for the state: a reason longer than that is in the tooltip.
  lbl_State->setFixedHeight(lbl_State->fontMetrics().lineSpacing() * 2 + 2);
  lbl_LastTicket = NamedLabel(QStringLiteral("lbl_LastTicket"), this);
  auto* top = new QHBoxLayout;
  top->setSpacing(4);
  top->addWidget(lbl_Name, 1);
  top->addWidget(lbl_Waiting);
  layout->addLayout(top);
  layout->addWidget(lbl_Printer);
  layout->addWidget(lbl_State);
  layout->addWidget(lbl_LastTicket);
}

void TStationTile::Show(const TStationStatus& station, bool running) {
  // FName is the key that TStationStrip::Tile matches, so it is refreshed on every Show.
  FName = station.Name;
  setObjectName(QStringLiteral("StationTile_") + station.Name);
  // 110 pixels leaves the rest of the top row to the waiting count beside the name.
  lbl_Name->setText(lbl_Name->fontMetrics().elidedText(station.Name, Qt::ElideRight, 110));
  lbl_Name->setToolTip(station.Name);
  lbl_Printer->setText(
      lbl_Printer->fontMetrics().elidedText(station.Printer, Qt::ElideMiddle, width() - 18));
  lbl_Printer->setToolTip(station.Printer);
  // A stopped service maps every station to Unknown, and the Unknown case below then picks the
  // stopped wording.
  const TStationState state = running ? station.State : TStationState::Unknown;
  switch (state) {
    case TStationState::Failing:
      lbl_State->setText(QStringLiteral("FAILING: ") + Elided(station.LastFailureReason));
      lbl_State->setToolTip(station.LastFailureReason);
      break;
    case TStationState::Printing:
      // The ledger's word on its newest ticket, when that is more than "printed": a ticket the
      // printer never confirmed is for the kitchen to check.
      if (station.LastTicketState.isEmpty() ||
          station.LastTicketState == QLatin1String("printed") ||
          station.LastTicketState == QLatin1String("reprinted")) {
        lbl_State->setText(QStringLiteral("Printing normally"));
        lbl_State->setToolTip(QString());
      } else {
        lbl_State->setText(QStringLiteral("Last ticket: ") + Elided(station.LastTicketMeaning));
        lbl_State->setToolTip(station.LastTicketMeaning);
      }
      break;
    case TStationState::Unknown:
      lbl_State->setText(running ? QStringLiteral("Unknown until its first ticket")
                                 : QStringLiteral("Not printing: the service is stopped"));
      lbl_State->setToolTip(QString());
      break;
  }
  // An invalid time means the station has no successful ticket yet.
  lbl_LastTicket->setText(station.LastSuccess.isValid()
                              ? QStringLiteral("Last ticket ") + TimeText(station.LastSuccess)
                              : QStringLiteral("No ticket printed yet"));
  lbl_Waiting->setText(station.WaitingOrders == 0 ? QStringLiteral("No orders waiting")
                       : station.WaitingOrders == 1
                           ? QStringLiteral("1 order waiting")
                           : QStringLiteral("%1 orders waiting").arg(station.WaitingOrders));
  // The null check covers the first Show: FState already starts as Unknown, so an Unknown station
  // would otherwise never get the property or its style. The labels are restyled too, because
  // their rules select on the tile's property.
  if (FState != state || property("state").isNull()) {
    FState = state;
    setProperty("state", StationStateName(state));
    Restyle(this);
    for (QLabel* label : findChildren<QLabel*>()) Restyle(label);
  }
}

TStationStrip::TStationStrip(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("StationStrip"));
  // Set on the strip, the sheet also reaches tiles created later inside it.
  setStyleSheet(QString::fromLatin1(KStyle));
  // Room for the tiles and, below them, the scroll bar that a narrow window needs.
  setFixedHeight(112 + style()->pixelMetric(QStyle::PM_ScrollBarExtent));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(6, 4, 6, 4);
  layout->setSpacing(8);

  auto* summary = new QWidget(this);
  summary->setFixedWidth(170);
  auto* summaryLayout = new QVBoxLayout(summary);
  summaryLayout->setContentsMargins(0, 0, 0, 0);
  lbl_Connection = NamedLabel(QStringLiteral("lbl_Connection"), summary);
  lbl_Connection->setWordWrap(true);
  lbl_Queued = NamedLabel(QStringLiteral("lbl_Queued"), summary);
  lbl_Failing = NamedLabel(QStringLiteral("lbl_Failing"), summary);
  lbl_Failing->setWordWrap(true);
  // Stays hidden until Show finds a failing station.
  lbl_Failing->hide();
  summaryLayout->addStretch();
  summaryLayout->addWidget(lbl_Connection);
  summaryLayout->addWidget(lbl_Queued);
  summaryLayout->addWidget(lbl_Failing);
  summaryLayout->addStretch();
  layout->addWidget(summary);

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* tiles = new QWidget(scroll);
  // New tiles are parented to this tiles widget through FTileRow->parentWidget().
  FTileRow = new QHBoxLayout(tiles);
  FTileRow->setContentsMargins(0, 0, 0, 0);
  FTileRow->setSpacing(6);
  lbl_NoStations = NamedLabel(QStringLiteral("lbl_NoStations"), tiles);
  lbl_NoStations->setText(
      QStringLiteral("The kitchen stations appear once the service has started"));
  FTileRow->addWidget(lbl_NoStations);
  // The stretch stays last and keeps the tiles packed to the left.
  FTileRow->addStretch();
  scroll->setWidget(tiles);
  layout->addWidget(scroll, 1);

  // A default snapshot fills every label, so the strip is not blank before Watch is called.
  Show(TKitchenSnapshot());
}

void TStationStrip::Watch(IPrintingService& service) {
  // Changes from now on arrive queued, after the state read below, which is the one published
  // last: the strip never waits for the service thread.
  connect(&service, &IPrintingService::KitchenChanged, this, &TStationStrip::Show);
  Show(service.Kitchen());
}

void TStationStrip::Show(const TKitchenSnapshot& snapshot) {
  QString connection;
  switch (snapshot.Connection) {
    case TConnectionState::Connected:
      connection = QStringLiteral("Database: connected");
      break;
    case TConnectionState::Searching:
      connection = QStringLiteral("Database: searching for the server");
      break;
    case TConnectionState::Disconnected:
      // A stopped service's missing connection reads as "Service stopped", not as a fault.
      connection = snapshot.Running ? QStringLiteral("Database: disconnected")
                                    : QStringLiteral("Service stopped");
      break;
  }
  // What the database lacks decides what prints: said right under the connection; so does a print
  // journal that cannot be used, which stops all printing.
  for (const QString& problem : snapshot.DatabaseProblems)
    connection += QLatin1Char('\n') + problem;
  if (!snapshot.JournalProblem.isEmpty()) {
    connection += QLatin1Char('\n') + snapshot.JournalProblem +
                  QStringLiteral("; nothing new prints until it can");
  }
  lbl_Connection->setText(connection);
  // A stopped service has no connection on purpose: that is not shown as a fault.
  const QString look = !snapshot.Running && snapshot.Connection == TConnectionState::Disconnected
                           ? QStringLiteral("stopped")
                           : ConnectionStateName(snapshot.Connection);
  // Repolishes only when the look actually changes, not on every update.
  if (lbl_Connection->property("connection").toString() != look) {
    lbl_Connection->setProperty("connection", look);
    Restyle(lbl_Connection);
  }
  lbl_Queued->setText(snapshot.QueueKnown
                          ? QStringLiteral("Queued orders: %1").arg(snapshot.QueuedOrders)
                          : QStringLiteral("Queued orders: not read yet"));

  // Trouble first: failing, then unknown, then printing; the service's order within each.
  QList<TStationStatus> stations = snapshot.Stations;
  // Stations A printing, B failing, C unknown, D failing sort to B, D, C, A; stable_sort keeps B
  // before D. A stopped service is left in the service's order, since all its tiles show the
  // stopped text.
  if (snapshot.Running) {
    const auto rank = [](TStationState state) {
      return state == TStationState::Failing ? 0 : state == TStationState::Unknown ? 1 : 2;
    };
    std::stable_sort(stations.begin(), stations.end(),
                     [&rank](const TStationStatus& a, const TStationStatus& b) {
                       return rank(a.State) < rank(b.State);
                     });
  }
  QStringList failing;
  for (const TStationStatus& station : std::as_const(stations)) {
    // The failing list is empty when the service is stopped, which hides lbl_Failing.
    if (snapshot.Running && station.State == TStationState::Failing) failing << station.Name;
  }
  lbl_Failing->setText(QStringLiteral("FAILING: ") + failing.join(QStringLiteral(", ")));
  lbl_Failing->setVisible(!failing.isEmpty());

  // A station keeps its tile (so a refresh does not flicker); the tiles move into the new order.
  QList<TStationTile*> ordered;
  for (const TStationStatus& station : std::as_const(stations)) {
    TStationTile* tile = Tile(station.Name);
    // Tile returns the first tile with that name, so a name repeated in the snapshot gets a new
    // tile for each repeat rather than sharing one.
    if (tile == nullptr || ordered.contains(tile))
      tile = new TStationTile(FTileRow->parentWidget());
    ordered << tile;
  }
  for (TStationTile* tile : std::as_const(FTiles)) {
    // Deleting a widget also takes it out of FTileRow.
    if (!ordered.contains(tile)) delete tile;
  }
  FTiles = ordered;
  // A new tile is not yet in the row, so indexOf gives -1 and the tile is inserted at i. The tiles
  // end up in slots 0 to n-1, ahead of lbl_NoStations and the stretch.
  for (qsizetype i = 0; i < FTiles.size(); ++i) {
    if (FTileRow->indexOf(FTiles[i]) != i) {
      FTileRow->removeWidget(FTiles[i]);
      FTileRow->insertWidget(static_cast<int>(i), FTiles[i]);
    }
    // stations[i] belongs to FTiles[i], because ordered was built in the same order as stations.
    FTiles[i]->Show(stations[i], snapshot.Running);
  }
  lbl_NoStations->setVisible(FTiles.isEmpty());
  // Also emitted by the constructor's Show, before anyone can be connected.
  emit Shown();
}

// A linear search that returns the first tile whose name matches.
TStationTile* TStationStrip::Tile(const QString& station) const {
  for (TStationTile* tile : FTiles) {
    if (tile->StationName() == station) return tile;
  }
  return nullptr;
}
