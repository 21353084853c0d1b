#include "service/ControlClient.h"

#include <sys/stat.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QThread>
#include <algorithm>
#include <cerrno>

#include "core/Errors.h"
#include "data/AdoConnection.h"
#include "data/DataUnit1.h"
#include "data/SettingsStore.h"
#include "data/SqlStatement.h"
#include "engine/OrderStatements.h"
#include "engine/OutletClaim.h"
#include "service/UnixSocket.h"

namespace {

// The service's answers are small; this bounds one that is not.
constexpr qsizetype KMaxAnswerBytes = 4 * 1024 * 1024;
constexpr int KClaimLoginSeconds = 5;

// One conversation with the service at one place.
struct TAttempt {
  enum class TKind { Answered, Busy, NoSocket, NoListener, NotAllowed, NotAnswering, NoResult };
  TKind Kind = TKind::NoSocket;
  TAdminResult Result;
  QString Reason;
};

TAttempt Attempt(const QString& path, const TAdminCommand& command,
                 const TControlClientTimes& times) {
  TAttempt attempt;
  QElapsedTimer waited;
  waited.start();
  UnixSocket::TDescriptor socket;
  for (;;) {
    int error = 0;
    socket = UnixSocket::Connect(path, &error);
    if (socket.Valid()) break;
    switch (error) {
      case ENOENT:
      case ENOTDIR:
        attempt.Kind = TAttempt::TKind::NoSocket;
        return attempt;
      case ECONNREFUSED:
        attempt.Kind = TAttempt::TKind::NoListener;
        return attempt;
      case EACCES:
      case EPERM:
        attempt.Kind = TAttempt::TKind::NotAllowed;
        attempt.Reason = UnixSocket::ErrorText(error);
        return attempt;
      case EAGAIN:
        // Its queue of connections is full: it runs, and may take this one in a moment.
        if (waited.elapsed() < times.ConnectMs) {
          QThread::msleep(20);
          continue;
        }
        attempt.Kind = TAttempt::TKind::NotAnswering;
        attempt.Reason = QStringLiteral("its queue of connections stayed full for %1 s")
                             .arg(QString::number(times.ConnectMs / 1000));
        return attempt;
      default:
        attempt.Kind = TAttempt::TKind::NotAnswering;
        attempt.Reason = UnixSocket::ErrorText(error);
        return attempt;
    }
  }
  // A service that refuses the connection at once (busy) may have closed it before the request
  // is sent: its answer is read all the same.
  UnixSocket::SendAll(socket.Get(), command.ToJson() + '\n', times.AnswerMs);
  bool ended = false;
  std::optional<QByteArray> line =
      UnixSocket::ReadLine(socket.Get(), KMaxAnswerBytes, times.AnswerMs, &ended);
  if (!line) {
    attempt.Kind = TAttempt::TKind::NotAnswering;
    attempt.Reason =
        ended ? QStringLiteral("it closed the connection without an answer")
              : QStringLiteral("no answer within %1 s").arg(QString::number(times.AnswerMs / 1000));
    return attempt;
  }
  if (QJsonDocument::fromJson(*line).object()[QStringLiteral("ready")].toBool()) {
    // From here on the service carries the command out: the command line waits for its result.
    if (!UnixSocket::SendAll(socket.Get(), QByteArrayLiteral("{\"go\":true}\n"), times.AnswerMs)) {
      attempt.Kind = TAttempt::TKind::NotAnswering;
      attempt.Reason = QStringLiteral("it closed the connection before the command started");
      return attempt;
    }
    line = UnixSocket::ReadLine(socket.Get(), KMaxAnswerBytes, times.CommandMs, &ended);
    if (!line) {
      attempt.Kind = TAttempt::TKind::NoResult;
      attempt.Reason = ended ? QStringLiteral("it closed the connection without a result")
                             : QStringLiteral("no result within %1 min")
                                   .arg(QString::number(times.CommandMs / 60000));
      return attempt;
    }
  }
  const std::optional<TAdminResult> result = TAdminResult::FromJson(*line);
  if (!result) {
    attempt.Kind = TAttempt::TKind::NotAnswering;
    attempt.Reason = QStringLiteral("its answer cannot be read");
    return attempt;
  }
  attempt.Kind = result->Busy ? TAttempt::TKind::Busy : TAttempt::TKind::Answered;
  attempt.Result = *result;
  return attempt;
}

TAdminResult Said(int status, const QString& errors) {
  return {status, {}, errors + QLatin1Char('\n')};
}

}  // namespace

TDelivery SendToRunningService(const TAdminCommand& command, const TControlClientTimes& times) {
  TDelivery delivery;
  // A place this user may not reach may hold a running service: it is said, unless another
  // place answers, and the command is never carried out by the command line then.
  std::optional<TAdminResult> unreachable;
  for (const QString& path : ControlSocketCandidates()) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
      if (errno == EACCES && !unreachable) {
        unreachable = Said(KExitNotAllowed,
                           QStringLiteral("The printing service's control socket %1 cannot be "
                                          "reached by this user (%2); nothing was done.")
                               .arg(path, UnixSocket::ErrorText(EACCES)));
      }
      continue;
    }
    if (!S_ISSOCK(info.st_mode)) {
      delivery.Unanswered << path;
      continue;
    }
    QElapsedTimer busy;
    busy.start();
    for (;;) {
      TAttempt attempt = Attempt(path, command, times);
      switch (attempt.Kind) {
        case TAttempt::TKind::Answered:
          delivery.Result = attempt.Result;
          return delivery;
        case TAttempt::TKind::Busy:
          if (busy.elapsed() < times.BusyMs) {
            // Apart, so that many command lines told busy at once do not come back at once.
            QThread::msleep(100 + QRandomGenerator::global()->bounded(300));
            continue;
          }
          delivery.Result = attempt.Result;
          return delivery;
        case TAttempt::TKind::NoSocket:
          break;
        case TAttempt::TKind::NoListener:
          delivery.Unanswered << path;
          break;
        case TAttempt::TKind::NotAllowed:
          if (!unreachable) {
            unreachable = Said(
                KExitNotAllowed,
                QStringLiteral("The printing service runs, but it takes commands only from its "
                               "own user, root and the members of its administrators' group "
                               "(%1): %2; nothing was done.")
                    .arg(path, attempt.Reason));
          }
          break;
        case TAttempt::TKind::NotAnswering:
          delivery.Result = Said(KExitServiceNotAnswering,
                                 QStringLiteral("The printing service does not answer on %1 (%2); "
                                                "nothing was done.")
                                     .arg(path, attempt.Reason));
          return delivery;
        case TAttempt::TKind::NoResult:
          delivery.Result = Said(
              KExitServiceNotAnswering,
              QStringLiteral("The printing service took the command on %1 but gave no result (%2); "
                             "it may still be carried out: its log says what became of it.")
                  .arg(path, attempt.Reason));
          return delivery;
      }
      break;
    }
  }
  delivery.Result = unreachable;
  return delivery;
}

namespace {

// The embedded database's claim is a lock on a file beside it. Whether anybody holds it is read
// from the system's table of locks, so that nothing is taken or written, not even for a moment:
// a service that tried to take its claim just then would stand by and take it over later.
TClaimProbe ProbeClaimFile(const QString& database, const TOutletIdentity& outlet) {
  TClaimProbe probe;
  const QString path = TOutletClaim::ClaimFile(database, outlet);
  QFile file(path);
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
    if (errno == ENOENT) {
      probe.State = TClaimProbe::TState::Free;
    } else {
      probe.Problem = QStringLiteral("%1: %2").arg(path, UnixSocket::ErrorText(errno));
    }
    return probe;
  }
  QFile locks(QStringLiteral("/proc/locks"));
  if (!locks.open(QIODevice::ReadOnly)) {
    probe.Problem = QStringLiteral("the system's table of locks cannot be read");
    return probe;
  }
  // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1835017 0 EOF": the device and the inode. Matched by
  // the inode alone: on a layered file system the device the lock names may not be the one the
  // file's own status gives, and a lock of another file with the same inode elsewhere only
  // makes the command more careful.
  const QByteArray inode = ':' + QByteArray::number(qulonglong(info.st_ino));
  bool held = false;
  for (const QByteArray& line : locks.readAll().split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() > 5 && fields.at(1) == "FLOCK" && fields.at(5).endsWith(inode)) held = true;
  }
  probe.State = held ? TClaimProbe::TState::Held : TClaimProbe::TState::Free;
  if (held && file.open(QIODevice::ReadOnly))
    probe.Holder = QString::fromUtf8(file.readLine(256)).trimmed();
  return probe;
}

// A server's claim is a lock of the holder's session: asked about without taking it.
TClaimProbe ProbeServerClaim(TAdoConnection& connection, const TOutletIdentity& outlet) {
  TClaimProbe probe;
  const QString name = TOutletClaim::ClaimName(outlet);
  if (IsSqlServerDriver(connection.Target().Driver)) {
    TSqlStatement test(connection, QStringLiteral("ClaimTestQ"),
                       {QStringLiteral("Select APPLOCK_TEST('public', :Resource, 'Exclusive', "
                                       "'Session') As Free")},
                       {{QStringLiteral("Resource"), TParamType::Text}},
                       {{QStringLiteral("Free"), TColumnType::Integer}});
    test.SetText(QStringLiteral("Resource"), name);
    test.Open();
    probe.State = test.AsLargeInt(QStringLiteral("Free")) != 0 ? TClaimProbe::TState::Free
                                                               : TClaimProbe::TState::Held;
    return probe;
  }
  const qint64 key = TOutletClaim::ClaimKey(name);
  TSqlStatement who(
      connection, QStringLiteral("ClaimHolderQ"),
      {QStringLiteral("Select a.application_name As Holder"),
       QStringLiteral("From pg_locks l Join pg_stat_activity a On a.pid = l.pid"),
       QStringLiteral("Where l.locktype = 'advisory' And l.granted"),
       QStringLiteral("And l.database = (Select oid From pg_database Where datname = "
                      "current_database())"),
       QStringLiteral("And Cast(l.classid As bigint) = :High And Cast(l.objid As bigint) = :Low")},
      {{QStringLiteral("High"), TParamType::BigInt}, {QStringLiteral("Low"), TParamType::BigInt}},
      {{QStringLiteral("Holder"), TColumnType::Text}});
  who.SetBigInt(QStringLiteral("High"), TOutletClaim::LockIds(key).first);
  who.SetBigInt(QStringLiteral("Low"), TOutletClaim::LockIds(key).second);
  who.Open();
  if (who.IsEmpty()) {
    probe.State = TClaimProbe::TState::Free;
    return probe;
  }
  probe.State = TClaimProbe::TState::Held;
  // "marjola-printing-server (HOST, PID) #N"
  const QString holding = who.AsString(QStringLiteral("Holder"));
  const qsizetype open = holding.indexOf(QLatin1Char('('));
  const qsizetype close = holding.lastIndexOf(QLatin1Char(')'));
  if (open >= 0 && close > open) probe.Holder = holding.mid(open + 1, close - open - 1);
  return probe;
}

}  // namespace

TClaimProbe ProbeOutletClaim(const QString& settingsFile) {
  TClaimProbe probe;
  try {
    TSettingsStore store(settingsFile);
    TDataModule1 data(store);
    data.DataModuleCreate();
    const TOutletIdentity outlet{data.Customer_ID, data.Restaurant_ID, data.Outlet_ID};
    if (outlet.Customer_ID.trimmed().isEmpty() || outlet.Restaurant_ID.trimmed().isEmpty() ||
        outlet.Outlet_ID.trimmed().isEmpty()) {
      probe.Problem = QStringLiteral("the settings file %1 names no outlet").arg(settingsFile);
      return probe;
    }
    TDbTarget target = data.DatabaseTarget();
    if (target.IsEmbedded()) return ProbeClaimFile(target.Source, outlet);
    target.LoginTimeoutSeconds = target.LoginTimeoutSeconds > 0
                                     ? std::min(target.LoginTimeoutSeconds, KClaimLoginSeconds)
                                     : KClaimLoginSeconds;
    TAdoConnection connection;
    connection.SetTarget(target);
    connection.Open();
    probe = ProbeServerClaim(connection, outlet);
    connection.Close();
  } catch (const std::exception& error) {
    probe.State = TClaimProbe::TState::Unknown;
    probe.Problem = ExceptionMessage(error);
  }
  return probe;
}
