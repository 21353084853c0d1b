#pragma once

#include <QByteArray>
#include <QString>

// The web console's passwords as the settings keep them: never the password itself, only a
// salted, slow hash of it, written
//
//   pbkdf2-sha256$<iterations>$<salt, base64>$<hash, base64>
//
// (PBKDF2 with HMAC-SHA-256, a random 16-byte salt per password, a 32-byte hash). The iterations
// are stored with the hash, so a later program may raise them for new passwords and still check
// the old ones. Hashing takes a good part of a second on purpose: callers keep it off threads that
// must answer at once. Any thread.
namespace WebPassword {

inline constexpr int KIterations = 600000;
// Stored hashes with fewer or more iterations are refused: too few would be guessed fast, too
// many would let an edited file hold a sign-in up for minutes.
inline constexpr int KMinIterations = 100000;
inline constexpr int KMaxIterations = 10000000;
inline constexpr const char* KScheme = "pbkdf2-sha256";

// A new hash of `password` with a fresh salt. Raises EMarjolaError when the system cannot give
// random bytes.
QString Hash(const QString& password, int iterations = KIterations);

// Whether `password` is the one `stored` was made from. False for a stored text that is not such
// a hash. Compares in constant time.
bool Verify(const QString& password, const QString& stored);

// Whether `stored` has the form above with usable values.
bool IsHash(const QString& stored);

// Random bytes from the system's generator, for salts, session keys and page tokens. Raises
// EMarjolaError when it has none to give.
QByteArray RandomBytes(int count);

// Whether two byte strings are equal, in a time that does not depend on where they differ.
bool ConstantTimeEquals(const QByteArray& a, const QByteArray& b);

}  // namespace WebPassword
