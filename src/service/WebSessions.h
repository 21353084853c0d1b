#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>

// Who is signed in to the web console. A session is known by the random key of its cookie; only
// the key's SHA-256 is kept, so a copy of this table is no key to anything. Each session also has
// a token of its own that the page sends with every request that changes something, so that
// another site, which can make a browser send the cookie but never read the page, cannot.
//
// A session ends when its person signs out, after KIdleMs without a request (the pages ask every
// few seconds while they are open), after KLifetimeMs whatever happens, or when its user's
// password changes. At most KMaxSessions are kept; a new one replaces the one used longest ago.
// Times are milliseconds of a steady clock the caller passes. Used on one thread (the console's).
class TWebSessions {
 public:
  static constexpr qint64 KLifetimeMs = 12LL * 3600 * 1000;
  static constexpr qint64 KIdleMs = 2LL * 3600 * 1000;
  static constexpr int KMaxSessions = 256;

  struct TSession {
    QString User;
    // The user's stored password hash when the session began: once it changes, the session ends.
    QString UserHash;
    // Sent with every request that changes something (hex).
    QByteArray PageToken;
    // The SHA-256 of the cookie's key: who the session is to the console's other tables.
    QByteArray Key;
    // A short name for the log, never the key: the first hex digits of the key's hash.
    QString Id;
    qint64 BeganMs = 0;
    qint64 LastSeenMs = 0;
  };

  // A new session; answers the cookie's key (base64url, without padding).
  QByteArray Open(const QString& user, const QString& userHash, qint64 nowMs);
  // The live session of a cookie's key, its last request moved to now; null when there is none.
  TSession* Find(const QByteArray& cookieKey, qint64 nowMs);
  void Close(const QByteArray& cookieKey);
  // Ends every session of users whose hash is no longer the one they signed in with; `hashOf`
  // answers a user's current hash (empty: the user is gone).
  template <typename HashOf>
  void CloseChanged(HashOf hashOf) {
    for (auto it = FSessions.begin(); it != FSessions.end();) {
      if (hashOf(it->User) != it->UserHash) {
        it = FSessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  int Count() const { return int(FSessions.size()); }

 private:
  static QByteArray KeyHash(const QByteArray& cookieKey);
  void DropExpired(qint64 nowMs);

  // Key hash -> session.
  QHash<QByteArray, TSession> FSessions;
};

// Failed sign-ins, slowed per address: after a failure an address waits 1 s before its next
// attempt, and twice as long after every further one, up to KMaxWaitMs; attempts before then are
// turned away without looking at the password. A sign-in that succeeds clears its address. An
// IPv6 address counts with its /64 network, as one machine may hold every address in it.
// Forgets an address once its wait and KForgetMs are over; keeps at most KMaxAddresses, dropping
// the ones whose wait ends first. Used on one thread.
class TSignInThrottle {
 public:
  static constexpr qint64 KFirstWaitMs = 1000;
  static constexpr qint64 KMaxWaitMs = 60 * 1000;
  static constexpr qint64 KForgetMs = 15 * 60 * 1000;
  static constexpr int KMaxAddresses = 4096;

  // How long the address must still wait before it may try again; 0 when it may now.
  qint64 WaitMs(const QHostAddress& address, qint64 nowMs) const;
  // A wrong name or password from the address; answers the wait it has now.
  qint64 Failed(const QHostAddress& address, qint64 nowMs);
  void Succeeded(const QHostAddress& address);

  // What counts as one address: IPv4 as it is, IPv6 by its /64 network.
  static QString AddressKey(const QHostAddress& address);

 private:
  struct TRecord {
    int Failures = 0;
    qint64 NextAttemptMs = 0;
  };
  void Prune(qint64 nowMs);

  QHash<QString, TRecord> FRecords;
};
