/*
 * Sends state messages to the service manager as datagrams, and writes standard-error lines in the
 * journal's form when standard error is the journal's own stream. Both constructors read the
 * environment once. After that, TServiceManagerNotify only sends on the socket it made and
 * TServiceStderr only reads its flag, so the last ping time is the only state that changes.
 */
#include "service/ServiceManagerNotify.h"

#include <sys/stat.h>
#include <unistd.h>
#include <QDateTime>
#include <QtGlobal>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

TServiceManagerNotify::TServiceManagerNotify() {
  // NOTIFY_SOCKET is absent for a program the service manager did not start. Every check then
  // fails and FSocket stays -1, so each Send answers false.
  const QByteArray name = qgetenv("NOTIFY_SOCKET");
  // The name must fit sun_path; an abstract name has no terminating NUL, so it may fill it.
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@') ||
      name.size() > qsizetype(sizeof FAddress.sun_path) - (name[0] == '/' ? 1 : 0)) {
    return;
  }
  FAddress.sun_family = AF_UNIX;
  std::memcpy(FAddress.sun_path, name.constData(), size_t(name.size()));
  // The "@" stands for the leading NUL of an abstract name, and the length below counts that byte,
  // not a terminator: "@abc" gives 4 bytes of path.
  if (name[0] == '@') FAddress.sun_path[0] = '\0';
  FAddressLength = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(name.size()));
  // A failing socket() also leaves FSocket negative, with the same effect as no NOTIFY_SOCKET.
  FSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);

  bool ok = false;
  const qint64 usec = qgetenv("WATCHDOG_USEC").toLongLong(&ok);
  const QByteArray pid = qgetenv("WATCHDOG_PID");
  // An empty WATCHDOG_PID means the request holds for whichever process reads it. A set one must
  // match this process.
  FWatchdog = ok && usec > 0 && (pid.isEmpty() || pid.toLongLong() == ::getpid());
}

TServiceManagerNotify::~TServiceManagerNotify() {
  if (FSocket >= 0) ::close(FSocket);
}

void TServiceManagerNotify::WatchdogPing() const {
  if (!FWatchdog) return;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  qint64 last = FLastPingMs.load();
  // When two threads load the same `last`, compare_exchange lets only one of them store `now` and
  // send. The other sees `last` changed and returns.
  if (now - last < 1000 || !FLastPingMs.compare_exchange_strong(last, now)) return;
  Send("WATCHDOG=1", false);
}

bool TServiceManagerNotify::Send(const QByteArray& state, bool wait) const {
  if (FSocket < 0) return false;
  // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE. With wait false, a full queue gives
  // EAGAIN and the message is dropped with false.
  const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
  for (;;) {
    const ssize_t sent = ::sendto(FSocket, state.constData(), size_t(state.size()), flags,
                                  reinterpret_cast<const sockaddr*>(&FAddress), FAddressLength);
    if (sent >= 0) return true;
    if (errno != EINTR) return false;
  }
}

TServiceStderr::TServiceStderr() {
  const QList<QByteArray> stream = qgetenv("JOURNAL_STREAM").split(':');
  if (stream.size() != 2) return;
  struct stat info {};
  if (::fstat(STDERR_FILENO, &info) != 0) return;
  bool deviceOk = false;
  bool inodeOk = false;
  const qulonglong device = stream.at(0).toULongLong(&deviceOk);
  const qulonglong inode = stream.at(1).toULongLong(&inodeOk);
  // JOURNAL_STREAM reads "device:inode", and both numbers must parse and equal those of what
  // descriptor 2 points at now.
  FJournal =
      deviceOk && inodeOk && device == qulonglong(info.st_dev) && inode == qulonglong(info.st_ino);
}

void TServiceStderr::Write(int priority, const QString& message, const QString& line) const {
  const QByteArray text =
      FJournal ? '<' + QByteArray::number(priority) + '>' + message.toLocal8Bit() + '\n'
               : line.toLocal8Bit() + '\n';
  [[maybe_unused]] const ssize_t written =
      ::write(STDERR_FILENO, text.constData(), size_t(text.size()));
}
