#pragma once

#include <QFrame>
#include <QList>

#include "service/KitchenStatus.h"

class QHBoxLayout;
class QLabel;
class IPrintingService;

// One kitchen station's tile: its name, the printer it uses, its state in words (printing
// normally, FAILING with the reason, unknown until its first ticket), the time of its last ticket
// and the orders waiting for it. A failing tile turns red and says so in capitals, so that it
// reads from across the room also to those who do not tell red from green.
class TStationTile : public QFrame {
  Q_OBJECT

 public:
  explicit TStationTile(QWidget* parent = nullptr);

  // A stopped service's stations show no state: what they did before the stop is history.
  void Show(const TStationStatus& station, bool running = true);

  QString StationName() const { return FName; }
  TStationState State() const { return FState; }

  QLabel* lbl_Name;
  QLabel* lbl_Printer;
  QLabel* lbl_State;
  QLabel* lbl_LastTicket;
  QLabel* lbl_Waiting;

 private:
  QString FName;
  TStationState FState = TStationState::Unknown;
};

// The status strip of the main window: the database connection (connected, searching,
// disconnected), the queued orders and the failing stations by name, then one tile per kitchen
// station, failing stations first, then those whose state is unknown, so that trouble is in view
// however narrow the window. A view of the kitchen status that the service thread sends; it asks
// nothing itself. User-interface thread only.
class TStationStrip : public QFrame {
  Q_OBJECT

 public:
  explicit TStationStrip(QWidget* parent = nullptr);

  // Shows the service's status from now on: its current state at once, then every change.
  void Watch(IPrintingService& service);
  void Show(const TKitchenSnapshot& snapshot);

  // The tile of a station; null when there is none.
  TStationTile* Tile(const QString& station) const;
  const QList<TStationTile*>& Tiles() const { return FTiles; }

  QLabel* lbl_Connection;
  QLabel* lbl_Queued;
  // The failing stations by name, whatever the tiles in view.
  QLabel* lbl_Failing;
  // Shown while there are no stations to show.
  QLabel* lbl_NoStations;

 signals:
  // The strip has shown a new state (for tests).
  void Shown();

 private:
  QHBoxLayout* FTileRow;
  QList<TStationTile*> FTiles;
};
