/*
 * Serves the web console over HTTP and HTTPS on a thread of its own. TWebConsole, on the service
 * thread, reads the settings, finds a certificate and starts a TFront, which QAbstractHttpServer
 * feeds with requests. Each accepted socket gets a TConsoleConnection that enforces time and size
 * limits, and a TConnectionTable caps their number. handleRequest copies each request and Route
 * checks the method, the session and the page token before sending it to a page, a briefly cached
 * JSON read or an action for the printing service. Password checks run on a one-thread pool and
 * post results back to the front, and log lines are queued to the service thread.
 */
#include "service/WebConsole.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUrlQuery>
#include <QtHttpServer/QAbstractHttpServer>
#include <QtHttpServer/QHttpServerRequest>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>

#include "core/Clock.h"
#include "core/Errors.h"
#include "data/SettingsStore.h"
#include "engine/ActivityLog.h"
#include "service/KitchenStatus.h"
#include "service/PrintingService.h"
#include "service/WebCertificate.h"
#include "service/WebPassword.h"
#include "service/WebSessions.h"

// Qt's resource initialisation must be named outside any namespace.
static void InitWebConsoleResources() {
  // Registers the compiled-in ":/web/" files that the front's constructor reads.
  Q_INIT_RESOURCE(web);
}

namespace {

// The session cookie's name. Its value is the key FSessions looks sessions up by.
const QByteArray KCookieName = QByteArrayLiteral("marjola_console");
// The header the pages' scripts send the page token in. It is lower case because handleRequest
// compares lowered header names.
const QByteArray KTokenHeader = QByteArrayLiteral("x-console-token");

// Steady time, so session ages, throttles and caches do not move when the wall clock is set.
qint64 SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The calling thread's share of the processor below the service thread's: the console's threads
// yield to printing when the machine is busy. Needs no privilege (a thread may lower itself).
void LowerThisThread() {
  ::setpriority(PRIO_PROCESS, id_t(::gettid()), 5);
}

// A hash no password matches, for names nobody has: checking against it takes the time a real
// check takes. Never raises (it runs on the checks' thread).
const QString& UnknownUserHash() {
  // Made once, on first use. A function-local static is initialised thread-safely, so the password
  // thread and any other caller share one hash.
  static const QString hash = [] {
    try {
      // A random password nobody knows, so no typed password matches the hash.
      return WebPassword::Hash(QString::fromLatin1(WebPassword::RandomBytes(16).toHex()));
    } catch (const std::exception&) {
      // Whatever its password: a check against it never lets anybody in.
      return QStringLiteral(
          "pbkdf2-sha256$600000$bWFyam9sYS1uby11c2VyIQ==$Nrkowh3+lemqvOiRzG1OQqMQ/"
          "ZGquxL5VzvTPSKnG3w=");
    }
  }();
  return hash;
}

bool HasPort(const QString& item) {
  const QString text = item.trimmed();
  if (text.startsWith(QLatin1Char('['))) return text.contains(QLatin1String("]:"));
  return text.count(QLatin1Char(':')) == 1;
}

QJsonValue TimeValue(const QDateTime& time) {
  if (!time.isValid()) return QJsonValue();
  // Converted to a fixed offset so that the ISO text ends with the offset rather than reading as a
  // bare local time.
  return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

QByteArray JsonString(const QString& text) {
  // QJsonDocument escapes the text when it is written as the one-element array ["..."]. Cutting
  // off the brackets leaves the quoted, escaped string.
  const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
  return array.mid(1, array.size() - 2);
}

QString KindText(TTicketKind kind) {
  return kind == TTicketKind::Void ? QStringLiteral("Void") : QStringLiteral("Order");
}

// An address as people read it: an IPv4 client of a dual-stack socket without its IPv6 form.
QString AddressText(const QHostAddress& address) {
  bool mapped = false;
  const quint32 ipv4 = address.toIPv4Address(&mapped);
  return mapped ? QHostAddress(ipv4).toString() : address.toString();
}

// Only the statuses this file sends have a phrase; any other reads "Error".
const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// An answer before it is written.
struct TAnswer {
  // Status 304 makes Send leave out the body and the content type.
  int Status = 200;
  QByteArray ContentType = QByteArrayLiteral("text/plain; charset=utf-8");
  QByteArray Body;
  QList<QPair<QByteArray, QByteArray>> Headers;
  // Assets: kept by the browser and asked again with their tag.
  bool Revalidate = false;
};

TAnswer Json(int status, const QJsonObject& object) {
  return {status,
          QByteArrayLiteral("application/json"),
          QJsonDocument(object).toJson(QJsonDocument::Compact),
          {},
          false};
}

TAnswer JsonError(int status, const QString& message) {
  return Json(status, {{QStringLiteral("error"), message}});
}

TAnswer Redirect(const QByteArray& location) {
  // 303 makes the browser follow with a GET, so reloading the next page does not post the form
  // again.
  TAnswer answer{
      303, QByteArrayLiteral("text/plain; charset=utf-8"), "See " + location + '\n', {}, false};
  answer.Headers.append({QByteArrayLiteral("Location"), location});
  return answer;
}

// What the console needs of a request, copied while the HTTP server still holds it.
struct TRequest {
  QHttpServerRequest::Method Method = QHttpServerRequest::Method::Unknown;
  QString Path;
  QUrlQuery Query;
  QByteArray Body;
  QHostAddress Remote;
  bool Https = false;
  QByteArray Cookie;
  QByteArray ContentType;
  QByteArray Token;
  QByteArray Origin;
  QByteArray Host;
  QByteArray IfNoneMatch;
  // True when the client sent "Connection: close". Send then adds the same header and shuts the
  // connection after the answer.
  bool Close = false;

  bool IsGet() const { return Method == QHttpServerRequest::Method::Get; }
  bool IsPost() const { return Method == QHttpServerRequest::Method::Post; }
  // The cookie of the session, if the request carries one.
  QByteArray SessionKey() const {
    for (const QByteArray& part : Cookie.split(';')) {
      const QByteArray pair = part.trimmed();
      // Matches "name=" at the start of each part, so a cookie whose name only ends in the
      // console's name is not taken.
      if (pair.startsWith(KCookieName + '=')) return pair.mid(KCookieName.size() + 1);
    }
    return {};
  }
  bool HasContentType(const char* type) const {
    // Compares only the media type, lower-cased, without its parameters: "Application/JSON;
    // charset=utf-8" matches "application/json".
    return ContentType.split(';').value(0).trimmed().toLower() == type;
  }
};

// A form's fields (application/x-www-form-urlencoded): "+" is a blank there.
QUrlQuery FormFields(const QByteArray& body) {
  QByteArray text = body;
  // Turned into blanks before QUrlQuery decodes, as QUrlQuery leaves "+" as it is. A literal plus
  // arrives as %2B and survives.
  text.replace('+', ' ');
  return QUrlQuery(QString::fromUtf8(text));
}

QString FormValue(const QUrlQuery& form, const QString& name) {
  // FullyDecoded turns every %XX sequence into its character.
  return form.queryItemValue(name, QUrl::FullyDecoded);
}

// A ticket's or an order's number from a JSON value: a positive integer, as a number or a text.
qint64 PositiveKey(const QJsonValue& value) {
  if (value.isDouble()) {
    const double number = value.toDouble();
    // 9007199254740991 is 2^53-1, the largest integer a double holds exactly. Fractions, zero,
    // negatives and larger numbers give 0.
    if (number >= 1 && number <= 9007199254740991.0 && number == double(qint64(number)))
      return qint64(number);
    return 0;
  }
  bool ok = false;
  const qint64 key = value.toString().toLongLong(&ok);
  // A text that is not a whole number, or is zero or below, gives 0, which callers take as no key.
  return ok && key > 0 ? key : 0;
}

}  // namespace

TWebConsoleSettings TWebConsoleSettings::Read(const TSettingsStore& settings) {
  // Load answers nothing when the file cannot be read. The console then has no addresses and this
  // one problem.
  if (const std::optional<TSettingsDocument> document = settings.Load())
    return FromDocument(*document);
  TWebConsoleSettings unreadable;
  unreadable.Problems << QStringLiteral(
                             "Web console not started: the settings file %1 cannot be read")
                             .arg(settings.FilePath());
  return unreadable;
}

bool TWebConsoleSettings::IsUserName(const QString& name) {
  // Up to 64 letters, digits, ".", "_" or "-". isLetterOrNumber accepts letters of any script, so
  // "Zoë" passes.
  if (name.isEmpty() || name.size() > 64) return false;
  return std::all_of(name.cbegin(), name.cend(), [](QChar c) {
    return c.isLetterOrNumber() || c == QLatin1Char('.') || c == QLatin1Char('_') ||
           c == QLatin1Char('-');
  });
}

TWebConsoleSettings TWebConsoleSettings::FromDocument(const TSettingsDocument& document) {
  TWebConsoleSettings result;
  const QString key = QString::fromLatin1(KWebConsoleKey);
  const auto value = [&](const char* name) {
    // Missing values read as empty, and blanks around a value are dropped.
    return document.Value(key, QLatin1String(name)).value_or(QString()).trimmed();
  };
  const QString listen = value("Listen");
  result.ListenConfigured = !listen.isEmpty();
  result.CertificateFile = value("Certificate");
  result.CertificateKeyFile = value("CertificateKey");
  const QString addresses =
      listen.isEmpty() ? QStringLiteral("127.0.0.1:%1").arg(KDefaultPort) : listen;
  // "off", in any case, leaves Listen empty, and Apply then starts nothing.
  if (addresses.compare(QLatin1String("off"), Qt::CaseInsensitive) != 0) {
    for (const QString& item : addresses.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
      QString error;
      std::optional<TListenAddress> address = TListenAddress::Parse(item, &error);
      if (!address) {
        result.Problems << QStringLiteral(
                               "Web console: the address \"%1\" cannot be listened on: %2")
                               .arg(item.trimmed(), error);
        continue;
      }
      // Whatever port Parse gave an item without one is replaced by KDefaultPort.
      if (!HasPort(item)) address->Port = KDefaultPort;
      const bool twice = std::any_of(result.Listen.cbegin(), result.Listen.cend(),
                                     [&](const TListenAddress& other) {
                                       return other.Address == address->Address &&
                                              other.Port == address->Port && other.Port != 0;
                                     });
      // Repeats are dropped, except with port 0, where each listener gets a port of its own from
      // the system.
      if (!twice) result.Listen << *address;
    }
  }
  const QString users = QString::fromLatin1(KWebConsoleUsersKey);
  // Each value under the users key pairs a name with its password hash.
  for (const QString& name : document.ValueNames(users)) {
    const QString hash = document.Value(users, name).value_or(QString()).trimmed();
    // An empty value is a user whose password was taken away.
    if (hash.isEmpty()) continue;
    // The name is checked before the hash, so a bad name is reported once, whatever its value.
    if (!IsUserName(name)) {
      result.Problems << QStringLiteral(
                             "Web console: \"%1\" cannot be a user's name (letters, digits, \".\", "
                             "\"_\" and \"-\" only); nobody signs in with it")
                             .arg(name);
      continue;
    }
    if (!WebPassword::IsHash(hash)) {
      result.Problems << QStringLiteral(
                             "Web console: the user %1 has no usable password hash, so nobody "
                             "signs in as %1 (a password is never taken as written there: set it "
                             "with marjola-printing-server --set-web-password --web-user %1)")
                             .arg(name);
      continue;
    }
    // Users maps the exact name to its hash. Sign-in matches names without regard to case, through
    // UserNamed.
    result.Users.insert(name, hash);
  }
  return result;
}

void SetWebPassword(TSettingsStore& settings, const QString& user, const QString& password) {
  // An invalid name raises before the settings are touched, so nothing is written.
  if (!TWebConsoleSettings::IsUserName(user)) {
    throw EMarjolaError(
        QStringLiteral("\"%1\" cannot be a user's name: use letters, digits, \".\", \"_\" and "
                       "\"-\", up to 64 characters")
            .arg(user));
  }
  // An empty password stores an empty value, which FromDocument skips, so that user can no longer
  // sign in.
  const QString hash = password.isEmpty() ? QString() : WebPassword::Hash(password);
  // A running front rereads the users within a second of its next request and then ends the
  // sessions whose hash changed.
  settings.Update([&](TSettingsDocument& document) {
    document.SetValue(QString::fromLatin1(KWebConsoleUsersKey), user, hash);
  });
}

namespace {

class TConsoleConnection;

// The console's open connections, for its limit: a new connection takes the place of one that
// idles between requests, else of the one that has taken longest to send its request.
class TConnectionTable {
 public:
  // Every TConsoleConnection adds itself here when made and removes itself on Drop or destruction.
  QList<TConsoleConnection*> Open;
  bool MakeRoom();
};

// Watches one connection: its request must arrive whole within the time-out and stay below the
// size limit, an answer must be written within a minute of the request, and a connection idle
// between requests is closed after a while. Lives as the socket's child.
class TConsoleConnection final : public QObject {
 public:
  // The object name by which ConnectionOf finds this among the socket's children.
  static inline const QString KName = QStringLiteral("webConsoleConnection");
  // Reading: a request is arriving. Working: it was handed to the console. Idle: answered and
  // waiting for the next request.
  enum class TState { Reading, Working, Idle };
  static constexpr int KWorkingTimeoutMs = 60000;

  TConsoleConnection(QTcpSocket* socket, TConnectionTable& table, bool https)
      : QObject(socket), FSocket(socket), FTable(table), FHttps(https) {
    setObjectName(KName);
    FTable.Open.append(this);
    FSince = SteadyMs();
    FDeadline.setSingleShot(true);
    // One timer serves each state's deadline, and whichever state it fires in, the connection is
    // dropped.
    connect(&FDeadline, &QTimer::timeout, this, [this] { Drop(); });
    FDeadline.start(TWebConsole::KRequestTimeoutMs);
    // Connected before the HTTP server takes the socket, so this runs before it reads.
    connect(socket, &QTcpSocket::readyRead, this, [this] {
      // The first bytes of the next request restart the request deadline. Within one request the
      // deadline is not extended.
      if (FState == TState::Idle) {
        FState = TState::Reading;
        FSince = SteadyMs();
        FDeadline.start(TWebConsole::KRequestTimeoutMs);
      }
      // Adds what is buffered at each readyRead, before the HTTP server reads it. Passing
      // KMaxRequestBytes within one request drops the connection.
      FReceived += FSocket->bytesAvailable();
      if (FReceived > TWebConsole::KMaxRequestBytes) Drop();
    });
  }
  // Removes itself again in case Drop did not run; removeOne does nothing when the pointer is
  // already gone.
  ~TConsoleConnection() override { FTable.Open.removeOne(this); }

  TState State() const { return FState; }
  qint64 Since() const { return FSince; }
  bool Https() const { return FHttps; }

  void Working() {
    // Clearing the count applies the size limit to each request on a kept-alive connection. The
    // console then has a minute to answer.
    FState = TState::Working;
    FReceived = 0;
    FDeadline.start(KWorkingTimeoutMs);
  }
  void Answered(bool close) {
    FState = TState::Idle;
    FSince = SteadyMs();
    if (close) {
      // Two seconds for the answer to drain before the timer aborts the socket.
      FDeadline.start(2000);
      FSocket->disconnectFromHost();
      return;
    }
    // A kept-alive connection with no further request is dropped after KIdleTimeoutMs.
    FDeadline.start(TWebConsole::KIdleTimeoutMs);
  }
  void Drop() {
    FDeadline.stop();
    FTable.Open.removeOne(this);
    // Not deleted here: the HTTP server may be reading from it further up the stack.
    FSocket->abort();
    // deleteLater also deletes this object, which is the socket's child.
    FSocket->deleteLater();
  }

 private:
  QTcpSocket* FSocket;
  TConnectionTable& FTable;
  bool FHttps;
  TState FState = TState::Reading;
  qint64 FSince = 0;
  qint64 FReceived = 0;
  QTimer FDeadline;
};

TConsoleConnection* ConnectionOf(QTcpSocket* socket) {
  // Null when the socket has no TConsoleConnection child.
  return dynamic_cast<TConsoleConnection*>(
      socket->findChild<QObject*>(TConsoleConnection::KName, Qt::FindDirectChildrenOnly));
}

// Picks the idle connection that has idled longest, or failing one, the reading connection that
// began longest ago. Working connections are never picked, so when all are working the new
// connection is refused.
bool TConnectionTable::MakeRoom() {
  TConsoleConnection* victim = nullptr;
  for (const TConsoleConnection::TState state :
       {TConsoleConnection::TState::Idle, TConsoleConnection::TState::Reading}) {
    for (TConsoleConnection* connection : std::as_const(Open)) {
      if (connection->State() == state && (!victim || connection->Since() < victim->Since()))
        victim = connection;
    }
    if (victim) break;
  }
  if (!victim) return false;
  victim->Drop();
  return true;
}

}  // namespace

// The HTTP server on the console's own thread.
class TWebConsole::TFront final : public QAbstractHttpServer {
 public:
  struct TConfig {
    QString SettingsFile;
    QString LogFolder;
    // May be null; history and actions then answer 503.
    IPrintingService* Service = nullptr;
    TMonitoringEndpoint* Monitoring = nullptr;
    const TKitchenStatus* Kitchen = nullptr;
    const IClock* Clock = nullptr;
    // Writes a line to the activity log, on the service thread.
    std::function<void(const QString&)> WriteLog;
  };

  explicit TFront(TConfig config);
  ~TFront() override;

  // On the front's thread.
  bool Listen(const TListenAddress& address, const QSslConfiguration* tls, QString* error,
              TListener* listener);
  void Stop();

  // A connection a listener took: the socket to hand to the HTTP server, or null when it was
  // refused or closed here.
  QTcpSocket* Accept(int fd, QTcpServer& server, const QSslConfiguration* tls, const QString& url);

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest&, QTcpSocket* socket) override {
    // Never reached: handleRequest answers every request.
    Send(socket, {404, "text/plain; charset=utf-8", "Not found\n", {}, false}, true);
  }

 private:
  struct TAsset {
    QByteArray Bytes;
    QByteArray Type;
    QByteArray Tag;
  };
  // An asked reprint or test print, listed for the session that asked. State goes from "waiting"
  // to "printed" or "failed" in Finish.
  struct TAction {
    qint64 Id = 0;
    // The session's key, so that each session sees only its own actions.
    QByteArray Session;
    QString RequestId;
    QString Kind;
    QString Station;
    QString What;
    QString State = QStringLiteral("waiting");
    QString Message;
    QStringList Details;
    QDateTime AskedAt;
  };
  // A page waiting for the history read. The QPointer turns null if the socket goes meanwhile, and
  // Send then does nothing.
  struct TWaiting {
    QPointer<QTcpSocket> Socket;
    bool Close = false;
  };

  void Route(const TRequest& request, QTcpSocket* socket);
  void Send(QTcpSocket* socket, const TAnswer& answer, bool close);
  void Answer(QTcpSocket* socket, const TRequest& request, const TAnswer& answer) {
    Send(socket, answer, request.Close);
  }
  TAnswer Asset(const TRequest& request);
  TAnswer SignInPage(int status, const QString& message, const QString& name) const;
  TAnswer Page(const QString& name, const TWebSessions::TSession& session) const;

  void SignIn(const TRequest& request, QTcpSocket* socket);
  void FinishSignIn(const TRequest& request, QPointer<QTcpSocket> socket, const QString& user,
                    const QString& hash, bool correct, qint64 beganMs);
  void SignOut(const TRequest& request, QTcpSocket* socket, const TWebSessions::TSession& session);
  TAnswer Kitchen(const TWebSessions::TSession& session);
  void History(const TRequest& request, QTcpSocket* socket);
  TAnswer LogLines();
  TAnswer Actions(const TWebSessions::TSession& session) const;
  void Ask(const TRequest& request, QTcpSocket* socket, const TWebSessions::TSession& session);
  void Finish(qint64 actionId, bool printed, const QString& message, const QStringList& details);

  // Reads the users again (at most once a second unless `now`), ending the sessions of users
  // whose password changed or who are gone.
  void RefreshUsers(bool now);
  // The user a typed name stands for (names match without regard to case), or an empty name.
  std::pair<QString, QString> UserNamed(const QString& name) const;
  void WriteLog(const QString& line) const {
    if (FConfig.WriteLog) FConfig.WriteLog(line);
  }
  void LogFailedSignIn(const QString& name, const QHostAddress& address, qint64 waitMs);
  QJsonObject ActionJson(const TAction& action) const;
  QString Who(const TWebSessions::TSession& session, const QHostAddress& address) const {
    return QStringLiteral("%1 from %2 (session %3)")
        .arg(session.User, AddressText(address), session.Id.left(8));
  }

  TConfig FConfig;
  TSettingsStore FSettings;
  QMap<QString, QString> FUsers;
  // Starts far in the past so that the first request reads the users. The other -1000000 stamps
  // below do the same for their caches.
  qint64 FUsersReadMs = -1000000;
  TWebSessions FSessions;
  TSignInThrottle FThrottle;
  // Addresses whose sign-in is being checked, and the one thread that checks passwords.
  QSet<QString> FSigningIn;
  QThreadPool FPasswordChecks;
  // At most this many sign-ins, each from a different address, wait for the password thread at
  // once.
  static constexpr int KMaxSignInsChecked = 4;
  // Failed sign-ins written to the log in the current minute, and those only counted.
  static constexpr int KFailuresLoggedPerMinute = 10;
  int FFailuresLogged = 0;
  int FFailuresCounted = 0;
  QTimer FFailureMinute;

  QMap<QString, TAsset> FAssets;
  QList<QTcpServer*> FServers;
  TConnectionTable FConnections;
  // Lowered by the constructor to fit the process's descriptor limit.
  int FMaxConnections = KMaxConnections;
  // Plain-HTTP refusals still open on HTTPS addresses. From 16 on, further ones are closed without
  // an answer.
  int FRefusing = 0;

  // What the pages read, kept a moment so that many pages cost the service no more.
  QByteArray FKitchenJson;
  QString FLedgerProblem;
  qint64 FKitchenAtMs = -1000000;
  QByteArray FHistoryJson;
  // Maps a history row's id to its description, used to name reprints of entries.
  QMap<qint64, QString> FHistoryWhat;
  qint64 FHistoryAtMs = -1000000;
  // True while a history read is with the service. Requests that come meanwhile join
  // FHistoryWaiting.
  bool FHistoryReading = false;
  QList<TWaiting> FHistoryWaiting;
  QByteArray FLogJson;
  // The path, size and modification time of the log file last read. A change causes a new read.
  QString FLogIdentity;
  qint64 FLogReadMs = 0;

  QList<TAction> FActions;
  // Ids count up from 1 and are not reused within one front.
  qint64 FNextAction = 1;
  // Done actions beyond this many are removed oldest first, and waiting ones are always kept.
  static constexpr int KKeptActions = 200;
  static constexpr int KMaxWaitingPerSession = 4;
  static constexpr int KMaxWaiting = 16;
};

namespace {

// Hands the console's front each connection a listener takes.
class TConsoleServer final : public QTcpServer {
 public:
  using TAccept = std::function<QTcpSocket*(int, QTcpServer&)>;
  // QTcpServer stops accepting after acceptError. resumeAccepting starts it again 100 ms later,
  // and a further error just pauses it once more.
  explicit TConsoleServer(TAccept accept) : FAccept(std::move(accept)) {
    // The descriptors may run out for a moment: accepting pauses then, and must resume.
    connect(this, &QTcpServer::acceptError, this,
            [this] { QTimer::singleShot(100, this, [this] { resumeAccepting(); }); });
  }

 protected:
  void incomingConnection(qintptr descriptor) override {
    // A null socket means Accept closed the descriptor or answered it itself, and nothing reaches
    // the HTTP server.
    if (QTcpSocket* socket = FAccept(int(descriptor), *this)) addPendingConnection(socket);
  }

 private:
  TAccept FAccept;
};

}  // namespace

TWebConsole::TFront::TFront(TConfig config)
    : FConfig(std::move(config)), FSettings(FConfig.SettingsFile) {
  // The resources must be registered before the QFile reads below.
  InitWebConsoleResources();
  const QList<std::pair<const char*, const char*>> assets = {
      {"kitchen.html", "text/html; charset=utf-8"},
      {"history.html", "text/html; charset=utf-8"},
      {"log.html", "text/html; charset=utf-8"},
      {"signin.html", "text/html; charset=utf-8"},
      {"console.css", "text/css; charset=utf-8"},
      {"console.js", "text/javascript; charset=utf-8"},
      {"icon.svg", "image/svg+xml"}};
  for (const auto& [name, type] : assets) {
    QFile file(QStringLiteral(":/web/") + QLatin1String(name));
    // A missing resource is skipped. Its requests then get 404 as an asset, or an empty page as
    // HTML.
    if (!file.open(QIODevice::ReadOnly)) continue;
    TAsset asset;
    asset.Bytes = file.readAll();
    asset.Type = type;
    // The ETag is the first 16 hex digits of the file's SHA-256, in quotes, so it changes whenever
    // the built-in file does.
    asset.Tag = '"' +
                QCryptographicHash::hash(asset.Bytes, QCryptographicHash::Sha256).toHex().left(16) +
                '"';
    FAssets.insert(QLatin1String(name), asset);
  }
  // However low the process's descriptor limit, a flood of pages leaves printing its own.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // A limit of 1024 descriptors gives 1024 - KReservedDescriptors connections, kept between 16
    // and KMaxConnections.
    FMaxConnections =
        int(std::clamp<qint64>(qint64(limit.rlim_cur) - KReservedDescriptors, 16, KMaxConnections));
  }
  // One thread, so password checks run one after another and a burst of sign-ins takes one core.
  FPasswordChecks.setMaxThreadCount(1);
  // The hash unknown names are checked against is made before the first sign-in, so that the
  // first one with an unknown name takes no longer than any other.
  FPasswordChecks.start([] {
    LowerThisThread();
    UnknownUserHash();
  });
  // The idle thread ends after 30 s and is made again by the next start.
  FPasswordChecks.setExpiryTimeout(30000);
  FFailureMinute.setSingleShot(true);
  FFailureMinute.setInterval(60000);
  // Runs a minute after the first failure of a burst: it logs the failures that were only counted,
  // then clears both counts.
  QObject::connect(&FFailureMinute, &QTimer::timeout, this, [this] {
    if (FFailuresCounted > 0) {
      WriteLog(QStringLiteral("Web console: %1 more sign-ins failed in the last minute")
                   .arg(QString::number(FFailuresCounted)));
    }
    FFailuresLogged = 0;
    FFailuresCounted = 0;
  });
}

TWebConsole::TFront::~TFront() {
  // A check under way posts its answer to this object; it must not outlive it.
  FPasswordChecks.clear();
  FPasswordChecks.waitForDone();
  // Deleting the servers also deletes the sockets accepted as their children.
  Stop();
}

bool TWebConsole::TFront::Listen(const TListenAddress& address, const QSslConfiguration* tls,
                                 QString* error, TListener* listener) {
  // Lowers the front's thread on its first Listen; a thread_local static is set up once per
  // thread.
  static thread_local const bool lowered = (LowerThisThread(), true);
  Q_UNUSED(lowered);
  // The URL is known once the port is.
  auto url = std::make_shared<QString>();
  // The accept callback keeps its own copy of the TLS configuration and shares `url`, which is set
  // only after listen gives the port.
  auto server = std::make_unique<TConsoleServer>(
      [this, tls = tls ? std::make_shared<QSslConfiguration>(*tls) : nullptr, url](
          int fd, QTcpServer& from) { return Accept(fd, from, tls.get(), *url); });
  // Port 0 lets the system choose, and the chosen port is read back below.
  if (!server->listen(address.Address, address.Port)) {
    *error = server->errorString();
    return false;
  }
  if (tls) {
    // The system hands a connection over once its first bytes are there, so a request in plain
    // HTTP is told from a TLS handshake at once.
    const int deferSeconds = 1;
    ::setsockopt(int(server->socketDescriptor()), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds,
                 sizeof deferSeconds);
  }
  // `bound` keeps the configured address with the real port, for the URL.
  TListenAddress bound = address;
  bound.Port = server->serverPort();
  listener->Address = server->serverAddress();
  listener->Port = server->serverPort();
  listener->Https = tls != nullptr;
  listener->Url = QStringLiteral("%1://%2/")
                      .arg(tls ? QStringLiteral("https") : QStringLiteral("http"), bound.ToText());
  *url = listener->Url;
  QTcpServer* raw = server.release();
  FServers << raw;
  // Takes the server as its child.
  bind(raw);
  return true;
}

void TWebConsole::TFront::Stop() {
  // Deleting a server closes its socket and, with it, the connections made as its children.
  qDeleteAll(FServers);
  FServers.clear();
}

QTcpSocket* TWebConsole::TFront::Accept(int fd, QTcpServer& server, const QSslConfiguration* tls,
                                        const QString& url) {
  if (tls) {
    // A TLS connection begins with a handshake record (22); anything else is refused here, and a
    // request in plain HTTP is told where the console is, without a byte of it being served.
    unsigned char first = 0;
    // MSG_PEEK leaves the byte for the TLS handshake. MSG_DONTWAIT keeps this from blocking when
    // nothing has arrived yet; `peeked` is then not 1 and the connection goes on as TLS.
    const ssize_t peeked = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 1 && first != 22) {
      // Only an alphabetic first byte, as in "GET" or "POST", gets the readable refusal, and at
      // most 16 at once. Anything else is closed without a word.
      if (FRefusing >= 16 || !std::isalpha(first)) {
        ::close(fd);
        return nullptr;
      }
      auto* plain = new QTcpSocket(&server);
      if (!plain->setSocketDescriptor(fd)) {
        delete plain;
        ::close(fd);
        return nullptr;
      }
      ++FRefusing;
      // Counts down when the socket is deleted, by whichever of the paths below comes first.
      QObject::connect(plain, &QObject::destroyed, this, [this] { --FRefusing; });
      // Reads and discards what the client sends, so its data does not pile up.
      QObject::connect(plain, &QTcpSocket::readyRead, plain, [plain] { plain->readAll(); });
      QObject::connect(plain, &QTcpSocket::disconnected, plain, &QObject::deleteLater);
      // Ends the refusal after two seconds, whether or not the client has closed.
      QTimer::singleShot(2000, plain, [plain] {
        plain->abort();
        plain->deleteLater();
      });
      const QByteArray body =
          QStringLiteral(
              "This console speaks HTTPS only on this address; nothing is served over plain "
              "HTTP here. Open %1\n")
              .arg(url)
              .toUtf8();
      plain->readAll();
      plain->write(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\nCache-Control: no-store\r\nContent-Length: " +
          QByteArray::number(body.size()) + "\r\n\r\n" + body);
      plain->disconnectFromHost();
      // Null: this socket is never handed to the HTTP server.
      return nullptr;
    }
  }
  // At the limit, a new connection takes an old one's place, or is closed when every open one is
  // working.
  if (FConnections.Open.size() >= FMaxConnections && !FConnections.MakeRoom()) {
    ::close(fd);
    return nullptr;
  }
  QTcpSocket* socket = nullptr;
  if (tls) {
    auto* secure = new QSslSocket(&server);
    if (!secure->setSocketDescriptor(fd)) {
      delete secure;
      ::close(fd);
      return nullptr;
    }
    // The certificate, key, chain and protocol floor set up by Apply.
    secure->setSslConfiguration(*tls);
    // A handshake that fails (a client that refuses the certificate) ends the connection.
    QObject::connect(secure, &QAbstractSocket::errorOccurred, secure,
                     [secure](QAbstractSocket::SocketError error) {
                       if (error == QAbstractSocket::SslHandshakeFailedError ||
                           error == QAbstractSocket::SslInternalError) {
                         secure->abort();
                         secure->deleteLater();
                       }
                     });
    // The handshake runs as the socket is read, and the HTTP server sees only decrypted bytes.
    secure->startServerEncryption();
    socket = secure;
  } else {
    socket = new QTcpSocket(&server);
    if (!socket->setSocketDescriptor(fd)) {
      delete socket;
      ::close(fd);
      return nullptr;
    }
  }
  // Owned by the socket; it registers itself in FConnections.
  new TConsoleConnection(socket, FConnections, tls != nullptr);
  return socket;
}

void TWebConsole::TFront::Send(QTcpSocket* socket, const TAnswer& answer, bool close) {
  // A client that left, or a null QPointer, gets nothing, and the answer is dropped.
  if (!socket || socket->state() != QAbstractSocket::ConnectedState) return;
  QByteArray out =
      "HTTP/1.1 " + QByteArray::number(answer.Status) + ' ' + ReasonPhrase(answer.Status) + "\r\n";
  const auto header = [&out](const QByteArray& name, const QByteArray& value) {
    out += name + ": " + value + "\r\n";
  };
  // A 304 carries no body and no type, and announces length 0.
  if (answer.Status != 304) header("Content-Type", answer.ContentType);
  header("Content-Length", QByteArray::number(answer.Status == 304 ? 0 : answer.Body.size()));
  // Assets may be kept and revalidated by their ETag; pages and data are never stored.
  header("Cache-Control", answer.Revalidate ? "no-cache" : "no-store");
  // The pages run only the console's own script and styles, and no other site may frame them.
  header("Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
         "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  header("X-Content-Type-Options", "nosniff");
  header("X-Frame-Options", "DENY");
  header("Referrer-Policy", "no-referrer");
  for (const auto& [name, value] : answer.Headers) header(name, value);
  // Without this header the connection stays open for the next request.
  if (close) header("Connection", "close");
  out += "\r\n";
  if (answer.Status != 304) out += answer.Body;
  socket->write(out);
  // Moves the connection to idle or closing. A socket without one is closed only when asked.
  if (auto* connection = ConnectionOf(socket)) {
    connection->Answered(close);
  } else if (close) {
    socket->disconnectFromHost();
  }
}

bool TWebConsole::TFront::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  // May be null: the request then has no deadlines and Https reads false.
  TConsoleConnection* connection = ConnectionOf(socket);
  if (connection) connection->Working();
  // Everything needed is copied now, as the request object is gone once handleRequest returns,
  // while sign-in and history answer later.
  TRequest copy;
  copy.Method = request.method();
  copy.Path = request.url().path();
  copy.Query = request.query();
  copy.Body = request.body();
  copy.Remote = request.remoteAddress();
  copy.Https = connection && connection->Https();
  for (const auto& [name, value] : request.headers()) {
    const QByteArray lower = name.toLower();
    if (lower == "cookie") {
      // Several Cookie headers are joined with "; ", as one header would have been.
      copy.Cookie += (copy.Cookie.isEmpty() ? "" : "; ") + value;
    } else if (lower == "content-type") {
      copy.ContentType = value;
    } else if (lower == KTokenHeader) {
      copy.Token = value.trimmed();
    } else if (lower == "origin") {
      copy.Origin = value.trimmed();
    } else if (lower == "host") {
      copy.Host = value.trimmed();
    } else if (lower == "if-none-match") {
      copy.IfNoneMatch = value.trimmed();
    } else if (lower == "connection") {
      // Any "close" in the Connection header asks for the connection to end after the answer.
      copy.Close = value.toLower().contains("close");
    }
  }
  Route(copy, socket);
  // True tells the HTTP server the request was handled, so missingHandler is never used.
  return true;
}

void TWebConsole::TFront::Route(const TRequest& request, QTcpSocket* socket) {
  const QString& path = request.Path;
  const auto methodNotAllowed = [&](const QByteArray& allowed) {
    TAnswer answer{405, "text/plain; charset=utf-8", "Method not allowed\n", {}, false};
    answer.Headers.append({"Allow", allowed});
    Answer(socket, request, answer);
  };
  // Assets need no session, since the sign-in page uses them too.
  if (path.startsWith(QLatin1String("/assets/"))) {
    if (!request.IsGet()) return methodNotAllowed("GET");
    return Answer(socket, request, Asset(request));
  }
  if (path == QLatin1String("/signin")) {
    // The sign-in form itself is public, and its POST goes to SignIn.
    if (request.IsGet()) return Answer(socket, request, SignInPage(200, QString(), QString()));
    if (request.IsPost()) return SignIn(request, socket);
    return methodNotAllowed("GET, POST");
  }
  static const QStringList pages{QStringLiteral("/"), QStringLiteral("/history"),
                                 QStringLiteral("/log")};
  static const QStringList reads{QStringLiteral("/api/kitchen"), QStringLiteral("/api/history"),
                                 QStringLiteral("/api/log"), QStringLiteral("/api/actions")};
  static const QStringList changes{QStringLiteral("/signout"), QStringLiteral("/api/reprint"),
                                   QStringLiteral("/api/test-print")};
  const bool page = pages.contains(path);
  const bool read = reads.contains(path);
  const bool change = changes.contains(path);
  // Unknown paths answer 404 without a session check.
  if (!page && !read && !change) {
    return Answer(socket, request, {404, "text/plain; charset=utf-8", "Not found\n", {}, false});
  }
  if ((page || read) && !request.IsGet()) return methodNotAllowed("GET");
  if (change && !request.IsPost()) return methodNotAllowed("POST");

  // Users are reread at most once a second here, so a changed or removed password ends its
  // sessions at the next request.
  RefreshUsers(false);
  const TWebSessions::TSession* found = FSessions.Find(request.SessionKey(), SteadyMs());
  if (!found) {
    // A page is redirected to the sign-in form. API calls get a 401 JSON error.
    if (page) return Answer(socket, request, Redirect("/signin"));
    return Answer(socket, request, JsonError(401, QStringLiteral("Sign in first")));
  }
  // A copy: the table may change before the answer is made.
  const TWebSessions::TSession session = *found;
  if (change) {
    // Only the page of this very session knows its token; another site can make the browser send
    // the cookie, never the token.
    const QByteArray token =
        request.HasContentType("application/x-www-form-urlencoded")
            ? FormValue(FormFields(request.Body), QStringLiteral("token")).toLatin1()
            : request.Token;
    // ConstantTimeEquals takes the same time however many leading bytes match. A form carries the
    // token as its "token" field, a script in the x-console-token header.
    if (!WebPassword::ConstantTimeEquals(token, session.PageToken)) {
      return Answer(socket, request,
                    JsonError(403, QStringLiteral("The request lacks this page's token; reload "
                                                  "the page and try again")));
    }
  }
  if (path == QLatin1String("/")) return Answer(socket, request, Page("kitchen.html", session));
  if (path == QLatin1String("/history"))
    return Answer(socket, request, Page("history.html", session));
  if (path == QLatin1String("/log")) return Answer(socket, request, Page("log.html", session));
  if (path == QLatin1String("/api/kitchen")) return Answer(socket, request, Kitchen(session));
  if (path == QLatin1String("/api/history")) return History(request, socket);
  if (path == QLatin1String("/api/log")) return Answer(socket, request, LogLines());
  if (path == QLatin1String("/api/actions")) return Answer(socket, request, Actions(session));
  if (path == QLatin1String("/signout")) return SignOut(request, socket, session);
  // Only /api/reprint and /api/test-print are left by now.
  Ask(request, socket, session);
}

TAnswer TWebConsole::TFront::Asset(const TRequest& request) {
  // The path after "/assets/": "/assets/console.css" looks up "console.css".
  const auto it = FAssets.constFind(request.Path.mid(int(qstrlen("/assets/"))));
  // HTML files are served only through Page and SignInPage, which fill in their placeholders.
  if (it == FAssets.cend() || it.key().endsWith(QLatin1String(".html")))
    return {404, "text/plain; charset=utf-8", "Not found\n", {}, false};
  TAnswer answer{200, it->Type, it->Bytes, {{"ETag", it->Tag}}, true};
  // The browser's tag matching gives 304, and Send then leaves out the body.
  if (request.IfNoneMatch == it->Tag) answer.Status = 304;
  return answer;
}

TAnswer TWebConsole::TFront::SignInPage(int status, const QString& message,
                                        const QString& name) const {
  QByteArray page = FAssets.value(QStringLiteral("signin.html")).Bytes;
  // Escaped so that typed text cannot add markup to the page.
  page.replace("{{MESSAGE}}", message.toHtmlEscaped().toUtf8());
  page.replace("{{NAME}}", name.toHtmlEscaped().toUtf8());
  return {status, "text/html; charset=utf-8", page, {}, false};
}

TAnswer TWebConsole::TFront::Page(const QString& name,
                                  const TWebSessions::TSession& session) const {
  QByteArray page = FAssets.value(name).Bytes;
  page.replace("{{USER}}", session.User.toHtmlEscaped().toUtf8());
  // The token is inserted as it is, and Route checks what comes back with each POST against
  // session.PageToken.
  page.replace("{{TOKEN}}", session.PageToken);
  return {200, "text/html; charset=utf-8", page, {}, false};
}

void TWebConsole::TFront::RefreshUsers(bool now) {
  const qint64 ms = SteadyMs();
  if (!now && ms - FUsersReadMs < 1000) return;
  FUsersReadMs = ms;
  FUsers = TWebConsoleSettings::Read(FSettings).Users;
  // A removed user looks up as an empty hash.
  FSessions.CloseChanged([this](const QString& user) { return FUsers.value(user); });
}

std::pair<QString, QString> TWebConsole::TFront::UserNamed(const QString& name) const {
  for (auto it = FUsers.cbegin(); it != FUsers.cend(); ++it) {
    // Linear and without regard to case. With two names differing only in case, the first in the
    // map's order wins.
    if (it.key().compare(name, Qt::CaseInsensitive) == 0) return {it.key(), it.value()};
  }
  return {};
}

void TWebConsole::TFront::SignIn(const TRequest& request, QTcpSocket* socket) {
  // A form another site posts here would sign the browser in under a name of its choosing.
  if (!request.Origin.isEmpty() && request.Origin != "null") {
    const QByteArray own = (request.Https ? "https://" : "http://") + request.Host;
    if (request.Origin != own) {
      return Answer(socket, request,
                    SignInPage(403, QStringLiteral("Sign in from the console's own page."), {}));
    }
  }
  if (!request.HasContentType("application/x-www-form-urlencoded")) {
    return Answer(socket, request,
                  SignInPage(415, QStringLiteral("Sign in with the console's form."), {}));
  }
  const QUrlQuery form = FormFields(request.Body);
  // No valid name is longer than 64 characters, so the cut changes none. Passwords are capped at
  // 1024 characters, which bounds each check's cost.
  const QString name = FormValue(form, QStringLiteral("user")).trimmed().left(64);
  const QString password = FormValue(form, QStringLiteral("password")).left(1024);
  const qint64 now = SteadyMs();
  // The throttle's remaining lock-out for this address, rounded up to whole seconds for the text
  // and Retry-After: 1500 ms gives "2".
  const qint64 wait = FThrottle.WaitMs(request.Remote, now);
  if (wait > 0) {
    const QString seconds = QString::number((wait + 999) / 1000);
    TAnswer answer =
        SignInPage(429,
                   QStringLiteral("Too many failed sign-ins from this address: try again in %1 s.")
                       .arg(seconds),
                   name);
    answer.Headers.append({"Retry-After", seconds.toLatin1()});
    return Answer(socket, request, answer);
  }
  const QString address = TSignInThrottle::AddressKey(request.Remote);
  // One check per address, and KMaxSignInsChecked in all, may wait for the password thread at a
  // time.
  if (FSigningIn.contains(address) || FSigningIn.size() >= KMaxSignInsChecked) {
    TAnswer answer = SignInPage(
        429, QStringLiteral("Another sign-in is being checked; try again in a moment."), name);
    answer.Headers.append({QByteArrayLiteral("Retry-After"), QByteArrayLiteral("1")});
    return Answer(socket, request, answer);
  }
  // Removed again in FinishSignIn, whichever way the check ends.
  FSigningIn.insert(address);
  // Read now rather than from the once-a-second copy, so a password just set works at once.
  RefreshUsers(true);
  const auto [user, hash] = UserNamed(name);
  // The socket may close while the hash is checked; the QPointer then reads null and the answer is
  // dropped.
  QPointer<QTcpSocket> waiting(socket);
  // The answer needs the request's headers, not its body, which holds the password.
  TRequest answerTo = request;
  answerTo.Body.clear();
  FPasswordChecks.start(
      [this, request = answerTo, waiting, user = user, hash = hash, name, password, now] {
        LowerThisThread();
        // An unknown name costs the same time as a known one, so that names cannot be told apart.
        const bool correct = !user.isEmpty() && !password.isEmpty()
                                 ? WebPassword::Verify(password, hash)
                                 : (WebPassword::Verify(password, UnknownUserHash()), false);
        // Queued to the front's thread, where FSigningIn, the throttle and the sessions live.
        QMetaObject::invokeMethod(
            this,
            [this, request, waiting, user, hash, name, correct, now] {
              // An unknown name is logged as typed, a known one as it is stored.
              FinishSignIn(request, waiting, user.isEmpty() ? name : user, hash, correct, now);
            },
            Qt::QueuedConnection);
      });
}

void TWebConsole::TFront::FinishSignIn(const TRequest& request, QPointer<QTcpSocket> socket,
                                       const QString& user, const QString& hash, bool correct,
                                       qint64 beganMs) {
  // Freed first, so the address may try again whatever the outcome.
  FSigningIn.remove(TSignInThrottle::AddressKey(request.Remote));
  const qint64 now = SteadyMs();
  if (correct) {
    FThrottle.Succeeded(request.Remote);
    QByteArray key;
    try {
      key = FSessions.Open(user, hash, now);
    } catch (const std::exception& error) {
      // An exception must not reach the event loop.
      WriteLog(
          QStringLiteral("Web console: no session can be made: %1").arg(ExceptionMessage(error)));
      return Answer(
          socket, request,
          SignInPage(503, QStringLiteral("The console cannot sign anybody in now."), user));
    }
    // Looked up again only to name the session in the log.
    const TWebSessions::TSession* session = FSessions.Find(key, now);
    if (session)
      WriteLog(QStringLiteral("Web console: %1 signed in").arg(Who(*session, request.Remote)));
    TAnswer answer = Redirect("/");
    // HttpOnly hides the cookie from scripts, SameSite=Strict keeps it off requests other sites
    // start, and Secure, on HTTPS only, keeps it off plain HTTP. Max-Age matches the session
    // lifetime.
    answer.Headers.append({"Set-Cookie", KCookieName + '=' + key + "; Path=/; Max-Age=" +
                                             QByteArray::number(TWebSessions::KLifetimeMs / 1000) +
                                             "; HttpOnly; SameSite=Strict" +
                                             (request.Https ? "; Secure" : "")});
    return Answer(socket, request, answer);
  }
  // Failed answers the wait this address now faces, for the log line.
  const qint64 wait = FThrottle.Failed(request.Remote, now);
  LogFailedSignIn(user, request.Remote, wait);
  // The answer comes no sooner than a second after the attempt, however fast the check was.
  const qint64 hold = std::max<qint64>(0, KFailedAnswerMs - (now - beganMs));
  // The timer is the front's, so it is dropped if the front goes first. A socket closed meanwhile
  // reads null and gets no answer.
  QTimer::singleShot(hold, this, [this, request, socket, user] {
    Answer(socket, request, SignInPage(401, QStringLiteral("Wrong name or password."), user));
  });
}

void TWebConsole::TFront::LogFailedSignIn(const QString& name, const QHostAddress& address,
                                          qint64 waitMs) {
  // A few a minute by name; a flood of attempts must not fill the log.
  if (FFailuresLogged >= KFailuresLoggedPerMinute) {
    ++FFailuresCounted;
  } else {
    ++FFailuresLogged;
    WriteLog(QStringLiteral("Web console: a sign-in as \"%1\" from %2 failed (wrong name or "
                            "password); that address may try again in %3 s")
                 .arg(name, AddressText(address), QString::number((waitMs + 999) / 1000)));
  }
  // The first failure of a burst starts the minute, and later ones leave the timer running.
  if (!FFailureMinute.isActive()) FFailureMinute.start();
}

void TWebConsole::TFront::SignOut(const TRequest& request, QTcpSocket* socket,
                                  const TWebSessions::TSession& session) {
  WriteLog(QStringLiteral("Web console: %1 signed out").arg(Who(session, request.Remote)));
  // Closes by the request's key, the same one the session was found with.
  FSessions.Close(request.SessionKey());
  TAnswer answer = Redirect("/signin");
  // Max-Age=0 tells the browser to delete the cookie, with the attributes it was set with.
  answer.Headers.append({"Set-Cookie", KCookieName +
                                           "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
                                           QByteArray(request.Https ? "; Secure" : "")});
  Answer(socket, request, answer);
}

TAnswer TWebConsole::TFront::Kitchen(const TWebSessions::TSession& session) {
  const qint64 now = SteadyMs();
  // Read from the copies the service publishes, a few times a second at most.
  if (now - FKitchenAtMs >= 250) {
    FKitchenAtMs = now;
    // The health JSON is spliced into the answer as it is, so it is taken to be one JSON value.
    FKitchenJson = FConfig.Monitoring->HealthJson();
    FLedgerProblem = FConfig.Kitchen->PublishedSnapshot().JournalProblem;
  }
  const QDateTime time = FConfig.Clock->Now();
  // Built by hand to embed the ready JSON text without parsing it again. JsonString quotes and
  // escapes each text.
  const QByteArray body = "{\"user\":" + JsonString(session.User) +
                          ",\"serverTime\":" + JsonString(TimeValue(time).toString()) +
                          ",\"ledgerProblem\":" + JsonString(FLedgerProblem) +
                          ",\"health\":" + FKitchenJson.trimmed() + "}";
  return {200, "application/json", body, {}, false};
}

void TWebConsole::TFront::History(const TRequest& request, QTcpSocket* socket) {
  if (!FConfig.Service) {
    return Answer(socket, request,
                  JsonError(503, QStringLiteral("The print history cannot be read here")));
  }
  // A history read within the last second is answered from the copy.
  if (SteadyMs() - FHistoryAtMs < 1000) {
    return Answer(socket, request, {200, "application/json", FHistoryJson, {}, false});
  }
  // One read of the ledger answers every page that asks meanwhile.
  FHistoryWaiting.append({QPointer<QTcpSocket>(socket), request.Close});
  // A read already under way answers this socket too when it comes back.
  if (FHistoryReading) return;
  FHistoryReading = true;
  // The callback, with this front as its context, rebuilds the cached JSON and answers every
  // waiting page.
  OnAnswer(FConfig.Service->History(KHistoryRows), this, [this](const TTicketHistory& history) {
    QJsonArray rows;
    // Rebuilt with each read, so reprints are named after the latest history.
    FHistoryWhat.clear();
    for (const THistoryRow& row : history.Rows) {
      rows.append(QJsonObject{
          {QStringLiteral("id"), QString::number(row.Id).toLongLong()},
          {QStringLiteral("time"), TimeValue(row.PrintedAt)},
          {QStringLiteral("kind"),
           row.Kind == TTicketKind::Void ? QStringLiteral("void") : QStringLiteral("order")},
          {QStringLiteral("document"), row.DocumentKey},
          {QStringLiteral("station"), row.Station},
          {QStringLiteral("printer"), row.Printer},
          {QStringLiteral("reprint"), row.Reprint},
          {QStringLiteral("state"), TicketState::Name(row.State)},
          {QStringLiteral("result"), row.Result},
          {QStringLiteral("printed"), row.Printed},
          {QStringLiteral("problem"), row.Problem},
      });
      FHistoryWhat.insert(
          row.Id, QStringLiteral("%1 #%2 on %3")
                      .arg(KindText(row.Kind), QString::number(row.DocumentKey), row.Station));
    }
    FHistoryJson = QJsonDocument(QJsonObject{{QStringLiteral("rows"), rows},
                                             {QStringLiteral("problem"), history.Problem}})
                       .toJson(QJsonDocument::Compact);
    // Stamped when the answer arrives, so the copy is served for a second from then.
    FHistoryAtMs = SteadyMs();
    FHistoryReading = false;
    // Swapped out so that the list is empty for the next read before the pages are answered.
    const QList<TWaiting> waiting = std::exchange(FHistoryWaiting, {});
    for (const TWaiting& page : waiting) {
      Send(page.Socket, {200, "application/json", FHistoryJson, {}, false}, page.Close);
    }
  });
}

TAnswer TWebConsole::TFront::LogLines() {
  constexpr qint64 KTailBytes = 512 * 1024;
  constexpr int KMaxLines = 2000;
  // Today's file name, by the console's clock.
  const QString fileName = QStringLiteral("Log_") +
                           FConfig.Clock->Now().date().toString(QStringLiteral("yyyyMMdd")) +
                           QStringLiteral(".txt");
  const QFileInfo info(FConfig.LogFolder + fileName);
  // The identity changes when the file grows or is rewritten, so new lines show at the next read.
  // A missing file is identified by its path alone.
  const QString identity = info.exists()
                               ? QStringLiteral("%1:%2:%3")
                                     .arg(info.filePath(), QString::number(info.size()),
                                          QString::number(info.lastModified().toMSecsSinceEpoch()))
                               : info.filePath();
  // Read again when the file changed, at most once a second however many pages ask.
  const qint64 now = SteadyMs();
  // The copy serves when the file is unchanged or was read less than a second ago. An empty copy
  // always leads to a read.
  if (!FLogJson.isEmpty() && (identity == FLogIdentity || now - FLogReadMs < 1000))
    return {200, "application/json", FLogJson, {}, false};
  FLogReadMs = now;
  QJsonArray lines;
  bool truncated = false;
  QFile file(info.filePath());
  if (file.open(QIODevice::ReadOnly)) {
    const qint64 size = file.size();
    // Only the last 512 KiB are read: a 600 KiB file is read from byte 88 KiB on.
    if (size > KTailBytes) {
      file.seek(size - KTailBytes);
      truncated = true;
    }
    QList<QByteArray> raw = file.read(KTailBytes).split('\n');
    // The first piece of a tail read is what remains of a line cut in two.
    if (truncated && !raw.isEmpty()) raw.removeFirst();
    // Walks from the end so the newest lines come first, up to KMaxLines. Empty pieces, such as
    // the one after the final line feed, are skipped.
    for (auto it = raw.crbegin(); it != raw.crend() && lines.size() < KMaxLines; ++it) {
      const QByteArray line = it->endsWith('\r') ? it->chopped(1) : *it;
      if (!line.isEmpty()) lines.append(QString::fromUtf8(line));
    }
    // Reaching KMaxLines also marks the list as truncated.
    if (lines.size() >= KMaxLines) truncated = true;
  }
  FLogIdentity = identity;
  FLogJson = QJsonDocument(QJsonObject{{QStringLiteral("file"), fileName},
                                       {QStringLiteral("truncated"), truncated},
                                       {QStringLiteral("lines"), lines}})
                 .toJson(QJsonDocument::Compact);
  return {200, "application/json", FLogJson, {}, false};
}

QJsonObject TWebConsole::TFront::ActionJson(const TAction& action) const {
  return {{QStringLiteral("id"), action.Id},
          {QStringLiteral("kind"), action.Kind},
          {QStringLiteral("station"), action.Station},
          {QStringLiteral("what"), action.What},
          {QStringLiteral("state"), action.State},
          {QStringLiteral("message"), action.Message},
          {QStringLiteral("details"), QJsonArray::fromStringList(action.Details)},
          {QStringLiteral("time"), TimeValue(action.AskedAt)},
          {QStringLiteral("requestId"), action.RequestId}};
}

TAnswer TWebConsole::TFront::Actions(const TWebSessions::TSession& session) const {
  QJsonArray actions;
  // Newest first, at most 20 of this session's actions; those of other sessions are skipped.
  for (auto it = FActions.crbegin(); it != FActions.crend() && actions.size() < 20; ++it) {
    if (it->Session == session.Key) actions.append(ActionJson(*it));
  }
  return Json(200, {{QStringLiteral("actions"), actions}});
}

void TWebConsole::TFront::Ask(const TRequest& request, QTcpSocket* socket,
                              const TWebSessions::TSession& session) {
  if (!FConfig.Service) {
    return Answer(socket, request,
                  JsonError(503, QStringLiteral("Reprints and test prints cannot be asked here")));
  }
  if (!request.HasContentType("application/json")) {
    return Answer(socket, request, JsonError(415, QStringLiteral("The request must be JSON")));
  }
  // A body that is not a JSON object reads as an empty object and fails on the missing fields
  // below.
  const QJsonObject body = QJsonDocument::fromJson(request.Body).object();
  // Optional, and cut to 64 characters.
  const QString requestId = body[QStringLiteral("requestId")].toString().left(64);
  // The same request sent twice (a network that repeats it) is answered, not carried out again.
  if (!requestId.isEmpty()) {
    for (const TAction& action : std::as_const(FActions)) {
      if (action.Session == session.Key && action.RequestId == requestId)
        return Answer(socket, request, Json(202, {{QStringLiteral("action"), ActionJson(action)}}));
    }
  }
  // Counts the waiting actions of all sessions and of this one. A session with 4 waiting, or 16
  // waiting in all, gets 429.
  int waiting = 0;
  int waitingHere = 0;
  for (const TAction& action : std::as_const(FActions)) {
    if (action.State != QLatin1String("waiting")) continue;
    ++waiting;
    if (action.Session == session.Key) ++waitingHere;
  }
  if (waitingHere >= KMaxWaitingPerSession || waiting >= KMaxWaiting) {
    return Answer(socket, request,
                  JsonError(429, QStringLiteral("Earlier requests still wait for the service; "
                                                "try again once they are done")));
  }
  TAction action;
  // The id is taken before the checks below, so a refused request still uses one up.
  action.Id = FNextAction++;
  action.Session = session.Key;
  action.RequestId = requestId;
  action.AskedAt = FConfig.Clock->Now();
  QString asked;
  const qint64 id = action.Id;
  // Handed to the service once the log says who asked.
  std::function<void()> carryOut;
  if (request.Path == QLatin1String("/api/test-print")) {
    const QString station = body[QStringLiteral("station")].toString();
    // Blank names and names over 200 characters are refused; any other name is passed on as given.
    if (station.trimmed().isEmpty() || station.size() > 200) {
      return Answer(socket, request, JsonError(400, QStringLiteral("Name the station")));
    }
    action.Kind = QStringLiteral("test-print");
    action.Station = station;
    action.What = QStringLiteral("Test print on %1").arg(station);
    asked = QStringLiteral("test print for station %1").arg(station);
    carryOut = [this, id, station] {
      OnAnswer(FConfig.Service->TestPrint(station), this,
               [this, id](const TTestPrintOutcome& outcome) {
                 Finish(id, outcome.Printed, outcome.Message, {});
               });
    };
  } else {
    // The entry wins when both are given; the order is used only without a valid entry.
    const qint64 entry = PositiveKey(body[QStringLiteral("entry")]);
    const qint64 order = PositiveKey(body[QStringLiteral("order")]);
    const QString station = body[QStringLiteral("station")].toString().left(200);
    if (entry > 0) {
      action.Kind = QStringLiteral("reprint-ticket");
      // Named from the last history read when the entry was in it, otherwise by its number.
      const QString what =
          FHistoryWhat.value(entry, QStringLiteral("ticket %1 of the print history").arg(entry));
      action.What = QStringLiteral("Reprint of %1").arg(what);
      asked = QStringLiteral("reprint of %1 (print history entry %2)").arg(what).arg(entry);
      carryOut = [this, id, entry, what] {
        OnAnswer(FConfig.Service->ReprintEntry(entry), this,
                 [this, id, what](const THistoryRow& reprint) {
                   Finish(id, reprint.Printed,
                          reprint.Printed
                              ? QStringLiteral("Reprinted %1").arg(what)
                              : QStringLiteral("Reprint of %1 failed: %2")
                                    .arg(what, reprint.Problem.isEmpty() ? reprint.Result
                                                                         : reprint.Problem),
                          {});
                 });
      };
    } else if (order > 0) {
      action.Kind = QStringLiteral("reprint-order");
      action.Station = station;
      // Order 42 with station "Grill" gives "Order #42 on Grill".
      const QString what = QStringLiteral("Order #%1").arg(order) +
                           (station.isEmpty() ? QString() : QStringLiteral(" on %1").arg(station));
      action.What = QStringLiteral("Reprint of %1").arg(what);
      asked = QStringLiteral("reprint of %1").arg(what);
      carryOut = [this, id, order, station, what] {
        OnAnswer(
            FConfig.Service->ReprintOrder(order, station), this,
            [this, id, order, what](const TOrderReprint& reprint) {
              QStringList details;
              int printed = 0;
              for (const TJournalEntry& ticket : reprint.Reprints) {
                if (ticket.Printed) {
                  ++printed;
                  details << QStringLiteral("Reprinted Order #%1 on %2")
                                 .arg(QString::number(order), ticket.Station);
                } else {
                  details << ticket.Outcome;
                }
              }
              // All printed only when there was at least one ticket and no problem, so an order
              // with no tickets counts as failed.
              const bool all =
                  reprint.Problem.isEmpty() && printed > 0 && printed == reprint.Reprints.size();
              QString message;
              if (!reprint.Problem.isEmpty()) {
                message = QStringLiteral("Reprint of %1 failed: %2").arg(what, reprint.Problem);
              } else if (all) {
                message =
                    QStringLiteral("Reprinted %1 (%2 tickets)").arg(what, QString::number(printed));
              } else {
                message = QStringLiteral("Reprint of %1: %2 of %3 tickets printed")
                              .arg(what, QString::number(printed),
                                   QString::number(reprint.Reprints.size()));
              }
              Finish(id, all, message, details);
            });
      };
    } else {
      return Answer(socket, request,
                    JsonError(400, QStringLiteral("Name the ticket or the order to reprint")));
    }
  }
  // Who asked and from where, before the service carries it out.
  WriteLog(QStringLiteral("Web console: %1 asked by %2").arg(asked, Who(session, request.Remote)));
  carryOut();
  FActions.append(action);
  // Removes done actions oldest first. When every kept action is waiting, the list may stay above
  // KKeptActions.
  while (FActions.size() > KKeptActions) {
    const auto done = std::find_if(FActions.begin(), FActions.end(), [](const TAction& a) {
      return a.State != QLatin1String("waiting");
    });
    if (done == FActions.end()) break;
    FActions.erase(done);
  }
  // 202: accepted, not yet done. The outcome appears later in /api/actions.
  Answer(socket, request, Json(202, {{QStringLiteral("action"), ActionJson(action)}}));
}

void TWebConsole::TFront::Finish(qint64 actionId, bool printed, const QString& message,
                                 const QStringList& details) {
  // Matches by id. Waiting actions are never trimmed, so the asked one is still listed.
  for (TAction& action : FActions) {
    if (action.Id != actionId) continue;
    action.State = printed ? QStringLiteral("printed") : QStringLiteral("failed");
    action.Message = message;
    action.Details = details;
  }
  // The history shows the reprint at the next read.
  FHistoryAtMs = -1000000;
}

TWebConsole::TWebConsole(const TSources& sources, QObject* parent)
    : QObject(parent), FSources(sources) {}

TWebConsole::~TWebConsole() {
  // Close comes before the thread stops, as deleting the front needs that thread's event loop.
  Close();
  if (FThread) {
    FThread->quit();
    // wait returns once the thread's event loop has ended.
    FThread->wait();
    delete FThread;
  }
}

void TWebConsole::Close() {
  if (FFront) {
    TFront* front = FFront;
    // BlockingQueuedConnection deletes the front on its own thread and waits until it is gone.
    QMetaObject::invokeMethod(
        front, [front] { delete front; }, Qt::BlockingQueuedConnection);
    FFront = nullptr;
  }
  FListeners.clear();
  FFingerprint.clear();
  // Clears the URLs and fingerprint the monitoring reports.
  FSources.Monitoring.SetWebConsole({}, {});
}

bool TWebConsole::Apply(const TWebConsoleSettings& settings, const QString& settingsFile,
                        const QString& stateFolder) {
  // Each Apply starts over: the old front and its listeners go first.
  Close();
  TActivityLog& log = FSources.Log;
  // Problems in the settings are logged even when the console stays off.
  for (const QString& problem : settings.Problems) log.WriteToLogFile(problem);
  if (settings.Listen.isEmpty()) return false;
  if (settings.Users.isEmpty()) {
    // Only an explicit Listen setting gets this line; the default loopback console stays off
    // quietly.
    if (settings.ListenConfigured) {
      log.WriteToLogFile(
          QStringLiteral("Web console off: nobody has a password yet (marjola-printing-server "
                         "--set-web-password, then start the service again)"));
    }
    return false;
  }
  // Every address off the loopback network speaks HTTPS only.
  QList<QHostAddress> secureAddresses;
  for (const TListenAddress& address : settings.Listen) {
    if (!address.Address.isLoopback()) secureAddresses << address.Address;
  }
  std::optional<QSslConfiguration> tls;
  if (!secureAddresses.isEmpty()) {
    QString problem;
    if (!QSslSocket::supportsSsl()) {
      problem = QStringLiteral("this system offers Qt no TLS library");
    } else {
      const TWebCertificate certificate =
          TWebCertificate::Load(settings.CertificateFile, settings.CertificateKeyFile, stateFolder,
                                secureAddresses, FSources.Clock.Now().toUTC());
      if (!certificate.Usable()) {
        problem = certificate.Problem;
      } else {
        if (certificate.Made) {
          log.WriteToLogFile(
              QStringLiteral("Web console: made a certificate for its HTTPS addresses, kept in %1 "
                             "(SHA-256 fingerprint %2)")
                  .arg(certificate.File, certificate.Fingerprint));
        }
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(certificate.Certificate);
        if (!certificate.Chain.isEmpty()) {
          QList<QSslCertificate> chain{certificate.Certificate};
          chain.append(certificate.Chain);
          // The chain starts with the server's own certificate, then the intermediates in file
          // order.
          configuration.setLocalCertificateChain(chain);
        }
        configuration.setPrivateKey(certificate.Key);
        configuration.setProtocol(QSsl::TlsV1_2OrLater);
        // No client certificate is asked for; users sign in with passwords.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        tls = configuration;
        FFingerprint = certificate.Fingerprint;
      }
    }
    if (!tls) {
      log.WriteToLogFile(
          QStringLiteral("Web console: its addresses off the loopback network are not listened "
                         "on, since it speaks HTTPS only there and has no certificate: %1")
              .arg(problem));
    }
  }
  // Made once and reused by later Apply calls.
  if (!FThread) {
    FThread = new QThread();
    FThread->setObjectName(QStringLiteral("web console"));
    FThread->start();
  }
  TFront::TConfig config;
  config.SettingsFile = settingsFile;
  config.LogFolder = log.LogFile_Path();
  config.Service = FService;
  config.Monitoring = &FSources.Monitoring;
  config.Kitchen = &FSources.Kitchen;
  config.Clock = &FSources.Clock;
  config.WriteLog = [this](const QString& line) {
    // Queued to the service thread, which owns the log; dropped should this object be gone.
    QMetaObject::invokeMethod(
        this, [this, line] { FSources.Log.WriteToLogFile(line); }, Qt::QueuedConnection);
  };
  FFront = new TFront(config);
  // Moved before any Listen, so its servers and sockets belong to the console thread.
  FFront->moveToThread(FThread);
  QStringList urls;
  for (const TListenAddress& address : settings.Listen) {
    const bool secure = !address.Address.isLoopback();
    // Addresses that need HTTPS are skipped without a certificate; loopback ones still listen.
    if (secure && !tls) continue;
    TListener listener;
    QString error;
    bool listening = false;
    TFront* front = FFront;
    const QSslConfiguration* configuration = secure ? &*tls : nullptr;
    // Blocks until the front has listened, so `listening`, `error` and `listener`, captured by
    // reference, are filled when it returns.
    QMetaObject::invokeMethod(
        front, [&] { listening = front->Listen(address, configuration, &error, &listener); },
        Qt::BlockingQueuedConnection);
    if (!listening) {
      log.WriteToLogFile(
          QStringLiteral("Web console could not listen on %1: %2").arg(address.ToText(), error));
      continue;
    }
    FListeners << listener;
    urls << listener.Url;
    log.WriteToLogFile(
        secure ? QStringLiteral("Web console listening on %1 (certificate SHA-256 fingerprint %2)")
                     .arg(listener.Url, FFingerprint)
               : QStringLiteral("Web console listening on %1").arg(listener.Url));
  }
  // When no address listens, the front is torn down again.
  if (urls.isEmpty()) {
    Close();
    return false;
  }
  // The fingerprint is reported only when HTTPS is on.
  FSources.Monitoring.SetWebConsole(urls, FListeners.size() > 0 && tls ? FFingerprint : QString());
  return true;
}
