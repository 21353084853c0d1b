#pragma once

#include <QString>

// A self-signed certificate for the https test servers, which no client trusts unless it is
// named as the certificate authority.
struct TTestCertificate {
  QString CertFile;
  QString KeyFile;
  // Empty when the certificate was made, otherwise why not.
  QString Error;
};

// Makes cert.pem and key.pem in folder with openssl: an RSA key without a passphrase and a
// certificate valid for two days whose name and subject alternative name are ipAddress.
TTestCertificate MakeTestCertificate(const QString& folder,
                                     const QString& ipAddress = QStringLiteral("127.0.0.1"));
