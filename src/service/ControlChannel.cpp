#include "service/ControlChannel.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/Errors.h"
#include "core/ProgramPaths.h"
#include "data/DataUnit1.h"
#include "data/SettingsStore.h"
#include "engine/ActivityLog.h"
#include "service/KnownStations.h"
#include "service/PackagedService.h"
#include "service/ServiceHost.h"
#include "service/TestPrint.h"
#include "service/UnixSocket.h"

namespace {

QString KindName(TAdminCommand::TKind kind) {
  switch (kind) {
    case TAdminCommand::TKind::Reprint:
      return QStringLiteral("reprint");
    case TAdminCommand::TKind::TestPrint:
      return QStringLiteral("test-print");
    case TAdminCommand::TKind::Status:
      break;
  }
  return QStringLiteral("status");
}

// What /health says, for a person at a terminal. Its status is what an operator means: 1 while
// anything keeps tickets from the kitchen now (a station failing with orders waiting, however
// briefly, another server printing in this one's place, besides every problem /health names),
// not only once a station has failed for longer than the monitoring's threshold.
TAdminResult StatusText(const QByteArray& healthJson, int httpStatus) {
  const QJsonObject health = QJsonDocument::fromJson(healthJson).object();
  QStringList lines;
  lines << QStringLiteral("Service: %1; database: %2; queued orders: %3")
               .arg(health[QStringLiteral("service")].toString(),
                    health[QStringLiteral("database")].toString(),
                    health[QStringLiteral("queuedOrders")].isNull()
                        ? QStringLiteral("unknown")
                        : QString::number(health[QStringLiteral("queuedOrders")].toInt()));
  if (health[QStringLiteral("busy")].isString())
    lines << QStringLiteral("Busy: ") + health[QStringLiteral("busy")].toString();
  for (const QJsonValue& value : health[QStringLiteral("stations")].toArray()) {
    const QJsonObject station = value.toObject();
    QString line = QStringLiteral("Station %1 (%2): %3, %4 orders waiting")
                       .arg(station[QStringLiteral("name")].toString(),
                            station[QStringLiteral("printer")].toString(),
                            station[QStringLiteral("state")].toString(),
                            QString::number(station[QStringLiteral("waitingOrders")].toInt()));
    const QJsonValue failure = station[QStringLiteral("lastFailure")];
    if (failure.isObject() &&
        station[QStringLiteral("state")].toString() == QLatin1String("failing"))
      line += QStringLiteral("; last failure: ") + failure[QStringLiteral("reason")].toString();
    lines << line;
  }
  // Where a browser finds the console, and what its certificate's fingerprint must read.
  const QJsonObject web = health[QStringLiteral("webConsole")].toObject();
  if (!web.isEmpty()) {
    QStringList urls;
    for (const QJsonValue& url : web[QStringLiteral("urls")].toArray()) urls << url.toString();
    QString line = QStringLiteral("Web console: ") + urls.join(QStringLiteral(", "));
    if (web[QStringLiteral("certificateSha256")].isString()) {
      line += QStringLiteral(" (certificate SHA-256 fingerprint %1)")
                  .arg(web[QStringLiteral("certificateSha256")].toString());
    }
    lines << line;
  }
  QStringList problems;
  for (const QJsonValue& problem : health[QStringLiteral("problems")].toArray())
    problems << problem.toString();
  if (health[QStringLiteral("standby")].isString())
    problems << QStringLiteral("Standing by: ") + health[QStringLiteral("standby")].toString();
  for (const QJsonValue& value : health[QStringLiteral("stations")].toArray()) {
    const QJsonObject station = value.toObject();
    const QString name = station[QStringLiteral("name")].toString();
    const int waiting = station[QStringLiteral("waitingOrders")].toInt();
    if (station[QStringLiteral("state")].toString() != QLatin1String("failing") || waiting == 0)
      continue;
    // Said by /health already once it has failed for longer than the threshold.
    const QString longFailing =
        QStringLiteral("Station ") + name + QStringLiteral(" has been failing");
    if (std::any_of(problems.cbegin(), problems.cend(),
                    [&](const QString& problem) { return problem.startsWith(longFailing); }))
      continue;
    problems
        << QStringLiteral("Station %1 is failing with %2 orders waiting: %3")
               .arg(name, QString::number(waiting),
                    station[QStringLiteral("lastFailure")][QStringLiteral("reason")].toString());
  }
  for (const QString& problem : problems) lines << QStringLiteral("Problem: ") + problem;
  // Each line escaped whole: a line break inside a name must not start a line of its own.
  for (QString& line : lines) line = TActivityLog::OneLine(line);
  TAdminResult result;
  result.Status = httpStatus == 200 && problems.isEmpty() ? KExitDone : KExitFailed;
  result.Output = lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
  return result;
}

}  // namespace

QByteArray TAdminCommand::ToJson() const {
  QJsonObject object{{QStringLiteral("command"), KindName(Kind)}};
  if (Kind == TKind::Reprint) object[QStringLiteral("order")] = QString::number(Order);
  if (!Station.isEmpty()) object[QStringLiteral("station")] = Station;
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString TAdminCommand::ToCommandLine() const {
  switch (Kind) {
    case TKind::Reprint:
      return QStringLiteral("--reprint ") + QString::number(Order) +
             (Station.isEmpty() ? QString() : QStringLiteral(" --station ") + Station);
    case TKind::TestPrint:
      return QStringLiteral("--test-print ") + Station;
    case TKind::Status:
      break;
  }
  return QStringLiteral("--status");
}

std::optional<TAdminCommand> TAdminCommand::FromJson(const QByteArray& json) {
  const QJsonObject object = QJsonDocument::fromJson(json).object();
  const QString kind = object[QStringLiteral("command")].toString();
  TAdminCommand command;
  command.Station = object[QStringLiteral("station")].toString();
  if (kind == QLatin1String("status")) {
    command.Kind = TKind::Status;
  } else if (kind == QLatin1String("reprint")) {
    command.Kind = TKind::Reprint;
    bool ok = false;
    command.Order = object[QStringLiteral("order")].toString().toLongLong(&ok);
    if (!ok) return std::nullopt;
  } else if (kind == QLatin1String("test-print")) {
    command.Kind = TKind::TestPrint;
    if (command.Station.isEmpty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return command;
}

QByteArray TAdminResult::ToJson() const {
  QJsonObject object{{QStringLiteral("status"), Status},
                     {QStringLiteral("output"), Output},
                     {QStringLiteral("errors"), Errors}};
  if (Busy) object[QStringLiteral("busy")] = true;
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<TAdminResult> TAdminResult::FromJson(const QByteArray& json) {
  const QJsonDocument document = QJsonDocument::fromJson(json);
  if (!document.isObject()) return std::nullopt;
  const QJsonObject object = document.object();
  TAdminResult result;
  result.Status = object[QStringLiteral("status")].toInt(1);
  result.Output = object[QStringLiteral("output")].toString();
  result.Errors = object[QStringLiteral("errors")].toString();
  result.Busy = object[QStringLiteral("busy")].toBool();
  return result;
}

namespace {

QString TerminalText(const QString& text) {
  QStringList lines = text.split(QLatin1Char('\n'));
  for (QString& line : lines) line = TActivityLog::OneLine(line);
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

TAdminResult TAdminResult::ForTerminal() const {
  return {Status, TerminalText(Output), TerminalText(Errors), Busy};
}

QString ControlSocketPath() {
  const QString overridden = qEnvironmentVariable("MARJOLA_CONTROL_SOCKET");
  if (!overridden.isEmpty()) return overridden;
  // systemd hands the unit's runtime folders over separated by colons.
  const QString runtime = qEnvironmentVariable("RUNTIME_DIRECTORY").section(QLatin1Char(':'), 0, 0);
  if (!runtime.isEmpty()) return runtime + QStringLiteral("/control");
  QString userRuntime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (userRuntime.isEmpty())
    userRuntime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return userRuntime + QStringLiteral("/marjola-printing-server/control");
}

QStringList ControlSocketCandidates() {
  const QString overridden = qEnvironmentVariable("MARJOLA_CONTROL_SOCKET");
  if (!overridden.isEmpty()) return {overridden};
  QStringList candidates{TPackagedService::Locate().ControlSocket};
  const QString own = ControlSocketPath();
  if (!candidates.contains(own)) candidates << own;
  return candidates;
}

namespace {

QString FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return QStringLiteral("a folder");
  if (S_ISREG(mode)) return QStringLiteral("a regular file");
  return QStringLiteral("no socket");
}

QByteArray Line(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// Descriptors this process has open now; a guess when the system does not say.
int OpenDescriptors() {
  const QDir folder(QStringLiteral("/proc/self/fd"));
  const int count =
      int(folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
  return count > 0 ? count : 64;
}

int OpenSpareDescriptor() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

// One administrator's connection: reads the command within the time-out, asks for the go of a
// command that prints, runs it and answers. Deleted when the connection ends; lives on the
// channel's thread.
class TControlChannel::TConnection final : public QObject {
 public:
  TConnection(TControlChannel& channel, int fd, std::optional<UnixSocket::TPeer> peer)
      : QObject(&channel), FChannel(channel), FPeer(peer) {
    setObjectName(KName);
    ++FChannel.FOpen;
    FSocket = new QLocalSocket(this);
    FSocket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite);
    FDeadline.setSingleShot(true);
    connect(&FDeadline, &QTimer::timeout, this, [this] { Drop(); });
    FDeadline.start(KRequestTimeoutMs);
    connect(FSocket, &QLocalSocket::readyRead, this, [this] { Read(); });
    connect(FSocket, &QLocalSocket::disconnected, this, [this] { deleteLater(); });
    // The request may have come with the connection: a status is then answered at once, and
    // its place is free for the next connection the channel takes.
    Read();
  }
  ~TConnection() override { Release(); }

  // Told apart from the channel's other children by its name (it has no meta-object of its own).
  static inline const QString KName = QStringLiteral("controlConnection");

 private:
  enum class TState { Request, AwaitingGo, Working, Answered };

  void Read() {
    if (FState == TState::Working || FState == TState::Answered) {
      // Nothing more is expected; what comes is dropped unread.
      FSocket->readAll();
      return;
    }
    FBuffer += FSocket->readAll();
    if (FBuffer.size() > KMaxRequestBytes) return Drop();
    const qsizetype end = FBuffer.indexOf('\n');
    if (end < 0) return;
    const QByteArray line = FBuffer.left(end);
    FBuffer.clear();
    if (FState == TState::Request) return Request(line);
    // AwaitingGo: anything but the go ends the conversation with nothing done.
    if (!QJsonDocument::fromJson(line).object()[QStringLiteral("go")].toBool()) return Drop();
    Start();
  }

  void Request(const QByteArray& line) {
    const std::optional<TAdminCommand> command = TAdminCommand::FromJson(line);
    if (!command) {
      return Answer(
          {KExitUsage, {}, QStringLiteral("The printing service does not know this command\n")});
    }
    FCommand = *command;
    if (FCommand.Kind == TAdminCommand::TKind::Status) return Start();
    FState = TState::AwaitingGo;
    FDeadline.start(KRequestTimeoutMs);
    FSocket->write(Line({{QStringLiteral("ready"), true}}));
  }

  void Start() {
    FState = TState::Working;
    FDeadline.stop();
    FChannel.LogCommand(*FPeer, FCommand);
    QPointer<TConnection> self(this);
    FChannel.Execute(FCommand, [self](const TAdminResult& result) {
      if (self) self->Answer(result);
    });
  }

  // The connection no longer counts against the channel's limit: its answer is on its way.
  void Release() {
    if (!FCounted) return;
    FCounted = false;
    --FChannel.FOpen;
  }

  void Answer(const TAdminResult& result) {
    FState = TState::Answered;
    Release();
    FDeadline.stop();
    FSocket->write(result.ForTerminal().ToJson() + '\n');
    // Closes once the answer is written; the disconnection deletes this object.
    FSocket->disconnectFromServer();
  }

  void Drop() {
    FDeadline.stop();
    FSocket->abort();
    deleteLater();
  }

  TControlChannel& FChannel;
  std::optional<UnixSocket::TPeer> FPeer;
  QLocalSocket* FSocket = nullptr;
  QTimer FDeadline;
  QByteArray FBuffer;
  TState FState = TState::Request;
  TAdminCommand FCommand;
  bool FCounted = true;
};

TControlChannel::TControlChannel(IPrintingService& service, QObject* parent)
    : QObject(parent), FService(service) {}

TControlChannel::~TControlChannel() {
  // The connections go first (children), then the socket: removed only while it is still the
  // one this channel made, so a service that took the path over keeps its own.
  qDeleteAll(findChildren<QObject*>(TConnection::KName, Qt::FindDirectChildrenOnly));
  if (FListenFd >= 0) {
    delete FNotifier;
    ::close(FListenFd);
    struct stat info {};
    const QByteArray name = QFile::encodeName(FPath);
    if (::lstat(name.constData(), &info) == 0 && S_ISSOCK(info.st_mode) &&
        quint64(info.st_ino) == FSocketInode)
      ::unlink(name.constData());
  }
  if (FSpareFd >= 0) ::close(FSpareFd);
}

bool TControlChannel::Listen(const QString& path, QString* error) {
  const QFileInfo info(path);
  if (!QDir().mkpath(info.absolutePath())) {
    *error = QStringLiteral("the folder %1 cannot be created").arg(info.absolutePath());
    return false;
  }
  const QByteArray name = QFile::encodeName(path);
  // Only a socket is ever replaced: anything else at the path is somebody's file.
  struct stat existing {};
  if (::lstat(name.constData(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      *error = QStringLiteral(
                   "%1 is %2, not a control socket; it is left as it is (remove it to let "
                   "commands reach the service)")
                   .arg(path, FileKind(existing.st_mode));
      return false;
    }
    int probeError = 0;
    const UnixSocket::TDescriptor probe = UnixSocket::Connect(path, &probeError);
    // Connected, or its queue is full: a service is there.
    if (probe.Valid() || probeError == EAGAIN) {
      *error = QStringLiteral("another printing service answers on %1").arg(path);
      return false;
    }
    // A socket file that nobody answers on is what a service that ended left behind.
    if (probeError == ECONNREFUSED) ::unlink(name.constData());
  }
  int listenError = 0;
  UnixSocket::TDescriptor listener = UnixSocket::Listen(path, KBacklog, &listenError);
  if (!listener.Valid()) {
    *error = QStringLiteral("%1 cannot be listened on: %2")
                 .arg(path, UnixSocket::ErrorText(listenError));
    return false;
  }
  // Open to every local user, whatever the umask left: who may send commands is decided by the
  // connection's peer, so that a refused attempt reaches the log.
  ::chmod(name.constData(), 0666);
  const QString group = qEnvironmentVariable("MARJOLA_CONTROL_GROUP");
  if (!group.isEmpty()) {
    if (const struct group* entry = ::getgrnam(group.toLocal8Bit().constData())) {
      FAdminGroup = entry->gr_gid;
      FAdminGroupName = group;
    }
  }
  FRefusalMinute = new QTimer(this);
  FRefusalMinute->setSingleShot(true);
  FRefusalMinute->setInterval(60000);
  connect(FRefusalMinute, &QTimer::timeout, this, [this] {
    if (FRefusalsCounted > 0) {
      FService.WriteToLog(QStringLiteral("%1 more commands were refused in the last minute")
                              .arg(QString::number(FRefusalsCounted)));
    }
    FRefusalsLogged = 0;
    FRefusalsCounted = 0;
  });
  struct stat made {};
  if (::lstat(name.constData(), &made) == 0) FSocketInode = quint64(made.st_ino);

  // However low the process's limit, a flood of connections leaves the service the descriptors
  // it prints and answers the monitoring with.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const qint64 free = qint64(limit.rlim_cur) - OpenDescriptors() - KReservedDescriptors;
    FMaxConnections = int(std::clamp<qint64>(free, 1, KMaxConnections));
  }
  FSpareFd = OpenSpareDescriptor();
  FPath = path;
  FListenFd = listener.Release();
  FNotifier = new QSocketNotifier(FListenFd, QSocketNotifier::Read, this);
  connect(FNotifier, &QSocketNotifier::activated, this, [this] { AcceptPending(); });
  FResume = new QTimer(this);
  FResume->setSingleShot(true);
  connect(FResume, &QTimer::timeout, this, [this] {
    FNotifier->setEnabled(true);
    AcceptPending();
  });
  return true;
}

void TControlChannel::AnswerBusy(int fd) {
  static const QByteArray busy = [] {
    TAdminResult result{
        KExitServiceNotAnswering,
        {},
        QStringLiteral("The printing service is busy with as many commands as it "
                       "takes at once; nothing was done. Try again in a moment.\n")};
    result.Busy = true;
    return result.ToJson() + '\n';
  }();
  // Best effort: a connection that cannot take these few bytes at once is closed all the same.
  [[maybe_unused]] const ssize_t sent =
      ::send(fd, busy.constData(), size_t(busy.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
}

QString DescribePeer(const UnixSocket::TPeer& peer) {
  QString name;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(peer.Uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    name = QString::fromLocal8Bit(found->pw_name);
  return QStringLiteral("%1 (uid %2, pid %3)")
      .arg(name.isEmpty() ? QStringLiteral("an unknown user") : name, QString::number(peer.Uid),
           QString::number(peer.Pid));
}

bool TControlChannel::Allows(const UnixSocket::TPeer& peer) const {
  if (peer.Uid == ::geteuid() || peer.Uid == 0) return true;
  if (!FAdminGroup) return false;
  if (peer.Gid == *FAdminGroup) return true;
  // The group as the user database has it: a member added a moment ago counts, one removed does
  // not, whatever the groups of the process that connects.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(peer.Uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return false;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(size_t(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return false;
  }
  groups.resize(size_t(count));
  return std::find(groups.cbegin(), groups.cend(), *FAdminGroup) != groups.cend();
}

void TControlChannel::Refuse(int fd, const std::optional<UnixSocket::TPeer>& peer) {
  const QString who =
      FAdminGroupName.isEmpty()
          ? QStringLiteral("its own user and root")
          : QStringLiteral("its own user, root and the members of the group ") + FAdminGroupName;
  static const auto answer = [](const QString& allowed) {
    return TAdminResult{KExitNotAllowed,
                        {},
                        QStringLiteral("The printing service takes commands only from %1; nothing "
                                       "was done.\n")
                            .arg(allowed)}
               .ToJson() +
           '\n';
  };
  const QByteArray refusal = answer(who);
  [[maybe_unused]] const ssize_t sent =
      ::send(fd, refusal.constData(), size_t(refusal.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
  // A few a minute by name; a flood of attempts must not fill the log.
  if (FRefusalsLogged < KRefusalsLoggedPerMinute) {
    ++FRefusalsLogged;
    FService.WriteToLog(
        QStringLiteral("Refused a command from %1: the service takes commands "
                       "only from %2")
            .arg(peer ? DescribePeer(*peer) : QStringLiteral("an unknown sender"), who));
  } else {
    ++FRefusalsCounted;
  }
  if (!FRefusalMinute->isActive()) FRefusalMinute->start();
}

void TControlChannel::LogCommand(const UnixSocket::TPeer& peer, const TAdminCommand& command) {
  FService.WriteToLog(
      QStringLiteral("Command from %1: %2").arg(DescribePeer(peer), command.ToCommandLine()));
}

bool TControlChannel::StatusWaiting(int fd) {
  // Answered at once from the snapshot and closed: it holds no place while the others wait.
  QByteArray peeked(KMaxRequestBytes, Qt::Uninitialized);
  const ssize_t count = ::recv(fd, peeked.data(), size_t(peeked.size()), MSG_PEEK | MSG_DONTWAIT);
  if (count <= 0) return false;
  peeked.truncate(count);
  const qsizetype end = peeked.indexOf('\n');
  if (end < 0) return false;
  const std::optional<TAdminCommand> command = TAdminCommand::FromJson(peeked.left(end));
  return command && command->Kind == TAdminCommand::TKind::Status;
}

void TControlChannel::AcceptPending() {
  // A bounded number per wake-up, so that a flood never holds the thread's other work up.
  for (int taken = 0; taken < 2 * KBacklog; ++taken) {
    const int fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if ((error == EMFILE || error == ENFILE) && FSpareFd >= 0) {
        // The limit is reached after all: the descriptor kept in reserve makes room to tell one
        // waiting connection that the service is busy, rather than leave it waiting.
        ::close(FSpareFd);
        const int one = ::accept4(FListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (one >= 0) AnswerBusy(one);
        FSpareFd = OpenSpareDescriptor();
        if (one >= 0) continue;
      }
      // Nothing can be taken now: listen again shortly rather than spin on a ready socket.
      FNotifier->setEnabled(false);
      FResume->start(100);
      return;
    }
    const std::optional<UnixSocket::TPeer> peer = UnixSocket::PeerOf(fd);
    if (!peer || !Allows(*peer)) {
      Refuse(fd, peer);
      continue;
    }
    if (FOpen >= FMaxConnections && !StatusWaiting(fd)) {
      AnswerBusy(fd);
      continue;
    }
    new TConnection(*this, fd, peer);
  }
}

namespace {

TAdminResult ReprintResult(const TOrderReprint& reprint, qint64 masterId) {
  TAdminResult result;
  if (!reprint.Problem.isEmpty()) {
    result.Errors = TActivityLog::OneLine(reprint.Problem) + QLatin1Char('\n');
    result.Status = 1;
  }
  for (const TJournalEntry& entry : reprint.Reprints) {
    if (entry.Printed) {
      result.Output += QStringLiteral("Reprinted Order #%1 on %2\n")
                           .arg(QString::number(masterId), TActivityLog::OneLine(entry.Station));
    } else {
      result.Errors += TActivityLog::OneLine(entry.Outcome) + QLatin1Char('\n');
      result.Status = 1;
    }
  }
  return result;
}

TAdminResult TestPrintResult(const TTestPrintOutcome& outcome) {
  TAdminResult result;
  result.Status = outcome.Printed ? 0 : 1;
  (outcome.Printed ? result.Output : result.Errors) =
      TActivityLog::OneLine(outcome.Message) + QLatin1Char('\n');
  return result;
}

}  // namespace

void TControlChannel::Execute(const TAdminCommand& command,
                              std::function<void(const TAdminResult&)> done) {
  switch (command.Kind) {
    case TAdminCommand::TKind::Status: {
      // From the snapshot the service publishes: answered at once, also during a printer stall.
      const TServiceHealth health = FService.Health();
      done(StatusText(health.Json, health.HttpStatus));
      return;
    }
    case TAdminCommand::TKind::Reprint:
      // Run on the service thread, one after another with the print cycles.
      OnAnswer(FService.ReprintOrder(command.Order, command.Station), this,
               [done, order = command.Order](const TOrderReprint& reprint) {
                 done(ReprintResult(reprint, order));
               });
      return;
    case TAdminCommand::TKind::TestPrint:
      OnAnswer(FService.TestPrint(command.Station), this,
               [done](const TTestPrintOutcome& outcome) { done(TestPrintResult(outcome)); });
      return;
  }
}

TAdminResult RunAdminCommandAlone(const TAdminCommand& command) {
  switch (command.Kind) {
    case TAdminCommand::TKind::Status:
      return {KExitServiceNotRunning, QStringLiteral("The printing service is not running.\n"), {}};
    case TAdminCommand::TKind::Reprint: {
      // A service of its own, over this user's settings, journal and printers, never started.
      const std::unique_ptr<TServiceHost> service = CreateHeadlessService();
      service->Post([host = service.get()] { host->Server().Log.EnsureFolder(); });
      const QString problem = service->LoadSettings().result();
      if (!problem.isEmpty()) {
        service->WriteToLog(problem);
        return {1, {}, TActivityLog::OneLine(problem) + QLatin1Char('\n')};
      }
      return ReprintResult(service->ReprintOrder(command.Order, command.Station).result(),
                           command.Order);
    }
    case TAdminCommand::TKind::TestPrint: {
      TSettingsStore settings(TSettingsStore::DefaultFilePath());
      TDataModule1 data(settings);
      data.DataModuleCreate();
      const TKnownStations known = ReadKnownStations(data.ADOConnection1, data);
      if (!known.Contains(command.Station))
        return TestPrintResult({false, known.Refusal(command.Station)}).ForTerminal();
      return TestPrintResult(
                 TestPrintStation(command.Station, settings.FilePath(), ProgramPaths::DataFolder()))
          .ForTerminal();
    }
  }
  return {};
}
