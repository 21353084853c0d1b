#pragma once

#include <QtGlobal>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

// Ends a wait for a database server that has stopped answering. ODBC drivers bound their waits
// unevenly: FreeTDS by its own time-outs, psqlODBC not at all on the client side. A server
// process that is stopped, or swapped out for good, keeps its socket open and its host's kernel
// keeps acknowledging, so neither the server's statement time-out nor TCP keep-alives ever end
// the wait. The connection therefore arms this watchdog around every call that waits for the
// server; when a call outlasts its limit, the watchdog shuts the connection's sockets down, the
// driver's wait ends with a lost-connection error and the caller goes on to heal the connection.
//
// The sockets are the ones the driver's login opened, noted by their inode (AdoptNewSockets), so
// the watchdog never touches another connection's or a printer's socket even when descriptor
// numbers are reused. The owner's thread adopts, releases and arms; the watchdog waits on a
// thread of its own, started at the first arming.
class TStatementWatchdog {
 public:
  using TSocketSet = std::set<quint64>;

  TStatementWatchdog() = default;
  ~TStatementWatchdog();
  TStatementWatchdog(const TStatementWatchdog&) = delete;
  TStatementWatchdog& operator=(const TStatementWatchdog&) = delete;

  // The inodes of the process's sockets now open.
  static TSocketSet OpenSockets();
  // Takes the TCP sockets opened since `before` whose peer's port is `peerPort` (any port when
  // 0) as the connection's, except those another connection has taken already.
  void AdoptNewSockets(const TSocketSet& before, int peerPort);
  // Gives the sockets up, before the connection closes them.
  void ReleaseSockets();

  // One call under watch, from construction to destruction. Fired() says whether the watchdog cut
  // the connection while the call waited.
  class TWatch {
   public:
    TWatch(const TWatch&) = delete;
    TWatch& operator=(const TWatch&) = delete;
    TWatch& operator=(TWatch&&) = delete;
    ~TWatch();
    bool Fired() const;
    int LimitSeconds() const { return FLimitSeconds; }

   private:
    friend class TStatementWatchdog;
    TWatch(TStatementWatchdog* owner, int limitSeconds)
        : FOwner(owner), FLimitSeconds(limitSeconds) {}
    TStatementWatchdog* FOwner;
    int FLimitSeconds;
  };
  // Watches nothing when no sockets are adopted or the limit is not positive.
  TWatch Watch(int limitSeconds);

 private:
  void Arm(std::chrono::steady_clock::time_point deadline);
  void Disarm();
  void Run(std::stop_token stop);
  void CutSockets();

  TSocketSet FSockets;
  // Guards everything below, shared with the watchdog's thread.
  mutable std::mutex FMutex;
  std::condition_variable_any FChanged;
  bool FArmed = false;
  bool FFired = false;
  std::chrono::steady_clock::time_point FDeadline;
  TSocketSet FArmedSockets;
  std::jthread FThread;
};
