#pragma once

#include <QString>

// What service control needs of the units around it; the program wires in the real ones, tests
// hand in doubles. Service thread only.

// Opening and closing the shared connection, with their log lines.
class IDatabaseSession {
 public:
  virtual ~IDatabaseSession() = default;
  // True when the connection is open on return; logs its own failure line, never raises.
  virtual bool isConnectDBServer() = 0;
  // Logs "Database Disconnected" and closes the connection.
  virtual void DisconnectDatabaseServer() = 0;
  // True while the connection is open (which says nothing about the server still answering).
  virtual bool IsConnected() const = 0;
  // The kind of database server the settings name, for the operator ("SQL Server",
  // "PostgreSQL", ...), and the file when they name an embedded database file instead (empty
  // otherwise).
  virtual QString DatabaseKindName() const { return QStringLiteral("SQL Server"); }
  virtual QString EmbeddedDatabaseFile() const { return {}; }
};

// The search of the network for the database server.
class IAutoHealer {
 public:
  virtual ~IAutoHealer() = default;
  // True when a server was found, stored as the new source and connected. Interactive searches
  // show their progress on screen.
  virtual bool AttemptAutoHeal(bool AInteractive) = 0;
};

// The questions service control asks the operator, and the dialog it may open.
class IOperatorDialogs {
 public:
  virtual ~IOperatorDialogs() = default;
  // A confirmation with Yes and No; true for Yes. Without an operator (headless) the answer is No.
  virtual bool Confirm(const QString& text) = 0;
  // Shows the database connection settings and applies what was saved.
  virtual void Menu_DatabaseSettingsClick() = 0;
};
