#include "data/StatementWatchdog.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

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

TStatementWatchdog::TWatch TStatementWatchdog::Watch(int limitSeconds) {
  if (limitSeconds <= 0 || FSockets.empty()) return TWatch(nullptr, limitSeconds);
  Arm(std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds));
  return TWatch(this, limitSeconds);
}

void TStatementWatchdog::Arm(std::chrono::steady_clock::time_point deadline) {
  {
    const std::lock_guard lock(FMutex);
    FArmed = true;
    FFired = false;
    FDeadline = deadline;
    FArmedSockets = FSockets;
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
}

void TStatementWatchdog::Run(std::stop_token stop) {
  std::unique_lock lock(FMutex);
  while (!stop.stop_requested()) {
    if (!FArmed) {
      FChanged.wait(lock, stop, [this] { return FArmed; });
      continue;
    }
    const auto deadline = FDeadline;
    if (FChanged.wait_until(lock, stop, deadline,
                            [this, deadline] { return !FArmed || FDeadline != deadline; })) {
      continue;
    }
    if (stop.stop_requested()) break;
    CutSockets();
    FArmed = false;
    FFired = true;
  }
}

void TStatementWatchdog::CutSockets() {
  // Shut down, not closed: the descriptors stay the driver's, which closes them when the
  // connection closes, and the blocked read returns at once with the connection's end.
  ForEachSocket([this](int fd, quint64 inode) {
    if (FArmedSockets.contains(inode)) ::shutdown(fd, SHUT_RDWR);
  });
}

TStatementWatchdog::TWatch::~TWatch() {
  if (FOwner != nullptr) FOwner->Disarm();
}

bool TStatementWatchdog::TWatch::Fired() const {
  if (FOwner == nullptr) return false;
  const std::lock_guard lock(FOwner->FMutex);
  return FOwner->FFired;
}
