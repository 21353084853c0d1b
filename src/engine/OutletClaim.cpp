#include "engine/OutletClaim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QFile>
#include <QSysInfo>

#include "core/Errors.h"
#include "data/AdoConnection.h"
#include "data/SqlStatement.h"

namespace {

using C = TColumnType;
using P = TParamType;

}  // namespace

namespace {

QAtomicInteger<int> NextClaim;

}  // namespace

TOutletClaim::TOutletClaim() : FInstance(++NextClaim) {}

TOutletClaim::~TOutletClaim() {
  if (FLockFile >= 0) ::close(FLockFile);
}

QString TOutletClaim::Me() const {
  return QStringLiteral("marjola-printing-server (%1) #%2")
      .arg(ThisProgram(), QString::number(FInstance));
}

QString TOutletClaim::ClaimName(const TOutletIdentity& outlet) {
  return QStringLiteral("marjola-printing-server:%1/%2/%3")
      .arg(outlet.Customer_ID.trimmed(), outlet.Restaurant_ID.trimmed(),
           outlet.Outlet_ID.trimmed());
}

qint64 TOutletClaim::ClaimKey(const QString& name) {
  // A fixed hash: every program for the outlet, on any machine and of any version, must arrive
  // at the same advisory lock.
  quint64 hash = 14695981039346656037ULL;
  for (const char byte : name.toUtf8()) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 1099511628211ULL;
  }
  return static_cast<qint64>(hash);
}

QPair<qint64, qint64> TOutletClaim::LockIds(qint64 key) {
  return {static_cast<qint64>(static_cast<quint64>(key) >> 32),
          static_cast<qint64>(static_cast<quint64>(key) & 0xffffffffU)};
}

QString TOutletClaim::ClaimFile(const QString& database, const TOutletIdentity& outlet) {
  return database + QStringLiteral(".printing-%1-%2-%3.lock")
                        .arg(outlet.Customer_ID.trimmed(), outlet.Restaurant_ID.trimmed(),
                             outlet.Outlet_ID.trimmed());
}

QString TOutletClaim::ThisProgram() {
  return QStringLiteral("%1, %2").arg(QSysInfo::machineHostName(),
                                      QString::number(QCoreApplication::applicationPid()));
}

bool TOutletClaim::Hold(TAdoConnection& connection, const TOutletIdentity& outlet, QString& holder,
                        const QString& ledger) {
  holder.clear();
  if (FHeldGeneration == connection.Generation()) return true;
  FHeldGeneration = 0;
  const QString name = ClaimName(outlet);
  if (connection.Target().IsEmbedded()) {
    if (!HoldFile(connection, outlet, holder, ledger)) return false;
    FHeldGeneration = connection.Generation();
    return true;
  }
  const qint64 key = ClaimKey(name);
  if (IsSqlServerDriver(connection.Target().Driver)) {
    // Owned by the session: it ends with the connection, whatever becomes of the program.
    TSqlStatement lock(
        connection, QStringLiteral("OutletClaimQ"),
        {QStringLiteral("Set NoCount On"), QStringLiteral("Declare @Result int"),
         QStringLiteral("Exec @Result = sp_getapplock @Resource = :Resource, @LockMode = "
                        "'Exclusive', @LockOwner = 'Session', @LockTimeout = 0"),
         QStringLiteral("Select Case When @Result >= 0 Then 1 Else 0 End As Taken")},
        {{QStringLiteral("Resource"), P::Text}}, {{QStringLiteral("Taken"), C::Integer}});
    lock.SetText(QStringLiteral("Resource"), name);
    lock.Open();
    if (lock.AsLargeInt(QStringLiteral("Taken")) == 0) return false;
    FHeldGeneration = connection.Generation();
    return true;
  }
  TSqlStatement announce(connection, QStringLiteral("ClaimNameQ"),
                         {QStringLiteral("Select set_config('application_name', :Name, false) "
                                         "As Name")},
                         {{QStringLiteral("Name"), P::Text}}, {{QStringLiteral("Name"), C::Text}});
  const QString me = Me();
  announce.SetText(QStringLiteral("Name"), me);
  announce.Open();
  TSqlStatement lock(connection, QStringLiteral("OutletClaimQ"),
                     {QStringLiteral("Select Case When pg_try_advisory_lock(:ClaimKey) Then 1 "
                                     "Else 0 End As Taken")},
                     {{QStringLiteral("ClaimKey"), P::BigInt}},
                     {{QStringLiteral("Taken"), C::Integer}});
  lock.SetBigInt(QStringLiteral("ClaimKey"), key);
  lock.Open();
  if (lock.AsLargeInt(QStringLiteral("Taken")) != 0) {
    // The claim ends with the session: the server is asked to notice a holder whose network
    // went away within half a minute, not at the operating system's TCP time-outs.
    TSqlStatement keepalive(
        connection, QStringLiteral("ClaimKeepaliveQ"),
        {QStringLiteral("Select set_config('tcp_keepalives_idle', '10', false) || "
                        "set_config('tcp_keepalives_interval', '5', false) || "
                        "set_config('tcp_keepalives_count', '3', false) As Keepalive")},
        {}, {{QStringLiteral("Keepalive"), C::Text}});
    try {
      keepalive.Open();
    } catch (const EDatabaseError&) {
      if (!connection.Ping()) throw;
    }
    FHeldGeneration = connection.Generation();
    return true;
  }
  TSqlStatement who(
      connection, QStringLiteral("ClaimHolderQ"),
      {QStringLiteral("Select a.application_name As Holder"),
       QStringLiteral("From pg_locks l Join pg_stat_activity a On a.pid = l.pid"),
       QStringLiteral("Where l.locktype = 'advisory' And l.granted"),
       QStringLiteral("And Cast(l.classid As bigint) = :High And Cast(l.objid As bigint) = :Low")},
      {{QStringLiteral("High"), P::BigInt}, {QStringLiteral("Low"), P::BigInt}},
      {{QStringLiteral("Holder"), C::Text}});
  who.SetBigInt(QStringLiteral("High"), LockIds(key).first);
  who.SetBigInt(QStringLiteral("Low"), LockIds(key).second);
  who.Open();
  const QString holding = who.IsEmpty() ? QString() : who.AsString(QStringLiteral("Holder"));
  // An earlier session of this very claim (cut off by the statement watchdog while its server
  // process was frozen) holds the lock until the server notices: it prints nothing any more.
  if (holding == me) {
    FHeldGeneration = connection.Generation();
    return true;
  }
  const qsizetype open = holding.indexOf(QLatin1Char('('));
  const qsizetype close = holding.lastIndexOf(QLatin1Char(')'));
  if (open >= 0 && close > open) holder = holding.mid(open + 1, close - open - 1);
  return false;
}

bool TOutletClaim::HoldFile(const TAdoConnection& connection, const TOutletIdentity& outlet,
                            QString& holder, const QString& ledger) {
  if (FLockFile >= 0) return true;
  const QString path = ClaimFile(connection.Target().Source, outlet);
  const int file = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (file < 0) {
    // Without the file no claim can be made; printing goes on, as it would without the feature.
    throw EMarjolaError(QStringLiteral("The outlet's claim %1 cannot be made: %2")
                            .arg(path, QString::fromLocal8Bit(strerror(errno))));
  }
  // The file names its holder on its first line and the holder's ledger on the second.
  QByteArray text(4096, '\0');
  const ssize_t read = ::pread(file, text.data(), text.size(), 0);
  const QStringList lines =
      read > 0 ? QString::fromUtf8(text.left(read)).split(QLatin1Char('\n')) : QStringList();
  if (::flock(file, LOCK_EX | LOCK_NB) != 0) {
    holder = lines.value(0).trimmed();
    ::close(file);
    return false;
  }
  FPreviousHolder = lines.value(0).trimmed();
  FPreviousLedger = lines.value(1).trimmed();
  const QByteArray me = ThisProgram().toUtf8() + '\n' + ledger.toUtf8() + '\n';
  if (::ftruncate(file, 0) != 0 || ::pwrite(file, me.constData(), me.size(), 0) < 0) {
    // The lock is what counts; the name in it only helps the one standing by.
  }
  FLockFile = file;
  FLockPath = path;
  return true;
}

bool TOutletClaim::Prove(TAdoConnection& connection, const TOutletIdentity& outlet) {
  if (FHeldGeneration == 0 || FHeldGeneration != connection.Generation()) return false;
  // The embedded database's claim is a lock on a file this program keeps open.
  if (connection.Target().IsEmbedded()) return FLockFile >= 0;
  const QString name = ClaimName(outlet);
  if (IsSqlServerDriver(connection.Target().Driver)) {
    TSqlStatement mode(connection, QStringLiteral("OutletClaimProofQ"),
                       {QStringLiteral("Select APPLOCK_MODE('public', :Resource, 'Session') As "
                                       "Held")},
                       {{QStringLiteral("Resource"), P::Text}},
                       {{QStringLiteral("Held"), C::Text}});
    mode.SetText(QStringLiteral("Resource"), name);
    mode.Open();
    if (mode.AsString(QStringLiteral("Held")) == QLatin1String("Exclusive")) return true;
  } else {
    const qint64 key = ClaimKey(name);
    // Held by this session, or by an earlier session of this very claim that the statement
    // watchdog cut off while its server process was frozen (the server keeps its lock until it
    // notices): either way no other server holds it.
    TSqlStatement held(
        connection, QStringLiteral("OutletClaimProofQ"),
        {QStringLiteral("Select Count(*) As Held From pg_locks l Join pg_stat_activity a On "
                        "a.pid = l.pid"),
         QStringLiteral("Where l.locktype = 'advisory' And l.granted"),
         QStringLiteral("And (l.pid = pg_backend_pid() Or a.application_name = :Me)"),
         QStringLiteral("And Cast(l.classid As bigint) = :High And Cast(l.objid As bigint) = "
                        ":Low")},
        {{QStringLiteral("Me"), P::Text},
         {QStringLiteral("High"), P::BigInt},
         {QStringLiteral("Low"), P::BigInt}},
        {{QStringLiteral("Held"), C::Integer}});
    held.SetText(QStringLiteral("Me"), Me());
    held.SetBigInt(QStringLiteral("High"), LockIds(key).first);
    held.SetBigInt(QStringLiteral("Low"), LockIds(key).second);
    held.Open();
    if (held.AsLargeInt(QStringLiteral("Held")) > 0) return true;
  }
  FHeldGeneration = 0;
  return false;
}

void TOutletClaim::Release(TAdoConnection& connection) {
  // A server's claim ends with the session; one that stays open gives it up here.
  if (FHeldGeneration != 0 && FHeldGeneration == connection.Generation() &&
      connection.Connected() && !connection.Target().IsEmbedded() &&
      !IsSqlServerDriver(connection.Target().Driver)) {
    try {
      TSqlStatement unlock(connection, QStringLiteral("OutletClaimEndQ"),
                           {QStringLiteral("Select pg_advisory_unlock_all()")});
      unlock.Open();
    } catch (const EDatabaseError&) {
      // The connection is going anyway.
    }
  }
  FHeldGeneration = 0;
  if (FLockFile >= 0) {
    ::close(FLockFile);
    FLockFile = -1;
  }
}
