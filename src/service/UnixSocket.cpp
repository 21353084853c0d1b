/*
 * Wraps the calls for local stream sockets so that each failure hands back the system's errno.
 * AddressOf builds the sockaddr_un, Connect and Listen make non-blocking sockets owned by a
 * TDescriptor, and SendAll and ReadLine turn EAGAIN into a poll through WaitFor bounded by a
 * time-out. PeerOf reads the credentials of the other end.
 */
#include "service/UnixSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstring>

namespace UnixSocket {

namespace {

bool AddressOf(const QString& path, sockaddr_un* address, int* error) {
  const QByteArray name = QFile::encodeName(path);
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // sun_path must also hold a terminating NUL, hence >=. With Linux's 108-byte sun_path, 107 bytes
  // is the longest path that fits; an empty path is refused too.
  if (name.isEmpty() || name.size() >= qsizetype(sizeof address->sun_path)) {
    *error = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address->sun_path, name.constData(), size_t(name.size()));
  return true;
}

bool WaitFor(int fd, short events, int timeoutMs) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready > 0) return true;
    if (ready == 0) return false;
    // EINTR restarts the poll with the full time-out again.
    if (errno != EINTR) return false;
  }
}

}  // namespace

TDescriptor::~TDescriptor() {
  if (FFd >= 0) ::close(FFd);
}

TDescriptor& TDescriptor::operator=(TDescriptor&& other) noexcept {
  if (this != &other) {
    // Closes what this held before taking the other's descriptor. Self-assignment is skipped so
    // the descriptor is not closed and then kept.
    if (FFd >= 0) ::close(FFd);
    FFd = other.Release();
  }
  return *this;
}

int TDescriptor::Release() {
  const int fd = FFd;
  FFd = -1;
  return fd;
}

TDescriptor Connect(const QString& path, int* error) {
  sockaddr_un address{};
  if (!AddressOf(path, &address, error)) return {};
  // Non-blocking, so connect never waits: a local connect succeeds or fails at once.
  TDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) {
    *error = errno;
    return {};
  }
  for (;;) {
    if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      return socket;
    if (errno == EINTR) continue;
    // A local socket connects at once or not at all; EAGAIN means the queue of connections not
    // yet taken is full.
    *error = errno == ENOTSOCK ? ECONNREFUSED : errno;
    return {};
  }
}

TDescriptor Listen(const QString& path, int backlog, int* error) {
  sockaddr_un address{};
  if (!AddressOf(path, &address, error)) return {};
  TDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // errno is read before the TDescriptor closes the socket on return, so it is the failing call's
  // own number.
  if (!socket.Valid() ||
      ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.Get(), backlog) != 0) {
    *error = errno;
    return {};
  }
  return socket;
}

std::optional<TPeer> PeerOf(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // SO_PEERCRED gives the uid, gid and pid the peer had when the connection was made.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return TPeer{credentials.uid, credentials.gid, credentials.pid};
}

bool WaitReadable(int fd, int timeoutMs) {
  return WaitFor(fd, POLLIN, timeoutMs);
}

bool WaitWritable(int fd, int timeoutMs) {
  return WaitFor(fd, POLLOUT, timeoutMs);
}

bool SendAll(int fd, const QByteArray& data, int timeoutMs) {
  qsizetype sent = 0;
  // Counts the bytes actually taken, since send on a non-blocking socket may take only part.
  while (sent < data.size()) {
    const ssize_t count =
        ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
    if (count > 0) {
      sent += count;
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    // A full send buffer waits up to timeoutMs for room. The time-out starts again after each wait
    // that gets room, so it bounds each stall, not the whole send.
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitWritable(fd, timeoutMs))
      continue;
    // A send of zero bytes, any other error, or a poll time-out ends with false.
    return false;
  }
  return true;
}

std::optional<QByteArray> ReadLine(int fd, qsizetype maxBytes, int timeoutMs, bool* ended) {
  if (ended) *ended = false;
  QByteArray data;
  char buffer[4096];
  for (;;) {
    // The buffer is searched before each read, so bytes that came after the line feed in the same
    // read are discarded with `data`.
    const qsizetype end = data.indexOf('\n');
    if (end >= 0) return data.left(end);
    // A line feed already received wins over the limit. Without one, more than maxBytes gives up;
    // it can be passed by up to one 4096-byte read first.
    if (data.size() > maxBytes) return std::nullopt;
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count > 0) {
      data.append(buffer, count);
      continue;
    }
    // recv answers 0 when the peer closed its end in order.
    if (count == 0) {
      if (ended) *ended = true;
      return std::nullopt;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReadable(fd, timeoutMs)) continue;
    return std::nullopt;
  }
}

QString ErrorText(int error) {
  // strerror's text is in the locale's encoding, hence fromLocal8Bit.
  return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace UnixSocket
