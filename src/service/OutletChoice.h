#pragma once

#include <QList>
#include <QString>
#include <optional>
#include <stop_token>

#include "engine/OrderStatements.h"

class TSettingsStore;
struct TDbTarget;

// One outlet the database knows: a row of POSGeneralSettings, with its printing option
// ("ScreenOnly" outlets show orders on screens only and need no printing server).
struct TOutletRecord {
  TOutletIdentity Identity;
  QString PrintingOptions;
  bool ScreenOnly() const { return PrintingOptions == QLatin1String("ScreenOnly"); }
};

// The outlets of the database at `target`, sorted by customer, restaurant and outlet, read on a
// connection of its own (so the service's shared connection is never touched). Only the columns
// the order database contract lists are named. Raises EDatabaseError (or EAdoError) with the
// server's or client's message; a stop request cuts the login or the statement. Runs on the
// calling thread, which owns the connection while it lives: a worker, never the window's.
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
