#pragma once

#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// The certificate the web console shows a browser off the loopback network.
struct TWebCertificate {
  // The file names the service keeps its own certificate and key under, in its state folder.
  static constexpr const char* KCertificateFile = "web-console.crt";
  static constexpr const char* KKeyFile = "web-console.key";
  // How long a certificate the service makes is valid: what every browser still takes for a
  // server certificate (Apple's devices refuse longer ones). It is made anew this long before it
  // ends.
  static constexpr int KValidDays = 825;
  static constexpr int KRenewDaysBefore = 30;

  QSslCertificate Certificate;
  // The certificates after the first in the administrator's file (intermediates), in order.
  QList<QSslCertificate> Chain;
  QSslKey Key;
  // The SHA-256 fingerprint of the certificate, "AB:CD:...", as a browser shows it.
  QString Fingerprint;
  // The file it came from.
  QString File;
  // True when the service made it now.
  bool Made = false;
  // Why there is none; empty when there is one.
  QString Problem;

  bool Usable() const { return Problem.isEmpty() && !Certificate.isNull() && !Key.isNull(); }

  // The administrator's certificate and key when `certificateFile` is set (PEM; the file may hold
  // the intermediates after the certificate, and `keyFile` may be empty when the key follows in
  // the same file). Else the one the service keeps in `stateFolder`, made there when there is
  // none yet or it ends within KRenewDaysBefore days: a key of its own (ECDSA P-256, mode 0600)
  // and a certificate signed with it for the machine's name and `addresses`. A file that exists
  // but cannot be used is said and left as it is. Any thread.
  static TWebCertificate Load(const QString& certificateFile, const QString& keyFile,
                              const QString& stateFolder, const QList<QHostAddress>& addresses,
                              const QDateTime& now = QDateTime::currentDateTimeUtc());
};

// "AB:CD:..." for a certificate, as browsers and `openssl x509 -fingerprint -sha256` show it.
QString CertificateFingerprint(const QSslCertificate& certificate);
