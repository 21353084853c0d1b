#include "service/ControlChannel.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>

#include "core/Errors.h"
#include "core/ProgramPaths.h"
#include "data/DataUnit1.h"
#include "data/SettingsStore.h"
#include "engine/ActivityLog.h"
#include "service/KnownStations.h"
#include "service/ServiceHost.h"
#include "service/TestPrint.h"

namespace {

// The system service's runtime folder, as its unit names it.
const char* const KSystemControlSocket = "/run/marjola-printing-server/control";
constexpr int KConnectMs = 2000;
// A reprint waits for every station's printer, each up to its job time-out.
constexpr int KCommandMs = 10 * 60 * 1000;
constexpr qint64 KMaxMessageBytes = 64 * 1024;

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

// One JSON document per direction, ended by a line feed (JSON text never holds a raw one).
std::optional<QByteArray> ReadMessage(QLocalSocket& socket, int timeoutMs) {
  QByteArray data;
  while (!data.contains('\n')) {
    if (data.size() > KMaxMessageBytes) return std::nullopt;
    if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(timeoutMs)) return std::nullopt;
    data += socket.readAll();
  }
  return data.left(data.indexOf('\n'));
}

// What /health says, for a person at a terminal.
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
  for (const QJsonValue& problem : health[QStringLiteral("problems")].toArray())
    lines << QStringLiteral("Problem: ") + problem.toString();
  // Each line escaped whole: a line break inside a name must not start a line of its own.
  for (QString& line : lines) line = TActivityLog::OneLine(line);
  TAdminResult result;
  result.Status = httpStatus == 200 ? 0 : 1;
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
  return QJsonDocument(QJsonObject{{QStringLiteral("status"), Status},
                                   {QStringLiteral("output"), Output},
                                   {QStringLiteral("errors"), Errors}})
      .toJson(QJsonDocument::Compact);
}

std::optional<TAdminResult> TAdminResult::FromJson(const QByteArray& json) {
  const QJsonDocument document = QJsonDocument::fromJson(json);
  if (!document.isObject()) return std::nullopt;
  const QJsonObject object = document.object();
  TAdminResult result;
  result.Status = object[QStringLiteral("status")].toInt(1);
  result.Output = object[QStringLiteral("output")].toString();
  result.Errors = object[QStringLiteral("errors")].toString();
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
  return {Status, TerminalText(Output), TerminalText(Errors)};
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
  QStringList candidates{QString::fromLatin1(KSystemControlSocket)};
  const QString own = ControlSocketPath();
  if (!candidates.contains(own)) candidates << own;
  return candidates;
}

std::optional<TAdminResult> SendToRunningService(const TAdminCommand& command) {
  for (const QString& path : ControlSocketCandidates()) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(KConnectMs)) {
      if (socket.error() == QLocalSocket::SocketAccessError) {
        TAdminResult refused;
        refused.Status = 1;
        refused.Errors = QStringLiteral(
                             "The printing service runs, but it takes commands only from its own "
                             "user and the members of its administrators' group (%1): %2\n")
                             .arg(path, socket.errorString());
        return refused;
      }
      // No socket, or a socket nobody listens on any more: no service runs there.
      continue;
    }
    socket.write(command.ToJson() + '\n');
    socket.flush();
    const std::optional<QByteArray> answer = ReadMessage(socket, KCommandMs);
    TAdminResult result;
    if (const std::optional<TAdminResult> parsed =
            answer ? TAdminResult::FromJson(*answer) : std::nullopt) {
      result = *parsed;
    } else {
      result.Status = 1;
      result.Errors = QStringLiteral("The printing service at %1 gave no answer: %2\n")
                          .arg(path, socket.errorString());
    }
    return result;
  }
  return std::nullopt;
}

TControlChannel::TControlChannel(IPrintingService& service, QObject* parent)
    : QObject(parent), FService(service) {}

TControlChannel::~TControlChannel() {
  if (FServer) {
    FServer->close();
    QLocalServer::removeServer(FPath);
  }
}

bool TControlChannel::Listen(const QString& path, QString* error) {
  const QFileInfo info(path);
  if (!QDir().mkpath(info.absolutePath())) {
    *error = QStringLiteral("the folder %1 cannot be created").arg(info.absolutePath());
    return false;
  }
  // Only a socket is ever replaced: anything else at the path is somebody's file.
  struct stat existing {};
  if (::lstat(QFile::encodeName(path).constData(), &existing) == 0 && !S_ISSOCK(existing.st_mode)) {
    *error = QStringLiteral(
                 "%1 is %2, not a control socket; it is left as it is (remove it to let "
                 "commands reach the service)")
                 .arg(path, S_ISDIR(existing.st_mode)   ? QStringLiteral("a folder")
                            : S_ISREG(existing.st_mode) ? QStringLiteral("a regular file")
                                                        : QStringLiteral("no socket"));
    return false;
  }
  auto server = std::make_unique<QLocalServer>(this);
  if (!server->listen(path)) {
    // A socket file that nobody answers on is what a service that ended left behind.
    QLocalSocket probe;
    probe.connectToServer(path);
    if (probe.waitForConnected(KConnectMs)) {
      *error = QStringLiteral("another printing service answers on %1").arg(path);
      return false;
    }
    QLocalServer::removeServer(path);
    if (!server->listen(path)) {
      *error = server->errorString();
      return false;
    }
  }
  // The owner and the administrators' group only; the umask may have left less or more.
  const QByteArray name = QFile::encodeName(path);
  const QString group = qEnvironmentVariable("MARJOLA_CONTROL_GROUP");
  if (!group.isEmpty()) {
    if (const struct group* entry = ::getgrnam(group.toLocal8Bit().constData())) {
      if (::chown(name.constData(), uid_t(-1), entry->gr_gid) != 0) {
        *error = QStringLiteral("the socket %1 cannot be given to the group %2: %3")
                     .arg(path, group, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
      }
    }
  }
  ::chmod(name.constData(), 0660);
  FPath = path;
  FServer = server.release();
  connect(FServer, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = FServer->nextPendingConnection()) Serve(socket);
  });
  return true;
}

void TControlChannel::Serve(QLocalSocket* socket) {
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  auto buffer = std::make_shared<QByteArray>();
  connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
    *buffer += socket->readAll();
    if (buffer->size() > KMaxMessageBytes) {
      socket->abort();
      return;
    }
    const qsizetype end = buffer->indexOf('\n');
    if (end < 0) return;
    const QByteArray request = buffer->left(end);
    buffer->clear();
    QPointer<QLocalSocket> client(socket);
    const auto reply = [client](const TAdminResult& result) {
      if (!client) return;
      client->write(result.ForTerminal().ToJson() + '\n');
      client->disconnectFromServer();
    };
    const std::optional<TAdminCommand> command = TAdminCommand::FromJson(request);
    if (!command) {
      TAdminResult refused;
      refused.Status = 2;
      refused.Errors = QStringLiteral("The printing service does not know this command\n");
      reply(refused);
      return;
    }
    Execute(*command, reply);
  });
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
