#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <optional>

// Small helpers over the system's local stream sockets, for the control channel's two ends. They
// work on plain descriptors so that every error keeps the system's own number: whether a socket
// file has a listener, whether its queue is full and whether this user may use it tell apart a
// service that runs from one that does not. Any thread.
namespace UnixSocket {

// A descriptor closed when the object goes.
class TDescriptor {
 public:
  TDescriptor() = default;
  explicit TDescriptor(int fd) : FFd(fd) {}
  ~TDescriptor();
  TDescriptor(TDescriptor&& other) noexcept : FFd(other.Release()) {}
  TDescriptor& operator=(TDescriptor&& other) noexcept;
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;

  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  int Release();

 private:
  int FFd = -1;
};

// Starts a connection to the socket at `path`, non-blocking. Answers the connected descriptor, or
// an invalid one with `error` set to the system's number (ENOENT: no socket; ECONNREFUSED: a
// socket file nobody listens on, or a file that is no socket; EAGAIN: the listener's queue is
// full; EACCES: this user may not use it; ENAMETOOLONG: the path does not fit a socket address).
TDescriptor Connect(const QString& path, int* error);

// Makes a listening socket at `path` (which must be free), non-blocking and closed on exec.
TDescriptor Listen(const QString& path, int backlog, int* error);

// Who is at the other end of a connected socket.
struct TPeer {
  uid_t Uid = 0;
  gid_t Gid = 0;
  pid_t Pid = 0;
};
std::optional<TPeer> PeerOf(int fd);

// Waits until `fd` is readable (or writable) for at most `timeoutMs`; false on time-out.
bool WaitReadable(int fd, int timeoutMs);
bool WaitWritable(int fd, int timeoutMs);

// Writes all of `data` to a non-blocking socket within `timeoutMs`, never raising SIGPIPE.
bool SendAll(int fd, const QByteArray& data, int timeoutMs);

// Reads up to the first line feed within `timeoutMs` of no progress. std::nullopt on time-out,
// end of stream before the line feed, an error, or more than `maxBytes`; `ended` tells an end of
// stream (the other end closed) apart.
std::optional<QByteArray> ReadLine(int fd, qsizetype maxBytes, int timeoutMs,
                                   bool* ended = nullptr);

// The system's text for an error number.
QString ErrorText(int error);

}  // namespace UnixSocket
