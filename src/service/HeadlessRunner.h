#pragma once

#include <QObject>

struct THeadlessOptions {
  // Length of one tick of the print timer in milliseconds (1000 normally).
  int TickMs = 1000;
  // Stop after the first complete cycle that changed nothing in the database.
  bool ExitWhenIdle = false;
};

// Before the service starts, and before anything could reach the network: whether the settings
// file can be read and sets the outlet identity and the database. When not, writes what is
// missing to the log and standard error and answers KExitNotConfigured; else 0. Needs only a
// QCoreApplication.
int CheckServiceConfigured();

// Runs the printing service without windows: loads the settings, starts the service as the Start
// button does, runs print cycles until SIGTERM or SIGINT (or, when asked, until a cycle finds
// nothing to do) and stops with the stop lines. Nobody is there to answer questions: they are
// answered No. Returns the process's exit status: 0 after a normal stop, 1 when the service could
// not start.
int RunHeadless(const THeadlessOptions& options);

// Under systemd, before any application object exists: the unit's runtime folder
// ($RUNTIME_DIRECTORY) is open to others so that they reach the control socket, and a runtime
// folder must be the user's alone, so XDG_RUNTIME_DIR becomes a folder of the service's own inside
// it ("private", mode 0700), unless the environment names one already.
void UseServiceRuntimeFolder();
