#pragma once

#include <QImage>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <atomic>
#include <optional>
#include <thread>

// An ESC/POS kitchen printer for tests, on a loopback address or on a device line that the test
// made (the far end of a pseudo-terminal, a FIFO): it answers the real-time status requests
// (DLE EOT 1 to 4) as configured, decodes the raster image commands (GS v 0) of each ticket into
// an image, decodes text-mode tickets line by line in the code page they select (with bold, size
// and colour), and counts feeds, cuts and rings of the bell. It can also keep silent, read
// slowly, pause, jam (stop reading), or close or reset the connection in the middle of a ticket.
// Its connections have a small kernel receive buffer, as a printer's network interface has, so
// the sender's kernel holds what the printer has not taken.
//
// It runs its own thread with plain sockets, so a test thread that blocks in a print call does
// not stop it. All members may be called from any thread.
class TFakeEscPosPrinter {
 public:
  enum class TStatus { Online, PaperEnd, CoverOpen, CutterError, NoAnswer };

  TFakeEscPosPrinter();
  ~TFakeEscPosPrinter();
  TFakeEscPosPrinter(const TFakeEscPosPrinter&) = delete;
  TFakeEscPosPrinter& operator=(const TFakeEscPosPrinter&) = delete;

  // Starts accepting on a loopback address; a free port when port is 0.
  bool Listen(const QString& address = QStringLiteral("127.0.0.1"), quint16 port = 0);
  // Reads what arrives on `fd` (not owned; kept open by the test) as the printer of a device
  // line; status requests are answered on it when `answers`.
  bool Serve(int fd, bool answers);
  QString Address() const { return FAddress; }
  quint16 Port() const { return FPort; }
  // "escpos://ADDRESS:PORT".
  QString Url() const;

  // What the status requests answer from now on.
  void SetStatus(TStatus status);
  // What the identity requests (GS I 66, 67, 68) answer: maker, model and serial number. Until
  // set they go unanswered, as on a printer that does not know them.
  void SetIdentity(const QString& maker, const QString& model, const QString& serial);
  // What they answer once the next ticket's cut has arrived (the printer ran out of paper or its
  // cover was opened while it printed); std::nullopt keeps the status.
  void SetStatusAfterTicket(std::optional<TStatus> status);
  // Closes the connection once this many bytes of image data of a ticket have arrived; negative
  // switches it off. Applies to one ticket.
  void CloseAfterImageBytes(int bytes);
  // A jammed printer: stops reading every connection once this many bytes of it have arrived,
  // and keeps it open unread, so what follows waits in the sender's kernel; negative switches it
  // off (for connections made from then on).
  void StopReadingAfter(qint64 bytes);
  // Resets every connection (an abortive close, RST) once this many bytes of it have arrived;
  // negative switches it off. Not for device lines.
  void ResetAfter(qint64 bytes);

  // Takes at most this many bytes a second from now on, like a printer whose head is slower than
  // the line (its receive buffer small, so the sender's data waits in the line); 0: as fast as
  // they come. A pause of `stallMs` after `stallAfterBytes` bytes of the next ticket models a
  // printer that stops in the middle of a ticket (cooling its head) and goes on.
  void SetBytesPerSecond(int bytesPerSecond);
  void StallOnce(qint64 stallAfterBytes, int stallMs);

  // One image per ticket that arrived in full (up to its cut), index 1 black.
  QList<QImage> Tickets() const;

  // A line of a text-mode ticket as printed: its characters decoded from the code page selected
  // at the time (visual order, as the head prints them), and the styles seen on it.
  struct TPrintedLine {
    QString Text;
    bool Red = false;
    bool Bold = false;
    bool DoubleHeight = false;
    bool DoubleWidth = false;
  };
  struct TTextTicket {
    QList<TPrintedLine> Lines;
    // The code table selected (ESC t n) when the ticket was cut.
    int CodeTable = 0;
    // Rings of the bell (ESC p) after its cut, before the next ticket.
    int Rings = 0;
  };
  // One per text ticket that arrived up to its cut.
  QList<TTextTicket> TextTickets() const;
  int CutCount() const;
  // Rings of the bell (ESC p) on any kind of ticket.
  int Rings() const;
  int FeedCount() const;
  int StatusRequests() const;
  int Connections() const;
  // Connections still open on this side, jammed ones included.
  int OpenConnections() const;
  qint64 BytesReceived() const;
  // Bytes that were no command this printer knows.
  int UnknownBytes() const;

 private:
  struct TClient;
  void Run();
  // Consumes the complete commands at the front of the client's buffer; false to close.
  bool Process(TClient& client);
  QByteArray StatusAnswer(char n) const;

  int FDeviceFd = -1;
  bool FDeviceAnswers = true;
  QString FAddress;
  quint16 FPort = 0;
  int FListener = -1;
  int FWake = -1;
  std::atomic<bool> FStopping{false};
  std::thread FThread;

  mutable QMutex FMutex;
  TStatus FStatus = TStatus::Online;
  QStringList FIdentity;
  std::optional<TStatus> FStatusAfterTicket;
  int FCloseAfterImageBytes = -1;
  qint64 FStopReadingAfter = -1;
  qint64 FResetAfter = -1;
  int FBytesPerSecond = 0;
  qint64 FStallAfterBytes = -1;
  int FStallMs = 0;
  QList<QImage> FTickets;
  QList<TTextTicket> FTextTickets;
  int FCuts = 0;
  int FRings = 0;
  int FFeeds = 0;
  int FStatusRequests = 0;
  int FConnections = 0;
  int FOpenConnections = 0;
  qint64 FBytes = 0;
  int FUnknown = 0;
};
