#include "printers/EscPosPrinter.h"

#include "core/CrashPoint.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QPainter>
#include <QStringList>
#include <QtMath>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <vector>

#include "core/Errors.h"
#include "printers/CodePage.h"
#include "printers/EscPosProbe.h"
#include "printers/HostResolver.h"
#include "printers/TextTicket.h"
#include "report/Report.h"

namespace {

// Waits are cut into slices so that a stop request is seen within about a second.
constexpr int KSliceMs = 200;
// How often the queue of bytes the printer has not taken yet is looked at once everything is
// handed over: often enough that a fast printer's ticket is not held up.
constexpr int KQueueLookMs = 20;
// Rows per raster command: small enough for the receive buffer of the cheapest printers.
constexpr int KBandRows = 256;
// Grey levels below this print black. Above the middle grey, so that the anti-aliased edges of
// thin strokes in small text stay on paper instead of breaking up.
constexpr int KBlackBelow = 160;
// Lines fed after the ticket so that its end clears the tear bar before the cut.
constexpr char KFeedLines = 3;

constexpr char DLE = 0x10, EOT = 0x04, ESC = 0x1b, GS = 0x1d;

// Why a conversation with the printer ended early: a reason for the operator, or a stop request.
struct TFault {
  QString Reason;
  bool Cancelled = false;
};

// Whether a printer on a line of this machine answers status requests. A USB printer may be
// write-only and a serial cable may lack the return wire; such a line is asked once per run of
// the program, not before every ticket. A line that answered once and then falls silent is a
// printer that went away. Shared by every printer object of the process.
enum class TLineAnswers { Unknown, Yes, No };

class TLineRegister {
 public:
  TLineAnswers Get(const QString& device) {
    QMutexLocker lock(&FMutex);
    return FLines.value(device, TLineAnswers::Unknown);
  }
  void Set(const QString& device, TLineAnswers answers) {
    QMutexLocker lock(&FMutex);
    FLines.insert(device, answers);
  }

 private:
  QMutex FMutex;
  QHash<QString, TLineAnswers> FLines;
};

TLineRegister& Lines() {
  static TLineRegister lines;
  return lines;
}

// write() on a pipe whose reader is gone raises SIGPIPE, which ends the process unless handled;
// the signal is held back for this thread and the error taken from errno instead.
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  const ssize_t done = ::write(fd, data, size);
  const int error = errno;
  if (done < 0 && error == EPIPE) {
    const timespec none{};
    sigtimedwait(&pipeSignal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return done;
}

speed_t SerialSpeed(int baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    default:
      return B115200;
  }
}

// One conversation with an ESC/POS printer on a worker thread, over TCP or a device of this
// machine: plain non-blocking descriptors with poll, since such a thread has no event loop.
//
// It keeps count of what the printer took, which is not what was written: a socket's kernel
// holds what the printer has not acknowledged (a whole small ticket fits), a serial line's
// driver what it has not sent. Every wait for the printer runs from its last progress, the last
// time it took a byte or answered, so a printer that pauses and goes on is not given up on.
class TConnection {
 public:
  TConnection(const TPrinterRoute& route, const TEscPosTimeouts& timeouts, std::stop_token stop)
      : FRoute(route), FTimeouts(timeouts), FStop(std::move(stop)) {}
  ~TConnection() {
    if (FSocket >= 0) ::close(FSocket);
  }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  // Opens the route's connection: TCP, or its device.
  void Open() {
    if (FRoute.IsDevice()) {
      OpenDevice();
    } else {
      OpenNetwork();
    }
    FSinceProgress.start();
  }
  // After sending, the first answer may wait `firstAnswerMs` from the printer's last progress
  // (the printer answers once it has worked through what is ahead of the request); 0: the
  // route's answer time-out.
  TEscPosStatus ReadStatus(bool afterSending, int firstAnswerMs = 0);
  // True when the printer can be asked for its status: always over the network; on a device,
  // unless it kept silent before.
  bool AsksStatus() const;
  // Asks a device printer for its status, remembering whether the line answers: the status, or
  // std::nullopt when the line has never answered.
  std::optional<TEscPosStatus> DeviceStatus(bool afterSending, int firstAnswerMs = 0);
  // Sends the ticket and returns once the printer took all of it: a socket's or a serial line's
  // queue is empty, a device's writes completed. Raises when the printer takes nothing for the
  // stall limit, or the connection or the device breaks off.
  void SendTicket(const QByteArray& bytes) {
    FSending = true;
    FTicketStart = FWritten;
    FTicketSize = bytes.size();
    // In two halves, so that a test can end the program with part of a ticket on paper.
    const qsizetype half = bytes.size() / 2;
    Send(bytes.first(half));
    CrashPoint("bytes-partly-sent");
    Send(bytes.sliced(half));
    WaitUntilTaken();
  }
  // How many bytes of the ticket the printer took; 0 until its first one.
  qint64 TicketTaken() {
    if (FTicketStart < 0) return 0;
    NoteProgress();
    return qBound<qint64>(0, FTaken - FTicketStart, FTicketSize);
  }
  // Ends the conversation so that nothing this side still holds reaches the printer: the
  // connection is reset rather than closed (a close would let the kernel deliver the rest
  // later), a serial line's output queue is discarded.
  void Abort();

 private:
  void OpenNetwork();
  void OpenDevice();
  void Send(const QByteArray& bytes);
  void WaitUntilTaken();
  ssize_t Write(const char* data, size_t size) {
    return FIsSocket ? ::send(FSocket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT)
                     : WriteWithoutSigpipe(FSocket, data, size);
  }
  ssize_t Read(void* data, size_t size) {
    return FIsSocket ? ::recv(FSocket, data, size, MSG_DONTWAIT) : ::read(FSocket, data, size);
  }
  [[noreturn]] void Fail(const QString& reason) const { throw TFault{reason, false}; }
  [[noreturn]] void Closed();
  [[noreturn]] void Stalled();
  // Bytes handed over that the printer has not taken: a socket's unacknowledged bytes, a serial
  // line's output queue. A pipe or another device has taken what a write accepted.
  qint64 Unsent() const;
  // Counts what the printer took since the last look; progress restarts the waits.
  void NoteProgress();
  // Polls for `events` for up to `timeoutMs`; 0 on time-out. Raises when stop is requested.
  short WaitFor(short events, int timeoutMs);
  // The same, but `limitMs` counts from the printer's last progress, which is looked at every
  // slice: 0 once the printer did nothing for that long.
  short WaitForPrinter(short events, int limitMs);
  bool TryConnect(const addrinfo& address, int& error);
  // `timeoutMs` 0: the answer time-out of the route.
  int Ask(char n, int timeoutMs = 0);
  void DrainInput();

  const TPrinterRoute& FRoute;
  const TEscPosTimeouts& FTimeouts;
  std::stop_token FStop;
  int FSocket = -1;
  bool FIsSocket = true;
  // A tty: its output queue is waited for. A pipe: written only.
  bool FSerial = false;
  bool FWriteOnly = false;
  // From the first byte of the ticket on, a closed connection means a ticket cut off.
  bool FSending = false;
  // Bytes handed to the descriptor in this conversation, and how many of them the printer took.
  qint64 FWritten = 0;
  qint64 FTaken = 0;
  // Where the ticket starts among the bytes written (-1: not yet), and its length.
  qint64 FTicketStart = -1;
  qint64 FTicketSize = 0;
  // Since the printer last took a byte or answered.
  QElapsedTimer FSinceProgress;
};

qint64 TConnection::Unsent() const {
  if (FSocket < 0 || (!FIsSocket && !FSerial)) return 0;
  int unsent = 0;
  // SIOCOUTQ on a TCP socket: bytes not yet acknowledged by the printer; TIOCOUTQ on a tty:
  // bytes the line has not sent. When the question fails, nothing counts as taken.
  if (::ioctl(FSocket, FIsSocket ? SIOCOUTQ : TIOCOUTQ, &unsent) != 0) return FWritten - FTaken;
  return unsent;
}

void TConnection::NoteProgress() {
  const qint64 taken = FWritten - Unsent();
  if (taken <= FTaken) return;
  FTaken = taken;
  FSinceProgress.restart();
}

void TConnection::Abort() {
  if (FSocket < 0) return;
  if (FIsSocket) {
    const linger reset{1, 0};
    ::setsockopt(FSocket, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  } else if (FSerial) {
    ::tcflush(FSocket, TCOFLUSH);
  }
  ::close(FSocket);
  FSocket = -1;
}

void TConnection::Closed() {
  const qint64 taken = TicketTaken();
  if (FSending && FTicketStart >= 0 && taken < FTicketSize) {
    Fail(QStringLiteral("%1 after %2 of %3 bytes of the ticket")
             .arg(FIsSocket ? QStringLiteral("closed the connection")
                            : QStringLiteral("was disconnected"))
             .arg(taken)
             .arg(FTicketSize));
  }
  if (!FIsSocket) {
    Fail(FSending ? QStringLiteral("was disconnected while printing")
                  : QStringLiteral("was disconnected"));
  }
  Fail(FSending ? QStringLiteral("closed the connection while printing")
                : QStringLiteral("closed the connection"));
}

void TConnection::Stalled() {
  const qint64 taken = TicketTaken();
  if (taken > 0 && taken < FTicketSize) {
    Fail(QStringLiteral("stopped reading after %1 of %2 bytes").arg(taken).arg(FTicketSize));
  }
  Fail(QStringLiteral("took no data for %1 seconds").arg(FTimeouts.SendStallMs / 1000.0));
}

short TConnection::WaitForPrinter(short events, int limitMs) {
  for (;;) {
    if (FStop.stop_requested()) throw TFault{{}, true};
    NoteProgress();
    const qint64 left = limitMs - FSinceProgress.elapsed();
    if (left <= 0) return 0;
    pollfd entry{FSocket, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(qMin<qint64>(KSliceMs, left)));
    if (ready > 0) return entry.revents;
    if (ready < 0 && errno != EINTR) Fail(QString::fromLocal8Bit(std::strerror(errno)));
  }
}

short TConnection::WaitFor(short events, int timeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  for (;;) {
    if (FStop.stop_requested()) throw TFault{{}, true};
    pollfd entry{FSocket, events, 0};
    const int wait = static_cast<int>(qMin<qint64>(KSliceMs, deadline.remainingTime()));
    const int ready = ::poll(&entry, 1, qMax(0, wait));
    if (ready > 0) return entry.revents;
    if (ready < 0 && errno != EINTR) Fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (deadline.hasExpired()) return 0;
  }
}

bool TConnection::TryConnect(const addrinfo& address, int& error) {
  FSocket = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                     address.ai_protocol);
  if (FSocket < 0) {
    error = errno;
    return false;
  }
  if (::connect(FSocket, address.ai_addr, address.ai_addrlen) == 0) return true;
  error = errno;
  if (error == EINPROGRESS) {
    error = ETIMEDOUT;
    if (WaitFor(POLLOUT, FTimeouts.ConnectMs) != 0) {
      socklen_t length = sizeof(error);
      if (::getsockopt(FSocket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error == 0) return true;
    }
  }
  ::close(FSocket);
  FSocket = -1;
  return false;
}

void TConnection::OpenNetwork() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const TResolvedHost resolved = ResolvePrinterHost(
      FRoute.Host.toUtf8(), QByteArray::number(FRoute.Port), hints, FTimeouts.ConnectMs, FStop);
  if (resolved.Stopped) throw TFault{{}, true};
  if (!resolved.Addresses) {
    Fail(QStringLiteral("the address %1 cannot be found (%2)").arg(FRoute.Host, resolved.Error));
  }
  addrinfo* found = resolved.Addresses;
  int error = 0;
  bool connected = false;
  try {
    for (const addrinfo* address = found; address && !connected; address = address->ai_next) {
      connected = TryConnect(*address, error);
    }
  } catch (...) {
    ::freeaddrinfo(found);
    throw;
  }
  ::freeaddrinfo(found);
  if (connected) {
    const int on = 1;
    ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return;
  }
  switch (error) {
    case ECONNREFUSED:
      Fail(QStringLiteral("refused the connection at %1").arg(FRoute.Address()));
    case ETIMEDOUT:
      Fail(QStringLiteral("does not answer at %1").arg(FRoute.Address()));
    default:
      Fail(QStringLiteral("cannot be reached at %1 (%2)")
               .arg(FRoute.Address(), QString::fromLocal8Bit(std::strerror(error))));
  }
}

void TConnection::OpenDevice() {
  const QByteArray path = QFile::encodeName(FRoute.Device);
  FIsSocket = false;
  struct stat about {};
  if (::stat(path.constData(), &about) != 0) {
    if (errno == ENOENT)
      Fail(QStringLiteral("is not connected (%1 does not exist)").arg(FRoute.Device));
    Fail(QStringLiteral("cannot be reached at %1 (%2)")
             .arg(FRoute.Device, QString::fromLocal8Bit(std::strerror(errno))));
  }
  // A pipe goes one way: opened for reading too, it would read back this program's own bytes.
  FWriteOnly = S_ISFIFO(about.st_mode);
  FSocket = ::open(path.constData(),
                   (FWriteOnly ? O_WRONLY : O_RDWR) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (FSocket < 0) {
    const int error = errno;
    if (error == EACCES || error == EPERM) {
      Fail(QStringLiteral("cannot open %1: permission denied (the service's user must be in the "
                          "device's group, lp or dialout)")
               .arg(FRoute.Device));
    }
    if (error == ENXIO || error == ENODEV) {
      Fail(QStringLiteral("is not connected at %1 (%2)")
               .arg(FRoute.Device, QString::fromLocal8Bit(std::strerror(error))));
    }
    Fail(QStringLiteral("cannot be reached at %1 (%2)")
             .arg(FRoute.Device, QString::fromLocal8Bit(std::strerror(error))));
  }
  if (::isatty(FSocket)) {
    FSerial = true;
    termios line{};
    if (::tcgetattr(FSocket, &line) == 0) {
      // Bytes as they are: no line-end translation, no echo, 8 data bits, no parity. Without flow
      // control a printer whose buffer is full (a raster ticket) drops bytes, and one that is
      // switched off takes everything: with it, the line stalls and the ticket fails.
      ::cfmakeraw(&line);
      line.c_cflag |= CLOCAL | CREAD;
      line.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
      line.c_iflag &= ~(IXON | IXOFF | IXANY);
      if (FRoute.Flow == TPrinterRoute::TFlow::RtsCts) line.c_cflag |= CRTSCTS;
      // XOFF and XON are no status bytes: those always have their lowest bit clear.
      if (FRoute.Flow == TPrinterRoute::TFlow::XonXoff) line.c_iflag |= IXON;
      if (FRoute.Baud > 0) {
        ::cfsetispeed(&line, SerialSpeed(FRoute.Baud));
        ::cfsetospeed(&line, SerialSpeed(FRoute.Baud));
      }
      if (::tcsetattr(FSocket, TCSANOW, &line) != 0) {
        Fail(QStringLiteral("cannot set up the serial line %1 (%2)")
                 .arg(FRoute.Device, QString::fromLocal8Bit(std::strerror(errno))));
      }
    }
  }
}

// Everything is handed over; the printer may still be working through it. A socket's kernel
// holds what the printer has not acknowledged, and a printer that stopped reading (jammed, its
// buffer full for good) leaves it there.
void TConnection::WaitUntilTaken() {
  if (!FIsSocket && !FSerial) return;
  for (;;) {
    if (FStop.stop_requested()) throw TFault{{}, true};
    NoteProgress();
    if (FTaken >= FWritten) return;
    if (FSinceProgress.elapsed() >= FTimeouts.SendStallMs) Stalled();
    // No events asked: only a broken connection or line ends the poll early.
    pollfd entry{FSocket, 0, 0};
    const int ready = ::poll(&entry, 1, KQueueLookMs);
    if (ready > 0 && (entry.revents & (POLLERR | POLLHUP))) Closed();
    if (ready < 0 && errno != EINTR) Fail(QString::fromLocal8Bit(std::strerror(errno)));
  }
}

bool TConnection::AsksStatus() const {
  if (!FRoute.IsDevice()) return true;
  return !FWriteOnly && Lines().Get(FRoute.Device) != TLineAnswers::No;
}

std::optional<TEscPosStatus> TConnection::DeviceStatus(bool afterSending, int firstAnswerMs) {
  if (!AsksStatus()) return std::nullopt;
  try {
    TEscPosStatus status = ReadStatus(afterSending, firstAnswerMs);
    Lines().Set(FRoute.Device, TLineAnswers::Yes);
    return status;
  } catch (const TFault& fault) {
    if (fault.Cancelled || Lines().Get(FRoute.Device) == TLineAnswers::Yes) throw;
    // Never answered: a line without a way back. Its tickets count when it took their bytes.
    Lines().Set(FRoute.Device, TLineAnswers::No);
    return std::nullopt;
  }
}

// Status bytes left over from an earlier request, or sent unasked, must not be taken for the
// answer to the next one.
void TConnection::DrainInput() {
  char buffer[256];
  for (;;) {
    const ssize_t got = Read(buffer, sizeof(buffer));
    if (got > 0) continue;
    if (got == 0) {
      // A device with nothing to read may say so by an empty read.
      if (!FIsSocket) return;
      Closed();
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    Closed();
  }
}

int TConnection::Ask(char n, int timeoutMs) {
  const char request[] = {DLE, EOT, n};
  Send(QByteArray(request, sizeof(request)));
  const short events = WaitForPrinter(POLLIN, timeoutMs > 0 ? timeoutMs : FTimeouts.AnswerMs);
  if (events == 0) {
    Fail(QStringLiteral("does not answer at %1").arg(FRoute.Address()));
  }
  unsigned char answer = 0;
  const ssize_t got = Read(&answer, 1);
  if (got == 1) {
    FSinceProgress.restart();
    return answer;
  }
  if (!FIsSocket) Fail(QStringLiteral("does not answer at %1").arg(FRoute.Address()));
  Closed();
}

TEscPosStatus TConnection::ReadStatus(bool afterSending, int firstAnswerMs) {
  FSending = afterSending;
  DrainInput();
  const int printer = Ask(1, firstAnswerMs);
  const int paper = Ask(4);
  // Only an offline printer says why; an online one is not asked.
  const bool offline = EscPosProbe::SaysOffline(printer);
  const int cause = offline ? Ask(2) : 0;
  const int error = offline ? Ask(3) : 0;
  return EscPosProbe::StatusOf(printer, paper, cause, error);
}

void TConnection::Send(const QByteArray& bytes) {
  qsizetype sent = 0;
  while (sent < bytes.size()) {
    const short events = WaitForPrinter(POLLOUT, FTimeouts.SendStallMs);
    if (events == 0) Stalled();
    if (events & (POLLERR | POLLHUP)) {
      if (!FIsSocket && FWriteOnly)
        Fail(QStringLiteral("nothing reads %1 any more").arg(FRoute.Device));
      Closed();
    }
    const ssize_t done = Write(bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent));
    if (done > 0) {
      sent += done;
      FWritten += done;
      NoteProgress();
    } else if (done < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Closed();
    }
  }
}

// A raster ticket's dots per millimetre of paper (203 dpi), and a text line's height.
constexpr double KDotsPerMm = 8.0;
constexpr double KTextLineMm = 4.25;

// A ticket's bytes ready to send; the conversation happens in Wait.
class TEscPosJob final : public ITicketJob {
 public:
  // `paperMm`: how long the ticket is on paper, which sets how long its confirmation may take.
  TEscPosJob(QString printerName, TPrinterRoute route, TEscPosTimeouts timeouts, QByteArray bytes,
             QString note, double paperMm)
      : FPrinterName(std::move(printerName)),
        FRoute(std::move(route)),
        FTimeouts(timeouts),
        FBytes(std::move(bytes)),
        FNote(std::move(note)),
        FConfirmMs(ConfirmMs(FTimeouts, paperMm)) {}

  void Wait(std::stop_token stop) override {
    TConnection connection(FRoute, FTimeouts, stop);
    try {
      connection.Open();
      const std::optional<TEscPosStatus> before =
          FRoute.IsDevice() ? connection.DeviceStatus(false) : connection.ReadStatus(false);
      if (before && !before->Ready()) throw TFault{before->Problem, false};
      connection.SendTicket(FBytes);
      // The status request queues behind the ticket: a slow printer answers once it printed.
      const std::optional<TEscPosStatus> after = FRoute.IsDevice()
                                                     ? connection.DeviceStatus(true, FConfirmMs)
                                                     : connection.ReadStatus(true, FConfirmMs);
      if (after && !after->Ready()) throw TFault{after->Problem, false};
    } catch (const TFault& fault) {
      const qint64 taken = connection.TicketTaken();
      if (taken >= FBytes.size()) {
        // Every byte is with the printer, but it did not confirm the ticket (nor, on a stop, did
        // it have the time to): it goes again once, with the banner, never unflagged.
        FMayStillPrint = true;
      } else {
        // Whatever this side still holds must never reach the printer: then nothing more of the
        // ticket prints, and a failure before its first byte is a ticket that never printed.
        connection.Abort();
        FTookPart = taken > 0;
      }
      if (fault.Cancelled) {
        if (FMayStillPrint) {
          throw EPrintCancelled(
              QStringLiteral("%1: the service stopped before the printer confirmed the ticket")
                  .arg(FPrinterName));
        }
        if (FTookPart) {
          throw EPrintCancelled(
              QStringLiteral("%1: the service stopped while the ticket was being sent; part of it "
                             "may print")
                  .arg(FPrinterName));
        }
        throw EPrintCancelled(
            QStringLiteral("%1: not printed, the service is stopping").arg(FPrinterName));
      }
      throw EPrinterError(QStringLiteral("%1: %2").arg(FPrinterName, fault.Reason));
    }
  }

  bool MayStillPrint() const override { return FMayStillPrint; }
  bool TookPart() const override { return FTookPart; }
  QString Note() const override { return FNote; }

 private:
  // How long the answer that confirms a ticket may take after the printer took its last byte:
  // what the printer holds may be the whole ticket (its buffer and its network interface's), so
  // the time to print it at the slowest speed, a pause of its head on the way, and the answer.
  static int ConfirmMs(const TEscPosTimeouts& timeouts, double paperMm) {
    const double printMs =
        std::min(paperMm, 10000.0) * 1000.0 / std::max(timeouts.SlowestMmPerSecond, 0.001);
    return static_cast<int>(std::min<double>(timeouts.AnswerMs + timeouts.PauseMs + printMs,
                                             std::numeric_limits<int>::max() / 2));
  }

  QString FPrinterName;
  TPrinterRoute FRoute;
  TEscPosTimeouts FTimeouts;
  QByteArray FBytes;
  QString FNote;
  int FConfirmMs;
  bool FMayStillPrint = false;
  bool FTookPart = false;
};

constexpr char LF = 0x0a;

// The bell wired to the drawer-kick port (or the buzzer that answers to it): pin 2, on and off
// for 200 ms each, once per ring.
QByteArray BellBytes(int rings) {
  QByteArray bytes;
  for (int ring = 0; ring < rings; ++ring) {
    bytes.append(ESC).append('p').append('\x00').append(char(100)).append(char(100));
  }
  return bytes;
}

// The size byte of GS !: width multiple in the high nibble, height multiple in the low one.
char SizeOf(const TTextStyle& style) {
  return static_cast<char>((style.DoubleWidth ? 0x10 : 0) | (style.DoubleHeight ? 0x01 : 0));
}

}  // namespace

QString TEscPosStatus::Describe() const {
  if (!Problem.isEmpty()) return Problem;
  if (NoStatus) return QStringLiteral("connected, reports no status");
  return PaperNearEnd ? QStringLiteral("online, paper near end") : QStringLiteral("online");
}

TEscPosPrinter::TEscPosPrinter(TPrinterRoute route, TEscPosTimeouts timeouts)
    : FRoute(std::move(route)), FTimeouts(timeouts) {}

std::unique_ptr<ITicketJob> TEscPosPrinter::Submit(const IReport& preparedReport,
                                                   const QString& printerName) {
  const auto* report = dynamic_cast<const TReport*>(&preparedReport);
  if (!report) {
    throw EPrinterError(
        QStringLiteral("%1: only tickets laid out by the report engine can be rasterized")
            .arg(printerName));
  }
  if (!report->IsPrepared() || report->PreparedPageCount() == 0) {
    throw EPrinterError(QStringLiteral("%1: cannot print an empty ticket").arg(printerName));
  }
  if (FRoute.Mode == TPrinterRoute::TMode::Text) {
    TTextTicketBytes text = TextTicketBytes(*report, FRoute);
    QString note;
    if (!text.Missing.isEmpty()) {
      QStringList shown;
      for (const char32_t c : text.Missing) shown << QString::fromUcs4(&c, 1);
      note = QStringLiteral("Printer %1: %2 printed as \"?\", code page %3 lacks %4")
                 .arg(printerName,
                      text.Missing.size() == 1
                          ? QStringLiteral("a character")
                          : QStringLiteral("%1 characters").arg(text.Missing.size()),
                      QLatin1String(CodePageInfo(FRoute.CodePage).Name),
                      text.Missing.size() == 1 ? QStringLiteral("it: ") + shown.first()
                                               : QStringLiteral("them: ") + shown.join(u' '));
    }
    const double paperMm = double(text.Bytes.count(LF)) * KTextLineMm;
    return std::make_unique<TEscPosJob>(printerName, FRoute, FTimeouts, std::move(text.Bytes), note,
                                        paperMm);
  }
  const QImage ticket = RasterizeTicket(*report, FRoute.Dots);
  QByteArray bytes = TicketBytes(ticket);
  if (!IsReprintTicket(report->PreparedPages())) bytes.append(BellBytes(FRoute.Buzzer));
  return std::make_unique<TEscPosJob>(printerName, FRoute, FTimeouts, std::move(bytes), QString(),
                                      double(ticket.height()) / KDotsPerMm);
}

TEscPosPrinter::TTextTicketBytes TEscPosPrinter::TextTicketBytes(const TReport& report,
                                                                 const TPrinterRoute& route) {
  const TCodePageInfo& page = CodePageInfo(route.CodePage);
  TTextLayoutOptions options;
  options.Columns = route.ColumnCount();
  options.ShapeArabic = page.ShapesArabic;
  options.RedVoids = route.RedVoids;
  options.RedRemarks = route.RedRemarks;
  const TTextTicket ticket = LayoutTextTicket(report.PreparedPages(), options);

  TCodePageEncoder encoder(route.CodePage);
  TTextTicketBytes result;
  QByteArray& bytes = result.Bytes;
  bytes.append(ESC).append('@');
  bytes.append(ESC).append('t').append(static_cast<char>(page.EscPosTable));
  TTextStyle current;
  for (const TTextLine& line : ticket.Lines) {
    // Colour is chosen per line: impact printers take it at the start of a line only.
    bool red = false;
    for (const TTextSpan& span : line)
      red = red || (span.Style.Red && !span.Text.trimmed().isEmpty());
    if (red != current.Red) {
      bytes.append(ESC).append('r').append(red ? '\x01' : '\x00');
      current.Red = red;
    }
    for (const TTextSpan& span : line) {
      if (span.Style.Bold != current.Bold) {
        bytes.append(ESC).append('E').append(span.Style.Bold ? '\x01' : '\x00');
        current.Bold = span.Style.Bold;
      }
      if (SizeOf(span.Style) != SizeOf(current)) {
        bytes.append(GS).append('!').append(SizeOf(span.Style));
        current.DoubleHeight = span.Style.DoubleHeight;
        current.DoubleWidth = span.Style.DoubleWidth;
      }
      bytes.append(encoder.Encode(span.Text));
    }
    bytes.append(LF);
  }
  if (current.Bold) bytes.append(ESC).append('E').append('\x00');
  if (SizeOf(current) != 0) bytes.append(GS).append('!').append('\x00');
  if (current.Red) bytes.append(ESC).append('r').append('\x00');
  bytes.append(ESC).append('d').append(KFeedLines);
  bytes.append(GS).append('V').append(char(66)).append(char(0));
  if (!ticket.IsReprint) bytes.append(BellBytes(route.Buzzer));
  result.Missing = encoder.Missing();
  return result;
}

QImage TEscPosPrinter::RasterizeTicket(const TReport& report, int dots) {
  struct TPlacement {
    int Page;
    int Top;
    double PixelsPerMm;
  };
  std::vector<TPlacement> placements;
  int height = 0;
  for (int page = 0; page < report.PreparedPageCount(); ++page) {
    const QSizeF sizeMm = report.PreparedPageSizeMm(page);
    if (sizeMm.width() <= 0) continue;
    const double pixelsPerMm = dots / sizeMm.width();
    placements.push_back({page, height, pixelsPerMm});
    height += qMax(1, qCeil(sizeMm.height() * pixelsPerMm));
  }
  height = qMax(1, height);

  // Painted in grey first, as the report engine renders its own images, then cut to 1 bit.
  QImage grey(dots, height, QImage::Format_Grayscale8);
  if (grey.isNull()) {
    throw EPrinterError(QStringLiteral("the ticket is too large to rasterize (%1 x %2 dots)")
                            .arg(dots)
                            .arg(height));
  }
  grey.fill(Qt::white);
  if (!placements.empty()) {
    const int dotsPerMeter = qRound(placements.front().PixelsPerMm * 1000);
    grey.setDotsPerMeterX(dotsPerMeter);
    grey.setDotsPerMeterY(dotsPerMeter);
  }
  {
    QPainter painter(&grey);
    for (const TPlacement& placement : placements) {
      painter.save();
      painter.translate(0, placement.Top);
      report.PaintPage(painter, placement.Page, placement.PixelsPerMm);
      painter.restore();
    }
  }

  QImage mono(dots, height, QImage::Format_Mono);
  if (mono.isNull()) {
    throw EPrinterError(QStringLiteral("the ticket is too large to rasterize (%1 x %2 dots)")
                            .arg(dots)
                            .arg(height));
  }
  mono.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
  mono.fill(0);
  for (int y = 0; y < height; ++y) {
    const uchar* source = grey.constScanLine(y);
    uchar* target = mono.scanLine(y);
    for (int x = 0; x < dots; ++x) {
      if (source[x] < KBlackBelow) target[x >> 3] |= static_cast<uchar>(0x80 >> (x & 7));
    }
  }
  return mono;
}

QByteArray TEscPosPrinter::TicketBytes(const QImage& monoTicket) {
  const int widthBytes = (monoTicket.width() + 7) / 8;
  const int height = monoTicket.height();
  QByteArray bytes;
  bytes.reserve(8 + widthBytes * height + (height / KBandRows + 1) * 8 + 8);
  bytes.append(ESC).append('@');
  for (int top = 0; top < height; top += KBandRows) {
    const int rows = qMin(KBandRows, height - top);
    // GS v 0, normal density: width in bytes and height in dots, each low byte first.
    const char header[] = {GS,
                           'v',
                           '0',
                           0,
                           static_cast<char>(widthBytes & 0xff),
                           static_cast<char>(widthBytes >> 8),
                           static_cast<char>(rows & 0xff),
                           static_cast<char>(rows >> 8)};
    bytes.append(header, sizeof(header));
    for (int y = top; y < top + rows; ++y) {
      bytes.append(reinterpret_cast<const char*>(monoTicket.constScanLine(y)), widthBytes);
    }
  }
  bytes.append(ESC).append('d').append(KFeedLines);
  // GS V 66 0: feed to the cutter and cut partially, so the ticket hangs until torn off.
  bytes.append(GS).append('V').append(char(66)).append(char(0));
  return bytes;
}

TEscPosStatus TEscPosPrinter::QueryStatus(const TPrinterRoute& route,
                                          const TEscPosTimeouts& timeouts, std::stop_token stop) {
  TEscPosStatus status;
  try {
    TConnection connection(route, timeouts, std::move(stop));
    connection.Open();
    if (route.IsDevice()) {
      const std::optional<TEscPosStatus> answer = connection.DeviceStatus(false);
      if (!answer) {
        status.Answered = status.Online = status.NoStatus = true;
        return status;
      }
      status = *answer;
    } else {
      status = connection.ReadStatus(false);
    }
  } catch (const TFault& fault) {
    status = {};
    status.Problem = fault.Cancelled ? QStringLiteral("not asked") : fault.Reason;
  }
  return status;
}
