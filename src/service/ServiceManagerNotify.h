#pragma once

#include <atomic>

#include <sys/socket.h>
#include <sys/un.h>
#include <QByteArray>
#include <QString>

// Tells the service manager (systemd, for a unit of Type=notify) how the headless service is
// doing: READY=1 once the service runs, STOPPING=1 when it begins to stop, WATCHDOG=1 as a sign
// of life. The messages go as datagrams to the unix socket named by NOTIFY_SOCKET (an abstract
// socket when the name starts with "@"); without that variable every call does nothing, so a
// program started by hand behaves as before. Watchdog pings are sent only when the service
// manager asked for them (WATCHDOG_USEC, for this process when WATCHDOG_PID is given).
//
// The environment is read once, by the constructor. Any thread may send: each message is one
// sendto() on a socket that nothing else changes.
class TServiceManagerNotify {
 public:
  TServiceManagerNotify();
  ~TServiceManagerNotify();
  TServiceManagerNotify(const TServiceManagerNotify&) = delete;
  TServiceManagerNotify& operator=(const TServiceManagerNotify&) = delete;

  void Ready() const { Send("READY=1"); }
  void Stopping() const { Send("STOPPING=1"); }
  // At most one ping per second, and never waiting: a service manager that reads slowly must not
  // stall the service thread that pings. Any thread.
  void WatchdogPing() const;

  // Sends one message; false when there is no service manager or it could not be reached.
  // `wait`: block while the manager's queue is full (the state changes), or drop the message.
  bool Send(const QByteArray& state, bool wait = true) const;

 private:
  int FSocket = -1;
  sockaddr_un FAddress{};
  socklen_t FAddressLength = 0;
  bool FWatchdog = false;
  mutable std::atomic<qint64> FLastPingMs{0};
};

// Standard error of the headless program, where the journal takes its lines when systemd started
// it. Any thread: each line is one write.
class TServiceStderr {
 public:
  // Reads JOURNAL_STREAM once: it names the device and inode of the stream systemd connected, so
  // a program whose standard error was redirected elsewhere (a pipe of a test, a file) is not
  // taken for a journal.
  TServiceStderr();

  bool ToJournal() const { return FJournal; }
  // To the journal: "<priority>message", since the journal keeps its own time; elsewhere the
  // line as the day's file has it. One line either way (`message` and `line` hold none).
  void Write(int priority, const QString& message, const QString& line) const;

 private:
  bool FJournal = false;
};
