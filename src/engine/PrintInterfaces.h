#pragma once

// What the print cycle needs of the units around it. The running program wires in the real
// ones; tests hand in doubles. All calls happen on the service thread.

// The shared connection's keeper: opening it on demand and healing it when it is lost.
class IConnectionKeeper {
 public:
  virtual ~IConnectionKeeper() = default;
  // True when the shared connection is open on return, opening it first when it is closed.
  // Writes its own failure line and never raises.
  virtual bool isConnectDBServer() = 0;
  // Closes the lost connection and may search the network for the server. Never raises.
  virtual void HandleDatabaseDisconnection() = 0;
  // After a statement failed: true when the server still answers on the shared connection, so
  // that the failure was the statement's own. Never raises.
  virtual bool ConnectionAlive() = 0;
};

struct TCycleContext;

// The second step of every cycle: the void tickets.
class IVoidStep {
 public:
  virtual ~IVoidStep() = default;
  // Prints and marks every outstanding void; catches the errors of single voids itself and
  // raises only when the list of voids cannot be read. Shares the cycle's stop request and
  // failed printers.
  virtual void ProcessVoidedItems(TCycleContext& cycle) = 0;
  // How many voids the last run marked noted in the database.
  virtual int VoidsNotedInLastRun() const = 0;
};
