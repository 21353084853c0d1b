#pragma once

#include <QObject>
#include <QPointer>
#include <QThread>
#include <functional>
#include <memory>

#include "app/PrintingServer.h"

// The service thread: a QThread of its own on which the printing server's whole object graph
// lives — the print timer, the cycle and its void step, self-healing with its LAN search, the
// shared connection, the journal. The window (or the headless runner) owns one host and talks to
// the server only through it:
//
// - commands go as queued calls (Post), so a cycle that waits for a printer, a login that hangs
//   or a LAN search never stalls the window;
// - the server reports through its signals (log lines, progress, button states), which Qt
//   delivers to receivers on the owner's thread as queued calls carrying values;
// - a question to the operator is asked on the owner's thread while the service waits for the
//   answer.
//
// Stop, Exit and the end of the host request the service's stop first (thread-safe), so they are
// answered within a second whatever the service waits for: a dead printer, a silent database
// server, a login, a LAN search, a name lookup. The destructor ends the
// service thread and waits for it: the server is destroyed on its own thread.
class TServiceHost : public QObject {
  Q_OBJECT

 public:
  // `options.Dialogs` answers on the thread of `window` while the service waits; without a
  // window (headless) it answers on the service thread and must need no widgets.
  TServiceHost(const TPrintingServer::TOptions& options, QObject* window,
               QObject* parent = nullptr);
  ~TServiceHost() override;

  // For connecting to the server's signals and, in tests, for looking at its state after a
  // Call. Its members must not be used directly from another thread.
  TPrintingServer& Server() { return *FServer; }
  QThread& Thread() { return FThread; }

  // Runs `work` on the service thread, later.
  void Post(std::function<void()> work);
  // Runs `work` on the service thread and waits for it (start-up, tests). Never from the
  // service thread itself.
  void Call(const std::function<void()>& work);

  // The operator's Stop: ends every wait of the service at once, then stops it in order. A
  // reprint under way goes on; Exit and the end of the host end it too.
  void RequestStop();
  void RequestExit();
  // A line for the activity log, written on the service thread.
  void WriteToLog(const QString& line);

 private:
  class TQueuedDialogs;

  QThread FThread;
  // Lives on the service thread: the target of calls made before or after the server exists.
  QObject FAnchor;
  std::unique_ptr<TQueuedDialogs> FDialogs;
  TPrintingServer* FServer = nullptr;
};
