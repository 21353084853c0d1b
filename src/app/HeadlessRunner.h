#pragma once

#include <QObject>

class TPrintingServer;

struct THeadlessOptions {
  // Length of one tick of the print timer in milliseconds (1000 normally).
  int TickMs = 1000;
  // Stop after the first complete cycle that changed nothing in the database.
  bool ExitWhenIdle = false;
};

// Runs the printing service without windows: loads the settings, starts the service as the Start
// button does, runs print cycles until SIGTERM or SIGINT (or, when asked, until a cycle finds
// nothing to do) and stops with the stop lines. Nobody is there to answer questions: they are
// answered No. Returns the process's exit status: 0 after a normal stop, 1 when the service could
// not start.
int RunHeadless(const THeadlessOptions& options);

// --headless --reprint ORDER [--station NAME]: prints the order's tickets again from the print
// journal (one station's or all), marked REPRINT, through the configured printers, and exits: 0
// when every reprint printed, 1 otherwise, with a line per ticket on standard output and the
// reasons on standard error.
int RunReprint(qint64 masterId, const QString& station);
