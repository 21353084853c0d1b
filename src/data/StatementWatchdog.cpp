#include "data/StatementWatchdog.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace {

// Sockets that a connection has adopted, so that two connections opening at the same time never
// both take one socket.
std::mutex AdoptedMutex;
std::set<quint64> Adopted;

// The socket's inode when the descriptor is a socket.
std::optional<quint64> SocketInode(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  return static_cast<quint64>(info.st_ino);
}

// Calls `visit(fd, inode)` for every open socket of the process.
template <typename TVisit>
void ForEachSocket(TVisit visit) {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return;
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    if (const std::optional<quint64> inode = SocketInode(fd)) visit(fd, *inode);
  }
  ::closedir(folder);
}

// The peer's port of a connected TCP socket; nullopt for any other socket.
std::optional<int> TcpPeerPort(int fd) {
  int type = 0;
  socklen_t typeLength = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM)
    return std::nullopt;
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) return std::nullopt;
  if (peer.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
  if (peer.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
  return std::nullopt;
}

// The port of SQL Server's browser, which a login to a named instance asks for the instance's
// TCP port over UDP.
constexpr int KSqlBrowserPort = 1434;

// True for a UDP socket that waits for the SQL Server browser's answer: one that is connected to
// the browser's port, or one that is not connected at all (FreeTDS sends its question with
// sendto). A name server's socket is connected to port 53 and stays.
bool IsBrowserQuestion(int fd) {
  int type = 0;
  socklen_t typeLength = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM)
    return false;
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    return errno == ENOTCONN;
  if (peer.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port) == KSqlBrowserPort;
  if (peer.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port) == KSqlBrowserPort;
  return false;
}

}  // namespace

TStatementWatchdog::~TStatementWatchdog() {
  FThread = std::jthread();
  ReleaseSockets();
}

TStatementWatchdog::TSocketSet TStatementWatchdog::OpenSockets() {
  TSocketSet sockets;
  ForEachSocket([&sockets](int, quint64 inode) { sockets.insert(inode); });
  return sockets;
}

void TStatementWatchdog::AdoptNewSockets(const TSocketSet& before, int peerPort) {
  ReleaseSockets();
  const std::lock_guard adopted(AdoptedMutex);
  ForEachSocket([&](int fd, quint64 inode) {
    if (before.contains(inode) || Adopted.contains(inode)) return;
    const std::optional<int> port = TcpPeerPort(fd);
    if (!port || (peerPort != 0 && *port != peerPort)) return;
    FSockets.insert(inode);
    Adopted.insert(inode);
  });
}

void TStatementWatchdog::ReleaseSockets() {
  if (FSockets.empty()) return;
  const std::lock_guard adopted(AdoptedMutex);
  for (const quint64 inode : FSockets) Adopted.erase(inode);
  FSockets.clear();
}

namespace {

// How often a login cut for a stop is cut again while it lasts.
constexpr std::chrono::milliseconds KRecutInterval(20);

// The deadline of a watch that only waits for a stop: far away, yet safe to wait until.
std::chrono::steady_clock::time_point DeadlineAfter(int limitSeconds) {
  const auto now = std::chrono::steady_clock::now();
  return limitSeconds > 0 ? now + std::chrono::seconds(limitSeconds) : now + std::chrono::hours(24);
}

}  // namespace

TStatementWatchdog::TWatch TStatementWatchdog::Watch(int limitSeconds, std::stop_token stop) {
  const bool watched = limitSeconds > 0 || stop.stop_possible();
  if (!watched || FSockets.empty()) return TWatch(nullptr, limitSeconds, {});
  {
    const std::lock_guard lock(FMutex);
    FWatchingLogin = false;
    FArmedSockets = FSockets;
  }
  Arm(DeadlineAfter(limitSeconds));
  return TWatch(this, limitSeconds, std::move(stop));
}

TStatementWatchdog::TWatch TStatementWatchdog::WatchLogin(const TSocketSet& before, int peerPort,
                                                          int limitSeconds, std::stop_token stop) {
  if (limitSeconds <= 0 && !stop.stop_possible()) return TWatch(nullptr, limitSeconds, {});
  {
    const std::lock_guard lock(FMutex);
    FWatchingLogin = true;
    FLoginBefore = before;
    FLoginPort = peerPort;
    FArmedSockets.clear();
  }
  Arm(DeadlineAfter(limitSeconds));
  return TWatch(this, limitSeconds, std::move(stop));
}

void TStatementWatchdog::Arm(std::chrono::steady_clock::time_point deadline) {
  {
    const std::lock_guard lock(FMutex);
    FArmed = true;
    FFired = false;
    FCancelled = false;
    FStopNow = false;
    FDeadline = deadline;
  }
  if (!FThread.joinable()) {
    FThread = std::jthread([this](std::stop_token stop) { Run(stop); });
  } else {
    FChanged.notify_all();
  }
}

void TStatementWatchdog::Disarm() {
  const std::lock_guard lock(FMutex);
  FArmed = false;
  FWatchingLogin = false;
}

void TStatementWatchdog::StopRequested() {
  {
    const std::lock_guard lock(FMutex);
    if (!FArmed) return;
    FStopNow = true;
  }
  FChanged.notify_all();
}

void TStatementWatchdog::Run(std::stop_token stop) {
  std::unique_lock lock(FMutex);
  while (!stop.stop_requested()) {
    if (!FArmed) {
      FChanged.wait(lock, stop, [this] { return FArmed; });
      continue;
    }
    const auto deadline = FDeadline;
    if (FChanged.wait_until(
            lock, stop, deadline,
            [this, deadline] { return !FArmed || FStopNow || FDeadline != deadline; }) &&
        !FStopNow) {
      continue;
    }
    if (stop.stop_requested()) break;
    if (!FArmed) continue;
    CutSockets();
    FFired = true;
    FCancelled = FCancelled || FStopNow;
    FStopNow = false;
    if (FWatchingLogin && FCancelled) {
      // A stop may come while the driver prepares its login, before it opens a socket: what it
      // opens after the cut is cut too, until the login has given up.
      FDeadline = std::chrono::steady_clock::now() + KRecutInterval;
      continue;
    }
    FArmed = false;
  }
}

void TStatementWatchdog::CutSockets() {
  // Shut down, not closed: the descriptors stay the driver's, which closes them when the
  // connection closes, and the blocked read returns at once with the connection's end.
  if (FWatchingLogin) {
    const std::lock_guard adopted(AdoptedMutex);
    ForEachSocket([this](int fd, quint64 inode) {
      if (FLoginBefore.contains(inode) || Adopted.contains(inode)) return;
      // A login to a named instance first asks the server's browser for the instance's port, and
      // FreeTDS asks again every second for sixteen seconds whatever its login time-out. Shut
      // down, the socket reads as ended at once and FreeTDS gives the lookup up. (On a socket
      // that is not connected the kernel answers ENOTCONN, yet still ends its waits.)
      if (IsBrowserQuestion(fd)) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      const std::optional<int> port = TcpPeerPort(fd);
      if (!port || (FLoginPort != 0 && *port != FLoginPort)) return;
      ::shutdown(fd, SHUT_RDWR);
    });
    return;
  }
  ForEachSocket([this](int fd, quint64 inode) {
    if (FArmedSockets.contains(inode)) ::shutdown(fd, SHUT_RDWR);
  });
}

TStatementWatchdog::TWatch::TWatch(TStatementWatchdog* owner, int limitSeconds,
                                   std::stop_token stop)
    : FOwner(owner), FLimitSeconds(limitSeconds) {
  // Registered after arming: a stop requested already wakes the watchdog at once.
  if (FOwner != nullptr && stop.stop_possible()) FOnStop.emplace(stop, TWake{FOwner});
}

TStatementWatchdog::TWatch::~TWatch() {
  FOnStop.reset();
  if (FOwner != nullptr) FOwner->Disarm();
}

bool TStatementWatchdog::TWatch::Fired() const {
  if (FOwner == nullptr) return false;
  const std::lock_guard lock(FOwner->FMutex);
  return FOwner->FFired;
}

bool TStatementWatchdog::TWatch::Cancelled() const {
  if (FOwner == nullptr) return false;
  const std::lock_guard lock(FOwner->FMutex);
  return FOwner->FFired && FOwner->FCancelled;
}
