#pragma once

#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include "service/MonitoringEndpoint.h"

class IClock;
class IPrintingService;
class QThread;
class TActivityLog;
class TKitchenStatus;
class TSettingsDocument;
class TSettingsStore;

inline constexpr const char* KWebConsoleKey =
    "\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Web Console";
inline constexpr const char* KWebConsoleUsersKey =
    "\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Web Console\\Users";

// The web console's settings, values under the Web Console key:
//   Listen           the addresses to listen on, separated by commas ("127.0.0.1:9465" when
//                    missing; the port 9465 when left out; "off" switches the console off).
//                    Loopback addresses speak HTTP, every other address HTTPS only.
//   Certificate      a PEM certificate for the HTTPS addresses (intermediates may follow it);
//                    missing: the service makes one at its first start and keeps it
//   CertificateKey   its PEM private key (missing: it follows the certificate in the same file)
// and under its Users key one value per person who may sign in, the name and the password's hash
// (WebPassword), which `--set-web-password` writes. The console is off until a user has one.
struct TWebConsoleSettings {
  static constexpr quint16 KDefaultPort = 9465;
  static constexpr const char* KDefaultUser = "admin";

  QList<TListenAddress> Listen;
  // The Listen value was written in the file (the console is wanted).
  bool ListenConfigured = false;
  QString CertificateFile;
  QString CertificateKeyFile;
  // Name -> stored hash; only values that are hashes.
  QMap<QString, QString> Users;
  // What could not be used, for the log.
  QStringList Problems;

  bool Enabled() const { return !Listen.isEmpty() && !Users.isEmpty(); }

  static TWebConsoleSettings Read(const TSettingsStore& settings);
  static TWebConsoleSettings FromDocument(const TSettingsDocument& document);
  // Letters, digits, ".", "_" and "-", up to 64 characters.
  static bool IsUserName(const QString& name);
};

// Stores the hash of `password` for `user` (an empty password removes the user). Never writes the
// password itself. Raises ERegistryError when the settings file cannot be written, EMarjolaError
// when the name cannot be a user's.
void SetWebPassword(TSettingsStore& settings, const QString& user, const QString& password);

// The web console: pages for a browser on the restaurant's network, served by the service
// beside its monitoring endpoint, from the same status the service publishes:
//
//   /          the kitchen at a glance, updated every few seconds without reloading: the service,
//              the database, the ledger, the queue, and every station with its printer, its state
//              and reason, the orders waiting and its last ticket; Test print per station
//   /history   the ledger's newest tickets with their states, Reprint per ticket and per order
//   /log       the day's log, newest first
//   /signin    the sign-in form; /signout ends the session
//   /api/...   what the pages read and ask for (JSON)
//
// Pages, script and styles are compiled into the program: nothing comes from the internet. Every
// name from the database reaches the page as text, never as markup, and the pages forbid inline
// script (Content-Security-Policy).
//
// Who may use it: a person signs in with a user's name and password (TWebSessions); every page
// and answer needs the session's cookie (HttpOnly, SameSite=Strict, Secure over HTTPS, expiring),
// and every request that changes something also the page's token. Failed sign-ins are slowed per
// address (TSignInThrottle); passwords are checked on a thread of their own. Reprints and test
// prints go to the service through its face, one after another with its cycles, as the window's
// and the control channel's do, and the log names who asked and from where.
//
// Served on a thread of its own at a lower priority than the service's, from copies the service
// publishes: a page never waits for the service thread, and no page traffic reaches the thread
// that serves /metrics. Bounded like the endpoint: requests must arrive within a few seconds and
// stay small, at most KMaxConnections are open (fewer when the process's descriptor limit is low,
// so that they never take the descriptors printing needs; a new connection takes the place of one
// that idles), and every answer has a bounded size.
//
// The object lives on the service thread (made there, as a member of the printing server); Apply,
// Close and the destructor belong to it.
class TWebConsole : public QObject {
  Q_OBJECT

 public:
  static constexpr int KMaxConnections = 256;
  // Descriptors left to everything else (printers, the database, the ledger, monitoring, commands)
  // when the limit is low.
  static constexpr int KReservedDescriptors = 384;
  static constexpr int KRequestTimeoutMs = 10000;
  static constexpr int KIdleTimeoutMs = 15000;
  static constexpr int KMaxRequestBytes = 16 * 1024;
  // Tickets the history shows, as the window's print history does.
  static constexpr int KHistoryRows = 200;
  // How long a wrong password's answer is held back, whatever the hash took.
  static constexpr int KFailedAnswerMs = 1000;

  struct TSources {
    TActivityLog& Log;
    TMonitoringEndpoint& Monitoring;
    const TKitchenStatus& Kitchen;
    const IClock& Clock;
  };

  explicit TWebConsole(const TSources& sources, QObject* parent = nullptr);
  ~TWebConsole() override;

  // The face reprints and test prints go through; without one (a server built alone in a test)
  // the console answers that they cannot be done here.
  void SetService(IPrintingService* service) { FService = service; }

  // Listens as the settings say, writing what it did or why it could not to the log; the users
  // are read again from `settingsFile` while it runs. The certificate the service makes is kept
  // in `stateFolder`. Returns whether it listens on any address.
  bool Apply(const TWebConsoleSettings& settings, const QString& settingsFile,
             const QString& stateFolder);
  void Close();

  struct TListener {
    QString Url;
    QHostAddress Address;
    quint16 Port = 0;
    bool Https = false;
  };
  QList<TListener> Listeners() const { return FListeners; }
  // The SHA-256 fingerprint of the HTTPS certificate; empty without HTTPS.
  QString Fingerprint() const { return FFingerprint; }

 private:
  class TFront;

  TSources FSources;
  IPrintingService* FService = nullptr;
  QThread* FThread = nullptr;
  TFront* FFront = nullptr;
  QList<TListener> FListeners;
  QString FFingerprint;
};
