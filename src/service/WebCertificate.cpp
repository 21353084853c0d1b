/*
 * Finds the TLS certificate and key for the web console. They are either the administrator's PEM
 * files, read and checked, or a self-signed ECDSA pair the service keeps in its state folder, made
 * with OpenSSL when missing or near its end. MakeSelfSigned builds both in memory as PEM,
 * WriteAtomically puts each on disk through a temporary file and a rename, and Load reads them
 * back through FromFiles. A made pair thus passes the same checks as a found one. Failures never
 * raise; they end up in the returned Problem text.
 */
#include "service/WebCertificate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QRegularExpression>
#include <cerrno>
#include <cstring>
#include <memory>

#include "service/WebPassword.h"

namespace {

// Lets unique_ptr free each OpenSSL object with its own free function, so every early return of
// MakeSelfSigned releases what was made so far.
template <typename T, void (*Free)(T*)>
struct TFree {
  void operator()(T* pointer) const { Free(pointer); }
};
using TKeyPtr = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY, EVP_PKEY_free>>;
using TX509Ptr = std::unique_ptr<X509, TFree<X509, X509_free>>;
using TBioPtr = std::unique_ptr<BIO, TFree<BIO, BIO_free_all>>;
using TExtensionPtr = std::unique_ptr<X509_EXTENSION, TFree<X509_EXTENSION, X509_EXTENSION_free>>;
using TBigNumPtr = std::unique_ptr<BIGNUM, TFree<BIGNUM, BN_free>>;

QByteArray BioBytes(BIO* bio) {
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer. The QByteArray copies it, so it stays valid
  // once the BIO is freed.
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? QByteArray(data, qsizetype(size)) : QByteArray();
}

bool AddExtension(X509* certificate, int nid, const QByteArray& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Subject and issuer are the same certificate, as it signs itself. The "hash" subject key
  // identifier reads the certificate's public key, which is why extensions are added after
  // X509_set_pubkey.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  // `value` is an OpenSSL configuration text such as "critical,CA:FALSE". A null extension means
  // OpenSSL could not parse it.
  const TExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.constData()));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// The machine's name as a certificate may carry it; empty when it is no DNS name.
QString DnsHostName() {
  const QString name = QHostInfo::localHostName();
  // Dot-separated labels of 1 to 63 letters, digits or hyphens, each starting with a letter or
  // digit. "kitchen-pc.local" passes, "kitchen_pc" does not, and 253 characters is the longest DNS
  // name.
  static const QRegularExpression dns(
      QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,62})(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,62}))*$"));
  return name.size() <= 253 && dns.match(name).hasMatch() ? name : QString();
}

struct TMadePem {
  QByteArray Certificate;
  QByteArray Key;
  QString Problem;
};

TMadePem MakeSelfSigned(const QList<QHostAddress>& addresses, const QDateTime& now) {
  TMadePem made;
  const auto fail = [&made](const char* what) {
    made.Problem =
        QStringLiteral("the certificate could not be made (%1)").arg(QLatin1String(what));
    return made;
  };
  // A fresh P-256 key for each certificate made.
  const TKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail("no key");
  const TX509Ptr certificate(X509_new());
  // Version value 2 means an X.509 v3 certificate, which the extensions below need.
  if (!certificate || X509_set_version(certificate.get(), 2) != 1) return fail("no certificate");
  // A random positive serial, so that a browser never mixes it up with an earlier one.
  QByteArray serialBytes = WebPassword::RandomBytes(16);
  // Clearing the top bit keeps the 16-byte serial positive as a DER integer: a first byte 0xC3
  // becomes 0x43.
  serialBytes[0] = char(serialBytes[0] & 0x7f);
  const TBigNumPtr serial(BN_bin2bn(reinterpret_cast<const unsigned char*>(serialBytes.constData()),
                                    int(serialBytes.size()), nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())))
    return fail("no serial number");
  // X509_time_adj_ex offsets `start` by days, then seconds: -1 day for notBefore and KValidDays,
  // 825, for notAfter.
  time_t start = time_t(now.toSecsSinceEpoch());
  // A day back, for clocks of browsers that run a little behind.
  if (!X509_time_adj_ex(X509_getm_notBefore(certificate.get()), -1, 0, &start) ||
      !X509_time_adj_ex(X509_getm_notAfter(certificate.get()), TWebCertificate::KValidDays, 0,
                        &start))
    return fail("no validity");
  const QString host = DnsHostName();
  // The common name is cut to 64 characters, the most an X.509 common name may hold.
  const QByteArray commonName =
      (host.isEmpty() ? QStringLiteral("Marjola Printing Server")
                      : QStringLiteral("Marjola Printing Server on ") + host)
          .left(64)
          .toUtf8();
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Marjola Printing Server"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.constData()), -1, -1,
                             0);
  // The issuer is set to the subject, which marks the certificate as self-issued.
  if (X509_set_issuer_name(certificate.get(), name) != 1 ||
      X509_set_pubkey(certificate.get(), key.get()) != 1)
    return fail("no subject");
  QStringList alternatives;
  for (const QHostAddress& address : addresses) {
    // Null and wildcard listen addresses name no host, so they get no IP entry.
    if (address.isNull() || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6 ||
        address == QHostAddress::Any)
      continue;
    alternatives << QStringLiteral("IP:") + address.toString();
  }
  if (!host.isEmpty()) alternatives << QStringLiteral("DNS:") + host;
  // With no usable address and no DNS name, localhost is the only name given.
  if (alternatives.isEmpty()) alternatives << QStringLiteral("DNS:localhost");
  if (!AddExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(certificate.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(certificate.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(certificate.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(certificate.get(), NID_subject_alt_name,
                    alternatives.join(QLatin1Char(',')).toLatin1()))
    return fail("no extensions");
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) return fail("not signed");
  const TBioPtr certificateBio(BIO_new(BIO_s_mem()));
  const TBioPtr keyBio(BIO_new(BIO_s_mem()));
  if (!certificateBio || !keyBio ||
      PEM_write_bio_X509(certificateBio.get(), certificate.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("not written");
  made.Certificate = BioBytes(certificateBio.get());
  made.Key = BioBytes(keyBio.get());
  return made;
}

// Writes `bytes` to `path` in one step (a hidden file renamed over it), readable by the owner
// only when `secret`.
bool WriteAtomically(const QString& path, const QByteArray& bytes, bool secret, QString* error) {
  // The temporary sits beside the target, so the rename stays on one file system and replaces the
  // target in one step.
  const QString temporary = path + QStringLiteral(".new");
  const QByteArray name = QFile::encodeName(temporary);
  ::unlink(name.constData());
  const int fd =
      ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, secret ? 0600 : 0644);
  if (fd < 0) {
    *error = QString::fromLocal8Bit(strerror(errno));
    return false;
  }
  qsizetype written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
    if (count < 0 && errno == EINTR) continue;
    // A write of zero bytes or an error stops the loop, and the size check below then fails.
    if (count <= 0) break;
    written += count;
  }
  // fsync comes before the rename, so the name holds either the old contents or all of the new
  // ones.
  const bool ok = written == bytes.size() && ::fsync(fd) == 0;
  // Saved before close can change errno, for the message when writing or fsync failed.
  const int saved = errno;
  ::close(fd);
  // When ok, the reported error is rename's own errno; otherwise it is the saved one.
  if (!ok || ::rename(name.constData(), QFile::encodeName(path).constData()) != 0) {
    *error = QString::fromLocal8Bit(strerror(ok ? errno : saved));
    ::unlink(name.constData());
    return false;
  }
  return true;
}

QSslKey ReadKey(const QByteArray& pem) {
  // EC is tried first, as the service makes EC keys, then RSA. An encrypted key or one of another
  // kind fails both and gives a null key.
  for (const QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa}) {
    QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
    if (!key.isNull()) return key;
  }
  return {};
}

QByteArray ReadFile(const QString& path, QString* error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    *error = file.errorString();
    return {};
  }
  // A certificate chain or a key is a few kilobytes.
  const QByteArray bytes = file.read(1024 * 1024);
  // An empty result is what callers test for failure, with `error` saying why.
  if (bytes.isEmpty()) *error = QStringLiteral("the file is empty");
  return bytes;
}

TWebCertificate FromFiles(const QString& certificatePath, const QString& keyPath) {
  TWebCertificate result;
  result.File = certificatePath;
  QString error;
  const QByteArray certificatePem = ReadFile(certificatePath, &error);
  if (certificatePem.isEmpty()) {
    result.Problem =
        QStringLiteral("the certificate %1 cannot be read: %2").arg(certificatePath, error);
    return result;
  }
  // fromData returns every certificate in the PEM text in file order. The first is the server's
  // own, and the rest become Chain.
  QList<QSslCertificate> certificates = QSslCertificate::fromData(certificatePem, QSsl::Pem);
  if (certificates.isEmpty() || certificates.first().isNull()) {
    result.Problem = QStringLiteral("%1 holds no certificate in PEM form").arg(certificatePath);
    return result;
  }
  // With no key file, the certificate file's own text is searched for a key after the
  // certificates.
  const QByteArray keyPem = keyPath.isEmpty() ? certificatePem : ReadFile(keyPath, &error);
  if (keyPem.isEmpty()) {
    result.Problem = QStringLiteral("the key %1 cannot be read: %2").arg(keyPath, error);
    return result;
  }
  result.Key = ReadKey(keyPem);
  if (result.Key.isNull()) {
    result.Problem = QStringLiteral("%1 holds no unencrypted private key (EC or RSA) in PEM form")
                         .arg(keyPath.isEmpty() ? certificatePath : keyPath);
    return result;
  }
  // takeFirst leaves only the intermediates in `certificates`.
  result.Certificate = certificates.takeFirst();
  result.Chain = certificates;
  result.Fingerprint = CertificateFingerprint(result.Certificate);
  return result;
}

}  // namespace

QString CertificateFingerprint(const QSslCertificate& certificate) {
  // Upper-case hex pairs joined by ":", so bytes 0xab 0x0c give "AB:0C".
  return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper());
}

TWebCertificate TWebCertificate::Load(const QString& certificateFile, const QString& keyFile,
                                      const QString& stateFolder,
                                      const QList<QHostAddress>& addresses, const QDateTime& now) {
  // An administrator's certificate is never replaced. An expired one is reported, and Usable turns
  // false once Problem is set.
  if (!certificateFile.isEmpty()) {
    TWebCertificate named = FromFiles(certificateFile, keyFile);
    // Usable is tested first, so an unreadable file keeps its own Problem rather than the expiry
    // one.
    if (named.Usable() && named.Certificate.expiryDate() < now) {
      named.Problem =
          QStringLiteral("the certificate %1 expired on %2")
              .arg(certificateFile, named.Certificate.expiryDate().toString(Qt::ISODate));
    }
    return named;
  }
  TWebCertificate kept;
  if (stateFolder.isEmpty()) {
    kept.Problem = QStringLiteral("the service keeps no state folder to keep a certificate in");
    return kept;
  }
  const QDir folder(stateFolder);
  const QString certificatePath = folder.filePath(QLatin1String(KCertificateFile));
  const QString keyPath = folder.filePath(QLatin1String(KKeyFile));
  const bool certificateThere = QFileInfo::exists(certificatePath);
  const bool keyThere = QFileInfo::exists(keyPath);
  // Either file being present means a kept pair. A new one is made without question only when both
  // are absent.
  if (certificateThere || keyThere) {
    kept = FromFiles(certificatePath, keyPath);
    // A kept pair that cannot be used is not overwritten: the problem is reported and no HTTPS is
    // served until the files are moved.
    if (!kept.Usable()) {
      kept.Problem +=
          QStringLiteral("; move the service's certificate and key aside to have it make new ones");
      return kept;
    }
    // Kept as long as it is valid, so that the fingerprint people checked stays.
    if (kept.Certificate.expiryDate() > now.addDays(KRenewDaysBefore)) return kept;
  }
  // Reached with no kept pair, or with one ending within KRenewDaysBefore days: a pair made on day
  // 0 and valid 825 days is made anew from day 795.
  if (!QDir().mkpath(stateFolder)) {
    // Resetting drops the nearly expired certificate read above, so only the Problem is returned.
    kept = TWebCertificate();
    kept.Problem = QStringLiteral("the folder %1 cannot be created").arg(stateFolder);
    return kept;
  }
  const TMadePem made = MakeSelfSigned(addresses, now);
  TWebCertificate result;
  // File names the kept path even when making the pair fails.
  result.File = certificatePath;
  if (!made.Problem.isEmpty()) {
    result.Problem = made.Problem;
    return result;
  }
  QString error;
  // The key first: a certificate without its key would be refused at the next start.
  if (!WriteAtomically(keyPath, made.Key, true, &error) ||
      !WriteAtomically(certificatePath, made.Certificate, false, &error)) {
    result.Problem =
        QStringLiteral("the certificate cannot be kept in %1: %2").arg(stateFolder, error);
    return result;
  }
  // Reading the files back checks what is on disk and gives the fingerprint a later start will
  // compute from them.
  result = FromFiles(certificatePath, keyPath);
  // Made is true only when the new pair also reads back as usable.
  result.Made = result.Usable();
  return result;
}
