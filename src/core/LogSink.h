#pragma once

#include <QString>

// Where a unit reports what it does: the activity log of the running program, a recorder in
// tests. Called only on the thread the sink lives on (the service thread for the printing
// server's log).
class ILogSink {
 public:
  virtual ~ILogSink() = default;
  // One line for the daily file and the on-screen list. Never raises.
  virtual void WriteToLogFile(const QString& msg) = 0;
  // A line for the on-screen list only (progress of an interactive search). Never raises.
  virtual void AddScreenLine(const QString& line) = 0;
};
