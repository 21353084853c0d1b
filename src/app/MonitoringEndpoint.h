#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QtHttpServer/QAbstractHttpServer>
#include <optional>

class ILogSink;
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
//                 longer than FailingStationSeconds
//   GET /metrics  the Prometheus text format
//
// Any other path answers 404, any other method 405. A request must arrive whole within a few
// seconds and stay below a few kilobytes, and only a few connections are served at once; a
// connection beyond those limits is dropped. Nothing here blocks: a slow client costs one socket
// for a few seconds and no time of the service thread.
//
// Listens only on the configured address, never on others. Lives on the service thread: the
// answers are built from the kitchen's status there, and while that thread is busy (waiting for
// a printer, a login or a search) requests wait.
class TMonitoringEndpoint : public QAbstractHttpServer {
  Q_OBJECT

 public:
  static constexpr int KMaxRequestBytes = 8 * 1024;
  static constexpr int KRequestTimeoutMs = 5000;
  static constexpr int KMaxConnections = 16;

  TMonitoringEndpoint(const TKitchenStatus& status, ILogSink& log, QObject* parent = nullptr);
  ~TMonitoringEndpoint() override;

  // Listens as the settings say (or stops listening when they say off), writing what it did or
  // why it could not to the log. Returns whether it listens now.
  bool Apply(const TMonitoringSettings& settings);
  void Close();
  bool IsListening() const;
  // The address and port it listens on (the port chosen when 0 was configured).
  QHostAddress ListenAddress() const;
  quint16 ListenPort() const;

  // The documents it serves, for the current status.
  QByteArray HealthJson(int* httpStatus = nullptr) const;
  QByteArray MetricsText() const;

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  class TGuardedServer;

  const TKitchenStatus& FStatus;
  ILogSink& FLog;
  int FFailingStationSeconds = TMonitoringSettings::KDefaultFailingStationSeconds;
  TGuardedServer* FServer = nullptr;
};
