#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <stop_token>

#include "engine/OrderStatements.h"

class TSettingsStore;
struct TDbTarget;

// One outlet the database knows: a row of POSGeneralSettings, with its printing option
// ("ScreenOnly" outlets show orders on screens only and need no printing server), and what tells
// it apart from the others, since the database names no outlet: the kitchen stations its orders
// go to, its latest order's time and the orders queued for its kitchen.
struct TOutletRecord {
  TOutletIdentity Identity;
  QString PrintingOptions;
  // The stations that prepare items of its orders, in the database's order of stations.
  QStringList Stations;
  // Invalid when it has no order.
  QDateTime LatestOrder;
  int WaitingOrders = 0;
  // Why the stations, the latest order or the queue could not be read (the outlets still can be
  // chosen); empty when they were.
  QString DetailsProblem;
  bool ScreenOnly() const { return PrintingOptions == QLatin1String("ScreenOnly"); }
};

// The outlets of the database at `target`, sorted by customer, restaurant and outlet, with what
// tells them apart, read on a connection of its own (so the service's shared connection is never
// touched). Only the tables and columns the order database contract lists are named. A database
// whose orders cannot be read still gives its outlets (with DetailsProblem). Raises EDatabaseError
// (or EAdoError) with the server's or client's message; a stop request cuts the login or the
// statement. Runs on the calling thread, which owns the connection while it lives: a worker, never
// the window's.
QList<TOutletRecord> ReadOutlets(const TDbTarget& target, std::stop_token stop = {});

// The outlet identity stored in the settings file (empty texts where it has none; nothing when
// the file cannot be read), and storing a new one there: the three values under the Printing
// Server key. SaveOutlet raises ERegistryError when the file cannot be written.
std::optional<TOutletIdentity> StoredOutlet(const TSettingsStore& settings);
void SaveOutlet(TSettingsStore& settings, const TOutletIdentity& outlet);

// True when any of the three values is empty or blank.
bool OutletMissing(const TOutletIdentity& outlet);
// "Customer 1, Restaurant 2, Outlet 3", for the log and the windows.
QString OutletText(const TOutletIdentity& outlet);
