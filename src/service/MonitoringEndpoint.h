#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class QThread;
class QTimer;
class TActivityLog;
class TKitchenStatus;
class TSettingsStore;

inline constexpr const char* KMonitoringKey =
    "\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Monitoring";

// The address the endpoint listens on: a literal IPv4 or IPv6 address and a port, written
// "127.0.0.1:9464" or "[::1]:9464" (the port 9464 when left out). Host names are refused: a name
// may stand for several addresses, and the endpoint listens on exactly the one configured.
struct TListenAddress {
  static constexpr quint16 KDefaultPort = 9464;

  QHostAddress Address;
  // 0: a free port chosen by the system (tests).
  quint16 Port = KDefaultPort;

  static std::optional<TListenAddress> Parse(const QString& text, QString* error = nullptr);
  QString ToText() const;
};

// The endpoint's settings, values under the Monitoring key:
//   Listen                 the address to listen on; empty or missing: the environment's
//                          MARJOLA_MONITORING_LISTEN (the service unit sets it), else off;
//                          "off" switches it off whatever the environment says
//   FailingStationSeconds  how long a station may fail before /health answers 503 (120)
struct TMonitoringSettings {
  static constexpr int KDefaultFailingStationSeconds = 120;

  std::optional<TListenAddress> Listen;
  int FailingStationSeconds = KDefaultFailingStationSeconds;
  // What could not be used, for the log; empty when all was well.
  QStringList Problems;

  static TMonitoringSettings Read(const TSettingsStore& settings);
};

// The health and metrics endpoint: a small read-only HTTP server for monitoring systems.
//
//   GET /health   JSON: the service, the database connection, the last cycle, the queue and per
//                 station its printer and state; 200 while printing works, 503 when the service
//                 is stopped, the database is not connected, or a station has been failing for
//                 longer than FailingStationSeconds. While the service thread is held up (a
//                 printer that does not answer, a login, a search) "busy" says for how long and
//                 on what.
//   GET /metrics  the Prometheus text format
//
// Any other path answers 404, any other method 405. A request must arrive whole within a few
// seconds and stay below a few kilobytes, and only a few connections are served at once; beyond
// that, a new connection whose request comes whole within a moment is answered and closed, any
// other is dropped, so slow connections cannot keep scrapes out. Listens only on the configured
// address, never on others.
//
// The object lives on the service thread (it must be made there), which publishes the kitchen's
// status to it after every change and a few times a second, listening or not; the HTTP server runs
// on a thread of its own and answers from the last copy published, so a scrape is answered at once
// whatever the service thread is doing. Apply, Close and the destructor belong to the service
// thread; HealthJson and MetricsText may be called from any thread.
class TMonitoringEndpoint : public QObject {
  Q_OBJECT

 public:
  static constexpr int KMaxRequestBytes = 8 * 1024;
  static constexpr int KRequestTimeoutMs = 5000;
  static constexpr int KMaxConnections = 16;
  // How often the service thread publishes while it is free, and how long it may be silent
  // before /health calls it busy.
  static constexpr int KPublishIntervalMs = 200;
  static constexpr int KBusyAfterMs = 1000;

  TMonitoringEndpoint(const TKitchenStatus& status, TActivityLog& log, QObject* parent = nullptr);
  ~TMonitoringEndpoint() override;

  // Listens as the settings say (or stops listening when they say off), writing what it did or
  // why it could not to the log. Returns whether it listens now.
  bool Apply(const TMonitoringSettings& settings);
  void Close();
  bool IsListening() const;
  // The address and port it listens on (the port chosen when 0 was configured).
  QHostAddress ListenAddress() const;
  quint16 ListenPort() const;

  // A ticket went to a station's printer, and its wait has ended. Any thread.
  void TicketBegan(const QString& station);
  void TicketEnded(const QString& station);

  // Where the web console listens, and its HTTPS certificate's SHA-256 fingerprint, for /health
  // (and so for --status); empty lists while it does not. Any thread.
  void SetWebConsole(const QStringList& urls, const QString& fingerprint);

  // The documents it serves, from the status last published.
  QByteArray HealthJson(int* httpStatus = nullptr) const;
  QByteArray MetricsText() const;

  struct TShared;

 private:
  class THttpFront;

  // Service thread: copies the kitchen's status for the HTTP thread.
  void Publish();

  const TKitchenStatus& FStatus;
  TActivityLog& FLog;
  std::shared_ptr<TShared> FShared;
  QTimer* FPublishTimer = nullptr;
  QThread* FThread = nullptr;
  THttpFront* FFront = nullptr;
  QHostAddress FListenAddress;
  quint16 FListenPort = 0;
};
