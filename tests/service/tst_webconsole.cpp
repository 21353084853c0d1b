// The web console's guard, against the built program over loopback (and, off loopback, inside a
// network namespace of the test's own): no page without a session, sign-ins slowed per address,
// no change without the page's token, cookies that scripts and other sites cannot use, plain HTTP
// refused off loopback, passwords never stored as they are typed; and its parts alone: the
// password hash, sessions, the sign-in waits, its settings and its certificate.
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <cstdio>
#include <memory>
#include <vector>

#include "HeadlessProgram.h"
#include "data/SettingsStore.h"
#include "service/WebCertificate.h"
#include "service/WebConsole.h"
#include "service/WebPassword.h"
#include "service/WebSessions.h"
#include "support/TestCertificate.h"
#include "support/TestDatabase.h"

namespace {

// The password every console here signs in with. TConsole sets it through the program's own
// password command before starting the program.
const QString KPassword = QStringLiteral("kitchen-secret-1");
// How long a step may show no sign of life before the test gives up on it.
constexpr int KQuietMs = 60000;

// An answer as it came over the wire.
struct TReply {
  // 0: the connection ended without an answer.
  int Status = 0;
  // Header names and values in the order they came, with surrounding spaces trimmed; a name may
  // appear more than once.
  QList<QPair<QByteArray, QByteArray>> Headers;
  QByteArray Body;
  // Milliseconds from before connecting until the last byte arrived, so it includes any wait the
  // server imposed before answering; the sign-in throttle test reads it.
  qint64 Ms = 0;

  // Names are matched without regard to case, as HTTP header names are. Returns the first match,
  // or an empty array when none matches.
  QByteArray Header(const QByteArray& name) const {
    for (const auto& [key, value] : Headers) {
      if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
  }
  // Gives an empty object when the body is not a JSON object.
  QJsonObject Json() const { return QJsonDocument::fromJson(Body).object(); }
};

// One request on a connection of its own, from a chosen loopback address (sign-in waits are per
// address), over TLS when asked; waits for as long as bytes keep coming.
TReply Send(const QString& host, quint16 port, const QByteArray& method, const QByteArray& path,
            const QList<QPair<QByteArray, QByteArray>>& headers = {}, const QByteArray& body = {},
            const QString& source = QStringLiteral("127.0.0.1"), bool tls = false) {
  // Held as the base class so the plain and TLS paths share the write and read code below.
  std::unique_ptr<QTcpSocket> socket;
  if (tls) {
    auto secure = std::make_unique<QSslSocket>();
    // Certificate checks are off because the console serves a certificate the program made for
    // itself; the tests compare its fingerprint instead.
    secure->setPeerVerifyMode(QSslSocket::VerifyNone);
    socket = std::move(secure);
  } else {
    socket = std::make_unique<QTcpSocket>();
  }
  // Binding chooses the loopback address the server sees, which is what the sign-in throttle keys
  // on. An empty source leaves the local address to the system.
  if (!source.isEmpty()) socket->bind(QHostAddress(source));
  QElapsedTimer clock;
  clock.start();
  if (tls) {
    static_cast<QSslSocket*>(socket.get())->connectToHostEncrypted(host, port);
    // A failed handshake or connect returns a default reply with status 0, the same as a dropped
    // connection.
    if (!static_cast<QSslSocket*>(socket.get())->waitForEncrypted(KQuietMs)) return {};
  } else {
    socket->connectToHost(host, port);
    if (!socket->waitForConnected(KQuietMs)) return {};
  }
  // Connection: close makes the server end the connection after its answer, and that is what ends
  // the read loop below.
  QByteArray request = method + ' ' + path + " HTTP/1.1\r\nHost: " + host.toLatin1() + ':' +
                       QByteArray::number(port) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // A POST always carries Content-Length, which is 0 for an empty body, so the server does not
  // wait for a body that never comes.
  if (!body.isEmpty() || method == "POST")
    request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  request += "\r\n" + body;
  socket->write(request);
  QByteArray raw;
  // Keeps reading while connected and while some bytes arrive within KQuietMs, so a slow but live
  // answer is waited for however long it takes in total.
  while (socket->state() == QAbstractSocket::ConnectedState && socket->waitForReadyRead(KQuietMs))
    raw += socket->readAll();
  // Picks up bytes that arrived together with the close.
  raw += socket->readAll();
  TReply reply;
  reply.Ms = clock.elapsed();
  const qsizetype end = raw.indexOf("\r\n\r\n");
  // Without the blank line that ends the headers, the status stays 0, as for a request the server
  // dropped.
  if (end < 0) return reply;
  const QList<QByteArray> lines = raw.left(end).split('\n');
  // The status line "HTTP/1.1 303 See Other" splits on spaces, and its second word gives 303.
  reply.Status = lines.value(0).split(' ').value(1).toInt();
  // The lines were split on newline only; trimmed() removes the trailing carriage return from each
  // name and value.
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const qsizetype colon = lines[i].indexOf(':');
    // Lines with no colon, or that start with one, are skipped.
    if (colon > 0)
      reply.Headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
  }
  reply.Body = raw.mid(end + 4);
  return reply;
}

// The user and password are percent-encoded so that characters such as & or = cannot break the
// form's fields.
QByteArray Form(const QString& user, const QString& password) {
  return "user=" + QUrl::toPercentEncoding(user) + "&password=" + QUrl::toPercentEncoding(password);
}

// Runs the program's --set-web-password with `input` on standard input.
struct TRun {
  int ExitCode = -1;
  QString Output;
  QString Errors;
};
// Starts the program from the test binary's own folder, passing the settings file through the
// environment. The exit code stays -1 when the program does not finish within two minutes.
TRun SetPassword(const QString& settingsFile, const QByteArray& input,
                 const QStringList& extra = {}) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("MARJOLA_SETTINGS_FILE"), settingsFile);
  process.setProcessEnvironment(environment);
  process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/marjola-printing-server"),
                QStringList{QStringLiteral("--set-web-password")} + extra);
  process.write(input);
  // Closing standard input gives the program end of input; this is how the case with no input
  // reaches it.
  process.closeWriteChannel();
  TRun run;
  if (!process.waitForFinished(120000)) return run;
  run.ExitCode = process.exitCode();
  run.Output = QString::fromUtf8(process.readAllStandardOutput());
  run.Errors = QString::fromUtf8(process.readAllStandardError());
  return run;
}

// Waits until a line of the program's log matches; empty once neither the log nor the program
// has moved for a while.
QString WaitForLogLine(const THeadlessProgram& program, const QRegularExpression& pattern) {
  QElapsedTimer quiet;
  quiet.start();
  // Starts at -1 so that the first read of the log always counts as movement.
  qsizetype seen = -1;
  while (quiet.elapsed() < KQuietMs) {
    const QStringList lines = program.LogLines();
    for (const QString& line : lines) {
      if (pattern.match(line).hasMatch()) return line;
    }
    // The quiet clock restarts whenever the log grows, so a program that keeps logging is waited
    // for beyond KQuietMs in total.
    if (lines.size() != seen) {
      seen = lines.size();
      quiet.restart();
    }
    // A program that has exited will log nothing more, and this pass has already searched its log.
    if (program.Process.state() == QProcess::NotRunning) return {};
    QTest::qWait(50);
  }
  return {};
}

// A running program with its console on a loopback port, a user "admin" with KPassword, and a
// kitchen of three stations printing into PDF folders.
class TConsole {
 public:
  // The listen value goes into the program's settings. Port 0 lets the system pick a port, which
  // is then read back from the program's log. launcher is a command prefix the program is started
  // under.
  explicit TConsole(const QString& listen = QStringLiteral("127.0.0.1:0"),
                    const QStringList& launcher = {})
      : Db(TTestDatabase::Create(TTestDatabase::TKind::Sqlite)), Program(Db->Target()) {
    QFile settings(Program.SettingsFile());
    // The console section is appended after whatever the program's settings file already holds.
    if (settings.open(QIODevice::Append)) {
      settings.write(QStringLiteral("\n[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing "
                                    "Server\\Web Console]\nListen=%1\n")
                         .arg(listen)
                         .toUtf8());
    }
    settings.close();
    // The password is set before the program starts, because settingsRead shows that the console
    // is off when there is no user.
    Ready = SetPassword(Program.SettingsFile(), KPassword.toUtf8() + '\n').ExitCode == 0;
    Program.Launcher = launcher;
    Program.Start();
    static const QRegularExpression listening(
        QStringLiteral("^Web console listening on (https?)://([^ ]+):(\\d+)/"));
    // WaitForLogLine returns an empty string when the line never comes; the match then fails and
    // Ready turns false, which each test checks first.
    const QRegularExpressionMatch match = listening.match(WaitForLogLine(Program, listening));
    Ready = Ready && match.hasMatch();
    // The scheme in the log line shows whether the program chose TLS for this address.
    Https = match.captured(1) == QLatin1String("https");
    Host = match.captured(2);
    Port = quint16(match.captured(3).toUInt());
  }
  ~TConsole() {
    // terminate asks the program to stop; if it has not exited after 30 s, it is killed.
    Program.Process.terminate();
    if (!Program.Process.waitForFinished(30000)) Program.Process.kill();
  }

  TReply Get(const QByteArray& path, const QByteArray& cookie = {},
             const QString& source = QStringLiteral("127.0.0.1")) const {
    // A Cookie header is sent only when a cookie is given, so an empty cookie stands for a browser
    // with no session.
    return Send(Host, Port, "GET", path,
                cookie.isEmpty() ? QList<QPair<QByteArray, QByteArray>>{}
                                 : QList<QPair<QByteArray, QByteArray>>{{"Cookie", cookie}},
                {}, source);
  }
  TReply Post(const QByteArray& path, const QByteArray& body,
              const QList<QPair<QByteArray, QByteArray>>& headers,
              const QString& source = QStringLiteral("127.0.0.1")) const {
    return Send(Host, Port, "POST", path, headers, body, source);
  }
  TReply SignIn(const QString& user, const QString& password, const QString& source) const {
    return Post("/signin", Form(user, password),
                {{"Content-Type", "application/x-www-form-urlencoded"}}, source);
  }

  // A signed-in person: the session's cookie and the token of its pages.
  struct TPerson {
    QByteArray Cookie;
    QByteArray Token;
  };
  // Signs in and keeps the name=value part of Set-Cookie. It then loads the main page with that
  // cookie and takes the token from the console-token meta tag. A failed sign-in leaves both
  // fields empty.
  TPerson SignedIn(const QString& source, const QString& password = KPassword) const {
    const TReply reply = SignIn(QStringLiteral("admin"), password, source);
    TPerson person;
    person.Cookie = reply.Header("Set-Cookie").split(';').value(0);
    static const QRegularExpression token(
        QStringLiteral("name=\"console-token\" content=\"([0-9a-f]+)\""));
    person.Token =
        token.match(QString::fromUtf8(Get("/", person.Cookie, source).Body)).captured(1).toLatin1();
    return person;
  }

  // Waits until the person's request has an answer from the service; its last state.
  QJsonObject WaitForAction(const TPerson& person, qint64 id) const {
    // Unlike WaitForLogLine, this clock never restarts, so KQuietMs is the whole wait.
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < KQuietMs) {
      for (const QJsonValue& action :
           Get("/api/actions", person.Cookie).Json()[QStringLiteral("actions")].toArray()) {
        // Actions other than the one asked about are ignored. A matching action still in the
        // "waiting" state is polled again after 100 ms.
        if (action[QStringLiteral("id")].toInteger() == id &&
            action[QStringLiteral("state")].toString() != QLatin1String("waiting"))
          return action.toObject();
      }
      QTest::qWait(100);
    }
    return {};
  }

  // Declared before Program, whose initializer reads the database's target; members are
  // initialised in declaration order.
  std::unique_ptr<TTestDatabase> Db;
  THeadlessProgram Program;
  // Ready is true only when the password was set and the listening line was read.
  bool Ready = false;
  bool Https = false;
  QString Host;
  quint16 Port = 0;
};

// Runs `ip ARGUMENTS`; empty on success, otherwise what it said.
QString RunIp(const QStringList& arguments) {
  QProcess ip;
  ip.setProcessChannelMode(QProcess::MergedChannels);
  ip.start(QStringLiteral("ip"), arguments);
  if (!ip.waitForFinished(20000)) return QStringLiteral("ip did not finish");
  const QString output = QString::fromLocal8Bit(ip.readAll()).trimmed();
  // With merged channels, output holds what ip printed on either stream.
  return ip.exitCode() == 0 ? QString() : (output.isEmpty() ? QStringLiteral("ip failed") : output);
}

// A network namespace of the test's own with one address off the loopback network on a pair of
// virtual devices that lead nowhere else; deleted with this object.
class TTestNamespace {
 public:
  // The process id in the name keeps the namespaces of runs at the same time apart.
  TTestNamespace() : Name(QStringLiteral("marjola-web-%1").arg(::getpid())) {}
  ~TTestNamespace() {
    // Only a namespace this object added is deleted.
    if (FCreated) RunIp({QStringLiteral("netns"), QStringLiteral("del"), Name});
  }
  QString Create() {
    // Without root this returns at once and makes nothing; the caller skips the test on any
    // non-empty result.
    if (::geteuid() != 0) return QStringLiteral("making a network namespace needs root");
    QString error = RunIp({QStringLiteral("netns"), QStringLiteral("add"), Name});
    if (!error.isEmpty()) return QStringLiteral("`ip netns add` is not available here: ") + error;
    // Set before the devices are added, so a namespace left half set up by a failing step is still
    // deleted.
    FCreated = true;
    for (const QString& words :
         {QStringLiteral("link add mw0 type veth peer name mw1"),
          QStringLiteral("addr add %1/24 dev mw0").arg(Address), QStringLiteral("link set mw0 up"),
          QStringLiteral("link set mw1 up"), QStringLiteral("link set lo up")}) {
      // Each command runs inside the namespace (-n Name), and the first one that fails ends setup
      // with what ip said.
      error = RunIp(QStringList{QStringLiteral("-n"), Name} + words.split(QLatin1Char(' ')));
      if (!error.isEmpty()) return error;
    }
    return {};
  }
  QStringList Exec() const {
    // A command prefix that runs a program and its arguments inside the namespace. It serves both
    // as the console's launcher and to start the probe.
    return {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), Name};
  }

  QString Name;
  // The only address on mw0, in a /24 whose veth pair stays inside the namespace.
  const QString Address = QStringLiteral("10.77.0.1");

 private:
  bool FCreated = false;
};

// Inside the namespace: what a browser meets at https://ADDRESS:PORT, as JSON on standard output.
int ProbeHere(const QString& address, quint16 port, const QString& password) {
  QJsonObject result;
  // Plain HTTP to the HTTPS address.
  const TReply plain = Send(address, port, "GET", "/signin", {}, {}, {});
  // The status and body of plain HTTP sent to the port that serves HTTPS. An empty source leaves
  // the local address to the system.
  result[QStringLiteral("plainStatus")] = plain.Status;
  result[QStringLiteral("plainBody")] = QString::fromUtf8(plain.Body);
  // The certificate the console shows.
  QSslSocket socket;
  socket.setPeerVerifyMode(QSslSocket::VerifyNone);
  socket.connectToHostEncrypted(address, port);
  // When the handshake fails, the fingerprint is left out of the JSON.
  if (socket.waitForEncrypted(KQuietMs)) {
    result[QStringLiteral("fingerprint")] = CertificateFingerprint(socket.peerCertificate());
  }
  // The socket was only needed to read the certificate, so it is dropped without sending a
  // request.
  socket.abort();
  const TReply page = Send(address, port, "GET", "/signin", {}, {}, {}, true);
  result[QStringLiteral("signinStatus")] = page.Status;
  const TReply signIn = Send(address, port, "POST", "/signin",
                             {{"Content-Type", "application/x-www-form-urlencoded"}},
                             Form(QStringLiteral("admin"), password), {}, true);
  result[QStringLiteral("signInStatus")] = signIn.Status;
  result[QStringLiteral("cookie")] = QString::fromLatin1(signIn.Header("Set-Cookie"));
  // Only the name=value part is sent back, as a browser would send it.
  const QByteArray cookie = signIn.Header("Set-Cookie").split(';').value(0);
  result[QStringLiteral("kitchenStatus")] =
      Send(address, port, "GET", "/api/kitchen", {{"Cookie", cookie}}, {}, {}, true).Status;
  // Prints one compact line of JSON on standard output, which the test outside the namespace
  // parses whole.
  std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
  return 0;
}

}  // namespace

class TWebConsoleTest : public QObject {
  Q_OBJECT

 private:
  // One program serves the guard tests; each signs in from an address of its own.
  TConsole& Console() {
    // Made on first use and shared by the guard tests, so one program's throttle and sessions
    // carry over from test to test. Each test therefore signs in from a loopback address of its
    // own, clear of waits an earlier test caused.
    if (!FConsole) FConsole = std::make_unique<TConsole>();
    return *FConsole;
  }
  std::unique_ptr<TConsole> FConsole;

 private slots:
  // Stops the shared program here rather than leaving it for the process exit.
  void cleanupTestCase() { FConsole.reset(); }

  // The hash alone: only the password it was made from matches, and nothing that is not such a
  // hash (a password written into the file as it is) ever does.
  void passwordHash() {
    // Made with KMinIterations, the hash text holds the scheme name and 100000 rounds, then the
    // salt and the digest, all separated by $.
    const QString hash = WebPassword::Hash(KPassword, WebPassword::KMinIterations);
    QVERIFY(hash.startsWith(QLatin1String("pbkdf2-sha256$100000$")));
    QVERIFY(!hash.contains(KPassword));
    QVERIFY(WebPassword::Verify(KPassword, hash));
    QVERIFY(!WebPassword::Verify(KPassword + QLatin1Char('x'), hash));
    QVERIFY(!WebPassword::Verify(QString(), hash));
    // Salted: the same password never gives the same text twice.
    QVERIFY(WebPassword::Hash(KPassword, WebPassword::KMinIterations) != hash);
    QVERIFY(WebPassword::IsHash(WebPassword::Hash(KPassword)));
    // Each value must be rejected both as a hash and when verifying: the plain password, an empty
    // value, the real digest under a lower round count and another salt, a salt that is not
    // base64, and another scheme name in front of the rest of the real hash.
    for (const QString& stored :
         {KPassword, QString(),
          QStringLiteral("pbkdf2-sha256$1000$c2FsdHNhbHRzYWx0c2FsdA==$") +
              hash.section(QLatin1Char('$'), 3),
          hash.section(QLatin1Char('$'), 0, 2) + QStringLiteral("$not base64!"),
          QStringLiteral("md5$") + hash.section(QLatin1Char('$'), 1)}) {
      QVERIFY2(!WebPassword::IsHash(stored), qPrintable(stored));
      QVERIFY2(!WebPassword::Verify(KPassword, stored), qPrintable(stored));
    }
  }

  void sessionsEnd() {
    TWebSessions sessions;
    // Open takes a user, that user's password hash at sign-in and the time in milliseconds. Find
    // takes the key and the current time.
    const QByteArray key = sessions.Open(QStringLiteral("admin"), QStringLiteral("h1"), 0);
    const TWebSessions::TSession* session = sessions.Find(key, 1000);
    QVERIFY(session);
    // Each session's page token is 64 characters long.
    QCOMPARE(session->PageToken.size(), 64);
    QVERIFY(!sessions.Find(key + 'x', 1000));
    // Idle for too long, or past its lifetime however busy.
    QVERIFY(sessions.Find(key, TWebSessions::KIdleMs - 1));
    // At KIdleMs - 1 the session is still alive; at twice KIdleMs, with no use in between, it has
    // ended.
    QVERIFY(!sessions.Find(key, 2 * TWebSessions::KIdleMs));
    const QByteArray busy = sessions.Open(QStringLiteral("admin"), QStringLiteral("h1"), 0);
    // A Find every half idle period keeps the session in use, yet it still ends at KLifetimeMs.
    for (qint64 t = 0; t < TWebSessions::KLifetimeMs; t += TWebSessions::KIdleMs / 2)
      QVERIFY(sessions.Find(busy, t));
    QVERIFY(!sessions.Find(busy, TWebSessions::KLifetimeMs));
    // A changed or removed password ends its user's sessions, no one else's.
    const QByteArray admin = sessions.Open(QStringLiteral("admin"), QStringLiteral("h1"), 0);
    const QByteArray bob = sessions.Open(QStringLiteral("bob"), QStringLiteral("h2"), 0);
    // The function gives each user's current hash, and a session opened with a different hash
    // ends. Here admin's h1 has become "new", so admin's session ends, while bob's h2 is unchanged
    // and his session stays.
    sessions.CloseChanged([](const QString& user) {
      return user == QLatin1String("bob") ? QStringLiteral("h2") : QStringLiteral("new");
    });
    QVERIFY(!sessions.Find(admin, 1));
    QVERIFY(sessions.Find(bob, 1));
    sessions.Close(bob);
    QVERIFY(!sessions.Find(bob, 2));
    // Full: the one used longest ago makes room.
    TWebSessions full;
    const QByteArray oldest = full.Open(QStringLiteral("a"), {}, 0);
    // Opens sessions at times 0 to KMaxSessions - 1, filling every slot; the next one, at
    // KMaxSessions, pushes out the one opened at 0.
    for (int i = 1; i < TWebSessions::KMaxSessions; ++i) full.Open(QStringLiteral("a"), {}, i);
    const QByteArray newest = full.Open(QStringLiteral("a"), {}, TWebSessions::KMaxSessions);
    QCOMPARE(full.Count(), TWebSessions::KMaxSessions);
    QVERIFY(!full.Find(oldest, TWebSessions::KMaxSessions));
    QVERIFY(full.Find(newest, TWebSessions::KMaxSessions));
  }

  void signInWaitsGrowPerAddress() {
    TSignInThrottle throttle;
    const QHostAddress one(QStringLiteral("192.168.1.20"));
    const QHostAddress other(QStringLiteral("192.168.1.21"));
    // Failed returns the wait it sets. The first failure at 0 sets 1000 ms, so 600 ms remain at
    // 400 ms. A failure at 1000 doubles the wait to 2000 ms, and one at 3000 doubles it to 4000
    // ms.
    QCOMPARE(throttle.WaitMs(one, 0), 0);
    QCOMPARE(throttle.Failed(one, 0), 1000);
    QCOMPARE(throttle.WaitMs(one, 400), 600);
    QCOMPARE(throttle.WaitMs(other, 400), 0);
    QCOMPARE(throttle.Failed(one, 1000), 2000);
    QCOMPARE(throttle.Failed(one, 3000), 4000);
    // Ten more failures at one moment would double the wait past the cap, so it stops at
    // KMaxWaitMs; Succeeded then clears it.
    for (int i = 0; i < 10; ++i) throttle.Failed(one, 10000);
    QCOMPARE(throttle.WaitMs(one, 10000), TSignInThrottle::KMaxWaitMs);
    throttle.Succeeded(one);
    QCOMPARE(throttle.WaitMs(one, 10000), 0);
    // One machine holds a whole IPv6 /64: its addresses wait together.
    throttle.Failed(QHostAddress(QStringLiteral("2001:db8:1:2::10")), 0);
    // Addresses in the same /64 share one wait, while an address in the next /64 has none.
    QCOMPARE(throttle.WaitMs(QHostAddress(QStringLiteral("2001:db8:1:2:ffff::1")), 0), 1000);
    QCOMPARE(throttle.WaitMs(QHostAddress(QStringLiteral("2001:db8:1:3::10")), 0), 0);
    // An IPv4 client of a dual-stack socket is its IPv4 address.
    QCOMPARE(TSignInThrottle::AddressKey(QHostAddress(QStringLiteral("::ffff:192.168.1.20"))),
             QStringLiteral("192.168.1.20"));
  }

  void settingsRead_data() {
    QTest::addColumn<QString>("section");
    QTest::addColumn<QStringList>("listen");
    QTest::addColumn<QStringList>("users");
    QTest::addColumn<int>("problems");
    const QString hash = WebPassword::Hash(KPassword, WebPassword::KMinIterations);
    // With no Listen value the console listens on loopback at port 9465, and with no users it is
    // not enabled.
    QTest::newRow("loopback by default, off without a user")
        << QString() << QStringList{QStringLiteral("127.0.0.1:9465")} << QStringList{} << 0;
    // An address given without a port takes 9465, and an IPv6 address keeps its brackets in
    // ToText.
    QTest::newRow("addresses with and without their port")
        << QStringLiteral(
               "Listen=192.168.1.20, [::1]:8443,127.0.0.1\n[\\Software\\Kelvane "
               "Solutions\\Marjola RMS\\Printing Server\\Web Console\\Users]\nadmin=") +
               hash
        << QStringList{QStringLiteral("192.168.1.20:9465"), QStringLiteral("[::1]:8443"),
                       QStringLiteral("127.0.0.1:9465")}
        << QStringList{QStringLiteral("admin")} << 0;
    QTest::newRow("off") << QStringLiteral("Listen=off") << QStringList{} << QStringList{} << 0;
    // A host name counts as a problem and is dropped; the rest of the list still applies.
    QTest::newRow("a host name is no address")
        << QStringLiteral("Listen=kitchen.local:9465,127.0.0.1:9466")
        << QStringList{QStringLiteral("127.0.0.1:9466")} << QStringList{} << 1;
    // The plain password and the name with a space are the two problems. bob's empty value is a
    // removed user, not a problem, so only lina is kept.
    QTest::newRow("a password written as it is, a name that cannot be one, a removed user")
        << QStringLiteral(
               "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Web "
               "Console\\Users]\nadmin=kitchen-secret-1\nbad name=") +
               hash + QStringLiteral("\nbob=\nlina=") + hash
        << QStringList{QStringLiteral("127.0.0.1:9465")} << QStringList{QStringLiteral("lina")}
        << 2;
  }
  void settingsRead() {
    QFETCH(QString, section);
    QFETCH(QStringList, listen);
    QFETCH(QStringList, users);
    QFETCH(int, problems);
    const TWebConsoleSettings settings = TWebConsoleSettings::FromDocument(TSettingsDocument::Parse(
        (QStringLiteral("[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Web "
                        "Console]\n") +
         section + QLatin1Char('\n'))
            .toUtf8()));
    QStringList addresses;
    for (const TListenAddress& address : settings.Listen) addresses << address.ToText();
    QCOMPARE(addresses, listen);
    QCOMPARE(settings.Users.keys(), users);
    QCOMPARE(settings.Problems.size(), problems);
    // Enabled needs both an address to listen on and at least one user.
    QCOMPARE(settings.Enabled(), !listen.isEmpty() && !users.isEmpty());
  }

  // The certificate the service makes is kept, with a key only its user reads, and made anew
  // only before it ends; an administrator's certificate is taken as it is.
  void certificates() {
    QTemporaryDir state;
    const QList<QHostAddress> addresses{QHostAddress(QStringLiteral("10.77.0.1"))};
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // With no certificate or key named, Load makes a certificate for the given addresses in the
    // state folder, or takes the one already kept there.
    const TWebCertificate made = TWebCertificate::Load({}, {}, state.path(), addresses, now);
    QVERIFY2(made.Usable(), qPrintable(made.Problem));
    QVERIFY(made.Made);
    // SHA-256 gives 32 bytes, written as hex pairs with a separator between each pair: 32 * 3 - 1
    // = 95 characters.
    QCOMPARE(made.Fingerprint.size(), 32 * 3 - 1);
    QVERIFY(made.Certificate.subjectAlternativeNames()
                .values(QSsl::IpAddressEntry)
                .contains(QStringLiteral("10.77.0.1")));
    struct stat key {};
    QCOMPARE(
        ::stat(QFile::encodeName(state.filePath(QLatin1String(TWebCertificate::KKeyFile))), &key),
        0);
    // Only the key file's owner may read or write it.
    QCOMPARE(key.st_mode & 0777, mode_t(0600));
    const TWebCertificate kept = TWebCertificate::Load({}, {}, state.path(), addresses, now);
    QVERIFY(!kept.Made);
    QCOMPARE(kept.Fingerprint, made.Fingerprint);
    // This date is one day inside the renewal window, which opens KRenewDaysBefore days before the
    // KValidDays lifetime ends, so Load makes a new certificate with a new fingerprint.
    const TWebCertificate renewed = TWebCertificate::Load(
        {}, {}, state.path(), addresses,
        now.addDays(TWebCertificate::KValidDays - TWebCertificate::KRenewDaysBefore + 1));
    QVERIFY(renewed.Made);
    QVERIFY(renewed.Fingerprint != made.Fingerprint);
    // A damaged file is said and left for the administrator.
    QFile damaged(state.filePath(QLatin1String(TWebCertificate::KCertificateFile)));
    QVERIFY(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write("not a certificate");
    damaged.close();
    const TWebCertificate refused = TWebCertificate::Load({}, {}, state.path(), addresses, now);
    QVERIFY(!refused.Usable());
    QVERIFY(refused.Problem.contains(QLatin1String("move the service's certificate")));
    QVERIFY(damaged.open(QIODevice::ReadOnly));
    // The damaged file is left as it was, not replaced.
    QCOMPARE(damaged.readAll(), QByteArray("not a certificate"));

    QTemporaryDir admin;
    const TTestCertificate own = MakeTestCertificate(admin.path(), QStringLiteral("10.77.0.1"));
    QVERIFY2(own.Error.isEmpty(), qPrintable(own.Error));
    // A certificate and key named by the administrator need no state folder or addresses.
    const TWebCertificate named = TWebCertificate::Load(own.CertFile, own.KeyFile, {}, {}, now);
    QVERIFY2(named.Usable(), qPrintable(named.Problem));
    QVERIFY(!named.Made);
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("x509"), QStringLiteral("-noout"), QStringLiteral("-fingerprint"),
                   QStringLiteral("-sha256"), QStringLiteral("-in"), own.CertFile});
    QVERIFY(openssl.waitForFinished(30000));
    // openssl prints its fingerprint after an equals sign, and that part must match the
    // fingerprint the program shows.
    QCOMPARE(QString::fromLatin1(openssl.readAll()).trimmed().section(QLatin1Char('='), 1),
             named.Fingerprint);
    // A named certificate whose key file is missing is not usable.
    QVERIFY(!TWebCertificate::Load(own.CertFile, admin.filePath(QStringLiteral("missing.pem")), {},
                                   {}, now)
                 .Usable());
  }

  // The command stores a salted hash, never the password, and refuses what would leak it.
  void setPasswordCommand() {
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("settings.ini"));
    const TRun set = SetPassword(file, KPassword.toUtf8() + '\n');
    QCOMPARE(set.ExitCode, 0);
    // The password is read from standard input as one line.
    QVERIFY(set.Output.contains(QLatin1String("salted hash")));
    // --web-user names the user; without it, the first call set admin, as the user list below
    // shows.
    QCOMPARE(SetPassword(file, "second-password\n",
                         {QStringLiteral("--web-user"), QStringLiteral("lina")})
                 .ExitCode,
             0);
    QFile written(file);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray text = written.readAll();
    written.close();
    QVERIFY(!text.contains(KPassword.toUtf8()));
    QVERIFY(!text.contains("second-password"));
    TSettingsStore store(file);
    TWebConsoleSettings settings = TWebConsoleSettings::Read(store);
    QCOMPARE(settings.Users.keys(), (QStringList{QStringLiteral("admin"), QStringLiteral("lina")}));
    QVERIFY(WebPassword::Verify(KPassword, settings.Users.value(QStringLiteral("admin"))));
    // Once the settings file holds hashes, group and others may not read it.
    QCOMPARE(QFileInfo(file).permissions() & (QFile::ReadOther | QFile::ReadGroup),
             QFileDevice::Permissions());

    // Refused, and nothing written: a password on the command line (other users see it there),
    // one too short, a name that cannot be a user's, no input.
    const QList<std::pair<QByteArray, QStringList>> refused = {
        {"", {QStringLiteral("typed-on-the-line")}},
        {"short\n", {}},
        {KPassword.toUtf8() + '\n', {QStringLiteral("--web-user"), QStringLiteral("a b")}},
        {"", {}}};
    // Exit code 2 marks a refusal, and after each attempt the file must hold the same bytes as
    // before.
    for (const auto& [input, arguments] : refused) {
      QCOMPARE(SetPassword(file, input, arguments).ExitCode, 2);
      QVERIFY(written.open(QIODevice::ReadOnly));
      QCOMPARE(written.readAll(), text);
      written.close();
    }
    // An empty password takes the user's away.
    QCOMPARE(
        SetPassword(file, "\n", {QStringLiteral("--web-user"), QStringLiteral("lina")}).ExitCode,
        0);
    settings = TWebConsoleSettings::Read(store);
    // Sending an empty line removed lina's password, leaving only admin.
    QCOMPARE(settings.Users.keys(), QStringList{QStringLiteral("admin")});
  }

  void noSessionGetsTheSignInPage() {
    TConsole& console = Console();
    QVERIFY(console.Ready);
    // The shared console listens on loopback, where it serves plain HTTP.
    QVERIFY(!console.Https);
    for (const QByteArray& page : {QByteArray("/"), QByteArray("/history"), QByteArray("/log")}) {
      // A cookie that names no session is treated the same as no cookie.
      for (const QByteArray& cookie : {QByteArray(), QByteArray("marjola_console=made-up")}) {
        const TReply reply = console.Get(page, cookie);
        QCOMPARE(reply.Status, 303);
        QCOMPARE(reply.Header("Location"), QByteArray("/signin"));
        // Neither kind of redirect carries a page token.
        QVERIFY(!reply.Body.contains("console-token"));
      }
    }
    for (const QByteArray& api : {QByteArray("/api/kitchen"), QByteArray("/api/history"),
                                  QByteArray("/api/log"), QByteArray("/api/actions")}) {
      const TReply reply = console.Get(api);
      QCOMPARE(reply.Status, 401);
      // API calls get 401 instead of a redirect, and no kitchen data such as a station name.
      QVERIFY(!reply.Body.contains("Grill"));
    }
    const TReply signIn = console.Get("/signin");
    QCOMPARE(signIn.Status, 200);
    QVERIFY(signIn.Body.contains("<form method=\"post\" action=\"/signin\""));
    // The sign-in page limits scripts to the console's own origin and refuses to be framed.
    QVERIFY(signIn.Header("Content-Security-Policy").contains("script-src 'self'"));
    QCOMPARE(signIn.Header("X-Frame-Options"), QByteArray("DENY"));
    // Static assets are served without a session, and unknown paths get 404.
    QCOMPARE(console.Get("/assets/console.js").Status, 200);
    QCOMPARE(console.Get("/nothing-here").Status, 404);
  }

  void signInSetsAStrictCookie() {
    TConsole& console = Console();
    QVERIFY(console.Ready);
    const QString from = QStringLiteral("127.0.0.2");
    // A form posted by another site is refused, whatever its password.
    const TReply crossSite = console.Post("/signin", Form(QStringLiteral("admin"), KPassword),
                                          {{"Content-Type", "application/x-www-form-urlencoded"},
                                           {"Origin", "http://attacker.example"}},
                                          from);
    // The Origin header names another site, so the form is refused with 403 and no cookie, even
    // though the password is right.
    QCOMPARE(crossSite.Status, 403);
    QVERIFY(crossSite.Header("Set-Cookie").isEmpty());

    // The name in capitals still signs in as admin, as the kitchen's user field shows below.
    const TReply reply = console.SignIn(QStringLiteral("ADMIN"), KPassword, from);
    QCOMPARE(reply.Status, 303);
    QCOMPARE(reply.Header("Location"), QByteArray("/"));
    const QList<QByteArray> attributes = reply.Header("Set-Cookie").split(';');
    QVERIFY(attributes.value(0).startsWith("marjola_console="));
    // The value after the cookie's name is more than 40 characters long.
    QVERIFY(attributes.value(0).size() > QByteArray("marjola_console=").size() + 40);
    // Max-Age=43200 seconds is 12 hours.
    QStringList rest;
    for (const QByteArray& attribute : attributes.mid(1))
      rest << QString::fromLatin1(attribute.trimmed());
    // No Secure over plain HTTP on loopback: the browser would drop the cookie.
    QCOMPARE(rest, (QStringList{QStringLiteral("Path=/"), QStringLiteral("Max-Age=43200"),
                                QStringLiteral("HttpOnly"), QStringLiteral("SameSite=Strict")}));
    const QByteArray cookie = attributes.value(0);
    const TReply page = console.Get("/", cookie, from);
    QCOMPARE(page.Status, 200);
    QVERIFY(page.Body.contains("name=\"console-token\""));
    const QJsonObject kitchen = console.Get("/api/kitchen", cookie, from).Json();
    QCOMPARE(kitchen[QStringLiteral("user")].toString(), QStringLiteral("admin"));
    // The health report shows the three stations of the test kitchen.
    QCOMPARE(kitchen[QStringLiteral("health")][QStringLiteral("stations")].toArray().size(), 3);
    // The log line names the user, the address and the first 8 hex digits of the session.
    QVERIFY(
        !WaitForLogLine(console.Program,
                        QRegularExpression(QStringLiteral(
                            "^Web console: admin from 127\\.0\\.0\\.2 \\(session [0-9a-f]{8}\\) "
                            "signed in$")))
             .isEmpty());
  }

  void wrongPasswordsAreSlowedPerAddress() {
    TConsole& console = Console();
    QVERIFY(console.Ready);
    const QString from = QStringLiteral("127.0.0.3");
    const TReply wrong =
        console.SignIn(QStringLiteral("admin"), QStringLiteral("guess-number-1"), from);
    QCOMPARE(wrong.Status, 401);
    QVERIFY(wrong.Body.contains("Wrong name or password."));
    // The first wrong answer itself takes at least a second to arrive.
    QVERIFY2(wrong.Ms >= 1000, qPrintable(QString::number(wrong.Ms)));
    QVERIFY(wrong.Header("Set-Cookie").isEmpty());
    // At once again, even with the right password: turned away unchecked, told how long to wait.
    const TReply early = console.SignIn(QStringLiteral("admin"), KPassword, from);
    // Status 429 turns the request away without checking the password.
    QCOMPARE(early.Status, 429);
    QVERIFY(early.Header("Retry-After").toInt() >= 1);
    QVERIFY(early.Header("Set-Cookie").isEmpty());
    // An unknown name fares as a wrong password, and the wait grows.
    QTest::qWait(int(early.Header("Retry-After").toInt()) * 1000 + 100);
    // Sent after waiting out Retry-After plus 100 ms, so this try is checked; an unknown name gets
    // the same 401 as a wrong password.
    QCOMPARE(console.SignIn(QStringLiteral("nobody"), KPassword, from).Status, 401);
    const TReply later = console.SignIn(QStringLiteral("admin"), KPassword, from);
    QCOMPARE(later.Status, 429);
    QVERIFY(later.Header("Retry-After").toInt() >= 1);
    // The second failure doubles the wait to 2 s, as in signInWaitsGrowPerAddress.
    QVERIFY(
        !WaitForLogLine(console.Program,
                        QRegularExpression(QStringLiteral(
                            "^Web console: a sign-in as \"nobody\" from 127\\.0\\.0\\.3 failed "
                            "\\(wrong name or password\\); that address may try again in 2 s$")))
             .isEmpty());
    // Another address is not held up.
    QCOMPARE(console.SignIn(QStringLiteral("admin"), KPassword, QStringLiteral("127.0.0.4")).Status,
             303);
    const QString failure = WaitForLogLine(
        console.Program, QRegularExpression(QStringLiteral(
                             "^Web console: a sign-in as \"admin\" from 127\\.0\\.0\\.3 "
                             "failed \\(wrong name or password\\)")));
    QVERIFY(!failure.isEmpty());
    // The wrong password never appears in the log.
    for (const QString& line : console.Program.LogLines())
      QVERIFY2(!line.contains(QLatin1String("guess-number-1")), qPrintable(line));
  }

  void changesNeedThePageToken() {
    TConsole& console = Console();
    QVERIFY(console.Ready);
    const QString from = QStringLiteral("127.0.0.5");
    const TConsole::TPerson person = console.SignedIn(from);
    // A second session from another address, whose token must differ.
    const TConsole::TPerson other = console.SignedIn(QStringLiteral("127.0.0.6"));
    QVERIFY(!person.Token.isEmpty());
    QVERIFY(person.Token != other.Token);
    const QByteArray body = R"({"station":"Grill"})";
    // None of these header sets has the right token: one has no token, one has another session's,
    // one has the right token cut to 63 of its 64 characters, and one has a body type other than
    // JSON. All four must get 403.
    const QList<QList<QPair<QByteArray, QByteArray>>> refused = {
        {{"Cookie", person.Cookie}, {"Content-Type", "application/json"}},
        {{"Cookie", person.Cookie},
         {"Content-Type", "application/json"},
         {"X-Console-Token", other.Token}},
        {{"Cookie", person.Cookie},
         {"Content-Type", "application/json"},
         {"X-Console-Token", person.Token.left(63)}},
        {{"Cookie", person.Cookie}, {"Content-Type", "text/plain"}},
    };
    for (const auto& headers : refused) {
      const TReply reply = console.Post("/api/test-print", body, headers, from);
      QCOMPARE(reply.Status, 403);
    }
    // A form another site posts carries the cookie (were it sent) but no token.
    QCOMPARE(console
                 .Post("/api/reprint", "order=1001",
                       {{"Cookie", person.Cookie},
                        {"Content-Type", "application/x-www-form-urlencoded"}},
                       from)
                 .Status,
             403);
    // Signing out also needs the token, and the session survives the refused attempt.
    QCOMPARE(console.Post("/signout", "", {{"Cookie", person.Cookie}}, from).Status, 403);
    QCOMPARE(console.Get("/", person.Cookie, from).Status, 200);
    // None of the refused requests reached the service.
    for (const QString& line : console.Program.LogLines())
      QVERIFY2(!line.startsWith(QLatin1String("Test print for station")), qPrintable(line));

    const int before = console.Program.TicketsPerStation().value(QStringLiteral("Grill"));
    const TReply asked = console.Post("/api/test-print", body,
                                      {{"Cookie", person.Cookie},
                                       {"Content-Type", "application/json"},
                                       {"X-Console-Token", person.Token}},
                                      from);
    // 202 means accepted; the action id in the reply is then polled until its state leaves
    // "waiting".
    QCOMPARE(asked.Status, 202);
    const QJsonObject done = console.WaitForAction(
        person, asked.Json()[QStringLiteral("action")][QStringLiteral("id")].toInteger());
    QCOMPARE(done[QStringLiteral("state")].toString(), QStringLiteral("printed"));
    // Exactly one more ticket printed on the Grill.
    QCOMPARE(console.Program.TicketsPerStation().value(QStringLiteral("Grill")), before + 1);
    // Who asked and from where, before the service's own line.
    const QStringList log = console.Program.LogLines();
    const qsizetype askedAt = log.indexOf(QRegularExpression(QStringLiteral(
        "^Web console: test print for station Grill asked by admin from 127\\.0\\.0\\.5 \\(session "
        "[0-9a-f]{8}\\)$")));
    QVERIFY(askedAt >= 0);
    // The service's own line must come after the console's line that names who asked.
    QVERIFY(log.indexOf(QStringLiteral("Test print for station Grill"), askedAt) > askedAt);
  }

  // Signing out ends the session; a new password ends every session of its user at once, and
  // takes effect without a restart.
  void signOutAndNewPasswordsEndSessions() {
    TConsole& console = Console();
    QVERIFY(console.Ready);
    const QString from = QStringLiteral("127.0.0.7");
    const TConsole::TPerson leaving = console.SignedIn(from);
    // Here the token goes in the form body instead of a header.
    const TReply out = console.Post(
        "/signout", "token=" + leaving.Token,
        {{"Cookie", leaving.Cookie}, {"Content-Type", "application/x-www-form-urlencoded"}}, from);
    QCOMPARE(out.Status, 303);
    QCOMPARE(out.Header("Location"), QByteArray("/signin"));
    // Max-Age=0 tells the browser to drop the cookie, and the old cookie then gets the redirect.
    QVERIFY(out.Header("Set-Cookie").contains("Max-Age=0"));
    QCOMPARE(console.Get("/", leaving.Cookie, from).Status, 303);

    const TConsole::TPerson staying = console.SignedIn(from);
    QCOMPARE(console.Get("/", staying.Cookie, from).Status, 200);
    // The command runs as a separate process against the settings file; the running program is not
    // restarted.
    QCOMPARE(SetPassword(console.Program.SettingsFile(), "a-new-password\n").ExitCode, 0);
    // Polled for up to 30 s, because the program notices the changed password on its own.
    QTRY_COMPARE_WITH_TIMEOUT(console.Get("/", staying.Cookie, from).Status, 303, 30000);
    QCOMPARE(console
                 .SignIn(QStringLiteral("admin"), QStringLiteral("a-new-password"),
                         QStringLiteral("127.0.0.8"))
                 .Status,
             303);
    // Back as it was for the tests that follow.
    QCOMPARE(SetPassword(console.Program.SettingsFile(), KPassword.toUtf8() + '\n').ExitCode, 0);
  }

  // Requests that never end or grow without bound are dropped; connections beyond the limit make
  // room for new ones, so a person still gets the page.
  void floodsStayBounded() {
    TConsole& console = Console();
    QVERIFY(console.Ready);
    // A request longer than KMaxRequestBytes is dropped with no answer at all, so the reply's
    // status stays 0.
    const TReply huge =
        console.Get("/signin?" + QByteArray(TWebConsole::KMaxRequestBytes + 1024, 'a'));
    QCOMPARE(huge.Status, 0);
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    // Opens 40 idle connections beyond the limit, none of which sends anything; the console must
    // still answer a new request.
    for (int i = 0; i < TWebConsole::KMaxConnections + 40; ++i) {
      auto socket = std::make_unique<QTcpSocket>();
      socket->connectToHost(console.Host, console.Port);
      idle.push_back(std::move(socket));
    }
    for (auto& socket : idle) socket->waitForConnected(KQuietMs);
    const TReply page = console.Get("/signin");
    QCOMPARE(page.Status, 200);
  }

  void plainHttpIsRefusedOffLoopback() {
    TTestNamespace space;
    const QString problem = space.Create();
    // Without root or ip netns, the test is skipped.
    if (!problem.isEmpty()) QSKIP(qPrintable(problem));
    // The program is started through ip netns exec, so it runs inside the namespace and listens on
    // the namespace's address.
    TConsole console(space.Address + QStringLiteral(":0"), space.Exec());
    QVERIFY(console.Ready);
    // Off loopback, the console chooses HTTPS by itself.
    QVERIFY(console.Https);
    QCOMPARE(console.Host, space.Address);
    QProcess probe;
    // The test process runs outside the namespace, so it starts its own binary again inside it
    // with --probe and reads the JSON that the probe prints.
    probe.start(space.Exec().first(),
                space.Exec().mid(1) + QStringList{QCoreApplication::applicationFilePath(),
                                                  QStringLiteral("--probe"), space.Address,
                                                  QString::number(console.Port), KPassword});
    QVERIFY(probe.waitForFinished(180000));
    const QJsonObject seen = QJsonDocument::fromJson(probe.readAllStandardOutput()).object();
    // Plain HTTP gets 400 with a pointer to the https address, not the sign-in form.
    QCOMPARE(seen[QStringLiteral("plainStatus")].toInt(), 400);
    QVERIFY(seen[QStringLiteral("plainBody")].toString().contains(
        QStringLiteral("https://%1:%2/").arg(space.Address).arg(console.Port)));
    QVERIFY(!seen[QStringLiteral("plainBody")].toString().contains(QLatin1String("<form")));
    QCOMPARE(seen[QStringLiteral("signinStatus")].toInt(), 200);
    QCOMPARE(seen[QStringLiteral("signInStatus")].toInt(), 303);
    // Over HTTPS the cookie gains the Secure attribute.
    QVERIFY(seen[QStringLiteral("cookie")].toString().endsWith(QLatin1String("; Secure")));
    QCOMPARE(seen[QStringLiteral("kitchenStatus")].toInt(), 200);

    // The fingerprint a person checks against what the browser shows.
    const QString fingerprint = seen[QStringLiteral("fingerprint")].toString();
    // 95 characters, as in the certificates test.
    QCOMPARE(fingerprint.size(), 95);
    QVERIFY(!WaitForLogLine(console.Program,
                            QRegularExpression(QStringLiteral("made a certificate .*") +
                                               QRegularExpression::escape(fingerprint)))
                 .isEmpty());
    QProcess status;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MARJOLA_SETTINGS_FILE"), console.Program.SettingsFile());
    // --status finds the running program through its control socket, which is given in the
    // environment along with the settings file.
    environment.insert(QStringLiteral("MARJOLA_CONTROL_SOCKET"), console.Program.ControlSocket());
    status.setProcessEnvironment(environment);
    status.start(
        QCoreApplication::applicationDirPath() + QStringLiteral("/marjola-printing-server"),
        {QStringLiteral("--status")});
    QVERIFY(status.waitForFinished(60000));
    QVERIFY2(QString::fromUtf8(status.readAllStandardOutput())
                 .contains(QStringLiteral("Web console: https://%1:%2/ (certificate SHA-256 "
                                          "fingerprint %3)")
                               .arg(space.Address)
                               .arg(console.Port)
                               .arg(fingerprint)),
             qPrintable(fingerprint));
  }
};

// Started with --probe ADDRESS PORT PASSWORD inside the test's namespace, the program reports what
// a browser meets there instead of running the tests.
int main(int argc, char** argv) {
  // Exactly four arguments after the program name, the first being --probe, take the probe path;
  // anything else runs the tests.
  if (argc == 5 && qstrcmp(argv[1], "--probe") == 0) {
    QCoreApplication app(argc, argv);
    return ProbeHere(QString::fromLocal8Bit(argv[2]), quint16(QByteArray(argv[3]).toUInt()),
                     QString::fromLocal8Bit(argv[4]));
  }
  QCoreApplication app(argc, argv);
  TWebConsoleTest test;
  // Sets the source path QTest uses when it reports file locations.
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}
#include "tst_webconsole.moc"
