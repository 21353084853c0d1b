#pragma once

#include <QtGlobal>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

// Ends a wait for a database server that has stopped answering. ODBC drivers bound their waits
// unevenly: FreeTDS by its own time-outs, psqlODBC not at all on the client side. A server
// process that is stopped, or swapped out for good, keeps its socket open and its host's kernel
// keeps acknowledging, so neither the server's statement time-out nor TCP keep-alives ever end
// the wait. The connection therefore arms this watchdog around every call that waits for the
// server; when a call outlasts its limit, the watchdog shuts the connection's sockets down, the
// driver's wait ends with a lost-connection error and the caller goes on to heal the connection.
//
// The service's stop ends such a wait too: a watch given a stop token cuts the connection as soon
// as the stop is requested, so Stop never waits for a statement or a login.
//
// The sockets are the ones the driver's login opened, noted by their inode (AdoptNewSockets), so
// the watchdog never touches another connection's or a printer's socket even when descriptor
// numbers are reused. While a login runs, its sockets are not known yet: a login watch cuts the
// sockets to the server's port that opened since the login began and that no other connection
// has adopted, and the UDP sockets that ask a SQL Server browser for a named instance's port. A
// login cut for a stop is cut again for as long as it lasts, so a socket the driver opens just
// after the stop goes too. The owner's thread adopts, releases and arms; the watchdog waits on a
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
  // the connection while the call waited, Cancelled() whether it did so for a stop.
  class TWatch {
   public:
    TWatch(const TWatch&) = delete;
    TWatch& operator=(const TWatch&) = delete;
    TWatch& operator=(TWatch&&) = delete;
    ~TWatch();
    bool Fired() const;
    bool Cancelled() const;
    int LimitSeconds() const { return FLimitSeconds; }

   private:
    friend class TStatementWatchdog;
    struct TWake {
      TStatementWatchdog* Owner;
      void operator()() const { Owner->StopRequested(); }
    };
    TWatch(TStatementWatchdog* owner, int limitSeconds, std::stop_token stop);
    TStatementWatchdog* FOwner;
    int FLimitSeconds;
    // Destroyed first: a stop that arrives while the watch ends must find the owner still armed
    // or already disarmed, never half-way.
    std::optional<std::stop_callback<TWake>> FOnStop;
  };
  // Watches nothing when no sockets are adopted, or when the limit is not positive and no stop
  // can be requested.
  TWatch Watch(int limitSeconds, std::stop_token stop = {});
  // Watches a login that began when the process had the sockets `before`: cuts the new sockets
  // to `peerPort` (any port when 0) once the limit has passed (none when not positive) or the
  // stop is requested.
  TWatch WatchLogin(const TSocketSet& before, int peerPort, int limitSeconds, std::stop_token stop);

 private:
  void Arm(std::chrono::steady_clock::time_point deadline);
  void Disarm();
  void StopRequested();
  void Run(std::stop_token stop);
  void CutSockets();

  TSocketSet FSockets;
  // Guards everything below, shared with the watchdog's thread.
  mutable std::mutex FMutex;
  std::condition_variable_any FChanged;
  bool FArmed = false;
  bool FFired = false;
  bool FCancelled = false;
  bool FStopNow = false;
  std::chrono::steady_clock::time_point FDeadline;
  TSocketSet FArmedSockets;
  // While a login is watched: the sockets before it and the server's port.
  bool FWatchingLogin = false;
  TSocketSet FLoginBefore;
  int FLoginPort = 0;
  std::jthread FThread;
};
