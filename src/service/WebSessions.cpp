/*
 * Keeps the web console's signed-in sessions and slows repeated failed sign-ins, both in tables
 * that are pruned by the caller's clock on each use. A cookie key is never stored: Open, Find and
 * Close each hash the key with SHA-256 and look the session up by that hash. TSignInThrottle
 * groups addresses through AddressKey, so WaitMs, Failed and Succeeded all count an IPv6 /64
 * network or an IPv4 address as one record.
 */
#include "service/WebSessions.h"

#include <QCryptographicHash>
#include <algorithm>

#include "service/WebPassword.h"

QByteArray TWebSessions::KeyHash(const QByteArray& cookieKey) {
  return QCryptographicHash::hash(cookieKey, QCryptographicHash::Sha256);
}

// A session ends at whichever limit comes first: 12 hours after it began, or 2 hours after its
// last request.
void TWebSessions::DropExpired(qint64 nowMs) {
  for (auto it = FSessions.begin(); it != FSessions.end();) {
    if (nowMs - it->BeganMs >= KLifetimeMs || nowMs - it->LastSeenMs >= KIdleMs) {
      it = FSessions.erase(it);
    } else {
      ++it;
    }
  }
}

QByteArray TWebSessions::Open(const QString& user, const QString& userHash, qint64 nowMs) {
  DropExpired(nowMs);
  // The limit still holds after the expired sessions are gone, so the session with the oldest
  // request makes room for the new one.
  if (FSessions.size() >= KMaxSessions) {
    const auto oldest =
        std::min_element(FSessions.begin(), FSessions.end(),
                         [](const auto& a, const auto& b) { return a.LastSeenMs < b.LastSeenMs; });
    FSessions.erase(oldest);
  }
  // The 32 random bytes give a 43-character cookie key. The hash of that key is both the table's
  // key and the session's Key.
  const QByteArray key = WebPassword::RandomBytes(32).toBase64(QByteArray::Base64UrlEncoding |
                                                               QByteArray::OmitTrailingEquals);
  const QByteArray hash = KeyHash(key);
  TSession session;
  session.User = user;
  session.UserHash = userHash;
  session.PageToken = WebPassword::RandomBytes(32).toHex();
  session.Key = hash;
  // The first 8 hex digits of the key's hash name the session in the log. They are not enough to
  // find it.
  session.Id = QString::fromLatin1(hash.toHex().left(8));
  session.BeganMs = nowMs;
  session.LastSeenMs = nowMs;
  FSessions.insert(hash, session);
  return key;
}

TWebSessions::TSession* TWebSessions::Find(const QByteArray& cookieKey, qint64 nowMs) {
  if (cookieKey.isEmpty()) return nullptr;
  const auto it = FSessions.find(KeyHash(cookieKey));
  if (it == FSessions.end()) return nullptr;
  // This applies the same limits as DropExpired, so an expired session is refused and removed on
  // lookup even between calls to Open.
  if (nowMs - it->BeganMs >= KLifetimeMs || nowMs - it->LastSeenMs >= KIdleMs) {
    FSessions.erase(it);
    return nullptr;
  }
  it->LastSeenMs = nowMs;
  return &it.value();
}

void TWebSessions::Close(const QByteArray& cookieKey) {
  FSessions.remove(KeyHash(cookieKey));
}

QString TSignInThrottle::AddressKey(const QHostAddress& address) {
  bool mapped = false;
  const quint32 ipv4 = address.toIPv4Address(&mapped);
  // An IPv4-mapped IPv6 address counts as its IPv4 address, so one client is not split across two
  // records.
  if (mapped) return QHostAddress(ipv4).toString();
  if (address.protocol() == QAbstractSocket::IPv6Protocol) {
    Q_IPV6ADDR bytes = address.toIPv6Address();
    // This zeroes the last 8 bytes to keep only the /64 network.
    for (int i = 8; i < 16; ++i) bytes[i] = 0;
    return QHostAddress(bytes).toString() + QStringLiteral("/64");
  }
  return address.toString();
}

qint64 TSignInThrottle::WaitMs(const QHostAddress& address, qint64 nowMs) const {
  const auto it = FRecords.constFind(AddressKey(address));
  if (it == FRecords.cend()) return 0;
  return std::max<qint64>(0, it->NextAttemptMs - nowMs);
}

qint64 TSignInThrottle::Failed(const QHostAddress& address, qint64 nowMs) {
  Prune(nowMs);
  TRecord& record = FRecords[AddressKey(address)];
  // Capping the count at 30 keeps the shift below in range. With failures 1, 2, 3 … the wait is
  // 1000, 2000, 4000 … ms, and from the 7th failure on (64000 ms) it is held at 60000.
  record.Failures = std::min(record.Failures + 1, 30);
  const qint64 wait = std::min(KMaxWaitMs, KFirstWaitMs << (record.Failures - 1));
  record.NextAttemptMs = nowMs + wait;
  return wait;
}

void TSignInThrottle::Succeeded(const QHostAddress& address) {
  FRecords.remove(AddressKey(address));
}

void TSignInThrottle::Prune(qint64 nowMs) {
  for (auto it = FRecords.begin(); it != FRecords.end();) {
    if (nowMs - it->NextAttemptMs >= KForgetMs) {
      it = FRecords.erase(it);
    } else {
      ++it;
    }
  }
  // Still full: the addresses whose waits end first go, the ones that failed most stay.
  while (FRecords.size() >= KMaxAddresses) {
    const auto first = std::min_element(
        FRecords.begin(), FRecords.end(),
        [](const auto& a, const auto& b) { return a.NextAttemptMs < b.NextAttemptMs; });
    FRecords.erase(first);
  }
}
