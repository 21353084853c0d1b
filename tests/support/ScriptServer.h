#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// A test server written in Python, running on loopback addresses for as long as this object
// lives. The script announces on the first line of its standard output that it listens: a
// keyword and then what the test needs to know, such as its ports. Whatever it prints later is
// its own report to the test; it leaves when its standard input closes. What it writes to
// standard error is kept to tell why a start failed. Test thread only.
class TScriptServer {
 public:
  TScriptServer() = default;
  ~TScriptServer() { Stop(); }
  TScriptServer(const TScriptServer&) = delete;
  TScriptServer& operator=(const TScriptServer&) = delete;

  // Runs `python3 script arguments...` and waits up to 20 s for the announcement, whose first
  // word must be keyword. Empty on success, otherwise why it failed.
  QString Start(const QString& script, const QStringList& arguments, const QString& keyword);
  // The words of the announcement, the keyword first.
  QStringList Words() const { return FWords; }
  // The complete lines the script printed after the announcement that no earlier call took.
  // Lines arrive while the event loop runs (QTRY_COMPARE, QSignalSpy::wait).
  QStringList ReadLines();
  // Hands the script a line on its standard input and waits until it is written.
  void WriteLine(const QByteArray& line);
  // Closes the script's input and waits for it to leave; one that hangs is killed.
  void Stop();

 private:
  QProcess FProcess;
  QStringList FWords;
};
