/*
 * Two test doubles for printing through CUPS. TSocketPrinterDevice runs a Qt TCP server on its own
 * thread, and every server call is marshalled onto that thread with blocking queued invocations,
 * so a caller returns only once the work is done. AcceptPending decides whether connections are
 * taken at once, one per delay through the PrintNext timer chain, or never. TakeConnection gathers
 * each connection's bytes into FDocuments under FMutex. TCupsSandbox writes a cupsd configuration
 * into a temporary folder, starts cupsd and polls its Unix socket until it accepts, then drives
 * queues with the CUPS tools and reads jobs over IPP with libcups.
 */
#include "support/CupsSandbox.h"

#include <cups/cups.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <memory>

// ---------------------------------------------------------------------------------------------
// TSocketPrinterDevice

TSocketPrinterDevice::TSocketPrinterDevice() {
  // Created without a parent so it can be moved; the server, its sockets and the timers use it as
  // context, which makes their slots run in FThread.
  FContext = new QObject;
  FContext->moveToThread(&FThread);
  FThread.start();
}

// Member methods invoke blocking onto FThread, so calling them from FThread itself would deadlock.
TSocketPrinterDevice::~TSocketPrinterDevice() {
  // The server and its sockets belong to the device's thread and must go there.
  QMetaObject::invokeMethod(
      FContext,
      [this] {
        // Accepted sockets are children of the server, so deleting it also deletes any socket
        // still open; this has to happen before the thread stops.
        delete FServer;
        FServer = nullptr;
      },
      Qt::BlockingQueuedConnection);
  FThread.quit();
  FThread.wait();
  // Deleted only after wait() returns, once no event of FThread can reach it.
  delete FContext;
}

// Captures listening by reference, which is safe only because the invocation blocks until the
// lambda has run.
bool TSocketPrinterDevice::Listen(quint16 port) {
  bool listening = false;
  QMetaObject::invokeMethod(
      FContext,
      [&] {
        // The server is created once and reused, so Close followed by Listen keeps the same object
        // and signal connection.
        if (FServer == nullptr) {
          FServer = new QTcpServer(FContext);
          QObject::connect(FServer, &QTcpServer::newConnection, FContext,
                           [this] { AcceptPending(); });
        }
        listening = FServer->listen(QHostAddress::LocalHost, port);
        if (listening) {
          QMutexLocker lock(&FMutex);
          // serverPort() gives the port actually bound, which matters when port is 0: Port() then
          // reports the one the kernel picked.
          FPort = FServer->serverPort();
        }
      },
      Qt::BlockingQueuedConnection);
  return listening;
}

void TSocketPrinterDevice::Close() {
  QMetaObject::invokeMethod(
      FContext,
      [this] {
        // Only stops listening; connections already taken keep receiving until their sender ends.
        if (FServer != nullptr) FServer->close();
      },
      Qt::BlockingQueuedConnection);
}

quint16 TSocketPrinterDevice::Port() const {
  QMutexLocker lock(&FMutex);
  return FPort;
}

QList<QByteArray> TSocketPrinterDevice::Documents() const {
  QMutexLocker lock(&FMutex);
  return FDocuments;
}

int TSocketPrinterDevice::DocumentCount() const {
  QMutexLocker lock(&FMutex);
  return static_cast<int>(FDocuments.size());
}

void TSocketPrinterDevice::SetAnswerDelay(int milliseconds) {
  QMutexLocker lock(&FMutex);
  FAnswerDelay = milliseconds;
}

// Runs on FThread for each newConnection signal and reads the delay under the lock because
// SetAnswerDelay may run on any thread.
void TSocketPrinterDevice::AcceptPending() {
  int delay = 0;
  {
    QMutexLocker lock(&FMutex);
    delay = FAnswerDelay;
  }
  // A negative delay leaves connections queued in the server, so the backend keeps waiting on a
  // connection nobody reads.
  if (delay < 0) return;
  if (delay > 0) {
    // One ticket at a time, each taking the delay: the next connection waits until the one
    // before is over, as on a printer that prints.
    if (FPrinting) return;
    FPrinting = true;
    QTimer::singleShot(delay, FContext, [this] { PrintNext(); });
    return;
  }
  // With no delay every pending connection is taken immediately.
  while (TakeConnection()) {
  }
}

// One step of the delayed chain. With a 500 ms delay and three connections arriving together, they
// are taken at 500, 1000 and 1500 ms.
void TSocketPrinterDevice::PrintNext() {
  if (!TakeConnection()) {
    FPrinting = false;
    return;
  }
  if (FServer->hasPendingConnections()) {
    int delay = 0;
    {
      QMutexLocker lock(&FMutex);
      delay = FAnswerDelay;
    }
    // The delay is read again so a change made mid-chain applies to the next step; a value that
    // has become negative is treated as zero here.
    QTimer::singleShot(std::max(delay, 0), FContext, [this] { PrintNext(); });
  } else {
    // Clearing the flag lets the next newConnection start a fresh chain.
    FPrinting = false;
  }
}

bool TSocketPrinterDevice::TakeConnection() {
  QTcpSocket* socket = FServer->nextPendingConnection();
  if (socket == nullptr) return false;
  // Both lambdas keep their own copies, so the buffer and the flag are shared through shared
  // pointers that live as long as the connection.
  auto received = std::make_shared<QByteArray>();
  auto finished = std::make_shared<bool>(false);
  // The backend half-closes once it has sent the job; Qt reports that end as a disconnect, and
  // closing our side then lets the backend finish the job.
  const auto finish = [this, socket, received, finished] {
    // finish can be reached twice, from the disconnected signal and from the direct call below;
    // the flag makes each document be stored only once.
    if (*finished) return;
    *finished = true;
    *received += socket->readAll();
    {
      QMutexLocker lock(&FMutex);
      FDocuments.append(*received);
    }
    socket->deleteLater();
  };
  QObject::connect(socket, &QTcpSocket::readyRead, socket,
                   [socket, received] { *received += socket->readAll(); });
  QObject::connect(socket, &QTcpSocket::disconnected, socket, finish);
  // A connection taken late may have ended while it waited.
  *received += socket->readAll();
  // A socket that already disconnected emits no further disconnected signal, so it is finished
  // here by hand.
  if (socket->state() == QAbstractSocket::UnconnectedState) finish();
  return true;
}

// ---------------------------------------------------------------------------------------------
// TCupsSandbox

namespace {

// Succeeds only when every UTF-8 byte was written; a short write counts as failure.
bool WriteText(const QString& path, const QString& text) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
         file.write(text.toUtf8()) == text.toUtf8().size();
}

// Empty when the uid has no passwd entry.
QString UserName(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

QString GroupName(gid_t gid) {
  const group* entry = ::getgrgid(gid);
  return entry ? QString::fromLocal8Bit(entry->gr_name) : QString();
}

// Looks in PATH first and falls back to /usr/sbin and /sbin, which an ordinary user's PATH may not
// include.
QString ToolPath(const QString& name) {
  const QString path = QStandardPaths::findExecutable(name);
  return path.isEmpty() ? QStandardPaths::findExecutable(
                              name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                        : path;
}

}  // namespace

// QTemporaryDir replaces the XXXXXX with a unique suffix and removes the folder when the sandbox
// is destroyed.
TCupsSandbox::TCupsSandbox() : FDir(QDir::tempPath() + QStringLiteral("/marjola-cups-XXXXXX")) {}

// Runs before the members are destroyed, so cupsd is stopped before FDir deletes the folder it
// works in.
TCupsSandbox::~TCupsSandbox() {
  if (FDaemon.state() == QProcess::NotRunning) return;
  // SIGTERM lets cupsd stop its backends too; a socket backend would otherwise keep retrying.
  FDaemon.terminate();
  // Up to 10 s for an orderly exit, then SIGKILL and up to 5 s more.
  if (!FDaemon.waitForFinished(10000)) {
    FDaemon.kill();
    FDaemon.waitForFinished(5000);
  }
}

QString TCupsSandbox::MissingTools() {
  QStringList missing;
  for (const QString& tool : {QStringLiteral("cupsd"), QStringLiteral("lpadmin"),
                              QStringLiteral("cupsdisable"), QStringLiteral("cupsreject")}) {
    if (ToolPath(tool).isEmpty()) missing << tool;
  }
  // For example, with only lpadmin absent this yields "not installed: lpadmin".
  return missing.isEmpty() ? QString()
                           : QStringLiteral("not installed: ") + missing.join(QStringLiteral(", "));
}

QString TCupsSandbox::ServerSocket() const {
  return FDir.filePath(QStringLiteral("cups.sock"));
}

QString TCupsSandbox::ErrorLog() const {
  QFile file(FDir.filePath(QStringLiteral("log/error_log")));
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Must succeed before any queue method is used, since they all talk to the socket this creates.
bool TCupsSandbox::Start() {
  if (const QString missing = MissingTools(); !missing.isEmpty()) {
    FError = missing;
    return false;
  }
  if (!FDir.isValid()) {
    FError = QStringLiteral("cannot create a temporary folder: ") + FDir.errorString();
    return false;
  }
  const QString root = FDir.path();
  // As root, cupsd runs backends as the unprivileged user lp, which must reach the spool files.
  ::chmod(QFile::encodeName(root).constData(), 0711);
  // mkpath also creates the parent, so spool exists once spool/tmp does.
  for (const char* sub : {"spool/tmp", "cache", "state", "log"}) {
    if (!QDir().mkpath(FDir.filePath(QString::fromLatin1(sub)))) {
      FError = QStringLiteral("cannot create %1 in %2").arg(QString::fromLatin1(sub), root);
      return false;
    }
  }

  const QString cupsdConf = QStringLiteral(
                                "Listen %1\n"
                                "LogLevel info\n"
                                "Browsing No\n"
                                "BrowseLocalProtocols none\n"
                                "DefaultShared No\n"
                                "WebInterface No\n"
                                // The socket lies in a folder only the test's user can enter, so
                                // no operation needs a password.
                                "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                "<Policy default>\n  <Limit All>\n    Order deny,allow\n"
                                "  </Limit>\n</Policy>\n")
                                .arg(ServerSocket());
  QString filesConf = QStringLiteral(
                          "ServerRoot %1\n"
                          "RequestRoot %1/spool\n"
                          "TempDir %1/spool/tmp\n"
                          "CacheDir %1/cache\n"
                          "StateDir %1/state\n"
                          "Printcap %1/printcap\n"
                          "AccessLog %1/log/access_log\n"
                          "ErrorLog %1/log/error_log\n"
                          "PageLog %1/log/page_log\n"
                          "ServerBin /usr/lib/cups\n"
                          "DataDir /usr/share/cups\n"
                          "DocumentRoot /usr/share/cups/doc-root\n"
                          "FileDevice No\n")
                          .arg(root);
  // Run as root, cupsd keeps its default users; otherwise it is told to use the test's own user
  // and group.
  if (::geteuid() != 0) {
    // A daemon that cannot switch users runs everything as the test's user.
    const QString group = GroupName(::getegid());
    filesConf +=
        QStringLiteral("User %1\nGroup %2\nSystemGroup %2\n").arg(UserName(::geteuid()), group);
  }
  const QString cupsdConfPath = FDir.filePath(QStringLiteral("cupsd.conf"));
  const QString filesConfPath = FDir.filePath(QStringLiteral("cups-files.conf"));
  if (!WriteText(cupsdConfPath, cupsdConf) || !WriteText(filesConfPath, filesConf)) {
    FError = QStringLiteral("cannot write the configuration in ") + root;
    return false;
  }

  FDaemon.setProgram(ToolPath(QStringLiteral("cupsd")));
  // -f keeps cupsd in the foreground so it stays the QProcess child that terminate() and the death
  // signal reach; -c and -s name the two files written above.
  FDaemon.setArguments({QStringLiteral("-f"), QStringLiteral("-c"), cupsdConfPath,
                        QStringLiteral("-s"), filesConfPath});
  // Standard output and error go to the same file, next to the daemon's logs.
  FDaemon.setStandardOutputFile(FDir.filePath(QStringLiteral("log/cupsd.out")));
  FDaemon.setStandardErrorFile(FDir.filePath(QStringLiteral("log/cupsd.out")));
  // If the test process dies without destructors, the kernel still stops the daemon.
  FDaemon.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  FDaemon.start();
  // Started only means the process exists; readiness is checked separately by polling the socket.
  if (!FDaemon.waitForStarted(10000)) {
    FError = QStringLiteral("cupsd did not start: ") + FDaemon.errorString();
    return false;
  }
  return WaitUntilAccepting();
}

// Each attempt opens and closes a fresh Unix socket, and a successful connect means cupsd is
// listening.
bool TCupsSandbox::WaitUntilAccepting() {
  const QByteArray path = QFile::encodeName(ServerSocket());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs room for the terminating zero, which the zeroed address already supplies, so a
  // path of exactly the buffer size is refused.
  if (static_cast<size_t>(path.size()) >= sizeof address.sun_path) {
    FError = QStringLiteral("socket path too long: ") + ServerSocket();
    return false;
  }
  std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
  const QDeadlineTimer deadline(30000);
  while (!deadline.hasExpired()) {
    // Checked on each attempt, so a daemon that dies at start-up is reported with its log at once
    // instead of after the full 30 s.
    if (FDaemon.state() == QProcess::NotRunning) {
      FError = QStringLiteral("cupsd exited at start-up:\n") + ErrorLog();
      return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    if (connected) return true;
    QThread::msleep(20);
  }
  FError = QStringLiteral("cupsd does not accept connections:\n") + ErrorLog();
  return false;
}

// The socket is given twice, as CUPS_SERVER and as -h, and any output of the tool is merged into
// one channel for the error message.
bool TCupsSandbox::RunTool(const QString& program, const QStringList& arguments) {
  QProcess tool;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("CUPS_SERVER"), ServerSocket());
  tool.setProcessEnvironment(environment);
  tool.setProcessChannelMode(QProcess::MergedChannels);
  tool.start(ToolPath(program), QStringList{QStringLiteral("-h"), ServerSocket()} + arguments);
  // A timeout, a crash and a non-zero exit code all count as failure.
  if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit ||
      tool.exitCode() != 0) {
    FError = QStringLiteral("%1 %2 failed: %3")
                 .arg(program, arguments.join(QLatin1Char(' ')),
                      QString::fromLocal8Bit(tool.readAll()) + tool.errorString());
    return false;
  }
  return true;
}

bool TCupsSandbox::AddRawQueue(const QString& name, quint16 port, const QString& description) {
  QStringList arguments{QStringLiteral("-p"), name, QStringLiteral("-E"), QStringLiteral("-v"),
                        QStringLiteral("socket://127.0.0.1:%1").arg(port)};
  if (!description.isEmpty()) arguments << QStringLiteral("-D") << description;
  return RunTool(QStringLiteral("lpadmin"), arguments);
}

bool TCupsSandbox::DisableQueue(const QString& name) {
  return RunTool(QStringLiteral("cupsdisable"), {name});
}

bool TCupsSandbox::EnableQueue(const QString& name) {
  return RunTool(QStringLiteral("cupsenable"), {name});
}

bool TCupsSandbox::RejectJobs(const QString& name) {
  return RunTool(QStringLiteral("cupsreject"), {name});
}

bool TCupsSandbox::AcceptJobs(const QString& name) {
  return RunTool(QStringLiteral("cupsaccept"), {name});
}

// Returns the jobs in ascending job-id order and sets FError when the server cannot be reached or
// the request fails.
QList<TSandboxJob> TCupsSandbox::Jobs(const QString& queue) {
  // Asked over IPP rather than through lpstat, whose text differs between CUPS versions.
  const QByteArray socket = QFile::encodeName(ServerSocket());
  std::unique_ptr<http_t, void (*)(http_t*)> http(
      httpConnect2(socket.constData(), 631, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 10000,
                   nullptr),
      httpClose);
  if (!http) {
    FError = QStringLiteral("cannot reach cupsd: ") + QString::fromUtf8(cupsLastErrorString());
    return {};
  }
  char uri[1024];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 631,
                   "/printers/%s", queue.toUtf8().constData());
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  static const char* const attributes[] = {"job-id", "job-state", "media"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr,
                attributes);
  std::unique_ptr<ipp_t, void (*)(ipp_t*)> response(cupsDoRequest(http.get(), request, "/"),
                                                    ippDelete);
  // Status codes above IPP_STATUS_OK_EVENTS_COMPLETE are outside the successful range and count as
  // failure.
  if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    FError = QStringLiteral("Get-Jobs failed: ") + QString::fromUtf8(cupsLastErrorString());
    return {};
  }
  QList<TSandboxJob> jobs;
  // Attributes of consecutive jobs are separated by an attribute outside the job group, so each
  // new run of job attributes starts a new entry.
  bool inJob = false;
  for (ipp_attribute_t* attribute = ippFirstAttribute(response.get()); attribute != nullptr;
       attribute = ippNextAttribute(response.get())) {
    if (ippGetGroupTag(attribute) != IPP_TAG_JOB) {
      inJob = false;
      continue;
    }
    if (!inJob) {
      jobs.append(TSandboxJob());
      inJob = true;
    }
    const QByteArray name = ippGetName(attribute);
    if (name == "job-id") {
      jobs.last().Id = ippGetInteger(attribute, 0);
    } else if (name == "job-state") {
      jobs.last().State = ippGetInteger(attribute, 0);
    } else if (name == "media") {
      jobs.last().Media = QString::fromUtf8(ippGetString(attribute, 0, nullptr));
    }
  }
  // Sorted by id so the order does not depend on the order the server reports.
  std::sort(jobs.begin(), jobs.end(),
            [](const TSandboxJob& a, const TSandboxJob& b) { return a.Id < b.Id; });
  return jobs;
}
