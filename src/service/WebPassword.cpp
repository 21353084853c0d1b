/*
 * Turns web console passwords into stored strings and checks them. Hash draws a random 16-byte
 * salt, derives a 32-byte PBKDF2-HMAC-SHA256 key with OpenSSL, and joins scheme, iteration count,
 * salt and key with "$", the two byte strings in Base64. Verify and IsHash both go through Parse,
 * which accepts only that four-part shape within the iteration bounds. Verify then derives again
 * with the stored salt and count and compares the keys in constant time.
 */
#include "service/WebPassword.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QStringList>

#include "core/Errors.h"

namespace WebPassword {

namespace {

constexpr int KSaltBytes = 16;
constexpr int KHashBytes = 32;

struct TStoredHash {
  int Iterations = 0;
  QByteArray Salt;
  QByteArray Hash;
};

// Reports a malformed value by returning false, never by throwing. Base64 decoding aborts on any
// invalid character. The salt may be longer than 16 bytes, but the key must be exactly 32.
bool Parse(const QString& stored, TStoredHash& parsed) {
  const QStringList parts = stored.trimmed().split(QLatin1Char('$'));
  if (parts.size() != 4 || parts[0] != QLatin1String(KScheme)) return false;
  bool ok = false;
  parsed.Iterations = parts[1].toInt(&ok);
  if (!ok || parsed.Iterations < KMinIterations || parsed.Iterations > KMaxIterations) return false;
  const auto decode = [](const QString& text, QByteArray& out) {
    const QByteArray::FromBase64Result result =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return false;
    out = *result;
    return true;
  };
  return decode(parts[2], parsed.Salt) && decode(parts[3], parsed.Hash) &&
         parsed.Salt.size() >= KSaltBytes && parsed.Hash.size() == KHashBytes;
}

// An empty result means OpenSSL failed: Hash then throws, and Verify answers false.
QByteArray Derive(const QString& password, const QByteArray& salt, int iterations) {
  const QByteArray secret = password.toUtf8();
  QByteArray out(KHashBytes, Qt::Uninitialized);
  if (PKCS5_PBKDF2_HMAC(secret.constData(), int(secret.size()),
                        reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()),
                        iterations, EVP_sha256(), int(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    return {};
  return out;
}

}  // namespace

QByteArray RandomBytes(int count) {
  QByteArray bytes(count, Qt::Uninitialized);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1)
    throw EMarjolaError(QStringLiteral("The system's random number generator gives no bytes"));
  return bytes;
}

// Unequal lengths return at once. Equal-length contents are compared without stopping at the first
// difference.
bool ConstantTimeEquals(const QByteArray& a, const QByteArray& b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

// Every call draws a fresh salt, so hashing one password twice gives two different strings.
QString Hash(const QString& password, int iterations) {
  const QByteArray salt = RandomBytes(KSaltBytes);
  const QByteArray hash = Derive(password, salt, iterations);
  if (hash.isEmpty()) throw EMarjolaError(QStringLiteral("The password cannot be hashed"));
  return QStringLiteral("%1$%2$%3$%4")
      .arg(QLatin1String(KScheme), QString::number(iterations),
           QString::fromLatin1(salt.toBase64()), QString::fromLatin1(hash.toBase64()));
}

bool Verify(const QString& password, const QString& stored) {
  TStoredHash parsed;
  if (!Parse(stored, parsed)) return false;
  const QByteArray hash = Derive(password, parsed.Salt, parsed.Iterations);
  return !hash.isEmpty() && ConstantTimeEquals(hash, parsed.Hash);
}

// Accepts exactly what Verify could check, without deriving a key.
bool IsHash(const QString& stored) {
  TStoredHash parsed;
  return Parse(stored, parsed);
}

}  // namespace WebPassword
