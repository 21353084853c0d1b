/*
 * Emulates an ESC/POS printer for tests. One background thread polls a wake eventfd, an optional
 * loopback listener and an optional device descriptor. It reads bytes with optional throttling, a
 * single stall, jamming or a reset, and appends them to each client's pending buffer. Process
 * parses that buffer, tracks text style and raster rows, answers status and identity queries, and
 * records a ticket at each cut. Configuration and results shared with the test thread sit behind
 * FMutex, while per-connection state in TClient belongs to the thread alone. Serve or Listen
 * starts the thread, and the destructor stops it through the eventfd.
 */
#include "support/FakeEscPosPrinter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <unicode/ucnv.h>

#include <QByteArray>
#include <algorithm>
#include <vector>

namespace {

// The common ESC/POS numbers of the code tables the program selects, and ICU's names for them.
const char* TableName(int table) {
  // Any table number not listed falls back to ibm-437.
  switch (table) {
    case 19:
      return "ibm-858";
    case 16:
      return "windows-1252";
    case 37:
      return "ibm-864";
    case 50:
      return "windows-1256";
    default:
      return "ibm-437";
  }
}

// Converts one printed line to text with the ICU converter for the table, or returns a placeholder
// string when the converter cannot be opened or decoding fails.
QString Decode(const QByteArray& bytes, int table) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(TableName(table), &status);
  if (U_FAILURE(status)) return QStringLiteral("<no converter>");
  // Gives two UTF-16 units per input byte plus two spare, so the converter's output fits.
  QString text(bytes.size() * 2 + 2, QChar());
  const int32_t length =
      ucnv_toUChars(converter, reinterpret_cast<UChar*>(text.data()), int32_t(text.size()),
                    bytes.constData(), int32_t(bytes.size()), &status);
  ucnv_close(converter);
  if (U_FAILURE(status)) return QStringLiteral("<undecodable>");
  text.truncate(length);
  return text;
}

}  // namespace

// State of one connection or device line, owned and touched only by the reader thread.
struct TFakeEscPosPrinter::TClient {
  int Socket = -1;
  // A device line: read and written, never closed here.
  bool Device = false;
  // When false the printer swallows queries and sends no reply.
  bool Answers = true;
  // Text mode: the state the commands set, the line being printed and the ticket's lines.
  int Table = 0;
  bool Bold = false, Red = false, DoubleHeight = false, DoubleWidth = false;
  QByteArray Line;
  TPrintedLine Printed;
  QList<TPrintedLine> TextLines;
  // Bytes received but not yet parsed; a command split across two reads waits here until it is
  // complete.
  QByteArray Pending;
  // The ticket being received: its raster rows and their width in bytes.
  QByteArray Rows;
  int WidthBytes = 0;
  // Raster bytes since the last cut, compared with the CloseAfterImageBytes limit.
  int ImageBytes = 0;
  // Bytes of this connection that arrived; a jammed connection is no longer read.
  qint64 Received = 0;
  bool Jammed = false;
};

TFakeEscPosPrinter::TFakeEscPosPrinter() = default;

// Writing to the eventfd wakes a poll blocked with no timeout, so the loop sees FStopping and ends
// before the descriptors are closed.
TFakeEscPosPrinter::~TFakeEscPosPrinter() {
  FStopping = true;
  if (FWake >= 0) {
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t written = ::write(FWake, &one, sizeof(one));
  }
  if (FThread.joinable()) FThread.join();
  if (FListener >= 0) ::close(FListener);
  if (FWake >= 0) ::close(FWake);
}

bool TFakeEscPosPrinter::Serve(int fd, bool answers) {
  // Only one reader thread per printer, so a second Serve returns false.
  if (FThread.joinable()) return false;
  FWake = ::eventfd(0, EFD_CLOEXEC);
  FDeviceFd = fd;
  FDeviceAnswers = answers;
  FThread = std::thread([this] { Run(); });
  return true;
}

bool TFakeEscPosPrinter::Listen(const QString& address, quint16 port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.toLatin1().constData(), &where.sin_addr) != 1) return false;
  // Loopback only: this printer must never be reachable from the network.
  if ((ntohl(where.sin_addr.s_addr) >> 24) != 127) return false;
  FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Set before listening, so that accepted connections have it from their first segment and
  // announce a window to match (the kernel doubles it for its own bookkeeping).
  const int receiveBuffer = 4096;
  ::setsockopt(FListener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 ||
      ::listen(FListener, 8) != 0) {
    return false;
  }
  socklen_t length = sizeof(where);
  ::getsockname(FListener, reinterpret_cast<sockaddr*>(&where), &length);
  FAddress = address;
  FPort = ntohs(where.sin_port);
  FWake = ::eventfd(0, EFD_CLOEXEC);
  FThread = std::thread([this] { Run(); });
  return true;
}

QString TFakeEscPosPrinter::Url() const {
  return QStringLiteral("escpos://%1:%2").arg(FAddress).arg(FPort);
}

void TFakeEscPosPrinter::SetBytesPerSecond(int bytesPerSecond) {
  QMutexLocker lock(&FMutex);
  FBytesPerSecond = bytesPerSecond;
}

void TFakeEscPosPrinter::StallOnce(qint64 stallAfterBytes, int stallMs) {
  QMutexLocker lock(&FMutex);
  // The threshold is relative: StallOnce(100, 500) after 1000 bytes stalls 500 ms once the total
  // reaches 1100.
  FStallAfterBytes = FBytes + stallAfterBytes;
  FStallMs = stallMs;
}

void TFakeEscPosPrinter::StopReadingAfter(qint64 bytes) {
  QMutexLocker lock(&FMutex);
  FStopReadingAfter = bytes;
}

void TFakeEscPosPrinter::ResetAfter(qint64 bytes) {
  QMutexLocker lock(&FMutex);
  FResetAfter = bytes;
}

// Each pass rebuilds the poll set, reads at most one chunk from each ready client, then drops
// closed clients and refreshes the open-connection count.
void TFakeEscPosPrinter::Run() {
  std::vector<TClient> clients;
  if (FDeviceFd >= 0) {
    TClient device;
    device.Socket = FDeviceFd;
    device.Device = true;
    device.Answers = FDeviceAnswers;
    clients.push_back(device);
  }
  while (!FStopping) {
    // Entry 0 is the wake eventfd and entry 1 the listener; client entries follow from index 2.
    std::vector<pollfd> watched{{FWake, POLLIN, 0}, {FListener, POLLIN, 0}};
    // The client each watched entry after the first two stands for; jammed ones are not read.
    std::vector<size_t> readers;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (clients[i].Jammed) continue;
      watched.push_back({clients[i].Socket, POLLIN, 0});
      readers.push_back(i);
    }
    // A failed poll, for example one interrupted by a signal, simply retries.
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[1].revents & POLLIN) {
      const int socket = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (socket >= 0) {
        TClient client;
        client.Socket = socket;
        clients.push_back(client);
        QMutexLocker lock(&FMutex);
        ++FConnections;
      }
    }
    for (size_t w = 2; w < watched.size(); ++w) {
      if (!watched[w].revents) continue;
      TClient& client = clients[readers[w - 2]];
      char buffer[16384];
      size_t want = sizeof(buffer);
      int rate = 0;
      int stallMs = 0;
      qint64 stopAt = -1;
      qint64 resetAt = -1;
      {
        QMutexLocker lock(&FMutex);
        rate = FBytesPerSecond;
        stopAt = FStopReadingAfter;
        resetAt = client.Device ? -1 : FResetAfter;
        // Once the total reaches the threshold, the next read sleeps first and disarms the stall.
        // Before that, reads are capped so the total stops exactly at the threshold.
        if (FStallAfterBytes >= 0 && FBytes >= FStallAfterBytes) {
          stallMs = FStallMs;
          FStallAfterBytes = -1;
        } else if (FStallAfterBytes >= 0) {
          want = std::min<size_t>(want, size_t(FStallAfterBytes - FBytes));
        }
      }
      // A jammed client leaves the poll set, so its receive buffer fills and the sender blocks.
      if (stopAt >= 0 && client.Received >= stopAt) {
        client.Jammed = true;
        continue;
      }
      // A zero linger time makes close() abort the connection with a reset instead of an orderly
      // end. Device lines are never reset.
      if (resetAt >= 0 && client.Received >= resetAt) {
        const linger abort{1, 0};
        ::setsockopt(client.Socket, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        ::close(client.Socket);
        client.Socket = -1;
        continue;
      }
      // Caps the read so the limits fall on exact byte counts: stopAt 1000 with 900 received reads
      // at most 100.
      if (stopAt >= 0) want = std::min<size_t>(want, size_t(stopAt - client.Received));
      if (resetAt >= 0) want = std::min<size_t>(want, size_t(resetAt - client.Received));
      if (stallMs > 0) ::poll(nullptr, 0, stallMs);
      // A slow head: a twentieth of a second's worth at a time.
      if (rate > 0) want = std::min<size_t>(want, size_t(std::max(1, rate / 20)));
      const ssize_t got = client.Device ? ::read(client.Socket, buffer, want)
                                        : ::recv(client.Socket, buffer, want, 0);
      if (rate > 0 && got > 0) ::poll(nullptr, 0, int(got * 1000 / rate));
      if (client.Device && got <= 0) {
        // The program closed its end; the line stays for its next ticket.
        if (watched[w].revents & POLLHUP) ::poll(nullptr, 0, 10);
        continue;
      }
      bool keep = got > 0;
      if (keep) {
        client.Received += got;
        client.Pending.append(buffer, got);
        {
          QMutexLocker lock(&FMutex);
          FBytes += got;
        }
        keep = Process(client);
      }
      // Network clients close at end of stream, on a read error or when Process asks to drop the
      // connection.
      if (!keep && !client.Device) {
        ::close(client.Socket);
        client.Socket = -1;
      }
    }
    // Removed only after the loop, because readers holds indices into clients that erasing would
    // shift.
    std::erase_if(clients, [](const TClient& client) { return client.Socket < 0; });
    QMutexLocker lock(&FMutex);
    FOpenConnections = static_cast<int>(
        std::count_if(clients.begin(), clients.end(), [](const TClient& c) { return !c.Device; }));
  }
  // Device descriptors belong to the caller and are left open.
  for (const TClient& client : clients) {
    if (!client.Device) ::close(client.Socket);
  }
}

// Called with FMutex held. n is the parameter byte of the status query, and NoAnswer makes the
// caller send nothing.
QByteArray TFakeEscPosPrinter::StatusAnswer(char n) const {
  // Bits 1 and 4 are always set in a real-time status byte.
  constexpr char Fixed = 0x12, Offline = 0x08;
  char answer = Fixed;
  switch (FStatus) {
    case TStatus::Online:
      break;
    case TStatus::PaperEnd:
      // Each fault state sets the offline bit for n = 1 and its own bits for the other query
      // numbers it handles; all others get only the fixed bits.
      answer = n == 1 ? Fixed | Offline : n == 2 ? Fixed | 0x20 : n == 4 ? Fixed | 0x60 : Fixed;
      break;
    case TStatus::CoverOpen:
      answer = n == 1 ? Fixed | Offline : n == 2 ? Fixed | 0x04 : Fixed;
      break;
    case TStatus::CutterError:
      answer = n == 1 ? Fixed | Offline : n == 2 ? Fixed | 0x40 : n == 3 ? Fixed | 0x08 : Fixed;
      break;
    case TStatus::NoAnswer:
      return {};
  }
  return QByteArray(1, answer);
}

// Consumes whole commands from the front of Pending and returns true to keep the connection or
// false to drop it. An incomplete command stays buffered for the next read.
bool TFakeEscPosPrinter::Process(TClient& client) {
  QByteArray& data = client.Pending;
  const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(data.at(i)); };
  while (!data.isEmpty()) {
    const unsigned char first = byte(0);
    qsizetype used = 1;
    // A lone prefix byte can't be classified yet, so parsing waits for the byte after it.
    if ((first == 0x10 || first == 0x1b || first == 0x1d) && data.size() < 2) return true;
    if (first == 0x10 && data.size() >= 2 && byte(1) == 0x04) {
      if (data.size() < 3) return true;
      used = 3;
      QByteArray answer;
      {
        QMutexLocker lock(&FMutex);
        ++FStatusRequests;
        answer = StatusAnswer(data.at(2));
      }
      if (!answer.isEmpty() && client.Answers) {
        if (client.Device) {
          [[maybe_unused]] const ssize_t written =
              ::write(client.Socket, answer.constData(), answer.size());
        } else {
          ::send(client.Socket, answer.constData(), answer.size(), MSG_NOSIGNAL);
        }
      }
    } else if (first == 0x1b) {
      if (data.size() < 2) return true;
      // ESC @ clears the raster rows, code table and style, but keeps unfinished text lines.
      if (byte(1) == '@') {
        used = 2;
        client.Rows.clear();
        client.WidthBytes = 0;
        client.Table = 0;
        client.Bold = client.Red = client.DoubleHeight = client.DoubleWidth = false;
      } else if (byte(1) == 't' || byte(1) == 'E' || byte(1) == 'r') {
        if (data.size() < 3) return true;
        used = 3;
        if (byte(1) == 't') client.Table = byte(2);
        if (byte(1) == 'E') client.Bold = byte(2) & 1;
        if (byte(1) == 'r') client.Red = byte(2) & 1;
      } else if (byte(1) == 'p') {
        if (data.size() < 5) return true;
        used = 5;
        QMutexLocker lock(&FMutex);
        ++FRings;
        // The ring is charged to the last text ticket already recorded at a cut, not to the one
        // still being received.
        if (!FTextTickets.isEmpty()) ++FTextTickets.last().Rings;
      } else if (byte(1) == 'd') {
        if (data.size() < 3) return true;
        used = 3;
        QMutexLocker lock(&FMutex);
        ++FFeeds;
      } else {
        // Only the ESC byte itself is consumed, so the bytes after it are parsed afresh.
        QMutexLocker lock(&FMutex);
        ++FUnknown;
      }
    } else if (first == 0x1d && data.size() >= 2 && byte(1) == 'v') {
      if (data.size() < 8) return true;
      // Bytes 4 and 5 give the width and bytes 6 and 7 the row count, both low byte first. Width
      // 48 with 16 rows means 768 raster bytes and a 776-byte command.
      const int widthBytes = byte(4) | byte(5) << 8;
      const int rows = byte(6) | byte(7) << 8;
      const qsizetype length = qsizetype(widthBytes) * rows;
      int closeAfter;
      {
        QMutexLocker lock(&FMutex);
        closeAfter = FCloseAfterImageBytes;
      }
      const qsizetype available = qMin<qsizetype>(length, data.size() - 8);
      // Checked against bytes already present, so the connection can drop partway through an
      // image. The limit fires once and then disarms.
      if (closeAfter >= 0 && client.ImageBytes + available >= closeAfter) {
        QMutexLocker lock(&FMutex);
        FCloseAfterImageBytes = -1;
        return false;
      }
      if (data.size() < 8 + length) return true;
      used = 8 + length;
      // The first block fixes the width, and later blocks are appended as rows of that width.
      if (client.WidthBytes == 0) client.WidthBytes = widthBytes;
      client.Rows.append(data.mid(8, length));
      client.ImageBytes += static_cast<int>(length);
    } else if (first == 0x1d && data.size() >= 2 && byte(1) == 'I') {
      if (data.size() < 3) return true;
      used = 3;
      QByteArray answer;
      {
        QMutexLocker lock(&FMutex);
        // Parameter 66 selects the maker, 67 the model and 68 the serial, answered as '_', the
        // text and a zero byte. Device lines get no reply.
        const int which = byte(2) - 66;
        if (which >= 0 && which < FIdentity.size())
          answer = '_' + FIdentity.at(which).toLatin1() + '\0';
      }
      if (!answer.isEmpty() && client.Answers && !client.Device)
        ::send(client.Socket, answer.constData(), answer.size(), MSG_NOSIGNAL);
    } else if (first == 0x1d && data.size() >= 2 && byte(1) == '!') {
      if (data.size() < 3) return true;
      used = 3;
      // Any bit in the high nibble turns on double width, and any bit in the low nibble double
      // height.
      client.DoubleWidth = (byte(2) & 0xf0) != 0;
      client.DoubleHeight = (byte(2) & 0x0f) != 0;
    } else if (first == 0x1d && data.size() >= 2 && byte(1) == 'V') {
      if (data.size() < 3) return true;
      const unsigned char mode = byte(2);
      // Modes from 65 on carry one more parameter byte, so the command is four bytes long.
      used = mode >= 65 ? 4 : 3;
      if (data.size() < used) return true;
      QImage image;
      if (client.WidthBytes > 0) {
        const int height = static_cast<int>(client.Rows.size() / client.WidthBytes);
        image = QImage(client.WidthBytes * 8, height, QImage::Format_Mono);
        // Index 0 is white and index 1 black, so set raster bits appear as black dots.
        image.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
        for (int y = 0; y < height; ++y) {
          memcpy(image.scanLine(y), client.Rows.constData() + qsizetype(y) * client.WidthBytes,
                 client.WidthBytes);
        }
      }
      client.Rows.clear();
      client.WidthBytes = 0;
      client.ImageBytes = 0;
      QMutexLocker lock(&FMutex);
      ++FCuts;
      if (!image.isNull()) FTickets.append(image);
      if (!client.TextLines.isEmpty()) {
        // The ticket records the code table in force at the cut, and its ring count starts at
        // zero.
        FTextTickets.append({client.TextLines, client.Table, 0});
        client.TextLines.clear();
      }
      // A queued status takes effect at the next cut and is then discarded.
      if (FStatusAfterTicket) {
        FStatus = *FStatusAfterTicket;
        FStatusAfterTicket.reset();
      }
    } else if (first == 0x0a) {
      // The whole line is decoded with the table in force at the line feed, not the table in force
      // when each byte arrived.
      client.Printed.Text = Decode(client.Line, client.Table);
      client.TextLines.append(client.Printed);
      client.Printed = {};
      client.Line.clear();
    } else if (first >= 0x20) {
      client.Line.append(data.at(0));
      // A style flag sticks for the whole line once any of its bytes was printed with it.
      client.Printed.Red = client.Printed.Red || client.Red;
      client.Printed.Bold = client.Printed.Bold || client.Bold;
      client.Printed.DoubleHeight = client.Printed.DoubleHeight || client.DoubleHeight;
      client.Printed.DoubleWidth = client.Printed.DoubleWidth || client.DoubleWidth;
    } else {
      // Other control bytes are counted one by one and otherwise ignored.
      QMutexLocker lock(&FMutex);
      ++FUnknown;
    }
    data.remove(0, used);
  }
  return true;
}

void TFakeEscPosPrinter::SetStatus(TStatus status) {
  QMutexLocker lock(&FMutex);
  FStatus = status;
}

void TFakeEscPosPrinter::SetIdentity(const QString& maker, const QString& model,
                                     const QString& serial) {
  QMutexLocker lock(&FMutex);
  FIdentity = {maker, model, serial};
}

void TFakeEscPosPrinter::SetStatusAfterTicket(std::optional<TStatus> status) {
  QMutexLocker lock(&FMutex);
  FStatusAfterTicket = status;
}

void TFakeEscPosPrinter::CloseAfterImageBytes(int bytes) {
  QMutexLocker lock(&FMutex);
  FCloseAfterImageBytes = bytes;
}

QList<TFakeEscPosPrinter::TTextTicket> TFakeEscPosPrinter::TextTickets() const {
  QMutexLocker lock(&FMutex);
  return FTextTickets;
}

QList<QImage> TFakeEscPosPrinter::Tickets() const {
  QMutexLocker lock(&FMutex);
  return FTickets;
}

int TFakeEscPosPrinter::Rings() const {
  QMutexLocker lock(&FMutex);
  return FRings;
}

int TFakeEscPosPrinter::CutCount() const {
  QMutexLocker lock(&FMutex);
  return FCuts;
}

int TFakeEscPosPrinter::FeedCount() const {
  QMutexLocker lock(&FMutex);
  return FFeeds;
}

int TFakeEscPosPrinter::StatusRequests() const {
  QMutexLocker lock(&FMutex);
  return FStatusRequests;
}

int TFakeEscPosPrinter::Connections() const {
  QMutexLocker lock(&FMutex);
  return FConnections;
}

int TFakeEscPosPrinter::OpenConnections() const {
  QMutexLocker lock(&FMutex);
  return FOpenConnections;
}

qint64 TFakeEscPosPrinter::BytesReceived() const {
  QMutexLocker lock(&FMutex);
  return FBytes;
}

int TFakeEscPosPrinter::UnknownBytes() const {
  QMutexLocker lock(&FMutex);
  return FUnknown;
}
