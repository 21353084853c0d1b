#include "printing/EscPosPrinter.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QPainter>
#include <QtMath>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/Errors.h"
#include "printing/HostResolver.h"
#include "report/Report.h"

namespace {

// Waits are cut into slices so that a stop request is seen within about a second.
constexpr int KSliceMs = 200;
// Rows per raster command: small enough for the receive buffer of the cheapest printers.
constexpr int KBandRows = 256;
// Grey levels below this print black. Above the middle grey, so that the anti-aliased edges of
// thin strokes in small text stay on paper instead of breaking up.
constexpr int KBlackBelow = 160;
// Lines fed after the ticket so that its end clears the tear bar before the cut.
constexpr char KFeedLines = 3;

constexpr char DLE = 0x10, EOT = 0x04, ESC = 0x1b, GS = 0x1d;

// Real-time status bits (DLE EOT n).
constexpr int KOffline = 0x08;               // n = 1
constexpr int KCoverOpen = 0x04;             // n = 2
constexpr int KStoppedByPaperEnd = 0x20;     // n = 2
constexpr int KErrorOccurred = 0x40;         // n = 2
constexpr int KCutterError = 0x08;           // n = 3
constexpr int KUnrecoverableError = 0x20;    // n = 3
constexpr int KAutoRecoverableError = 0x40;  // n = 3
constexpr int KPaperNearEnd = 0x0c;          // n = 4
constexpr int KPaperEnd = 0x60;              // n = 4

// Why a conversation with the printer ended early: a reason for the operator, or a stop request.
struct TFault {
  QString Reason;
  bool Cancelled = false;
};

// One TCP conversation with an ESC/POS printer on a worker thread: plain blocking-free sockets
// with poll, since such a thread has no event loop.
class TConnection {
 public:
  TConnection(const TPrinterRoute& route, const TEscPosTimeouts& timeouts, std::stop_token stop)
      : FRoute(route), FTimeouts(timeouts), FStop(std::move(stop)) {}
  ~TConnection() {
    if (FSocket >= 0) ::close(FSocket);
  }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  void Open();
  TEscPosStatus ReadStatus(bool afterSending);
  void SendTicket(const QByteArray& bytes) {
    FSending = true;
    Send(bytes);
  }

 private:
  void Send(const QByteArray& bytes);
  [[noreturn]] void Fail(const QString& reason) const { throw TFault{reason, false}; }
  [[noreturn]] void Closed() const {
    Fail(FSending ? QStringLiteral("closed the connection while printing")
                  : QStringLiteral("closed the connection"));
  }
  // Polls for `events` for up to `timeoutMs`; 0 on time-out. Raises when stop is requested.
  short WaitFor(short events, int timeoutMs);
  bool TryConnect(const addrinfo& address, int& error);
  int Ask(char n);
  void DrainInput();

  const TPrinterRoute& FRoute;
  const TEscPosTimeouts& FTimeouts;
  std::stop_token FStop;
  int FSocket = -1;
  // From the first byte of the ticket on, a closed connection means a ticket cut off.
  bool FSending = false;
};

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

void TConnection::Open() {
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

// Status bytes left over from an earlier request, or sent unasked, must not be taken for the
// answer to the next one.
void TConnection::DrainInput() {
  char buffer[256];
  for (;;) {
    const ssize_t got = ::recv(FSocket, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got > 0) continue;
    if (got == 0) Closed();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    Closed();
  }
}

int TConnection::Ask(char n) {
  const char request[] = {DLE, EOT, n};
  Send(QByteArray(request, sizeof(request)));
  const short events = WaitFor(POLLIN, FTimeouts.AnswerMs);
  if (events == 0) {
    Fail(QStringLiteral("does not answer at %1").arg(FRoute.Address()));
  }
  unsigned char answer = 0;
  const ssize_t got = ::recv(FSocket, &answer, 1, MSG_DONTWAIT);
  if (got == 1) return answer;
  Closed();
}

TEscPosStatus TConnection::ReadStatus(bool afterSending) {
  FSending = afterSending;
  DrainInput();
  TEscPosStatus status;
  status.Online = (Ask(1) & KOffline) == 0;
  const int paper = Ask(4);
  status.Answered = true;
  status.PaperNearEnd = (paper & KPaperNearEnd) != 0;
  status.PaperEnd = (paper & KPaperEnd) != 0;
  if (!status.Online) {
    // Only an offline printer says why; an online one answers these with nothing set.
    const int offline = Ask(2);
    const int error = Ask(3);
    status.CoverOpen = (offline & KCoverOpen) != 0;
    status.PaperEnd = status.PaperEnd || (offline & KStoppedByPaperEnd) != 0;
    if (error & KCutterError) {
      status.ErrorText = QStringLiteral("cutter error");
    } else if (error & KUnrecoverableError) {
      status.ErrorText = QStringLiteral("unrecoverable error");
    } else if (error & KAutoRecoverableError) {
      status.ErrorText = QStringLiteral("print head too hot or voltage out of range");
    } else if (offline & KErrorOccurred) {
      status.ErrorText = QStringLiteral("error");
    }
    status.Error = !status.ErrorText.isEmpty();
  }
  if (status.CoverOpen) {
    status.Problem = QStringLiteral("cover open");
  } else if (status.PaperEnd) {
    status.Problem = QStringLiteral("paper end");
  } else if (status.Error) {
    status.Problem = status.ErrorText;
  } else if (!status.Online) {
    status.Problem = QStringLiteral("offline");
  }
  return status;
}

void TConnection::Send(const QByteArray& bytes) {
  qsizetype sent = 0;
  while (sent < bytes.size()) {
    const short events = WaitFor(POLLOUT, FTimeouts.SendStallMs);
    if (events == 0) {
      Fail(QStringLiteral("took no data for %1 seconds").arg(FTimeouts.SendStallMs / 1000.0));
    }
    if (events & (POLLERR | POLLHUP)) Closed();
    const ssize_t done =
        ::send(FSocket, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent),
               MSG_NOSIGNAL | MSG_DONTWAIT);
    if (done > 0) {
      sent += done;
    } else if (done < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Closed();
    }
  }
}

// A ticket rasterized and ready to send; the conversation happens in Wait.
class TEscPosJob final : public ITicketJob {
 public:
  TEscPosJob(QString printerName, TPrinterRoute route, TEscPosTimeouts timeouts, QByteArray bytes)
      : FPrinterName(std::move(printerName)),
        FRoute(std::move(route)),
        FTimeouts(timeouts),
        FBytes(std::move(bytes)) {}

  void Wait(std::stop_token stop) override {
    try {
      TConnection connection(FRoute, FTimeouts, stop);
      connection.Open();
      const TEscPosStatus before = connection.ReadStatus(false);
      if (!before.Ready()) throw TFault{before.Problem, false};
      connection.SendTicket(FBytes);
      TEscPosStatus after;
      try {
        after = connection.ReadStatus(true);
      } catch (const TFault& fault) {
        // The whole ticket is with the printer: giving up now must not print it twice later.
        if (fault.Cancelled) return;
        throw;
      }
      if (!after.Ready()) throw TFault{after.Problem, false};
    } catch (const TFault& fault) {
      if (fault.Cancelled) {
        throw EPrintCancelled(
            QStringLiteral("%1: not printed, the service is stopping").arg(FPrinterName));
      }
      throw EPrinterError(QStringLiteral("%1: %2").arg(FPrinterName, fault.Reason));
    }
  }

 private:
  QString FPrinterName;
  TPrinterRoute FRoute;
  TEscPosTimeouts FTimeouts;
  QByteArray FBytes;
};

}  // namespace

QString TEscPosStatus::Describe() const {
  if (!Problem.isEmpty()) return Problem;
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
  return std::make_unique<TEscPosJob>(printerName, FRoute, FTimeouts,
                                      TicketBytes(RasterizeTicket(*report, FRoute.Dots)));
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
    status = connection.ReadStatus(false);
  } catch (const TFault& fault) {
    status = {};
    status.Problem = fault.Cancelled ? QStringLiteral("not asked") : fault.Reason;
  }
  return status;
}
