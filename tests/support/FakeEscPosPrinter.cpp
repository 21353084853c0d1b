#include "support/FakeEscPosPrinter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <vector>

struct TFakeEscPosPrinter::TClient {
  int Socket = -1;
  QByteArray Pending;
  // The ticket being received: its raster rows and their width in bytes.
  QByteArray Rows;
  int WidthBytes = 0;
  int ImageBytes = 0;
};

TFakeEscPosPrinter::TFakeEscPosPrinter() = default;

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

void TFakeEscPosPrinter::Run() {
  std::vector<TClient> clients;
  while (!FStopping) {
    std::vector<pollfd> watched{{FWake, POLLIN, 0}, {FListener, POLLIN, 0}};
    for (const TClient& client : clients) watched.push_back({client.Socket, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[1].revents & POLLIN) {
      const int socket = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (socket >= 0) {
        clients.push_back({socket, {}, {}, 0, 0});
        QMutexLocker lock(&FMutex);
        ++FConnections;
      }
    }
    for (size_t i = 2; i < watched.size(); ++i) {
      if (!watched[i].revents) continue;
      TClient& client = clients[i - 2];
      char buffer[16384];
      const ssize_t got = ::recv(client.Socket, buffer, sizeof(buffer), 0);
      bool keep = got > 0;
      if (keep) {
        client.Pending.append(buffer, got);
        {
          QMutexLocker lock(&FMutex);
          FBytes += got;
        }
        keep = Process(client);
      }
      if (!keep) {
        ::close(client.Socket);
        client.Socket = -1;
      }
    }
    std::erase_if(clients, [](const TClient& client) { return client.Socket < 0; });
  }
  for (const TClient& client : clients) ::close(client.Socket);
}

QByteArray TFakeEscPosPrinter::StatusAnswer(char n) const {
  // Bits 1 and 4 are always set in a real-time status byte.
  constexpr char Fixed = 0x12, Offline = 0x08;
  char answer = Fixed;
  switch (FStatus) {
    case TStatus::Online:
      break;
    case TStatus::PaperEnd:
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

bool TFakeEscPosPrinter::Process(TClient& client) {
  QByteArray& data = client.Pending;
  const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(data.at(i)); };
  while (!data.isEmpty()) {
    const unsigned char first = byte(0);
    qsizetype used = 1;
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
      if (!answer.isEmpty()) ::send(client.Socket, answer.constData(), answer.size(), MSG_NOSIGNAL);
    } else if (first == 0x1b) {
      if (data.size() < 2) return true;
      if (byte(1) == '@') {
        used = 2;
        client.Rows.clear();
        client.WidthBytes = 0;
      } else if (byte(1) == 'd') {
        if (data.size() < 3) return true;
        used = 3;
        QMutexLocker lock(&FMutex);
        ++FFeeds;
      } else {
        QMutexLocker lock(&FMutex);
        ++FUnknown;
      }
    } else if (first == 0x1d && data.size() >= 2 && byte(1) == 'v') {
      if (data.size() < 8) return true;
      const int widthBytes = byte(4) | byte(5) << 8;
      const int rows = byte(6) | byte(7) << 8;
      const qsizetype length = qsizetype(widthBytes) * rows;
      int closeAfter;
      {
        QMutexLocker lock(&FMutex);
        closeAfter = FCloseAfterImageBytes;
      }
      const qsizetype available = qMin<qsizetype>(length, data.size() - 8);
      if (closeAfter >= 0 && client.ImageBytes + available >= closeAfter) {
        QMutexLocker lock(&FMutex);
        FCloseAfterImageBytes = -1;
        return false;
      }
      if (data.size() < 8 + length) return true;
      used = 8 + length;
      if (client.WidthBytes == 0) client.WidthBytes = widthBytes;
      client.Rows.append(data.mid(8, length));
      client.ImageBytes += static_cast<int>(length);
    } else if (first == 0x1d && data.size() >= 2 && byte(1) == 'V') {
      if (data.size() < 3) return true;
      const unsigned char mode = byte(2);
      used = mode >= 65 ? 4 : 3;
      if (data.size() < used) return true;
      QImage image;
      if (client.WidthBytes > 0) {
        const int height = static_cast<int>(client.Rows.size() / client.WidthBytes);
        image = QImage(client.WidthBytes * 8, height, QImage::Format_Mono);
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
      if (FStatusAfterTicket) {
        FStatus = *FStatusAfterTicket;
        FStatusAfterTicket.reset();
      }
    } else if (first == 0x0a) {
      QMutexLocker lock(&FMutex);
      ++FFeeds;
    } else {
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

void TFakeEscPosPrinter::SetStatusAfterTicket(std::optional<TStatus> status) {
  QMutexLocker lock(&FMutex);
  FStatusAfterTicket = status;
}

void TFakeEscPosPrinter::CloseAfterImageBytes(int bytes) {
  QMutexLocker lock(&FMutex);
  FCloseAfterImageBytes = bytes;
}

QList<QImage> TFakeEscPosPrinter::Tickets() const {
  QMutexLocker lock(&FMutex);
  return FTickets;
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

qint64 TFakeEscPosPrinter::BytesReceived() const {
  QMutexLocker lock(&FMutex);
  return FBytes;
}

int TFakeEscPosPrinter::UnknownBytes() const {
  QMutexLocker lock(&FMutex);
  return FUnknown;
}
